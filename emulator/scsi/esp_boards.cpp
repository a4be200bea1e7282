#include "scsi/esp_boards.h"
#include "scsi/scsi_target.h"
#include <algorithm>

namespace ruze {

EspScsiBoard::EspScsiBoard(EspBoardKind kind, const AutoConfigRom& rom, uint32_t address, Esp::Part part,
                           Timeline& timeline)
    : ZorroBoard(rom, address, kind == EspBoardKind::fastlane ? fastlane_size : 0x10000), kind_(kind), bus_(timeline),
      chip_(bus_, part) {
    chip_.on_irq = [this](bool) { update(); };
    if (kind == EspBoardKind::fastlane)
        chip_.dma = [this](ScsiBus& b, bool in, size_t max) { return move(b, in, max); };
}

void EspScsiBoard::attach(PhysicalBus& bus) {
    memory_ = &bus;
    bus.map_device(address(), size(), this, name());
}

size_t EspScsiBoard::move(ScsiBus& b, bool in, size_t max) {
    if (!(control_ & 0x04) || bool(control_ & 0x08) == in || !memory_) return 0;
    uint32_t avail = 0;
    uint8_t* p = memory_->ram_pointer(dma_address_, avail);
    if (!p || !avail) return 0;
    size_t n = std::min<size_t>(max, avail);
    size_t moved = in ? b.take(p, n) : b.give(p, n);
    dma_address_ += uint32_t(moved);
    dma_bytes_ += moved;
    return moved;
}

// The chip's byte registers: which one an access reaches, if any.
bool EspScsiBoard::chip_register(uint32_t offset, unsigned size, unsigned& n) const {
    uint32_t base = kind_ == EspBoardKind::fastlane ? fastlane_chip : oktagon_chip;
    unsigned step = kind_ == EspBoardKind::fastlane ? 4 : 2;
    if (size != 1 || offset < base || offset >= base + 16 * step || (offset - base) % step) return false;
    n = (offset - base) / step;
    return true;
}

std::string EspScsiBoard::name() const {
    switch (kind_) {
    case EspBoardKind::oktagon: return "BSC Oktagon SCSI";
    case EspBoardKind::fastlane: return "Fastlane SCSI";
    }
    return "ESP board";
}

void EspScsiBoard::update() {
    bool on = chip_.interrupting();
    if (on == line_) return;
    line_ = on;
    if (int2) int2(on);
}

uint32_t EspScsiBoard::read(uint32_t offset, unsigned size) {
    unsigned n;
    if (chip_register(offset, size, n)) return chip_.read_register(n);
    if (kind_ == EspBoardKind::fastlane) {
        if (offset == fastlane_control && size == 1) return chip_.interrupting() ? 0x20 : 0x00;
        return size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
    }
    if (offset >= oktagon_port && offset < oktagon_port + 4) {
        uint8_t b[4] = {0xff, 0xff, 0xff, 0xff};
        size_t n = offset == oktagon_port ? size : 0;
        port_bytes_ += chip_.dma_port_read(b, n);
        uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) v = v << 8 | b[i];
        return v;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) v = v << 8 | 0xff;
    return v;
}

void EspScsiBoard::write(uint32_t offset, unsigned size, uint32_t value) {
    unsigned n;
    if (chip_register(offset, size, n)) return chip_.write_register(n, uint8_t(value));
    if (kind_ == EspBoardKind::fastlane) {
        if (offset < 0x1000000 && size == 4) {
            dma_address_ = value;
        } else if (offset == fastlane_control && size == 1) {
            control_ = uint8_t(value);
            if (control_ & 0x04) chip_.dma_kick();
        } else if (offset == fastlane_clear) {
            control_ &= 0xf3;
        }
        return;
    }
    if (offset == oktagon_port) {
        uint8_t b[4];
        for (unsigned i = 0; i < size; i++) b[i] = uint8_t(value >> (8 * (size - 1 - i)));
        port_bytes_ += chip_.dma_port_write(b, size);
    }
}

} // namespace ruze
