// Filling the machine vector, and the board set-up that scans the command line for the
// board's own words before the Amiga set-up runs.
#include <amiga/amigaints.h>
#include "machine/amiga/neighbours.h"
#include <amiga/amigahw.h>
#include <amiga/bootinfo.h>
#include <asm/machdep.h>
#include <ruze/ruze.h>
#include <asm/setup.h>
#include <tavek/errno.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/string.h>


// Connects the board's functions to the kernel through this table and picks the board's options
// out of the command line. platform_boot_setup reads the boot records, then fills the table;
// ruze_board_setup is reached later through the board_setup entry. Options end up in globals such
// as ruze_60ns_ram, which the cpuinfo and calibration code read.
machine_vector ppc_md;

// The initial RAM disk's place, as the loader left it, for the memory set-up and the RAM disk.
unsigned long initrd_image_start;
unsigned long initrd_image_end;

u32 ruze_nobats;
u32 ruze_60ns_ram;
unsigned long ISA_DMA_THRESHOLD;

int ruze_keycode_set(unsigned, unsigned) { return -EOPNOTSUPP; }
int ruze_keycode_get(unsigned scancode) { return scancode <= 127 ? int(scancode) : -EINVAL; }
int ruze_unexpected_key_release(unsigned char) { return -128; }
static void ruze_keyboard_hw_setup() {
    amikeyb_init();
}

void platform_boot_setup() {
    // The records lie at _end, directly behind the kernel image, and are parsed before the RAM
    // disk fields are tested below.
    parse_bootinfo(reinterpret_cast<const bi_record*>(_end));

    // A zero address means no RAM disk and leaves both bounds at 0. The end is exclusive, one past
    // the last byte.
    if (bootinfo_ramdisk_addr) {
        initrd_image_start = bootinfo_ramdisk_addr + 0xc0000000;
        initrd_image_end = bootinfo_ramdisk_addr + bootinfo_ramdisk_size + 0xc0000000;
    }

    // This matches the text anywhere in the line and leaves it there, unlike the words handled in
    // ruze_board_cmdline_scan, which must begin a word and are removed.
    if (strstr(cmd_line, "nobats")) ruze_nobats = 1;

    ISA_DMA_THRESHOLD = 0xffffff;

    ppc_md.board_setup = ruze_board_setup;
    ppc_md.cpuinfo_lines = ruze_cpuinfo_lines;
    ppc_md.irq_setup = amiga_board_irq_setup;
    ppc_md.next_irq = ruze_pending_irq;
    ppc_md.restart = ruze_board_restart;
    ppc_md.power_off = ruze_board_power_off;
    ppc_md.halt = ruze_board_halt;
    ppc_md.clock_write = ruze_clock_write;
    ppc_md.clock_read = ruze_clock_read;
    ppc_md.decrementer_calibrate = ruze_decrementer_calibrate;
    ppc_md.heartbeat = ruze_led_heartbeat;
    ppc_md.memory_end_find = ruze_memory_end;
    ppc_md.io_mappings_setup = ruze_io_map_setup;
    ppc_md.keycode_set = ruze_keycode_set;
    ppc_md.keycode_get = ruze_keycode_get;
    ppc_md.scancode_translate = amikeyb_translate;
    ppc_md.unexpected_key_release = ruze_unexpected_key_release;
    ppc_md.keyboard_hw_setup = ruze_keyboard_hw_setup;

    irq_stat[0].heartbeat_count = 1;
    irq_stat[0].heartbeat_reload = 1;
}

static bool word_starts(const char* p, const char* prefix) {
    return !strncmp(p, prefix, strlen(prefix));
}

// Removes the word at p: the rest of the line moves over it; a last word is cut off.
static void remove_word(char* line, char* p) {
    char* next = strchr(p, ' ');
    if (!next) {
        // The space before a last word goes too, so "a 60nsram" becomes "a" with no trailing
        // blank.
        if (p > line && p[-1] == ' ') p--;
        *p = 0;
        return;
    }
    // The regions overlap, which memmove allows, and the extra byte carries the terminator along.
    memmove(p, next + 1, strlen(next + 1) + 1);
}

void ruze_board_cmdline_scan(char* line) {
    char* p = line;
    while (*p) {
        if (word_starts(p, "debug=")) {
            int i = 0;
            // At most five characters are kept, so the array needs six bytes: "debug=abcdefg"
            // stores "abcde" with the terminator at index 5.
            for (const char* s = p + 6; i < 5 && *s && *s != ' '; s++) amiga_debug_device[i++] = *s;
            amiga_debug_device[i] = 0;
            amiga_debug_device[5] = 0;
            remove_word(line, p);
            // When a word follows, it has just moved to p, so p must not advance or that word
            // would be skipped.
            continue;
        }
        if (word_starts(p, "60nsram")) {
            ruze_reg_write(RUZE_RAMTIMING, 0x8c);
            ruze_60ns_ram = 1;
            remove_word(line, p);
            continue;
        }
        char* next = strchr(p, ' ');
        if (!next) break;
        p = next + 1;
    }
}

void ruze_board_setup() {
    // Runs first so that amiga_boot_config starts with the debug device name already stored and
    // these words gone from cmd_line.
    ruze_board_cmdline_scan(cmd_line);
    amiga_boot_config();
}
