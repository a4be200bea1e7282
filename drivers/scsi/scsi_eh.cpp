// The error handler of hosts that ask for it: a thread per host that, once every busy
// command of the host has failed, asks for sense, aborts, resets the device, the bus and the
// host, and takes what still fails offline.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <asm/system.h>

namespace {

// These two states mark the commands still waiting for recovery. eh_finish moves a command out of
// them, and that is how later steps come to skip it.
bool failed_or_timed_out(const Scsi_Cmnd* c) {
    return c->state == SCSI_STATE_FAILED || c->state == SCSI_STATE_TIMEOUT;
}

// Looks at bits 4 to 6 of the first byte and ignores the top bit, so 0x70 and 0xF0 both pass. A
// zeroed buffer does not, which is why buffers are cleared before a command is sent.
bool sense_valid(const u8* s) { return ((s[0] >> 4) & 7) == 7; }

// Turns sense data into a verdict. FAILED means there is no usable sense, which sends the command
// to the handler to fetch some; SUCCESS means the upper driver should judge the sense itself.
int check_sense(Scsi_Cmnd* cmd) {
    const u8* s = cmd->sense_buffer;
    if (!sense_valid(s)) return FAILED;
    // Filemark, end of medium and wrong length are reports for the upper driver, whatever the
    // sense key says.
    if (s[2] & 0xE0) return SUCCESS;
    switch (scsi_sense_key(s)) {
    case NOT_READY:
    case UNIT_ATTENTION:
        // try_reset sets this mark, since a reset makes the device report a unit attention. The
        // mark excuses one such report with a retry; the next goes up as real.
        if (cmd->device->expecting_cc_ua) {
            cmd->device->expecting_cc_ua = 0;
            return NEEDS_RETRY;
        }
        // This pair of codes says the unit is becoming ready, so trying again can help.
        return (s[12] == 0x04 && s[13] == 0x01) ? NEEDS_RETRY : SUCCESS;
    case MEDIUM_ERROR:
    case ABORTED_COMMAND:
        return NEEDS_RETRY;
    default:
        return SUCCESS;
    }
}

bool good_status(int st) {
    return st == GOOD || st == CONDITION_GOOD || st == INTERMEDIATE_GOOD ||
           st == INTERMEDIATE_C_GOOD || st == COMMAND_TERMINATED;
}

// Judges a command sent by the handler itself. The host and message bytes come first, because the
// status byte says nothing useful if the transfer failed.
int completed_normally(Scsi_Cmnd* cmd) {
    u32 r = cmd->result;
    if (host_byte(r) == DID_RESET) {
        if (cmd->flags & IS_RESETTING) {
            // Clearing the flag makes the free retry after a reset a single one; the next
            // DID_RESET is judged by its sense.
            cmd->flags &= ~IS_RESETTING;
            return NEEDS_RETRY;
        }
        return check_sense(cmd);
    }
    if (host_byte(r) || msg_byte(r)) return FAILED;
    int st = status_byte(r);
    if (good_status(st)) return SUCCESS;
    if (st == CHECK_CONDITION) return check_sense(cmd);
    return FAILED;
}

// Completion for commands the handler sends. As in scsi_done, a timer that is already gone means
// the timeout won. The command doesn't go to the bottom half; the thread sleeping in send_eh_cmnd
// is woken instead.
void eh_command_done(Scsi_Cmnd* cmd) {
    if (!scsi_delete_timer(cmd)) {
        cmd->finished_late = 1;
        return;
    }
    cmd->request.status = RQ_SCSI_DONE;
    cmd->owner = SCSI_OWNER_ERROR_HANDLER;
    // Says merely that the command came back in time; completed_normally looks at the result
    // afterwards.
    cmd->eh_state = SUCCESS;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("In eh_done %p result:%x\n", (void*)cmd, cmd->result);
    if (cmd->host->eh_action) up(cmd->host->eh_action);
}

// The other way out of the wait in send_eh_cmnd. It wakes the same semaphore, and eh_state tells
// the thread which of the two happened.
void eh_times_out(Scsi_Cmnd* cmd) {
    cmd->eh_state = SCSI_STATE_TIMEOUT;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("In scsi_eh_times_out %p\n", (void*)cmd);
    if (cmd->host->eh_action) up(cmd->host->eh_action);
    else printk("Missing scsi error handler thread\n");
}

// Sends one command and waits for it, so it must run where sleeping is allowed. The verdict is
// left in eh_state as SUCCESS or FAILED, while result and the sense buffer hold what the last
// attempt returned.
void send_eh_cmnd(Scsi_Cmnd* cmd, int ticks) {
    scsi_host* host = cmd->host;
    scsi_host_template* t = host->hostt;
    // A target that keeps asking for a retry would hold the handler here for ever.
    for (int attempt = 0;; ++attempt) {
        cmd->owner = SCSI_OWNER_LOWLEVEL;
        if (host->can_queue) {
            semaphore sem;
            sema_init(&sem, 0);
            cmd->eh_state = SCSI_STATE_QUEUED;
            scsi_add_timer(cmd, ticks, eh_times_out);
            // Published before queuecommand, as the completion may come from inside that call. The
            // semaphore then already counts 1 and down returns at once.
            host->eh_action = &sem;
            cmd->request.status = RQ_SCSI_BUSY;
            {
                irq_save_guard guard;
                t->queuecommand(cmd, eh_command_done);
            }
            down(&sem);
            // The semaphore lives on this stack frame, so the host's pointer to it must go before
            // the frame does.
            host->eh_action = nullptr;
            if (cmd->eh_state == SCSI_STATE_TIMEOUT) {
                cmd->owner = SCSI_OWNER_LOWLEVEL;
                // The host may still hold the command after a timeout, so it is told to drop it
                // before the command is used again. The attempt counts as failed whatever the
                // abort returns.
                if (t->eh_abort) {
                    irq_save_guard guard;
                    t->eh_abort(cmd);
                }
                cmd->request.status = RQ_SCSI_DONE;
                cmd->owner = SCSI_OWNER_ERROR_HANDLER;
                cmd->eh_state = FAILED;
            }
            if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
                printk("send_eh_cmnd: %p eh_state:%x\n", (void*)cmd, cmd->eh_state);
        } else {
            irq_save_guard guard;
            cmd->result = u32(t->command(cmd));
            cmd->eh_state = SUCCESS;
        }
        if (cmd->eh_state != SUCCESS) {
            cmd->eh_state = FAILED;
            return;
        }
        int r = completed_normally(cmd);
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
            printk("scsi_send_eh_cmnd: scsi_eh_completed_normally %x\n", r);
        if (r == SUCCESS) return;
        // SCSI_EH_RESEND_LIMIT bounds the sends in total, not the repeats: the last permitted
        // attempt that still asks for a retry is a failure.
        if (r == NEEDS_RETRY && attempt + 1 < SCSI_EH_RESEND_LIMIT) continue;
        cmd->eh_state = FAILED;
        return;
    }
}

// Puts the original command back after load_six and its callers have overwritten the command
// bytes, buffer, direction and lengths. The result and the sense buffer are left as they are.
void restore_after_eh(Scsi_Cmnd* cmd) {
    memcpy(cmd->cmnd, cmd->saved_cmnd, MAX_COMMAND_SIZE);
    cmd->cmd_len = cmd->saved_cmd_len;
    cmd->data_direction = cmd->saved_data_direction;
    cmd->request_buffer = cmd->buffer;
    cmd->request_bufflen = cmd->bufflen;
    cmd->use_sg = cmd->saved_use_sg;
    cmd->underflow = cmd->saved_underflow;
}

// Overwrites the command in place with a six-byte one; the original survives in the saved fields
// until restore_after_eh. Buffer and direction are left to the caller.
void load_six(Scsi_Cmnd* cmd, u8 opcode, u8 length) {
    memset(cmd->cmnd, 0, MAX_COMMAND_SIZE);
    cmd->cmnd[0] = opcode;
    cmd->cmnd[1] = scsi_lun_bits(cmd->device, cmd->lun);
    cmd->cmnd[4] = length;
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    cmd->cmd_len = scsi_opcode_length(cmd->cmnd);
    cmd->use_sg = 0;
    cmd->underflow = 0;
}

// Borrows the failed command to fetch its sense. The data goes to the stack, except on hosts
// limited to ISA DMA, which get a kmalloc buffer from DMA memory.
int request_sense(Scsi_Cmnd* cmd) {
    u8 local[256];
    u8* buf = local;
    bool allocated = cmd->host->hostt->flags & SHT_ISA_DMA_ONLY;
    if (allocated) {
        buf = static_cast<u8*>(kmalloc(512, gfp_atomic | gfp_dma));
        if (!buf) {
            printk("cannot allocate scsi_result in scsi_request_sense.\n");
            return FAILED;
        }
    }
    // The send overwrites result. The old one is put back afterwards, so that scsi_eh_disposition
    // can judge the original failure together with the new sense.
    u32 saved_result = cmd->result;
    load_six(cmd, REQUEST_SENSE, 255);
    // If the send fails before any data arrives, the zeros don't pass sense_valid, and no stray
    // bytes are taken for sense.
    memset(buf, 0, 256);
    cmd->request_buffer = buf;
    cmd->request_bufflen = 256;
    cmd->data_direction = SCSI_DATA_READ;
    send_eh_cmnd(cmd, 1000);
    // A host may have filled in the sense buffer by itself; if that is valid it is kept in
    // preference to the data read.
    if (!sense_valid(cmd->sense_buffer)) memcpy(cmd->sense_buffer, buf, SCSI_SENSE_BUFFERSIZE);
    if (allocated) kfree(buf);
    cmd->result = saved_result;
    restore_after_eh(cmd);
    return cmd->eh_state;
}

// Unlike request_sense, this leaves the test's own result and sense in the command, because
// unit_answered reads them next.
int test_unit_ready(Scsi_Cmnd* cmd) {
    load_six(cmd, TEST_UNIT_READY, 0);
    cmd->data_direction = SCSI_DATA_NONE;
    cmd->request_buffer = nullptr;
    cmd->request_bufflen = 0;
    send_eh_cmnd(cmd, 1000);
    restore_after_eh(cmd);
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
        printk("scsi_test_unit_ready: SCpnt %p eh_state %x\n", (void*)cmd, cmd->eh_state);
    return cmd->eh_state;
}

// Tells whether the unit is fit for a retry after test_unit_ready. A zero result, one without a
// sense indication and unreadable sense all count as yes. With valid sense, just the three keys
// below do; a medium error, for example, gives no.
bool unit_answered(Scsi_Cmnd* cmd) {
    u32 r = cmd->result;
    if (r == 0) return true;
    if (!(driver_byte(r) & DRIVER_SENSE) && !(r & 0x02)) return true;
    if (!sense_valid(cmd->sense_buffer)) return true;
    int key = scsi_sense_key(cmd->sense_buffer);
    return key == NOT_READY || key == UNIT_ATTENTION || key == ILLEGAL_REQUEST;
}

// Sends the original command again with its own full timeout, in place of the fixed one used for
// sense and test commands.
int eh_retry(Scsi_Cmnd* cmd) {
    restore_after_eh(cmd);
    send_eh_cmnd(cmd, cmd->timeout_per_command);
    return cmd->eh_state;
}

// Puts the command at the head of the handler's private list; leave sends it on later. The new
// state hides it from the remaining steps. host_failed is not touched, so the caller has to count
// it down.
void eh_finish(Scsi_Cmnd** list, Scsi_Cmnd* cmd) {
    cmd->state = SCSI_STATE_BHQUEUE;
    cmd->use_sg = cmd->saved_use_sg;
    cmd->data_direction = cmd->saved_data_direction;
    cmd->underflow = cmd->saved_underflow;
    cmd->done_next = *list;
    *list = cmd;
}

// host_failed reaching 0 is what ends the recovery, so each command must pass here, or through the
// last sweep of scsi_unjam_host, exactly once.
void finish_failed(scsi_host* host, Scsi_Cmnd** list, Scsi_Cmnd* cmd) {
    host->host_failed--;
    eh_finish(list, cmd);
}

int try_abort(Scsi_Cmnd* cmd) {
    scsi_host_template* t = cmd->host->hostt;
    cmd->eh_state = FAILED;
    if (!t->eh_abort) return FAILED;
    // The host has already completed this command, since scsi_done cleared the number, so there is
    // nothing to abort.
    if (cmd->serial_number == 0) return SUCCESS;
    cmd->owner = SCSI_OWNER_LOWLEVEL;
    irq_save_guard guard;
    return t->eh_abort(cmd);
}

int try_device_reset(Scsi_Cmnd* cmd) {
    scsi_host_template* t = cmd->host->hostt;
    cmd->eh_state = FAILED;
    if (!t->eh_device_reset) return FAILED;
    cmd->owner = SCSI_OWNER_LOWLEVEL;
    int r;
    {
        irq_save_guard guard;
        r = t->eh_device_reset(cmd);
    }
    if (r == SUCCESS) cmd->eh_state = SUCCESS;
    return cmd->eh_state;
}

// Resets the bus or the whole host, then sleeps to let the devices settle, also when the reset
// failed. Callers must therefore not have interrupts off. A host without the entry point gets
// FAILED at once, with no sleep.
int try_reset(Scsi_Cmnd* cmd, bool whole_host) {
    scsi_host* host = cmd->host;
    scsi_host_template* t = host->hostt;
    int (*entry)(Scsi_Cmnd*) = whole_host ? t->eh_host_reset : t->eh_bus_reset;
    cmd->eh_state = FAILED;
    if (!entry) return FAILED;
    cmd->serial_number_at_timeout = cmd->serial_number;
    cmd->owner = SCSI_OWNER_LOWLEVEL;
    int r;
    {
        irq_save_guard guard;
        r = entry(cmd);
    }
    if (r == SUCCESS) cmd->eh_state = SUCCESS;
    scsi_sleep(whole_host ? 1000 : 500);
    // A bus reset reaches just the devices on the command's channel, a host reset all of them.
    // Their next unit attention is expected and will be retried by check_sense.
    if (cmd->eh_state == SUCCESS)
        for (scsi_device* d = host->devices; d; d = d->next)
            if (whole_host || d->channel == cmd->channel) {
                d->was_reset = 1;
                d->expecting_cc_ua = 1;
            }
    return cmd->eh_state;
}

// After a bus or host reset: every failed command in reach is tested, retried, or its
// device taken offline.
void after_reset(scsi_host* host, Scsi_Cmnd** list, bool whole_host, u32 channel) {
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* l = d->commands; l; l = l->next) {
            if (!failed_or_timed_out(l) || (!whole_host && l->channel != channel)) continue;
            if (test_unit_ready(l) == SUCCESS) {
                // The test went through but its sense speaks against a retry: the command stays
                // failed and the device online, for a later step to deal with.
                if (!unit_answered(l)) continue;
                if (eh_retry(l) == SUCCESS) {
                    finish_failed(host, list, l);
                    continue;
                }
            }
            printk("<6>scsi: device set offline - not ready or command retry failed after %s reset: "
                   "host %d channel %d id %d lun %d\n",
                   whole_host ? "host" : "bus", host->host_no, d->channel, d->id, d->lun);
            // Taken offline before its command is finished: scsi_eh_disposition passes commands of
            // an offline device straight up, so this one can't come back into recovery.
            d->online = 0;
            finish_failed(host, list, l);
        }
}

