// The ATAPI floppy's packet road: block requests turned into READ(10) and WRITE(10), the
// driver's own commands as special requests, PACKET and its command bytes, the data phases
// moved straight to and from the request's buffers, and the REQUEST SENSE and retry after
// every failure.
#include "floppy_internal.h"
#include <tavek/string.h>
#include <tavek/buffer_head.h>
#include <asm/system.h>

namespace {

int idefloppy_pc_intr(ide_drive* drive);

void put_be32(u8* p, u32 v) { p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v); }

void afloppy_packet_done(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    afloppy_end_request(s->current_packet->error ? 0 : 1, drive_group(drive));
}

// The sense bytes are copied into the drive's state before the request ends, so that later error
// lines can print them. When afloppy_retry queued this sense, the command that failed waits behind
// it and starts again next.
void afloppy_sense_done(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    afloppy_packet* pc = s->current_packet;
    if (!pc->error) {
        afloppy_take_sense(s, pc->buffer);
        afloppy_end_request(1, drive_group(drive));
    } else {
        printk("<3>Error in REQUEST SENSE itself - Aborting request!\n");
        afloppy_end_request(0, drive_group(drive));
    }
}

void afloppy_rw_done(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    afloppy_packet* pc = af_state(drive)->current_packet;
    if (!(pc->flags & PC_WRITING) && pc->transferred < pc->expected_bytes) {
        // The buffers not filled hold no data of the disk: they fail, as the CD-ROM's do.
        printk("<3>%s: data underrun (%d of %d bytes)\n", drive->name, int(pc->transferred),
               int(pc->expected_bytes));
        // Each call ends one buffer, so the loop runs until the last one is ended and
        // ide_end_request clears group->rq. Comparing the pointers keeps it from running on into
        // another request.
        for (blkdev_request* rq = group->rq; rq && group->rq == rq;) afloppy_end_request(0, group);
        return;
    }
    afloppy_end_request(1, group);
}

void afloppy_queue_head(ide_drive* drive, afloppy_packet* pc, blkdev_request* rq) {
    ide_init_drive_cmd(rq);
    rq->buffer = reinterpret_cast<char*>(pc);
    rq->command = AFLOPPY_PACKET_REQUEST;
    ide_do_drive_cmd(drive, rq, ide_preempt);
}

// Queues a REQUEST SENSE at the head of the queue and returns without waiting, which is why packet
// and request come from the rings and not from the stack. The failed request was not ended, so
// afloppy_do_request gets it again after the sense, until its errors or its packet's retries reach
// their limit.
void afloppy_retry(ide_drive* drive) {
    afloppy_packet* pc = afloppy_next_packet(drive);
    blkdev_request* rq = afloppy_next_request(drive);
    afloppy_make_sense(pc);
    afloppy_queue_head(drive, pc, rq);
}

// The request's current buffer while data goes straight into it; the last one is left to
// the packet's done routine, and data past it is read off.
void idefloppy_input_buffers(ide_drive* drive, afloppy_packet* pc, unsigned bcount) {
    hwgroup* group = drive_group(drive);
    while (bcount > 0) {
        blkdev_request* rq = group->rq;
        buffer_head* bh = rq ? rq->first_bh : nullptr;
        // For a read, chunk_bytes counts the bytes already stored in the current buffer. With
        // 1024-byte buffers and a 2048-byte phase, the first pass stores 1024 and the second finds
        // the buffer full, ends it and starts the next one at 0.
        if (bh && unsigned(pc->chunk_bytes) >= bh->b_size) {
            // Only a buffer with a successor is ended here. Ending the last one would finish the
            // request and clear group->rq while the packet still runs, leaving its done routine
            // nothing to end.
            if (bh->b_req_next) {
                afloppy_end_request(1, group);
                bh = rq->first_bh;
                pc->chunk_bytes = 0;
            } else {
                bh = nullptr;
            }
        }
        if (!bh) {
            printk("<3>%s: bh == NULL in idefloppy_input_buffers, bcount == %d\n", drive->name,
                   int(bcount));
            atapi_discard(drive, bcount);
            return;
        }
        unsigned room = bh->b_size - unsigned(pc->chunk_bytes);
        unsigned n = bcount < room ? bcount : room;
        atapi_input_exact(drive, reinterpret_cast<u8*>(bh->b_data) + pc->chunk_bytes, n);
        pc->chunk_bytes += int(n);
        bcount -= n;
    }
}

