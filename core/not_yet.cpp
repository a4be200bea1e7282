// Kernel-core routines that other code already calls but that are not built yet.
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/kmod.h>

// No module loader yet: nothing can be loaded on request.
extern "C" int request_module(const char*) { return -ENOSYS; }