// Looks for a timed-out command on a device with soft_reset set, on the given channel or on any.
// step_reset holds back a bus reset while there is one.
bool soft_reset_pending(scsi_host* host, u32 channel, bool any_channel) {
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->commands; c; c = c->next)
            if (failed_or_timed_out(c) && (any_channel || c->channel == channel) &&
                c->state == SCSI_STATE_TIMEOUT && d->soft_reset)
                return true;
    return false;
}

// Tries the milder cures and returns true once no failed command is left. Commands it can't cure
// keep their state and so fall to the next step.
bool step_abort(scsi_host* host, Scsi_Cmnd** list, int which) {
    // which: 0 abort each timed-out command; 1 device reset, first failed command per device.
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->commands; c; c = c->next) {
            if (which == 0 ? c->state != SCSI_STATE_TIMEOUT : !failed_or_timed_out(c)) continue;
            int r = which == 0 ? try_abort(c) : try_device_reset(c);
            // A successful abort or reset isn't proof enough: the unit must also pass a test, and
            // the original command must work when sent again. The order matters, since each check
            // relies on the one before.
            if (r == SUCCESS && test_unit_ready(c) == SUCCESS && unit_answered(c) &&
                eh_retry(c) == SUCCESS)
                finish_failed(host, list, c);
            // One reset covers the whole device, so just its first failed command is used to ask
            // for it.
            if (which == 1) break;
        }
    return host->host_failed == 0;
}

