// The CD-ROM block road: 2048-byte frames read into 512-byte sectors with a read-ahead
// buffer and merged requests, writes of whole frames, and the optional seek before a read.
#include "cd_internal.h"
#include <tavek/string.h>
#include <tavek/buffer_head.h>
#include <tavek/timer.h>
#include <asm/system.h>

namespace {

// One counter shared by every drive this code serves. cd_seek_intr takes one off for each slow
// seek, and at zero it stays there.
constinit int slow_seek_budget = 10;

// Address of the next sector to move within the current buffer. layer_current_sectors is the
// buffer's full size and current_sectors what is left of it: with 8 and 5, three sectors are done
// and the offset is 3 * 512 = 1536 bytes. current_sectors must not exceed layer_current_sectors
// here, which is why cdrom_read_intr drains the skipped sectors first.
u8* buffer_position(blkdev_request* rq) {
    return reinterpret_cast<u8*>(rq->buffer) +
           (rq->layer_current_sectors - rq->current_sectors) * SECTOR_SIZE;
}

// Steps the three counts together, so sector + sector_count keeps naming the end of the request.
// It does not finish a buffer: when current_sectors reaches 0 the caller has to call
// cd_end_request before moving more data.
void advance(blkdev_request* rq) {
    --rq->current_sectors;
    --rq->sector_count;
    ++rq->sector;
}

bool uses_dma(ide_drive* drive) { return drive->using_dma && drive->hwif->dmaproc; }

// The drive has no more data: the request is done unless its current buffer is not full.
int end_of_data(ide_drive* drive, blkdev_request* rq, const char* who) {
    if (rq->current_sectors > 0) {
        printk("%s: %s: data underrun (%ld blocks)\n", drive->name, who, long(rq->current_sectors));
        cd_end_request(0, drive);
    } else {
        cd_end_request(1, drive);
    }
    return ide_stopped;
}

// The engine moved the whole request: every buffer of it is done.
void finish_dma_request(hwgroup* group) {
    while (group->rq && group->rq->sector_count) {
        blkdev_request* r = group->rq;
        u32 n = r->current_sectors;
        // Held at 0 instead of wrapping when the buffer is larger than what the request has left.
        r->sector_count = r->sector_count > n ? r->sector_count - n : 0;
        r->current_sectors = 0;
        ide_end_request(1, group);
        if (group->rq != r) break;
    }
}

// Back to the start of the current buffer, as a restarted request must be.
void cd_restore_request(blkdev_request* rq) {
    // current_sectors can be the larger one after cd_start_read_continuation has added sectors to
    // skip. Nothing counts as done then, and resetting current_sectors below drops the addition.
    u32 done = rq->layer_current_sectors > rq->current_sectors
                   ? rq->layer_current_sectors - rq->current_sectors
                   : 0;
    rq->sector -= done;
    rq->sector_count += done;
    rq->current_sectors = rq->layer_current_sectors;
    rq->layer_sector = rq->sector;
    rq->layer_sector_count = rq->sector_count;
}

// Joins the requests queued directly behind rq to it while they continue it on the disc, so one
// command serves them all. A request for sector 100 with 8 sectors takes in a neighbour that
// starts at 108. The guard lives to the end of the function and so covers the walk, the relinking
// and the release.
void cd_merge_requests(ide_drive* drive, blkdev_request* rq) {
    irq_save_guard guard;
    list_link* pending = &drive->queue.pending;
    while (rq->link.next != pending) {
        blkdev_request* next = request_of(rq->link.next);
        // The first neighbour that does not fit ends the walk. A merged request stays within 256
        // sectors, that is 128 KiB, and both sides need buffer heads, as the chains are joined
        // through them.
        if (next->status != REQUEST_ACTIVE || next->sector != rq->sector + rq->sector_count ||
            rq->sector_count + next->sector_count > 256 || next->command != rq->command ||
            next->device != rq->device || !next->first_bh || !rq->last_bh)
            break;
        // The old tail has to be linked before last_bh moves on. current_sectors is left alone
        // because it describes only the first buffer.
        rq->last_bh->b_req_next = next->first_bh;
        rq->last_bh = next->last_bh;
        rq->sector_count += next->sector_count;
        rq->layer_sector_count += next->sector_count;
        // The buffers belong to rq now, so the emptied request must not be released while still
        // pointing at them.
        next->first_bh = next->last_bh = nullptr;
        list_del(&next->link);
        blkdev_release_request(next);
    }
}

// Keeps sectors the drive sent beyond the request, as read-ahead for cdrom_read_from_buffer. The
// start is recorded only while the buffer is empty, so later calls must pass sectors that follow
// on directly.
void cd_buffer_sectors(ide_drive* drive, u32 sector, unsigned n) {
    cd_drive_info* info = cd_info(drive);
    if (info->nsectors_buffered == 0) info->sector_buffered = sector;
    // Without a buffer, or with a full one, room is 0 and everything is discarded. With room for 4
    // and n of 6, four sectors are stored and 2 * 512 bytes are thrown away, so the drive is still
    // emptied of all it offered.
    int room = info->buffer ? SECTOR_BUFFER_SIZE / SECTOR_SIZE - info->nsectors_buffered : 0;
    unsigned keep = room > 0 ? (n < unsigned(room) ? n : unsigned(room)) : 0;
    for (unsigned i = 0; i < keep; ++i) {
        atapi_input_bytes(drive, info->buffer + info->nsectors_buffered * SECTOR_SIZE, SECTOR_SIZE);
        ++info->nsectors_buffered;
    }
    atapi_discard(drive, (n - keep) * SECTOR_SIZE);
}

// 0 when the drive must be asked, -1 when the request was served (or failed) here.
int cdrom_read_from_buffer(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    if (!info->buffer) return 0;
    while (rq->sector_count > 0 && rq->sector >= info->sector_buffered &&
           rq->sector < info->sector_buffered + u32(info->nsectors_buffered)) {
        if (rq->current_sectors == 0) {
            cd_end_request(1, drive);
            if (!(rq = group->rq)) return -1;
        }
        memcpy(buffer_position(rq), info->buffer + (rq->sector - info->sector_buffered) * SECTOR_SIZE,
               SECTOR_SIZE);
        advance(rq);
    }
    if (rq->sector_count == 0) {
        cd_end_request(1, drive);
        return -1;
    }
    if (rq->current_sectors == 0) {
        cd_end_request(1, drive);
        if (!(rq = group->rq)) return -1;
    }
    // The drive can be asked if the current buffer is untouched or the next sector starts a frame.
    // A partly filled buffer in mid-frame cannot go on, because the sectors to skip are counted in
    // current_sectors, which then no longer tells the position in the buffer.
    if (rq->current_sectors == rq->layer_current_sectors || (rq->sector & 3) == 0) return 0;
    printk("%s: cdrom_read_from_buffer: buffer botch (%ld)\n", drive->name, long(rq->sector));
    cd_end_request(0, drive);
    return -1;
}

int cdrom_read_intr(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    int dma = info->dma, dma_error = 0, startstop;
    u8 stat;
    // The engine is closed before the status is looked at, so that it is also closed when
    // cdrom_decode_status ends the matter early. A failed transfer turns DMA off for the drive.
    if (dma) {
        info->dma = 0;
        dma_error = drive->hwif->dmaproc(ide_dma_end, drive);
        if (dma_error) drive->hwif->dmaproc(ide_dma_off, drive);
    }
    if (cdrom_decode_status(&startstop, drive, 0, &stat)) return startstop;
    if (dma) {
        if (dma_error) return ide_error(drive, "dma error", stat);
        finish_dma_request(group);
        return ide_stopped;
    }
    // The low two bits give the ATAPI phase: 2 means data towards the host, 0 data towards the
    // drive, 1 a command and 3 status.
    u8 ireason = ide_drive_in(drive, IDE_NSECTOR) & 3;
    // The byte count of this chunk comes in two registers: 0x00 low and 0x08 high make 2048.
    unsigned len = ide_drive_in(drive, IDE_LCYL) + 256u * ide_drive_in(drive, IDE_HCYL);
    if (!(stat & DRQ_STAT)) return end_of_data(drive, rq, "cdrom_read_intr");
    if (ireason == 0) {
        printk("%s: cdrom_read_intr: Drive wants to transfer data the wrong way!\n", drive->name);
        atapi_pad(drive, len);
        cd_end_request(0, drive);
        return ide_stopped;
    }
    // This phase is let through: the status is read once more and the chunk is then taken as data.
    if (ireason == 1) {
        ide_status(drive);
    } else if (ireason == 3) {
        printk("%s: cdrom_read_intr: bad interrupt reason %d\n", drive->name, ireason);
        atapi_discard(drive, len);
        cd_end_request(0, drive);
        return ide_stopped;
    }
    // Sectors are moved whole, so a chunk with a remainder fails the request. The first time,
    // limit_frames is set, which makes cd_start_read_continuation ask for at most 31 frames from
    // then on.
    if (len % SECTOR_SIZE) {
        printk("%s: cdrom_read_intr: Bad transfer size %d\n", drive->name, int(len));
        if (cd_has(info, limit_frames)) {
            printk("  This drive is not supported by this version of the driver\n");
        } else {
            printk("  Trying to limit transfer sizes\n");
            cd_set(info, limit_frames, true);
        }
        // Take the chunk off the drive so that its next command finds it idle.
        atapi_discard(drive, len);
        cd_end_request(0, drive);
        return ide_stopped;
    }
    unsigned n = len / SECTOR_SIZE;
    // Drops the sectors between the start of the frame and the start of the request. A 2-sector
    // buffer with 2 to skip arrives with current_sectors at 4, and two sectors go before it is
    // back at 2. sector and sector_count do not move, as these sectors were never part of the
    // request.
    while (n > 0 && rq->current_sectors > rq->layer_current_sectors) {
        atapi_discard(drive, SECTOR_SIZE);
        --rq->current_sectors;
        --n;
    }
    while (n > 0) {
        if (rq->current_sectors == 0 && rq->sector_count > 0) {
            cd_end_request(1, drive);
            if (!(rq = group->rq)) {
                atapi_discard(drive, n * SECTOR_SIZE);
                return ide_stopped;
            }
        }
        // Both counts are 0 here, so rq->sector is one past the request's end and the rest of the
        // chunk is read-ahead.
        if (rq->current_sectors == 0) {
            cd_buffer_sectors(drive, rq->sector, n);
            n = 0;
        } else {
            unsigned k = n < rq->current_sectors ? n : rq->current_sectors;
            for (unsigned i = 0; i < k; ++i) {
                atapi_input_bytes(drive, buffer_position(rq), SECTOR_SIZE);
                advance(rq);
            }
            n -= k;
        }
    }
    // The last buffer is not finished here. A further interrupt without DRQ_STAT leads to
    // end_of_data, which completes it.
    ide_set_handler(drive, cdrom_read_intr, WAIT_CMD, nullptr);
    return ide_started;
}

// Turns 512-byte sectors into whole frames. A request for 2 sectors at 102 has nskip 2, starts at
// sector 100, which is frame 25, and asks for (2 + 2 + 3) / 4 = 1 frame.
int cd_start_read_continuation(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    blkdev_request* rq = drive_group(drive)->rq;
    u32 nskip = rq->sector & 3;
    if (nskip > 0) {
        if (rq->current_sectors != rq->layer_current_sectors) {
            printk("%s: cdrom_start_read_continuation: buffer botch (%lu)\n", drive->name,
                   (unsigned long)rq->current_sectors);
            cd_end_request(0, drive);
            return ide_stopped;
        }
        // Raises current_sectors above the buffer's size as a note to cdrom_read_intr of how many
        // sectors to throw away. This works only with an untouched buffer, hence the test before
        // it.
        rq->current_sectors += nskip;
    }
    u32 start = rq->sector - nskip;
    u32 frames = (nskip + rq->sector_count + 3) / 4;
    // 31 frames are 63488 bytes, the most whole frames a 16-bit byte count can hold. 65535 is the
    // limit of the packet's own 16-bit length field.
    u32 limit = cd_has(info, limit_frames) ? 31 : 65535;
    if (frames > limit) frames = limit;
    u8 cmd[12] = {0x28};
    put_be32(&cmd[2], start / SECTORS_PER_FRAME);
    put_be16(&cmd[7], frames);
    return cd_transmit_packet(drive, cmd, WAIT_CMD, cdrom_read_intr);
}

int cd_start_read(ide_drive* drive, unsigned long block) {
    cd_drive_info* info = cd_info(drive);
    blkdev_request* rq = drive_group(drive)->rq;
    unsigned part = minor_of(rq->device) & ((1u << PARTN_BITS) - 1);
    // The request is turned into one for the whole disc. With the partition bits cleared, a second
    // pass through here leaves rq->sector as it finds it.
    if (part) {
        rq->sector = u32(block);
        rq->device = dev_t(rq->device & ~part);
    }
    // The rewind has to come before the read-ahead is tried, since that fills the buffer from its
    // start.
    cd_restore_request(rq);
    if (cdrom_read_from_buffer(drive)) return ide_stopped;
    rq = drive_group(drive)->rq;
    cd_merge_requests(drive, rq);
    // The new command's surplus is appended to this buffer, so the old contents must go first.
    info->nsectors_buffered = 0;
    // Decided after merging, which may have changed sector_count. The engine is used only for
    // whole frames: sector 100 with 8 sectors qualifies, sector 102 does not, as it needs sectors
    // skipped by hand.
    info->dma = uses_dma(drive) && !(rq->sector & 3) && !(rq->sector_count & 3) ? 1 : 0;
    info->direction = 0;
    return cd_start_packet(drive, 32768, cd_start_read_continuation);
}

// Write counterpart of cdrom_read_intr: each interrupt feeds the drive one chunk, and the one
// without DRQ_STAT ends the request.
int cdrom_write_intr(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    int dma = info->dma, dma_error = 0, startstop;
    u8 stat;
    if (dma) {
        info->dma = 0;
        dma_error = drive->hwif->dmaproc(ide_dma_end, drive);
        if (dma_error) {
            printk("ide-cd: write dma error\n");
            drive->hwif->dmaproc(ide_dma_off, drive);
        }
    }
    if (cdrom_decode_status(&startstop, drive, 0, &stat)) {
        printk("ide-cd: write_intr decode_status bad\n");
        return startstop;
    }
    if (dma) {
        if (dma_error) return ide_error(drive, "dma error", stat);
        finish_dma_request(group);
        return ide_stopped;
    }
    u8 ireason = ide_drive_in(drive, IDE_NSECTOR) & 3;
    unsigned len = ide_drive_in(drive, IDE_LCYL) + 256u * ide_drive_in(drive, IDE_HCYL);
    if (!(stat & DRQ_STAT)) return end_of_data(drive, rq, "write_intr");
    if (ireason == 2) {
        printk("%s: cdrom_write_intr: wrong transfer direction!\n", drive->name);
        atapi_discard(drive, len);
        cd_end_request(0, drive);
        return ide_stopped;
    }
    if (ireason != 0) {
        printk("%s: cdrom_write_intr: bad interrupt reason %d\n", drive->name, ireason);
        cd_end_request(0, drive);
        return ide_stopped;
    }
    unsigned n = len / SECTOR_SIZE;
    while (n > 0) {
        // The drive wants more than the request holds. The loop ends and the remaining n sectors
        // are made up by the padding below.
        if (rq->current_sectors == 0) {
            printk("ide-cd: write_intr: oops\n");
            break;
        }
        unsigned k = n < rq->current_sectors ? n : rq->current_sectors;
        for (unsigned i = 0; i < k; ++i) {
            atapi_output_bytes(drive, buffer_position(rq), SECTOR_SIZE);
            advance(rq);
        }
        n -= k;
        // A full buffer is finished at once only if more of the request follows. The last one
        // waits for the closing interrupt, when the drive's final status is known.
        if (rq->current_sectors == 0 && rq->sector_count > 0) {
            cd_end_request(1, drive);
            if (!(rq = group->rq)) break;
        }
    }
    // What the drive asked for beyond the request is filled with zeros.
    atapi_pad(drive, n * SECTOR_SIZE + len % SECTOR_SIZE);
    ide_set_handler(drive, cdrom_write_intr, 5000, nullptr);
    return ide_started;
}

// Both packet fields count frames: sector 64 with 32 sectors becomes frame 16 and a length of 8.
int cd_start_write_continuation(ide_drive* drive) {
    blkdev_request* rq = drive_group(drive)->rq;
    u8 cmd[12] = {0x2a};
    put_be32(&cmd[2], rq->sector / SECTORS_PER_FRAME);
    put_be16(&cmd[7], rq->sector_count / SECTORS_PER_FRAME);
    return cd_transmit_packet(drive, cmd, 2000, cdrom_write_intr);
}

int cd_start_write(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    blkdev_request* rq = drive_group(drive)->rq;
    // A write that starts or ends inside a frame is failed, since there is no step here that would
    // read the frame and fill in the rest.
    if ((rq->sector_count & 3) || (rq->sector & 3)) {
        cd_end_request(0, drive);
        return ide_stopped;
    }
    cd_merge_requests(drive, rq);
    // Sectors kept from an earlier read are dropped, or a later read could be served data from
    // before this write.
    info->nsectors_buffered = 0;
    info->dma = uses_dma(drive) ? 1 : 0;
    info->direction = 1;
    return cd_start_packet(drive, 32768, cd_start_write_continuation);
}

// Marks the seek as under way, and cd_do_request then waits for SEEK_STAT. A command that took
// over 10 jiffies to get here uses up budget, and the drive that takes it to zero loses
// dsc_overlap and so gets no more seeks ahead of its transfers.
int cd_seek_intr(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    int startstop;
    u8 stat;
    if (cdrom_decode_status(&startstop, drive, 0, &stat)) return startstop;
    cd_set(info, seek_pending, true);
    if (time_after(jiffies, info->start_seek + 10) && slow_seek_budget > 0) {
        if (--slow_seek_budget == 0) drive->dsc_overlap = 0;
    }
    return ide_stopped;
}

int cd_seek_continuation(ide_drive* drive) {
    blkdev_request* rq = drive_group(drive)->rq;
    u8 cmd[12] = {0x2b};
    // Rounds down to the start of the frame: sector 103 gives 100 / 4 = 25.
    put_be32(&cmd[2], (rq->sector & ~3u) / SECTORS_PER_FRAME);
    return cd_transmit_packet(drive, cmd, WAIT_CMD, cd_seek_intr);
}

int cd_start_seek(ide_drive* drive) {
    cd_drive_info* info = cd_info(drive);
    // Read again by cd_seek_intr to spot slow seeks and by cd_do_request to time out the wait.
    info->start_seek = jiffies;
    info->dma = 0;
    info->direction = 0;
    return cd_start_packet(drive, 0, cd_seek_continuation);
}

}  // namespace

