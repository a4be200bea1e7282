// Measuring the bus and decrementer frequencies against the CIAs' E-clock, which is the one
// clock on the board whose rate the boot information states.
#include <amiga/amigahw.h>
#include <asm/mmu.h>
#include <ruze/ruze.h>
#include <asm/time.h>
#include <tavek/kernel.h>

void read_time_base(tb_pair* tb) {
    u32 upper;
    do {
        upper = get_tbu();
        tb->lower = get_tbl();
        tb->upper = get_tbu();
    } while (upper != tb->upper);
}

static u8 ciaa_read(u32 reg) { return io_read8(CIAA_PHYS + reg); }
static u8 ciab_read(u32 reg) { return io_read8(CIAB_PHYS + reg); }
static void ciab_write(u32 reg, u8 v) { io_write8(CIAB_PHYS + reg, v); }

// Every CIA access takes one E-clock cycle, so eclock / 10 reads last 0.1 s.
static u32 measure_bus_speed(u32* failed) {
    u32 n = amiga_eclock / 10;
    tb_pair start, end;
    read_time_base(&start);
    for (u32 i = 0; i < n; i++) (void)ciaa_read(CIA_PRA);
    read_time_base(&end);
    u32 speed = (end.lower - start.lower) / 25000;
    if (amiga_model == AMI_1200) speed /= 2;
    *failed = 0;
    if (speed >= 47 && speed <= 52) return 50;
    if (speed >= 57 && speed <= 62) return 60;
    if (speed >= 63 && speed <= 68) return 67;
    printk("RUZE: Unable to determine bus speed (%d). Defaulting to 50MHz\n", speed);
    *failed = 1;
    return 50;
}

// CIA B timer A as a one-shot of 0x8000 E-clock cycles.
static unsigned long measure_decrementer() {
    ciab_write(CIA_CRA, (ciab_read(CIA_CRA) & 0xc0) | 0x08);
    (void)ciab_read(CIA_ICR);
    ciab_write(CIA_TALO, 0);
    ciab_write(CIA_TAHI, 0x80);
    tb_pair start, end;
    read_time_base(&start);
    while (!(ciab_read(CIA_ICR) & 0x01)) {
    }
    read_time_base(&end);
    return (u64(end.lower - start.lower) * amiga_eclock) >> 15;
}

void ruze_decrementer_calibrate() {
    u32 failed;
    u32 bus = measure_bus_speed(&failed);
    unsigned long freq = measure_decrementer();

    printk("RUZE: BATs=%d, BUS=%dMHz", ruze_nobats ? 0 : 1, bus);
    if (failed) printk("[FAILED - please report]");
    printk(", RAM=%dns, PCI bridge=%d\n", ruze_60ns_ram ? 60 : 70, ruze_pci_bridge ? 1 : 0);

    if (!(ciaa_read(CIA_PRA) & 0x40)) {
        for (int i = 0; i < 4; i++) {
            printk("RUZE: BAT%d ", i);
            printk("%08lx-%08lx -> %08lx\n", bat_ranges[i].start, bat_ranges[i].limit,
                   bat_ranges[i].phys);
        }
    }

    printk("time_init: decrementer frequency = %lu.%.6lu MHz\n", freq / 1000000, freq % 1000000);
    tb_ticks_per_jiffy = freq / 100;
    tb_to_usec_scale = time_scale_factor(freq, 1000000);
    ruze_bus_speed = bus;
    ruze_bus_speed_failed = failed;
}
