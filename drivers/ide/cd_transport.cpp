// The ATAPI packet road of the CD-ROM subdriver: PACKET and its command bytes, the data
// phases the drive announces, status decoding with the automatic REQUEST SENSE, and the
// synchronous packets that every drive operation uses.
#include "cd_internal.h"
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/errno.h>
#include <asm/system.h>

namespace {

void cd_queue_request_sense(ide_drive* drive, completion* waiter, u8* sense,
                            atapi_packet* failed) {
    cd_drive_info* info = cd_info(drive);
    atapi_packet* pc = &info->sense_packet;
    memset(pc, 0, sizeof *pc);
    pc->buffer = sense ? sense : info->sense_data;
    pc->length = CD_SENSE_BYTES;
    pc->command[0] = 0x03;
    pc->command[4] = CD_SENSE_BYTES;
    pc->sense = failed;
    blkdev_request* rq = &info->sense_request;
    ide_init_drive_cmd(rq);
    rq->command = CD_SENSE_REQUEST;
    rq->buffer = reinterpret_cast<char*>(pc);
    rq->waiter = waiter;
    ide_do_drive_cmd(drive, rq, ide_preempt);
}

atapi_packet* packet_of(blkdev_request* rq) { return reinterpret_cast<atapi_packet*>(rq->buffer); }

int cdrom_pc_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    atapi_packet* pc = packet_of(rq);
    int startstop;
    u8 stat;
    if (cdrom_decode_status(&startstop, drive, 0, &stat)) return startstop;
    u8 ireason = ide_drive_in(drive, IDE_NSECTOR) & 3;
    unsigned len = ide_drive_in(drive, IDE_LCYL) + 256u * ide_drive_in(drive, IDE_HCYL);
    if (!(stat & DRQ_STAT)) {
        // Some drives send short sense data.
        if (pc->command[0] == 0x03 && pc->length > 0 && pc->length <= 5) {
            memset(pc->buffer, 0, size_t(pc->length));
            pc->buffer += pc->length;
            pc->length = 0;
        }
        if (pc->length > 0) pc->status = 1;
        cd_end_request(1, drive);
        return ide_stopped;
    }
    unsigned thislen = pc->length > 0 ? unsigned(pc->length) : 0;
    if (thislen > len) thislen = len;
    if (ireason == 0) {
        atapi_output_exact(drive, pc->buffer, thislen);
        unsigned used = (thislen + 1) & ~1u;
        atapi_pad(drive, used < len ? len - used : 0);
    } else if (ireason == 2) {
        atapi_input_exact(drive, pc->buffer, thislen);
        unsigned used = (thislen + 1) & ~1u;
        atapi_discard(drive, used < len ? len - used : 0);
    } else {
        printk("%s: cdrom_pc_intr: The drive appears confused (ireason = 0x%2x)\n", drive->name,
               ireason);
        pc->status = 1;
        thislen = 0;
    }
    pc->length -= int(thislen);
    pc->buffer += thislen;
    ide_set_handler(drive, cdrom_pc_intr, WAIT_CMD, cd_timer_expiry);
    return ide_started;
}

int cd_do_packet_continuation(ide_drive* drive) {
    atapi_packet* pc = packet_of(drive_group(drive)->rq);
    if (!pc->timeout) pc->timeout = WAIT_CMD;
    return cd_transmit_packet(drive, pc->command, unsigned(pc->timeout), cdrom_pc_intr);
}

}  // namespace

void cd_saw_media_change(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    info->state_flags = u16((info->state_flags | CD_MEDIA_CHANGED) & ~toc_valid);
    info->nsectors_buffered = 0;
}