// Resets on behalf of each command still failed. One success may settle many commands through
// after_reset, on other devices too, so host_failed is checked after each reset.
bool step_reset(scsi_host* host, Scsi_Cmnd** list, bool whole_host) {
    for (scsi_device* d = host->devices; d; d = d->next) {
        int waits = 0;
        for (Scsi_Cmnd* c = d->commands; c;) {
            if (!failed_or_timed_out(c)) {
                c = c->next;
                continue;
            }
            bool wait = whole_host ? (d->soft_reset && c->state == SCSI_STATE_TIMEOUT)
                                   : soft_reset_pending(host, c->channel, false);
            // Nothing in recovery changes the command the wait is for: wait a few times only.
            if (wait && waits < SCSI_EH_SOFT_RESET_WAITS) {
                if (whole_host && scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
                    printk("scsi_unjam_host: Unable to try hard host reset\n");
                ++waits;
                scsi_sleep(100);
                // Starts again from the device's first command after the sleep, since states may
                // have changed. The waits count is kept for the device, so the restarts are
                // bounded.
                c = d->commands;
                continue;
            }
            if (whole_host && scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
                printk("scsi_unjam_host: Try hard host reset\n");
            if (try_reset(c, whole_host) == SUCCESS) after_reset(host, list, whole_host, c->channel);
            if (host->host_failed == 0) return true;
            c = c->next;
        }
    }
    return host->host_failed == 0;
}

// Sends the collected commands down the normal completion path. in_recovery is cleared first, as
// their completion may lead to new work for the host.
void leave(scsi_host* host, Scsi_Cmnd* list) {
    host->in_recovery = 0;
    while (Scsi_Cmnd* c = list) {
        list = c->done_next;
        // The link must be read and cleared before scsi_done, which uses the same field for the
        // bottom half's list.
        c->done_next = nullptr;
        // scsi_done drops a command that has no pending timer, so each gets one that is deleted
        // again straight away.
        scsi_add_timer(c, 100, eh_times_out);
        scsi_done(c);
    }
}

// Wakes those waiting for the host and runs the request handlers of its devices again, because
// requests may have piled up during recovery. It stops as soon as the host is full or blocked;
// can_queue at 0 means there is no count to check.
void restart_host(scsi_host* host) {
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("scsi_error: Waking up host to restart\n");
    wake_up_all(&host->host_wait);
    irq_save_guard guard;
    for (scsi_device* d = host->devices; d; d = d->next) {
        if ((host->can_queue > 0 && host->host_busy >= host->can_queue) || host->host_blocked ||
            host->host_self_blocked || d->device_blocked)
            break;
        d->request_queue.request_handler(&d->request_queue);
    }
}

}  // namespace

extern "C" {

// Decides what becomes of a completed command. SUCCESS means hand it to the upper driver, even
// with an error in result; FAILED means recovery. Asking isn't free of effects: it may use up a
// retry, the IS_RESETTING flag or the device's expected unit attention.
int scsi_eh_disposition(Scsi_Cmnd* cmd) {
    u32 r = cmd->result;
    if (!cmd->device->online) {
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("scsi_error: device offline - report as SUCCESS\n");
        return SUCCESS;
    }
    bool maybe_retry = false;
    switch (host_byte(r)) {
    case DID_OK:
        if (msg_byte(r)) return FAILED;
        break;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
    case DID_ABORT:
        return SUCCESS;
    case DID_BUS_BUSY:
    case DID_PARITY:
    case DID_SOFT_ERROR:
        maybe_retry = true;
        break;
    case DID_TIME_OUT:
        // These two commands are used for probing, where no answer is itself an answer, so a
        // timeout doesn't set off recovery.
        return (cmd->cmnd[0] == TEST_UNIT_READY || cmd->cmnd[0] == INQUIRY) ? SUCCESS : FAILED;
    case DID_ERROR:
        // Leaves the switch without asking for a retry, so that the status check below reports the
        // conflict instead of repeating the command.
        if (msg_byte(r) == 0 && status_byte(r) == RESERVATION_CONFLICT) break;
        maybe_retry = true;
        break;
    case DID_RESET:
        if (cmd->flags & IS_RESETTING) {
            cmd->flags &= ~IS_RESETTING;
            maybe_retry = true;
            break;
        }
        return SUCCESS;
    case DID_BAD_INTR:
        return FAILED;
    case DID_PASSTHROUGH:
        // Clears the host byte and keeps the rest, so the upper driver sees just the device's
        // status: 0x00050002 becomes 0x00000002.
        cmd->result &= 0xFF00FFFF;
        return SUCCESS;
    default:
        return FAILED;
    }
    // The status byte is skipped when the host byte has already asked for a retry.
    if (!maybe_retry) {
        int st = status_byte(r);
        if (good_status(st)) return SUCCESS;
        switch (st) {
        case CHECK_CONDITION: {
            int s = check_sense(cmd);
            if (s != NEEDS_RETRY) return s;
            maybe_retry = true;
            break;
        }
        case BUSY:
            maybe_retry = true;
            break;
        case RESERVATION_CONFLICT:
            printk("scsi%d (%d,%d,%d) : RESERVATION CONFLICT\n", cmd->host->host_no, cmd->channel,
                   cmd->device->id, cmd->device->lun);
            return SUCCESS;
        case QUEUE_FULL:
            // Leaves before the retry count is touched, so waiting for a full device doesn't use
            // up the command's attempts.
            return ADD_TO_MLQUEUE;
        default:
            return FAILED;
        }
    }
    // The first send counts as one of the allowed attempts. With allowed at 3 and retries at 0,
    // two calls give NEEDS_RETRY and the third gives SUCCESS, which passes the error up.
    return ++cmd->retries < cmd->allowed ? NEEDS_RETRY : SUCCESS;
}

// Runs once every busy command has failed. Settled commands gather on list and are completed
// together at the end. Returns 1 if the steps settled them all, though after_reset may have taken
// devices offline on the way, and 0 if the last sweep was needed.
int scsi_unjam_host(scsi_host* host) {
    Scsi_Cmnd* list = nullptr;
    bool lv1 = scsi_log(SCSI_LOG_ERROR_SHIFT, 1), lv3 = scsi_log(SCSI_LOG_ERROR_SHIFT, 3);
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->commands; c; c = c->next)
            if (c->state != SCSI_STATE_FAILED && c->state != SCSI_STATE_TIMEOUT &&
                c->state != SCSI_STATE_INITIALIZING && c->state != SCSI_STATE_UNUSED && lv1)
                printk("Error handler prematurely woken - commands still active (%p %x %d)\n",
                       (void*)c, c->state, c->target);
    if (lv3) printk("scsi_unjam_host: Checking to see if we need to request sense\n");
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->commands; c; c = c->next) {
            // Timed-out commands are left for the abort step, and commands that already have sense
            // need no second request.
            if (c->state != SCSI_STATE_FAILED || scsi_eh_sense_valid(c)) continue;
            if (scsi_log(SCSI_LOG_ERROR_SHIFT, 2)) printk("scsi_unjam_host: Requesting sense for %d\n", c->target);
            if (request_sense(c) != SUCCESS) continue;
            if (lv3) {
                printk("Sense requested for %p - result %x\n", (void*)c, c->result);
                print_sense("bh", c);
            }
            // Judged again with the fetched sense. A verdict of FAILED changes nothing here, and
            // the command goes on to the steps below.
            int disp = scsi_eh_disposition(c);
            if (disp == SUCCESS) {
                finish_failed(host, &list, c);
            } else if (disp == NEEDS_RETRY) {
                if (eh_retry(c) == SUCCESS) finish_failed(host, &list, c);
                // A retry that fails stays failed for the later steps.
                else c->state = SCSI_STATE_FAILED;
            }
        }
    // These counts serve the log message; the steps go by host_failed.
    int failed = 0, timed = 0, devices = 0;
    for (scsi_device* d = host->devices; d; d = d->next) {
        bool any = false;
        for (Scsi_Cmnd* c = d->commands; c; c = c->next) {
            if (c->state == SCSI_STATE_FAILED) {
                ++failed;
                any = true;
                if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("Command to ID %d failed\n", c->target);
            } else if (c->state == SCSI_STATE_TIMEOUT) {
                ++timed;
                any = true;
                if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("Command to ID %d timedout\n", c->target);
            }
        }
        devices += any;
    }
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 2))
        printk("Total of %d+%d commands on %d devices require eh work\n", failed, timed, devices);

    // From here the cures go from mild to drastic: abort, device reset, bus reset, host reset.
    // Each runs just if the one before left failed commands, because the later ones also disturb
    // devices that work.
    bool done = host->host_failed == 0;
    if (!done) {
        if (lv3) printk("scsi_unjam_host: Checking to see if we want to try abort\n");
        done = step_abort(host, &list, 0);
    }
    if (!done) {
        if (lv3) printk("scsi_unjam_host: Checking to see if we want to try BDR\n");
        done = step_abort(host, &list, 1);
    }
    if (!done) {
        if (lv3) printk("scsi_unjam_host: Try hard bus reset\n");
        done = step_reset(host, &list, false);
    }
    if (!done) done = step_reset(host, &list, true);
    if (done) {
        leave(host, list);
        return 1;
    }
    if (lv1) printk("scsi_unjam_host: Take device offline\n");
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->commands; c; c = c->next) {
            if (!failed_or_timed_out(c)) continue;
            if (d->online) {
                printk("<6>scsi: device set offline - command error recover failed: host %d "
                       "channel %d id %d lun %d\n",
                       host->host_no, d->channel, d->id, d->lun);
                d->online = 0;
            }
            host->host_failed--;
            // Marks the timeout in the driver byte, so that the upper driver can tell it from a
            // command that came back with an error.
            if (c->state == SCSI_STATE_TIMEOUT) c->result |= DRIVER_TIMEOUT << 24;
            if (lv3) printk("Finishing command for device %d %x\n", d->id, c->result);
            eh_finish(&list, c);
        }
    // The sweep has finished every command in a failed state, so a remainder means that the count
    // and the states have drifted apart. Going on would upset the wake-up test in
    // scsi_bottom_half, which compares host_failed with host_busy.
    if (host->host_failed) panic("scsi_unjam_host: Miscount of number of failed commands.\n");
    if (lv3) printk("scsi_unjam_host: Returning\n");
    leave(host, list);
    return 0;
}