// For a write, chunk_bytes counts down what is left to send of the current buffer, and
// chunk_pointer moves through it. Once more bytes are wanted than the buffer has, it is ended and
// the next one loaded.
void idefloppy_output_buffers(ide_drive* drive, afloppy_packet* pc, unsigned bcount) {
    hwgroup* group = drive_group(drive);
    while (bcount > 0) {
        blkdev_request* rq = group->rq;
        buffer_head* bh = rq ? rq->first_bh : nullptr;
        if (bh && pc->chunk_bytes <= 0) {
            if (bh->b_req_next) {
                afloppy_end_request(1, group);
                bh = rq->first_bh;
                pc->chunk_pointer = reinterpret_cast<u8*>(bh->b_data);
                pc->chunk_bytes = bh->b_size;
            } else {
                bh = nullptr;
            }
        }
        if (!bh) {
            printk("<3>%s: bh == NULL in idefloppy_output_buffers, bcount == %d\n", drive->name,
                   int(bcount));
            atapi_pad(drive, bcount);
            return;
        }
        unsigned n = bcount < unsigned(pc->chunk_bytes) ? bcount : unsigned(pc->chunk_bytes);
        atapi_output_exact(drive, pc->chunk_pointer, n);
        pc->chunk_pointer += n;
        pc->chunk_bytes -= int(n);
        bcount -= n;
    }
}

// Runs on the interrupts that follow the command bytes. DRQ set means another data phase, after
// which the handler is armed again; DRQ clear means the command is over, and its done routine or a
// retry follows.
int idefloppy_pc_intr(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    afloppy_packet* pc = s->current_packet;
    hwgroup* group = drive_group(drive);
    u8 stat = ide_status(drive);
    if (!(stat & DRQ_STAT)) {
        __sti();
        if (stat & ERR_STAT) {
            if (group->rq) ++group->rq->errors;
            // A failed REQUEST SENSE is not answered with another one, which could go on without
            // end; the drive is reset instead.
            if (pc->command_bytes[0] == 0x03) {
                printk("<3>ide-floppy: I/O error in request sense command\n");
                return ide_do_reset(drive);
            }
            afloppy_retry(drive);
            return ide_stopped;
        }
        pc->error = 0;
        if (s->failed_packet == pc) s->failed_packet = nullptr;
        pc->done(drive);
        return ide_stopped;
    }
    // The cylinder registers hold the size of this data phase: 0x08 and 0x00 give 2048 bytes. The
    // sector count register holds the interrupt reason: bit 0 for command bytes, bit 1 for the
    // direction towards the host.
    unsigned bcount = unsigned(ide_drive_in(drive, IDE_HCYL)) << 8 | ide_drive_in(drive, IDE_LCYL);
    u8 ireason = ide_drive_in(drive, IDE_NSECTOR);
    if (ireason & 1) {
        printk("<3>ide-floppy: CoD != 0 in idefloppy_pc_intr\n");
        return ide_do_reset(drive);
    }
    bool writing = pc->flags & PC_WRITING;
    // Bit 1 set means that the drive sends, so it has to be the opposite of writing; when the two
    // are equal, the directions disagree.
    if (bool(ireason & 2) == writing) {
        printk("<3>ide-floppy: We wanted to %s, ", writing ? "Write" : "Read");
        printk("<3>but the floppy wants us to %s !\n", (ireason & 2) ? "Write" : "Read");
        return ide_do_reset(drive);
    }
    unsigned done = unsigned(pc->transferred);
    // A reply longer than expected is still taken while the packet's buffer has room for it, as
    // with more than 18 sense bytes. Only past both limits is the whole phase thrown away, and
    // then it is not added to transferred.
    if (!writing && done + bcount > unsigned(pc->expected_bytes) &&
        done + bcount > unsigned(pc->buffer_size)) {
        printk("<3>ide-floppy: The floppy wants to send us more data than expected - "
               "discarding data\n");
        atapi_discard(drive, bcount);
        ide_set_handler(drive, idefloppy_pc_intr, AFLOPPY_WAIT_CMD, nullptr);
        return ide_started;
    }
    if (pc->buffer) {
        // Never past the packet's own buffer, whatever the drive announces.
        unsigned room = unsigned(pc->buffer_size) > done ? unsigned(pc->buffer_size) - done : 0;
        unsigned n = bcount < room ? bcount : room;
        if (writing) {
            atapi_output_exact(drive, pc->position, n);
            atapi_pad(drive, bcount - n);
        } else {
            atapi_input_exact(drive, pc->position, n);
            atapi_discard(drive, bcount - n);
        }
        pc->position += n;
    } else if (writing) {
        idefloppy_output_buffers(drive, pc, bcount);
    } else {
        idefloppy_input_buffers(drive, pc, bcount);
    }
    pc->transferred += int(bcount);
    ide_set_handler(drive, idefloppy_pc_intr, AFLOPPY_WAIT_CMD, nullptr);
    return ide_started;
}

