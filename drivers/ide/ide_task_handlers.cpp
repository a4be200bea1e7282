// The interrupt handlers of taskfile commands, one per data phase, and of the special
// commands that follow a reset.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <asm/system.h>

namespace {

// Moves the data of a taskfile command between the drive and the request at the head of its group,
// one interrupt at a time. current_sectors counts what is left while sector_count stays fixed, so
// the buffer position follows from the two: with 8 sectors in total and 5 left, the next byte is
// at 3 * 512 = 1536. A handler either arms itself again and returns ide_started, or ends the
// request or reports an error. The handlers for special commands move no data and only judge the
// final status.
char* data_position(blkdev_request* rq) {
    return rq->buffer + (rq->sector_count - rq->current_sectors) * 512;
}

// Moves sectors with 16-bit transfers whatever the drive's setting, swapping when asked.
void task_input(ide_drive* drive, blkdev_request* rq, unsigned sectors) {
    char* p = data_position(rq);
    u8 io_32bit = drive->io_32bit;
    drive->io_32bit = 0;
    ide_input_data(drive, p, sectors * SECTOR_WORDS);
    drive->io_32bit = io_32bit;
    if (drive->bswap) ide_swap_data_bytes(p, sectors * SECTOR_WORDS);
}

// The swap is done in place, so it is repeated after the transfer to give the caller's buffer back
// unchanged.
void task_output(ide_drive* drive, blkdev_request* rq, unsigned sectors) {
    char* p = data_position(rq);
    u8 io_32bit = drive->io_32bit;
    drive->io_32bit = 0;
    if (drive->bswap) ide_swap_data_bytes(p, sectors * SECTOR_WORDS);
    ide_output_data(drive, p, sectors * SECTOR_WORDS);
    if (drive->bswap) ide_swap_data_bytes(p, sectors * SECTOR_WORDS);
    drive->io_32bit = io_32bit;
}

int rearm(ide_drive* drive, ide_handler_fn handler) {
    ide_set_handler(drive, handler, WAIT_CMD, nullptr);
    return ide_started;
}

// True only if DRQ is the single bit set among those in BAD_STAT; DRQ together with another of
// them counts as not ready.
bool data_ready(u8 stat) { return (stat & BAD_STAT) == DRQ_STAT; }

}  // namespace

extern "C" {

int task_no_data_intr(ide_drive* drive) {
    blkdev_request* rq = drive_group(drive)->rq;
    u8 stat = ide_status(drive);
    // Interrupts are enabled only once the status has been read.
    __sti();
    if (!ide_ok_stat(stat, READY_STAT, BAD_STAT)) return ide_error(drive, "task_no_data_intr", stat);
    // The request may be missing, or may not be a special one. Only a special request is completed
    // here, with the status and error registers as its result.
    if (rq && rq->special) ide_end_drive_cmd(drive, stat, ide_drive_in(drive, IDE_ERROR));
    return ide_stopped;
}

// One sector per interrupt: a request for 2 goes from 2 to 1 and waits again, then from 1 to 0 and
// ends.
int task_in_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    u8 stat = ide_status(drive);
    // Without data the command makes no progress: waiting again would wait for ever.
    if (!data_ready(stat)) return ide_error(drive, "task_in_intr", stat);
    task_input(drive, rq, 1);
    if (--rq->current_sectors == 0) {
        ide_end_request(1, group);
        return ide_stopped;
    }
    return rearm(drive, task_in_intr);
}

int task_mulin_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    u8 stat = ide_status(drive);
    if (!data_ready(stat)) return ide_error(drive, "task_mulin_intr", stat);
    // Up to mult_count sectors arrive per interrupt, fewer at the end: 20 sectors with a count of
    // 8 come as 8, 8 and 4.
    unsigned n = rq->current_sectors < drive->mult_count ? rq->current_sectors : drive->mult_count;
    // With mult_count at zero the minimum is zero too, and one sector is moved so that the request
    // advances.
    if (!n) n = 1;
    task_input(drive, rq, n);
    rq->errors = 0;
    rq->current_sectors -= n;
    if (!rq->current_sectors) {
        ide_end_request(1, group);
        return ide_stopped;
    }
    return rearm(drive, task_mulin_intr);
}

