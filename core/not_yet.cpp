// Routines of core layers that are not built yet: each refuses honestly.
#include <tavek/module.h>
#include <tavek/errno.h>

extern "C" {

// No module can be loaded yet, so none can be used.
int try_inc_mod_count(loaded_module*) { return 0; }

// There is no module loader to ask.
int request_module(const char*) { return -ENOSYS; }

}  // extern "C"
