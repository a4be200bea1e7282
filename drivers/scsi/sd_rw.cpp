// READ and WRITE commands for block requests, and how many sectors of a finished command
// were good.
#include "sd_internal.h"
#include <tavek/kernel.h>
#include <tavek/buffer_head.h>

namespace {

// Turns block requests into 6- or 10-byte SCSI commands and works out what a finished one
// achieved. sd_init_command checks the request against the disk and partition, converts its
// 512-byte sectors to hardware sectors and returns 1 with rw_intr installed as the completion
// routine, or 0 to refuse it. rw_intr converts the other way, from a hardware error address to
// good 512-byte sectors, and hands the count to scsi_io_completion. The device's sector_size and
// ten fields steer both directions.
bool scale(u32* block, u32* count, u32 sector_count, u32 factor) {
    // The start and the whole request must fall on hardware sectors: with factor 4, block 400 and
    // 8 sectors become 100 and 2, while block 402 is refused.
    if ((*block % factor) || (sector_count % factor)) {
        printk("sd:Bad block number requested");
        return false;
    }
    *block /= factor;
    *count /= factor;
    return true;
}

}  // namespace

extern "C" {

int sd_init_command(Scsi_Cmnd* cmd) {
    blkdev_request* rq = &cmd->request;
    dev_t devno = rq->device;
    int i = sd_index(devno);
    int mi = sd_minor_index(devno);
    u32 block = rq->sector;
    u32 this_count = cmd->request_bufflen >> 9;
    bool q1 = scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 1), q2 = scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 2);
    if (q1) printk("Doing sd request, dev = 0x%x, block = %d\n", devno, int(block));
    if (unsigned(i) >= sd_template.dev_max || !sd_disks[i].device) return 0;
    scsi_device* dev = sd_disks[i].device;
    disk_partition& part = sd_gendisks[mi >> 8].partitions[mi & 0xFF];
    // Added in 64 bits, as a 32-bit sum could wrap and pass the partition limit.
    if (!dev->online || u64(block) + rq->sector_count > part.sector_count) {
        if (q2) {
            printk("Finishing %ld sectors\n", long(rq->sector_count));
            printk("Retry with 0x%p\n", (void*)cmd);
        }
        return 0;
    }
    u64 absolute = u64(block) + part.start_sector;
    if (absolute > 0xFFFFFFFFull) return 0;
    block = u32(absolute);
    char name[6];
    if (q2) printk("%s : real dev = /dev/%d, block = %d\n", sd_disk_name(name, i), mi, int(block));
    // After a medium change the partition extents may belong to the old disk; sd_media_changed
    // clears the flag.
    if (dev->changed) return 0;
    switch (dev->sector_size) {
    case 1024:
        if (!scale(&block, &this_count, rq->sector_count, 2)) return 0;
        break;
    case 2048:
        if (!scale(&block, &this_count, rq->sector_count, 4)) return 0;
        break;
    case 4096:
        if (!scale(&block, &this_count, rq->sector_count, 8)) return 0;
        break;
    case 256:
        // Two hardware sectors to each 512-byte one: sent unscaled, a write would land at
        // half its offset and carry half its data.
        if (block > 0x7FFFFFFF) return 0;
        block <<= 1;
        this_count <<= 1;
        break;
    default:
        break;
    }
    if (rq->command == WRITE) {
        if (!dev->writeable) return 0;
        cmd->cmnd[0] = WRITE_6;
        cmd->data_direction = SCSI_DATA_WRITE;
    } else if (rq->command == READ) {
        cmd->cmnd[0] = READ_6;
        cmd->data_direction = SCSI_DATA_READ;
    } else {
        panic("Unknown sd command %d\n", rq->command);
    }
    if (q2)
        printk("%s : %s %d/%ld 512 byte blocks.\n", name, rq->command == WRITE ? "writing" : "reading",
               int(this_count), long(rq->sector_count));
    cmd->cmnd[1] = scsi_lun_bits(dev, dev->lun);
    // The 6-byte form has 8 bits of count and 21 of block, so larger values need the 10-byte form;
    // a disk with ten set gets it regardless.
    if (this_count > 0xFF || block > 0x1FFFFF || dev->ten) {
        if (this_count > 0xFFFF) this_count = 0xFFFF;
        // Each 10-byte opcode lies 0x20 above its 6-byte one: READ_6 is 0x08, READ_10 0x28.
        cmd->cmnd[0] = u8(cmd->cmnd[0] + 0x20);
        scsi_rw10_fields(cmd->cmnd, scsi_lun_bits(dev, dev->lun), block, this_count);
    } else {
        // The top five block bits share this byte with the LUN: block 0x12345 is stored as 0x01,
        // 0x23, 0x45.
        cmd->cmnd[1] = u8(cmd->cmnd[1] | ((block >> 16) & 0x1F));
        cmd->cmnd[2] = u8(block >> 8);
        cmd->cmnd[3] = u8(block);
        cmd->cmnd[4] = u8(this_count);
        cmd->cmnd[5] = 0;
    }
    cmd->cmd_len = 0;
    cmd->transfer_size = dev->sector_size;
    cmd->underflow = dev->sector_size == 256 ? this_count << 8 : this_count << 9;
    cmd->allowed = 5;
    cmd->timeout_per_command = (dev->type == 0 || dev->type == 7) ? 3000 : 7500;
    cmd->done = rw_intr;
    return 1;
}

