// The 53C9x step machine: the outcome of a selection, data, command, status, bus free,
// disconnect and reselection.
#include "esp.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/delay.h>
#include <asm/mmu.h>

namespace {

// Carries the current command of a 53C9x host through the SCSI bus phases, largely one interrupt
// at a time. esp_phase_step picks a handler by the phase recorded in the command, to finish work
// already begun; esp_phase_decide picks one by the phase bits in sreg, to begin new work. The
// handlers share the register snapshot in sreg, ireg and seqreg, which has to be fresh when a
// phase is judged, and the data position in the command's scratch area. Their return value tells
// the caller whether to wait, work on or reset the bus.
u8 fifo_count(esp* e) { return esp_read(e, ESP_FFLAGS) & 0x1f; }
u8 bus_phase(esp* e) { return e->sreg & ESP_STAT_PMASK; }

int esp_do_data(esp* e);
int esp_do_data_finale(esp* e);
int esp_command_phase_step(esp* e);
int esp_do_cmddone(esp* e);
int esp_status_start(esp* e);
int esp_do_status(esp* e);
int esp_unexpected_disconnect(esp* e);

void make_async(scsi_device* d) {
    d->sync_max_offset = 0;
    d->sync_min_period = 0;
    d->sync_negotiate = 1;
}

void read_regs(esp* e) {
    // Status and sequence step come before the interrupt register, because reading that one
    // acknowledges the interrupt and lets the chip change the other two. The mask drops the
    // interrupt flag in bit 7.
    e->sreg = esp_read(e, ESP_STATUS) & 0x7f;
    e->seqreg = esp_read(e, ESP_SSTEP) & 7;
    e->ireg = esp_read(e, ESP_INTRPT);
}

// The target wants more data than the command has room for: the excess goes into the FIFO
// and is thrown away (zeros go out), a bounded number of bytes, then the phase is judged
// again. Without this the data phase would be entered again and again, moving nothing. A
// target that turns the phase round is drained in the same loop: judging each turn afresh
// would nest one call deeper per turn, until the stack ran out.
int esp_drain_overrun(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    printk("esp%d: Data transfer overrun.\n", e->unit);
    auto in_data = [e] {
        return (bus_phase(e) == ESP_DOP || bus_phase(e) == ESP_DIP) && !(e->ireg & ESP_INTR_DC);
    };
    for (int i = 0; i < 0x10000 && in_data(); i++) {
        esp_cmd(e, ESP_CMD_FLUSH);
        // For data out the emptied FIFO gets one zero to send; for data in, the byte received is
        // dropped by the next flush, in the loop or after it.
        if (bus_phase(e) == ESP_DOP) esp_write(e, ESP_FDATA, 0);
        esp_cmd(e, ESP_CMD_TI);
        if (!esp_wait_intr(e, 100000)) return do_reset_bus;
        e->sreg = esp_read(e, ESP_STATUS) & 0x7f;
        e->ireg = esp_read(e, ESP_INTRPT);
    }
    esp_cmd(e, ESP_CMD_FLUSH);
    if (in_data()) return do_reset_bus;
    esp_advance_phase(sp, in_the_dark);
    return esp_phase_decide(e);
}

// Begins a data phase by DMA or by hand. DMA returns at once to wait for the interrupt, while the
// FIFO loop moves the bytes here and leaves their number in transfer_size. The phase recorded here
// leads esp_phase_step to esp_do_data_finale for the accounting.
int esp_do_data(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    esp_trace("esp_do_data: ");
    if (e->revision == ESP100) esp_cmd(e, ESP_CMD_NULL);
    bool out = bus_phase(e) == ESP_DOP;
    esp_advance_phase(sp, out ? in_dataout : in_datain);
    esp_trace("newphase<%s> ", out ? "DATAOUT" : "DATAIN");
    // Branches off before the counter is loaded, as the chip takes a count of 0 for its largest
    // transfer, not for nothing.
    if (!sp->scratch.this_residual) return esp_drain_overrun(e);
    int n = e->ops.dma_max_transfer(e, sp);
    // The core programs only the two low counter bytes: larger pieces go in several turns.
    if (n > 0xfffc) n = 0xfffc;
    if (n > 0) {
        esp_trace("hmuch<%d> ", n);
        e->transfer_size = u32(n);
        // The workaround loads 0x40 more than the piece, and esp_do_data_finale takes the same
        // 0x40 off the remainder. A piece of 0x200 bytes is then loaded as 0x240: low byte 0x40,
        // middle byte 0x02.
        u32 c = u32(n) + (e->premature_intr_workaround ? 0x40 : 0);
        esp_write(e, ESP_TCLOW, u8(c));
        esp_write(e, ESP_TCMED, u8(c >> 8));
        e->ops.dma_program(e, sp->scratch.data_ptr, n, out ? 0 : 1);
        esp_trace("DMA|TI --> do_intr_end\n");
        esp_cmd(e, ESP_CMD_DMA | ESP_CMD_TI);
        return do_intr_end;
    }
    // Programmed I/O through the FIFO; the board's mapping made data_ptr a processor address.
    u8* buf = reinterpret_cast<u8*>(uintptr_t(sp->scratch.data_ptr));
    u8 old = bus_phase(e), now = old;
    long left = long(sp->scratch.this_residual);
    esp_trace("hmuch<%d> pio ", int(left));
    e->transfer_size = u32(left);
    esp_write(e, ESP_TCLOW, u8(left));
    esp_write(e, ESP_TCMED, u8(left >> 8));
    long i = 0;
    int fifo = 0, stalls = 0;
    while (left > 0) {
        if (!out) {
            esp_cmd(e, ESP_CMD_TI);
            if (!esp_wait_intr(e, 1000000)) printk("DRQ datain timeout! \n");
            u8 st = esp_read(e, ESP_STATUS);
            now = st & ESP_STAT_PMASK;
            fifo = fifo_count(e);
            // Counts turns in a row that brought no byte. The eleventh ends the loop, as left
            // would not fall any more.
            stalls = fifo ? 0 : stalls + 1;
            esp_trace("\rgot %d st %x ph %x", fifo, st, now);
            // The FIFO is emptied in full, but bytes past the end of the buffer are dropped. left
            // still falls by the full count: with 2 bytes left and 3 received it becomes -1, which
            // is set to 0 after the loop.
            for (int k = 0; k < fifo; k++) {
                u8 b = esp_read(e, ESP_FDATA);
                if (i < long(sp->scratch.this_residual)) buf[i++] = b;
            }
            esp_trace("(%d) ", int(i));
            left -= fifo;
            if (now == ESP_STATP) {
                e->ireg = esp_read(e, ESP_INTRPT);
                break;
            }
        } else {
            // Tops the FIFO up to 8 bytes, counting those that stayed in it: with 3 inside and 20
            // left, 5 go in; with 2 left, 2.
            int c = 8 - fifo < left ? 8 - fifo : int(left);
            for (int k = 0; k < c; k++) esp_write(e, ESP_FDATA, buf[i++]);
            left -= c;
            esp_cmd(e, ESP_CMD_TI);
            if (!esp_wait_intr(e, 1000000)) printk("DRQ dataout timeout!  \n");
            u8 st = esp_read(e, ESP_STATUS);
            now = st & ESP_STAT_PMASK;
            fifo = fifo_count(e);
            esp_trace("\rsent %d st %x ph %x", c - fifo, st, now);
            esp_trace("(%d) ", int(i));
            if (now == ESP_STATP) {
                e->ireg = esp_read(e, ESP_INTRPT);
                break;
            }
        }
        e->ireg = esp_read(e, ESP_INTRPT);
        esp_trace("ir %x ... ", e->ireg);
        if (!left) esp_trace("done! \n");
        if (now != old && i < long(e->transfer_size)) {
            esp_trace("phase change, dropped out with %d done ... ", int(i));
            break;
        }
        if (e->ireg & ESP_INTR_DC) {
            esp_trace("disconnect; %d transferred ... ", int(i));
            break;
        }
        if (e->ireg & ESP_INTR_FDONE) {
            esp_trace("function done; %d transferred ... ", int(i));
            break;
        }
        if (stalls > 10) {
            esp_trace("fifo stall; %d transferred ... ", int(i));
            break;
        }
    }
    esp_trace("\n");
    // Bytes still in the FIFO were taken off left but did not reach the target, so they are added
    // again. If 8 of 20 were loaded and 3 stayed, left goes from 12 to 15 and transfer_size ends
    // as 5.
    if (out) left += fifo;
    if (left < 0) left = 0;
    e->transfer_size -= u32(left);
    return do_work_bus;
}

// Settles a data phase: works out how many bytes crossed the bus, moves data_ptr and this_residual
// by that number, and steps to the next scatter entry when one is used up. It expects
// transfer_size as esp_do_data left it.
int esp_do_data_finale(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    scsi_device* d = sp->device;
    // The direction comes from the recorded phase, because sreg may already show the phase that
    // follows.
    bool in = sp->scratch.phase == in_datain;
    if (e->ops.board_led_off) e->ops.board_led_off(e);
    esp_trace("esp_do_data_finale: ");
    if (in) {
        if (e->sreg & ESP_STAT_PERR) {
            printk("esp%d: data bad parity detected.\n", e->unit);
            e->msg_out[0] = 0x05;
            e->msg_out_len = 1;
        }
        if (e->ops.dma_flush_fifo) e->ops.dma_flush_fifo(e);
    }
    if (e->ops.dma_forget) e->ops.dma_forget(e);
    // Bus service must be the sole interrupt bit. Otherwise the counters are not consulted, and
    // data_ptr and this_residual stay as they are.
    if (e->ireg != ESP_INTR_BSERV) {
        printk("esp%d: !BSERV after data, probably to msgout\n", e->unit);
        return esp_phase_decide(e);
    }
    int fifo = fifo_count(e);
    int ecount = esp_read(e, ESP_TCLOW) | esp_read(e, ESP_TCMED) << 8;
    if (e->premature_intr_workaround) ecount -= 0x40;
    esp_trace("trans_sz=%d, ", int(e->transfer_size));
    // Starts from the whole piece and takes off what did not cross. ESP_STAT_TCNT says the counter
    // ran out, so the remainder matters while that bit is clear; the FIFO matters for data out.
    // For 512 bytes out with 100 in the counter and 4 in the FIFO, 512 - 100 - 4 = 408 were sent.
    int sent = int(e->transfer_size);
    if (!(e->sreg & ESP_STAT_TCNT)) sent -= ecount;
    if (!in) sent -= fifo;
    esp_trace("bytes_sent=%d (ecount=%d, fifocnt=%d), ", sent, ecount, fifo);
    bool bogus = false;
    if (d->sync_max_offset) {
        if (e->revision == ESP100) e->sreg = esp_read(e, ESP_STATUS) & 0x7f;
        // A further data phase with these FIFO signs makes the driver ask for a new agreement. The
        // message is a synchronous transfer request with period 0 and offset 0, which means
        // asynchronous transfer.
        if ((bus_phase(e) == ESP_DIP && fifo == 0) || (bus_phase(e) == ESP_DOP && !(esp_read(e, ESP_FFLAGS) & 0x20))) {
            static const u8 async[] = {0x01, 0x03, 0x01, 0x00, 0x00};
            memcpy(e->msg_out, async, 5);
            e->msg_out_len = 5;
            esp_cmd(e, ESP_CMD_SATN);
            esp_cmd(e, ESP_CMD_MOK);
            bogus = true;
        } else if (!in) {
            // No flush after synchronous data in: the target may already have sent bytes of the
            // next piece into the FIFO, and they would be lost.
            esp_cmd(e, ESP_CMD_FLUSH);
        }
    } else {
        esp_cmd(e, ESP_CMD_FLUSH);
    }
    esp_advance_phase(sp, in_the_dark);
    if (fifo == 1 && !e->premature_intr_workaround && bus_phase(e) == ESP_DOP) {
        printk("esp%d: Premature interrupt, enabling workaround\n", e->unit);
        e->ireg |= ESP_INTR_DC;
    }
    // A negative count makes no sense, so the piece is treated as not moved at all. The 0 also
    // keeps the unsigned sums below from wrapping.
    if (sent < 0) {
        printk("esp%d: yieee, bytes_sent < 0!\n", e->unit);
        printk("esp%d: csz=%d fifocount=%d ecount=%d\n", e->unit, int(e->transfer_size), fifo, ecount);
        printk("esp%d: use_sg=%d ptr=%p this_residual=%d\n", e->unit, sp->use_sg,
               reinterpret_cast<void*>(uintptr_t(sp->scratch.data_ptr)), int(sp->scratch.this_residual));
        printk("esp%d: Forcing async for target %d\n", e->unit, int(sp->target));
        d->slow_handshake = 1;
        d->sync_negotiate = 0;
        sent = 0;
    }
    sp->scratch.data_ptr += u32(sent);
    if (u32(sent) > sp->scratch.this_residual) {
        printk("esp%d: Data transfer overrun.\n", e->unit);
        sp->scratch.this_residual = 0;
    } else {
        sp->scratch.this_residual -= u32(sent);
    }
    if (!bogus) {
        esp_trace("!bogus_data, ");
        // sg_left counts the entries after the current one. Once it and the residual are both 0, a
        // further data phase goes to esp_drain_overrun.
        if (!sp->scratch.this_residual && sp->scratch.sg_left) {
            sp->scratch.sg_left--;
            scsi_sg* sg = reinterpret_cast<scsi_sg*>(uintptr_t(sp->scratch.sg_entry)) + 1;
            sp->scratch.sg_entry = u32(uintptr_t(sg));
            sp->scratch.this_residual = sg->length;
            if (e->ops.map_next_entry) e->ops.map_next_entry(e, sp);
            else sp->scratch.data_ptr = u32(iopa(reinterpret_cast<unsigned long>(sg->address)));
        }
        esp_trace(bus_phase(e) == ESP_DIP || bus_phase(e) == ESP_DOP ? "to more data\n" : "to new phase\n");
        return esp_phase_decide(e);
    }
    printk("esp%d: bogus_data during end of data phase\n", e->unit);
    return do_intr_end;
}

// Sends one command byte by hand. Its interrupt leads to esp_do_cmddone, which judges the phase
// again, and if the target still wants command bytes this runs once more: 4 bytes left take 4 such
// rounds.
int esp_command_phase_step(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    esp_advance_phase(sp, in_cmdend);
    esp_cmd(e, ESP_CMD_FLUSH);
    // A target that asks for more CDB bytes than there are gets no stray memory.
    u8 b = e->slow_command_left ? *e->slow_command_ptr++ : 0;
    if (e->slow_command_left) e->slow_command_left--;
    esp_write(e, ESP_FDATA, b);
    esp_cmd(e, ESP_CMD_TI);
    return do_intr_end;
}

int esp_do_cmddone(esp* e) {
    esp_cmd(e, ESP_CMD_NULL);
    if (e->ireg & ESP_INTR_BSERV) {
        esp_advance_phase(e->current_SC, in_the_dark);
        return esp_phase_decide(e);
    }
    printk("esp%d: in do_cmddone() but didn't get BSERV interrupt.\n", e->unit);
    return do_reset_bus;
}

// Reads the status and message bytes; false when the target stays silent (the bus is then reset).
bool pio_status_bytes(esp* e) {
    if (!esp_wait_intr(e, 500000)) return false;
    e->command_buffer[0] = esp_read(e, ESP_FDATA);
    if (!esp_wait_intr(e, 500000)) return false;
    e->command_buffer[1] = esp_read(e, ESP_FDATA);
    return true;
}

// Has the chip fetch status and message in one sequence, then enters esp_do_status directly. With
// DMA the interrupt may not have come by then, and esp_skip_ahead there arranges the wait.
int esp_status_start(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    esp_cmd(e, ESP_CMD_FLUSH);
    if (e->pio_commands) {
        esp_advance_phase(sp, in_status);
        esp_cmd(e, ESP_CMD_ICCSEQ);
        if (!pio_status_bytes(e)) {
            printk("esp%d: target %d silent in status phase, resetting bus\n", e->unit, int(sp->target));
            return do_reset_bus;
        }
    } else {
        e->command_buffer[0] = e->command_buffer[1] = 0xff;
        esp_write(e, ESP_TCLOW, 2);
        esp_write(e, ESP_TCMED, 0);
        e->ops.dma_init_read(e, e->command_buffer_bus, 2);
        esp_cmd(e, ESP_CMD_DMA | ESP_CMD_ICCSEQ);
        esp_advance_phase(sp, in_status);
    }
    return esp_do_status(e);
}

int esp_do_status(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    if (int r = esp_skip_ahead(e, sp, in_the_dark, in_status); r) return r;
    esp_trace("esp_do_status: ");
    if (e->ireg == ESP_INTR_DC) {
        printk("esp%d: whoops, disconnect\n", e->unit);
        esp_advance_phase(sp, in_the_dark);
        return esp_phase_decide(e);
    }
    esp_trace("ack msg, ");
    esp_cmd(e, ESP_CMD_MOK);
    if (e->ops.dma_fetch_status) e->ops.dma_fetch_status(e, e->command_buffer);
    esp_trace("got something, ");
    u8 message_out = 0;
    // Function done means that both bytes came, bus service alone just the status. A parity error
    // is answered with 0x09, message parity error, in the first case and with 0x05, initiator
    // detected error, in the second.
    if (e->ireg & ESP_INTR_FDONE) {
        esp_trace("got both, ");
        sp->scratch.status_byte = e->command_buffer[0];
        sp->scratch.message_byte = e->command_buffer[1];
        e->last_msg_in = e->msg_in[0] = e->command_buffer[1];
        if (e->sreg & ESP_STAT_PERR) message_out = 0x09;
    } else if (e->ireg == ESP_INTR_BSERV) {
        printk("esp%d: got status only, ", e->unit);
        if (!(e->sreg & ESP_STAT_PERR)) {
            sp->scratch.status_byte = e->command_buffer[0];
            // 0xff fills the place of the missing message, so the test for 0 below cannot take it
            // for command complete.
            sp->scratch.message_byte = 0xff;
        } else {
            message_out = 0x05;
        }
    } else {
        printk("got bolixed\n");
        esp_advance_phase(sp, in_the_dark);
        return esp_phase_decide(e);
    }
    if (!message_out) {
        esp_trace("status=%2x msg=%2x, ", unsigned(sp->scratch.status_byte), unsigned(sp->scratch.message_byte));
        if (sp->scratch.message_byte == 0) {
            esp_trace("and was COMMAND_COMPLETE\n");
            esp_advance_phase(sp, in_freeing);
            return esp_bus_free_step(e);
        }
        printk("esp%d: and _not_ COMMAND_COMPLETE\n", e->unit);
        e->msg_in_len = e->msg_in_count = 1;
        esp_advance_phase(sp, in_msgindone);
        return esp_msgin_done_step(e);
    }
    printk("esp%d: bad parity somewhere mout=%2x\n", e->unit, message_out);
    e->msg_out[0] = message_out;
    e->msg_out_len = e->msg_out_count = 1;
    esp_advance_phase(sp, in_the_dark);
    return esp_phase_decide(e);
}

// Tells whether a bad status may clear the device's sync_negotiate. The opcodes listed are exempt,
// MODE_SENSE just for tape drives (type 1), and a match in either cmnd or saved_cmnd is enough.
bool esp_clear_sync_ok(Scsi_Cmnd* sp) {
    u8 a = sp->cmnd[0], b = sp->saved_cmnd[0];
    if (a == START_STOP || a == TEST_UNIT_READY || b == START_STOP || b == TEST_UNIT_READY) return false;
    if (sp->device->type == 1 && (a == MODE_SENSE || b == MODE_SENSE)) return false;
    return true;
}

// Ends the command after the target left the bus. After an abort (0x06) or device reset (0x0c)
// message, leaving is the expected answer and counts as success; otherwise it is an error. The
// code goes into the host byte, 16 bits up.
int esp_unexpected_disconnect(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    printk("esp%d: Disconnect amidst phases, ", e->unit);
    printk("pphase<%s> cphase<%s>, ", esp_phase_name(sp->scratch.phase), esp_phase_name(sp->scratch.prev_phase));
    if (e->disconnected_SC) esp_cmd(e, ESP_CMD_ESEL);
    if (e->msg_out[0] == 0x06) {
        printk("device abort successful\n");
        esp_advance_phase(sp, in_abortone);
        esp_command_finish(e, DID_ABORT << 16);
    } else if (e->msg_out[0] == 0x0c) {
        printk("device reset successful\n");
        sp->device->sync_max_offset = 0;
        sp->device->sync_min_period = 0;
        sp->device->sync_negotiate = 0;
        esp_advance_phase(sp, in_resetdev);
        esp_command_finish(e, DID_RESET << 16);
    } else {
        printk("device is bolixed\n");
        esp_advance_phase(sp, in_tgterror);
        esp_command_finish(e, DID_ERROR << 16);
    }
    return do_intr_end;
}

int esp_reconnect_failed(esp* e) {
    printk("esp%d: Eieeee, reconnecting unknown command!\n", e->unit);
    printk("QUEUE DUMP\n");
    const char* names[] = {"issue_SC", "current_SC", "disconnected_SC"};
    Scsi_Cmnd* heads[] = {e->issue_SC, e->current_SC, e->disconnected_SC};
    for (int q = 0; q < 3; q++) {
        printk("esp%d: %s[", e->unit, names[q]);
        for (Scsi_Cmnd* c = heads[q]; c; c = esp_link(c)) printk("<%02x,%02x>", unsigned(c->target), unsigned(c->lun));
        printk("]\n");
    }
    return do_reset_bus;
}

} // namespace