// The DRQ and interrupt-reason checks before the command bytes; 0 when they passed.
int packet_due(ide_drive* drive, int* startstop) {
    if (ide_wait_stat(startstop, drive, DRQ_STAT, BUSY_STAT, WAIT_READY)) {
        printk("<3>ide-floppy: Strange, packet command initiated yet DRQ isn't asserted\n");
        return 1;
    }
    // IO 0 with CoD 1 is the one state in which the drive waits for command bytes from the host.
    if ((ide_drive_in(drive, IDE_NSECTOR) & 3) != 1) {
        printk("<3>ide-floppy: (IO,CoD) != (0,1) while issuing a packet command\n");
        *startstop = ide_do_reset(drive);
        return 1;
    }
    return 0;
}

int afloppy_send_packet(ide_drive* drive) {
    int startstop;
    if (packet_due(drive, &startstop)) return startstop;
    // Armed before the bytes go out, because the drive may interrupt as soon as it has the last of
    // them.
    ide_set_handler(drive, idefloppy_pc_intr, AFLOPPY_WAIT_CMD, nullptr);
    atapi_output_bytes(drive, af_state(drive)->current_packet->command_bytes, 12);
    return ide_started;
}

// Sends the command bytes once; later expiries are the core's time-out road.
unsigned long afloppy_late_packet_expiry(ide_drive* drive) {
    atapi_output_bytes(drive, af_state(drive)->current_packet->command_bytes, 12);
    // The wait armed by afloppy_send_packet_late was only the delay before the command bytes.
    // Without this, the next expiry would send the 12 bytes a second time.
    drive_group(drive)->expiry = nullptr;
    return AFLOPPY_WAIT_CMD;
}

// The ZIP drive takes its command bytes only after a short delay.
int afloppy_send_packet_late(ide_drive* drive) {
    int startstop;
    if (packet_due(drive, &startstop)) return startstop;
    ide_set_handler(drive, idefloppy_pc_intr, af_state(drive)->ticks, afloppy_late_packet_expiry);
    return ide_started;
}

// Converts 512-byte sectors to the drive's own blocks. With sectors_per_block 4 and block_size
// 2048, block 100 and 8 sectors become address 25 and count 2, or 4096 expected bytes.
// afloppy_do_request has already refused a sectors_per_block of 0, which would divide by zero
// here.
void afloppy_make_rw(afloppy_state* s, afloppy_packet* pc, blkdev_request* rq, unsigned long block) {
    afloppy_init_packet(pc);
    pc->command_bytes[0] = rq->command == READ ? 0x28 : 0x2a;
    put_be32(&pc->command_bytes[2], u32(block / unsigned(s->sectors_per_block)));
    u32 blocks = rq->sector_count / unsigned(s->sectors_per_block);
    pc->command_bytes[7] = u8(blocks >> 8);
    pc->command_bytes[8] = u8(blocks);
    pc->done = afloppy_rw_done;
    pc->request = rq;
    pc->chunk_pointer = reinterpret_cast<u8*>(rq->buffer);
    // The field has two meanings: bytes already filled for a read, starting at 0, and bytes left
    // to send for a write, starting at the first buffer's size.
    pc->chunk_bytes = rq->command == READ ? 0 : (rq->first_bh ? rq->first_bh->b_size : 0);
    if (rq->command == WRITE) pc->flags |= PC_WRITING;
    // A null buffer is what makes idefloppy_pc_intr move the data straight to or from the
    // request's buffers.
    pc->buffer = nullptr;
    pc->buffer_size = pc->expected_bytes = int(blocks * unsigned(s->block_size));
}

}  // namespace

