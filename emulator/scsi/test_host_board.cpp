/*
 * Runs SCSI commands for a guest that programs it through registers, one at a time, as initiator
 * on a bus of its own. A write to reg_go makes go() check the registers and gather the buffer into
 * segments_; start() then selects the target, and bus events drive pump() and step() through
 * whatever phases the target chooses. When the bus goes free, bus_went_free() turns the last
 * status and message into a result, ended() may fetch sense data first, and finish() fills the
 * result registers and schedules the interrupt. busy_ spans all of this, done_event_ marks a
 * command that has ended but is not yet signalled, and ending_ tells which abort or reset decides
 * the outcome.
 */
#include "scsi/test_host_board.h"
#include <algorithm>
#include <cstdio>
#include "board/physical_bus.h"
#include "scsi/scsi_target.h"

namespace ruze {

using namespace scsi_test_host;

namespace {

enum : uint8_t { msg_complete = 0x00, msg_extended = 0x01, msg_save_pointer = 0x02, msg_restore_pointers = 0x03,
                 msg_disconnect = 0x04, msg_initiator_error = 0x05, msg_abort = 0x06, msg_reject = 0x07,
                 msg_nop = 0x08, msg_device_reset = 0x0c };
constexpr unsigned pump_limit = 1u << 20;   // steps of one command before the board gives up on a target

} // namespace

ScsiTestHost::ScsiTestHost(const AutoConfigRom& rom, uint32_t address, unsigned index, Timeline& timeline)
    : ZorroBoard(rom, address, board_size), index_(index), timeline_(timeline), bus_(timeline) {
    bus_.set_initiator(own_id, this);
}

ScsiTestHost::~ScsiTestHost() {
    if (done_event_) timeline_.cancel(done_event_);
    if (abort_event_) timeline_.cancel(abort_event_);
}

// Until this runs memory_ is null, and go() ends an otherwise valid command that has a buffer with
// result_dma_error.
void ScsiTestHost::attach(PhysicalBus& bus) {
    memory_ = &bus;
    bus.map_device(address(), size(), this, name());
}

std::string ScsiTestHost::name() const {
    char text[40];
    snprintf(text, sizeof text, "SCSI test host %u", index_);
    return text;
}

uint32_t ScsiTestHost::reg(uint32_t offset) const {
    switch (offset) {
    case reg_id: return id_value;
    case reg_version: return version_value;
    case reg_host_id: return own_id | bus_ids << 8;
    case reg_control: return control_;
    // The interrupt bit here ignores control_irq_enable, so a guest can poll for completion with
    // the interrupt line switched off.
    case reg_status: return (busy_ ? status_busy : 0) | (int_status_ & 7 ? status_int : 0);
    case reg_target: return target_;
    case reg_lun: return lun_;
    case reg_cdb_len: return cdb_len_;
    case reg_flags: return flags_;
    case reg_buf_addr: return buf_addr_;
    case reg_buf_len: return buf_len_;
    case reg_result: return result_;
    case reg_scsi_status: return scsi_status_;
    case reg_message: return message_;
    case reg_transferred: return transferred_;
    case reg_residual: return residual_;
    case reg_sense_len: return sense_len_;
    case reg_int_status: return int_status_;
    default: break;
    }
    auto word = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    if (offset >= reg_cdb && offset < reg_cdb + cdb_.size()) return word(&cdb_[offset - reg_cdb]);
    if (offset >= reg_sense && offset < reg_sense + sense_.size()) return word(&sense_[offset - reg_sense]);
    return 0xffffffff;
}

// The first byte of a word is its top byte. A read that would cross into the next word returns all
// ones of its own width, for example 0xffff for two bytes at offset 3.
uint32_t ScsiTestHost::read(uint32_t offset, unsigned size) {
    // Narrow reads pick their bytes out of the word; none may cross into the next one.
    if ((offset & 3) + size > 4) return size == 4 ? 0xffffffff : (1u << (8 * size)) - 1;
    uint32_t v = reg(offset & ~3u);
    // A full word must leave here, since the mask below would shift a 32-bit value by 32, which is
    // undefined.
    if (size == 4) return v;
    // A one-byte read at offset 1 shifts by 8 * (4 - 1 - 1) = 16 and so returns bits 16 to 23.
    unsigned shift = 8 * (4 - size - (offset & 3));
    return (v >> shift) & ((1u << (8 * size)) - 1);
}

// The CDB window takes writes of any width that fit inside it; other registers accept aligned
// 32-bit writes and drop the rest.
void ScsiTestHost::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= reg_cdb && offset + size <= reg_cdb + cdb_.size()) {
        if (busy_) return;
        // The high byte goes first: a 16-bit write of 0x1234 stores 0x12 and then 0x34.
        for (unsigned i = 0; i < size; i++) cdb_[offset - reg_cdb + i] = uint8_t(value >> (8 * (size - 1 - i)));
        return;
    }
    if (size != 4 || (offset & 3)) return;
    set_reg(offset, value);
}

