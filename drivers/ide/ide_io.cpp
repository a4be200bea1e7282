// Register access of the memory-mapped interfaces, and the short busy waits the protocol needs.
#include <tavek/ide.h>
#include <amiga/amigahw.h>
#include <asm/delay.h>

extern "C" {

u8 ide_in(hwif* h, int reg) {
    u32 port = h->io_ports[reg];
    if (!port) return 0;
    u8 v = *reinterpret_cast<volatile u8*>(port);
    io_barrier();
    return v;
}

void ide_out(hwif* h, int reg, u8 value) {
    u32 port = h->io_ports[reg];
    if (!port) return;
    *reinterpret_cast<volatile u8*>(port) = value;
    io_barrier();
}

u8 ide_status(ide_drive* drive) { return ide_in(drive->hwif, IDE_STATUS); }

void ide_select_drive(ide_drive* drive) {
    if (drive->hwif->selectproc) drive->hwif->selectproc(drive);
    ide_out(drive->hwif, IDE_SELECT, drive->select);
}

void ide_udelay(unsigned long us) {
    // loops_per_jiffy covers 10 000 µs at 100 ticks a second.
    u64 loops = (u64(loops_per_jiffy) * us) / 10000 + 1;
    __delay(static_cast<unsigned long>(loops));
}

void ide_delay_50ms() {
    for (int i = 0; i < 50; ++i) ide_udelay(1000);
}

}  // extern "C"
