// panic: the report of a state the kernel cannot continue from, then a reboot or a halt.
#include <tavek/kernel.h>
#include <tavek/console.h>
#include <tavek/interrupt.h>
#include <tavek/notifier.h>
#include <tavek/reboot.h>
#include <tavek/sched.h>
#include <tavek/writeback.h>
#include <tavek/fs.h>
#include <tavek/export.h>
#include <asm/delay.h>
#include <asm/system.h>


extern "C" constinit notifier_block* panic_notifier_list = nullptr;

namespace {
constinit char panic_buffer[1024];

// One millisecond of the calibrated loop: loops_per_jiffy * HZ / 1000, without overflow.
void millisecond_delay() {
    __delay(u32((u64(4294000) * loops_per_jiffy) >> 32) * 100);
}
}

extern "C" __noreturn void panic(const char* fmt, ...) {
    set_oops_mode(1);
    va_list args;
    va_start(args, fmt);
    vsnprintf(panic_buffer, sizeof panic_buffer, fmt, args);
    va_end(args);
    printk("<0>Kernel panic: %s\n", panic_buffer);

    if (in_interrupt()) printk("<0>In interrupt handler - not syncing\n");
    else if (current->pid == 0) printk("<0>In idle task - not syncing\n");
    else sys_sync();

    set_oops_mode(0);
    notifier_call_chain(&panic_notifier_list, 0, nullptr);

    if (panic_reboot_delay > 0) {
        printk("<0>Rebooting in %d seconds..", panic_reboot_delay);
        for (long i = 0; i < long(panic_reboot_delay) * 1000; ++i) millisecond_delay();
        machine_restart(nullptr);
    }
    __sti();
    // The barrier keeps the loop even when there is no sync to wait for.
    for (;;) {
        if (emergency_sync_request) emergency_sync_or_remount();
        asm volatile("" ::: "memory");
    }
}

extern "C" __noreturn void __out_of_line_bug(int line) {
    printk("kernel BUG in header file at line %d\n", line);
    BUG();
}

EXPORT_SYMBOL(panic);
EXPORT_SYMBOL(__out_of_line_bug);
