// Drive and interface soft resets, polled on the group's timer so that nothing spins for
// long with interrupts masked.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/buffer_head.h>
#include <tavek/export.h>
#include <asm/system.h>

namespace {

// Re-arms itself while the drive is busy and the deadline is ahead, returning ide_started;
// ide_stopped means the reset has finished.
int atapi_reset_poll(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    // Both units share the status register, so the drive must be selected before its status means
    // anything.
    ide_select_drive(drive);
    ide_udelay(10);
    u8 stat = ide_status(drive);
    if (!(stat & BUSY_STAT)) {
        printk("%s: ATAPI reset complete\n", drive->name);
        group->poll_timeout = 0;
        return ide_stopped;
    }
    // time_before compares correctly even when jiffies wraps.
    if (time_before(jiffies, group->poll_timeout)) {
        ide_set_handler(drive, atapi_reset_poll, 5, nullptr);
        return ide_started;
    }
    group->poll_timeout = 0;
    printk("%s: ATAPI reset timed-out, status=0x%02x\n", drive->name, stat);
    // Passing 1 forces the interface-wide reset; with 0 a non-disk drive would take the ATAPI
    // branch again and could loop. That path sets its own deadline.
    return ide_reset_start(drive, 1);
}

// Ends with ide_stopped on success and failure alike, so the outcome shows only in
// drive->failures, which is zeroed on success and raised otherwise.
int ide_reset_poll(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    hwif* h = drive->hwif;
    u8 stat = ide_in(h, IDE_STATUS);
    if (stat & BUSY_STAT) {
        if (time_before(jiffies, group->poll_timeout)) {
            ide_set_handler(drive, ide_reset_poll, 5, nullptr);
            return ide_started;
        }
        printk("%s: reset timed-out, status=0x%02x\n", h->name, stat);
        ++drive->failures;
    } else {
        printk("%s: reset: ", h->name);
        u8 code = ide_in(h, IDE_ERROR);
        // Only an exact 1 is success. A code of 0x81 fails this test, and its low seven bits then
        // print "passed" for the master while the top bit adds "slave: failed".
        if (code == 1) {
            printk("success\n");
            drive->failures = 0;
        } else {
            ++drive->failures;
            printk("master: ");
            switch (code & 0x7f) {
            case 1: printk("passed"); break;
            case 2: printk("formatter device error"); break;
            case 3: printk("sector buffer error"); break;
            case 4: printk("ECC circuitry error"); break;
            case 5: printk("controlling MPU error"); break;
            default: printk("error (0x%02x?)", code); break;
            }
            if (code & 0x80) printk("; slave: failed");
            printk("\n");
        }
    }
    group->poll_timeout = 0;
    return ide_stopped;
}

}  // namespace

extern "C" {

// With no CRC errors counted, DMA is simply switched off. Otherwise it goes off quietly, the
// transfer speed is lowered, and DMA comes back if current_speed is still at least 0x10; that
// field is read after speedproc has run.
void ide_dma_crc_check(ide_drive* drive) {
    hwif* h = drive->hwif;
    if (!h->dmaproc) return;
    if (!drive->crc_count) {
        h->dmaproc(ide_dma_off, drive);
        return;
    }
    h->dmaproc(ide_dma_off_quietly, drive);
    if (h->speedproc) h->speedproc(drive, ide_auto_reduce_xfer(drive));
    if (drive->current_speed >= 0x10) h->dmaproc(ide_dma_on, drive);
}

// Stops the failed transfer, turns DMA off and rewinds the request so it can be issued afresh.
void ide_dma_timeout_retry(ide_drive* drive) {
    hwif* h = drive->hwif;
    hwgroup* group = h->group;
    if (h->dmaproc) {
        h->dmaproc(ide_dma_end, drive);
        printk("%s: timeout waiting for DMA\n", drive->name);
        h->dmaproc(ide_dma_timeout, drive);
    }
    ++drive->retry_pio;
    drive->state = 1;
    if (h->dmaproc) h->dmaproc(ide_dma_off_quietly, drive);
    blkdev_request* rq = group->rq;
    // The group lets go of the request before it is rewound, and does so even if there was none.
    group->rq = nullptr;
    if (!rq) return;
    rq->errors = 0;
    // Progress is reset to the first buffer: with a b_size of 4096, current_sectors becomes 8. A
    // request without buffers keeps its position.
    if (rq->first_bh) {
        rq->sector = rq->first_bh->b_real_sector;
        rq->current_sectors = rq->first_bh->b_size >> 9;
        rq->buffer = rq->first_bh->b_data;
    }
}

// The driver's hook runs first. unmask and io_32bit are cleared only for a drive that neither
// keeps its settings nor uses DMA; the DMA check applies regardless of keep_settings.
void ide_pre_reset(ide_drive* drive) {
    if (drive->driver) drive->driver->pre_reset(drive);
    if (!drive->keep_settings) {
        if (drive->using_dma) {
            ide_dma_crc_check(drive);
        } else {
            drive->unmask = 0;
            drive->io_32bit = 0;
        }
        return;
    }
    if (drive->using_dma) ide_dma_crc_check(drive);
}

// A non-disk drive gets its own reset command first unless the caller forbids it; other cases
// reset the whole interface. Both arm a poll handler and return ide_started.
int ide_reset_start(ide_drive* drive, int do_not_try_atapi) {
    hwif* h = drive->hwif;
    hwgroup* group = h->group;
    irq_save_guard guard;
    if (drive->media != ide_disk && !do_not_try_atapi) {
        ide_pre_reset(drive);
        ide_select_drive(drive);
        ide_udelay(20);
        ide_out(h, IDE_COMMAND, WIN_SRST);
        group->poll_timeout = jiffies + WAIT_WORSTCASE;
        ide_set_handler(drive, atapi_reset_poll, 5, nullptr);
        return ide_started;
    }
    // The control register resets both units, so each one is prepared, not just the drive that
    // asked. This happens even if the missing control port then ends the attempt.
    for (int unit = 0; unit < MAX_DRIVES; ++unit) ide_pre_reset(&h->drives[unit]);
    if (!h->io_ports[IDE_CONTROL]) return ide_stopped;
    // Bit 2 asserts the reset and bit 1 masks the drive's interrupt. With ctl at 0x08 this writes
    // 0x0e, then 0x0a to release the reset, or 0x08 when quirk is 2.
    ide_out(h, IDE_CONTROL, drive->ctl | 6);
    ide_udelay(10);
    ide_out(h, IDE_CONTROL, drive->quirk == 2 ? drive->ctl : drive->ctl | 2);
    ide_udelay(10);
    // The deadline must be in place before the handler is armed, since the poll compares against
    // it.
    group->poll_timeout = jiffies + WAIT_WORSTCASE;
    ide_set_handler(drive, ide_reset_poll, 5, nullptr);
    if (h->resetproc) h->resetproc(drive);
    return ide_started;
}

int ide_do_reset(ide_drive* drive) { return ide_reset_start(drive, 0); }

}  // extern "C"

EXPORT_SYMBOL(ide_do_reset);
