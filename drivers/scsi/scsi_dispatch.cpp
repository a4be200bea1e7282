// One command's road: handing it to the host, the newer-style completion through the
// bottom half, finishing, resending and taking back a command the host refused.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/interrupt.h>
#include <asm/delay.h>
#include <asm/system.h>

namespace {

// This flag picks the command's whole road: which timeout routine its timer gets, which completion
// routine the host calls, whether a nonzero return from queuecommand counts as a refusal, and how
// scsi_reset_provider resets.
bool new_style(const scsi_host* host) { return host->hostt->flags & SHT_NEW_ERROR_HANDLING; }

// Completion list of the bottom half.
Scsi_Cmnd* bh_head;
// Null exactly when bh_head is null. Both change together with interrupts off, because scsi_done
// appends here while scsi_bottom_half detaches the list. The links run through done_next.
Scsi_Cmnd* bh_tail;

// Does nothing, since the command in scsi_reset_provider carries no request that anyone waits for.
void reset_provider_done(Scsi_Cmnd*) {}

}  // namespace

extern "C" {
// Zero is kept out of the numbering: scsi_done writes 0 into serial_number to mark a command the
// host has given back, and try_abort treats 0 as nothing left to abort.
u32 scsi_serial_counter;
u32 scsi_pid_counter;

// Returns 0 once the command is handed over, and also when an old-style host's queuecommand
// returns nonzero. A nonzero return means the command was too long and is already completed with
// an error, or that a new-style host refused it and scsi_queue_refused has dealt with it.
int scsi_dispatch_cmnd(Scsi_Cmnd* cmd) {
    scsi_host* host = cmd->host;
    if (++scsi_serial_counter == 0) scsi_serial_counter = 1;
    cmd->serial_number = scsi_serial_counter;
    cmd->pid = scsi_pid_counter++;

    // A reset wants the bus left alone for a while; this may run at interrupt level.
    if (host->resetting && time_before(jiffies, host->last_reset + 200)) {
        // Spins one 10000 microsecond delay for each tick left, so the wait does not depend on
        // jiffies moving. With last_reset 1000 and jiffies 1050, left is 150 and the loop runs 150
        // times.
        unsigned long left = host->last_reset + 200 - jiffies;
        for (unsigned long i = 0; i < left; ++i) udelay(10000);
        host->resetting = 0;
    }
    // The timer must run before the host sees the command. scsi_done takes a command without a
    // pending timer for a late one and drops it, and a host may complete from inside queuecommand.
    scsi_add_timer(cmd, cmd->timeout_per_command,
                   new_style(host) ? scsi_eh_command_timeout : scsi_old_command_timeout);
    bool log = scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3);
    if (log)
        printk("scsi_dispatch_cmnd (host = %d, channel = %d, target = %d, command = %p, "
               "buffer = %p, \nbufflen = %d, done = %p)\n",
               host->host_no, cmd->channel, cmd->target, cmd->cmnd, cmd->buffer, cmd->bufflen,
               (void*)cmd->done);
    // Set before the handover, because the completion may already have moved the command to
    // SCSI_STATE_BHQUEUE by the time queuecommand returns.
    cmd->state = SCSI_STATE_QUEUED;
    cmd->owner = SCSI_OWNER_LOWLEVEL;
    scsi_done_fn complete = new_style(host) ? scsi_done : scsi_old_complete;
    int rtn = 0;
    if (host->can_queue) {
        if (log) printk("queuecommand : routine at %p\n", (void*)host->hostt->queuecommand);
        // The host never sees an overlong command. It is completed here with DID_ABORT in the host
        // byte, which scsi_eh_disposition passes upward without a retry.
        if (scsi_cdb_length(cmd->cmnd, cmd->cmd_len) > host->max_cmd_len) {
            if (log) printk("queuecommand : command too long.\n");
            cmd->result = DID_ABORT << 16;
            irq_save_guard guard;
            complete(cmd);
            return 1;
        }
        {
            irq_save_guard guard;
            rtn = host->hostt->queuecommand(cmd, complete);
        }
        // The timer goes first, so that it can't expire on a command that is waiting in the queue
        // instead of running on the host.
        if (new_style(host) && rtn) {
            scsi_delete_timer(cmd);
            scsi_queue_refused(cmd, SCSI_MLQUEUE_HOST_BUSY);
            if (log) printk("queuecommand : request rejected\n");
            return rtn;
        }
        rtn = 0;
    } else {
        if (log) printk("command() :  routine at %p\n", (void*)host->hostt->command);
        irq_save_guard guard;
        // With can_queue at 0 the host works synchronously: command() returns the finished result
        // and the completion is called right here, still with interrupts off.
        cmd->result = u32(host->hostt->command(cmd));
        complete(cmd);
    }
    if (log) printk("leaving scsi_dispatch_cmnd()\n");
    return rtn;
}

