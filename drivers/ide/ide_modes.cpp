// Transfer modes: their names, switching a drive to one, re-reading the mode words, the
// cable check, and stepping Ultra DMA down after CRC errors.
#include <tavek/ide.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <asm/cpuinfo.h>
#include <asm/system.h>

extern "C" {

// Names transfer modes, switches a drive between them with polled SET FEATURES commands, and keeps
// the mode words in drive->id in step with the drive. A switch edits words 62, 63 and 88 in
// memory, while a re-read copies the same three from a fresh IDENTIFY block. The task checks only
// inspect the registers of a mode command, and the step-down only picks a lower code, which the
// caller has to apply. The bus clock is settled on first use from idebus_speed and then stays.
constinit int idebus_speed = 0;
constinit int bus_speed_mhz = 0;

const char* ide_xfer_name(u8 code) {
    switch (code) {
    case 0x00: return "PIO SLOW";
    case 0x08: return "PIO 0";
    case 0x09: return "PIO 1";
    case 0x0a: return "PIO 2";
    case 0x0b: return "PIO 3";
    case 0x0c: return "PIO 4";
    case 0x10: return "SW DMA 0";
    case 0x11: return "SW DMA 1";
    case 0x12: return "SW DMA 2";
    case 0x20: return "MW DMA 0";
    case 0x21: return "MW DMA 1";
    case 0x22: return "MW DMA 2";
    case 0x40: return "UDMA 0";
    case 0x41: return "UDMA 1";
    case 0x42: return "UDMA 2";
    case 0x43: return "UDMA 3";
    case 0x44: return "UDMA 4";
    case 0x45: return "UDMA 5";
    case 0x46: return "UDMA 6";
    case 0x47: return "UDMA 7";
    default: return "XFER ERROR";
    }
}

const char* ide_dma_action_name(int action) {
    static const char* const names[] = {
        "ide_dma_read",      "ide_dma_write",    "ide_dma_begin",      "ide_dma_end:",
        "ide_dma_check",     "ide_dma_on",       "ide_dma_off",        "ide_dma_off_quietly",
        "ide_dma_test_irq",  "ide_dma_bad_drive", "ide_dma_good_drive", "ide_dma_verbose",
        "ide_dma_retune",    "ide_dma_lostirq",  "ide_dma_timeout",
    };
    // The names table has 15 entries, so 14 is the last valid index; a longer table needs this
    // bound raised with it.
    if (action < 0 || action > 14) return "unknown";
    return names[action];
}

const char* ide_media_name(ide_drive* drive) {
    switch (drive->media) {
    case ide_floppy: return "floppy ";
    case ide_tape: return "tape   ";
    case ide_cdrom: return "cdrom  ";
    case ide_optical: return "optical";
    case ide_disk: return "disk   ";
    case ide_scsi: return "scsi   ";
    default: return "???????";
    }
}

// The first call fixes the answer in bus_speed_mhz: 33 in idebus_speed gives 33, zero gives 50.
// Later changes to idebus_speed then have no effect.
int ide_bus_speed() {
    if (!bus_speed_mhz) {
        bus_speed_mhz = idebus_speed ? idebus_speed : 50;
        printk("ide: Assuming %dMHz system bus speed for PIO modes%s\n", bus_speed_mhz,
               idebus_speed ? "" : "; override with idebus=xx");
    }
    return bus_speed_mhz;
}

int system_bus_clock() { return bus_speed_mhz ? bus_speed_mhz : ide_bus_speed(); }

u8 ide_auto_reduce_xfer(ide_drive* drive) {
    if (!drive->crc_count) return drive->current_speed;
    // Taking the count clears it, so a second call without new CRC errors returns the current
    // speed.
    drive->crc_count = 0;
    u8 speed = drive->current_speed;
    // 0x44 steps down to 0x43, while 0x40 and codes outside Ultra DMA fall to 0x0c, PIO 4.
    if (speed > 0x40 && speed <= 0x47) return u8(speed - 1);
    return 0x0c;
}

int set_transfer(ide_drive* drive, const ide_task* task) {
    if (task->tf_register[TF_COMMAND] == WIN_SETFEATURES && task->tf_register[TF_FEATURE] == 3 &&
        task->tf_register[TF_SECTOR] >= 0x10 && drive->id &&
        (drive->id[88] || drive->id[62] || drive->id[63]))
        return 1;
    return 0;
}

int ide_ata66_check(ide_drive* drive, const ide_task* task) {
    // UDMA 2 (0x42) is the fastest mode a 40-wire cable carries. Anything above it needs udma_four
    // on the interface and at least one bit of 0x6000 in word 93 of the drive.
    if (task->tf_register[TF_COMMAND] == WIN_SETFEATURES && task->tf_register[TF_FEATURE] == 3 &&
        task->tf_register[TF_SECTOR] > 0x42 &&
        (!drive->hwif->udma_four || !drive->id || !(drive->id[93] & 0x6000))) {
        printk("%s: Speed warnings UDMA 3/4/5 is not functional.\n", drive->hwif->name);
        return 1;
    }
    return 0;
}

int ide_config_drive_speed(ide_drive* drive, u8 speed) {
    hwif* h = drive->hwif;
    disable_irq(h->irq);
    ide_udelay(1);
    ide_select_drive(drive);
    if (h->maskproc) h->maskproc(drive, 0);
    ide_udelay(1);
    // Bit 1 of the control register keeps the drive from raising its interrupt, since completion
    // is found by polling.
    if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, drive->ctl | 2);
    ide_out(h, IDE_NSECTOR, speed);
    ide_out(h, IDE_FEATURE, 3);
    ide_out(h, IDE_COMMAND, WIN_SETFEATURES);
    if (h->io_ports[IDE_CONTROL] && drive->quirk == 2) ide_out(h, IDE_CONTROL, drive->ctl);
    ide_udelay(1);
    u8 stat = ide_status(drive);
    if (stat & BUSY_STAT) {
        unsigned long deadline = jiffies + WAIT_CMD;
        irq_save_guard guard;
        irq_save_guard::unmasked open;
        while (((stat = ide_status(drive)) & BUSY_STAT) && time_before(jiffies, deadline)) {
        }
    }
    bool ok = false;
    for (int i = 0; i < 10 && !ok; ++i) {
        ide_udelay(1);
        stat = ide_status(drive);
        // Busy, data request and error must be clear, ready and seek complete set; the other bits
        // are ignored. So 0x52 passes and 0x58 fails.
        ok = (stat & 0xd9) == 0x50;
    }
    if (h->maskproc) h->maskproc(drive, 0);
    enable_irq(h->irq);
    if (!ok) {
        ide_dump_status(drive, "set_drive_speed_status", stat);
        return 1;
    }
    if (u16* id = drive->id) {
        // The high bits hold the selected mode and the low byte the supported ones, so only the
        // selection is wiped. After a PIO code no DMA mode stays selected.
        id[88] &= 0x00ff;
        id[62] &= ~0x0f00;
        id[63] &= ~0x0f00;
        // One shift sets the supported and the selected bit together: speed 0x42 gives 0x0404.
        if (speed >= 0x40 && speed <= 0x47)
            id[88] |= u16(0x0101 << (speed - 0x40));
        else if (speed >= 0x20 && speed <= 0x22)
            id[63] |= u16(0x0101 << (speed - 0x20));
        else if (speed >= 0x10 && speed <= 0x12)
            id[62] |= u16(0x0101 << (speed - 0x10));
    }
    return 0;
}