// Returns 0 to go on, or the what-next code to stop with.
int esp_skip_ahead(esp* e, Scsi_Cmnd* sp, u8 expected, u8 self) {
    // The expected prev_phase means that the caller was entered straight from the step before, so
    // its interrupt may still be on the way. With another value the snapshot is used as it stands.
    if (sp->scratch.prev_phase != expected) return 0;
    if (e->ops.dma_irq_pending(e)) {
        e->sreg = esp_read(e, ESP_STATUS) & 0x7f;
        e->ireg = esp_read(e, ESP_INTRPT);
        return e->ireg & ESP_INTR_SR ? do_reset_complete : 0;
    }
    // Without this the next entry would match again and wait for an interrupt that has already
    // been delivered.
    sp->scratch.prev_phase = self;
    return do_intr_end;
}

int esp_phase_decide(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    // Disconnect is tested first, since the phase bits mean nothing on a free bus.
    if (e->ireg & ESP_INTR_DC) return esp_unexpected_disconnect(e);
    switch (bus_phase(e)) {
    case ESP_DOP: case ESP_DIP: return esp_do_data(e);
    case ESP_CMDP:
        esp_advance_phase(sp, in_cmdbegin);
        return esp_command_phase_step(e);
    case ESP_STATP: return esp_status_start(e);
    case ESP_MOP:
        esp_advance_phase(sp, in_msgout);
        return esp_msgout_step(e);
    case ESP_MIP:
        esp_advance_phase(sp, in_msgin);
        return esp_msgin_step(e);
    default:
        printk("esp%d: Bizarre bus phase %2x.\n", e->unit, bus_phase(e));
        return do_reset_bus;
    }
}

