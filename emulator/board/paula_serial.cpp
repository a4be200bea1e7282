#include "board/paula_serial.h"

namespace ruze {

namespace {
constexpr uint16_t serdatr_rbf = 0x4000, serdatr_tbe = 0x2000,
                   serdatr_tsre = 0x1000, serdatr_rxd = 0x0800;
// How often the receiver looks at the host side while nothing arrives.
constexpr Picoseconds idle_poll = ps_per_second / 1000;
} // namespace

PaulaSerial::PaulaSerial(PaulaInterrupts& interrupts, Timeline& timeline, uint64_t colorclock_hz)
    : interrupts_(interrupts), timeline_(timeline), colorclock_hz_(colorclock_hz) {}

PaulaSerial::~PaulaSerial() {
    if (tx_event_) timeline_.cancel(tx_event_);
    if (rx_event_) timeline_.cancel(rx_event_);
}

Picoseconds PaulaSerial::character_time() const {
    unsigned bits = (serper_ & 0x8000) ? 11 : 10;
    uint64_t clocks = uint64_t((serper_ & 0x7fff) + 1) * bits;
    return Picoseconds((unsigned __int128)clocks * ps_per_second / colorclock_hz_);
}

void PaulaSerial::write_serdat(uint16_t value) {
    if (buffer_full_) return;   // lost, as on the chip when TBE was not awaited
    buffer_ = value;
    buffer_full_ = true;
    if (!shifting_) transmit_done(timeline_.now());
}

// `at`: when the shift register became free (the event's due time, or now when it was idle).
void PaulaSerial::transmit_done(Picoseconds at) {
    shifting_ = false;
    tx_event_ = 0;
    if (!buffer_full_) return;
    // The shift register takes the buffer: the byte leaves and the buffer is free again.
    uint16_t v = buffer_;
    buffer_full_ = false;
    shifting_ = true;
    if (on_transmit) on_transmit(uint8_t(v));
    interrupts_.request(int_tbe);
    Picoseconds done = at + character_time();
    tx_event_ = timeline_.schedule(done, [this, done] { transmit_done(done); });
}

uint16_t PaulaSerial::read_serdatr() const {
    uint16_t v = serdatr_rxd | (rx_data_ & 0x3ff);
    if (!buffer_full_) v |= serdatr_tbe;
    if (!shifting_) v |= serdatr_tsre;
    if (interrupts_.intreqr() & int_rbf) v |= serdatr_rbf;
    return v;
}

void PaulaSerial::set_transmit_break(bool on) {
    if (on == tx_break_) return;
    tx_break_ = on;
    if (on_transmit_break) on_transmit_break(on);
}

void PaulaSerial::start_receiver() {
    if (rx_event_) return;
    rx_next_ = timeline_.now() + idle_poll;
    rx_event_ = timeline_.schedule(rx_next_, [this] { poll_receive(); });
}

void PaulaSerial::poll_receive() {
    rx_event_ = 0;
    if (pending_rx_ < 0 && fetch_input) pending_rx_ = fetch_input();
    Picoseconds next = idle_poll;
    if (pending_rx_ < 0 && break_pending_ && !(interrupts_.intreqr() & int_rbf)) {
        // Data and stop bit all zero: what the receiver sees of a line held low.
        break_pending_ = false;
        rx_data_ = 0;
        interrupts_.request(int_rbf);
        next = character_time();
    } else
    if (pending_rx_ >= 0 && !(interrupts_.intreqr() & int_rbf)) {
        rx_data_ = uint16_t(0x100 | pending_rx_);
        pending_rx_ = -1;
        interrupts_.request(int_rbf);
        next = character_time();
    }
    rx_next_ += next;
    rx_event_ = timeline_.schedule(rx_next_, [this] { poll_receive(); });
}

} // namespace ruze
