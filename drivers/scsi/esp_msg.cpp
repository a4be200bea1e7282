// The 53C9x message phases: messages in and out, and synchronous transfer negotiation.
#include "esp.h"
#include <tavek/kernel.h>

namespace {

// Only builds the message: 01 03 01, then the period in units of 4 ns and the offset. Callers
// return 0x01 afterwards, which tells esp_msgin_done_step that msg_out is already filled. An
// offset of 0 asks for asynchronous transfers.
void sdtr(esp* e, u8 period, u8 offset) {
    e->msg_out[0] = 0x01, e->msg_out[1] = 0x03, e->msg_out[2] = 0x01;
    e->msg_out[3] = period, e->msg_out[4] = offset;
    e->msg_out_len = 5;
}

u8 fast_bit(esp* e) { return e->revision == FAS100A ? 0x02 : 0x10; }

// Returns 0 when no answer is due, otherwise the one-byte message that esp_msgin_done_step sends
// back.
int esp_single_byte_message(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    u8 m = e->msg_in[0];
    e->last_msg_in = m;
    if (m & 0x80) {
        printk("esp%d: target sends identify amidst phases\n", e->unit);
        esp_advance_phase(sp, in_the_dark);
        return 0;
    }
    if (m == 0x01 || (m >= 0x20 && m <= 0x2f)) {
        // These messages have at least one more byte. The raised length makes the next pass
        // through esp_msgin_done_step append to msg_in instead of starting over.
        e->msg_in_len = 2;
        esp_advance_phase(sp, in_msgincont);
        return 0;
    }
    esp_advance_phase(sp, in_the_dark);
    switch (m) {
    // The phase is written directly so that prev_phase stays as esp_advance_phase left it; the
    // last test in esp_msgin_done_step needs in_msgindone there to go on to the bus-free step.
    case 0x00: case 0x04: sp->scratch.phase = in_freeing; return 0;
    case 0x02: esp_pointers_save(e, sp); return 0;
    case 0x03:
        if (e->slow_command) {
            // A command fed byte by byte has its own position, which must go back to the first
            // byte along with the data pointers.
            e->slow_command_left = sp->cmd_len;
            e->slow_command_ptr = sp->cmnd;
        }
        esp_pointers_restore(e, sp);
        return 0;
    case 0x07:
        printk("msg reject, ");
        // last_msg_out is set by esp_msgout_done_step; 0x01 means the rejected message was an
        // extended one, so the device falls back to asynchronous and both negotiations count as
        // settled.
        if (e->last_msg_out == 0x01) {
            printk("got reject, was trying nego, clearing sync/WIDE\n");
            sp->device->sync_negotiate = sp->device->wide_negotiate = 1;
            sp->device->sync_max_offset = sp->device->sync_min_period = 0;
            return 0;
        }
        printk("not sync nego, sending ABORT\n");
        return 0x06;
    case 0x08: printk("esp%d: target %d sends a nop\n", e->unit, int(sp->target)); return 0;
    default: printk("esp%d: msg %02x which we don't know about\n", e->unit, m); return 0x07;
    }
}

void esp_sync_report(esp* e, unsigned target) {
    u8 p = e->msg_in[3], o = e->msg_in[4];
    if (!o) {
        printk("<6>esp%d: target %d asynchronous\n", e->unit, target);
        return;
    }
    // Period 25 gives 100 ns and prints 10.00MHz as FAST; period 50 gives 200 ns and prints
    // 5.00MHz as synchronous. A period of 0 would divide by zero, hence the test.
    u32 t = 4u * p;
    u32 f = t ? 1000000000u / t : 0;
    printk("<6>esp%d: target %d ", e->unit, target);
    printk("[period %dns offset %d %d.%02dMHz ", int(t), int(o), int(f / 1000000), int((f % 1000000) / 10000));
    printk("%s SCSI%s]\n", t <= 199 ? "FAST" : "synchronous", t <= 199 ? "-II" : "");
}

// Runs once the whole message is in msg_in. Returns 0 for no answer, 0x07 to reject, or 0x01 when
// sdtr() has already put the answer in msg_out.
int esp_multi_byte_message(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    scsi_device* d = sp->device;
    unsigned target = sp->target & 7;
    esp_trace("chk multibyte msg: ");
    bool from_target = false;
    // An SDTR or WDTR whose length byte does not fit it would be read from stale bytes.
    if ((e->msg_in[2] == 0x01 && e->msg_in[1] != 3) || (e->msg_in[2] == 0x03 && e->msg_in[1] != 2)) {
        esp_advance_phase(sp, in_the_dark);
        return 0x07;
    }
    switch (e->msg_in[2]) {
    case 0x01: {
        u8 p = e->msg_in[3], o = e->msg_in[4];
        esp_trace("is sync nego response, ");
        // With negotiating set this is the answer to our own request. Otherwise the target opened
        // the exchange and must get an SDTR back, which from_target remembers.
        if (!e->negotiating) {
            printk("target jumps the gun, ");
            from_target = true;
            if (d->sync_negotiate || d->slow_handshake) {
                printk("forcing to async, ");
                sdtr(e, 0, 0);
                d->sync_negotiate = 1;
                e->negotiating = 1;
                printk("esp%d: hoping for msgout\n", e->unit);
                esp_advance_phase(sp, in_the_dark);
                return 0x01;
            }
        }
        esp_trace("examining sdtr, ");
        if (o > 15) {
            printk("offset too big %2x, ", o);
            printk("sending back new offset\n");
            // Counter-offer with the target's period kept. No chip register is touched until an
            // offset of 15 or less arrives.
            sdtr(e, p, 15);
            return 0x01;
        }
        if (o) {
            u8 s;
            if (p > e->max_period) {
                printk("period too long %2x, ", p);
                sdtr(e, 0, 0);
                printk("hoping for msgout\n");
                esp_advance_phase(sp, in_the_dark);
                return 0x01;
            }
            if (p < e->min_period) {
                printk("period too short %2x, ", p);
                // The target can go faster than the chip, so the period is raised to the chip's
                // minimum; an answer sent further down carries this raised value.
                p = u8(e->min_period);
                s = e->revision <= ESP236 ? 5 : 4;
            } else {
                esp_trace("period is ok, ");
                u32 cycle = e->clock_cycle_ps / 1000;
                // Clock ticks per transfer, rounded up so the bus never runs faster than agreed.
                // With a 25 ns clock, period 31 (124 ns) gives 5 ticks, and period 50 (200 ns)
                // gives 8, lowered to 7 on chips after ESP236.
                s = u8((4u * p + cycle - 1) / cycle);
                if (s && e->revision > ESP236 && p > 49) s--;
            }
            d->sync_min_period = s & 0x1f;
            // The offset is at most 15 here, so it fills the low four bits and the delay bits are
            // merged into the same register value.
            d->sync_max_offset = u8(o | e->read_assert_delay);
            if (e->revision > ESP236) {
                // Periods up to 49, below 200 ns, need the fast bit. config3 is kept per target,
                // so other targets' settings are unaffected.
                if (p > 49) e->config3[target] &= u8(~fast_bit(e));
                else e->config3[target] |= fast_bit(e);
                e->last_cfg3 = e->config3[target];
                esp_write(e, ESP_CFG3, e->last_cfg3);
            }
            e->last_soff = d->sync_max_offset;
            esp_write(e, ESP_SOFF, e->last_soff);
            e->last_stp = d->sync_min_period;
            esp_write(e, ESP_SPER, e->last_stp);
            esp_trace("soff=%2x stp=%2x cfg3=%2x\n", d->sync_max_offset, d->sync_min_period, e->config3[target]);
            e->negotiating = 0;
        } else if (d->sync_max_offset) {
            printk("unaccaptable sync nego, forcing async\n");
            // An offset of 0 ends an earlier synchronous agreement, so the device fields, the chip
            // registers and their last_ copies are all cleared together.
            d->sync_max_offset = d->sync_min_period = 0;
            e->last_soff = e->last_stp = 0;
            esp_write(e, ESP_SOFF, 0);
            esp_write(e, ESP_SPER, 0);
            if (e->revision > ESP236) {
                e->config3[target] &= u8(~fast_bit(e));
                e->last_cfg3 = e->config3[target];
                esp_write(e, ESP_CFG3, e->last_cfg3);
            }
        }
        esp_sync_report(e, target);
        esp_trace("chk multibyte msg: sync is known, ");
        d->sync_negotiate = 1;
        if (from_target) {
            printk("esp%d: sending sdtr back, hoping for msgout\n", e->unit);
            sdtr(e, p, o);
            esp_advance_phase(sp, in_the_dark);
            return 0x01;
        }
        esp_trace("returning zero\n");
        esp_advance_phase(sp, in_the_dark);
        return 0;
    }
    case 0x03:
        printk("esp%d: AIEEE wide msg received\n", e->unit);
        esp_advance_phase(sp, in_the_dark);
        return 0x07;
    case 0x00:
        printk("esp%d: rejecting modify data ptr msg\n", e->unit);
        esp_advance_phase(sp, in_the_dark);
        return 0x07;
    default:
        esp_advance_phase(sp, in_the_dark);
        return 0;
    }
}

} // namespace

