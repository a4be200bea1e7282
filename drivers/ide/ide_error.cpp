// Status reports in words, and the per-request choice between retry, recalibration, reset
// and giving up.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <asm/system.h>

extern "C" {

// Polls a drive until its status settles, puts failures into words, and decides what becomes of
// the failed request. A failed wait in ide_wait_stat goes to ide_error, which has ide_dump_status
// print the registers and then uses the error byte it returns. The count in rq->errors is carried
// from one failure to the next and picks the step: plain retry, recalibration, reset, or ending
// the request from 8 up. Callers of ide_wait_stat go on with the command only on 0; on 1 they pass
// on the value left in startstop.
int ide_wait_stat(int* startstop, ide_drive* drive, u8 good, u8 bad, unsigned long timeout) {
    if (drive->max_failures && drive->failures > drive->max_failures) {
        *startstop = ide_stopped;
        return 1;
    }
    ide_udelay(1);
    u8 stat = ide_status(drive);
    if (stat & BUSY_STAT) {
        unsigned long deadline = jiffies + timeout;
        irq_save_guard guard;
        irq_save_guard::unmasked open;
        // Interrupts are let in during this wait because jiffies advances by the timer interrupt;
        // with them masked the deadline might never pass.
        while ((stat = ide_status(drive)) & BUSY_STAT) {
            if (time_after(jiffies, deadline)) {
                *startstop = ide_error(drive, "status timeout", stat);
                return 1;
            }
        }
    }
    // The bits may settle a little after BUSY_STAT drops, so the status gets ten looks, 1 µs
    // apart, before it counts as an error.
    for (int i = 0; i < 10; ++i) {
        ide_udelay(1);
        stat = ide_status(drive);
        if (ide_ok_stat(stat, good, bad)) return 0;
    }
    *startstop = ide_error(drive, "status error", stat);
    return 1;
}

// Joins the three address registers into 24 bits: 0x12, 0x34 and 0x56 give 0x123456. For 48-bit
// addresses it is called twice, once for each half.
u32 task_read_24(ide_drive* drive) {
    hwif* h = drive->hwif;
    return u32(ide_in(h, IDE_HCYL)) << 16 | u32(ide_in(h, IDE_LCYL)) << 8 | ide_in(h, IDE_SECTOR);
}

// BBD_ERR counts only without ABRT_ERR, since the two together report a CRC error on the cable,
// which says nothing about a sector.
bool ide_error_has_address(u8 err) {
    return (err & (BBD_ERR | ABRT_ERR)) == BBD_ERR || (err & (ECC_ERR | ID_ERR | MARK_ERR));
}

// Returns false and leaves *sector untouched when the registers hold no usable address.
bool ide_failed_sector(ide_drive* drive, u64* sector) {
    hwif* h = drive->hwif;
    if (ide_id_lba48(drive->id) && drive->addressing == 1) {
        u32 low = task_read_24(drive);
        // Bit 0x80 in the control register makes the same three registers show their previous
        // contents, the upper 24 bits. With high = 1 and low = 2 the sector is 0x1000002.
        ide_out(h, IDE_CONTROL, drive->ctl | 0x80);
        u32 high = task_read_24(drive);
        // Without this write, later reads of these registers would still return the upper half.
        ide_out(h, IDE_CONTROL, drive->ctl);
        *sector = (u64(high) << 24) | low;
        return true;
    }
    u8 cur = ide_in(h, IDE_SELECT);
    u32 cyl_sect = u32(ide_in(h, IDE_HCYL)) << 16 | u32(ide_in(h, IDE_LCYL)) << 8 | ide_in(h, IDE_SECTOR);
    if (cur & 0x40) {
        *sector = u32(cur & 0xf) << 24 | cyl_sect;
        return true;
    }
    // Sector numbers count from 1; a 0 is no address.
    u32 cyl = cyl_sect >> 8, sect = cyl_sect & 0xff;
    // With 16 heads and 63 sectors, cylinder 2, head 3, sector 4 gives (2 * 16 + 3) * 63 + 4 - 1 =
    // 2208. A geometry of zero cannot be used for this sum.
    if (!sect || !drive->sect || !drive->head) return false;
    *sector = (u64(cyl) * drive->head + (cur & 0xf)) * drive->sect + sect - 1;
    return true;
}

// Returns the error register, or 0 when it was not read, which is the case unless ERR_STAT is set
// and BUSY_STAT is clear.
u8 ide_dump_status(ide_drive* drive, const char* msg, u8 stat) {
    hwif* h = drive->hwif;
    u8 err = 0;
    irq_save_guard guard;
    irq_save_guard::unmasked open;
    printk("%s: %s: status=0x%02x", drive->name, msg, stat);
    printk(" { ");
    // While the drive is busy its other status bits mean nothing, so they are not named.
    if (stat & BUSY_STAT) {
        printk("Busy ");
    } else {
        static const char* const names[] = {"DriveReady ", "DeviceFault ", "SeekComplete ",
                                             "DataRequest ", "CorrectedError ", "Index ",
                                             "Error "};
        // The names run from bit 0x40 down to 0x01: status 0x51 prints DriveReady, SeekComplete
        // and Error.
        for (int bit = 0; bit < 7; ++bit)
            if (stat & (0x40 >> bit)) printk("%s", names[bit]);
    }
    printk("}\n");
    if ((stat & (BUSY_STAT | ERR_STAT)) == ERR_STAT) {
        err = ide_in(h, IDE_ERROR);
        printk("%s: %s: error=0x%02x", drive->name, msg, err);
        if (drive->media == ide_disk) {
            printk(" { ");
            if (err & ABRT_ERR) printk("DriveStatusError ");
            if (err & ICRC_ERR) printk("%s", (err & ABRT_ERR) ? "BadCRC " : "BadSector ");
            if (err & ECC_ERR) printk("UncorrectableError ");
            if (err & ID_ERR) printk("SectorIdNotFound ");
            if (err & TRK0_ERR) printk("TrackZeroNotFound ");
            if (err & MARK_ERR) printk("AddrMarkNotFound ");
            printk("}");
            if (ide_error_has_address(err)) {
                if (ide_id_lba48(drive->id) && drive->addressing == 1) {
                    u32 low = task_read_24(drive);
                    ide_out(h, IDE_CONTROL, drive->ctl | 0x80);
                    u32 high = task_read_24(drive);
                    unsigned long long sect = (u64(high) << 24) | low;
                    printk(", LBAsect=%llu, high=%d, low=%d", sect, int(high), int(low));
                } else {
                    u8 cur = ide_in(h, IDE_SELECT);
                    if (cur & 0x40) {
                        printk(", LBAsect=%ld",
                               long(u32(cur & 0xf) << 24 | u32(ide_in(h, IDE_HCYL)) << 16 |
                                    u32(ide_in(h, IDE_LCYL)) << 8 | ide_in(h, IDE_SECTOR)));
                    } else {
                        printk(", CHS=%d/%d/%d", ide_in(h, IDE_HCYL) * 256 + ide_in(h, IDE_LCYL),
                               cur & 0xf, ide_in(h, IDE_SECTOR));
                    }
                }
                if (h->group && h->group->rq)
                    printk(", sector=%ld", long(h->group->rq->sector));
            }
        }
        printk("\n");
    }
    return err;
}

// Reads and drops the data a disk still offers after a failed read, up to one multiple-mode block,
// or one sector if mult_count is 0. The same small buffer is overwritten on each pass.
void ide_flush_leftover_data(ide_drive* drive) {
    if (drive->media != ide_disk) return;
    u32 buffer[16];
    u32 words = (drive->mult_count ? drive->mult_count : 1) * SECTOR_WORDS;
    while (words) {
        u32 n = words < 16 ? words : 16;
        words -= n;
        ide_input_data(drive, buffer, n);
    }
}

int ide_error(ide_drive* drive, const char* msg, u8 stat) {
    u8 err = ide_dump_status(drive, msg, stat);
    if (!drive) return ide_stopped;
    hwif* h = drive->hwif;
    blkdev_request* rq = h->group ? h->group->rq : nullptr;
    if (!rq) return ide_stopped;
    // Drive commands are not retried: they end at once, with status and error handed back to
    // whoever issued them.
    if (rq->command == IDE_DRIVE_CMD || rq->command == IDE_DRIVE_TASK ||
        rq->command == IDE_DRIVE_TASKFILE) {
        rq->errors = 1;
        ide_end_drive_cmd(drive, stat, err);
        return ide_stopped;
    }
    if ((stat & BUSY_STAT) || ((stat & WRERR_STAT) && !drive->nowerr)) {
        // Setting both low bits forces the reset below. A drive stuck busy goes 0 to 3, reset, 4;
        // then 7, reset, 8; the third failure finds 11 and ends the request.
        rq->errors |= 3;
    } else {
        if (drive->media == ide_disk && (stat & ERR_STAT)) {
            if (err == ABRT_ERR) {
                // An LBA drive may refuse INITIALIZE DEVICE PARAMETERS: harmless. The command
                // register reads back as status, so the failed command is known by its
                // handler's name, which only that command's handler passes.
                if ((drive->select & 0x40) && !strcmp(msg, "set_geometry_intr"))
                    return ide_stopped;
            } else if ((err & (ABRT_ERR | ICRC_ERR)) == (ABRT_ERR | ICRC_ERR)) {
                // Tested ahead of BBD_ERR, which is the same bit as ICRC_ERR; otherwise a cable
                // error would end the request as a bad sector. Here it is only counted and the
                // request is tried again.
                ++drive->crc_count;
            } else if (err & (BBD_ERR | ECC_ERR)) {
                // A bad or uncorrectable sector jumps straight to the limit, so no retries are
                // spent on it.
                rq->errors = 8;
            } else if (err & TRK0_ERR) {
                rq->errors |= 1;
            }
        }
        // On a write, DRQ_STAT means the drive wants data, so there is nothing to read off.
        if ((stat & DRQ_STAT) && rq->command != WRITE) ide_flush_leftover_data(drive);
    }
    // The status is read again because the flush may have ended the data phase; a drive still busy
    // or asking for data is told to drop the command.
    if (ide_in(h, IDE_STATUS) & (BUSY_STAT | DRQ_STAT)) ide_out(h, IDE_COMMAND, WIN_IDLEIMMEDIATE);
    if (rq->errors >= 8) {
        if (drive->driver)
            drive->driver->end_request(0, h->group);
        else
            ide_end_request(0, h->group);
    } else {
        // Errors that set no bits themselves climb by one each time: 1 and 5 ask for
        // recalibration, 3 and 7 for a reset, and 8 ends the request.
        if ((rq->errors & 3) == 3) {
            ++rq->errors;
            return ide_do_reset(drive);
        }
        if (rq->errors & 1) drive->special |= SPECIAL_RECALIBRATE;
        ++rq->errors;
    }
    return ide_stopped;
}

}  // extern "C"

EXPORT_SYMBOL(ide_wait_stat);
EXPORT_SYMBOL(ide_dump_status);
EXPORT_SYMBOL(ide_error);
EXPORT_SYMBOL(task_read_24);