// The first switch holds what must work during a command, such as acknowledge, abort and reset.
// The registers in the second one describe the command and are frozen while it runs.
void ScsiTestHost::set_reg(uint32_t offset, uint32_t v) {
    switch (offset) {
    case reg_control: control_ = v & 0xf; update(); return;
    // Writing ones clears those bits: with int_status_ at 5, acknowledging 1 leaves 4, and an
    // enabled line stays up.
    case reg_int_ack: int_status_ &= ~v; update(); return;
    case reg_go: if (v & 1) go(); return;
    case reg_reset: if (v & 1) bus_reset(); return;
    case reg_abort: if (v & 1) abort_command(msg_abort, result_aborted); return;
    case reg_device_reset: device_reset(v & 15); return;
    default: break;
    }
    // lun_ and flags_ are read again in mid-command by ended(), data_in() and data_out(), so they
    // must hold still until busy_ drops.
    if (busy_) return;
    switch (offset) {
    case reg_target: target_ = v; break;
    case reg_lun: lun_ = v; break;
    case reg_cdb_len: cdb_len_ = v; break;
    case reg_flags: flags_ = v & 3; break;
    case reg_buf_addr: buf_addr_ = v; break;
    case reg_buf_len: buf_len_ = v; break;
    default: break;
    }
}

// The line is a level worked out from control_ and int_status_, so call this after changing either
// one. int2 hears about changes of level, not about further bits that arrive while the line is
// already up.
void ScsiTestHost::update() {
    bool on = (control_ & control_irq_enable) && (int_status_ & 7);
    if (on == int_line_) return;
    int_line_ = on;
    if (int2) int2(on);
}

// Each call schedules an event of its own and the bits are ORed in, so several may be under way
// together. busy_ and the result registers are left alone.
void ScsiTestHost::signal(uint32_t bits) {
    timeline_.schedule(timeline_.now() + signal_delay, [this, bits] {
        int_status_ |= bits;
        update();
    });
}

// Every byte of [address, address + length) is guest RAM.
static bool ram_range(PhysicalBus* memory, uint32_t address, uint32_t length) {
    // The end is kept in 64 bits so that it cannot wrap: address 0xffffff00 with length 0x100 ends
    // at exactly 4 GB and passes, length 0x101 is refused.
    uint64_t at = address, end = uint64_t(address) + length;
    if (end > 0x100000000ull) return false;
    while (at < end) {
        uint32_t avail = 0;
        // ram_pointer() reports how far the RAM runs on from this address, so a buffer may span
        // adjoining blocks but not a hole. A run of zero has to fail, or the loop would never
        // advance.
        if (!memory || !memory->ram_pointer(uint32_t(at), avail) || !avail) return false;
        at += avail;
    }
    return true;
}