// Returns 1 on success and 0 on failure, the reverse of ide_config_drive_speed.
int ide_driveid_update(ide_drive* drive) {
    hwif* h = drive->hwif;
    if (h->maskproc) h->maskproc(drive, 1);
    if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, drive->ctl);
    ide_delay_50ms();
    ide_out(h, IDE_COMMAND, WIN_IDENTIFY);
    unsigned long deadline = jiffies + WAIT_WORSTCASE;
    // Reading the alternate status does not acknowledge a pending interrupt, so it is preferred
    // when the interface has a control register.
    int reg = h->io_ports[IDE_CONTROL] ? IDE_ALTSTATUS : IDE_STATUS;
    while (ide_in(h, reg) & BUSY_STAT) {
        if (time_after(jiffies, deadline)) {
            if (h->maskproc) h->maskproc(drive, 0);
            return 0;
        }
        ide_delay_50ms();
    }
    ide_delay_50ms();
    if ((ide_status(drive) & BAD_STAT) != DRQ_STAT) {
        if (h->maskproc) h->maskproc(drive, 0);
        printk("%s: CHECK for good STATUS\n", drive->name);
        return 0;
    }
    u16* id;
    {
        irq_save_guard guard;
        if (h->maskproc) h->maskproc(drive, 0);
        // Interrupts are off here, so the allocation must not sleep.
        id = static_cast<u16*>(kmalloc(512, gfp_atomic));
        if (!id) return 0;
        ide_input_data(drive, id, SECTOR_WORDS);
        ide_status(drive);
    }
    ppc_generic_ide_fix_driveid(id);
    // Just the mode words are taken over. The block itself stays in place, with the strings that
    // were already put in order at probe time.
    if (drive->id) {
        drive->id[88] = id[88];
        drive->id[63] = id[63];
        drive->id[62] = id[62];
    }
    kfree(id);
    return 1;
}

}  // extern "C"

EXPORT_SYMBOL(system_bus_clock);
EXPORT_SYMBOL(ide_config_drive_speed);
EXPORT_SYMBOL(ide_driveid_update);
