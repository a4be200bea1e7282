// The kernel's first machine-independent code: the boot order, from the banner to the init
// thread. Each step completes before the next starts.
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/version.h>
#include <tavek/bootmem.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/interrupt.h>
#include <tavek/signal.h>
#include <tavek/tty.h>
#include <tavek/module.h>
#include <tavek/fork.h>
#include <tavek/fs.h>
#include <tavek/pagemap.h>
#include <tavek/proc_fs.h>
#include <tavek/ipc.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <asm/system.h>
#include <asm/time.h>
#include <asm/thread.h>
#include <asm/sections.h>

namespace {

// No placement preference: a goal beyond the directly mapped gigabyte.
constexpr u32 BOOTMEM_NO_GOAL = 0x40000000;
// Share the file-system context, open files and signal handlers; same thread group.
constexpr unsigned long INIT_THREAD_CLONE_FLAGS =
    CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND | CLONE_THREAD_GROUP;

void __init profile_buffer_setup() {
    if (!profile_shift) return;
    profile_len = (unsigned long)(_etext - _stext) >> profile_shift;
    profile_counts = static_cast<unsigned long*>(
        bootmem_alloc(u32(profile_len * 4 + 4095), 32, BOOTMEM_NO_GOAL));
}

// The loader may have put the RAM disk where the boot-time allocator has handed out memory.
// The disk's start is a kernel address, so the frame is compared as one too.
void __init initrd_bound_check() {
    unsigned long first_free = (unsigned long)__va(min_low_pfn << 12);
    if (initrd_image_start && initrd_image_start < first_free) {
        printk("<2>initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", initrd_image_start,
               first_free);
        initrd_image_start = 0;
    }
}

}

extern "C" __noreturn void __init start_init_and_idle() {
    kernel_thread(init_thread, nullptr, INIT_THREAD_CLONE_FLAGS);
    current->resched_needed = 1;
    enter_idle_loop();
}

extern "C" __noreturn void __init kernel_start() {
    char* command_line;
    printk("%s", tavek_banner);
    setup_arch(&command_line);
    printk("Kernel command line: %s\n", command_line_copy);
    command_line_parse(command_line);
    traps_boot_init();
    irq_boot_init();
    sched_boot_init();
    softirq_boot_init();
    time_boot_init();
    console_boot_init();
    modules_boot_init();
    profile_buffer_setup();
    slab_boot_init();
    __sti();
    delay_calibrate();
    initrd_bound_check();
    mem_boot_finish();
    slab_size_caches_init();
    fork_boot_init((unsigned long)num_physpages);
    process_caches_init();
    vfs_caches_boot_init((unsigned long)num_physpages);
    buffer_hash_boot_init((unsigned long)num_physpages);
    page_cache_hash_init((unsigned long)num_physpages);
    signals_init();
    proc_boot_init();
    ipc_boot_init();
    check_processor_bugs();
    ktest_boot_hook();
    start_init_and_idle();
}
