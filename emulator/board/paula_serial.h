// Paula's serial port: SERDAT into a transmit buffer and shift register that empty at the
// character time SERPER gives, SERDATR with the buffer flags, and bytes from the host side
// received one character time apart and only once the guest has taken the previous one, so
// the host side never overruns the guest.
#pragma once
#include <cstdint>
#include <functional>
#include "board/paula_interrupts.h"
#include "timeline/timeline.h"

namespace ruze {

class PaulaSerial {
public:
    PaulaSerial(PaulaInterrupts& interrupts, Timeline& timeline, uint64_t colorclock_hz);
    ~PaulaSerial();

    void write_serdat(uint16_t value);
    void write_serper(uint16_t value) { serper_ = value; }
    // ADKCON's break bit: the transmit line held low while set.
    void set_transmit_break(bool on);
    uint16_t read_serdatr() const;

    // Host side: each transmitted byte; the next received byte or -1.
    std::function<void(uint8_t)> on_transmit;
    std::function<int()> fetch_input;
    std::function<void(bool on)> on_transmit_break;
    // A break from the host side: after the byte in flight, one word of all zero bits.
    void receive_break() { break_pending_ = true; }
    // Starts polling `fetch_input` (once the machine is wired).
    void start_receiver();

    Picoseconds character_time() const;

private:
    void transmit_done(Picoseconds at);
    void poll_receive();
    PaulaInterrupts& interrupts_;
    Timeline& timeline_;
    uint64_t colorclock_hz_;
    uint16_t serper_ = 0;
    bool buffer_full_ = false, shifting_ = false;
    uint16_t buffer_ = 0;
    Timeline::EventId tx_event_ = 0, rx_event_ = 0;
    Picoseconds rx_next_ = 0;
    uint16_t rx_data_ = 0;
    int pending_rx_ = -1;
    bool break_pending_ = false, tx_break_ = false;
};

} // namespace ruze