void ScsiTestHost::go() {
    if (busy_) return;
    result_ = 0;
    scsi_status_ = 0xff;
    message_ = 0xff;
    transferred_ = residual_ = sense_len_ = 0;
    sense_.fill(0);
    abort_signal_ = false;
    ending_ = Ending::none;
    // Set before the checks so that a refused command ends like any other: finish() schedules the
    // event that clears busy_ and raises int_command_done.
    busy_ = true;
    segments_.clear();
    total_ = 0;
    if (cdb_len_ < 1 || cdb_len_ > 16 || target_ >= bus_ids || lun_ > 7 || ((flags_ & flags_sg) && buf_len_ > max_sg_entries))
        return finish(result_bad_request);
    // With flags_sg, buf_addr_ points to a table of buf_len_ entries, each a big-endian address
    // and length. The bytes 00 20 00 00 00 00 02 00 describe 512 bytes at 0x200000. Entries of
    // length zero are dropped without a look at their address.
    if (buf_len_ && (flags_ & flags_sg)) {
        for (uint32_t i = 0; i < buf_len_; i++) {
            uint32_t avail = 0;
            uint64_t entry = uint64_t(buf_addr_) + 8 * i;
            uint8_t* p = entry + 8 <= 0x100000000ull && memory_ ? memory_->ram_pointer(uint32_t(entry), avail) : nullptr;
            if (!p || avail < 8) return finish(result_dma_error);
            uint32_t a = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            uint32_t n = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
            if (n) segments_.push_back({a, n, nullptr});
        }
    } else if (buf_len_) {
        segments_.push_back({buf_addr_, buf_len_, nullptr});
    }
    // The whole buffer is checked before the bus is touched, so a bad address fails the command
    // without the target ever being selected.
    for (const Segment& s : segments_) {
        if (!ram_range(memory_, s.address, s.length)) return finish(result_dma_error);
        total_ += s.length;
    }
    // The bus is fed from a copy, because ended() overwrites cmd_ with REQUEST SENSE while the
    // guest's CDB registers must keep their contents.
    std::copy(cdb_.begin(), cdb_.end(), cmd_.begin());
    cmd_len_ = cdb_len_;
    // IDENTIFY: bit 6 lets the target disconnect and the low bits carry the LUN, so LUN 2 with
    // disconnection allowed is 0xc2.
    std::vector<uint8_t> m{uint8_t(0x80 | (control_ & control_disconnect ? 0x40 : 0) | lun_)};
    // Synchronous transfer is offered until the target answers or rejects it; negotiated_ then
    // holds until a bus reset.
    sdtr_sent_ = (control_ & control_sync) && !negotiated_[target_];
    // An SDTR message: three bytes follow the length, the code 0x01, a period of 25 units of 4 ns
    // (100 ns) and a REQ/ACK offset of 15.
    if (sdtr_sent_) m.insert(m.end(), {msg_extended, 3, 0x01, 25, 15});
    start(target_, m);
}

// Shared by the guest's command and the sense fetch. It resets the data pointers and the state of
// the connection, while segments_, total_, cmd_ and sensing_ must be set up beforehand.
void ScsiTestHost::start(unsigned target, std::vector<uint8_t> messages) {
    busy_ = true;
    current_ = target;
    at_ = saved_ = 0;
    cmd_sent_ = 0;
    out_ = std::move(messages);
    status_ = 0xff;
    message_ = 0xff;
    overrun_ = parity_ = waiting_reselect_ = false;
    if (bus_.select(target, true, selection_timeout)) pump();
}

// step() gets back here through bus_went_free(), ended() and start() when a sense fetch begins.
// The flag makes that nested call do nothing, and the outer loop carries on with the new
// connection.
void ScsiTestHost::pump() {
    if (pumping_) return;   // the loop below goes on with whatever changed
    pumping_ = true;
    step();
    pumping_ = false;
}

// The target picks the phases, so each pass serves the current one and then looks at the bus
// afresh.
void ScsiTestHost::step() {
    for (unsigned step = 0; step < pump_limit; step++) {
        if (bus_.phase() == ScsiPhase::bus_free) {
            bus_went_free();
            // A sense request or a message to another target may have started at once.
            if (bus_.phase() == ScsiPhase::bus_free) return;
            continue;
        }
        if (!bus_.req()) return;   // the target is busy; a request event follows
        switch (bus_.phase()) {
        case ScsiPhase::message_out: {
            if (out_.empty()) out_.push_back(msg_nop);
            std::vector<uint8_t> m;
            // The queue is emptied before sending, so a message queued meanwhile is kept for the
            // next MESSAGE OUT.
            m.swap(out_);
            for (size_t i = 0; i < m.size() && bus_.req() && bus_.phase() == ScsiPhase::message_out; i++) {
                // ATN has to fall before the last byte is given: that is how the target knows no
                // further message byte follows.
                if (i + 1 == m.size()) bus_.set_atn(false);
                bus_.give_byte(m[i]);
            }
            if (bus_.phase() == ScsiPhase::message_out) bus_.set_atn(false);
            break;
        }
        case ScsiPhase::command:
            // give() may take fewer bytes than offered; cmd_sent_ remembers where to go on.
            if (cmd_sent_ < cmd_len_) cmd_sent_ += unsigned(bus_.give(&cmd_[cmd_sent_], cmd_len_ - cmd_sent_));
            else bus_.give_byte(0);   // the target wants a longer CDB than CDB_LEN
            break;
        case ScsiPhase::data_in:
            if (!data_in()) return;
            break;
        case ScsiPhase::data_out:
            if (!data_out()) return;
            break;
        case ScsiPhase::status: status_ = bus_.take_byte(); break;
        case ScsiPhase::message_in: message_in(); break;
        case ScsiPhase::bus_free: break;
        }
    }
    // A target that never lets go of the bus in a sane way.
    bus_.reset();
    ended(result_phase_error);
}

