// The processor layer's steps of the boot order and what they leave behind.
#pragma once
#include <tavek/compiler.h>

extern "C" {
void setup_arch(char** command_line);
void traps_boot_init();
void irq_boot_init();
void check_processor_bugs();
void mem_boot_finish();

// The command line as the loader passed it; the parse splits the other copy in place.
extern char command_line_copy[256];
extern unsigned long min_low_pfn, max_low_pfn;
// RAM in pages, and the part of it above the kernel's direct mapping.
extern unsigned long total_ram_pages, total_high_pages;
// Set once the boot-time allocator hands out pages.
extern int bootmem_ready;
extern unsigned long initrd_image_start, initrd_image_end;
// The first address above the kernel image; the boot-time allocator starts there.
extern unsigned long klimit;
// Steps of the processor port's memory set-up, its late set-up in the init thread, and the
// release of the initialisation sections.
void bootmem_setup();
void paging_zones_init();
void platform_late_init();
void free_init_sections();
// Gives the pages of the initial RAM disk image back to the allocator.
void initrd_mem_free(unsigned long start, unsigned long end);
// The first C code of the boot (machine/boot.S), with the loader's five registers.
void machine_boot_setup(unsigned long r3, unsigned long r4, unsigned long r5, unsigned long r6,
                        unsigned long r7);
}