int esp_bad_state(esp* e) {
    printk("esp%d: command in weird state %2x\n", e->unit, unsigned(e->current_SC->scratch.phase));
    return do_reset_bus;
}

int esp_phase_step(esp* e, u32 phase) {
    switch (phase) {
    case in_datain: case in_dataout: return esp_do_data_finale(e);
    case in_msgin: return esp_msgin_step(e);
    case in_msgincont: return esp_msgin_more_step(e);
    case in_msgindone: return esp_msgin_done_step(e);
    case in_msgout: return esp_msgout_step(e);
    case in_msgoutdone: return esp_msgout_done_step(e);
    case in_cmdbegin: return esp_command_phase_step(e);
    case in_cmdend: return esp_do_cmddone(e);
    case in_status: return esp_do_status(e);
    case in_freeing: return esp_bus_free_step(e);
    case in_the_dark: return esp_phase_decide(e);
    default: return esp_bad_state(e);
    }
}

// Sorts the outcome by the exact set of interrupt bits: reselected by another target, selected, or
// disconnected. Other combinations are logged and reset the bus.
int esp_selection_done(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    scsi_device* d = sp->device;
    int fifo = fifo_count(e);
    // With the bytes loaded through the FIFO, what left the chip is what did not stay in it.
    int sent = e->pio_commands ? int(e->selection_bytes) - fifo : e->ops.dma_sent_count(e, fifo);
    if (e->ops.dma_forget) e->ops.dma_forget(e);
    unsigned target = sp->target & 7;
    // Another target won the bus. This command was not issued, so it goes back to the queue, and
    // current_SC is cleared for the one esp_reconnect_step looks up.
    if (e->ireg == (ESP_INTR_RSEL | ESP_INTR_FDONE)) {
        if (!e->disconnected_SC)
            printk("esp%d: Weird, being reselected but disconnected command queue is empty.\n", e->unit);
        e->negotiating = 0;
        e->current_SC = nullptr;
        sp->scratch.phase = not_issued;
        esp_queue_tail(&e->issue_SC, sp);
        return esp_reconnect_step(e);
    }
    if (e->ireg == (ESP_INTR_FDONE | ESP_INTR_BSERV)) {
        e->targets_present |= u16(1u << target);
        if (e->negotiating) d->sync_negotiate = 1;
        // Up to step 2 no command byte counts as sent; after that, a normal selection has one
        // identify byte to take off. With 7 bytes loaded and the FIFO empty, 6 were sent, a
        // complete six-byte command; with 2 still in the FIFO, 4 were sent and 2 remain.
        switch (e->seqreg) {
        case 0: printk("esp%d: STEP_ASEL for tgt %d\n", e->unit, int(target)); sent = 0; break;
        case 1: case 2: sent = 0; break;
        default: if (sp->scratch.phase == in_slct_norm) sent--; break;
        }
        esp_cmd(e, ESP_CMD_NULL);
        if (!fifo && (!d->sync_max_offset || bus_phase(e) != ESP_DIP)) esp_cmd(e, ESP_CMD_FLUSH);
        if (!e->slow_command) {
            if (sent < 0) sent = 0;
            if (sent != sp->cmd_len) {
                e->slow_command = 1;
                e->slow_command_ptr = sp->cmnd + sent;
                e->slow_command_left = u8(sp->cmd_len - sent);
            }
        }
        esp_advance_phase(sp, in_the_dark);
        return esp_phase_decide(e);
    }
    if (e->ireg == ESP_INTR_DC) {
        if (e->disconnected_SC) esp_cmd(e, ESP_CMD_ESEL);
        // A known target that leaves during an extended message (0x01) is taken to refuse
        // negotiation. The command returns to the head of the queue, keeping its turn, and is
        // started again.
        if ((e->targets_present & (1u << target)) && e->seqreg && e->msg_out[0] == 0x01 &&
            (sp->scratch.phase == in_slct_msg || sp->scratch.phase == in_slct_stop)) {
            e->negotiating = 0;
            printk("esp%d: Failed synchronous negotiation for target %d lun %d\n", e->unit, int(target), int(sp->lun));
            make_async(d);
            e->current_SC = nullptr;
            esp_advance_phase(sp, not_issued);
            esp_queue_head(&e->issue_SC, sp);
            esp_exec_cmd(e);
            return do_intr_end;
        }
        if (e->targets_present & (1u << target)) {
            printk("esp%d: Warning, live target %d not responding to selection.\n", e->unit, int(target));
            esp_command_finish(e, DID_PARITY << 16);
            return do_intr_end;
        }
        printk("esp: selection failure, maybe nobody there?\n");
        printk("esp: target %d lun %d\n", int(target), int(sp->lun));
        esp_command_finish(e, DID_BAD_TARGET << 16);
        return do_intr_end;
    }
    printk("esp%d: Selection failure.\n", e->unit);
    printk("esp%d: Currently -- ", e->unit);
    esp_print_regs(e->ireg, e->sreg, e->seqreg);
    printk("esp%d: New -- ", e->unit);
    read_regs(e);
    esp_print_regs(e->ireg, e->sreg, e->seqreg);
    printk("esp%d: resetting bus\n", e->unit);
    return do_reset_bus;
}

