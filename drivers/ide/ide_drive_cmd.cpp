// Drive commands, drive tasks and taskfiles carried by special requests through the drive's
// queue, so that they are serialised with block requests; and the synchronous callers' path.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <tavek/errno.h>

extern "C" {

// Loads the task registers from the request and starts the command, with drive_cmd_intr to finish
// it unless a taskfile brings its own handler. A request without arguments falls through to the
// end and completes at once.
int ide_execute_drive_cmd(ide_drive* drive, blkdev_request* rq) {
    hwif* h = drive->hwif;
    if (rq->command == IDE_DRIVE_TASKFILE) {
        ide_task* task = static_cast<ide_task*>(rq->special);
        if (task) {
            if (!task->handler && !(drive->using_dma && h->dmaproc)) {
                // Nothing would ever end it: no handler to arm and no DMA engine to start.
                ide_end_drive_cmd(drive, ide_in(h, IDE_STATUS) | ERR_STAT, ide_in(h, IDE_ERROR));
                return ide_stopped;
            }
            do_taskfile(drive, task->tf_register, task->hob_register, task->handler);
            // For a PIO write the drive raises DRQ for the first block without an interrupt, so
            // prehandler has to send that block here.
            if ((task->command_type == IDE_CMD_OUT || task->command_type == IDE_CMD_RAW_WRITE) &&
                task->prehandler && task->handler)
                return task->prehandler(drive, rq);
            return ide_started;
        }
    } else if (rq->command == IDE_DRIVE_TASK) {
        u8* args = reinterpret_cast<u8*>(rq->buffer);
        if (args) {
            ide_out(h, IDE_FEATURE, args[1]);
            ide_out(h, IDE_SECTOR, args[3]);
            ide_out(h, IDE_LCYL, args[4]);
            ide_out(h, IDE_HCYL, args[5]);
            // Bit 4 picks the drive on the cable and is taken from the drive the request was
            // queued for: 0x50 sent through drive 0 goes out as 0x40. A caller cannot reach the
            // other drive by mistake.
            u8 sel = args[6] & ~0x10;
            if (drive->select & 0x10) sel |= 0x10;
            ide_out(h, IDE_SELECT, sel);
            ide_cmd(drive, args[0], args[2], drive_cmd_intr);
            return ide_started;
        }
    } else {
        u8* args = reinterpret_cast<u8*>(rq->buffer);
        if (args) {
            // SMART commands need the key 0x4f, 0xc2 in the cylinder registers. Here args[1] goes
            // to the sector register and args[3] serves as the count, while other commands take
            // their count from args[1].
            if (args[0] == WIN_SMART) {
                ide_out(h, IDE_LCYL, 0x4f);
                ide_out(h, IDE_HCYL, 0xc2);
                ide_out(h, IDE_FEATURE, args[2]);
                ide_out(h, IDE_SECTOR, args[1]);
                ide_cmd(drive, args[0], args[3], drive_cmd_intr);
            } else {
                ide_out(h, IDE_FEATURE, args[2]);
                ide_cmd(drive, args[0], args[1], drive_cmd_intr);
            }
            return ide_started;
        }
    }
    // Only waits until the requests ahead of it are done.
    ide_end_drive_cmd(drive, ide_in(h, IDE_STATUS), ide_in(h, IDE_ERROR));
    return ide_stopped;
}

namespace {

// Where a data phase nobody asked for goes; its contents are thrown away, so sharing it
// between interfaces does no harm.
static u32 discard[SECTOR_WORDS];

// Gives the drive up to ten waits of 100 microseconds to drop BUSY. The status returned can still
// have it set, so callers test for it.
u8 settle(ide_drive* drive) {
    u8 stat = ide_status(drive);
    for (int retries = 10; retries && (stat & BUSY_STAT); --retries) {
        ide_udelay(100);
        stat = ide_status(drive);
    }
    return stat;
}

// A data phase the request has no room for is emptied sector by sector, so that the drive
// leaves DRQ and takes the next command; the request fails.
u8 drain_data_phase(ide_drive* drive, u8 stat) {
    u8 io_32bit = drive->io_32bit;
    drive->io_32bit = 0;
    // 256 sectors is the most that an 8-bit sector count can ask for, and the bound keeps a drive
    // that never drops DRQ from holding the loop for ever.
    for (int sectors = 256; sectors && (stat & DRQ_STAT) && !(stat & BUSY_STAT); --sectors) {
        ide_input_data(drive, discard, SECTOR_WORDS);
        stat = settle(drive);
    }
    drive->io_32bit = io_32bit;
    return stat;
}

}  // namespace

int drive_cmd_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    u8* args = rq ? reinterpret_cast<u8*>(rq->buffer) : nullptr;
    u8 stat = ide_status(drive);
    __sti();
    // args[3] is the number of sectors the caller left room for behind the four header bytes. With
    // 1, 512 bytes go to args[4] onwards, so the buffer needs 516.
    if ((stat & DRQ_STAT) && rq && rq->command == IDE_DRIVE_CMD && args && args[3]) {
        u8 io_32bit = drive->io_32bit;
        drive->io_32bit = 0;
        ide_input_data(drive, &args[4], args[3] * SECTOR_WORDS);
        drive->io_32bit = io_32bit;
        stat = settle(drive);
    }
    if ((stat & DRQ_STAT) && !(stat & BUSY_STAT)) {
        // More data than the request has room for (a drive task has none at all).
        stat = drain_data_phase(drive, stat);
        // The drive itself reports success here, but data was thrown away, so ERR_STAT is added to
        // make the waiter see a failure. A bad status goes on to ide_error below.
        if (ide_ok_stat(stat, READY_STAT, BAD_STAT)) {
            ide_end_drive_cmd(drive, stat | ERR_STAT, ide_drive_in(drive, IDE_ERROR));
            return ide_stopped;
        }
    }
    if (!ide_ok_stat(stat, READY_STAT, BAD_STAT)) return ide_error(drive, "drive_cmd", stat);
    ide_end_drive_cmd(drive, stat, ide_drive_in(drive, IDE_ERROR));
    return ide_stopped;
}

