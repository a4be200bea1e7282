#include "board/amiga_keyboard.h"
#include <algorithm>

namespace ruze {

namespace {
constexpr uint8_t spmode = 0x40;
constexpr uint8_t overflow_code = 0xfa;
}

AmigaKeyboard::AmigaKeyboard(Timeline& timeline, Cia& cia) : timeline_(timeline), cia_(cia) {}

AmigaKeyboard::~AmigaKeyboard() {
    if (send_event_) timeline_.cancel(send_event_);
    if (timeout_event_) timeline_.cancel(timeout_event_);
}

bool AmigaKeyboard::queue(uint8_t decoded, Picoseconds at) {
    if (queue_.size() >= buffer_size) {
        overflow_pending_ = true;
        return false;
    }
    queue_.push_back({decoded, at});
    if (!waiting_ack_ && !send_event_) schedule_send(queue_.front().at);
    return true;
}

void AmigaKeyboard::schedule_send(Picoseconds at) {
    at = std::max(at, timeline_.now() + byte_time);
    send_event_ = timeline_.schedule(at, [this] {
        send_event_ = 0;
        send_next();
    });
}

void AmigaKeyboard::send_next() {
    if (waiting_ack_) return;
    if (queue_.empty()) {
        if (overflow_pending_) {
            overflow_pending_ = false;
            transmit(overflow_code);
        }
        return;
    }
    if (queue_.front().at > timeline_.now()) {
        schedule_send(queue_.front().at);
        return;
    }
    uint8_t v = queue_.front().value;
    queue_.pop_front();
    transmit(v);
}

void AmigaKeyboard::transmit(uint8_t decoded) {
    in_flight_ = decoded;
    waiting_ack_ = true;
    ack_low_ = false;
    sent_++;
    cia_.shift_in(encode(decoded));
    timeout_event_ = timeline_.schedule(timeline_.now() + sync_timeout, [this] {
        timeout_event_ = 0;
        timed_out();
    });
}

void AmigaKeyboard::timed_out() {
    // Nobody took the byte: resynchronise, then send it again.
    resyncs_++;
    if (in_flight_ != lost_sync) {
        resend_ = in_flight_;
        has_resend_ = true;
    }
    waiting_ack_ = false;
    transmit(lost_sync);
}

void AmigaKeyboard::control_a_written(uint8_t cra) {
    if (!waiting_ack_) return;
    if (cra & spmode) {
        ack_low_ = true;
        return;
    }
    if (!ack_low_) return;
    // The pulse ended: the byte is taken.
    waiting_ack_ = false;
    ack_low_ = false;
    if (timeout_event_) {
        timeline_.cancel(timeout_event_);
        timeout_event_ = 0;
    }
    if (has_resend_) {
        has_resend_ = false;
        send_event_ = timeline_.schedule(timeline_.now() + byte_time, [this, v = resend_] {
            send_event_ = 0;
            transmit(v);
        });
        return;
    }
    if (!send_event_ && (!queue_.empty() || overflow_pending_))
        schedule_send(queue_.empty() ? timeline_.now() : queue_.front().at);
}

void AmigaMouse::frame() {
    int sx = std::clamp(pending_x_, -max_step, max_step);
    int sy = std::clamp(pending_y_, -max_step, max_step);
    pending_x_ -= sx;
    pending_y_ -= sy;
    x_ = uint8_t(x_ + sx);
    y_ = uint8_t(y_ + sy);
}

void AmigaMouse::joytest(uint16_t v) {
    x_ = uint8_t((x_ & 0x03) | (v & 0xfc));
    y_ = uint8_t((y_ & 0x03) | ((v >> 8) & 0xfc));
}

uint16_t AmigaMouse::potgor() const {
    uint16_t v = 0xff00;
    if (button(middle)) v &= uint16_t(~0x0100);
    if (button(right)) v &= uint16_t(~0x0400);
    return v;
}

} // namespace ruze