// Has to come first when a packet is built, since it wipes the command bytes, flags and retries
// and puts back the inline buffer and the default done routine.
void afloppy_init_packet(afloppy_packet* pc) {
    memset(pc->command_bytes, 0, sizeof pc->command_bytes);
    pc->retries = 0;
    pc->flags = 0;
    pc->expected_bytes = 0;
    pc->transferred = 0;
    pc->error = 0;
    pc->request = nullptr;
    // What a short reply leaves unwritten must not be stale bytes of an earlier command.
    memset(pc->inline_buffer, 0, sizeof pc->inline_buffer);
    pc->buffer = pc->inline_buffer;
    pc->position = pc->buffer;
    pc->buffer_size = AFLOPPY_INLINE;
    pc->chunk_pointer = nullptr;
    pc->chunk_bytes = 0;
    pc->done = afloppy_packet_done;
}

void afloppy_make_sense(afloppy_packet* pc) {
    afloppy_init_packet(pc);
    pc->command_bytes[0] = 0x03;
    pc->command_bytes[4] = 255;
    pc->expected_bytes = 18;
    pc->done = afloppy_sense_done;
}

void afloppy_take_sense(afloppy_state* s, const u8* sense) {
    s->sense_key = sense[2] & 0x0f;
    s->asc = sense[12];
    s->ascq = sense[13];
    // Bit 7 of byte 15 tells whether the next two bytes are valid: 0x80, 0x40, 0x00 give 0x4000.
    // Otherwise 0x10000 is stored, a value that two bytes cannot reach.
    s->progress = (sense[15] & 0x80) ? (sense[16] << 8 | sense[17]) : 0x10000;
}

// Slots are handed out in turn and not marked as taken, so a packet has to be finished before
// AFLOPPY_RING more are asked for. The caller initialises the slot.
afloppy_packet* afloppy_next_packet(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    if (s->packet_ring_next >= AFLOPPY_RING) s->packet_ring_next = 0;
    return &s->packet_ring[s->packet_ring_next++];
}

blkdev_request* afloppy_next_request(ide_drive* drive) {
    afloppy_state* s = af_state(drive);
    if (s->request_ring_next >= AFLOPPY_RING) s->request_ring_next = 0;
    return &s->request_ring[s->request_ring_next++];
}

int afloppy_issue_packet(ide_drive* drive, afloppy_packet* pc) {
    afloppy_state* s = af_state(drive);
    hwif* h = drive->hwif;
    if (s->current_packet && s->current_packet->command_bytes[0] == 0x03 &&
        pc->command_bytes[0] == 0x03)
        printk("<3>ide-floppy: possible ide-floppy bug - Two request sense in serial were issued\n");
    // A sense command never becomes the failed packet, so the final error line can name the
    // command that went wrong.
    if (!s->failed_packet && pc->command_bytes[0] != 0x03) s->failed_packet = pc;
    s->current_packet = pc;
    // A packet that its request keeps across attempts is sent four times and given up on the fifth
    // call. Block requests get a new packet for each attempt, so for them the errors count in
    // afloppy_do_request sets the limit.
    if (pc->retries > 3) {
        if (!(pc->flags & PC_QUIET))
            printk("<3>ide-floppy: %s: I/O error, pc = %2x, key = %2x, asc = %2x, ascq = %2x\n",
                   drive->name, pc->command_bytes[0], s->sense_key, s->asc, s->ascq);
        pc->error = AFLOPPY_ERR_FAILED;
        s->failed_packet = nullptr;
        pc->done(drive);
        return ide_stopped;
    }
    ++pc->retries;
    pc->transferred = 0;
    pc->position = pc->buffer;
    // This is the most the drive may move in one data phase, not the length of the command; longer
    // transfers take several phases.
    int bcount = pc->expected_bytes < AFLOPPY_MAX_BYTES ? pc->expected_bytes : AFLOPPY_MAX_BYTES;
    if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, drive->ctl);
    ide_out(h, IDE_FEATURE, 0);
    ide_out(h, IDE_HCYL, u8(bcount >> 8));
    ide_out(h, IDE_LCYL, u8(bcount));
    ide_out(h, IDE_SELECT, drive->select);
    ide_handler_fn send = af_test(s, AF_ZIP_DRIVE) ? afloppy_send_packet_late : afloppy_send_packet;
    // A drive that interrupts when it wants the command bytes gets send as its interrupt handler.
    // For the others send is called at once, and packet_due waits for DRQ.
    if (af_test(s, AF_DRQ_INTERRUPT)) {
        ide_set_handler(drive, send, AFLOPPY_WAIT_CMD, nullptr);
        ide_out(h, IDE_COMMAND, 0xa0);
        return ide_started;
    }
    ide_out(h, IDE_COMMAND, 0xa0);
    return send(drive);
}

