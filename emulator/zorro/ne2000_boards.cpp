/*
 * Translates host accesses of one, two and four bytes into register, data port and buffer memory
 * operations on an 8390-type chip. The ne2000_block functions serve the register block and take a
 * long access as two words, high word first; the Ariadne II adds a range check and subtracts the
 * block's offset. The Hydra works bytewise instead, and the address of each byte selects buffer
 * memory, PROM or register. Both boards pass the chip's interrupt level to int2.
 */
#include "zorro/ne2000_boards.h"

namespace ruze {

namespace {

constexpr uint32_t data_port = 0x20, reset_port = 0x3e;

uint32_t block_read16(Dp8390& chip, uint32_t offset) {
    if (offset < data_port) {
        // The register is read once and its value put on both halves of the word, so 0x21 in
        // register 7, at offset 0x0e, reads as 0x2121.
        uint8_t v = chip.read_register(offset >> 1);
        return uint32_t(v) << 8 | v;
    }
    if ((offset & ~1u) == data_port) return chip.read_data16();
    if ((offset & ~1u) == reset_port) {
        chip.reset();
        return 0;
    }
    return 0xffff;
}

void block_write16(Dp8390& chip, uint32_t offset, uint16_t value) {
    // A word write takes the register value from the high byte: 0x2100 stores 0x21, and the low
    // byte is dropped.
    if (offset < data_port) chip.write_register(offset >> 1, uint8_t(value >> 8));
    else if ((offset & ~1u) == data_port) chip.write_data16(value);
    // A write to the reset port ends the reset the read began: nothing more to do.
}

} // namespace

uint32_t ne2000_block_read(Dp8390& chip, uint32_t offset, unsigned size) {
    if (size == 4) return block_read16(chip, offset) << 16 | block_read16(chip, offset + 2);
    if (size == 2) return block_read16(chip, offset);
    // The shift drops the low address bit, so 0x0e and 0x0f both reach register 7.
    if (offset < data_port) return chip.read_register(offset >> 1);
    if ((offset & ~1u) == data_port) return chip.read_data8();
    if ((offset & ~1u) == reset_port) {
        chip.reset();
        return 0;
    }
    return 0xff;
}

void ne2000_block_write(Dp8390& chip, uint32_t offset, unsigned size, uint32_t value) {
    if (size == 4) {
        // A long write in the register range covers two neighbours: at offset 0x04, bits 31-24 go
        // to register 2 and bits 15-8 to register 3.
        block_write16(chip, offset, uint16_t(value >> 16));
        block_write16(chip, offset + 2, uint16_t(value));
    } else if (size == 2) {
        block_write16(chip, offset, uint16_t(value));
    } else if (offset < data_port) {
        chip.write_register(offset >> 1, uint8_t(value));
    } else if ((offset & ~1u) == data_port) {
        chip.write_data8(uint8_t(value));
    }
}

Ariadne2Board::Ariadne2Board(const AutoConfigRom& rom, uint32_t address, const NetChipSettings& settings)
    : ZorroBoard(rom, address, board_size), chip_(settings) {
    chip_.on_irq = [this](bool on) { if (int2) int2(on); };
}

uint32_t Ariadne2Board::read(uint32_t offset, unsigned size) {
    if (offset >= block_offset && offset < block_offset + ne2000_block_size)
        return ne2000_block_read(chip_, offset - block_offset, size);
    return size == 4 ? 0xffffffffu : size == 2 ? 0xffffu : 0xffu;
}

void Ariadne2Board::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= block_offset && offset < block_offset + ne2000_block_size)
        ne2000_block_write(chip_, offset - block_offset, size, value);
}

NetChipLayout HydraBoard::layout() {
    NetChipLayout l;
    l.first_page = 0x00;
    // The end page is one past the last: 0x4000 / 256 is 0x40, so the buffer's last page is 0x3f.
    l.end_page = memory_size / 256;
    l.prom = NetChipLayout::Prom::none;
    l.swapped_header = true;
    return l;
}

HydraBoard::HydraBoard(const AutoConfigRom& rom, uint32_t address, const NetChipSettings& settings)
    : ZorroBoard(rom, address, board_size), chip_(settings) {
    chip_.on_irq = [this](bool on) { if (int2) int2(on); };
}

uint8_t HydraBoard::read_byte(uint32_t offset) {
    if (offset < memory_size) return chip_.host_read(uint16_t(offset));
    // Six address bytes are spread over twelve locations: 0xffc4 gives mac[2], and 0xffc5 reads
    // 0xff.
    if (offset >= prom_offset && offset < prom_offset + 12)
        return offset & 1 ? 0xff : chip_.settings().mac[(offset - prom_offset) / 2];
    // Registers answer on the odd addresses, the opposite of the PROM: 0xffe5 is register 2 and
    // 0xffe4 reads 0xff.
    if (offset >= registers_offset && offset < registers_offset + 32)
        return offset & 1 ? chip_.read_register((offset - registers_offset) / 2) : 0xff;
    return 0xff;
}

void HydraBoard::write_byte(uint32_t offset, uint8_t value) {
    // Writes to the PROM and to the even register addresses match neither case and are dropped.
    if (offset < memory_size) chip_.host_write(uint16_t(offset), value);
    else if (offset >= registers_offset && offset < registers_offset + 32 && (offset & 1))
        chip_.write_register((offset - registers_offset) / 2, value);
}

// Wider accesses are the bytes they span, high byte first: a word at 0xffe0 + 2N carries
// register N in its low half.
uint32_t HydraBoard::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) v = v << 8 | read_byte(offset + i);
    return v;
}

void HydraBoard::write(uint32_t offset, unsigned size, uint32_t value) {
    // A long write at 0xffe0 sets register 0 from bits 23-16, then register 1 from bits 7-0.
    for (unsigned i = 0; i < size; i++) write_byte(offset + i, uint8_t(value >> (8 * (size - 1 - i))));
}

} // namespace ruze
