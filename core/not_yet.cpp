// Stand-ins for the kernel core's routines that are not built yet: loadable modules. Each does
// what the kernel without that piece honestly can; the piece that builds a routine deletes its
// stand-in here (the link checks that no routine has both).
#include <tavek/errno.h>
#include <tavek/kmod.h>
#include <tavek/module.h>
#include <asm/extable.h>

// Without a module loader the kernel's own record is the whole list: it carries the kernel's
// exception table, which the fault path searches.
namespace {
constinit loaded_module kernel_module = {
    .record_size = sizeof(loaded_module),
    .name = "",
    .ex_table_start = __start___ex_table,
    .ex_table_end = __stop___ex_table,
};
}  // namespace

extern "C" {
constinit loaded_module* loaded_modules = &kernel_module;

void modules_boot_init() {}

// No user-mode helper can run yet, so no module is ever loaded on demand.
int request_module(const char*) { return -ENOSYS; }

// No module can be loaded yet, so none can be used.
int try_inc_mod_count(loaded_module*) { return 0; }
}

// The module loader's sysctl values, with the values the system starts with.
extern "C" {
constinit char module_loader_path[256] = "/sbin/modprobe";
constinit int module_load_status = 0;
}
