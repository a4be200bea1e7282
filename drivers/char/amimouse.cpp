// The Amiga mouse: Denise's counters and the button lines, sampled at every vertical blank
// while the device is open, reported to the bus-mouse layer.
#include <tavek/busmouse.h>
#include <tavek/errno.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>

namespace {

constexpr u32 JOY0DAT = 0x00a, POTGOR = 0x016, JOYTEST = 0x036;
int msedev = -1;
int lastx, lasty;

int counter_step(int now, int last) {
    int d = now - last;
    if (d < -127) d += 256;
    if (d > 127) d -= 256;
    return d;
}

void mouse_interrupt(int, void*, exception_frame*) {
    u16 joy = custom_read(JOY0DAT);
    int nx = joy & 0xff, ny = joy >> 8;
    int dx = counter_step(nx, lastx), dy = counter_step(ny, lasty);
    lastx = nx;
    lasty = ny;
    u8 pra = io_read8(CIAA_PHYS + CIA_PRA);
    u16 pot = custom_read(POTGOR);
    int buttons = ((pra & 0x40) ? 4 : 0) | ((pot & 0x0100) ? 2 : 0) | ((pot & 0x0400) ? 1 : 0);
    busmouse_add_movementbuttons(msedev, dx, -dy, buttons);
}

int amimouse_open(inode*, file*) {
    u16 joy = custom_read(JOY0DAT);
    lastx = joy & 0xff;
    lasty = joy >> 8;
    if (request_irq(IRQ_AMIGA_VERTB, mouse_interrupt, irqf_shared, "Amiga mouse",
                    reinterpret_cast<void*>(mouse_interrupt))) {
        printk("<6>Installing Amiga mouse failed.\n");
        return -EIO;
    }
    return 0;
}

int amimouse_release(inode*, file*) {
    free_irq(IRQ_AMIGA_VERTB, reinterpret_cast<void*>(mouse_interrupt));
    return 0;
}

busmouse amimouse = {4, "amigamouse", nullptr, amimouse_open, amimouse_release, 7};

}

extern "C" int amimouse_boot_init() {
    if (!(amiga_hw_present & MOUSE)) return -ENODEV;
    if (!__request_region(&iomem_resource, CUSTOM_PHYS + JOY0DAT, 2, "amigamouse [Denise]"))
        return -EBUSY;
    custom_write(JOYTEST, 0);
    msedev = register_busmouse(&amimouse);
    if (msedev < 0) {
        printk("<4>Unable to install Amiga mouse driver.\n");
        return msedev;
    }
    printk("<6>Amiga mouse installed.\n");
    return 0;
}
