// The end of a block command: the good sectors are ended, bounce buffers copied back and
// freed, and the sense decides whether the rest is retried or failed.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/buffer_head.h>
#include <tavek/random.h>
#include <tavek/wait.h>
#include <tavek/kdev_t.h>

namespace {

void release_buffers(Scsi_Cmnd* cmd, bool copy_back) {
    blkdev_request* rq = &cmd->request;
    if (cmd->use_sg) {
        auto* sg = static_cast<scsi_sg*>(cmd->request_buffer);
        if (cmd->bounce_buffers)
            for (int i = 0; i < cmd->use_sg; ++i) {
                void* caller = cmd->bounce_buffers[i];
                if (!caller) continue;
                if (copy_back && rq->command == READ) memcpy(caller, sg[i].address, sg[i].length);
                scsi_free(sg[i].address, sg[i].length);
            }
        scsi_free(cmd->request_buffer, cmd->sglist_len);
    } else if (cmd->request_buffer && cmd->request_buffer != rq->buffer) {
        if (copy_back && rq->command == READ) memcpy(rq->buffer, cmd->request_buffer, cmd->request_bufflen);
        scsi_free(cmd->request_buffer, cmd->request_bufflen);
    }
    cmd->buffer = nullptr;
    cmd->bufflen = 0;
    cmd->request_buffer = nullptr;
    cmd->request_bufflen = 0;
    cmd->bounce_buffers = nullptr;
}

const char* request_name(Scsi_Cmnd* cmd) { return kdevname(cmd->request.device); }

}  // namespace

extern "C" {

Scsi_Cmnd* scsi_end_request_sectors(Scsi_Cmnd* cmd, int uptodate, int sectors, int requeue,
                                    int restart) {
    blkdev_request* rq = &cmd->request;
    rq->errors = 0;
    if (!uptodate) printk(" I/O error: dev %s, sector %lu\n", request_name(cmd), (unsigned long)rq->sector);
    while (rq->first_bh && sectors > 0) {
        buffer_head* bh = rq->first_bh;
        int n = bh->b_size >> 9;
        rq->first_bh = bh->b_req_next;
        bh->b_req_next = nullptr;
        sectors -= n;
        bh->b_end_io(bh, uptodate);
        if (buffer_head* next = rq->first_bh) {
            rq->layer_sector += u32(n);
            rq->sector += u32(n);
            rq->layer_sector_count -= u32(n);
            rq->sector_count -= u32(n);
            rq->current_sectors = rq->layer_current_sectors = next->b_size >> 9;
            rq->buffer = next->b_data;
            if (rq->sector_count < rq->current_sectors) {
                rq->sector_count = rq->current_sectors;
                printk("scsi_end_request: buffer-list destroyed\n");
            }
        }
    }
    if (rq->first_bh) {
        if (requeue) scsi_restart_queue(&cmd->device->request_queue, cmd);
        return cmd;
    }
    if (rq->waiter) complete(rq->waiter);
    add_blkdev_randomness(major_of(rq->device));
    scsi_device* dev = cmd->device;
    scsi_release_command_only(cmd);
    if (restart) scsi_restart_queue(&dev->request_queue, nullptr);
    return nullptr;
}

Scsi_Cmnd* scsi_end_request(Scsi_Cmnd* cmd, int uptodate, int sectors) {
    return scsi_end_request_sectors(cmd, uptodate, sectors, 1, 1);
}

void scsi_free_io_buffers(Scsi_Cmnd* cmd) { release_buffers(cmd, false); }

void scsi_io_completion(Scsi_Cmnd* cmd, int good_sectors, int block_sectors) {
    blkdev_request* rq = &cmd->request;
    int this_count = int(cmd->bufflen >> 9);
    u32 result = cmd->result;
    release_buffers(cmd, true);

    if (good_sectors > 0) {
        if (scsi_log(SCSI_LOG_HLCOMPLETE_SHIFT, 1)) {
            printk("%ld sectors total, %d sectors done.\n", long(rq->sector_count), good_sectors);
            printk("use_sg is %d\n ", cmd->use_sg);
        }
        rq->errors = 0;
        if (!scsi_end_request_sectors(cmd, 1, good_sectors, result == 0, 1)) return;
        if (result == 0) return;
    }
    const u8* sense = cmd->sense_buffer;
    if (driver_byte(result)) {
        if ((sense[0] & 0x7F) == 0x70) {
            if (sense[12] == 0x04 && sense[13] == 0x01) {
                scsi_restart_queue(&cmd->device->request_queue, cmd);
                return;
            }
            if (scsi_sense_key(sense) == UNIT_ATTENTION) {
                if (cmd->device->removable) {
                    cmd->device->changed = 1;
                    scsi_end_request(cmd, 0, this_count);
                } else {
                    scsi_restart_queue(&cmd->device->request_queue, cmd);
                }
                return;
            }
        }
        switch (sense[2]) {
        case NOT_READY:
            printk("<6>Device %s not ready.\n", request_name(cmd));
            scsi_end_request(cmd, 0, this_count);
            return;
        case MEDIUM_ERROR:
        case VOLUME_OVERFLOW:
            printk("scsi%d: ERROR on channel %d, id %d, lun %d, CDB: ", cmd->host->host_no,
                   cmd->channel, cmd->target, cmd->lun);
            print_command(cmd->cmnd);
            print_sense("sd", cmd);
            scsi_end_request(cmd, 0, block_sectors);
            return;
        case ILLEGAL_REQUEST:
            if (cmd->device->ten &&
                (cmd->cmnd[0] == READ_6 || cmd->cmnd[0] == WRITE_6 || cmd->cmnd[0] == SEEK_6)) {
                cmd->device->ten = 0;
                scsi_restart_queue(&cmd->device->request_queue, cmd);
                result = 0;
                break;
            }
            scsi_end_request(cmd, 0, this_count);
            return;
        default:
            break;
        }
    }
    if (host_byte(result) == DID_RESET) {
        scsi_restart_queue(&cmd->device->request_queue, cmd);
        return;
    }
    if (result) {
        scsi_device_template* t = scsi_request_template(rq);
        printk("SCSI %s error : host %d channel %d id %d lun %d return code = %x\n",
               t ? t->name : "device", cmd->host->host_no, cmd->device->channel,
               cmd->device->id, cmd->device->lun, result);
        if (driver_byte(result) & DRIVER_SENSE) print_sense("sd", cmd);
        scsi_end_request(cmd, 0, int(rq->current_sectors));
    }
}
}