int esp_msgin_step(esp* e) {
    // Stale bytes must go first, because esp_msgin_done_step accepts the FIFO only when it holds
    // exactly one byte.
    esp_cmd(e, ESP_CMD_FLUSH);
    if (e->revision == ESP100) esp_cmd(e, ESP_CMD_NULL);
    esp_cmd(e, ESP_CMD_TI);
    e->msg_in_count = 0;
    e->msg_in_len = 1;
    esp_advance_phase(e->current_SC, in_msgindone);
    return do_work_bus;
}

// Fetches one further byte. msg_in_count and msg_in_len are left alone so that the byte is
// appended to the message in progress.
int esp_msgin_more_step(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    if (!(e->ireg & ESP_INTR_BSERV)) {
        esp_advance_phase(sp, in_the_dark);
        return do_phase_determine;
    }
    if ((e->sreg & ESP_STAT_PMASK) == ESP_MIP) {
        esp_cmd(e, ESP_CMD_TI);
        esp_advance_phase(sp, in_msgindone);
        return do_intr_end;
    }
    printk("esp%d: message in mis-carriage.\n", e->unit);
    esp_advance_phase(sp, in_the_dark);
    return do_phase_determine;
}

// Takes in one byte, then either waits for more, acts on the complete message or prepares an
// answer. msg_in_len is the length known so far: 1, then 2, then the full extended length.
int esp_msgin_done_step(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    if (int r = esp_skip_ahead(e, sp, in_msgin, in_msgindone); r) return r;
    int reply = 0;
    bool have = false;
    u8 m = 0;
    if (sp->scratch.prev_phase == in_status) {
        // After the status phase the message byte is already in msg_in, so the FIFO is not read.
        m = e->msg_in[0];
        have = true;
    } else if (e->ireg & ESP_INTR_DC) {
        esp_advance_phase(sp, in_the_dark);
        return do_work_bus;
    } else if (e->msg_in_len && (e->sreg & ESP_STAT_PERR)) {
        esp_cmd(e, ESP_CMD_FLUSH);
        reply = 0x09;
    } else if ((esp_read(e, ESP_FFLAGS) & 0x1f) != 1) {
        esp_cmd(e, ESP_CMD_FLUSH);
        reply = 0x05;
    } else if (!e->msg_in_len) {
        // A length of 0 follows an answer: the rest of that message is read and dropped.
        m = esp_read(e, ESP_FDATA);
        esp_advance_phase(sp, in_msgincont);
    } else {
        m = esp_read(e, ESP_FDATA);
        // The buffer is 16 bytes and the length byte admits at most 14: never past it.
        if (e->msg_in_count < sizeof e->msg_in) e->msg_in[e->msg_in_count++] = m;
        have = true;
    }
    if (!reply && have && e->msg_in_len) {
        if (e->msg_in_count < e->msg_in_len) {
            esp_advance_phase(sp, in_msgincont);
        } else if (e->msg_in_len == 1) {
            reply = esp_single_byte_message(e);
        } else if (e->msg_in_len == 2) {
            if (e->msg_in[0] == 0x01 && m + 2 <= 14) {
                // The second byte of an extended message counts the bytes after it: 3 for an SDTR
                // gives 5 in all. Counts above 12 are rejected, as are two-byte messages of other
                // kinds.
                e->msg_in_len = u8(m + 2);
                esp_advance_phase(sp, in_msgincont);
            } else {
                reply = 0x07;
            }
        } else {
            reply = esp_multi_byte_message(e);
        }
    }
    if (reply) {
        if (reply != 0x01) {
            e->msg_out_len = 1;
            e->msg_out[0] = u8(reply);
        }
        // Attention has to be raised before the byte is accepted below, or the target could move
        // on without fetching the answer.
        esp_cmd(e, ESP_CMD_SATN);
        esp_advance_phase(sp, in_the_dark);
        e->msg_in_len = 0;
    }
    // The status is read again because the phase may have changed; both message phases have these
    // two bits set.
    e->sreg = esp_read(e, ESP_STATUS) & 0x7f;
    if ((e->sreg & 0x06) == 0x06) esp_cmd(e, ESP_CMD_MOK);
    if (sp->scratch.prev_phase == in_msgindone && sp->scratch.phase == in_freeing) return esp_bus_free_step(e);
    return do_intr_end;
}

