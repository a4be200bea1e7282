// Every command runs under a timer; an old-style host's time-out escalates from abort to
// ever harder resets, a newer-style host's hands the command to its error-handler thread.
// Also the dispositions of a finished command and the gate that holds callers off while a
// host recovers.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <tavek/sched.h>
#include <tavek/interrupt.h>
#include <asm/system.h>

namespace {

using timer_fn = void (*)(unsigned long);

void scsi_sleep_wakeup(unsigned long data) { up(reinterpret_cast<semaphore*>(data)); }

bool sense_valid(const u8* sense) { return ((sense[0] >> 4) & 7) == 7; }

}  // namespace

extern "C" {

void scsi_add_timer(Scsi_Cmnd* cmd, int ticks, void (*routine)(Scsi_Cmnd*)) {
    if (cmd->eh_timer.function) del_timer(&cmd->eh_timer);
    cmd->eh_timer.data = reinterpret_cast<unsigned long>(cmd);
    cmd->eh_timer.expires = jiffies + (unsigned long)ticks;
    cmd->eh_timer.function = reinterpret_cast<timer_fn>(routine);
    cmd->finished_late = 0;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("Adding timer for command %p at %d (%p)\n", (void*)cmd, ticks, (void*)routine);
    add_timer(&cmd->eh_timer);
}

int scsi_delete_timer(Scsi_Cmnd* cmd) {
    int rtn = del_timer(&cmd->eh_timer);
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("Clearing timer for command %p %d\n", (void*)cmd, rtn);
    cmd->eh_timer.data = 0;
    cmd->eh_timer.function = nullptr;
    return rtn;
}

void scsi_old_command_timeout(Scsi_Cmnd* cmd) {
    scsi_host* host = cmd->host;
    irq_save_guard guard;
    cmd->serial_number_at_timeout = cmd->serial_number;
    switch (cmd->timeout_stage & 0x0F) {
    case 0:
        if (!scsi_old_abort(cmd, DID_TIME_OUT)) return;
        [[fallthrough]];
    case 0x01:
        printk("SCSI host %d abort (pid %ld) timed out - resetting\n", host->host_no, long(cmd->pid));
        if (!scsi_old_reset(cmd, SCSI_RESET_ASYNCHRONOUS)) return;
        [[fallthrough]];
    case 0x02:
    case 0x03:
        printk("SCSI host %d channel %d reset (pid %ld) timed out - trying harder\n",
               host->host_no, cmd->channel, long(cmd->pid));
        cmd->timeout_stage = u8((cmd->timeout_stage & ~0x02) | 0x04);
        scsi_old_reset(cmd, SCSI_RESET_ASYNCHRONOUS | SCSI_RESET_SUGGEST_BUS_RESET);
        return;
    case 0x04:
    case 0x05:
        printk("SCSI host %d reset (pid %ld) timed out - trying to shake it loose\n",
               host->host_no, long(cmd->pid));
        cmd->timeout_stage = u8((cmd->timeout_stage & ~0x06) | 0x08);
        scsi_old_reset(cmd, SCSI_RESET_ASYNCHRONOUS | SCSI_RESET_SUGGEST_HOST_RESET);
        return;
    default:
        printk("SCSI host %d reset (pid %ld) timed out again -\n", host->host_no, long(cmd->pid));
        printk("probably an unrecoverable SCSI bus or device hang.\n");
        return;
    }
}

void scsi_old_sense_request(Scsi_Cmnd* cmd) {
    cmd->flags |= WAS_SENSE | ASKED_FOR_SENSE;
    scsi_old_update_timeout(cmd, 50);
    static const u8 cdb[6] = {REQUEST_SENSE, 0, 0, 0, SCSI_SENSE_BUFFERSIZE, 0};
    memcpy(cmd->cmnd, cdb, 6);
    cmd->cmnd[1] = scsi_lun_bits(cmd->device, cmd->lun);
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    cmd->request_buffer = cmd->sense_buffer;
    cmd->request_bufflen = SCSI_SENSE_BUFFERSIZE;
    cmd->use_sg = 0;
    cmd->cmd_len = scsi_opcode_length(cmd->cmnd);
    cmd->result = 0;
    cmd->data_direction = SCSI_DATA_READ;
    irq_save_guard::unmasked open;
    scsi_dispatch_cmnd(cmd);
}

int scsi_old_sense_suggestion(Scsi_Cmnd* cmd) {
    const u8* s = cmd->sense_buffer;
    if (!sense_valid(s)) return (cmd->flags & ASKED_FOR_SENSE) ? SUGGEST_RETRY : SUGGEST_SENSE;
    cmd->flags &= ~ASKED_FOR_SENSE;
    if (s[2] & 0xE0) return SUGGEST_ABORT;
    switch (scsi_sense_key(s)) {
    case NO_SENSE:
        return 0;
    case RECOVERED_ERROR:
        return SUGGEST_IS_OK;
    case NOT_READY:
    case UNIT_ATTENTION:
        if (cmd->device->expecting_cc_ua) {
            cmd->device->expecting_cc_ua = 0;
            return SUGGEST_RETRY;
        }
        return SUGGEST_ABORT;
    case MEDIUM_ERROR:
    case COPY_ABORTED:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
        return SUGGEST_REMAP;
    case ABORTED_COMMAND:
        return SUGGEST_RETRY;
    default:
        return SUGGEST_ABORT;
    }
}

void scsi_eh_command_timeout(Scsi_Cmnd* cmd) {
    scsi_host* host = cmd->host;
    cmd->serial_number_at_timeout = cmd->serial_number;
    cmd->state = SCSI_STATE_TIMEOUT;
    cmd->owner = SCSI_OWNER_ERROR_HANDLER;
    cmd->eh_state = FAILED;
    host->in_recovery = 1;
    host->host_failed++;
    if (scsi_log(SCSI_LOG_TIMEOUT_SHIFT, 3))
        printk("Command timed out active=%d busy=%d failed=%d\n", host->host_active,
               host->host_busy, host->host_failed);
    if (!host->eh_wait)
        panic("Error handler thread not present at %p %p %s %d", (void*)cmd, (void*)host,
              "scsi_error", 235);
    if (host->host_busy == host->host_failed) up(host->eh_wait);
}

void scsi_sleep(int ticks) {
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("Sleeping for timer tics %d\n", ticks);
    semaphore sem;
    sema_init(&sem, 0);
    kernel_timer t;
    init_timer(&t);
    t.expires = jiffies + (unsigned long)ticks;
    t.data = reinterpret_cast<unsigned long>(&sem);
    t.function = scsi_sleep_wakeup;
    add_timer(&t);
    down(&sem);
    del_timer(&t);
}

int scsi_block_when_processing_errors(scsi_device* dev) {
    scsi_host* host = dev->host;
    if (host->in_recovery) {
        if (in_interrupt())
            panic("scsi: trying to call schedule() in interrupt, file %s, line %d.\n",
                  "scsi_error", 259);
        wait_queue_entry entry;
        init_waitqueue_entry(&entry, current);
        add_wait_queue_exclusive(&host->host_wait, &entry);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!host->in_recovery) break;
            schedule();
        }
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&host->host_wait, &entry);
    }
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5)) printk("Open returning %d\n", dev->online);
    return dev->online;
}

int scsi_eh_sense_valid(const Scsi_Cmnd* cmd) { return sense_valid(cmd->sense_buffer); }
}