int cd_do_request(ide_drive* drive, blkdev_request* rq, unsigned long block) {
    cd_drive_info* info = cd_info(drive);
    switch (rq->command) {
    case READ:
    case WRITE: {
        // While the seek runs, the queue is stalled and the request left in place for a later
        // call. After 1000 jiffies the wait is given up and the transfer is started anyway.
        if (cd_has(info, seek_pending)) {
            if (!(ide_status(drive) & SEEK_STAT)) {
                if (time_before(jiffies, info->start_seek + 1000)) {
                    ide_stall_queue(drive, 10);
                    return ide_stopped;
                }
                printk("%s: DSC timeout\n", drive->name);
            }
            cd_set(info, seek_pending, false);
        }
        int action;
        // Subtracted as signed values, so a move backwards comes out negative instead of as a huge
        // distance.
        long distance = long(block) - long(info->last_block);
        if (drive->dsc_overlap && (distance > 1000 || distance < -1000))
            action = cd_start_seek(drive);
        else if (rq->command == READ)
            action = cd_start_read(drive, block);
        else
            action = cd_start_write(drive);
        // Recorded after a seek as well, which is what lets the transfer follow. With last_block
        // 0, block 5000 causes a seek; when the same block comes in again the distance is 0 and
        // the read or write starts.
        info->last_block = u32(block);
        return action;
    }
    case CD_PACKET_REQUEST:
    case CD_SENSE_REQUEST: return cd_do_packet(drive);
    case CD_RESET_REQUEST:
        cd_end_request(1, drive);
        return ide_do_reset(drive);
    }
    printk("ide-cd: bad cmd %d\n", rq->command);
    cd_end_request(0, drive);
    return ide_stopped;
}
