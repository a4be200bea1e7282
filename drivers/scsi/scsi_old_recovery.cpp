// The abort and reset steps that an old-style time-out escalates through, the marking of
// devices after a reset, and the timer update both use.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/timer.h>
#include <asm/system.h>

namespace {

bool same_serial(const Scsi_Cmnd* cmd) {
    return cmd->serial_number == cmd->serial_number_at_timeout;
}

void clear_reset_stage(Scsi_Cmnd* cmd) { cmd->timeout_stage &= ~(0x02 | 0x04 | 0x08); }

void sense_for_busy_blocks(scsi_host* host, Scsi_Cmnd* except, bool whole_host, u32 channel) {
    scsi_for_each_command(host, [=](scsi_device*, Scsi_Cmnd* c) {
        if (c == except || c->request.status == RQ_SCSI_FREE) return;
        if (whole_host || c->channel == channel) scsi_old_sense_request(c);
    });
}

}  // namespace

extern "C" {

int scsi_old_update_timeout(Scsi_Cmnd* cmd, int ticks) {
    int left = 0;
    if (timer_pending(&cmd->eh_timer)) {
        long d = long(cmd->eh_timer.expires - jiffies);
        left = d > 0 ? int(d) : 0;
    }
    if (ticks == 0) scsi_delete_timer(cmd);
    else scsi_add_timer(cmd, ticks, scsi_old_command_timeout);
    return left;
}

int scsi_old_abort(Scsi_Cmnd* cmd, int reason) {
    scsi_host* host = cmd->host;
    for (;;) {
        if (!same_serial(cmd)) return 0;
        if (!(cmd->timeout_stage & 0x01)) break;
        {
            irq_save_guard::unmasked open;
            while (cmd->timeout_stage & 0x01) __asm__ volatile("" ::: "memory");
        }
    }
    cmd->timeout_stage |= 0x01;
    int saved = scsi_old_update_timeout(cmd, 50);
    if ((cmd->flags & IS_RESETTING) && cmd->device->soft_reset)
        printk("Stale command on %d %d:%d appears to have died when the bus was reset\n",
               cmd->channel, cmd->target, cmd->lun);
    if (host->host_busy == 0) {
        cmd->timeout_stage &= ~0x01;
        scsi_old_update_timeout(cmd, saved);
        return 0;
    }
    printk("scsi : aborting command due to timeout : pid %lu, scsi%d, channel %d, id %d, lun %d ",
           (unsigned long)cmd->pid, host->host_no, cmd->channel, cmd->target, cmd->lun);
    print_command(cmd->cmnd);
    if (!same_serial(cmd)) return 0;
    cmd->abort_reason = u16(reason);
    switch (host->hostt->abort ? host->hostt->abort(cmd) : SCSI_ABORT_ERROR) {
    case SCSI_ABORT_SNOOZE:
    case SCSI_ABORT_BUSY:
        if (reason == DID_TIME_OUT) {
            cmd->timeout_stage &= ~0x01;
            if (cmd->flags & WAS_TIMEDOUT) return 1;
            cmd->flags |= WAS_TIMEDOUT;
            scsi_old_update_timeout(cmd, cmd->timeout_per_command);
        }
        return 0;
    case SCSI_ABORT_PENDING:
        if (reason != DID_TIME_OUT) scsi_old_update_timeout(cmd, saved);
        return 0;
    case SCSI_ABORT_SUCCESS:
        cmd->timeout_stage &= ~0x01;
        return 0;
    case SCSI_ABORT_NOT_RUNNING:
        cmd->timeout_stage &= ~0x01;
        // A driver that completed the command here may have had it sent again already: its
        // new timer is the only thing that would notice if that one is lost too.
        if (same_serial(cmd)) scsi_old_update_timeout(cmd, 0);
        return 0;
    default:
        cmd->timeout_stage &= ~0x01;
        return 1;
    }
}

int scsi_old_reset(Scsi_Cmnd* cmd, unsigned flags) {
    scsi_host* host = cmd->host;
    printk("SCSI bus is being reset for host %d channel %d.\n", host->host_no, cmd->channel);
    for (;;) {
        if ((flags & SCSI_RESET_ASYNCHRONOUS) && !same_serial(cmd)) return 0;
        if (!(cmd->timeout_stage & 0x02)) break;
        {
            irq_save_guard::unmasked open;
            while (cmd->timeout_stage & 0x02) __asm__ volatile("" ::: "memory");
        }
    }
    cmd->timeout_stage |= 0x02;
    scsi_old_update_timeout(cmd, 50);
    if (flags & SCSI_RESET_SYNCHRONOUS) cmd->flags |= SYNC_RESET;
    int code;
    auto reset = host->hostt->reset;
    if (host->host_busy) {
        scsi_for_each_command(host, [](scsi_device*, Scsi_Cmnd* c) {
            if (c->request.status != RQ_SCSI_FREE) c->flags |= WAS_RESET | IS_RESETTING;
        });
        host->last_reset = jiffies;
        host->resetting = 1;
        code = reset ? reset(cmd, flags) : SCSI_RESET_ERROR;
    } else {
        host->host_busy++;
        host->resetting = 1;
        host->last_reset = jiffies;
        cmd->flags |= WAS_RESET | IS_RESETTING;
        code = reset ? reset(cmd, flags) : SCSI_RESET_ERROR;
        host->host_busy--;
    }
    if (time_before(host->last_reset, jiffies) || time_after(host->last_reset, jiffies + 2000))
        host->last_reset = jiffies;
    if (flags & SCSI_RESET_SYNCHRONOUS) cmd->flags &= ~SYNC_RESET;
    auto mark = [&] {
        if (code & SCSI_RESET_HOST_RESET) {
            scsi_mark_host_reset(host);
        } else if (code & SCSI_RESET_BUS_RESET) {
            scsi_note_bus_reset(host, int(cmd->channel));
        } else {
            cmd->device->was_reset = 1;
            cmd->device->expecting_cc_ua = 1;
        }
    };
    switch (code & 0xFF) {
    case SCSI_RESET_SNOOZE:
        clear_reset_stage(cmd);
        scsi_delete_timer(cmd);
        return 1;
    case SCSI_RESET_PUNT:
        clear_reset_stage(cmd);
        scsi_old_sense_request(cmd);
        return 0;
    case SCSI_RESET_SUCCESS:
        mark();
        clear_reset_stage(cmd);
        return 0;
    case SCSI_RESET_PENDING:
        mark();
        return 0;
    case SCSI_RESET_WAKEUP:
        mark();
        clear_reset_stage(cmd);
        scsi_old_sense_request(cmd);
        if (code & SCSI_RESET_HOST_RESET) sense_for_busy_blocks(host, cmd, true, 0);
        else if (code & SCSI_RESET_BUS_RESET) sense_for_busy_blocks(host, cmd, false, cmd->channel);
        return 0;
    case SCSI_RESET_NOT_RUNNING:
        return 0;
    default:
        return 1;
    }
}

void scsi_mark_host_reset(scsi_host* host) {
    for (scsi_device* d = host->devices; d; d = d->next)
        if (d->commands) {
            d->was_reset = 1;
            d->expecting_cc_ua = 1;
        }
}

void scsi_note_bus_reset(scsi_host* host, int channel) {
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->commands; c; c = c->next)
            if (c->channel == u32(channel)) {
                d->was_reset = 1;
                d->expecting_cc_ua = 1;
                break;
            }
}

int scsi_old_reset_provider(Scsi_Cmnd* cmd, int kind) {
    unsigned flags;
    switch (kind) {
    case 1: flags = SCSI_RESET_SYNCHRONOUS; break;
    case 2: flags = SCSI_RESET_SYNCHRONOUS | SCSI_RESET_SUGGEST_BUS_RESET; break;
    case 3: flags = SCSI_RESET_SYNCHRONOUS | SCSI_RESET_SUGGEST_HOST_RESET; break;
    default: return FAILED;
    }
    return scsi_old_reset(cmd, flags) == 0 ? SUCCESS : FAILED;
}
}
