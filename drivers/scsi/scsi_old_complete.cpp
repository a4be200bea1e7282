// The completion routine every built-in host calls: at interrupt level it decides whether a
// command is finished, sent again as issued, retried against its budget, or followed by a
// REQUEST SENSE.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <asm/system.h>

namespace {

enum verdict { FINISHED, MAYBE_RETRY, SEND_AGAIN, PENDING };

struct decision {
    verdict v;
    int driver;
};

void rearm(Scsi_Cmnd* cmd, int saved) { scsi_old_update_timeout(cmd, saved); }

decision suggestion(Scsi_Cmnd* cmd, int row, int saved) {
    // row 0: sense arrived (GOOD); 1: CHECK CONDITION; 2: DID_RESET.
    switch (scsi_old_sense_suggestion(cmd)) {
    case 0:
        rearm(cmd, saved);
        return {SEND_AGAIN, 0};
    case SUGGEST_RETRY:
        return {MAYBE_RETRY, DRIVER_SENSE | SUGGEST_RETRY};
    case SUGGEST_ABORT:
        return {FINISHED, DRIVER_SENSE | SUGGEST_ABORT};
    case SUGGEST_REMAP:
        if (row == 2) return {MAYBE_RETRY, DRIVER_SENSE | SUGGEST_RETRY};
        return {FINISHED, DRIVER_SENSE | SUGGEST_ABORT};
    case SUGGEST_SENSE:
        if (row == 0) {
            rearm(cmd, saved);
            return {SEND_AGAIN, 0};
        }
        scsi_old_sense_request(cmd);
        return {PENDING, 0};
    case SUGGEST_IS_OK:
    default:
        return {FINISHED, 0};
    }
}

void conflict(Scsi_Cmnd* cmd) {
    printk("scsi%d (%d,%d,%d) : RESERVATION CONFLICT\n", cmd->host->host_no, cmd->channel,
           cmd->device->id, cmd->device->lun);
}

decision by_status(Scsi_Cmnd* cmd, u32 result, int saved) {
    if (status_byte(result) && (cmd->flags & WAS_SENSE)) {
        // The REQUEST SENSE itself failed.
        cmd->flags &= ~WAS_SENSE;
        if (cmd->flags & WAS_RESET) return {FINISHED, DRIVER_HARD | SUGGEST_ABORT};
        printk("scsi%d : channel %d target %d lun %d request sense failed, performing reset.\n",
               cmd->host->host_no, cmd->channel, cmd->target, cmd->lun);
        scsi_old_reset(cmd, SCSI_RESET_SYNCHRONOUS);
        return {SEND_AGAIN, 0};
    }
    if (msg_byte(result)) {
        printk("scsi: unsupported message byte %d received\n", msg_byte(result));
        return {FINISHED, DRIVER_ERROR | SUGGEST_ABORT};
    }
    switch (status_byte(result)) {
    case GOOD:
        if (!(cmd->flags & WAS_SENSE)) return {FINISHED, 0};
        cmd->flags &= ~WAS_SENSE;
        return suggestion(cmd, 0, saved);
    case CHECK_CONDITION:
    case COMMAND_TERMINATED:
        return suggestion(cmd, 1, saved);
    case CONDITION_GOOD:
    case INTERMEDIATE_GOOD:
    case INTERMEDIATE_C_GOOD:
        return {FINISHED, 0};
    case BUSY:
    case QUEUE_FULL:
        rearm(cmd, saved);
        return {SEND_AGAIN, 0};
    case RESERVATION_CONFLICT:
        conflict(cmd);
        return {FINISHED, 0};
    default:
        printk("Internal error %s %d \nstatus byte = %d \n", "scsi_old_complete", 1,
               status_byte(result));
        return {FINISHED, 0};
    }
}

decision by_host(Scsi_Cmnd* cmd, u32& result, int saved) {
    switch (host_byte(result)) {
    case DID_OK:
        return by_status(cmd, result, saved);
    case DID_NO_CONNECT:
        return {FINISHED, DRIVER_HARD | SUGGEST_ABORT};
    case DID_BUS_BUSY:
    case DID_PARITY:
        return {SEND_AGAIN, 0};
    case DID_TIME_OUT:
        if (cmd->flags & WAS_TIMEDOUT) {
            if (cmd->cmnd[0] == TEST_UNIT_READY || cmd->cmnd[0] == INQUIRY)
                return {FINISHED, DRIVER_TIMEOUT | SUGGEST_ABORT};
            return {MAYBE_RETRY, DRIVER_TIMEOUT | SUGGEST_ABORT};
        }
        cmd->flags |= WAS_TIMEDOUT;
        cmd->timeout_stage &= ~0x01;
        return {SEND_AGAIN, 0};
    case DID_BAD_TARGET:
    case DID_ABORT:
        return {FINISHED, DRIVER_INVALID | SUGGEST_ABORT};
    case DID_ERROR:
        if (msg_byte(result) == 0 && status_byte(result) == RESERVATION_CONFLICT) {
            conflict(cmd);
            return {FINISHED, 0};
        }
        return {MAYBE_RETRY, DRIVER_HARD | SUGGEST_ABORT};
    case DID_RESET:
        if (cmd->flags & IS_RESETTING) {
            cmd->flags &= ~IS_RESETTING;
            // A reset that its own time-out asked for, after an abort that did not take:
            // counted like a second time-out, or a target that never ends the command
            // would be reset and sent again for ever.
            if (cmd->timeout_stage & 0x01) {
                cmd->timeout_stage &= ~0x01;
                result = (result & 0xFF00FFFF) | (DID_TIME_OUT << 16);
                return {MAYBE_RETRY, DRIVER_TIMEOUT | SUGGEST_ABORT};
            }
            return {SEND_AGAIN, 0};
        }
        if (msg_byte(result) == 0 && status_byte(result) == CHECK_CONDITION)
            return suggestion(cmd, 2, saved);
        return {SEND_AGAIN, 0};
    default:
        return {FINISHED, DRIVER_ERROR | SUGGEST_DIE};
    }
}

// The REQUEST SENSE had pointed the command at its sense buffer: the data buffer comes back
// with the rest, or the end of the command frees the wrong buffer.
void restore_saved(Scsi_Cmnd* cmd) {
    cmd->request_buffer = cmd->buffer;
    cmd->request_bufflen = cmd->bufflen;
    cmd->use_sg = cmd->saved_use_sg;
    cmd->cmd_len = cmd->saved_cmd_len;
    cmd->data_direction = cmd->saved_data_direction;
    cmd->underflow = cmd->saved_underflow;
}

}  // namespace