unsigned long cd_timer_expiry(ide_drive* drive) {
    blkdev_request* rq = drive_group(drive)->rq;
    if (!rq || (rq->command != CD_PACKET_REQUEST && rq->command != CD_SENSE_REQUEST)) return 0;
    switch (packet_of(rq)->command[0]) {
    case 0x04:  // FORMAT UNIT
    case 0x53:  // RESERVE TRACK
    case 0xa1:  // BLANK
        // Long, but not for ever: past the deadline the time-out road ends the command.
        if (time_after(jiffies, cd_info(drive)->packet_sent + CD_LONG_COMMAND_TICKS)) return 0;
        return WAIT_CMD;
    }
    return 0;
}

int cd_start_packet(ide_drive* drive, int xferlen, ide_handler_fn handler) {
    cd_drive_info* info = cd_info(drive);
    hwif* h = drive->hwif;
    int startstop;
    if (ide_wait_stat(&startstop, drive, 0, BUSY_STAT, WAIT_READY)) return startstop;
    if (info->dma) {
        if (info->direction == 0 || info->direction == 1) {
            int action = info->direction ? ide_dma_write : ide_dma_read;
            info->dma = h->dmaproc && !h->dmaproc(action, drive) ? 1 : 0;
        } else {
            printk("ide-cd: DMA set, but not allowed\n");
            info->dma = 0;
        }
    }
    ide_out(h, IDE_FEATURE, u8(info->dma));
    ide_out(h, IDE_NSECTOR, 0);
    ide_out(h, IDE_SECTOR, 0);
    ide_out(h, IDE_LCYL, u8(xferlen));
    ide_out(h, IDE_HCYL, u8(xferlen >> 8));
    if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, drive->ctl);
    if (info->dma) h->dmaproc(ide_dma_begin, drive);
    if (cd_has(info, interrupt_drq)) {
        ide_set_handler(drive, handler, WAIT_CMD, cd_timer_expiry);
        ide_out(h, IDE_COMMAND, 0xa0);
        return ide_started;
    }
    ide_out(h, IDE_COMMAND, 0xa0);
    return handler(drive);
}

int cd_transmit_packet(ide_drive* drive, const u8* command, unsigned long timeout,
                       ide_handler_fn handler) {
    int startstop;
    if (cd_has(cd_info(drive), interrupt_drq)) {
        if (cdrom_decode_status(&startstop, drive, DRQ_STAT, nullptr)) return startstop;
    } else if (ide_wait_stat(&startstop, drive, DRQ_STAT, BUSY_STAT, WAIT_READY)) {
        return startstop;
    }
    ide_set_handler(drive, handler, timeout, cd_timer_expiry);
    cd_info(drive)->packet_sent = jiffies;
    atapi_output_bytes(drive, command, 12);
    return ide_started;
}

