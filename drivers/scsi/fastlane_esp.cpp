// The Fastlane: a Zorro III board with a 53C9x at 40 MHz and a DMA engine that takes its
// address from where it is written in the board's first 16 MB.
#include "esp_amiga.h"
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>
#include <asm/mmu.h>
#include <ruze/ruze.h>

namespace {

// Finds one Fastlane board, maps it and hands the shared Amiga and 53C9x code a set of hooks for
// its DMA engine. A transfer begins in init_read or init_write, which first bring the cache into
// line with memory and then call start to load the address and enable the engine. The DMA,
// interrupt and LED hooks all work on control, a copy of the engine's control byte, so each of
// them keeps the bits of the others.
constexpr u32 FASTLANE_ID = 0x21400b00;
constexpr u32 CHIP_OFFSET = 0x1000001, DMA_OFFSET = 0x1000041, MAX_TRANSFER = 0xfffc;
enum : u8 { CTRL_ENABLE = 0x04, CTRL_WRITE = 0x08, CTRL_LED = 0x10, COND_OTHER = 0x40 };

// Reading the control register's address gives condition bits instead, as irq_pending shows, so
// the last value written is remembered here. There is one copy, for one board.
u8 control;
u8 command_buffer[16];

u8* board(esp* e) { return static_cast<u8*>(e->board_cookie); }

// Every write to the engine's registers is followed by a read of the same register.
void put(volatile u8* reg, u8 v) {
    *reg = v;
    __asm__ volatile("eieio" ::: "memory");
    (void)*reg;
}

void dma_clear(esp* e) {
    control &= 0xf3;
    put(e->dma_regs, control);
    put(e->dma_regs + 0x40, 0);
    *reinterpret_cast<volatile u32*>(board(e)) = 0;
}

// The engine is cleared before the new address goes in and enabled last. Address 0x08123456 is
// written as a whole at board offset 0x123456. With control at 0xa3, a read enables with 0xa7 and
// a write with 0xaf.
void start(esp* e, u32 addr, bool write) {
    dma_clear(e);
    put(e->dma_regs + 0x40, 0);
    *reinterpret_cast<volatile u32*>(board(e) + (addr & 0xffffff)) = addr;
    control = u8((control & 0xf3) | CTRL_ENABLE | (write ? CTRL_WRITE : 0));
    put(e->dma_regs, control);
}

void init_read(esp* e, u32 addr, int length) {
    // Stale cache lines must not hide or overwrite what the engine puts into memory.
    cache_clear(addr, length);
    start(e, addr, false);
}
void init_write(esp* e, u32 addr, int length) {
    cache_push(addr, length);
    start(e, addr, true);
}
int max_transfer(esp*, Scsi_Cmnd* cmd) { return esp_amiga_max_transfer(cmd, MAX_TRANSFER); }
int irq_pending(esp* e) {
    // Of bits 0x80 and 0x20 just the second may be set: 0x20 passes, 0xa0 does not. The chip's own
    // interrupt flag must agree.
    u8 c = *e->dma_regs;
    if (c & COND_OTHER) return 0;
    return (c & 0xa0) == 0x20 && (esp_read(e, ESP_STATUS) & ESP_STAT_INTR);
}
void show_state(esp* e) {
    printk("esp%d: dma -- cond_reg<%02x>\n", e->unit, *e->dma_regs);
    esp_amiga_show_ints();
}
void leave_irq(esp* e) {
    // Drops the low two bits for one write and then restores them: 0xa3, 0xa0, 0xa3.
    put(e->dma_regs, control & u8(~0x03));
    put(e->dma_regs, control);
}
void led_on(esp* e) {
    control |= CTRL_LED;
    put(e->dma_regs, control);
}
void led_off(esp* e) {
    control &= u8(~CTRL_LED);
    put(e->dma_regs, control);
}

int fastlane_detect(scsi_host_template* t);

scsi_host_template fastlane_template = esp_amiga_template("Fastlane SCSI", "esp-fastlane", fastlane_detect);

int fastlane_detect(scsi_host_template* t) {
    zorro_device* z = zorro_find_device(FASTLANE_ID, nullptr);
    if (!z) return 0;
    u32 base = z->resource.start, size = z->resource.end - z->resource.start + 1;
    u32 window = base + CHIP_OFFSET;
    if (!__request_region(&iomem_resource, window, 64, "NCR53C9x")) return 0;
    if (base <= 0xffffff) {
        __release_region(&iomem_resource, window, 64);
        return 0;
    }
    esp* e = esp_host_allocate(t, reinterpret_cast<void*>(uintptr_t(window)));
    // Set before the first hook can run, since they all build on this value.
    control = 0xa3;
    u8* mapped = static_cast<u8*>(ioremap(base, size));
    if (!mapped) {
        printk("Could not remap Fastlane controller memory!");
        esp_amiga_give_up(e, window);
        return 0;
    }
    e->chip_regs = mapped + CHIP_OFFSET;
    e->dma_regs = mapped + DMA_OFFSET;
    e->board_cookie = mapped;
    e->region_address = window;
    esp_amiga_set_ops(e, {.dma_max_transfer = max_transfer, .dma_show_state = show_state, .dma_init_read = init_read,
                          .dma_init_write = init_write, .dma_irq_pending = irq_pending, .dma_leave_irq = leave_irq,
                          .board_led_off = led_off, .board_led_on = led_on});
    e->pio_commands = 1;
    e->clock_hz = 40000000;
    e->command_buffer = command_buffer;
    e->command_buffer_bus = u32(iopa(reinterpret_cast<unsigned long>(command_buffer)));
    e->irq = 12;
    if (esp_amiga_request_irq("Fastlane SCSI")) {
        printk("<4>Fastlane: Could not get IRQ%d, aborting.\n", 12);
        iounmap(mapped);
        esp_amiga_give_up(e, window);
        return 0;
    }
    dma_clear(e);
    if (!esp_amiga_start(e)) {
        esp_amiga_give_up(e, window);
        return 0;
    }
    return esp_amiga_totals();
}

} // namespace

extern "C" int fastlane_boot_init() { return esp_amiga_register(&fastlane_template); }
