// The CyberStorm accelerators: a 53C9x at 40 MHz with a DMA engine whose address takes the
// direction in bit 0 (so odd-address pieces are bounced).
#include "esp_amiga.h"
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>

namespace {

// Writes the address one byte per register, the highest first, the registers step bytes apart. Bit
// 0 of the last byte carries the direction: 0x00123456 goes out as 00 12 34 57 for a write and as
// 00 12 34 56 for a read. An odd address would lose its low bit here, which is why
// esp_bounce_start has to replace it first.
void put_address(volatile u8* first, unsigned step, u32 addr, bool write) {
    first[0] = u8(addr >> 24);
    first[step] = u8(addr >> 16);
    first[2 * step] = u8(addr >> 8);
    first[3 * step] = u8((addr & ~1u) | (write ? 1 : 0));
}

// The CyberStorm (060): the control image lives here, the condition is read back from it.
namespace mk1 {

constexpr u32 ID_A = 0x21400c00, ID_B = 0x21400b00;
constexpr u32 CHIP_OFFSET = 0xf400, DMA_OFFSET = 0xf800, CONTROL = 0x402;
enum : u8 { CTRL_WRITE = 0x40, CTRL_LED = 0x80, COND_INTR = 0x80 };

// Every change of direction or LED goes through this one copy and is then written whole, so
// starting a transfer keeps the LED as it was and switching the LED keeps the direction.
u8 control;
u8 command_buffer[16];

// The address goes in before the direction. With the LED on (0x80), a write to the device sends
// 0xc0 and a read 0x80.
void start(esp* e, u32 addr, bool write) {
    put_address(e->dma_regs, 2, addr, write);
    control = u8((control & ~0x60) | (write ? CTRL_WRITE : 0));
    e->dma_regs[CONTROL] = control;
}
esp_accel engine = {{}, start};

// The chip's status is read first, and the board has to confirm it in the condition register
// before the interrupt counts as this host's.
int irq_pending(esp* e) {
    return (esp_read(e, ESP_STATUS) & ESP_STAT_INTR) && (e->dma_regs[CONTROL] & COND_INTR);
}
void show_state(esp* e) {
    printk("esp%d: dma -- cond_reg<%02x>\n", e->unit, e->dma_regs[CONTROL]);
    esp_amiga_show_ints();
}
void led_on(esp* e) { e->dma_regs[CONTROL] = control |= CTRL_LED; }
void led_off(esp* e) { e->dma_regs[CONTROL] = control &= u8(~CTRL_LED); }

int detect(scsi_host_template* t);
scsi_host_template tmpl = esp_amiga_template("CyberStorm SCSI", "esp-cyberstorm", detect);

// Takes the first board of either id whose chip window can be claimed; a board whose window is
// taken is passed over and the search goes on behind it.
int detect(scsi_host_template* t) {
    zorro_device* z = nullptr;
    u32 window = 0;
    while ((z = zorro_find_device(ZORRO_ANY_ID, z))) {
        if (z->id != ID_A && z->id != ID_B) continue;
        window = z->resource.start + CHIP_OFFSET;
        if (__request_region(&iomem_resource, window, 64, "NCR53C9x")) break;
    }
    if (!z) return 0;
    // The end is inclusive, so 0xffff means a board of exactly 64 KB. The loop has already claimed
    // the window, so refusing the board must release it.
    if (z->resource.end - z->resource.start != 0xffff) {
        __release_region(&iomem_resource, window, 64);
        return 0;
    }
    // Without a probe this never answers null: a failed registration panics instead.
    esp* e = esp_amiga_allocate(t, window, reinterpret_cast<volatile u8*>(amiga_io(window)), false);
    e->dma_regs = reinterpret_cast<volatile u8*>(amiga_io(z->resource.start + DMA_OFFSET));
    // Registers and operations must be in place before esp_amiga_finish, which installs the
    // interrupt handler.
    esp_accel_ops(e, &engine, {.dma_show_state = show_state, .dma_irq_pending = irq_pending,
                               .board_led_off = led_off, .board_led_on = led_on});
    return esp_amiga_finish(e, window, command_buffer, "CyberStorm SCSI", false);
}

} // namespace mk1

// The CyberStorm Mk II: the LED and condition register at the engine's base, the address
// a word apart above it.
namespace mk2 {

constexpr u32 ID = 0x21401900;
constexpr u32 CHIP_OFFSET = 0x1ff03, DMA_OFFSET = 0x1ff43, ADDRESS = 0x40;
enum : u8 { LED = 0x02 };

u8 command_buffer[16];

// The four bytes land at 0x40, 0x44, 0x48 and 0x4c from the engine's base; the direction goes in
// bit 0 alone, with no control write after it.
void start(esp* e, u32 addr, bool write) { put_address(e->dma_regs + ADDRESS, 4, addr, write); }
esp_accel engine = {{}, start};

// The chip's status alone decides here; the engine's condition register is not consulted.
int irq_pending(esp* e) { return (esp_read(e, ESP_STATUS) & ESP_STAT_INTR) != 0; }
void show_state(esp* e) {
    printk("esp%d: dma -- cond_reg<%02x>\n", e->unit, e->dma_regs[0]);
    esp_amiga_show_ints();
}
// No copy is kept for this board: the other bits are written back as they were just read.
void led_on(esp* e) { e->dma_regs[0] = e->dma_regs[0] | LED; }
void led_off(esp* e) { e->dma_regs[0] = e->dma_regs[0] & u8(~LED); }

int detect(scsi_host_template* t);
scsi_host_template tmpl = esp_amiga_template("CyberStorm Mk II SCSI", "esp-cyberstormII", detect);

int detect(scsi_host_template* t) {
    zorro_device* z = zorro_find_device(ID, nullptr);
    if (!z) return 0;
    u32 window = z->resource.start + CHIP_OFFSET;
    if (!__request_region(&iomem_resource, window, 64, "NCR53C9x")) return 0;
    esp* e = esp_amiga_allocate(t, window, reinterpret_cast<volatile u8*>(amiga_io(window)), true);
    // Null means no chip answered, and esp_amiga_allocate has by then given up the host and the
    // window, so nothing is left to undo.
    if (!e) return 0;
    e->dma_regs = reinterpret_cast<volatile u8*>(amiga_io(z->resource.start + DMA_OFFSET));
    esp_accel_ops(e, &engine, {.dma_show_state = show_state, .dma_irq_pending = irq_pending,
                               .board_led_off = led_off, .board_led_on = led_on});
    return esp_amiga_finish(e, window, command_buffer, "CyberStorm SCSI Mk II", false);
}

} // namespace mk2

} // namespace

extern "C" int cyberstorm_boot_init() { return esp_amiga_register(&mk1::tmpl); }
extern "C" int cyberstorm2_boot_init() { return esp_amiga_register(&mk2::tmpl); }