// Turns an offset into the whole buffer into a host pointer and the bytes usable from there. With
// segments of 512 and 1024 bytes, offset 600 falls 88 bytes into the second and yields at most
// 936. Returns false past the end or where there is no RAM.
bool ScsiTestHost::segment_at(uint64_t at, uint8_t*& p, size_t& n) {
    for (const Segment& s : segments_) {
        if (at >= s.length) {
            at -= s.length;
            continue;
        }
        // The sense buffer lives in the board itself and needs no lookup in guest RAM.
        if (s.host) {
            p = s.host + at;
            n = size_t(s.length - at);
            return true;
        }
        uint32_t avail = 0;
        p = memory_ ? memory_->ram_pointer(uint32_t(s.address + at), avail) : nullptr;
        n = std::min<size_t>(s.length - at, avail);
        return p && n;
    }
    return false;
}

// False when the board stopped talking (it asked for an abort and waits).
bool ScsiTestHost::data_in() {
    // A sense fetch is DATA IN whatever direction the guest's flags give for the main command.
    if (!sensing_ && (flags_ & flags_data_out)) {
        abort_command(msg_abort, result_phase_error);
        return bus_.req();
    }
    size_t k;
    // Surplus data is read and thrown away so that the target can still finish with status and
    // message; bus_went_free() then reports the overrun. at_ stays put, so the surplus is not
    // counted as transferred.
    if (at_ >= total_) {
        overrun_ = true;
        scratch_.resize(4096);
        k = bus_.take(scratch_.data(), scratch_.size());
    } else {
        uint8_t* p;
        size_t n;
        if (!segment_at(at_, p, n)) {
            abort_command(msg_abort, result_dma_error);
            return bus_.req();
        }
        k = bus_.take(p, n);
        at_ += k;
    }
    // parity_ stays set until the target answers with RESTORE POINTERS and sends the data again;
    // otherwise the command ends in result_parity.
    if (bus_.parity_error()) {
        if (on_log && !told_parity_++) on_log(name() + ": parity error in DATA IN from id " + std::to_string(current_) + ", INITIATOR DETECTED ERROR");
        parity_ = true;
        out_ = {msg_initiator_error};
        bus_.set_atn(true);
    }
    return true;
}

bool ScsiTestHost::data_out() {
    if (sensing_ || !(flags_ & flags_data_out)) {
        abort_command(msg_abort, result_phase_error);
        return bus_.req();
    }
    uint8_t* p;
    size_t n;
    // Unlike surplus input, missing output cannot be made up, so the command is aborted. A DATA
    // OUT phase with no buffer at all ends here too.
    if (at_ >= total_) {
        abort_command(msg_abort, result_overrun);
        return bus_.req();
    }
    if (!segment_at(at_, p, n)) {
        abort_command(msg_abort, result_dma_error);
        return bus_.req();
    }
    at_ += bus_.give(p, n);
    return true;
}

