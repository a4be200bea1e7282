// The Blizzard accelerators: a 53C9x at 40 MHz with a DMA engine that takes a word address
// (bit 31 set for a transfer out of memory), so odd-address pieces are bounced.
#include "esp_amiga.h"
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>

namespace {

// Supports two Blizzard boards, the 2060 and the 1230, which share board lookup, interrupt test
// and address format but load the DMA address in different ways. Each namespace holds its own
// offsets, command buffer, engine and template; its detect calls attach, installs the operations
// and finishes the setup. The shift frees bit 31 for the direction: 0x07001000 becomes 0x03800800
// for a read and 0x83800800 for a write.
u32 word_address(u32 addr, bool write) { return (addr >> 1) | (write ? 0x80000000u : 0); }
void show_state(esp*) { esp_amiga_show_ints(); }
// Pending state comes from the 53C9x status register, not from the DMA engine.
int irq_pending(esp* e) { return (esp_read(e, ESP_STATUS) & ESP_STAT_INTR) != 0; }

// The first board with the id, its chip at `chip` from the base and the engine at `dma`.
esp* attach(scsi_host_template* t, u32 id, u32 chip, u32 dma, bool probe, u32& window) {
    // Starting from null and never continuing means a second board with the same id is not
    // attached.
    zorro_device* z = zorro_find_device(id, nullptr);
    if (!z) return nullptr;
    window = z->resource.start + chip;
    if (!__request_region(&iomem_resource, window, 64, "NCR53C9x")) return nullptr;
    esp* e = esp_amiga_allocate(t, window, reinterpret_cast<volatile u8*>(amiga_io(window)), probe);
    if (!e) return nullptr;
    e->dma_regs = reinterpret_cast<volatile u8*>(amiga_io(z->resource.start + dma));
    return e;
}

namespace b2060 {

constexpr u32 ID = 0x21401800, CHIP_OFFSET = 0x1ff00, DMA_OFFSET = 0x1ffe0;

u8 command_buffer[16];

// Four separate registers take one byte each, lowest first. For a write from 0x07001000 they get
// 00, 08, 80 and 83, so the byte with the direction bit goes last.
void start(esp* e, u32 addr, bool write) {
    u32 w = word_address(addr, write);
    e->dma_regs[0x1c] = u8(w);
    e->dma_regs[0x18] = u8(w >> 8);
    e->dma_regs[0x14] = u8(w >> 16);
    e->dma_regs[0x10] = u8(w >> 24);
}
esp_accel engine = {{}, start};
void led_on(esp* e) { e->dma_regs[0] = 0; }
// The light is inverted: bit 1 set turns it off, 0 turns it on.
void led_off(esp* e) { e->dma_regs[0] = 2; }

int detect(scsi_host_template* t);
scsi_host_template tmpl = esp_amiga_template("Blizzard2060 SCSI", "esp-blz2060", detect);

int detect(scsi_host_template* t) {
    u32 window;
    esp* e = attach(t, ID, CHIP_OFFSET, DMA_OFFSET, false, window);
    if (!e) return 0;
    esp_accel_ops(e, &engine, {.dma_show_state = show_state, .dma_irq_pending = irq_pending,
                               .board_led_off = led_off, .board_led_on = led_on});
    return esp_amiga_finish(e, window, command_buffer, "Blizzard 2060 SCSI", false);
}

} // namespace b2060

namespace b1230 {

constexpr u32 ID = 0x21401100, CHIP_OFFSET = 0x8000, DMA_OFFSET = 0x10000, LATCH = 0x8000;

u8 command_buffer[16];

// The top byte goes to the latch, then all four bytes go to one register, highest first. Since
// they share an address, only their order tells them apart: 83, then 83, 80, 08, 00 for a write
// from 0x07001000.
void start(esp* e, u32 addr, bool write) {
    u32 w = word_address(addr, write);
    e->dma_regs[LATCH] = u8(w >> 24);
    e->dma_regs[0] = u8(w >> 24);
    e->dma_regs[0] = u8(w >> 16);
    e->dma_regs[0] = u8(w >> 8);
    e->dma_regs[0] = u8(w);
}
esp_accel engine = {{}, start};

int detect(scsi_host_template* t);
// Being constexpr lets the command hook be added while the template is still initialized at
// compile time, as constinit demands.
constexpr scsi_host_template make_template() {
    scsi_host_template t = esp_amiga_template("Blizzard1230 SCSI IV", "esp-blz1230", detect);
    t.command = esp_command;
    return t;
}
constinit scsi_host_template tmpl = make_template();

int detect(scsi_host_template* t) {
    u32 window;
    esp* e = attach(t, ID, CHIP_OFFSET, DMA_OFFSET, true, window);
    if (!e) return 0;
    e->region_address = window;
    esp_accel_ops(e, &engine, {.dma_show_state = show_state, .dma_irq_pending = irq_pending});
    return esp_amiga_finish(e, window, command_buffer, "Blizzard 1230 SCSI IV", true);
}

} // namespace b1230

} // namespace

extern "C" int blz2060_boot_init() { return esp_amiga_register(&b2060::tmpl); }
extern "C" int blz1230_boot_init() { return esp_amiga_register(&b1230::tmpl); }