int esp_msgout_step(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    esp_cmd(e, ESP_CMD_FLUSH);
    switch (e->msg_out_len) {
    case 1:
        esp_write(e, ESP_FDATA, e->msg_out[0]);
        esp_cmd(e, ESP_CMD_TI);
        break;
    case 2: case 4: case 5:
        // Lengths 4 and 5 are the wide and synchronous requests; the mark makes
        // esp_multi_byte_message treat the target's SDTR as an answer.
        if (e->msg_out_len != 2) e->negotiating = 1;
        if (e->pio_commands) {
            for (unsigned i = 0; i < e->msg_out_len; i++) esp_write(e, ESP_FDATA, e->msg_out[i]);
            esp_cmd(e, ESP_CMD_TI);
        } else {
            for (unsigned i = 0; i < e->msg_out_len; i++) e->command_buffer[i] = e->msg_out[i];
            e->ops.dma_program(e, e->command_buffer_bus, e->msg_out_len, 0);
            // The transfer count must be in place before the DMA command, which loads it; five
            // bytes at most fit the low register.
            esp_write(e, ESP_TCLOW, e->msg_out_len);
            esp_write(e, ESP_TCMED, 0);
            esp_cmd(e, ESP_CMD_DMA | ESP_CMD_TI);
        }
        break;
    default:
        printk("bogus msgout sending NOP\n");
        // The target is asking for a message and none of a usable length is queued, so a
        // no-operation is sent.
        e->msg_out[0] = 0x08;
        esp_write(e, ESP_FDATA, 0x08);
        e->msg_out_len = 1;
        esp_cmd(e, ESP_CMD_TI);
        break;
    }
    esp_advance_phase(sp, in_msgoutdone);
    return do_intr_end;
}

