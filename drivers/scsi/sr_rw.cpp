// READ and WRITE for block requests on a CD-ROM: requests that do not cover whole hardware
// sectors are padded, and after an error the good part of a request is worked out.
#include "sr_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/interrupt.h>
#include <tavek/buffer_head.h>

extern "C" {

// Turns a block request into a READ or WRITE in hardware sectors and later reports how much of it
// succeeded. sr_init_command checks the drive, calls sr_pad_to_sectors when the request starts or
// ends inside a hardware sector, fills in the command and names sr_rw_done as its completion.
// sr_rw_done reads the sense data and hands the count of good sectors to scsi_io_completion.
// Request positions count 512-byte sectors throughout, while the drive counts its own sector size,
// so both ends convert.
int sr_pad_to_sectors(Scsi_Cmnd* cmd, int s) {
    blkdev_request* rq = &cmd->request;
    // With 2048-byte sectors, a request of 1024 bytes at sector 5 gets front = (5 % 4) * 512 =
    // 512. Then rem = 1536 and back = 512, which makes 2048 bytes, one whole sector.
    u32 front = (rq->sector % u32(s / 512)) * 512;
    u32 rem = (cmd->request_bufflen + front) % u32(s);
    u32 back = rem ? u32(s) - rem : 0;
    void* fpad = front ? scsi_malloc(front) : nullptr;
    void* bpad = back ? scsi_malloc(back) : nullptr;
    unsigned old = cmd->use_sg ? cmd->use_sg : 1;
    unsigned count = old + (front ? 1 : 0) + (back ? 1 : 0);
    // One block holds the scatter table and, right behind it, one bounce pointer per entry; the
    // length is rounded up to the pool's 512-byte steps.
    unsigned len = (count * (sizeof(scsi_sg) + sizeof(void*)) + 511) & ~511u;
    scsi_sg* sg = len <= 4096 ? static_cast<scsi_sg*>(scsi_malloc(len)) : nullptr;
    // A table of more than 4096 bytes ends here too. The command has not been touched yet, so
    // giving back the pieces is all the undoing there is.
    if ((front && !fpad) || (back && !bpad) || !sg) {
        printk("sr: ran out of mem for scatter pad\n");
        if (fpad) scsi_free(fpad, front);
        if (bpad) scsi_free(bpad, back);
        if (sg) scsi_free(sg, len);
        return 1;
    }
    memset(sg, 0, len);
    void** bounce = reinterpret_cast<void**>(sg + count);
    unsigned k = 0;
    if (front) {
        sg[k].address = static_cast<char*>(fpad);
        sg[k].length = front;
        bounce[k++] = fpad;
    }
    if (cmd->use_sg) {
        auto* was = static_cast<scsi_sg*>(cmd->request_buffer);
        for (unsigned j = 0; j < old; ++j, ++k) {
            // Old entries keep their order and their bounce pointers, moved up by one place if
            // there is a front pad.
            sg[k] = was[j];
            bounce[k] = cmd->bounce_buffers ? cmd->bounce_buffers[j] : nullptr;
        }
        // Must come before sglist_len is overwritten below, because the old table is freed with
        // its old length.
        scsi_free(cmd->request_buffer, cmd->sglist_len);
    } else {
        sg[k].address = static_cast<char*>(cmd->request_buffer);
        sg[k].length = cmd->request_bufflen;
        // A bounce buffer the mid-layer put in place of the request's own data.
        bounce[k++] = cmd->request_buffer != rq->buffer ? rq->buffer : nullptr;
    }
    if (back) {
        sg[k].address = static_cast<char*>(bpad);
        sg[k].length = back;
        // Recorded like the front pad, so that completion gives it back to the pool.
        bounce[k++] = bpad;
    }
    cmd->request_bufflen += front + back;
    cmd->request_buffer = sg;
    cmd->sglist_len = u16(len);
    cmd->bounce_buffers = bounce;
    cmd->use_sg = u16(k);
    return 0;
}

// Returns 1 with the command ready to issue, or 0 if the request is refused.
int sr_init_command(Scsi_Cmnd* cmd) {
    blkdev_request* rq = &cmd->request;
    int drive = minor_of(rq->device);
    bool q1 = scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 1), q2 = scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 2);
    if (q1) printk("Doing sr request, dev = %d, block = %d\n", drive, 0);
    if (unsigned(drive) >= sr_template.nr_dev || !sr_drives[drive].device || !sr_drives[drive].device->online) {
        if (q2) {
            printk("Finishing %ld sectors\n", long(rq->sector_count));
            printk("Retry with 0x%p\n", (void*)cmd);
        }
        return 0;
    }
    scsi_device* dev = sr_drives[drive].device;
    // After a disc change, requests are refused until sr_media_changed clears the flag, so that
    // data meant for the old disc does not reach the new one.
    if (dev->changed) return 0;
    if (rq->command == WRITE && !dev->writeable) return 0;
    int s = int(dev->sector_size);
    if (s > 2048) {
        // The switch sends a command and waits for it, which is impossible inside an interrupt.
        if (!in_interrupt()) sr_select_block_length(drive, 2048);
        else printk("sr: can't switch blocksize: in interrupt\n");
    }
    if (s != 512 && s != 1024 && s != 2048) {
        printk("sr: bad sector size %d\n", s);
        return 0;
    }
    u32 per = u32(s / 512);
    // Rounds down to the hardware sector where the front pad begins: sector 5 with per = 4 gives
    // block 1.
    u32 block = rq->sector / per;
    if ((rq->sector % per) || (cmd->request_bufflen % u32(s)))
        if (sr_pad_to_sectors(cmd, s)) return 0;
    // Computed after the padding, which has enlarged request_bufflen to whole sectors.
    u32 count = (cmd->request_bufflen >> 9) / per;
    if (rq->command == WRITE) {
        cmd->cmnd[0] = WRITE_10;
        cmd->data_direction = SCSI_DATA_WRITE;
    } else if (rq->command == READ) {
        cmd->cmnd[0] = READ_10;
        cmd->data_direction = SCSI_DATA_READ;
    } else {
        printk("Unknown sr command %d\n", rq->command);
        return 0;
    }
    if (q2)
        printk("sr%d : %s %d/%ld 512 byte blocks.\n", drive, rq->command == WRITE ? "writing" : "reading",
               int(count), long(rq->sector_count));
    // The transfer length field of the 10-byte commands has 16 bits.
    if (count > 0xFFFF) count = 0xFFFF;
    scsi_rw10_fields(cmd->cmnd, scsi_lun_bits(dev, dev->lun), block, count);
    cmd->cmd_len = 0;
    cmd->transfer_size = dev->sector_size;
    cmd->underflow = count * 512;
    cmd->allowed = 3;
    cmd->timeout_per_command = 3000;
    cmd->done = sr_rw_done;
    if (cmd->use_sg) {
        auto* sg = static_cast<scsi_sg*>(cmd->request_buffer);
        u32 sum = 0;
        for (unsigned i = 0; i < cmd->use_sg; ++i) sum += sg[i].length;
        // The scatter list decides what really moves, so its sum replaces a length that disagrees.
        if (sum != cmd->request_bufflen) {
            printk("sr: mismatch count %d, bytes %d\n", int(sum), int(cmd->request_bufflen));
            cmd->request_bufflen = sum;
        }
    }
    return 1;
}

