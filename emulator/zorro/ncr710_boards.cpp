/*
 * Connects a SCSI script processor to the machine's bus: the board kind decides where its
 * registers appear, and the accessors convert between big-endian bus bytes and the chip's register
 * numbering. attach records the bus that dma later uses to reach RAM, so the chip's transfers fail
 * until it has run. Processor accesses try the on-chip RAM first where there is one, then the
 * register window through chip_offset, where they go to the chip as one word or as single bytes.
 */
#include "zorro/ncr710_boards.h"
#include <cstring>
#include "scsi/scsi_target.h"

namespace ruze {

Ncr710Board::Ncr710Board(Ncr710BoardKind kind, const AutoConfigRom& rom, uint32_t address, uint32_t size,
                         Timeline& timeline)
    : ZorroBoard(rom, address, size), kind_(kind), bus_(timeline),
      chip_(bus_, kind == Ncr710BoardKind::cyberstormppc ? ScriptsChip::ncr53c770 : ScriptsChip::ncr53c710) {
    chip_.dma_read = [this](uint32_t a, uint8_t* out, uint32_t n) { return dma(a, out, nullptr, n); };
    chip_.dma_write = [this](uint32_t a, const uint8_t* d, uint32_t n) { return dma(a, nullptr, d, n); };
    // register_base and window_size both depend on kind_, which the initializer list has already
    // set.
    chip_.set_register_window(register_base(), window_size());
    if (kind_ == Ncr710BoardKind::cyberstormppc) chip_.set_onchip_ram(cyberstormppc_base + onchip_ram, onchip_ram_size);
    chip_.on_irq = [this](bool on) {
        // Repeated reports of the same level stop here, so int2 is called on changes alone.
        if (on == line_) return;
        line_ = on;
        if (int2) int2(on);
    };
}

uint32_t Ncr710Board::register_base() const {
    switch (kind_) {
    case Ncr710BoardKind::a4000t: return a4000t_base;
    case Ncr710BoardKind::a4091: return address() + a4091_chip;
    case Ncr710BoardKind::warpengine: return address() + warpengine_chip;
    case Ncr710BoardKind::blizzard603e: return blizzard603e_base;
    case Ncr710BoardKind::cyberstormppc: return cyberstormppc_base;
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return 0;
}

std::string Ncr710Board::name() const {
    switch (kind_) {
    case Ncr710BoardKind::a4000t: return "A4000T SCSI";
    case Ncr710BoardKind::a4091: return "A4091 SCSI";
    case Ncr710BoardKind::warpengine: return "Warp Engine SCSI";
    case Ncr710BoardKind::blizzard603e: return "Blizzard 603e+ SCSI";
    case Ncr710BoardKind::cyberstormppc: return "CyberStorm PPC SCSI";
    }
    return "53C710 board";
}

void Ncr710Board::attach(PhysicalBus& bus) {
    memory_ = &bus;
    // Kinds with a fixed chip address are mapped there and not at the board's own address. Their
    // offsets therefore count from the chip, which is why chip_offset uses a base of 0 for them.
    switch (kind_) {
    case Ncr710BoardKind::a4000t: bus.map_device(a4000t_base, window, this, name()); break;
    case Ncr710BoardKind::blizzard603e: bus.map_device(blizzard603e_base, 0x1000, this, name()); break;
    case Ncr710BoardKind::cyberstormppc:
        bus.map_device(cyberstormppc_base, onchip_ram + onchip_ram_size, this, name());
        break;
    default: bus.map_device(address(), size(), this, name()); break;
    }
}

// Only RAM takes part in the chip's transfers; anything else is a bus fault.
bool Ncr710Board::dma(uint32_t addr, uint8_t* in, const uint8_t* out, uint32_t n) {
    // One of in and out is null, and the other gives the direction: in receives bytes from RAM,
    // out supplies bytes for it.
    if (!memory_) return false;
    while (n) {
        uint32_t avail = 0;
        // avail limits how much may be copied through this pointer, so a longer transfer goes in
        // pieces with a new lookup for each. With n = 0x300 and avail = 0x100, the next lookup is
        // at addr + 0x100 for the remaining 0x200. A lookup that fails later leaves the earlier
        // pieces copied.
        uint8_t* p = memory_->ram_pointer(addr, avail);
        if (!p || !avail) return false;
        uint32_t k = std::min(avail, n);
        if (in) memcpy(in, p, k), in += k;
        else memcpy(p, out, k), out += k;
        addr += k;
        n -= k;
    }
    return true;
}

bool Ncr710Board::chip_offset(uint32_t offset, uint32_t& at) const {
    uint32_t base = 0;
    switch (kind_) {
    case Ncr710BoardKind::a4000t: base = 0; break;
    case Ncr710BoardKind::blizzard603e: base = 0; break;
    case Ncr710BoardKind::cyberstormppc: base = 0; break;
    case Ncr710BoardKind::a4091: base = a4091_chip; break;
    case Ncr710BoardKind::warpengine: base = warpengine_chip; break;
    }
    if (offset < base || offset - base >= window_size()) return false;
    // On an A4091, bus offset 0x800010 becomes register offset 0x10.
    at = offset - base;
    return true;
}

// The 53C770's DSA, TEMP, DBC with DCMD, DNAD, DSP, DSPS, SCRATCHA, ADDER and SCRATCHB; on
// the 53C710 every aligned word.
bool Ncr710Board::whole_word(uint32_t at) const {
    if (kind_ != Ncr710BoardKind::cyberstormppc) return true;
    switch (at) {
    case 0x10: case 0x1c: case 0x24: case 0x28: case 0x2c: case 0x30: case 0x34: case 0x3c: case 0x5c: return true;
    default: return false;
    }
}

uint32_t Ncr710Board::read(uint32_t offset, unsigned size) {
    uint32_t at;
    uint32_t none = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
    if (kind_ == Ncr710BoardKind::cyberstormppc && offset >= onchip_ram && offset - onchip_ram + size <= onchip_ram_size) {
        // On-chip RAM is kept in bus byte order, so its bytes are not renumbered as the registers
        // are. An access that would run past its end does not get here.
        const uint8_t* p = chip_.onchip_ram() + (offset - onchip_ram);
        uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) v = v << 8 | p[i];
        return v;
    }
    if (!chip_offset(offset, at)) return none;
    if (cached_ && at + size <= ncr770_window && cache_valid_[at]) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) v = v << 8 | cache_[at + i];
        return v;
    }
    // One 32-bit call keeps the register access whole; the loop below would make four separate
    // ones.
    if (size == 4 && !(at & 3) && whole_word(at)) return chip_.read_register32(at);
    uint32_t v = 0;
    // A two-byte read at 0x10 takes register 0x13 as the high byte and 0x12 as the low byte.
    for (unsigned i = 0; i < size; i++) v = v << 8 | chip_.read_register((at + i) ^ 3);
    return v;
}

void Ncr710Board::write(uint32_t offset, unsigned size, uint32_t value) {
    uint32_t at;
    if (kind_ == Ncr710BoardKind::cyberstormppc && offset >= onchip_ram && offset - onchip_ram + size <= onchip_ram_size) {
        uint8_t* p = chip_.onchip_ram() + (offset - onchip_ram);
        // The first address gets the highest byte: for size 2 and value 0x1234, p[0] is 0x12 and
        // p[1] is 0x34.
        for (unsigned i = 0; i < size; i++) p[i] = uint8_t(value >> (8 * (size - 1 - i)));
        return;
    }
    if (!chip_offset(offset, at)) return;
    // The copy is kept in addition to the real write, which still reaches the chip below.
    if (cached_ && at + size <= ncr770_window)
        for (unsigned i = 0; i < size; i++) cache_[at + i] = uint8_t(value >> (8 * (size - 1 - i))), cache_valid_[at + i] = true;
    if (size == 4 && !(at & 3) && whole_word(at)) return chip_.write_register32(at, value);
    for (unsigned i = 0; i < size; i++) chip_.write_register((at + i) ^ 3, uint8_t(value >> (8 * (size - 1 - i))));
}

} // namespace ruze
