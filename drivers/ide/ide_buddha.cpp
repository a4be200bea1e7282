// The IDE ports of the Buddha, Catweasel and X-Surf Zorro boards.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/ioport.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>

namespace {

constexpr u32 ZORRO_BUDDHA = 0x12120000, ZORRO_CATWEASEL = 0x12122a00, ZORRO_XSURF = 0x12121700;
// Offsets of the registers from an interface's base, in the order of the io_ports indexes; -1
// stands where the board has no offset to give.
constexpr int buddha_offsets[IDE_NR_PORTS] = {0x000, 0x006, 0x00a, 0x00e, 0x012,
                                              0x016, 0x01a, 0x01e, 0x11a, -1};
constexpr int xsurf_offsets[IDE_NR_PORTS] = {0x00, 0x06, 0x0a, 0x0e, 0x12, 0x16, 0x1a, 0x1e, -1, -1};
constexpr u32 buddha_bases[3] = {0x800, 0xa00, 0xc00};
constexpr u32 buddha_irqports[3] = {0xf00, 0xf40, 0xf80};
constexpr u32 BUDDHA_IRQ_ENABLE = 0xfc0;
constexpr u32 xsurf_bases[2] = {0xb000, 0xd000};
constexpr u32 XSURF_IRQPORT = 0x7e;

// Claims all three ranges or none: when a later one is taken, the earlier ones are given back, so
// that a refused board leaves nothing reserved.
bool claim_xsurf(u32 board) {
    if (!__request_region(&iomem_resource, board + 0xb000, 0x1000, "IDE")) return false;
    if (!__request_region(&iomem_resource, board + 0xd000, 0x1000, "IDE")) {
        __release_region(&iomem_resource, board + 0xb000, 0x1000);
        return false;
    }
    if (!__request_region(&iomem_resource, board + XSURF_IRQPORT, 8, "IDE")) {
        __release_region(&iomem_resource, board + 0xd000, 0x1000);
        __release_region(&iomem_resource, board + 0xb000, 0x1000);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int buddha_ack(hwif* h) { return (zorro_read8(h->io_ports[IDE_IRQ]) & 0x80) ? 1 : 0; }

// The value is read before the zero is written, because the write clears the state that bit 7
// reports. buddha_ack only reads.
int xsurf_ack(hwif* h) {
    u8 v = zorro_read8(h->io_ports[IDE_IRQ]);
    zorro_write8(h->io_ports[IDE_IRQ], 0);
    return (v & 0x80) ? 1 : 0;
}

void buddha_probe() {
    zorro_device* z = nullptr;
    // Each search goes on from the board found last, so several boards of one kind are all set up.
    while ((z = zorro_find_device(ZORRO_ANY_ID, z))) {
        const char* name;
        int interfaces;
        bool xsurf = false;
        if (z->id == ZORRO_BUDDHA) {
            name = "Buddha", interfaces = 2;
        } else if (z->id == ZORRO_CATWEASEL) {
            name = "Catweasel", interfaces = 3;
        } else if (z->id == ZORRO_XSURF) {
            name = "X-Surf", interfaces = 2, xsurf = true;
        } else {
            continue;
        }
        u32 board = z->resource.start;
        if (xsurf) {
            if (!claim_xsurf(board)) continue;
        } else {
            // This one range, 0x800 to 0xfff, covers the bases, the interrupt ports and the enable
            // register at 0xfc0.
            if (!__request_region(&iomem_resource, board + 0x800, 0x800, "IDE")) continue;
            // Zero in the enable register turns the board's interrupts on.
            zorro_write8(amiga_io(board + BUDDHA_IRQ_ENABLE), 0);
        }
        for (int i = 0; i < interfaces; ++i) {
            ide_hw_regs hw = {};
            // The third Catweasel interface, for example, gets base 0xc00 and interrupt port
            // 0xf80. Both X-Surf interfaces share the port at 0x7e, so its acknowledge routine
            // cannot tell them apart.
            u32 base = xsurf ? xsurf_bases[i] : buddha_bases[i];
            u32 irqport = xsurf ? XSURF_IRQPORT : buddha_irqports[i];
            ide_setup_ports(&hw, amiga_io(board + base), xsurf ? xsurf_offsets : buddha_offsets, 0,
                            amiga_io(board + irqport), xsurf ? xsurf_ack : buddha_ack, 12);
            int index = ide_register_hw(&hw, nullptr);
            if (index != -1) printk("ide%d: %s IDE interface\n", index, name);
        }
    }
}

}  // extern "C"
