// Zorro II boards with IDE channels: the Buddha (two channels) and the Catweasel (three),
// which share one layout with a control register and an interrupt-status register per
// channel and a board interrupt enable, and the X-Surf (two channels, no control register,
// one interrupt-status register for both).
#pragma once
#include <cstdint>
#include <string>
#include <memory>
#include <vector>
#include "board/ata_channel.h"
#include "board/dp8390.h"
#include "zorro/zorro_board.h"

namespace ruze {

enum class ZorroIdeKind { buddha, catweasel, xsurf };

struct ZorroIdeIdentity { ZorroIdeKind kind; const char* name; uint16_t manufacturer; uint8_t product; unsigned channels; };
const ZorroIdeIdentity& zorro_ide_identity(ZorroIdeKind kind);
// By the name users give on the command line ("buddha", "catweasel", "xsurf").
bool zorro_ide_kind(const std::string& name, ZorroIdeKind& out);

class ZorroIdeBoard final : public ZorroBoard, public Device {
public:
    static constexpr uint32_t board_size = 0x10000;
    ZorroIdeBoard(ZorroIdeKind kind, const AutoConfigRom& rom, uint32_t address);

    ZorroIdeKind kind() const { return kind_; }
    unsigned channel_count() const { return zorro_ide_identity(kind_).channels; }
    AtaChannel& channel(unsigned i) { return channels_[i]; }
    bool interrupts_enabled() const { return enabled_; }
    // The X-Surf's Ethernet chip (its register block at +0x8600), fitted by -net xsurf.
    static constexpr uint32_t xsurf_ethernet = 0x8600;
    void fit_ethernet(const NetChipSettings& settings);
    Dp8390* ethernet() { return ethernet_.get(); }

    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    std::string name() const override { return zorro_ide_identity(kind_).name; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    bool decode(uint32_t offset, unsigned& channel, int& reg) const;
    void update();
    ZorroIdeKind kind_;
    std::vector<AtaChannel> channels_;
    bool enabled_;
    bool int2_ = false;
    std::unique_ptr<Dp8390> ethernet_;
};

} // namespace ruze