// Starts at the wanted strength and falls through to the next stronger reset on failure: kind 1
// tries device, bus and host, kind 3 just the host. Other kinds give FAILED without touching the
// hardware. It may sleep in try_reset.
int scsi_eh_reset_escalate(Scsi_Cmnd* cmd, int kind) {
    int r = FAILED;
    switch (kind) {
    case 1:
        r = try_device_reset(cmd);
        if (r == SUCCESS) return r;
        [[fallthrough]];
    case 2:
        r = try_reset(cmd, false);
        if (r == SUCCESS) return r;
        [[fallthrough]];
    case 3:
        return try_reset(cmd, true);
    default:
        return FAILED;
    }
}

int scsi_eh_thread(void* arg) {
    auto* host = static_cast<scsi_host*>(arg);
    task_struct* self = current;
    // Lives on the thread's stack and is reached through host->eh_wait, so that pointer has to be
    // cleared before the thread returns.
    semaphore sem;
    sema_init(&sem, 0);
    daemonize();
    reparent_to_init();
    {
        irq_save_guard guard;
        self->blocked.sig[0] = self->blocked.sig[1] = ~0ul;
        // Bit 0 stands for signal 1. It is left open for a host loaded as a module, as the way to
        // end this thread; for other hosts the loop has no exit.
        if (host->loaded_as_module) self->blocked.sig[0] &= ~1ul;
        recalc_sigpending(self);
    }
    sprintf(self->command_name, "scsi_eh_%d", host->host_no);
    host->eh_wait = &sem;
    host->eh_task = self;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3)) printk("Wake up parent %d\n", sem.count);
    // Tells the starter that the thread is ready. It comes after eh_wait is set, so whoever waited
    // for it finds the semaphore in place.
    up(host->eh_notify);
    for (;;) {
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 1)) printk("Error handler sleeping\n");
        if (down_interruptible(&sem) && host->loaded_as_module && self->signal_pending) break;
        // Catches a signal that arrived although the semaphore was obtained, so that the thread
        // ends instead of starting a recovery.
        if (host->loaded_as_module && self->signal_pending) break;
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 1)) printk("Error handler waking up\n");
        host->eh_active = 1;
        // A host may bring its own strategy, which then replaces all the steps of scsi_unjam_host.
        if (host->hostt->eh_strategy) host->hostt->eh_strategy(host);
        else scsi_unjam_host(host);
        host->eh_active = 0;
        // Comes after the recovery is over, so that new commands don't mix with those the handler
        // sends.
        restart_host(host);
    }
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 1)) printk("Error handler exiting\n");
    host->in_recovery = 0;
    host->eh_active = 0;
    host->eh_task = nullptr;
    host->eh_wait = nullptr;
    // Signalled last, when the host no longer points to this thread or its semaphore. From then on
    // scsi_bottom_half finds eh_wait null and finishes failed commands directly.
    if (host->eh_notify) up(host->eh_notify);
    return 0;
}
}