// Ends the command's stay on the bus. last_msg_in decides how: 0x00, command complete, finishes
// it, and 0x04, disconnect, parks it for reselection.
int esp_bus_free_step(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    u32 before = sp->scratch.prev_phase;
    // Right after the status or message step the disconnect may not have arrived yet. On the
    // second entry prev_phase is in_freeing and this is passed over.
    if (before == in_status || before == in_msgindone)
        if (int r = esp_skip_ahead(e, sp, u8(before), in_freeing); r) return r;
    if (e->ireg != ESP_INTR_DC) {
        printk("esp%d: Target will not disconnect\n", e->unit);
        return do_reset_bus;
    }
    e->last_msg_out = 0x08;
    e->msg_out_len = 0;
    scsi_device* d = sp->device;
    unsigned target = sp->target & 7;
    if (e->last_msg_in == 0x00) {
        if (e->disconnected_SC) esp_cmd(e, ESP_CMD_ESEL);
        u32 st = sp->scratch.status_byte;
        if (st != 0x00 && st != 0x02 && (e->targets_present & (1u << target)) && d->sync_negotiate &&
            d->sync_max_offset) {
            printk("esp: Status <%d> for target %d lun %d\n", int(st), int(target), int(sp->lun));
            if (esp_clear_sync_ok(sp)) d->sync_negotiate = 0;
        }
        esp_trace("F<%02x,%02x>", target, unsigned(sp->lun));
        // Status fills bits 0 to 7 and the message bits 8 to 15: check condition (0x02) with
        // message 0x00 gives 0x0002.
        esp_command_finish(e, (sp->scratch.status_byte & 0xff) | (sp->scratch.message_byte & 0xff) << 8);
        return do_intr_end;
    }
    if (e->last_msg_in == 0x04) {
        // Reselection is enabled without looking at the queue, because this command itself is
        // about to wait for it.
        esp_cmd(e, ESP_CMD_ESEL);
        esp_trace("D<%02x,%02x>", target, unsigned(sp->lun));
        esp_queue_tail(&e->disconnected_SC, sp);
        e->current_SC = nullptr;
        if (e->issue_SC) esp_exec_cmd(e);
        return do_intr_end;
    }
    printk("esp%d: last msg not disc and not cmd cmplt.\n", e->unit);
    return do_reset_bus;
}

