/*
 * Maps one, two and four byte bus accesses onto a LANCE chip's RAM and 16-bit ports. The base
 * class splits a long access into two words, high word first, and sends a word to chip RAM from
 * ram_offset up, or to the derived board's port_read or port_write below it. The derived boards
 * supply the port offsets and the byte order. The chip's interrupt is passed straight on to int2.
 */
#include "zorro/lance_boards.h"

namespace ruze {

namespace {

// 0x1234 becomes 0x3412; applying it twice restores the value, so reads and writes share it.
uint16_t swapped(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
constexpr uint32_t a2065_rdp = 0x4000, a2065_rap = 0x4002;
constexpr uint32_t ariadne_block = 0x0360, ariadne_rdp = ariadne_block + 0x10, ariadne_rap = ariadne_block + 0x12,
                   ariadne_reset = ariadne_block + 0x14, ariadne_idp = ariadne_block + 0x16;

} // namespace

LanceBoard::LanceBoard(const AutoConfigRom& rom, uint32_t address, Lance::Kind kind, const NetChipSettings& settings)
    : ZorroBoard(rom, address, board_size), chip_(kind, settings) {
    chip_.on_irq = [this](bool on) { if (int2) int2(on); };
}

uint32_t LanceBoard::read16(uint32_t offset) {
    if (offset >= ram_offset) return uint32_t(chip_.ram_read(offset - ram_offset)) << 8 | chip_.ram_read(offset - ram_offset + 1);
    uint16_t v;
    return port_read(offset, v) ? v : 0xffff;
}

void LanceBoard::write16(uint32_t offset, uint16_t value) {
    if (offset >= ram_offset) {
        chip_.ram_write(offset - ram_offset, uint8_t(value >> 8));
        chip_.ram_write(offset - ram_offset + 1, uint8_t(value));
    } else {
        port_write(offset, value);
    }
}

uint32_t LanceBoard::read(uint32_t offset, unsigned size) {
    if (size == 4) return read16(offset) << 16 | read16(offset + 2);
    if (size == 2) return read16(offset);
    if (offset >= ram_offset) return chip_.ram_read(offset - ram_offset);
    // A byte of a port is its half of the word on the bus.
    uint32_t w = read16(offset & ~1u);
    // With 0x1234 in the port at 0x4000, a byte read there gives 0x12 and one at 0x4001 gives
    // 0x34. Either one reads the whole port.
    return offset & 1 ? w & 0xff : w >> 8;
}

void LanceBoard::write(uint32_t offset, unsigned size, uint32_t value) {
    if (size == 4) {
        write16(offset, uint16_t(value >> 16));
        write16(offset + 2, uint16_t(value));
    } else if (size == 2) {
        write16(offset, uint16_t(value));
    } else if (offset >= ram_offset) {
        chip_.ram_write(offset - ram_offset, uint8_t(value));
    }
    // The ports take only whole words.
}

bool A2065Board::port_read(uint32_t offset, uint16_t& value) {
    if (offset == a2065_rdp) value = chip_.read_rdp();
    else if (offset == a2065_rap) value = chip_.read_rap();
    else return false;
    return true;
}

bool A2065Board::port_write(uint32_t offset, uint16_t value) {
    if (offset == a2065_rdp) chip_.write_rdp(value);
    else if (offset == a2065_rap) chip_.write_rap(value);
    else return false;
    return true;
}

bool AriadneBoard::port_read(uint32_t offset, uint16_t& value) {
    if (offset == ariadne_rdp) value = swapped(chip_.read_rdp());
    else if (offset == ariadne_rap) value = swapped(chip_.read_rap());
    else if (offset == ariadne_idp) value = swapped(chip_.read_bdp());
    else if (offset == ariadne_reset) {
        // The read itself triggers the reset, so even a byte read of this port restarts the chip.
        chip_.reset();
        value = 0;
    } else return false;
    return true;
}

bool AriadneBoard::port_write(uint32_t offset, uint16_t value) {
    if (offset == ariadne_rdp) chip_.write_rdp(swapped(value));
    else if (offset == ariadne_rap) chip_.write_rap(swapped(value));
    else if (offset == ariadne_idp) chip_.write_bdp(swapped(value));
    else return false;
    // A write to the reset offset returns false above and leaves the chip untouched.
    return true;
}

} // namespace ruze