// Deleting the timer decides who owns the command. If it was still pending, the completion wins
// and goes on. If not, the timeout got there first, so the command is merely marked finished_late
// and left alone.
void scsi_done(Scsi_Cmnd* cmd) {
    if (!scsi_delete_timer(cmd)) {
        cmd->finished_late = 1;
        return;
    }
    cmd->serial_number = 0;
    if (cmd->state == SCSI_STATE_TIMEOUT) {
        if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 1))
            printk("Ignoring completion of %p due to timeout status", (void*)cmd);
        return;
    }
    {
        irq_save_guard guard;
        cmd->serial_number_at_timeout = 0;
        cmd->state = SCSI_STATE_BHQUEUE;
        cmd->owner = SCSI_OWNER_BH_HANDLER;
        // The link is cleared before the command is appended, as it becomes the new end of the
        // list and may still hold a pointer from an earlier use.
        cmd->done_next = nullptr;
        if (bh_tail) bh_tail->done_next = cmd;
        else bh_head = cmd;
        bh_tail = cmd;
    }
    mark_bh(SCSI_BH);
}

// Takes the whole list in one short stretch with interrupts off and works through it with them on.
// Completions that arrive meanwhile start a new list, so the outer loop runs until it finds none.
void scsi_bottom_half() {
    for (;;) {
        Scsi_Cmnd* list;
        {
            irq_save_guard guard;
            list = bh_head;
            bh_head = bh_tail = nullptr;
        }
        if (!list) return;
        bool log = scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 3);
        for (Scsi_Cmnd* c = list; c;) {
            // Read before the command is dealt with: a resend can complete at once and put it back
            // on the list through the same link.
            Scsi_Cmnd* next = c->done_next;
            scsi_host* h = c->host;
            switch (scsi_eh_disposition(c)) {
            case SUCCESS:
                if (log) printk("Command finished %d %d 0x%x\n", h->host_busy, h->host_failed, c->result);
                scsi_command_finished(c);
                break;
            case NEEDS_RETRY:
                if (log) printk("Command needs retry %d %d 0x%x\n", h->host_busy, h->host_failed, c->result);
                scsi_resend_command(c);
                break;
            case ADD_TO_MLQUEUE:
                if (log) printk("Command rejected as device queue full, put on ml queue %p\n", (void*)c);
                scsi_queue_refused(c, SCSI_MLQUEUE_DEVICE_BUSY);
                break;
            default:
                if (log)
                    printk("Command failed %p %x active=%d busy=%d failed=%d\n", (void*)c, c->result,
                           h->host_active, h->host_busy, h->host_failed);
                if (c->result & 0x02) print_sense("bh", c);
                if (h->eh_wait) {
                    irq_save_guard guard;
                    // Counted as failed but still as busy, so equal counts mean that nothing is
                    // left running on the host. With host_busy staying at 3, the first two
                    // failures leave the thread asleep and the third wakes it.
                    h->host_failed++;
                    c->owner = SCSI_OWNER_ERROR_HANDLER;
                    c->state = SCSI_STATE_FAILED;
                    h->in_recovery = 1;
                    if (h->host_busy == h->host_failed) {
                        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
                            printk("Waking error handler thread (%d)\n", h->eh_wait->count);
                        up(h->eh_wait);
                    }
                } else {
                    // Without a handler thread there is no recovery, so the command goes up with
                    // its error in result.
                    scsi_command_finished(c);
                }
                break;
            }
            c = next;
        }
    }
}