// Finds the disconnected command that a reselecting target wants to continue and makes it current.
// The FIFO must hold two bytes: the ID bits from the bus, then the identify message.
int esp_reconnect_step(esp* e) {
    int fifo = fifo_count(e);
    u8 bits = fifo == 2 ? esp_read(e, ESP_FDATA) : 0;
    // Exactly one bit besides our own may be set. With our ID 7, 0x88 leaves 0x08, target 3; 0x8c
    // leaves 0x0c, and 0x0c & 0x0b is not 0, so it is refused.
    u8 other = u8(bits & ~e->scsi_id_mask);
    if (fifo != 2 || !(bits & e->scsi_id_mask) || !other || (other & (other - 1))) {
        printk("bad bus bits\n");
        return do_reset_bus;
    }
    int target = 0;
    while (!(other & (1u << target))) target++;
    u8 ident = esp_read(e, ESP_FDATA);
    int lun;
    if (bus_phase(e) != ESP_MIP) {
        printk("target=%2x, bad identify msg\n", target);
        return do_reset_bus;
    }
    // After a parity error lun 0 is taken. Otherwise bit 7 must be set and bit 6 clear: 0x82 means
    // lun 2.
    if (e->sreg & ESP_STAT_PERR) {
        lun = 0;
    } else if ((ident & 0xc0) == 0x80) {
        lun = ident & 7;
    } else {
        printk("target=%2x, bad identify msg\n", target);
        return do_reset_bus;
    }
    esp_trace("R<%02x,%02x>", target, lun);
    esp_cmd(e, ESP_CMD_FLUSH);
    if (e->revision == ESP100 && (esp_read(e, ESP_INTRPT) & ESP_INTR_SR)) return do_reset_bus;
    esp_cmd(e, ESP_CMD_NULL);
    // p points at the link leading to the command, so the head and a later entry are taken out the
    // same way.
    Scsi_Cmnd** p = &e->disconnected_SC;
    while (*p && !((*p)->target == unsigned(target) && (*p)->lun == unsigned(lun)))
        p = reinterpret_cast<Scsi_Cmnd**>(&(*p)->host_private);
    Scsi_Cmnd* sp = *p;
    if (!sp) return esp_reconnect_failed(e);
    *p = esp_link(sp);
    sp->host_private = nullptr;
    // Done before the identify message is accepted below, because that lets the target go on to a
    // data phase.
    esp_load_sync(e, sp);
    e->current_SC = sp;
    esp_cmd(e, ESP_CMD_MOK);
    esp_pointers_restore(e, sp);
    e->negotiating = 0;
    esp_advance_phase(sp, in_the_dark);
    return do_intr_end;
}
