// A 6551 ACIA as the A2232 wires it: data, status, command and control registers; a
// transmit register in front of the shift register; a receiver that takes the far end's
// bytes off the line one character time apart. The far end honours RTS, and a character
// that completes while the previous one is still unread is lost (an overrun), as on the chip.
// Time is the board's own, in picoseconds, handed in with every access.
#pragma once
#include <cstdint>
#include <functional>
#include "timeline/timeline.h"

namespace ruze {

class Acia6551 {
public:
    enum : unsigned { reg_data = 0, reg_status = 1, reg_command = 2, reg_control = 3 };
    enum : uint8_t { st_parity = 0x01, st_framing = 0x02, st_overrun = 0x04, st_rdrf = 0x08, st_tdre = 0x10,
                     st_dcd = 0x20, st_dsr = 0x40 };

    // The crystal the rate generator divides (1.8432 MHz on a normal board, twice that on turbo).
    explicit Acia6551(uint64_t crystal_hz) : crystal_hz_(crystal_hz) {}

    // Brings the lines up to `now` without an access: bytes leave and arrive on time even
    // while the program looks elsewhere.
    void poll(Picoseconds now) { advance(now); }
    uint8_t read(unsigned reg, Picoseconds now);
    void write(unsigned reg, uint8_t value, Picoseconds now);
    // The RES pin.
    void hardware_reset(Picoseconds now);

    // The far end: each byte sent; the next byte it has for us, or -1.
    std::function<void(uint8_t)> transmit;
    std::function<int()> receive;
    // The modem outputs changed (true = asserted).
    std::function<void(bool dtr, bool rts)> on_lines;
    // The control register changed, or the command register outside its RTS bits.
    std::function<void(uint8_t control, uint8_t command)> on_format;
    // Far-end events: a break (one character of zero bits), DSR.
    void receive_break() { break_pending_ = true; }
    void set_dsr(bool asserted) { dsr_ = asserted; }

    bool rts() const { return (command_ & 0x0c) != 0; }
    bool dtr() const { return command_ & 0x01; }
    uint8_t command() const { return command_; }
    uint8_t control() const { return control_; }
    // The time one character takes at the programmed rate and format (0: no clock).
    Picoseconds character_time() const;
    uint64_t overruns() const { return overruns_; }

private:
    void advance(Picoseconds now);
    void set_command(uint8_t value);
    void start_shift(Picoseconds at);
    uint8_t word_mask() const { return uint8_t(0xff >> ((control_ >> 5) & 3)); }

    uint64_t crystal_hz_;
    uint8_t command_ = 0x02, control_ = 0;
    // Transmitter.
    bool tdr_full_ = false, shifting_ = false;
    uint8_t tdr_ = 0, shift_ = 0;
    Picoseconds shift_end_ = 0;
    // Receiver.
    uint8_t rdr_ = 0, status_ = 0;
    bool in_flight_ = false, flight_break_ = false;
    uint8_t flight_ = 0;
    Picoseconds flight_end_ = 0, line_free_ = 0, next_poll_ = 0;
    bool break_pending_ = false, dsr_ = true;
    uint64_t overruns_ = 0;
};

} // namespace ruze
