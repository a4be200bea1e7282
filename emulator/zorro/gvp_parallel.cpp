/*
 * Emulates a PC-style parallel port that passes bytes to a printer and raises a board interrupt on
 * its acknowledge. The guest writes the data register first and then raises the strobe bit, which
 * sends the byte. An acknowledge sets pending_, and update() turns that and the board's enable bit
 * into the interrupt line.
 */
#include "zorro/gvp_parallel.h"

namespace ruze {

namespace {
constexpr uint8_t ctl_strobe = 0x01, ctl_irq = 0x10;
constexpr uint8_t st_irq = 0x04, st_error = 0x08, st_select = 0x10, st_ack = 0x40, st_busy = 0x80;
constexpr uint8_t int_enable = 0x08, int_parallel = 0x02;
}

ZorroGvpParallelBoard::ZorroGvpParallelBoard(const AutoConfigRom& rom, uint32_t address, Timeline& timeline)
    : ZorroBoard(rom, address, board_size), printer_(timeline) {
    printer_.on_ack = [this] {
        if (control_ & ctl_irq) pending_ = true;
        update();
    };
}

void ZorroGvpParallelBoard::update() {
    bool on = pending_ && (board_int_ & int_enable);
    // Only changes of the line are passed on, so update() may be called after any register access.
    if (on == line_) return;
    line_ = on;
    if (int2) int2(on);
}

uint8_t ZorroGvpParallelBoard::read_byte(uint32_t offset) {
    if (offset >= uart0 && offset < uart0 + 16) return uart_[0][offset - uart0];
    if (offset >= uart1 && offset < uart1 + 16) return uart_[1][offset - uart1];
    switch (offset) {
    case board_int: return uint8_t((board_int_ & int_enable) | (pending_ ? int_parallel : 0));
    case data: return data_;
    case status: {
        // Inverted lines as a PC port shows them; reading takes the interrupt back.
        uint8_t s = uint8_t(st_select | st_error | (printer_.busy() ? 0 : st_busy) | (printer_.acknowledging() ? 0 : st_ack) |
                            (pending_ ? 0 : st_irq));
        // The request is cleared only after s is built, so this read still reports it: an idle
        // printer gives 0xd8 now and 0xdc next time.
        pending_ = false;
        update();
        return s;
    }
    case control: return control_;
    case board_ctrl: return board_ctrl_;
    case subtype_word: return 0;
    case subtype_word + 1: return subtype;
    default: return 0xff;
    }
}

void ZorroGvpParallelBoard::write_byte(uint32_t offset, uint8_t value) {
    if (offset >= uart0 && offset < uart0 + 16) uart_[0][offset - uart0] = value;
    else if (offset >= uart1 && offset < uart1 + 16) uart_[1][offset - uart1] = value;
    switch (offset) {
    case board_int: board_int_ = value & int_enable; update(); return;
    case data: data_ = value; return;
    case control: {
        // Only a change from 0 to 1 sends a byte, so the old control_ must be compared before it
        // is replaced.
        bool rising = (value & ctl_strobe) && !(control_ & ctl_strobe);
        control_ = value & 0x3f;
        if (rising) printer_.strobe(data_);
        return;
    }
    case board_ctrl: board_ctrl_ = value; return;
    default: return;
    }
}

} // namespace ruze