void ScsiTestHost::message_in() {
    uint8_t m = bus_.take_byte();
    message_ = m;
    if (m == msg_extended) {
        uint8_t len = bus_.take_byte();
        std::vector<uint8_t> e;
        for (unsigned i = 0; i < len && bus_.req() && bus_.phase() == ScsiPhase::message_in; i++) e.push_back(bus_.take_byte());
        // An SDTR from the target settles the matter for this id, whichever side began it, and
        // go() stops offering.
        if (!e.empty() && e[0] == 0x01) negotiated_[current_] = true, sdtr_sent_ = false;
        message_ = msg_extended;
        return;
    }
    if (m >= 0x80) {
        at_ = saved_;   // reconnection restores the pointers
        return;
    }
    if (m >= 0x20 && m <= 0x2f) {
        bus_.take_byte();   // the tag
        return;
    }
    switch (m) {
    case msg_complete: break;
    // Data moved after the last save counts as not sent: a target that saves at 512, moves on to
    // 1024 and disconnects resumes at 512.
    case msg_save_pointer: saved_ = at_; break;
    case msg_restore_pointers:
        at_ = saved_;
        parity_ = false;   // the target sends the data again
        break;
    // Makes bus_went_free() take the free bus as a pause and not as the end of the command.
    case msg_disconnect: waiting_reselect_ = true; break;
    case msg_reject:
        if (sdtr_sent_) negotiated_[current_] = true, sdtr_sent_ = false;   // asynchronous, then
        break;
    default:
        out_ = {msg_reject};
        bus_.set_atn(true);
        break;
    }
}

// Tells from the state left behind why the bus was released. The order matters: an abort or reset
// in progress outranks whatever status and message the target sent before.
void ScsiTestHost::bus_went_free() {
    if (!busy_) return;
    if (ending_ == Ending::message_only) {
        ending_ = Ending::none;
        busy_ = false;
        signal(int_abort_done);
        return;
    }
    if (ending_ != Ending::none) {
        ending_ = Ending::none;
        if (abort_event_) timeline_.cancel(abort_event_), abort_event_ = 0;
        sensing_ = false;
        return finish(ending_result_);
    }
    if (waiting_reselect_) return;
    // A proper end needs COMMAND COMPLETE as the last message and a status byte before it. The
    // status is not judged here: CHECK CONDITION gives result_ok with 0x02 in scsi_status_.
    if (message_ == msg_complete && status_ != 0xff) return ended(overrun_ ? result_overrun : parity_ ? result_parity : result_ok);
    ended(result_phase_error);
}

// A selection timeout is read according to why the target was selected: for a reset message, for
// an abort, or for a command.
void ScsiTestHost::bus_event(Event e) {
    switch (e) {
    case Event::selection_timeout:
        if (ending_ == Ending::message_only) {
            ending_ = Ending::none;
            busy_ = false;
            signal(int_abort_done | int_abort_failed);
        } else if (ending_ == Ending::abort) {
            // The disconnected target went away: the command is gone all the same.
            ending_ = Ending::none;
            finish(ending_result_);
        } else if (busy_) {
            // Goes through ended() and not finish(), so that a timeout during a sense fetch still
            // reports the main command's result.
            ended(result_selection_timeout);
        }
        return;
    case Event::request: pump(); return;
    case Event::reselected:
        if (!busy_ || !waiting_reselect_ || bus_.connected_id() != int(current_)) {
            // Nothing of ours was waiting for this target.
            out_ = {msg_abort};
            bus_.set_atn(true);
        } else if (on_log && !told_reselect_++) {
            on_log(name() + ": id " + std::to_string(current_) + " reselected");
        }
        waiting_reselect_ = false;
        pump();
        return;
    }
}

// Takes the result of one connection. After the main command it may start the sense fetch; after
// the fetch it puts back the main command's status and counts, so the guest sees those next to the
// sense data. A failed fetch shows as sense_len_ 0 and does not alter the main result.
void ScsiTestHost::ended(uint32_t result) {
    if (sensing_) {
        sensing_ = false;
        sense_len_ = result == result_ok ? uint32_t(std::min<uint64_t>(at_, sense_.size())) : 0;
        status_ = uint8_t(main_status_);
        at_ = main_transferred_;
        total_ = main_total_;
        return finish(main_result_);
    }
    if (result == result_ok && status_ == 0x02 && (control_ & control_autosense)) {
        main_status_ = status_;
        main_transferred_ = uint32_t(std::min(at_, total_));
        main_total_ = total_;
        main_result_ = result;
        sensing_ = true;
        segments_ = {{0, uint32_t(sense_.size()), sense_.data()}};
        total_ = sense_.size();
        cmd_ = {0x03, 0, 0, 0, uint8_t(sense_.size()), 0};
        cmd_len_ = 6;
        // This IDENTIFY leaves out the disconnect bit, so the target has no leave to release the
        // bus during the short fetch.
        return start(current_, {uint8_t(0x80 | lun_)});
    }
    finish(result);
}