int cdrom_decode_status(int* startstop, ide_drive* drive, u8 good, u8* stat_out) {
    hwgroup* group = drive_group(drive);
    u8 stat = ide_status(drive);
    if (stat_out) *stat_out = stat;
    if ((stat & (good | BUSY_STAT | ERR_STAT)) == good) return 0;
    u8 err = ide_drive_in(drive, IDE_ERROR);
    u8 key = err >> 4;
    blkdev_request* rq = group->rq;
    *startstop = ide_stopped;
    if (!rq) {
        printk("%s: missing rq in cdrom_decode_status\n", drive->name);
        return 1;
    }
    if (rq->command == CD_SENSE_REQUEST) {
        atapi_packet* failed = static_cast<atapi_packet*>(packet_of(rq)->sense);
        if (failed) failed->status = 1;
        cd_end_request(1, drive);
        *startstop = ide_error(drive, "request sense failure", stat);
        return 1;
    }
    if (rq->command == CD_PACKET_REQUEST) {
        atapi_packet* pc = packet_of(rq);
        if (key == 2 || key == 6) {
            // A unit attention means the drive did not run the command: the change is
            // recorded and the packet fails, so that its caller's retry runs it again.
            cd_saw_media_change(drive);
        } else if (!pc->quiet) {
            ide_dump_status(drive, "packet command error", stat);
        }
        completion* waiter = nullptr;
        if (stat & ERR_STAT) {
            // The waiter wakes when the sense data is in.
            waiter = rq->waiter;
            rq->waiter = nullptr;
        }
        pc->status = 1;
        cd_end_request(1, drive);
        if (stat & ERR_STAT) cd_queue_request_sense(drive, waiter, static_cast<u8*>(pc->sense), pc);
        return 1;
    }
    if (rq->command == READ || rq->command == WRITE) {
        if (key == 2) {
            cd_saw_media_change(drive);
            printk("%s: tray open\n", drive->name);
            cd_end_request(0, drive);
        } else if (key == 6) {
            cd_saw_media_change(drive);
            if (++rq->errors > 8) cd_end_request(0, drive);
        } else if (key == 5 || key == 7) {
            ide_dump_status(drive, "command error", stat);
            cd_end_request(0, drive);
        } else if (err & ~ABRT_ERR) {
            *startstop = ide_error(drive, "cdrom_decode_status", stat);
            return 1;
        } else if (++rq->errors > 8) {
            cd_end_request(0, drive);
        }
        if (stat & ERR_STAT) cd_queue_request_sense(drive, nullptr, nullptr, nullptr);
        return 1;
    }
    // Nothing else reaches the drive; end it rather than leave the group waiting.
    cd_end_request(0, drive);
    return 1;
}

void cd_end_request(int uptodate, ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    if (!rq) return;
    if (rq->command == CD_SENSE_REQUEST && uptodate) {
        atapi_packet* pc = packet_of(rq);
        const u8* sense = pc->buffer - (pc->command[4] - pc->length);
        cd_analyze_sense(drive, static_cast<atapi_packet*>(pc->sense), sense);
    }
    if ((rq->command == READ || rq->command == WRITE) && !rq->current_sectors) uptodate = 1;
    ide_end_request(uptodate, group);
}

int cd_do_packet(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    atapi_packet* pc = packet_of(drive_group(drive)->rq);
    info->direction = 0;
    info->dma = 0;
    pc->status = 0;
    int len = pc->length > 0 ? pc->length : 0;
    return cd_start_packet(drive, len > 0xffff ? 0xffff : len, cd_do_packet_continuation);
}

int cd_queue_packet(ide_drive* drive, atapi_packet* pc) {
    u8 local_sense[CD_SENSE_SIZE];
    void* given_sense = pc->sense;
    u8* sense = given_sense ? static_cast<u8*>(given_sense) : local_sense;
    pc->sense = sense;
    u8* buffer = pc->buffer;
    s32 length = pc->length;
    for (int tries = 0; tries < 11; ++tries) {
        // A failed try may have moved part of the data.
        pc->buffer = buffer;
        pc->length = length;
        memset(sense, 0, CD_SENSE_BYTES);
        blkdev_request req;
        ide_init_drive_cmd(&req);
        req.command = CD_PACKET_REQUEST;
        req.buffer = reinterpret_cast<char*>(pc);
        ide_do_drive_cmd(drive, &req, ide_wait);
        if (!pc->status) break;
        u8 key = sense_key(sense);
        if (key == 6) {
            cd_saw_media_change(drive);
        } else if (key == 2 && sense_asc(sense) == 0x04 && sense_ascq(sense) != 0x04) {
            if (cd_wait_becoming_ready(200)) {
                pc->sense = given_sense;
                return -EINTR;
            }
        } else {
            break;
        }
    }
    pc->sense = given_sense;
    return pc->status ? -EIO : 0;
}

int cd_wait_becoming_ready(unsigned long ticks) {
    unsigned long until = jiffies + ticks;
    while (time_before(jiffies, until)) {
        // An interruptible sleep returns at once while a signal waits: stop rather than spin.
        if (current->signal_pending) return -EINTR;
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(long(until - jiffies));
    }
    return 0;
}
