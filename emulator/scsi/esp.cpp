/*
 * Models the controller as a state machine between the guest's register accesses and the SCSI bus.
 * Writing the command register starts an action that runs as far as the target allows; await_ then
 * records what it waits for, and bus_event() resumes it at the target's next request. Results come
 * back through interrupt(), which shows one cause at a time and queues the others until the guest
 * reads the interrupt register. Data moves through the 16-byte FIFO, through the board's DMA hook
 * or through its data port, the last two sharing counter_ and run_dma().
 */
#include "scsi/esp.h"
#include "scsi/scsi_target.h"
#include <algorithm>

namespace ruze {

namespace {

enum : uint8_t { i_reselected = 0x04, i_done = 0x08, i_service = 0x10, i_disconnect = 0x20,
                 i_illegal = 0x40, i_reset = 0x80 };
enum : uint8_t { s_count_zero = 0x10, s_parity = 0x20, s_int = 0x80 };
enum : unsigned { r_count_lo = 0, r_count_mid = 1, r_fifo = 2, r_command = 3, r_status = 4, r_interrupt = 5,
                  r_step = 6, r_flags = 7, r_config1 = 8, r_config2 = 11, r_config3 = 12, r_family = 14 };

// Selection time-out register units: short, so that scanning absent ids costs little time.
constexpr Picoseconds timeout_unit = 10'000'000;   // 10 us
// Interrupts kept behind the one shown.
constexpr size_t max_pending = 16;

} // namespace

Esp::Esp(ScsiBus& bus, Part part) : bus_(bus), timeline_(bus.timeline()), part_(part) {
    bus_.set_initiator(7, this);
}

Esp::~Esp() = default;

uint8_t Esp::status() const {
    // A free bus has no phase lines asserted and therefore reads as 0.
    uint8_t phase = bus_.phase() == ScsiPhase::bus_free ? 0 : uint8_t(bus_.phase()) & 7;
    return uint8_t(phase | (count_zero_ ? s_count_zero : 0) | (parity_ ? s_parity : 0) | (int_ ? s_int : 0));
}

uint8_t Esp::read_register(unsigned n) {
    switch (n & 15) {
    case r_count_lo: return uint8_t(counter_);
    case r_count_mid: return uint8_t(counter_ >> 8);
    case r_fifo: {
        if (fifo_.empty()) return 0;
        uint8_t b = fifo_.front();
        fifo_.pop_front();
        return b;
    }
    case r_command: return last_cmd_;
    case r_status: return status();
    // Reading has side effects: it clears the shown cause and then puts up the next queued one, in
    // which case the interrupt line is not lowered. With the queue empty the line drops first, and
    // a reselection held back by the earlier interrupt is reported now.
    case r_interrupt: {
        uint8_t v = ireg_;
        ireg_ = 0;
        int_ = false;
        if (!pending_.empty()) {
            uint8_t next = pending_.front();
            pending_.pop_front();
            interrupt(next);
        } else {
            if (on_irq) on_irq(false);
            if (reselect_pending_ && reselect_enabled_) report_reselection(0);
        }
        return v;
    }
    case r_step: return seq_;
    // The low five bits hold the FIFO count, at most 16 (0x10).
    case r_flags: return uint8_t((fifo_.size() & 0x1f) | (fifo_.empty() && !dma_in_ ? 0x20 : 0));
    case r_config1: return regs_[r_config1];
    case r_config2: return part_ == Part::esp100 ? 0 : regs_[r_config2];
    case r_config3: return part_ == Part::esp100 || part_ == Part::esp100a ? 0 : regs_[r_config3];
    case r_family:
        if (!fast() || !(regs_[r_config2] & 0x40)) return 0;
        return part_ == Part::fas216 ? 0x12 : part_ == Part::fas366 ? 0x50 : 0xf9;
    default: return regs_[n & 15];
    }
}

// regs_ holds written values, and several numbers mean something else when read: regs_[r_status]
// is the target ID, regs_[r_interrupt] the selection time-out and regs_[r_flags] the synchronous
// offset. Writing the count registers leaves counter_ alone until a DMA command loads it.
void Esp::write_register(unsigned n, uint8_t v) {
    n &= 15;
    if (n == r_fifo) return fifo_push(v);
    if (n == r_command) return command(v);
    regs_[n] = v;
}

void Esp::interrupt(uint8_t ireg) {
    if (int_) {
        // A guest that never reads the interrupt register would make this grow for ever.
        if (pending_.size() < max_pending) pending_.push_back(ireg);
        return;
    }
    ireg_ = ireg;
    int_ = true;
    if (on_irq) on_irq(true);
}

void Esp::command(uint8_t c) {
    last_cmd_ = c;
    bool dma = c & 0x80;
    switch (c & 0x7f) {
    case 0x00:
        if (dma) counter_ = regs_[r_count_lo] | uint32_t(regs_[r_count_mid]) << 8, count_zero_ = false;
        return;
    // peeked_ goes with the bytes; left set, it would make the next transfer drop an unrelated
    // byte from the FIFO.
    case 0x01: fifo_.clear(), peeked_ = false; return;
    case 0x02: {
        // Remembered because int_ is cleared below, and the line is lowered just when it was up.
        bool was = int_;
        for (uint8_t& r : regs_) r = 0;
        fifo_.clear();
        pending_.clear();
        counter_ = 0;
        ireg_ = seq_ = 0;
        int_ = parity_ = count_zero_ = ack_held_ = reselect_enabled_ = reselect_pending_ = peeked_ = false;
        await_ = Await::none;
        if (selecting_) bus_.abandon_selection(), selecting_ = false;
        if (was && on_irq) on_irq(false);
        return;
    }
    case 0x03:
        bus_.reset();
        await_ = Await::none;
        ack_held_ = reselect_pending_ = reselect_enabled_ = selecting_ = false;
        if (!(regs_[r_config1] & 0x40)) interrupt(i_reset);
        return;
    case 0x41: case 0x42: case 0x43: return select(c & 0x7f);
    case 0x44:
        reselect_enabled_ = true;
        // With an interrupt still shown the reselection stays pending, and the read of the
        // interrupt register reports it.
        if (reselect_pending_ && !int_) report_reselection(0);
        return;
    case 0x45: reselect_enabled_ = false; return;
    case 0x10:
        parity_ = false;
        // The prefetched byte is a copy at the back of the FIFO and is still waiting on the bus.
        // Dropping the copy keeps it from arriving twice.
        if (peeked_ && !fifo_.empty()) fifo_.pop_back();
        peeked_ = false;
        if (dma && (bus_.phase() == ScsiPhase::data_in || bus_.phase() == ScsiPhase::data_out)) {
            counter_ = regs_[r_count_lo] | uint32_t(regs_[r_count_mid]) << 8;
            // A count of zero means the full 65536 bytes.
            if (!counter_) counter_ = 0x10000;
            count_zero_ = false;
            dma_in_ = bus_.phase() == ScsiPhase::data_in;
            await_ = Await::dma;
            return run_dma();
        }
        return transfer_fifo();
    case 0x11: {
        parity_ = false;
        if (bus_.phase() == ScsiPhase::status && bus_.req()) {
            fifo_push(bus_.take_byte());
            parity_ = bus_.parity_error();
        }
        if (bus_.phase() == ScsiPhase::message_in && bus_.req()) {
            // Peeking leaves the byte on the bus, which is how ACK is held; command 0x12 takes it
            // later.
            fifo_push(bus_.peek_byte());
            ack_held_ = true;
            return interrupt(i_done);
        }
        return await_request();
    }
    case 0x12:
        if (ack_held_) {
            ack_held_ = false;
            // The held byte has to be taken before waiting, or its own request would count as the
            // next one.
            bus_.take_byte();
        }
        return await_request();
    case 0x18: return await_request();
    case 0x1a: bus_.set_atn(true); return;
    case 0x1b: bus_.set_atn(false); return;
    default: return interrupt(i_illegal);
    }
}

void Esp::select(uint8_t c) {
    // A target that reselected first wins: the selection is not tried, and the guest learns of it
    // from the combined cause 0x0c.
    if (reselect_pending_) return report_reselection(i_done);
    if (!bus_.is_free()) return;
    reselect_enabled_ = false;
    seq_ = 0;
    selection_bytes_ = unsigned(fifo_.size());
    stop_after_message_ = c == 0x43;
    // A register value of 250 gives 250 x 10 us = 2.5 ms; 0 is treated as 1.
    Picoseconds timeout = Picoseconds(std::max<uint8_t>(regs_[r_interrupt], 1)) * timeout_unit;
    if (!bus_.select(regs_[r_status] & 7, c != 0x41, timeout)) {
        // Still selecting means the answer is open, and the time-out event ends the command.
        selecting_ = bus_.selecting();
        return;
    }
    if (c != 0x41 && bus_.req() && bus_.phase() == ScsiPhase::message_out && !fifo_.empty()) {
        // One message byte: ATN drops before it, unless more are to follow after the stop.
        if (!stop_after_message_) bus_.set_atn(false);
        bus_.give_byte(fifo_.front());
        fifo_.pop_front();
        seq_ = 1;
        if (stop_after_message_) return interrupt(i_done | i_service);
    }
    after_selection();
}

// The CDB from the FIFO while the target stays in COMMAND; it may pause between bytes.
void Esp::after_selection() {
    // bus_event() ignores requests while await_ is none, so one raised during give() cannot start
    // a second pass through this loop.
    await_ = Await::none;
    for (;;) {
        if (bus_.phase() == ScsiPhase::bus_free) {
            seq_ = 0;
            return interrupt(i_disconnect);
        }
        if (!bus_.req()) {
            await_ = Await::request;
            selecting_ = true;   // continues here at the target's next request
            return;
        }
        if (fifo_.empty() || bus_.phase() != ScsiPhase::command) break;
        // The byte leaves the FIFO after the target accepted it, so a refused byte is still there
        // for the guest to see.
        uint8_t b = fifo_.front();
        if (!bus_.give(&b, 1)) break;
        fifo_.pop_front();
    }
    selecting_ = false;
    // With ten bytes in the FIFO and a target that leaves COMMAND after six, four remain and the
    // step is 3; an empty FIFO gives 4.
    seq_ = fifo_.empty() ? 4 : 3;
    interrupt(i_done | i_service);
}

// Inbound phases move one byte per command, while outbound phases drain the FIFO as long as the
// target keeps asking in the same phase.
void Esp::transfer_fifo() {
    ScsiPhase p = bus_.phase();
    if (!bus_.req()) return await_request();
    switch (p) {
    case ScsiPhase::message_in:
        fifo_push(bus_.peek_byte());
        ack_held_ = true;
        return interrupt(i_done);
    case ScsiPhase::data_in: case ScsiPhase::status:
        fifo_push(bus_.take_byte());
        parity_ = bus_.parity_error();
        return await_request();
    default:
        while (!fifo_.empty() && bus_.req() && bus_.phase() == p) {
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            // ATN drops before the last message byte, which tells the target that no more follow.
            if (p == ScsiPhase::message_out && fifo_.empty()) bus_.set_atn(false);
            if (p == ScsiPhase::message_out) bus_.give_byte(b);
            else bus_.give(&b, 1);
        }
        return await_request();
    }
}

// Bus service once the target asks for the next byte; disconnect when it let go instead.
void Esp::await_request() {
    await_ = Await::request;
    request_seen();
}

void Esp::request_seen() {
    if (bus_.phase() == ScsiPhase::bus_free) {
        await_ = Await::none;
        return interrupt(i_disconnect);
    }
    if (!bus_.req()) return;
    await_ = Await::none;
    interrupt(i_service);
}

// Safe to enter repeatedly: it is called by the command, by bus requests, by dma_kick() and after
// port accesses, and continues from counter_ each time. The loop is needed because the hook may
// move less than was asked.
void Esp::run_dma() {
    for (;;) {
        if (await_ != Await::dma) return;
        if (bus_.phase() == ScsiPhase::bus_free) {
            await_ = Await::none;
            return interrupt(i_disconnect);
        }
        // Tested before the phase, so a transfer that moved everything sets count_zero_ even if
        // the target has already changed phase.
        if (!counter_) {
            count_zero_ = true;
            prefetch();
            return await_request();
        }
        ScsiPhase want = dma_in_ ? ScsiPhase::data_in : ScsiPhase::data_out;
        // The target ended early and the counter keeps the remainder: 512 asked and 36 moved
        // leaves 476 for the guest to read.
        if (bus_.req() && bus_.phase() != want) return await_request();
        if (!bus_.req() || !dma) return;   // the target's own time, or a board that moves by port
        size_t n = dma(bus_, dma_in_, counter_);
        if (dma_in_ && bus_.parity_error()) parity_ = true;
        // The engine moved nothing; await_ stays at dma, so dma_kick() or the next request can
        // continue.
        if (!n) return;
        // Limited to the counter, since an unsigned subtraction below zero would wrap to a huge
        // count.
        counter_ -= uint32_t(std::min<size_t>(n, counter_));
    }
}

// A synchronous target goes on sending while the chip has stopped acknowledging: the next
// byte shows in the FIFO, still unacknowledged on the bus, until the next transfer takes it.
void Esp::prefetch() {
    if (!dma_in_ || !(regs_[r_flags] & 0x0f) || !bus_.req() || bus_.phase() != ScsiPhase::data_in) return;
    if (peeked_ || fifo_.size() >= 16) return;
    fifo_push(bus_.peek_byte());
    peeked_ = true;
}

size_t Esp::dma_port_read(uint8_t* out, size_t n) {
    if (await_ != Await::dma || !dma_in_) return 0;
    size_t done = 0;
    if (peeked_) {
        peeked_ = false;
        if (!fifo_.empty()) fifo_.pop_back();
    }
    while (done < n && counter_ && bus_.req() && bus_.phase() == ScsiPhase::data_in) {
        // Bounded by both the caller's buffer and the counter: four bytes asked with two left
        // takes two.
        size_t k = bus_.take(out + done, std::min<size_t>(n - done, counter_));
        if (bus_.parity_error()) parity_ = true;
        if (!k) break;
        done += k;
        counter_ -= uint32_t(k);
    }
    // Closes the transfer when the counter reached zero or the phase changed, and otherwise leaves
    // it waiting for the next access.
    run_dma();
    return done;
}

size_t Esp::dma_port_write(const uint8_t* data, size_t n) {
    if (await_ != Await::dma || dma_in_) return 0;
    size_t done = 0;
    while (done < n && counter_ && bus_.req() && bus_.phase() == ScsiPhase::data_out) {
        size_t k = bus_.give(data + done, std::min<size_t>(n - done, counter_));
        if (!k) break;
        done += k;
        counter_ -= uint32_t(k);
    }
    run_dma();
    return done;
}

void Esp::report_reselection(uint8_t extra) {
    int id = bus_.connected_id();
    reselect_pending_ = false;
    // The target may have let go while its reselection was pending; then nothing is reported.
    if (id < 0) return;
    reselect_enabled_ = false;
    if (on_log) on_log("id " + std::to_string(id) + " reselected");
    fifo_.clear();
    // Both IDs as bits: own ID 7 and target 3 give 0x80 | 0x08 = 0x88.
    fifo_push(uint8_t(1u << (regs_[r_config1] & 7) | 1u << (id & 7)));
    fifo_push(bus_.peek_byte());
    ack_held_ = true;
    interrupt(uint8_t(i_reselected | extra));
}

void Esp::bus_event(Event e) {
    switch (e) {
    case Event::selection_timeout:
        if (!selecting_) return;
        selecting_ = false;
        seq_ = 0;
        // Unsent command bytes must not end up in front of those for the next selection.
        fifo_.clear();
        return interrupt(i_disconnect);
    case Event::request:
        // Comes before the plain request case: both wait in Await::request, but during a selection
        // the request must go on feeding the CDB instead of raising bus service.
        if (selecting_ && await_ == Await::request) return after_selection();
        if (await_ == Await::request) return request_seen();
        if (await_ == Await::dma) return run_dma();
        return;
    case Event::reselected:
        reselect_pending_ = true;
        if (reselect_enabled_ && !int_) report_reselection(0);
        return;
    }
}

} // namespace ruze