// Gives back the host and device slots, then reports upward. The call to done comes last because
// it hands the command over; result, sense and state must be in place by then.
void scsi_command_finished(Scsi_Cmnd* cmd) {
    scsi_host* host = cmd->host;
    scsi_device* dev = cmd->device;
    {
        irq_save_guard guard;
        host->host_busy--;
        dev->device_busy--;
    }
    // Lifts the block that scsi_queue_refused set: a finished command means there is room again.
    host->host_blocked = 0;
    dev->device_blocked = 0;
    if (scsi_eh_sense_valid(cmd)) cmd->result |= DRIVER_SENSE << 24;
    if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 3))
        printk("Notifying upper driver of completion for device %d %x\n", dev->id, cmd->result);
    cmd->owner = SCSI_OWNER_HIGHLEVEL;
    cmd->state = SCSI_STATE_FINISHED;
    cmd->use_sg = cmd->saved_use_sg;
    if (scsi_request* req = cmd->sreq) {
        req->result = cmd->result;
        // Sense is copied just for a nonzero result, so after a success the request's sense buffer
        // keeps whatever it held.
        if (req->result) memcpy(req->sense_buffer, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
    }
    cmd->done(cmd);
}

// Old sense is wiped so that it can't be taken for the new attempt's. The dispatch then gives the
// command a fresh serial number, pid and timer.
int scsi_resend_command(Scsi_Cmnd* cmd) {
    scsi_restore_issued(cmd);
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    return scsi_dispatch_cmnd(cmd);
}

// Takes back a command that the host or the device had no room for and returns 0 on each path. The
// block set here stays until scsi_command_finished clears it.
int scsi_queue_refused(Scsi_Cmnd* cmd, int reason) {
    scsi_host* host = cmd->host;
    scsi_device* dev = cmd->device;
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 1)) printk("Inserting command %p into mlqueue\n", (void*)cmd);
    scsi_delete_timer(cmd);
    if (reason == SCSI_MLQUEUE_HOST_BUSY) {
        if (host->host_busy == 0) {
            if (scsi_resend_command(cmd) == 0) return 0;
        }
        host->host_blocked = 1;
    } else {
        if (dev->device_busy == 0) {
            if (scsi_resend_command(cmd) == 0) return 0;
        }
        dev->device_blocked = 1;
    }
    cmd->state = SCSI_STATE_MLQUEUE;
    cmd->owner = SCSI_OWNER_MIDLEVEL;
    cmd->done_next = nullptr;
    {
        // The command held a slot in both counts while it was out; back in the queue it must not
        // hold one.
        irq_save_guard guard;
        host->host_busy--;
        dev->device_busy--;
    }
    scsi_queue_special_cmd(cmd, 1);
    return 0;
}

// Builds a command on the stack merely to carry the device's address into the reset routines.
// Nothing may keep a pointer to it after the return, which is why its timer is deleted at the end.
int scsi_reset_provider(scsi_device* dev, int kind) {
    Scsi_Cmnd c;
    memset(&c, 0, sizeof c);
    init_timer(&c.eh_timer);
    c.host = dev->host;
    c.device = dev;
    c.target = dev->id;
    c.lun = dev->lun;
    c.channel = dev->channel;
    c.request.status = RQ_SCSI_BUSY;
    c.state = SCSI_STATE_INITIALIZING;
    c.owner = SCSI_OWNER_MIDLEVEL;
    c.host_done = reset_provider_done;
    c.abort_reason = DID_ABORT;
    c.magic = SCSI_CMND_MAGIC;
    int rtn;
    // The new-style reset sleeps while the bus settles, so it must run with interrupts on; the old
    // one is called with them off.
    if (new_style(dev->host)) {
        rtn = scsi_eh_reset_escalate(&c, kind);
    } else {
        irq_save_guard guard;
        rtn = scsi_old_reset_provider(&c, kind);
    }
    scsi_delete_timer(&c);
    return rtn;
}
}
