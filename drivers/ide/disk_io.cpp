// The IDE disk's data road: ATA read and write commands in CHS, 28-bit or 48-bit addressing,
// one sector or one multiple block per interrupt.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/buffer_head.h>
#include <asm/system.h>
#include "disk_internal.h"

namespace {

char* buffer_position(blkdev_request* rq) {
    return rq->buffer + (rq->layer_current_sectors - rq->current_sectors) * 512;
}

void swap_if(ide_drive* drive, void* p, unsigned sectors) {
    if (drive->bswap) ide_swap_data_bytes(p, sectors * SECTOR_WORDS);
}

bool drive_ready(ide_drive* drive, u8 stat) {
    return (stat & (DRIVE_READY | drive->bad_wstat)) == DRIVE_READY;
}

int disk_read_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    u8 stat = ide_status(drive);
    // Ready without data is no more progress than an error: waiting again would wait for ever.
    if ((stat & BAD_STAT) != DRQ_STAT) return ide_error(drive, "read_intr", stat);
    unsigned msect = drive->mult_count;
    do {
        unsigned nsect = 1;
        if (msect) {
            nsect = rq->current_sectors < msect ? rq->current_sectors : msect;
            if (!nsect) nsect = 1;
            msect -= nsect;
        }
        char* to = buffer_position(rq);
        ide_input_data(drive, to, nsect * SECTOR_WORDS);
        swap_if(drive, to, nsect);
        rq->sector += nsect;
        rq->errors = 0;
        rq->current_sectors -= nsect;
        rq->sector_count -= nsect;
        u32 remaining = rq->sector_count;
        if (int(rq->current_sectors) <= 0) ide_end_request(1, group);
        if (int(remaining) <= 0) return ide_stopped;
        rq = group->rq;
        if (!rq) return ide_stopped;
    } while (msect);
    ide_set_handler(drive, disk_read_intr, WAIT_CMD, nullptr);
    return ide_started;
}

void output_sector(ide_drive* drive, blkdev_request* rq) {
    char* from = buffer_position(rq);
    swap_if(drive, from, 1);
    ide_output_data(drive, from, SECTOR_WORDS);
    swap_if(drive, from, 1);
}

int disk_write_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    u8 stat = ide_status(drive);
    if (!drive_ready(drive, stat)) {
        printk("%s: write_intr error1: nr_sectors=%ld, stat=0x%02x\n", drive->name,
               long(rq->sector_count), stat);
        return ide_error(drive, "write_intr", stat);
    }
    bool one_left = rq->sector_count == 1;
    bool drq = stat & DRQ_STAT;
    if (one_left == drq) {
        // DRQ after the last sector, or none before it: the drive is not where we are.
        // Stopping here would restart the same write for ever; the error road counts it.
        return ide_error(drive, "write_intr", stat);
    }
    rq->sector += 1;
    rq->errors = 0;
    rq->sector_count -= 1;
    rq->current_sectors -= 1;
    u32 remaining = rq->sector_count;
    if (int(rq->current_sectors) <= 0) ide_end_request(1, group);
    if (int(remaining) <= 0) return ide_stopped;
    rq = group->rq;
    if (!rq) return ide_stopped;
    output_sector(drive, rq);
    ide_set_handler(drive, disk_write_intr, WAIT_CMD, nullptr);
    return ide_started;
}

// A multiple write the drive stopped at a bad sector: the buffers wholly before that sector
// are on the disk and end as written, so that the error road fails only the rest.
void finish_accepted_buffers(ide_drive* drive, u8 stat) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = group->rq;
    if (!rq || (stat & (BUSY_STAT | ERR_STAT)) != ERR_STAT) return;
    if (!ide_error_has_address(ide_in(drive->hwif, IDE_ERROR))) return;
    // Where the request starts on the drive, as the dispatcher addressed it.
    if (drive->remap_sector0 == 1) return;
    const disk_partition* p = &drive->part[minor_of(rq->device) & ((1 << PARTN_BITS) - 1)];
    u64 start = u64(rq->sector) + p->start_sector + drive->sector_offset;
    u64 bad;
    if (!ide_failed_sector(drive, &bad) || bad < start) return;
    // Only sectors the drive was sent can it have taken; any other address is no guide.
    u64 sent = u64(group->wrq.sector) + p->start_sector + drive->sector_offset;
    if (bad >= sent || bad - start >= rq->sector_count) return;
    u32 accepted = u32(bad - start);
    while ((rq = group->rq) && rq->current_sectors <= accepted && rq->first_bh &&
           rq->first_bh->b_req_next) {
        accepted -= rq->current_sectors;
        ide_end_request(1, group);
    }
}

int disk_multwrite_intr(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = &group->wrq;
    u8 stat = ide_status(drive);
    if (!drive_ready(drive, stat)) {
        finish_accepted_buffers(drive, stat);
        return ide_error(drive, "multwrite_intr", stat);
    }
    if (stat & DRQ_STAT) {
        if (rq->sector_count) {
            if (disk_multwrite(drive, drive->mult_count)) return ide_stopped;
            ide_set_handler(drive, disk_multwrite_intr, WAIT_CMD, nullptr);
            return ide_started;
        }
    } else if (!rq->sector_count) {
        // The whole request is on the disk: finish every buffer of the queued one.
        blkdev_request* queued = group->rq;
        while (queued) {
            u32 n = queued->current_sectors;
            u32 left = queued->sector_count > n ? queued->sector_count - n : 0;
            queued->sector_count = left;
            ide_end_request(1, group);
            if (!left) break;
            queued = group->rq;
        }
        return ide_stopped;
    }
    // The drive stopped short of the end, or asks for data after it: stopping here would
    // start the same write again for ever. The error road counts and ends it.
    return ide_error(drive, "multwrite_intr", stat);
}

}  // namespace

