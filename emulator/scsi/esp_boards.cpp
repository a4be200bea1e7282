/*
 * Maps processor accesses on six kinds of SCSI board to the registers of one 53C9x chip model and
 * emulates the DMA engine or data port around it. read() and write() try the chip's registers
 * first, then those of the board's kind. On the DMA boards, address and control writes set up the
 * engine and kick the chip, whose dma callback enters move() to carry bytes between the SCSI bus
 * and RAM. The Oktagon installs no such callback and passes its data through read() and write().
 * attach() has to run before DMA can move anything, because it supplies the memory.
 */
#include "scsi/esp_boards.h"
#include "scsi/scsi_target.h"
#include <algorithm>

namespace ruze {

namespace {

// The accelerators' DMA registers, as offsets from the board's base.
constexpr uint32_t cyberstorm_address = 0xf800, cyberstorm_control = 0xfc02;
constexpr uint32_t cyberstorm2_address = 0x1ff83, cyberstorm2_led = 0x1ff43;
constexpr uint32_t blz2060_address = 0x1fff0, blz2060_led = 0x1ffe0;
constexpr uint32_t blz1230_address = 0x10000, blz1230_latch = 0x18000;

} // namespace

// Static, because the constructor needs the size for its base class before any member of this
// object exists.
EspScsiBoard::Layout EspScsiBoard::layout(EspBoardKind kind) {
    switch (kind) {
    case EspBoardKind::oktagon: return {oktagon_chip, 2, 0x10000};
    case EspBoardKind::fastlane: return {fastlane_chip, 4, fastlane_size};
    case EspBoardKind::cyberstorm: return {0xf400, 4, 0x10000};
    case EspBoardKind::cyberstorm2: return {0x1ff03, 4, 0x20000};
    case EspBoardKind::blizzard2060: return {0x1ff00, 4, 0x20000};
    case EspBoardKind::blizzard1230: return {0x8000, 4, 0x20000};
    }
    return {oktagon_chip, 2, 0x10000};
}

EspScsiBoard::EspScsiBoard(EspBoardKind kind, const AutoConfigRom& rom, uint32_t address, Esp::Part part,
                           Timeline& timeline)
    : ZorroBoard(rom, address, layout(kind).size), kind_(kind), layout_(layout(kind)), bus_(timeline),
      chip_(bus_, part) {
    chip_.on_irq = [this](bool) { update(); };
    if (kind != EspBoardKind::oktagon)
        chip_.dma = [this](ScsiBus& b, bool in, size_t max) { return move(b, in, max); };
}

void EspScsiBoard::attach(PhysicalBus& bus) {
    memory_ = &bus;
    bus.map_device(address(), size(), this, name());
}

size_t EspScsiBoard::move(ScsiBus& b, bool in, size_t max) {
    // The Fastlane keeps enable and direction as bits of its control register; the other DMA
    // boards get both from arm().
    bool on = kind_ == EspBoardKind::fastlane ? (control_ & 0x04) != 0 : armed_;
    bool out = kind_ == EspBoardKind::fastlane ? (control_ & 0x08) != 0 : out_;
    // "in" means bus to memory and "out" memory to bus, so equal values mean that the engine's
    // direction disagrees with the chip's request.
    if (!on || out == in || !memory_) return 0;
    uint32_t avail = 0;
    uint8_t* p = memory_->ram_pointer(dma_address_, avail);
    if (!p || !avail) return 0;
    // One call moves at most what ram_pointer() reports as available from this address; the
    // advanced address lets a later call go on from there.
    size_t n = std::min<size_t>(max, avail);
    size_t moved = in ? b.take(p, n) : b.give(p, n);
    dma_address_ += uint32_t(moved);
    dma_bytes_ += moved;
    return moved;
}

// The kick comes last, since the chip may call move() from it and needs the direction, address and
// armed flag in place.
void EspScsiBoard::arm(bool out_of_memory, uint32_t address) {
    out_ = out_of_memory;
    dma_address_ = address;
    armed_ = true;
    chip_.dma_kick();
}

void EspScsiBoard::address_byte(unsigned index, uint8_t v, bool last) {
    // Index 0 is the top byte: index 1 gives a shift of 16 and replaces bits 23-16, leaving the
    // other bytes as they were.
    unsigned shift = 8 * (3 - index);
    latch_ = (latch_ & ~(0xffu << shift)) | uint32_t(v) << shift;
    if (!last) {
        // A new address in the making disarms the engine, so no transfer runs with a half-written
        // address.
        armed_ = false;
        return;
    }
    // A CyberStorm latch of 0x00200001 means out of memory from 0x00200000. A Blizzard latch of
    // 0x80000400 means out of memory from 0x800, as the shift drops bit 31 and turns words into
    // bytes.
    if (kind_ == EspBoardKind::cyberstorm || kind_ == EspBoardKind::cyberstorm2) arm(latch_ & 1, latch_ & ~1u);
    else arm(latch_ >> 31, latch_ << 1);
}

// The chip's byte registers: which one an access reaches, if any.
bool EspScsiBoard::chip_register(uint32_t offset, unsigned size, unsigned& n) const {
    uint32_t base = layout_.chip, step = layout_.step;
    // Accepts byte accesses that fall exactly on one of 16 registers. On the Fastlane, 0x1000009
    // is 8 past the base with a step of 4, hence register 2.
    if (size != 1 || offset < base || offset >= base + 16 * step || (offset - base) % step) return false;
    n = (offset - base) / step;
    return true;
}

std::string EspScsiBoard::name() const {
    switch (kind_) {
    case EspBoardKind::oktagon: return "BSC Oktagon SCSI";
    case EspBoardKind::fastlane: return "Fastlane SCSI";
    case EspBoardKind::cyberstorm: return "CyberStorm SCSI";
    case EspBoardKind::cyberstorm2: return "CyberStorm Mk II SCSI";
    case EspBoardKind::blizzard2060: return "Blizzard 2060 SCSI";
    case EspBoardKind::blizzard1230: return "Blizzard 1230 IV SCSI";
    }
    return "ESP board";
}

void EspScsiBoard::update() {
    bool on = chip_.interrupting();
    // int2 hears of changes of level, not of each chip callback.
    if (on == line_) return;
    line_ = on;
    if (int2) int2(on);
}

uint32_t EspScsiBoard::read(uint32_t offset, unsigned size) {
    unsigned n;
    if (chip_register(offset, size, n)) return chip_.read_register(n);
    // Value of an access that reaches no register: all ones in the width of the access.
    uint32_t none = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
    switch (kind_) {
    case EspBoardKind::fastlane:
        if (offset == fastlane_control && size == 1) return chip_.interrupting() ? 0x20 : 0x00;
        return none;
    case EspBoardKind::oktagon:
        if (offset >= oktagon_port && offset < oktagon_port + 4) {
            uint8_t b[4] = {0xff, 0xff, 0xff, 0xff};
            // An access at +1 to +3 of the port asks the chip for no bytes.
            size_t got = offset == oktagon_port ? size : 0;
            port_bytes_ += chip_.dma_port_read(b, got);
            uint32_t v = 0;
            for (unsigned i = 0; i < size; i++) v = v << 8 | b[i];
            return v;
        }
        return none;
    case EspBoardKind::cyberstorm:
        if (offset == cyberstorm_control && size == 1) return chip_.interrupting() ? 0x80 : 0x00;
        return none;
    case EspBoardKind::cyberstorm2:
        if (offset == cyberstorm2_led && size == 1) return led_;
        return none;
    case EspBoardKind::blizzard2060:
        if (offset == blz2060_led && size == 1) return led_;
        return none;
    case EspBoardKind::blizzard1230: return none;
    }
    return none;
}

void EspScsiBoard::write(uint32_t offset, unsigned size, uint32_t value) {
    unsigned n;
    if (chip_register(offset, size, n)) return chip_.write_register(n, uint8_t(value));
    uint8_t v = uint8_t(value);
    switch (kind_) {
    case EspBoardKind::fastlane:
        if (offset < 0x1000000 && size == 4) {
            dma_address_ = value;
        } else if (offset == fastlane_control && size == 1) {
            control_ = v;
            // Enabling the engine can start the transfer at once, so the DMA address has to be
            // written before this bit.
            if (control_ & 0x04) chip_.dma_kick();
        } else if (offset == fastlane_clear) {
            // Drops enable (0x04) and direction (0x08) and leaves the other control bits.
            control_ &= 0xf3;
        }
        return;
    case EspBoardKind::oktagon:
        if (offset == oktagon_port) {
            uint8_t b[4];
            // Big-endian order: a 16-bit write of 0x1234 sends 0x12 first, then 0x34.
            for (unsigned i = 0; i < size; i++) b[i] = uint8_t(value >> (8 * (size - 1 - i)));
            port_bytes_ += chip_.dma_port_write(b, size);
        }
        return;
    case EspBoardKind::cyberstorm:
        if (size == 1 && offset >= cyberstorm_address && offset < cyberstorm_address + 8 && !(offset & 1))
            address_byte((offset - cyberstorm_address) / 2, v, offset == cyberstorm_address + 6);
        else if (size == 1 && offset == cyberstorm_control) control_ = v, led_ = v & 0x80;
        return;
    case EspBoardKind::cyberstorm2:
        if (size == 1 && offset >= cyberstorm2_address && offset < cyberstorm2_address + 16 &&
            (offset - cyberstorm2_address) % 4 == 0)
            address_byte((offset - cyberstorm2_address) / 4, v, offset == cyberstorm2_address + 12);
        else if (size == 1 && offset == cyberstorm2_led) led_ = v;
        return;
    case EspBoardKind::blizzard2060:
        // Low byte first: the byte at +0x1fffc is bits 7-0, the last one (+0x1fff0) bits 31-24.
        if (size == 1 && offset >= blz2060_address && offset < blz2060_address + 16 &&
            (offset - blz2060_address) % 4 == 0)
            address_byte((offset - blz2060_address) / 4, v, offset == blz2060_address);
        else if (size == 1 && offset == blz2060_led) led_ = v;
        return;
    case EspBoardKind::blizzard1230:
        if (size == 1 && offset == blz1230_latch) {
            // Restarts the byte count, so the next four writes to the address register fill the
            // latch from the top and the fourth arms the engine.
            latch_bytes_ = 0;
            address_byte(0, v, false);
        } else if (size == 1 && offset == blz1230_address) {
            // Writes past the fourth stay on index 3 and do not count as the last byte, so they
            // disarm the engine.
            unsigned i = latch_bytes_ < 4 ? latch_bytes_ : 3;
            latch_bytes_++;
            address_byte(i, v, latch_bytes_ == 4);
        }
        return;
    }
}

} // namespace ruze