// Ends the current special request whole: errors is set from the status, and the registers are
// written back over the arguments that started the command, so the caller finds the results in its
// own buffer.
void ide_end_drive_cmd(ide_drive* drive, u8 stat, u8 err) {
    hwif* h = drive->hwif;
    hwgroup* group = h->group;
    blkdev_request* rq;
    {
        irq_save_guard guard;
        rq = group->rq;
    }
    if (!rq) return;
    rq->errors = !ide_ok_stat(stat, READY_STAT, BAD_STAT);
    if (rq->command == IDE_DRIVE_CMD) {
        u8* args = reinterpret_cast<u8*>(rq->buffer);
        if (args) {
            args[0] = stat;
            args[1] = err;
            args[2] = ide_in(h, IDE_NSECTOR);
        }
    } else if (rq->command == IDE_DRIVE_TASK) {
        u8* args = reinterpret_cast<u8*>(rq->buffer);
        if (args) {
            args[0] = stat;
            args[1] = err;
            args[2] = ide_in(h, IDE_NSECTOR);
            args[3] = ide_in(h, IDE_SECTOR);
            args[4] = ide_in(h, IDE_LCYL);
            args[5] = ide_in(h, IDE_HCYL);
            args[6] = ide_in(h, IDE_SELECT);
        }
    } else if (rq->command == IDE_DRIVE_TASKFILE) {
        ide_task* task = static_cast<ide_task*>(rq->special);
        if (task) {
            if (task->tf_in_flags & IDE_TASKFILE_READ_DATA) {
                u16 data = *reinterpret_cast<volatile u16*>(h->io_ports[IDE_DATA]);
                task->tf_register[TF_DATA] = u8(data);
                task->hob_register[TF_DATA] = u8(data >> 8);
            }
            task->tf_register[TF_FEATURE] = err;
            task->tf_register[TF_NSECTOR] = ide_in(h, IDE_NSECTOR);
            task->tf_register[TF_SECTOR] = ide_in(h, IDE_SECTOR);
            task->tf_register[TF_LCYL] = ide_in(h, IDE_LCYL);
            task->tf_register[TF_HCYL] = ide_in(h, IDE_HCYL);
            task->tf_register[TF_SELECT] = ide_in(h, IDE_SELECT);
            task->tf_register[TF_COMMAND] = stat;
            if (ide_id_lba48(drive->id) && drive->addressing == 1) {
                // Setting bit 7 of the control register makes a drive with 48-bit addressing show
                // the previous contents of the registers, so the same ports now yield the
                // high-order bytes.
                ide_out(h, IDE_CONTROL, drive->ctl | 0x80);
                task->hob_register[TF_FEATURE] = ide_in(h, IDE_FEATURE);
                task->hob_register[TF_NSECTOR] = ide_in(h, IDE_NSECTOR);
                task->hob_register[TF_SECTOR] = ide_in(h, IDE_SECTOR);
                task->hob_register[TF_LCYL] = ide_in(h, IDE_LCYL);
                task->hob_register[TF_HCYL] = ide_in(h, IDE_HCYL);
            }
        }
    }
    irq_save_guard guard;
    // After end_that_request_last the waiter may return and its stack, with the request on it, be
    // gone. Unlinking and clearing group->rq therefore come first, and nothing touches rq
    // afterwards.
    list_del(&rq->link);
    group->rq = nullptr;
    end_that_request_last(rq);
}