int disk_multwrite(ide_drive* drive, unsigned mcount) {
    hwgroup* group = drive_group(drive);
    blkdev_request* rq = &group->wrq;
    while (mcount) {
        unsigned nsect = rq->current_sectors < mcount ? rq->current_sectors : mcount;
        if (!nsect) return 1;
        char* buffer = buffer_position(rq);
        mcount -= nsect;
        rq->sector += nsect;
        rq->sector_count -= nsect;
        rq->current_sectors -= nsect;
        if (!rq->current_sectors) {
            buffer_head* bh = rq->first_bh ? rq->first_bh->b_req_next : nullptr;
            if (bh) {
                rq->first_bh = bh;
                rq->current_sectors = rq->layer_current_sectors = bh->b_size >> 9;
                rq->buffer = bh->b_data;
            } else {
                mcount = 0;
            }
        }
        swap_if(drive, buffer, nsect);
        ide_output_data(drive, buffer, nsect * SECTOR_WORDS);
        swap_if(drive, buffer, nsect);
    }
    return 0;
}

int disk_do_request(ide_drive* drive, blkdev_request* rq, unsigned long block) {
    hwif* h = drive->hwif;
    if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, drive->ctl);
    u32 nsect = rq->sector_count;
    bool lba48 = ide_id_lba48(drive->id) && drive->addressing == 1;
    // A 28-bit command would wrap the address onto another sector and report success.
    if (!lba48 && u64(block) + nsect > IDE_LBA28_SECTORS) {
        printk("<3>%s: sector %lu is beyond 28-bit addressing\n", drive->name, block);
        ide_end_request(0, drive_group(drive));
        return ide_stopped;
    }
    if (lba48) {
        ide_out(h, IDE_FEATURE, 0);
        ide_out(h, IDE_NSECTOR, u8(nsect >> 8));
        ide_out(h, IDE_SECTOR, u8(block >> 24));
        ide_out(h, IDE_LCYL, 0);
        ide_out(h, IDE_HCYL, 0);
        ide_out(h, IDE_FEATURE, 0);
        ide_out(h, IDE_NSECTOR, u8(nsect));
        ide_out(h, IDE_SECTOR, u8(block));
        ide_out(h, IDE_LCYL, u8(block >> 8));
        ide_out(h, IDE_HCYL, u8(block >> 16));
        ide_out(h, IDE_SELECT, drive->select);
    } else if (drive->select & 0x40) {
        ide_out(h, IDE_FEATURE, 0);
        ide_out(h, IDE_NSECTOR, u8(nsect));
        ide_out(h, IDE_SECTOR, u8(block));
        ide_out(h, IDE_LCYL, u8(block >> 8));
        ide_out(h, IDE_HCYL, u8(block >> 16));
        ide_out(h, IDE_SELECT, u8(((block >> 24) & 0x0f) | drive->select));
    } else {
        unsigned sect = drive->sect ? drive->sect : 1, heads = drive->head ? drive->head : 1;
        unsigned track = unsigned(block / sect);
        unsigned cyl = track / heads;
        ide_out(h, IDE_SECTOR, u8(block % sect + 1));
        ide_out(h, IDE_FEATURE, 0);
        ide_out(h, IDE_NSECTOR, u8(nsect));
        ide_out(h, IDE_LCYL, u8(cyl));
        ide_out(h, IDE_HCYL, u8(cyl >> 8));
        ide_out(h, IDE_SELECT, u8((track % heads) | drive->select));
    }
    if (rq->command == READ) {
        ide_set_handler(drive, disk_read_intr, WAIT_CMD, nullptr);
        u8 cmd = lba48 ? (drive->mult_count ? WIN_MULTREAD_EXT : WIN_READ_EXT)
                       : (drive->mult_count ? WIN_MULTREAD : WIN_READ);
        ide_out(h, IDE_COMMAND, cmd);
        return ide_started;
    }
    if (rq->command == WRITE) {
        u8 cmd = lba48 ? (drive->mult_count ? WIN_MULTWRITE_EXT : WIN_WRITE_EXT)
                       : (drive->mult_count ? WIN_MULTWRITE : WIN_WRITE);
        ide_out(h, IDE_COMMAND, cmd);
        int startstop;
        if (ide_wait_stat(&startstop, drive, DRQ_STAT, drive->bad_wstat, 5)) {
            printk("<3>%s: no DRQ after issuing %s\n", drive->name,
                   drive->mult_count ? "MULTWRITE" : "WRITE");
            return startstop;
        }
        // The first data goes out before the drive can interrupt for it.
        irq_save_guard guard;
        if (drive->mult_count) {
            hwgroup* group = drive_group(drive);
            group->wrq = *rq;
            ide_set_handler(drive, disk_multwrite_intr, WAIT_CMD, nullptr);
            if (disk_multwrite(drive, drive->mult_count)) {
                group->handler = nullptr;
                del_timer(&group->timer);
                return ide_stopped;
            }
        } else {
            ide_set_handler(drive, disk_write_intr, WAIT_CMD, nullptr);
            output_sector(drive, rq);
        }
        return ide_started;
    }
    printk("<3>%s: bad command: %d\n", drive->name, rq->command);
    ide_end_request(0, drive_group(drive));
    return ide_stopped;
}
