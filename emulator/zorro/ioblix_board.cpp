/*
 * Decodes bus accesses into a control byte and up to four UARTs, and merges the UARTs' interrupts
 * into one board level. Register reads and writes pass through decode, which turns an offset into
 * a channel and a register. Interrupt changes, register writes and control writes lead to update,
 * which works the level out afresh and reports it when it differs from the last one.
 */
#include "zorro/ioblix_board.h"

namespace ruze {

namespace {
constexpr uint32_t uart_first = 0x1000, uart_stride = 0x80, control_offset = 2;
constexpr uint8_t control_int_enable = 0x80;
}

IoblixBoard::IoblixBoard(const AutoConfigRom& rom, uint32_t address, unsigned index, unsigned uarts, Timeline& timeline)
    : ZorroBoard(rom, address, board_size), index_(index) {
    for (unsigned n = 0; n < channels && n < uarts; n++) {
        uarts_[n] = std::make_unique<Uart16c654>(timeline, baud_base);
        Uart16c654& u = *uarts_[n];
        u.on_interrupt_change = [this] { update(); };
        for (auto line : {Uart16c654::cts, Uart16c654::dsr, Uart16c654::cd}) u.set_line(line, true);
        // The backend is looked up when a byte is sent, so set_backend may install or replace it
        // after construction.
        u.on_transmit = [this, n](uint8_t b) {
            if (backends_[n]) backends_[n]->write(b);
        };
        u.fetch_input = [this, n] { return backends_[n] ? backends_[n]->read() : -1; };
        u.start();
    }
}

void IoblixBoard::set_backend(unsigned channel, std::unique_ptr<SerialBackend> backend) {
    if (channel < channels) backends_[channel] = std::move(backend);
}

std::string IoblixBoard::name() const { return "IOBlix board " + std::to_string(index_); }

bool IoblixBoard::decode(uint32_t offset, unsigned& channel, unsigned& reg) const {
    if (offset < uart_first || offset >= uart_first + channels * uart_stride) return false;
    // Offset 0x10a0 leaves 0xa0 here: channel 1, then 0x20 within it, register 2.
    uint32_t in = offset - uart_first;
    channel = in / uart_stride;
    in %= uart_stride;
    if (in & 0x0f) return false;   // registers sit 16 bytes apart
    reg = in >> 4;
    return reg < 8;
}

uint8_t IoblixBoard::read_byte(uint32_t offset) {
    unsigned c, r;
    if (offset == control_offset) return control_;
    if (!decode(offset, c, r) || !uarts_[c]) return 0xff;
    return uarts_[c]->read(r);
}

void IoblixBoard::write_byte(uint32_t offset, uint8_t value) {
    unsigned c, r;
    if (offset == control_offset) {
        control_ = value;
        update();
        return;
    }
    if (decode(offset, c, r) && uarts_[c]) {
        uarts_[c]->write(r, value);
        // OUT2 lies in a UART register, so a write can open or close the interrupt gate while the
        // UART's own request stays the same.
        update();
    }
}

void IoblixBoard::update() {
    bool on = false;
    if (control_ & control_int_enable)
        for (auto& u : uarts_)
            if (u && u->interrupt_pending() && (u->mcr_value() & Uart16c654::mcr_out2)) on = true;
    if (on == int6_on_) return;
    int6_on_ = on;
    if (int6) int6(on);
}

} // namespace ruze
