#include "zorro/acia6551.h"

namespace ruze {

namespace {
// Rate-generator divisors of the 16x clock by rate code; 0: the external clock, not fitted.
constexpr uint32_t divisors[16] = {0, 2304, 1536, 1048, 856, 768, 384, 192, 96, 64, 48, 32, 24, 16, 12, 6};
} // namespace

Picoseconds Acia6551::character_time() const {
    uint32_t divisor = divisors[control_ & 0x0f];
    if (!divisor) return 0;
    unsigned data = 8 - ((control_ >> 5) & 3);
    bool parity = command_ & 0x20;
    // Half bits: start, data, parity, then one, one and a half (5 bits, no parity) or two stop bits.
    unsigned halves = 2 * (1 + data + (parity ? 1 : 0));
    if (!(control_ & 0x80) || (data == 8 && parity)) halves += 2;
    else if (data == 5 && !parity) halves += 3;
    else halves += 4;
    return Picoseconds((unsigned __int128)halves * 8 * divisor * ps_per_second / crystal_hz_);
}

void Acia6551::start_shift(Picoseconds at) {
    shift_ = tdr_;
    tdr_full_ = false;
    shifting_ = true;
    shift_end_ = at + character_time();
}

void Acia6551::advance(Picoseconds now) {
    Picoseconds t = character_time();
    // Transmitter: the shift register empties, the transmit register moves in behind it.
    while (shifting_ && now >= shift_end_) {
        if (transmit) transmit(uint8_t(shift_ & word_mask()));
        shifting_ = false;
        if (tdr_full_ && dtr() && t) {
            Picoseconds end = shift_end_;
            start_shift(end);
        }
    }
    if (!t) return;
    // Receiver: characters complete one character time apart.
    for (bool back_to_back = false;;) {
        if (in_flight_) {
            if (now < flight_end_) return;
            in_flight_ = false;
            line_free_ = flight_end_;
            back_to_back = true;
            if (!dtr()) continue;            // receiver off: the character is not taken
            if (status_ & st_rdrf) {
                status_ |= st_overrun;
                overruns_++;
                continue;
            }
            rdr_ = flight_break_ ? 0 : uint8_t(flight_ & word_mask());
            status_ = uint8_t((status_ & ~st_framing) | st_rdrf | (flight_break_ ? st_framing : 0));
            continue;
        }
        int b = -1;
        bool brk = break_pending_;
        if (brk) {
            break_pending_ = false;
        } else {
            if (!rts() || !receive) return;   // the far end waits for RTS
            // An idle line is looked at once a character time: nothing sent meanwhile could
            // have completed sooner.
            if (!back_to_back && now < next_poll_) return;
            b = receive();
            if (b < 0) {
                next_poll_ = now + t;
                return;
            }
        }
        Picoseconds start = back_to_back ? line_free_ : (now > line_free_ ? now : line_free_);
        in_flight_ = true;
        flight_break_ = brk;
        flight_ = uint8_t(b < 0 ? 0 : b);
        flight_end_ = start + t;
    }
}

void Acia6551::set_command(uint8_t value) {
    bool was_dtr = dtr(), was_rts = rts();
    uint8_t was = command_;
    command_ = value;
    if (on_lines && (dtr() != was_dtr || rts() != was_rts)) on_lines(dtr(), rts());
    if (on_format && ((was ^ value) & 0xf3)) on_format(control_, command_);
}

uint8_t Acia6551::read(unsigned reg, Picoseconds now) {
    advance(now);
    switch (reg & 3) {
    case reg_data:
        status_ &= uint8_t(~(st_rdrf | st_overrun));
        return rdr_;
    case reg_status: {
        uint8_t s = status_ & (st_parity | st_framing | st_overrun | st_rdrf);
        if (!tdr_full_) s |= st_tdre;
        if (!dsr_) s |= st_dsr;
        return s;
    }
    case reg_command: return command_;
    default: return control_;
    }
}

void Acia6551::write(unsigned reg, uint8_t value, Picoseconds now) {
    advance(now);
    switch (reg & 3) {
    case reg_data:
        tdr_ = value;
        tdr_full_ = true;
        if (!shifting_ && dtr() && character_time()) start_shift(now);
        break;
    case reg_status:
        // The programmed reset: command bits 0-4 and the overrun flag cleared.
        set_command(command_ & 0xe0);
        status_ &= uint8_t(~st_overrun);
        break;
    case reg_command:
        set_command(value);
        if (tdr_full_ && !shifting_ && dtr() && character_time()) start_shift(now);
        break;
    default:
        if (on_format && value != control_) on_format(value, command_);
        control_ = value;
        if (tdr_full_ && !shifting_ && dtr() && character_time()) start_shift(now);
        break;
    }
}

void Acia6551::hardware_reset(Picoseconds now) {
    set_command(0x02);
    control_ = 0;
    status_ = 0;
    tdr_full_ = shifting_ = in_flight_ = false;
    line_free_ = now;
}

} // namespace ruze
