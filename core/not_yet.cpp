// Kernel-core services that later work builds; until then each refuses plainly.
#include <tavek/kmod.h>
#include <tavek/module.h>
#include <tavek/errno.h>

// No user-mode helper can run yet, so no module is ever loaded on demand.
extern "C" int request_module(const char*) { return -ENOSYS; }

// No module can be loaded yet, so none can be used.
extern "C" int try_inc_mod_count(loaded_module*) { return 0; }
