/*
 * Models the channel as two queues moved by timeline events: one event shifts out a character, one
 * polls the host for input and one watches for unread characters. Register accesses and events
 * change the queues and flags, and update_interrupt() then derives the interrupt output from them.
 * What a register number reaches depends on LCR, which can swap in the divisor or the enhanced
 * registers.
 */
#include "board/uart16c654.h"

namespace ruze {

namespace {
constexpr Picoseconds idle_poll = ps_per_second / 1000;
}

Uart16c654::Uart16c654(Timeline& timeline, uint64_t clock_hz) : timeline_(timeline), clock_hz_(clock_hz) {}

// The scheduled callbacks capture `this`, so none may stay on the timeline after the object is
// gone.
Uart16c654::~Uart16c654() {
    for (Timeline::EventId id : {tx_event_, rx_event_, timeout_event_})
        if (id) timeline_.cancel(id);
}

// Counts a start bit, 5 to 8 data bits, optional parity and the stop bits. LCR 0x03 gives 1 + 5 +
// 3 + 0 + 1 = 10 bits; with divisor 12 and a 115200 Hz base that is about 1.04 ms. A zero divisor
// counts as 0x10000, which also avoids a zero character time.
Picoseconds Uart16c654::character_time() const {
    unsigned bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
    uint64_t div = divisor() ? divisor() : 0x10000;
    return Picoseconds((unsigned __int128)bits * div * ps_per_second / clock_hz_);
}

// FCR's top two bits select the level: 0x80 gives index 2, so 56 characters. Without the FIFO a
// single character is enough.
unsigned Uart16c654::rx_trigger() const {
    if (!fifo_enabled()) return 1;
    static constexpr unsigned levels[4] = {8, 16, 56, 60};
    return levels[fcr_ >> 6];
}

// Highest-priority pending source: 0x06 line status, 0x04 received data, 0x0c time-out,
// 0x02 transmitter empty, 0x00 modem status; 0x01 none. FIFO mode sets bits 6-7.
uint8_t Uart16c654::identify() const {
    uint8_t fifo = fifo_enabled() ? 0xc0 : 0x00;
    // Only the oldest character's errors count, so an error further back raises line status once
    // reads bring it to the front.
    uint8_t top_errors = rx_.empty() ? 0 : rx_.front().errors;
    if ((ier_ & 0x04) && ((lsr_errors_ & lsr_oe) || top_errors)) return fifo | 0x06;
    if ((ier_ & 0x01) && !rx_.empty() && rx_.size() >= rx_trigger()) return fifo | 0x04;
    if ((ier_ & 0x01) && !rx_.empty() && timeout_pending_) return fifo | 0x0c;
    if ((ier_ & 0x02) && thre_pending_) return fifo | 0x02;
    if ((ier_ & 0x08) && (msr_ & 0x0f)) return fifo | 0x00;
    return fifo | 0x01;
}

// Reports both edges of the output but not repeats, so callers may run it after any change.
void Uart16c654::update_interrupt() {
    bool now = interrupt_pending();
    if (now == last_int_) return;
    last_int_ = now;
    if (on_interrupt_change) on_interrupt_change();
}

uint8_t Uart16c654::read(unsigned reg) {
    // 0xbf also has bit 7 set, so registers 0 and 1 still reach the divisor in the enhanced view.
    bool enhanced_view = lcr_ == 0xbf;
    bool divisor_latch = lcr_ & 0x80;
    uint8_t v = 0xff;
    switch (reg & 7) {
    case rbr_thr:
        if (divisor_latch) return dll_;
        if (rx_.empty()) return 0;
        v = rx_.front().data;
        rx_.pop_front();
        // A read restarts the time-out and drops one already pending; if characters remain, the
        // wait begins again.
        arm_timeout();
        break;
    case ier: return divisor_latch ? dlm_ : ier_;
    case iir_fcr:
        if (enhanced_view) return efr_;
        v = identify();
        // Reading acknowledges the transmitter interrupt only when it is the source reported. If a
        // higher one hides it, it stays pending for a later read.
        if ((v & 0x3f) == 0x02) thre_pending_ = false;
        break;
    case lcr: return lcr_;
    case mcr: return enhanced_view ? xon_[0] : mcr_;
    case lsr: {
        if (enhanced_view) return xon_[1];
        v = lsr_errors_;
        if (!rx_.empty()) v |= lsr_dr | rx_.front().errors;
        for (const RxChar& c : rx_)
            if (c.errors) v |= lsr_fifo_error;
        if (tx_.empty()) v |= lsr_thre;
        if (tx_.empty() && !shifting_) v |= lsr_temt;
        // Reading the status consumes the overrun flag and the front character's errors, while its
        // data stays queued. This must follow the assembly of `v`, which reports them.
        lsr_errors_ = 0;
        if (!rx_.empty()) rx_.front().errors = 0;
        break;
    }
    case msr:
        if (enhanced_view) return xoff_[0];
        v = msr_;
        // Drops the four change flags that hold the modem interrupt up and keeps the line states.
        msr_ &= 0xf0;
        break;
    case spr: return enhanced_view ? xoff_[1] : spr_;
    }
    update_interrupt();
    return v;
}

// The cases that return early touch nothing identify() looks at; those that break go on to update
// the interrupt output.
void Uart16c654::write(unsigned reg, uint8_t value) {
    bool enhanced_view = lcr_ == 0xbf;
    bool divisor_latch = lcr_ & 0x80;
    bool enhanced = efr_ & efr_enhanced;
    switch (reg & 7) {
    case rbr_thr:
        if (divisor_latch) {
            dll_ = value;
            return;
        }
        // Cleared before the byte is queued, because start_transmit() may raise it again at once
        // when the shift register is idle. A byte written to a full queue is dropped.
        thre_pending_ = false;
        if (tx_.size() < tx_capacity()) tx_.push_back(value);
        start_transmit();
        break;
    case ier:
        if (divisor_latch) {
            dlm_ = value;
            return;
        }
        // Bits 4-7 (sleep and the enhanced interrupts) take writes only with enhanced functions on.
        value = enhanced ? value : uint8_t((value & 0x0f) | (ier_ & 0xf0));
        // Enabling the transmitter interrupt with the holding register empty raises it at once.
        if ((value & 0x02) && !(ier_ & 0x02) && tx_.empty()) thre_pending_ = true;
        ier_ = value;
        break;
    case iir_fcr:
        if (enhanced_view) {
            efr_ = value;
            // Turning automatic CTS off can release a byte that was waiting for the line.
            start_transmit();
            break;
        }
        // Switching the FIFOs on or off changes the queue capacities between 1 and 64, and empties
        // both queues.
        if ((value & 1) != (fcr_ & 1)) {
            rx_.clear();
            tx_.clear();
        }
        // The two clear bits act once and are not kept: the mask below leaves only bits 0, 6 and 7
        // of the value.
        if (value & 0x02) rx_.clear(), arm_timeout();
        if (value & 0x04) tx_.clear();
        // The transmit trigger bits 4-5 are enhanced; the rest takes any write.
        fcr_ = uint8_t((value & 0xc9 & ~0x08) | (enhanced ? (value & 0x30) : (fcr_ & 0x30)));
        if (tx_.empty() && (ier_ & 0x02)) thre_pending_ = true;
        break;
    case lcr:
        lcr_ = value;
        start_transmit();
        break;
    case mcr:
        if (enhanced_view) {
            xon_[0] = value;
            return;
        }
        mcr_ = enhanced ? value : uint8_t((value & 0x1f) | (mcr_ & 0xe0));
        break;
    case lsr:
        if (enhanced_view) xon_[1] = value;
        return;
    case msr:
        if (enhanced_view) xoff_[0] = value;
        return;
    case spr:
        if (enhanced_view) xoff_[1] = value;
        else spr_ = value;
        return;
    }
    update_interrupt();
}

// A call that does not change the line leaves no change flag. Raising CTS from an idle state makes
// MSR 0x11; raising RI gives 0x40 alone, and dropping it then gives 0x04.
void Uart16c654::set_line(Line line, bool asserted) {
    static constexpr uint8_t bits[4] = {msr_cts, msr_dsr, msr_ri, msr_cd};
    static constexpr uint8_t deltas[4] = {0x01, 0x02, 0x04, 0x08};
    uint8_t bit = bits[line];
    if (bool(msr_ & bit) == asserted) return;
    msr_ = asserted ? uint8_t(msr_ | bit) : uint8_t(msr_ & ~bit);
    // RI reports only its trailing edge.
    if (line != ri || !asserted) msr_ |= deltas[line];
    if (line == cts && asserted) start_transmit();
    update_interrupt();
}

// Moves one byte to the shift register if it is free and CTS allows it. The transmitter interrupt
// comes when the queue empties, while that last byte is still going out, so the guest has a
// character time to refill it. Losing CTS later does not stop a byte already started.
void Uart16c654::start_transmit() {
    if (shifting_ || tx_.empty()) return;
    if ((efr_ & efr_auto_cts) && !(msr_ & msr_cts)) return;
    uint8_t b = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    if (tx_.empty() && (ier_ & 0x02)) thre_pending_ = true;
    tx_event_ = timeline_.schedule(timeline_.now() + character_time(), [this, b] {
        tx_event_ = 0;
        shifting_ = false;
        // A line held at break carries no characters.
        if (!break_on() && on_transmit) on_transmit(uint8_t(b & word_mask()));
        // Chains to the next queued byte; `shifting_` has to be false by now or the call would
        // return at once.
        start_transmit();
        update_interrupt();
    });
    update_interrupt();
}

void Uart16c654::start() {
    if (rx_event_) return;
    rx_event_ = timeline_.schedule(timeline_.now() + idle_poll, [this] { poll_receive(); });
}

void Uart16c654::receive(uint8_t data, uint8_t errors) {
    // Without the FIFO the capacity is 1, so a second unread character is already an overrun.
    if (rx_.size() >= rx_capacity()) {
        // The character in the shift register is lost; the FIFO keeps what it holds.
        lsr_errors_ |= lsr_oe;
        overruns_++;
    } else {
        rx_.push_back({data, errors});
    }
    arm_timeout();
    update_interrupt();
}

// A character time-out follows four character times without a character arriving or read.
void Uart16c654::arm_timeout() {
    timeout_pending_ = false;
    if (timeout_event_) timeline_.cancel(timeout_event_);
    timeout_event_ = 0;
    if (rx_.empty()) return;
    // A single timer serves the whole queue, and each arrival or read pushes it back.
    timeout_event_ = timeline_.schedule(timeline_.now() + 4 * character_time(), [this] {
        timeout_event_ = 0;
        if (!rx_.empty()) timeout_pending_ = true;
        update_interrupt();
    });
}

void Uart16c654::poll_receive() {
    rx_event_ = 0;
    Picoseconds next = idle_poll;
    // The peer holds its data while RTS is down.
    bool may_send = mcr_ & mcr_rts;
    // A break goes ahead of waiting input and ignores RTS. It arrives as a zero character flagged
    // with break and framing errors.
    if (break_pending_) {
        break_pending_ = false;
        receive(0, lsr_bi | lsr_fe);
        next = character_time();
    } else if (may_send) {
        if (pending_in_ < 0 && fetch_input) pending_in_ = fetch_input();
        if (pending_in_ >= 0) {
            receive(uint8_t(pending_in_ & word_mask()), 0);
            pending_in_ = -1;
            next = character_time();
        }
    }
    // Polling goes on forever once started: one character time after a delivery, otherwise a
    // thousandth of a second.
    rx_event_ = timeline_.schedule(timeline_.now() + next, [this] { poll_receive(); });
}

} // namespace ruze