void ide_init_drive_cmd(blkdev_request* rq) {
    memset(rq, 0, sizeof(*rq));
    rq->command = IDE_DRIVE_CMD;
}

// Only ide_wait sleeps until the request has ended and returns its outcome. With the other actions
// the call returns 0 at once, so the request and its buffer must outlive it.
int ide_do_drive_cmd(ide_drive* drive, blkdev_request* rq, int action) {
    hwif* h = drive->hwif;
    hwgroup* group = h->group;
    completion wait;
    unsigned unit = (drive->select >> 4) & 1;
    rq->errors = 0;
    rq->status = REQUEST_ACTIVE;
    rq->device = make_dev(h->major, unit << PARTN_BITS);
    if (action == ide_wait) {
        init_completion(&wait);
        rq->waiter = &wait;
    }
    {
        irq_save_guard guard;
        list_link* pending = &drive->queue.pending;
        // Preempting clears group->rq because the running request gives up its turn but stays
        // queued behind the new one. It is meant for the drive's own handler, while the group is
        // busy. Waiting and ending actions go to the tail, and what remains goes just behind the
        // first request.
        if (list_empty(pending) || action == ide_preempt) {
            if (action == ide_preempt) group->rq = nullptr;
            list_add(&rq->link, pending);
        } else if (action == ide_wait || action == ide_end) {
            list_add_tail(&rq->link, pending);
        } else {
            list_add(&rq->link, pending->next);
        }
        ide_service_hwgroup(group, 0);
    }
    if (action == ide_wait) {
        // Waits after the guard has closed, since the interrupt that ends the request has to get
        // through.
        wait_for_completion(&wait);
        return rq->errors ? -EIO : 0;
    }
    return 0;
}

// buf needs 4 + 512 * sectors bytes: four for the arguments, which come back as status, error and
// sector count, and the data after them. Without a buffer, sectors is forced to 0, as the local
// one has room only for the header.
int ide_wait_cmd(ide_drive* drive, int cmd, int nsect, int feature, int sectors, u8* buf) {
    u8 local[4];
    blkdev_request rq;
    if (!buf) {
        buf = local;
        sectors = 0;
    }
    memset(buf, 0, 4 + SECTOR_WORDS * 4 * sectors);
    ide_init_drive_cmd(&rq);
    rq.buffer = reinterpret_cast<char*>(buf);
    buf[0] = u8(cmd);
    buf[1] = u8(nsect);
    buf[2] = u8(feature);
    buf[3] = u8(sectors);
    return ide_do_drive_cmd(drive, &rq, ide_wait);
}

// buf holds seven bytes, command, feature, sector count, sector, both cylinder bytes and select;
// on return the registers' final values have replaced them.
int ide_wait_cmd_task(ide_drive* drive, u8* buf) {
    blkdev_request rq;
    ide_init_drive_cmd(&rq);
    rq.command = IDE_DRIVE_TASK;
    rq.buffer = reinterpret_cast<char*>(buf);
    return ide_do_drive_cmd(drive, &rq, ide_wait);
}

}  // extern "C"

EXPORT_SYMBOL(ide_do_drive_cmd);
EXPORT_SYMBOL(ide_wait_cmd);
EXPORT_SYMBOL(ide_init_drive_cmd);