void rw_intr(Scsi_Cmnd* cmd) {
    blkdev_request* rq = &cmd->request;
    int this_count = int(cmd->bufflen >> 9);
    int good = cmd->result == 0 ? this_count : 0;
    int block_sectors = 1;
    const u8* sense = cmd->sense_buffer;
    scsi_device* dev = cmd->device;
    if (scsi_log(SCSI_LOG_HLCOMPLETE_SHIFT, 1)) {
        char name[6];
        printk("%s : rw_intr(%d, %x [%x %x])\n", sd_disk_name(name, sd_index(rq->device)),
               cmd->host->host_no, cmd->result, sense[0], sense[2]);
    }
    // 0xF0 is fixed-format sense with the valid bit set, so bytes 3 to 6 hold a usable address.
    if (driver_byte(cmd->result) && sense[0] == 0xF0) {
        switch (sense[2]) {
        case MEDIUM_ERROR: {
            long error_sector = long(u32(sense[3]) << 24 | u32(sense[4]) << 16 | u32(sense[5]) << 8 | sense[6]);
            if (rq->first_bh) block_sectors = rq->first_bh->b_size >> 9;
            switch (dev->sector_size) {
            case 1024:
                error_sector <<= 1;
                if (block_sectors < 2) block_sectors = 2;
                break;
            case 2048:
                error_sector <<= 2;
                if (block_sectors < 4) block_sectors = 4;
                break;
            case 4096:
                error_sector <<= 3;
                if (block_sectors < 8) block_sectors = 8;
                break;
            case 256:
                error_sector >>= 1;
                break;
            default:
                break;
            }
            int mi = sd_minor_index(rq->device);
            error_sector -= long(sd_gendisks[mi >> 8].partitions[mi & 0xFF].start_sector);
            // Rounds down to a block start, as a block with one bad sector is bad as a whole. With
            // 2048-byte sectors, 4096-byte buffers and a partition at 64, hardware sector 95 gives
            // 380, then 316, then 312; a request from 296 has 16 good sectors.
            error_sector &= ~long(block_sectors - 1);
            good = int(error_sector - long(rq->sector));
            // An address outside the request says nothing about it, so no sector counts as good.
            if (good < 0 || good >= this_count) good = 0;
            break;
        }
        case RECOVERED_ERROR:
            print_sense("sd", cmd);
            cmd->sense_buffer[0] = 0;
            good = this_count;
            break;
        default:
            break;
        }
    }
    // A refused 10-byte command says nothing about a failing block: its sense needs no
    // valid information field for the disk to fall back to the 6-byte forms.
    if (driver_byte(cmd->result) && (sense[0] & 0x7F) == 0x70 && sense[2] == ILLEGAL_REQUEST &&
        dev->ten && (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
        // Stays off for later requests too, until sd_init_onedisk sets it again.
        dev->ten = 0;
        // Send this request again in a 6-byte form rather than failing it, when it fits.
        u32 block = u32(cmd->cmnd[2]) << 24 | u32(cmd->cmnd[3]) << 16 | u32(cmd->cmnd[4]) << 8 | cmd->cmnd[5];
        u32 count = u32(cmd->cmnd[7]) << 8 | cmd->cmnd[8];
        if (count <= 0xFF && block <= 0x1FFFFF) {
            // Returning from here skips scsi_io_completion, because the command goes back on the
            // queue and is not finished yet.
            scsi_free_io_buffers(cmd);
            scsi_restart_queue(&dev->request_queue, cmd);
            return;
        }
    }
    scsi_io_completion(cmd, good, block_sectors);
}
}
