// Board operations of the machine vector: restart and power-off, the battery-clock bridge,
// the heartbeat, the end of board memory and the fixed I/O mappings.
#include "machine/amiga/neighbours.h"
#include <amiga/amiga_hooks.h>
#include <amiga/amigahw.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <ruze/ruze.h>
#include <asm/system.h>
#include <tavek/kernel.h>
#include <tavek/time.h>

// Supplies the functions that platform_boot_setup stores in the machine vector, plus the clock
// arithmetic and memory-size rules behind them. The bus speed and its failure flag stay 0 until
// ruze_decrementer_calibrate fills them in for the cpuinfo text. ruze_memory_end rewrites
// memory[0].size to the rounded size, which ruze_range_at_mem_end then compares against, so it has
// to run first.
u32 ruze_bus_speed;
u32 ruze_bus_speed_failed;

int ruze_cpuinfo_lines(seq_file* m) {
    seq_printf(m, "machine\t\t: Amiga\n");
    seq_printf(m, "bus speed\t: %d%s", ruze_bus_speed, ruze_bus_speed_failed ? " [failed]\n" : "\n");
    seq_printf(m, "using BATs\t: %s\n", ruze_nobats ? "No" : "Yes");
    seq_printf(m, "ram speed\t: %dns\n", ruze_60ns_ram ? 60 : 70);
    seq_printf(m, "PCI bridge\t: %s\n", ruze_pci_bridge ? "Yes" : "No");
    return 0;
}

void ruze_board_restart(char*) {
    __cli();
    ruze_reg_write(RUZE_RESET1, 0x60);
    ruze_reg_write(RUZE_RESET1, 0x50);
    ruze_reg_write(RUZE_RESET1, 0x30);
    ruze_reg_write(RUZE_RESET2, 0x40);
    ruze_reg_write(RUZE_RESET, 4);
    for (;;) asm volatile("" ::: "memory");
}

void ruze_board_halt() { ruze_board_restart(nullptr); }

void ruze_board_power_off() {
    __cli();
    ruze_reg_write(RUZE_POWER_OFF, 1);
    // Until the power is gone. An empty endless loop may be dropped by the compiler; this one must stay.
    for (;;) asm volatile("" ::: "memory");
}

int ruze_clock_write(unsigned long seconds) {
    if (!amiga_hook_clock_set_minsec) return -1;
    return amiga_hook_clock_set_minsec(seconds);
}

unsigned long ruze_calendar_seconds(int year, int mon, int day, int hour, int min, int sec) {
    // Months counted from March, so that a leap day ends the year.
    mon -= 2;
    if (mon <= 0) {
        mon += 12;
        year -= 1;
    }
    // For 1 January 1970 the shift gives month 11 of 1969: 492 - 19 + 4 + 336 + 1 is 814, plus
    // 718685 is 719499, so the day count is 0.
    unsigned long days = unsigned(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
                         unsigned(year) * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

unsigned long ruze_clock_read() {
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    if (amiga_hook_clock_read) amiga_hook_clock_read(&year, &mon, &day, &hour, &min, &sec);
    year += 1900;
    // Years before 1970 are taken as the next century: 99 stays 1999, while 24 becomes 1924 and
    // then 2024.
    if (year <= 1969) year += 100;
    return ruze_calendar_seconds(year, mon, day, hour, min, sec);
}

void ruze_led_heartbeat() {
    static constinit unsigned long count, period, dash;
    if (count == 0 || count == dash) {
        if (amiga_hook_heartbeat) amiga_hook_heartbeat(1);
    } else if (count == 7 || count == dash + 7) {
        if (amiga_hook_heartbeat) amiga_hook_heartbeat(0);
    }
    if (++count > period) {
        // A higher load shortens the cycle. Load 0 gives 96 + 30 = 126 with the second beat at 31;
        // a load value of 2048 gives 56 + 30 = 86 and 21. On the first call period is 0, so this
        // runs at once.
        period = 0x150000 / (5 * load_average[0] + 0x3800) + 30;
        dash = period / 4;
        count = 0;
    }
}

unsigned long ruze_memory_round(u32* size) {
    constexpr u32 KB512 = 512 * 1024, MB1 = 1024 * 1024, MB2 = 2 * MB1;
    u32 s = *size;
    bool shadowed = false;
    if (s % MB2) {
        s = (s + KB512 - 1) & ~(KB512 - 1);
        shadowed = !(s % MB1);
    }
    u32 rounded = (s + MB2 - 1) & ~(MB2 - 1);
    *size = rounded;
    // The caller's size becomes the full multiple of 2 MB, while the result leaves out the
    // reserved top. A size of 32 MB returns 31.5 MB; 31 MB counts as shadowed, is stored as 32 MB
    // and returns 31 MB.
    return rounded - KB512 - (shadowed ? KB512 : 0);
}

unsigned long ruze_memory_end() {
    unsigned long used = ruze_memory_round(&memory[0].size);
    ppc_memstart = memory[0].addr;
    // Adding this offset to a physical address gives the kernel address: with memory at 0x08000000
    // it is 0xb8000000, and the first byte lands at 0xc0000000.
    ppc_memoffset = 0xc0000000 - memory[0].addr;
    return used;
}

void ruze_io_map_setup() {
    io_block_map(0xfff00000, 0xfff00000, 0x20000, 0x581);
    io_block_map(0x80000000, 0, 0x1000000, 0x5a9);
}

int ruze_range_at_mem_end(unsigned long start, unsigned long length) {
    return start + length == memory[0].addr + memory[0].size;
}
