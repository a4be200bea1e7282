// The 53C9x interrupt service, completion, bus reset, and the template's abort and reset.
#include "esp.h"
#include <tavek/kernel.h>
#include <asm/system.h>

namespace {

// A board whose pending bit never drops would keep the walk going with interrupts off;
// the line is level-sensitive, so whatever is left is served at its next interrupt.
constexpr int max_passes = 1024;   // above a full scatter list of transfers that end at once

int service(esp* e, int code) {
    switch (code) {
    case do_phase_determine: return esp_phase_decide(e);
    case do_reset_bus: return esp_reset_bus(e);
    case do_reset_complete: return esp_bus_reset_finish(e);
    case do_work_bus: return esp_work_bus(e);
    default: return -1;
    }
}

void esp_handle(esp* e) {
    if (e->ops.dma_enter_irq) e->ops.dma_enter_irq(e);
    e->sreg = esp_read(e, ESP_STATUS) & 0x7f;
    e->seqreg = esp_read(e, ESP_SSTEP) & 7;
    e->ireg = esp_read(e, ESP_INTRPT);
    esp_trace("handle_irq: [sreg<%02x> sstep<%02x> ireg<%02x>]\n", e->sreg, e->seqreg, e->ireg);
    Scsi_Cmnd* sp = e->current_SC;
    int code;
    bool gross = false;
    if (e->sreg & ESP_STAT_SPAM) {
        printk("esp%d: Gross error sreg=%2x\n", e->unit, e->sreg);
        gross = true;
    }
    if (gross && !sp) {
        printk("esp%d: No current cmd during gross error, resetting bus\n", e->unit);
        code = do_reset_bus;
    } else if (!gross && !sp && !e->disconnected_SC && !(e->ireg & ESP_INTR_SR)) {
        // Nothing to serve it for: put the bus in a known state.
        printk("esp%d: no command in esp_handle()\n", e->unit);
        code = do_reset_bus;
    } else if (e->ireg & ESP_INTR_IC) {
        printk("esp%d: illegal command\n", e->unit);
        esp_state_print(e);
        if (sp) {
            printk("esp%d: Forcing async and disabling disconnect for target %d\n", e->unit, int(sp->target));
            sp->device->slow_handshake = 1;
        }
        code = do_reset_bus;
    } else if (!(e->ireg & 0xc7)) {
        if (sp) {
            if (sp->scratch.phase & 0x20) code = esp_work_bus(e);
            else if (sp->scratch.phase & 0x10) code = esp_selection_done(e);
            else {
                printk("esp%d: interrupt for no good reason...\n", e->unit);
                code = do_intr_end;
            }
        } else {
            printk("esp%d: BSERV or FDONE or DC while SCptr==NULL\n", e->unit);
            code = do_reset_bus;
        }
    } else if (e->ireg & ESP_INTR_SR) {
        printk("esp%d: SCSI bus reset interrupt\n", e->unit);
        code = do_reset_complete;
    } else if (e->ireg & (ESP_INTR_S | ESP_INTR_SATN)) {
        printk("esp%d: AIEEE we have been selected by another initiator!\n", e->unit);
        code = do_reset_bus;
    } else if (!sp) {
        code = esp_reconnect_step(e);
    } else if (sp->scratch.phase & 0x10) {
        printk("Reselected during selection attempt\n");
        code = esp_selection_done(e);
    } else {
        printk("esp%d: Reselected while bus is busy\n", e->unit);
        code = do_reset_bus;
    }
    while (code != do_intr_end) {
        int next = service(e, code);
        if (next < 0) {
            printk("esp%d: interrupt engine loses state, resetting bus\n", e->unit);
            next = do_reset_bus;
        }
        code = next;
    }
    if (e->ops.dma_leave_irq) e->ops.dma_leave_irq(e);
}

} // namespace

int esp_work_bus(esp* e) {
    esp_trace("esp_work_bus: ");
    Scsi_Cmnd* sp = e->current_SC;
    if (!sp) {
        esp_trace("reconnect\n");
        return esp_reconnect_step(e);
    }
    u32 phase = sp->scratch.phase;
    if ((phase & 0xf0) == 0x20) return esp_phase_step(e, phase);
    if ((phase & 0xf0) == 0x10) return esp_selection_done(e);
    return esp_bad_state(e);
}