// The request lives on this stack, which works only because ide_wait sleeps until it has ended;
// the caller must therefore be able to sleep. Returns 0 or -EIO.
int afloppy_queue_wait(ide_drive* drive, afloppy_packet* pc) {
    blkdev_request rq;
    ide_init_drive_cmd(&rq);
    rq.buffer = reinterpret_cast<char*>(pc);
    rq.command = AFLOPPY_PACKET_REQUEST;
    return ide_do_drive_cmd(drive, &rq, ide_wait);
}

// An uptodate of 1 is success, 0 a plain failure, and other values are error codes themselves. A
// call ends one buffer of a block request, but the whole of a packet request.
int afloppy_end_request(int uptodate, hwgroup* group) {
    ide_drive* drive = group->drive;
    afloppy_state* s = af_state(drive);
    int error = uptodate == 0 ? AFLOPPY_ERR_FAILED : uptodate == 1 ? 0 : uptodate;
    if (error) s->failed_packet = nullptr;
    blkdev_request* rq = group->rq;
    if (!rq) return 0;
    if (rq->command == AFLOPPY_PACKET_REQUEST) {
        // The waiter reads the outcome from errors, which the end routine sets from the status.
        ide_end_drive_cmd(drive, error ? u8(READY_STAT | ERR_STAT) : READY_STAT, 0);
        return 0;
    }
    ide_end_request(uptodate, group);
    return 0;
}

int afloppy_do_request(ide_drive* drive, blkdev_request* rq, unsigned long block) {
    afloppy_state* s = af_state(drive);
    hwgroup* group = drive_group(drive);
    afloppy_packet* pc;
    if (rq->errors >= 8) {
        if (afloppy_packet* f = s->failed_packet)
            printk("<3>ide-floppy: %s: I/O error, pc = %2x, key = %2x, asc = %2x, ascq = %2x\n",
                   drive->name, f->command_bytes[0], s->sense_key, s->asc, s->ascq);
        else
            printk("<3>ide-floppy: %s: I/O error\n", drive->name);
        afloppy_end_request(0, group);
        return ide_stopped;
    }
    if (rq->command == READ || rq->command == WRITE) {
        int spb = s->sectors_per_block;
        // The drive addresses whole blocks only: with sectors_per_block 4, sector 6 or a count of
        // 3 is refused. The test for 0 comes first to keep the remainders from dividing by zero.
        if (spb <= 0 || rq->sector % unsigned(spb) || rq->sector_count % unsigned(spb) ||
            !rq->sector_count) {
            printk("%s: unsupported r/w request size\n", drive->name);
            afloppy_end_request(0, group);
            return ide_stopped;
        }
        pc = afloppy_next_packet(drive);
        afloppy_make_rw(s, pc, rq, block);
    } else if (rq->command == AFLOPPY_PACKET_REQUEST) {
        pc = reinterpret_cast<afloppy_packet*>(rq->buffer);
    } else {
        printk("<3>ide-floppy: unsupported command %x in request queue\n", rq->command);
        afloppy_end_request(0, group);
        return ide_stopped;
    }
    pc->request = rq;
    return afloppy_issue_packet(drive, pc);
}
