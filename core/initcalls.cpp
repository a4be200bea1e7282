// The boot-time initialisation table: the set-up routines of the built-in subsystems in
// their fixed order. A subsystem not built yet has a stand-in in its folder's not_yet.cpp.
#include "core/init/init_internal.h"
#include <tavek/initcalls.h>
#include <tavek/keventd.h>

#define INITCALL_SLOT(name) name,

extern "C" {
typedef int (*initcall_fn)();
extern const initcall_fn __initcall_start[], __initcall_end[];
}

// The slab allocator's hook in the table has nothing to do on one processor.
extern "C" int __init memory_boot_hook() { return 0; }

namespace {
[[gnu::used, gnu::section(".initcall.init")]] const initcall_fn boot_initcalls[] = {
    BOOT_INITCALLS(INITCALL_SLOT) SCSI_HOST_INITCALLS(INITCALL_SLOT)
        LATE_INITCALLS(INITCALL_SLOT)};
static_assert(sizeof(boot_initcalls) / sizeof(boot_initcalls[0]) == 74);
}

extern "C" void __init initcalls_run() {
    for (const initcall_fn* call = __initcall_start; call < __initcall_end; ++call)
        (*call)();
    flush_scheduled_tasks();
}