// The first result stands: while done_event_ is pending, later calls change nothing. The result
// registers are filled at once, but busy_ drops and the interrupt comes signal_delay later.
void ScsiTestHost::finish(uint32_t result) {
    if (done_event_) return;
    result_ = result;
    scsi_status_ = status_;
    transferred_ = uint32_t(std::min(at_, total_));
    residual_ = uint32_t(std::min<uint64_t>(total_ - transferred_, 0xffffffffu));
    done_event_ = timeline_.schedule(timeline_.now() + signal_delay, [this] {
        done_event_ = 0;
        busy_ = false;
        int_status_ |= int_command_done | (abort_signal_ ? int_abort_done : 0);
        abort_signal_ = false;
        update();
    });
}

void ScsiTestHost::abort_command(uint8_t message, uint32_t result) {
    if (!busy_ || done_event_ || ending_ == Ending::message_only) {
        // Nothing in flight, or it has already ended.
        if (done_event_) abort_signal_ = true;
        else signal(int_abort_done);
        return;
    }
    abort_signal_ = message == msg_abort || message == msg_device_reset;
    // Aborts the board starts by itself, on a wrong phase, bad memory or missing data, owe the
    // guest no int_abort_done.
    abort_signal_ = abort_signal_ && result != result_phase_error && result != result_dma_error && result != result_overrun;
    ending_ = Ending::abort;
    ending_result_ = result;
    // No target has answered yet, so there is nobody to send the message to and the command can
    // end at once.
    if (bus_.selecting()) {
        bus_.abandon_selection();
        ending_ = Ending::none;
        sensing_ = false;
        return finish(result);
    }
    // The target is off the bus, so it is selected again just to hand it the message. If it no
    // longer answers, bus_event() ends the command with the same result.
    if (waiting_reselect_) {
        waiting_reselect_ = false;
        out_ = {uint8_t(0x80 | lun_), message};
        if (bus_.select(current_, true, selection_timeout)) pump();
        return;
    }
    out_ = {message};
    bus_.set_atn(true);
    if (bus_.req()) return pump();   // on to MESSAGE OUT
    // The target is not asking for anything: give it a while to notice ATN.
    if (abort_event_) timeline_.cancel(abort_event_);
    // When the time runs out it is the abort that fails, not the command: busy_ stays set and the
    // target may still complete normally.
    abort_event_ = timeline_.schedule(timeline_.now() + abort_wait, [this] {
        abort_event_ = 0;
        if (ending_ != Ending::abort || !busy_) return;
        ending_ = Ending::none;
        out_.clear();
        bus_.set_atn(false);
        abort_signal_ = false;
        signal(int_abort_done | int_abort_failed);
    });
}

// Resetting the target of the running command ends that command through abort_command(). Another
// id can be reset when the board is idle; otherwise the request is answered with both the done and
// the failed bit.
void ScsiTestHost::device_reset(unsigned id) {
    if (busy_ && id == current_) {
        return abort_command(msg_device_reset, result_reset);
    }
    if (busy_ || id == own_id) return signal(int_abort_done | int_abort_failed);
    busy_ = true;
    // With this ending neither finish() nor the result registers are involved, so the guest still
    // finds the previous command's outcome there.
    ending_ = Ending::message_only;
    current_ = id;
    out_ = {0x80, msg_device_reset};
    if (bus_.select(id, true, selection_timeout)) pump();
}

void ScsiTestHost::bus_reset() {
    bus_.reset();
    if (abort_event_) timeline_.cancel(abort_event_), abort_event_ = 0;
    // A bus reset puts targets back to asynchronous transfer, so each has to be asked again.
    negotiated_.fill(false);
    waiting_reselect_ = sensing_ = false;
    // Noted before ending_ is cleared, because a lone reset message is reported with abort bits
    // and a command with result_reset. A command that has already ended keeps its result.
    bool message_only = ending_ == Ending::message_only;
    ending_ = Ending::none;
    if (message_only) {
        busy_ = false;
        signal(int_abort_done | int_abort_failed);
    } else if (busy_ && !done_event_) {
        status_ = 0xff;
        finish(result_reset);
    }
    signal(int_reset_done);
}

} // namespace ruze
