// The architecture's steps of the boot order: board set-up from the boot words, the set-up
// that kernel_start runs before the command line is parsed, and the "l2cr=" option.
#include <asm/l2cache.h>
#include <asm/extable.h>
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/delay.h>
#include <amiga/bootinfo.h>
#include <tavek/init.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/string.h>
#include <asm/sections.h>

// Turns the processor's table entry, the kernel's section bounds and the boot command line into
// the globals that later set-up starts from. Board-specific steps go through ppc_md hooks, and a
// null hook is skipped. Boot memory is set up before the board hook runs and the paging zones
// after it.
constinit char command_line_copy[256];
static constinit bool irq_setup_done = false;

static inline void progress(const char* text, unsigned code) {
    if (ppc_md.boot_progress) ppc_md.boot_progress(text, code);
}

asmlinkage __init void machine_boot_setup(unsigned long, unsigned long, unsigned long,
                                          unsigned long, unsigned long) {
    platform_boot_setup();
    progress("id mach(): done", 0x200);
}

asmlinkage __init void setup_arch(char** command_line) {
    loops_per_jiffy = 5000000;
    progress("setup_arch: enter", 0x3eab);

    processor_spec* spec = cur_cpu_spec[0];
    if (spec->kernel_features & feature_split_cache) {
        dcache_line_bytes = spec->dcache_line_size;
        icache_line_bytes = spec->icache_line_size;
        // Zero marks that there is no unified line size; a processor without split caches gets one
        // size for all three.
        ucache_line_bytes = 0;
    } else {
        dcache_line_bytes = icache_line_bytes = ucache_line_bytes = spec->dcache_line_size;
    }
    panic_reboot_delay = 180;

    init_mm.code_start = KERNELBASE;
    init_mm.code_end = (unsigned long)_etext;
    init_mm.data_end = (unsigned long)_edata;
    init_mm.heap_end = klimit;

    // At most 255 characters are copied, and the next line ends the string because strncpy adds no
    // zero when it fills its limit. The caller gets cmd_line itself, so parsing that alters it in
    // place leaves this copy whole.
    strncpy(command_line_copy, cmd_line, sizeof(command_line_copy) - 1);
    command_line_copy[sizeof(command_line_copy) - 1] = 0;
    *command_line = cmd_line;

    bootmem_setup();
    progress("setup_arch: bootmem", 0x3eab);
    if (ppc_md.board_setup) ppc_md.board_setup();
    progress("arch: exit", 0x3eab);
    paging_zones_init();
    sort_exception_table();
    ppc_md.machine_type = 0;
}

// The vectors were copied to 0xfff00000 before kernel_start.
asmlinkage __init void traps_boot_init() {}
asmlinkage __init void check_processor_bugs() {}

asmlinkage __init void irq_boot_init() {
    if (irq_setup_done) return;
    // Set before the hook runs, so a repeated call returns at once even while the hook is still at
    // work.
    irq_setup_done = true;
    if (ppc_md.irq_setup) ppc_md.irq_setup();
}

asmlinkage __init void platform_late_init() {
    progress("             ", 0xffff);
    if (ppc_md.late_setup) ppc_md.late_setup();
}

asmlinkage __init int l2cr_option(char* text) {
    if (cur_cpu_spec[0]->kernel_features & feature_l2_control) {
        // Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is 8 and 10 is 10.
        unsigned long value = simple_strtoul(text, nullptr, 0);
        printk("<6>l2cr set to %lx\n", value);
        // Writing zero first turns the L2 cache off, so the new settings are not loaded into a
        // running cache.
        set_l2cr(0);
        set_l2cr(value);
    }
    return 1;
}
BOOT_OPTION(13, "l2cr=", l2cr_option);