void sr_rw_done(Scsi_Cmnd* cmd) {
    blkdev_request* rq = &cmd->request;
    int this_count = int(cmd->bufflen >> 9);
    int good = cmd->result == 0 ? this_count : 0;
    int block_sectors = 0;
    int drive = minor_of(rq->device);
    const u8* sense = cmd->sense_buffer;
    // 0xF0 marks current sense data whose information bytes are valid; without that, bytes 3 to 6
    // name no block.
    if (driver_byte(cmd->result) && sense[0] == 0xF0) {
        int key = sense[2] & 0x0F;
        if (key == MEDIUM_ERROR || key == ILLEGAL_REQUEST || key == VOLUME_OVERFLOW) {
            // 64 bits: a block number from the drive must not wrap when scaled to sectors.
            s64 error_sector = s64(u32(sense[3]) << 24 | u32(sense[4]) << 16 | u32(sense[5]) << 8 | sense[6]);
            block_sectors = rq->first_bh ? int(rq->first_bh->b_size >> 9) : 0;
            if (block_sectors < 4) block_sectors = 4;
            // Scales the drive's block number to 512-byte sectors: block 100 becomes 400. For a
            // request of 8 sectors at 396, the first 4 are then good.
            if (cmd->device->sector_size == 2048) error_sector <<= 2;
            // Rounds down to the start of the buffer that holds the error, so no partly read
            // buffer counts as good. The mask needs block_sectors to be a power of two.
            error_sector &= ~s64(block_sectors - 1);
            s64 g = error_sector - s64(rq->sector);
            good = g < 0 || g >= this_count ? 0 : int(g);
            sr_drive& d = sr_drives[drive];
            // An error in the last 299 sectors is taken as the real end of the disc, and the size
            // in 1 KiB units shrinks to it. With capacity 1000, an error at 800 gives 400; one at
            // 700 changes nothing.
            if (error_sector / 2 < s64(sr_sizes[drive]) && error_sector <= s64(d.capacity) &&
                s64(d.capacity) - error_sector <= 299)
                sr_sizes[drive] = int(error_sector / 2);
        } else if (key == RECOVERED_ERROR) {
            print_sense("sr", cmd);
            good = this_count;
            // The data arrived after all; clearing byte 0 keeps the sense from being taken for a
            // valid error report.
            cmd->sense_buffer[0] = 0;
        }
    }
    scsi_io_completion(cmd, good, block_sectors);
}
}
