/*
 * Emulates a SCSI controller chip that the host drives through a register pointer, sasr_, and a
 * port onto the register it selects. A command sets activity_, and pump() runs step() as far as
 * the bus and the host allow; bus events, data register accesses and status reads start it again.
 * Outcomes pass through interrupt() into pending_, and raise() shows them one at a time in the
 * status register. watch_ stands for a connected chip with no command running, which reports the
 * target's next request or its departure.
 */
#include "scsi/wd33c93.h"
#include "scsi/scsi_target.h"

namespace ruze {

namespace {

enum : uint8_t {
    r_own_id = 0x00, r_control = 0x01, r_timeout = 0x02, r_cdb = 0x03, r_target_lun = 0x0f, r_phase = 0x10,
    r_count = 0x12, r_dest_id = 0x15, r_source_id = 0x16, r_status = 0x17, r_command = 0x18, r_data = 0x19,
    r_queue_tag = 0x1a, r_aux = 0x1f,
};
enum : uint8_t { asr_int = 0x80, asr_lci = 0x40, asr_bsy = 0x20, asr_dbr = 0x01 };
enum : uint8_t { msg_complete = 0x00, msg_save_pointer = 0x02, msg_restore_pointers = 0x03, msg_disconnect = 0x04 };

// Bit 3 marks the low bits as a bus phase, and callers add the group above it. For a phase
// numbered 3 this is 0x0b, giving 0x1b for a finished transfer, 0x4b for an unexpected phase and
// 0x8b for a new request.
uint8_t phase_code(ScsiPhase p) { return uint8_t(0x08 | (uint8_t(p) & 7)); }

} // namespace

Wd33c93::Wd33c93(ScsiBus& bus, Part part) : bus_(bus), timeline_(bus.timeline()), part_(part) {
    bus_.set_initiator(7, this);
}

// Both callbacks capture this, so neither may outlive the object.
Wd33c93::~Wd33c93() {
    if (raise_event_) timeline_.cancel(raise_event_);
    if (hold_event_) timeline_.cancel(hold_event_);
}

// BSY stays clear while ACK is held after a message byte, since the chip is then waiting for the
// host's next command.
uint8_t Wd33c93::read_asr() {
    return uint8_t((int_ ? asr_int : 0) | (lci_ ? asr_lci : 0) |
                   (activity_ != Activity::none && activity_ != Activity::paused_ack ? asr_bsy : 0) |
                   (dbr_ ? asr_dbr : 0));
}

// The pointer moves on after each access, so a host can set it to 0x12 and reach all three count
// bytes in a row. It stands still on the aux, command and data registers, which are accessed
// repeatedly.
uint8_t Wd33c93::read_scmd() {
    uint8_t r = sasr_;
    uint8_t v = reg_read(r);
    if (r != r_aux && r != r_command && r != r_data) sasr_ = (sasr_ + 1) & 0x1f;
    return v;
}

void Wd33c93::write_scmd(uint8_t v) {
    uint8_t r = sasr_;
    reg_write(r, v);
    if (r != r_aux && r != r_command && r != r_data) sasr_ = (sasr_ + 1) & 0x1f;
}

uint8_t Wd33c93::reg_read(uint8_t r) {
    switch (r) {
    case r_aux: return read_asr();
    case 0x1e: return 0xff;
    case r_queue_tag: return part_ == Part::b ? regs_[r] : 0;
    // Reading the status acknowledges the interrupt. The next queued status is then scheduled, or,
    // with none left, pump() reports a reselection or phase request that had to wait for the host.
    case r_status: {
        uint8_t s = regs_[r_status];
        int_ = lci_ = false;
        update_line();
        if (!pending_.empty() && !raise_event_)
            raise_event_ = timeline_.schedule(timeline_.now() + int_delay, [this] { raise(); });
        else if (pending_.empty()) pump();
        return s;
    }
    case r_data: {
        // Copied first, because pump() may already load the next byte into data_.
        uint8_t v = data_;
        if (dbr_ && scsi_phase_in(phase_)) {
            dbr_ = false;
            pump();
        }
        return v;
    }
    default: return r < 0x1b ? regs_[r] : 0xff;
    }
}

void Wd33c93::reg_write(uint8_t r, uint8_t v) {
    switch (r) {
    case r_status: case 0x1e: case r_aux: return;
    case r_command: return command(v);
    case r_data:
        // During a programmed output transfer this write is the byte the target is waiting for; at
        // other times it just lands in data_.
        if (dbr_ && !scsi_phase_in(phase_) && (activity_ == Activity::transfer || activity_ == Activity::single)) {
            dbr_ = false;
            uint32_t n = left();
            // ATN falls ahead of the last message byte, which tells the target that the message
            // ends there.
            if (phase_ == ScsiPhase::message_out && n == 1) bus_.set_atn(false);
            if (bus_.req() && bus_.phase() == phase_) {
                if (phase_ == ScsiPhase::command) bus_.give(&v, 1);
                else bus_.give_byte(v);
            }
            set_left(n ? n - 1 : 0);
            pump();
        } else {
            data_ = v;
        }
        return;
    default:
        if (r < 0x1b) regs_[r] = v;
        return;
    }
}

void Wd33c93::set_count(uint32_t n) {
    regs_[r_count] = uint8_t(n >> 16);
    regs_[r_count + 1] = uint8_t(n >> 8);
    regs_[r_count + 2] = uint8_t(n);
}

Picoseconds Wd33c93::selection_timeout() const {
    // The period register counts in units of 8192 input clocks; 14 MHz is close enough.
    uint8_t tp = regs_[r_timeout] ? regs_[r_timeout] : 1;
    // A register value of 32 gives 32 * 585 us = 18.72 ms; zero is treated as 1.
    return Picoseconds(tp) * 585'000'000ull;
}

void Wd33c93::command(uint8_t c) {
    regs_[r_command] = c;
    // Must come before held is worked out: the reselection let go here can queue its own
    // interrupt, and the host's command is then refused with LCI, as when both collide.
    release_held_reselect();
    bool held = int_ || !pending_.empty() || raise_event_;
    // Reset and the abort below are accepted even with an interrupt outstanding; other commands
    // are refused until the host has read the status.
    if (c == 0x00) {
        if (raise_event_) timeline_.cancel(raise_event_), raise_event_ = 0;
        pending_.clear();
        int_ = lci_ = dbr_ = watch_ = reselect_pending_ = false;
        activity_ = Activity::none;
        update_line();
        bus_.reset();
        // The own id survives the clearing because its bit 3 selects the advanced features, which
        // the reset status confirms with 0x01 in place of 0x00.
        uint8_t own = regs_[r_own_id];
        for (uint8_t& reg : regs_) reg = 0;
        regs_[r_own_id] = own;
        regs_[r_cdb] = revision;
        last_message_ = 0xff;
        return interrupt(part_ != Part::wd33c93 && (own & 0x08) ? 0x01 : 0x00);
    }
    if (c == 0x01) {
        activity_ = Activity::none;
        dbr_ = watch_ = false;
        if (bus_.selecting()) bus_.abandon_selection();
        return interrupt(0x22);
    }
    if (held) {
        lci_ = true;
        return;
    }
    switch (c & 0x7f) {
    case 0x02: bus_.set_atn(true); return;
    // Ends the pause after a message byte. Until this command arrives the target's next phase is
    // not reported.
    case 0x03:
        if (activity_ != Activity::paused_ack) return;
        activity_ = Activity::none;
        watch_ = true;
        return pump();
    case 0x04: activity_ = Activity::none; watch_ = false; return;
    case 0x06: case 0x08: {
        watch_ = false;
        activity_ = c == 0x06 ? Activity::select : Activity::sat;
        if (c == 0x08 && regs_[r_phase] != 0) return pump();   // resumed on the connected target
        if (reselect_pending_) {   // a target already holds the bus for us: no selection
            activity_ = Activity::none;
            return pump();
        }
        if (!bus_.is_free()) return;   // arbitration waits for the bus
        last_message_ = 0xff;
        regs_[r_phase] = 0;
        // Works once: this selection does not reach the bus, and activity_, and with it BSY, stays
        // set with no interrupt to follow.
        if (stuck_select_) {
            stuck_select_ = false;
            return;
        }
        // When the target does not answer at once, the outcome arrives later through bus_event(),
        // where a timeout becomes status 0x42.
        if (!bus_.select(regs_[r_dest_id] & 7, true, selection_timeout())) return;
        if (c == 0x06) {
            activity_ = Activity::none;
            watch_ = true;
            return interrupt(0x11);
        }
        regs_[r_phase] = 0x10;
        return pump();
    }
    case 0x20: case 0x21:
        if (!bus_.req()) return;
        // Bit 7 of the command asks for a single byte. The phase is latched here so that
        // transfer_step() can notice when the target moves to another one.
        activity_ = (c & 0x80) ? Activity::single : Activity::transfer;
        single_left_ = 1;
        phase_ = bus_.phase();
        dbr_ = false;
        return pump();
    default: return;
    }
}

// An interrupt ends the current activity, except for a held ACK, which has to last until the
// host's command 0x03.
void Wd33c93::interrupt(uint8_t status) {
    if (activity_ != Activity::paused_ack) activity_ = Activity::none;
    pending_.push_back(status);
    if (!int_ && !raise_event_)
        raise_event_ = timeline_.schedule(timeline_.now() + int_delay, [this] { raise(); });
}

void Wd33c93::raise() {
    raise_event_ = 0;
    // A status the host has not read yet is not overwritten; the rest of the queue waits for
    // reg_read() to schedule it.
    if (pending_.empty() || int_) return;
    regs_[r_status] = pending_.front();
    pending_.pop_front();
    int_ = true;
    update_line();
}

void Wd33c93::update_line() {
    if (on_irq) on_irq(int_);
}

void Wd33c93::bus_event(Event e) {
    switch (e) {
    case Event::selection_timeout:
        if (activity_ == Activity::select || activity_ == Activity::sat) interrupt(0x42);
        return;
    case Event::request: pump(); return;
    case Event::reselected:
        reselect_pending_ = true;
        // Holds the news back until the host's next command or until late_reselect_hold has
        // passed, whichever comes first.
        if (late_reselect_) {
            reselect_held_ = true;
            hold_event_ = timeline_.schedule(timeline_.now() + late_reselect_hold, [this] {
                hold_event_ = 0;
                release_held_reselect();
            });
            return;
        }
        pump();
        return;
    }
}

void Wd33c93::release_held_reselect() {
    if (!reselect_held_) return;
    // Cleared before pump(), since step() refuses to report a reselection while it is still held.
    reselect_held_ = false;
    if (hold_event_) timeline_.cancel(hold_event_), hold_event_ = 0;
    pump();
}

// A call made from within step() asks for another round through again_, so a change that came
// after step() had looked is not lost.
void Wd33c93::pump() {
    if (pumping_) {
        again_ = true;
        return;
    }
    pumping_ = true;
    do {
        again_ = false;
        step();
    } while (again_);
    pumping_ = false;
}

void Wd33c93::step() {
    for (unsigned guard = 0; guard < 1u << 20; guard++) {
        bool more = false;
        switch (activity_) {
        case Activity::sat: more = sat_step(); break;
        case Activity::transfer: case Activity::single: more = transfer_step(); break;
        case Activity::none:
            if (reselect_pending_) {
                if (reselect_held_) return;
                if (int_ || !pending_.empty() || raise_event_) return;   // told once the host has looked
                reselected();
                return;
            }
            if (!watch_ || int_ || !pending_.empty() || raise_event_) return;
            if (bus_.phase() == ScsiPhase::bus_free) {
                watch_ = false;
                // Leaving after COMMAND COMPLETE or DISCONNECT is an expected departure, 0x85;
                // without such a message it is reported as 0x41.
                interrupt(last_message_ == msg_complete || last_message_ == msg_disconnect ? 0x85 : 0x41);
            } else if (bus_.req()) {
                watch_ = false;
                interrupt(uint8_t(0x80 | phase_code(bus_.phase())));
            }
            return;
        default: return;
        }
        if (!more) return;
    }
}

void Wd33c93::reselected() {
    int id = bus_.connected_id();
    if (id < 0) {
        reselect_pending_ = false;
        return;
    }
    bool advanced = part_ != Part::wd33c93 && (regs_[r_own_id] & 0x08);
    // reselect_pending_ is still set here, so the request event for the message byte brings
    // control back.
    if (advanced && !(bus_.req() && bus_.phase() == ScsiPhase::message_in)) return;   // wait for the IDENTIFY
    reselect_pending_ = false;
    // Bit 7 is the host's own setting and is kept, bit 3 marks the id as valid: id 3 turns 0x80
    // into 0x8b.
    regs_[r_source_id] = uint8_t((regs_[r_source_id] & 0x80) | 0x08 | (id & 7));
    last_message_ = 0xff;
    if (advanced) {
        data_ = bus_.take_byte();
        regs_[r_target_lun] = uint8_t(0x80 | (data_ & 7));
        // Has to be set before interrupt(), which would otherwise leave the chip idle with no ACK
        // to negate.
        activity_ = Activity::paused_ack;
        phase_ = ScsiPhase::message_in;
        interrupt(0x81);
    } else {
        watch_ = true;
        interrupt(0x80);
    }
}

// Moves data while the latched phase lasts and count remains. With dbr_ set it waits for the host;
// data phases in DMA mode go through the dma callback instead, which may move part of the count at
// a time.
bool Wd33c93::transfer_step() {
    bool single = activity_ == Activity::single;
    bool in = scsi_phase_in(phase_);
    uint32_t left = this->left();
    ScsiPhase now = bus_.phase();
    if (now == ScsiPhase::bus_free) {
        dbr_ = false;
        interrupt(last_message_ == msg_complete || last_message_ == msg_disconnect ? 0x85 : 0x41);
        return false;
    }
    if (dbr_) return false;   // the host has a byte to take or to give
    if (left && now == phase_) {
        if (!bus_.req()) return false;
        if (dma_mode() && !single && (phase_ == ScsiPhase::data_in || phase_ == ScsiPhase::data_out)) {
            size_t n = dma ? dma(bus_, in, left) : 0;
            if (!n) return false;   // the board's DMA has not started
            set_count(uint32_t(left - n));
            return true;
        }
        if (in) {
            data_ = bus_.take_byte();
            if (phase_ == ScsiPhase::message_in) last_message_ = data_;
            set_left(left - 1);
            dbr_ = true;
            if (phase_ == ScsiPhase::message_in) {
                // ACK stays asserted until negate ACK: the host may answer with ATN first.
                activity_ = Activity::paused_ack;
                interrupt(0x20);
            }
            return false;
        }
        dbr_ = true;   // the host writes the next byte
        return false;
    }
    // The count has run out or the phase has changed. The report waits for REQ, and its group
    // tells the two apart: 0x10 with nothing left, 0x40 with bytes still to go.
    if (!bus_.req()) return false;
    interrupt(uint8_t((left ? 0x40 : 0x10) | phase_code(now)));
    return false;
}

// Runs a whole command without the host's help. The phase register records how far it got, so the
// host can see where it stopped and issue command 0x08 again to go on from there.
bool Wd33c93::sat_step() {
    uint8_t& phase = regs_[r_phase];
    ScsiPhase now = bus_.phase();
    if (now == ScsiPhase::bus_free) {
        // The bus also counts as free while a selection is still being tried, which must not be
        // taken for a disconnection.
        if (bus_.selecting()) return false;
        // 0x60 was set by COMMAND COMPLETE and 0x42 by DISCONNECT; at any other point the target
        // has left without notice.
        interrupt(phase == 0x60 ? 0x16 : phase == 0x42 ? 0x85 : 0x41);
        return false;
    }
    if (!bus_.req()) return false;
    switch (now) {
    case ScsiPhase::message_out:
        // IDENTIFY goes out once; a target that asks for another message afterwards is left to the
        // host.
        if (phase >= 0x20) break;
        bus_.set_atn(false);
        bus_.give_byte(uint8_t(0x80 | (regs_[r_source_id] & 0x80 ? 0x40 : 0) | (regs_[r_target_lun] & 7)));
        phase = 0x20;
        return true;
    case ScsiPhase::command: {
        if (phase >= 0x30 + 12) break;
        unsigned len = regs_[r_own_id] & 0x0f;
        // The own id register may give a length from 6 to 12; any other value leaves the length to
        // the opcode.
        if (len < 6 || len > 12) len = scsi_cdb_length(regs_[r_cdb]);
        if (len > 12) len = 12;
        unsigned sent = phase >= 0x30 ? phase - 0x30 : 0;
        if (sent >= len) break;   // the target wants more CDB than there is
        if (!bus_.give(&regs_[r_cdb + sent], 1)) return false;
        // The phase counts the CDB bytes sent, so after six of them it reads 0x36, and the next
        // pass gets its position from there.
        phase = uint8_t(0x30 + sent + 1);
        return true;
    }
    case ScsiPhase::data_in: case ScsiPhase::data_out: {
        phase = 0x45;
        bool in = now == ScsiPhase::data_in;
        bool expect_in = regs_[r_dest_id] & 0x40;
        uint32_t left = count();
        // Stops for the host when the count is used up, DMA is off, or the direction differs from
        // bit 6 of the destination id.
        if (!left || !dma_mode() || in != expect_in) break;
        size_t n = dma ? dma(bus_, in, left) : 0;
        if (!n) return false;
        set_count(uint32_t(left - n));
        return true;
    }
    case ScsiPhase::status:
        regs_[r_target_lun] = bus_.take_byte();
        phase = 0x50;
        return true;
    case ScsiPhase::message_in: {
        // Peeked and not taken, so that a message the chip does not handle is still on the bus for
        // the host to read.
        uint8_t m = bus_.peek_byte();
        if (m >= 0x80 && phase >= 0x43) {   // IDENTIFY on a resumed reselection
            bus_.take_byte();
            phase = 0x44;
            return true;
        }
        if (m != msg_complete && m != msg_save_pointer && m != msg_disconnect && m != msg_restore_pointers) break;
        bus_.take_byte();
        last_message_ = m;
        // SAVE POINTERS stops the sequence so that the host can note its DMA position; the nonzero
        // phase lets the next 0x08 resume without a new selection.
        if (m == msg_save_pointer) {
            phase = 0x41;
            interrupt(0x21);
            return false;
        }
        phase = m == msg_complete ? 0x60 : m == msg_disconnect ? 0x42 : 0x45;
        return true;
    }
    default: break;
    }
    // Cases that broke out of the switch end here: the target wants something this sequence cannot
    // provide, and the status names the phase.
    interrupt(uint8_t(0x40 | phase_code(now)));
    return false;
}

} // namespace ruze
