#include "scsi/esp_boards.h"
#include "scsi/scsi_target.h"

namespace ruze {

EspScsiBoard::EspScsiBoard(EspBoardKind kind, const AutoConfigRom& rom, uint32_t address, Esp::Part part,
                           Timeline& timeline)
    : ZorroBoard(rom, address, 0x10000), kind_(kind), bus_(timeline), chip_(bus_, part) {
    chip_.on_irq = [this](bool) { update(); };
}

void EspScsiBoard::attach(PhysicalBus& bus) { bus.map_device(address(), size(), this, name()); }

std::string EspScsiBoard::name() const {
    switch (kind_) {
    case EspBoardKind::oktagon: return "BSC Oktagon SCSI";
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
    if (offset >= oktagon_port && offset < oktagon_port + 4) {
        uint8_t b[4] = {0xff, 0xff, 0xff, 0xff};
        size_t n = offset == oktagon_port ? size : 0;
        port_bytes_ += chip_.dma_port_read(b, n);
        uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) v = v << 8 | b[i];
        return v;
    }
    if (offset >= oktagon_chip && offset < oktagon_chip + 0x20 && size == 1) {
        if (offset & 1) return 0xff;
        return chip_.read_register((offset - oktagon_chip) >> 1);
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) v = v << 8 | 0xff;
    return v;
}

void EspScsiBoard::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset == oktagon_port) {
        uint8_t b[4];
        for (unsigned i = 0; i < size; i++) b[i] = uint8_t(value >> (8 * (size - 1 - i)));
        port_bytes_ += chip_.dma_port_write(b, size);
        return;
    }
    if (offset >= oktagon_chip && offset < oktagon_chip + 0x20 && size == 1 && !(offset & 1))
        chip_.write_register((offset - oktagon_chip) >> 1, uint8_t(value));
}

} // namespace ruze