// Starts a write once the command is issued. The first data goes out without an interrupt to
// announce it, so DRQ is awaited here; if it does not come, the wait's own verdict is returned.
int pre_task_out_intr(ide_drive* drive, blkdev_request* rq) {
    ide_task* task = static_cast<ide_task*>(rq->special);
    int startstop;
    if (ide_wait_stat(&startstop, drive, DRQ_STAT, drive->bad_wstat, 5)) {
        printk("<3>%s: no DRQ after issuing %s\n", drive->name,
               drive->mult_count ? "MULTWRITE" : "WRITE");
        return startstop;
    }
    u8 cmd = task->tf_register[TF_COMMAND];
    if (cmd != 0x39 && cmd != 0xc5) {
        task_output(drive, rq, 1);
        // Counted off here, so the handler's first interrupt belongs to the sector just sent.
        --rq->current_sectors;
        return ide_started;
    }
    // A bounded poll: after 100 tries the handler is called anyway, and its own status check
    // decides. For these two commands the handler sends the first block itself.
    for (int i = 0; i < 100; ++i)
        if (drive_is_ready(drive)) break;
    return task->handler(drive);
}

int task_out_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    u8 stat = ide_status(drive);
    // Reached on the first interrupt of a one-sector write, whose only sector the prehandler has
    // already sent.
    if (!rq->current_sectors) {
        ide_end_request(1, group);
        return ide_stopped;
    }
    if (!ide_ok_stat(stat, DRIVE_READY, drive->bad_wstat))
        return ide_error(drive, "task_out_intr", stat);
    if (rq->current_sectors == 1 || (stat & DRQ_STAT)) {
        task_output(drive, rq, 1);
        rq->errors = 0;
        --rq->current_sectors;
    }
    // If DRQ was clear and more than one sector is left, nothing was sent and the count is
    // unchanged, so the next interrupt tries the same sector again.
    if (rq->current_sectors) return rearm(drive, task_out_intr);
    ide_end_request(1, group);
    return ide_stopped;
}

// Sends a block per call and ends the request only on the interrupt after the last one. With 20
// sectors and a count of 16, the calls send 16, then 4, and the third checks the status and
// finishes.
int task_mulout_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    u8 stat = ide_status(drive);
    if (!rq->current_sectors) {
        // With no sectors left, DRQ means the drive expects more data than the request holds, so
        // it is treated as an error.
        if (stat & (ERR_STAT | DRQ_STAT)) return ide_error(drive, "task_mulout_intr", stat);
        ide_end_request(1, group);
        return ide_stopped;
    }
    if (!data_ready(stat)) return ide_error(drive, "task_mulout_intr", stat);
    unsigned n = rq->current_sectors < drive->mult_count ? rq->current_sectors : drive->mult_count;
    if (!n) n = 1;
    task_output(drive, rq, n);
    rq->current_sectors -= n;
    rq->errors = 0;
    // When a write is started the function is called directly, with the handler already armed for
    // the command, so it is armed only if none is set.
    if (!group->handler) ide_set_handler(drive, task_mulout_intr, WAIT_CMD, nullptr);
    return ide_started;
}

int set_multmode_intr(ide_drive* drive) {
    u8 stat = ide_status(drive);
    if (ide_ok_stat(stat, READY_STAT, BAD_STAT)) {
        // The requested count takes effect only once the drive has accepted it. On a refusal both
        // counts go to zero, which returns the drive to single-sector transfers, and a
        // recalibration is queued.
        drive->mult_count = drive->mult_req;
    } else {
        drive->mult_req = drive->mult_count = 0;
        drive->special |= SPECIAL_RECALIBRATE;
        ide_dump_status(drive, "set_multmode", stat);
    }
    return ide_stopped;
}

int set_geometry_intr(ide_drive* drive) {
    u8 stat = ide_status(drive);
    if (ide_ok_stat(stat, READY_STAT, BAD_STAT)) return ide_stopped;
    // Not ready after the command is an answer too: waiting again would wait for ever.
    return ide_error(drive, "set_geometry_intr", stat);
}

int recal_intr(ide_drive* drive) {
    u8 stat = ide_status(drive);
    if (!ide_ok_stat(stat, READY_STAT, BAD_STAT)) return ide_error(drive, "recal_intr", stat);
    return ide_stopped;
}

}  // extern "C"