int esp_msgout_done_step(esp* e) {
    Scsi_Cmnd* sp = e->current_SC;
    if (e->msg_out_len > 1 && e->ops.dma_fence) e->ops.dma_fence(e);
    if (!(e->ireg & ESP_INTR_DC)) {
        esp_cmd(e, ESP_CMD_NULL);
        switch (e->sreg & ESP_STAT_PMASK) {
        case ESP_DIP: break;
        case ESP_MOP:
            printk("esp%d: still in msgout, parity error assumed\n", e->unit);
            if (e->msg_out_len > 1) esp_cmd(e, ESP_CMD_SATN);
            // msg_out and its length are kept, so the same message goes out again.
            esp_advance_phase(sp, in_msgout);
            return do_work_bus;
        default:
            if (!(esp_read(e, ESP_FFLAGS) & 0x1f) && !sp->device->sync_max_offset) esp_cmd(e, ESP_CMD_FLUSH);
            break;
        }
    }
    if (e->msg_out[2] == 0x01 && e->msg_out[4] == 0x01) e->negotiating = 1;
    // Kept for a later reject, which does not say which message it refers to.
    e->last_msg_out = e->msg_out[0];
    e->msg_out_len = 0;
    esp_advance_phase(sp, in_the_dark);
    return esp_phase_decide(e);
}
