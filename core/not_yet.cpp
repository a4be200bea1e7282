// Kernel-core services that later work builds; until then each refuses plainly.
#include <tavek/kmod.h>
#include <tavek/errno.h>

// No user-mode helper can run yet, so no module is ever loaded on demand.
extern "C" int request_module(const char*) { return -ENOSYS; }