void esp_command_finish(esp* e, u32 result) {
    Scsi_Cmnd* sp = e->current_SC;
    // Every caller has a command on the bus; without one there is nothing to complete.
    if (!sp) {
        printk("esp%d: completion without a command on the bus\n", e->unit);
        return;
    }
    e->current_SC = nullptr;
    if (e->aborting == sp) e->aborting = nullptr;
    esp_unmap_buffers(e, sp);
    sp->result = result;
    sp->host_done(sp);
    if (e->issue_SC && !e->current_SC) esp_exec_cmd(e);
}

int esp_reset_bus(esp* e) {
    printk("esp%d: Resetting scsi bus\n", e->unit);
    e->resetting_bus = 1;
    esp_cmd(e, ESP_CMD_RS);
    return do_intr_end;
}

int esp_bus_reset_finish(esp* e) {
    Scsi_Cmnd* aborting = e->aborting;
    e->aborting = nullptr;
    auto end = [e, aborting](Scsi_Cmnd* sp) {
        esp_unmap_buffers(e, sp);
        sp->result = (sp == aborting ? DID_ABORT : DID_RESET) << 16;
        sp->host_done(sp);
    };
    if (Scsi_Cmnd* sp = e->current_SC) {
        e->current_SC = nullptr;
        end(sp);
    }
    while (Scsi_Cmnd* sp = esp_queue_pop(&e->disconnected_SC)) end(sp);
    e->resetting_bus = 0;
    if (e->issue_SC && !e->current_SC) esp_exec_cmd(e);
    return do_intr_end;
}

void esp_interrupt(int irq, void*, exception_frame*) {
    irq_save_guard guard;
    for (int pass = 0;; pass++) {
        if (pass == max_passes) {
            printk("esp: interrupt still pending after %d passes, giving up for now\n", max_passes);
            break;
        }
        bool served = false;
        for (esp* e = esp_chain; e; e = e->next) {
            if (e->irq != unsigned(irq) || !e->ops.dma_irq_pending(e)) continue;
            served = true;
            e->ops.dma_irq_off(e);
            esp_trace("I%d(", e->unit);
            esp_handle(e);
            esp_trace(")");
            e->ops.dma_irq_on(e);
        }
        if (!served) break;
    }
    esp_trace_flush();
}

// The reset interrupt ends every command on the bus; the recovery is told the bus was reset
// and so goes on with its own stages (a pending answer would leave the timed-out command at
// its last stage when the retry hangs again, with no timer left to end it).
int esp_reset(Scsi_Cmnd* cmd, unsigned) {
    esp_reset_bus(esp_of(cmd->host));
    return SCSI_RESET_SUCCESS | SCSI_RESET_BUS_RESET;
}

int esp_abort(Scsi_Cmnd* cmd) {
    esp* e = esp_of(cmd->host);
    esp_trace_flush();
    printk("esp%d: Aborting command\n", e->unit);
    esp_state_print(e);
    if (e->current_SC == cmd) {
        e->msg_out_count = 0;
        e->msg_out[0] = 0x06;
        e->msg_out_len = 1;
        e->aborting = cmd;
        esp_cmd(e, ESP_CMD_SATN);
        return SCSI_ABORT_PENDING;
    }
    bool was_on = e->ops.dma_irq_enabled(e);
    if (was_on) e->ops.dma_irq_off(e);
    for (Scsi_Cmnd** p = &e->issue_SC; *p; p = reinterpret_cast<Scsi_Cmnd**>(&(*p)->host_private)) {
        if (*p != cmd) continue;
        *p = esp_link(cmd);
        cmd->host_private = nullptr;
        esp_unmap_buffers(e, cmd);
        cmd->result = DID_ABORT << 16;
        // Through the completion the mid-layer handed over, like every other end: it stops
        // the timer, counts the host free again and turns the abort into the time-out it was.
        cmd->host_done(cmd);
        if (was_on) e->ops.dma_irq_on(e);
        return SCSI_ABORT_SUCCESS;
    }
    if (was_on) e->ops.dma_irq_on(e);
    return e->current_SC ? SCSI_ABORT_BUSY : SCSI_ABORT_SNOOZE;
}