extern "C" void scsi_old_complete(Scsi_Cmnd* cmd) {
    scsi_host* host = cmd->host;
    cmd->serial_number = 0;
    cmd->serial_number_at_timeout = 0;
    int saved = scsi_old_update_timeout(cmd, 0);
    u32 result = cmd->result;
    if (host_byte(result) == DID_ABORT && cmd->abort_reason) {
        result = (result & 0xFF00FFFF) | (u32(cmd->abort_reason) << 16);
        cmd->result = result;
    }
    if (cmd->flags & SYNC_RESET) {
        printk("scsi%d: device driver called scsi_done() for a synchronous reset.\n", host->host_no);
        return;
    }
    if (cmd->flags & WAS_SENSE) restore_saved(cmd);

    decision d = by_host(cmd, result, saved);
    if (d.v == MAYBE_RETRY) {
        if (++cmd->retries >= cmd->allowed) {
            d.v = FINISHED;
        } else {
            bool settling = host->resetting && long(jiffies - (host->last_reset + 1500)) < 0;
            if (cmd->retries >= cmd->allowed / 2 && !settling && !(cmd->flags & WAS_RESET)) {
                printk("scsi%d channel %d : resetting for second half of retries.\n", host->host_no,
                       cmd->channel);
                scsi_old_reset(cmd, SCSI_RESET_SYNCHRONOUS);
            }
            d.v = SEND_AGAIN;
        }
    }
    switch (d.v) {
    case SEND_AGAIN:
        if (cmd->flags & WAS_SENSE) {
            scsi_old_sense_request(cmd);
            return;
        }
        scsi_restore_issued(cmd);
        memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
        cmd->result = 0;
        {
            irq_save_guard::unmasked open;
            scsi_dispatch_cmnd(cmd);
        }
        return;
    case PENDING:
        return;
    default:
        break;
    }
    host->host_busy--;
    cmd->device->device_busy--;
    cmd->result = result | (u32(d.driver) << 24);
    restore_saved(cmd);
    irq_save_guard::unmasked open;
    if (scsi_request* req = cmd->sreq) {
        req->result = cmd->result;
        if (req->result) memcpy(req->sense_buffer, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
    }
    cmd->done(cmd);
}
