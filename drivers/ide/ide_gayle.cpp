// The Gayle IDE interface of the A1200 and A4000 main boards, with the optional IDE doubler.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/ioport.h>
#include <amiga/amigahw.h>

namespace {

// Finds the Gayle IDE interface of the machine, claims its address range and registers it with the
// IDE core, together with the acknowledge routine that ide_intr calls before anything else. The
// two board types differ in base address, interrupt port and acknowledge routine. With
// ide_doubler_on set, a second interface 0x1000 further on is handled too, and the control port is
// given up.
constexpr int gayle_offsets[IDE_NR_PORTS] = {0x00, 0x06, 0x0a, 0x0e, 0x12, 0x16, 0x1a, 0x1e, -1, -1};
constexpr u32 GAYLE_BASE_4000 = 0xdd2020, GAYLE_IRQ_4000 = 0xdd3020;
constexpr u32 GAYLE_BASE_1200 = 0xda0000, GAYLE_IRQ_1200 = 0xda9000;
constexpr u32 GAYLE_CONTROL = 0x101a, GAYLE_NEXT_PORT = 0x1000;

u8 reg8(u32 addr) {
    u8 v = *reinterpret_cast<volatile u8*>(addr);
    io_barrier();
    return v;
}

}  // namespace

extern "C" {

constinit int ide_doubler_on = 0;

// Returning 0 tells ide_intr that the interrupt came from elsewhere. Nothing is written back on
// this board.
int gayle_ack_a4000(hwif* h) { return (reg8(h->io_ports[IDE_IRQ]) & 0x80) ? 1 : 0; }

int gayle_ack_a1200(hwif* h) {
    if (!(reg8(h->io_ports[IDE_IRQ]) & 0x80)) return 0;
    // Reading the status makes the drive drop its interrupt request; this is done before the
    // interrupt port is written.
    ide_in(h, IDE_STATUS);
    *reinterpret_cast<volatile u8*>(h->io_ports[IDE_IRQ]) = 0x7c;
    io_barrier();
    return 1;
}

void gayle_probe() {
    bool a4000 = amiga_hw_present & A4000_IDE;
    if (!a4000 && !(amiga_hw_present & A1200_IDE)) return;
    u32 base = a4000 ? GAYLE_BASE_4000 : GAYLE_BASE_1200;
    u32 irqport = a4000 ? GAYLE_IRQ_4000 : GAYLE_IRQ_1200;
    ide_ack_intr_fn ack = a4000 ? gayle_ack_a4000 : gayle_ack_a1200;
    int interfaces = ide_doubler_on ? 2 : 1;
    for (int i = 0; i < interfaces; ++i) {
        u32 phys = base + u32(i) * GAYLE_NEXT_PORT;
        // Regions start on a 0x1000 boundary: 0xdd2020 gives 0xdd2000. With the doubler each is
        // only 0x1000 long, so that the second, at 0xdd3000, does not overlap the first.
        u32 region = phys & ~0xfffu, length = ide_doubler_on ? 0x1000 : 0x2000;
        if (!__request_region(&iomem_resource, region, length, "IDE")) continue;
        ide_hw_regs hw = {};
        // The control port at 0x101a is also offset 0x1a of the second interface, so the doubler
        // rules it out; ide_in and ide_out skip a port of 0.
        u32 ctrl = ide_doubler_on ? 0 : amiga_io(base + GAYLE_CONTROL);
        ide_setup_ports(&hw, amiga_io(phys), gayle_offsets, ctrl, amiga_io(irqport), ack, 12);
        hwif* h = nullptr;
        int index = ide_register_hw(&hw, &h);
        if (index == -1) {
            // A range whose interface was not registered is given back.
            __release_region(&iomem_resource, region, length);
        } else if (i == 0) {
            printk("ide%d: Gayle IDE interface (A%d style)\n", index, a4000 ? 4000 : 1200);
        } else {
            printk("ide%d: IDE doubler\n", index);
        }
        if (i == 1) {
            printk("+++ Probing for IDE doubler... ");
            volatile u16* data = reinterpret_cast<volatile u16*>(amiga_io(phys));
            *data = 0xffff;
            io_barrier();
            u16 v = *data;
            printk("probe returned 0x%02x (PLEASE REPORT THIS!!)\n", v);
        }
    }
}

}  // extern "C"
