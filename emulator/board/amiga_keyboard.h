// The Amiga keyboard at the end of CIA A's serial line: it sends one byte at a time, each as
// S = ~rol8(D) (D: keycode, bit 7 set on release), and waits for the computer's acknowledge
// (CIA A's serial port switched to output and back) before it sends the next. Without an
// acknowledge within 143 ms it sends the lost-sync code and then the byte again.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include "board/cia.h"
#include "timeline/timeline.h"

namespace ruze {

class AmigaKeyboard {
public:
    // Bit times of the keyboard's serial clock: a byte takes about half a millisecond.
    static constexpr Picoseconds byte_time = 8 * 60 * (ps_per_second / 1'000'000);
    static constexpr Picoseconds sync_timeout = 143 * (ps_per_second / 1000);
    static constexpr uint8_t lost_sync = 0xf9;
    // The keyboard's own buffer; past it, keys are refused with the overflow code.
    static constexpr unsigned buffer_size = 10;

    AmigaKeyboard(Timeline& timeline, Cia& cia);
    ~AmigaKeyboard();

    // A key event (decoded value) the keyboard sends no earlier than `at`; false when its
    // buffer is full (the overflow code then goes out after what is buffered).
    bool queue(uint8_t decoded, Picoseconds at);
    // A key event sent at once, ahead of anything queued (the -key-at option).
    void send_now(uint8_t decoded) { transmit(decoded); }
    bool idle() const { return queue_.empty() && !waiting_ack_; }
    size_t pending() const { return queue_.size(); }
    uint64_t bytes_sent() const { return sent_; }
    uint64_t resyncs() const { return resyncs_; }
    // The serial port's direction bit as the computer writes control register A.
    void control_a_written(uint8_t cra);

    static uint8_t encode(uint8_t decoded) { return uint8_t(~uint8_t(decoded << 1 | decoded >> 7)); }

private:
    struct Entry { uint8_t value; Picoseconds at; };
    void send_next();
    void schedule_send(Picoseconds at);
    void transmit(uint8_t decoded);
    void timed_out();

    Timeline& timeline_;
    Cia& cia_;
    std::deque<Entry> queue_;
    bool waiting_ack_ = false;
    bool ack_low_ = false;         // the computer holds the data line
    uint8_t in_flight_ = 0;
    uint8_t resend_ = 0;           // the byte that goes again after the lost-sync code
    bool has_resend_ = false;
    bool overflow_pending_ = false;
    Timeline::EventId send_event_ = 0, timeout_event_ = 0;
    uint64_t sent_ = 0, resyncs_ = 0;
};

// The mouse in port 1: Denise's counters (JOY0DAT: X in the low byte, Y in the high byte,
// each wrapping at 256) and its buttons (left on CIA A port A bit 6, middle and right on
// POTGOR bits 8 and 10; a set bit is a button up). Moves are spread over frames so that no
// counter changes by more than `max_step` between two vertical blanks.
class AmigaMouse {
public:
    static constexpr int max_step = 32;
    enum Button { left = 0, middle = 1, right = 2 };

    // Pending motion is bounded, so no script can overflow it.
    void move(int dx, int dy) {
        pending_x_ = std::clamp(pending_x_ + dx, -(1 << 20), 1 << 20);
        pending_y_ = std::clamp(pending_y_ + dy, -(1 << 20), 1 << 20);
    }
    void set_button(Button b, bool down) { buttons_ = down ? buttons_ | (1u << b) : buttons_ & ~(1u << b); }
    bool button(Button b) const { return buttons_ & (1u << b); }
    // A frame went by: part of the pending motion reaches the counters.
    void frame();
    uint16_t joy0dat() const { return uint16_t(y_ << 8 | x_); }
    // JOYTEST: the upper six bits of both counters.
    void joytest(uint16_t v);
    uint16_t potgor() const;

private:
    int pending_x_ = 0, pending_y_ = 0;
    uint8_t x_ = 0, y_ = 0;
    unsigned buttons_ = 0;
};

} // namespace ruze
