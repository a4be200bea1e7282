// The init thread: finishes the boot in process context, then becomes the first process.
#include <asm/setup.h>
#include "init_internal.h"
#include "core/boot_syscall.h"
#include <tavek/init.h>
#include <tavek/kernel.h>
#include <tavek/keventd.h>
#include <tavek/sched.h>
#include <tavek/exit.h>
#include <tavek/sysctl.h>
#include <tavek/zorro.h>
#include <tavek/net.h>

namespace {

// Returns only when the program could not be executed.
void run_init_process(const char* path) {
    boot_syscall(NR_execve, boot_arg(path), boot_arg(init_argv), boot_arg(init_envp));
}

}  // namespace

extern "C" void __init init_basic_setup() {
    orphan_reaper = current;
    sysctl_boot_init();
    platform_late_init();
    zorro_probe();
    socket_layer_init();
    keventd_start();
    initcalls_run();
}

// Not in the initialisation section: it runs on after that memory is given back.
extern "C" int init_thread(void*) {
    init_basic_setup();
    ktest_init_hook();
    root_namespace_prepare();
    free_init_sections();

    if (boot_syscall(NR_open, boot_arg("/dev/console"), OPEN_READ_WRITE, 0) < 0)
        printk("Warning: unable to open an initial console.\n");
    boot_syscall(NR_dup, 0);
    boot_syscall(NR_dup, 0);

    if (init_command) run_init_process(init_command);
    run_init_process("/sbin/init");
    run_init_process("/etc/init");
    run_init_process("/bin/init");
    run_init_process("/bin/sh");
    panic("No init found.  Try passing init= option to kernel.");
}
