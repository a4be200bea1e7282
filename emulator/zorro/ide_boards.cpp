#include "zorro/ide_boards.h"
#include "zorro/ne2000_boards.h"

namespace ruze {

namespace {

constexpr ZorroIdeIdentity identities[] = {
    {ZorroIdeKind::buddha, "Buddha", 0x1212, 0x00, 2},
    {ZorroIdeKind::catweasel, "Catweasel", 0x1212, 0x2a, 3},
    {ZorroIdeKind::xsurf, "X-Surf", 0x1212, 0x17, 2},
};

// Buddha and Catweasel: channels 0x200 apart from 0x800, the control register 0x11a into
// a channel, interrupt status 0x40 apart from 0xf00, the enable register at 0xfc0.
constexpr uint32_t buddha_first = 0x800, buddha_stride = 0x200, buddha_control = 0x11a;
constexpr uint32_t buddha_irq = 0xf00, buddha_irq_stride = 0x40, buddha_enable = 0xfc0;
// X-Surf: channels at 0xb000 and 0xd000, one interrupt status at 0x7e.
constexpr uint32_t xsurf_first = 0xb000, xsurf_stride = 0x2000, xsurf_irq = 0x7e;

uint32_t fill(uint32_t byte, unsigned size) {
    for (unsigned i = 1; i < size; i++) byte = byte << 8 | 0xff;
    return byte;
}

} // namespace

const ZorroIdeIdentity& zorro_ide_identity(ZorroIdeKind kind) {
    for (const ZorroIdeIdentity& id : identities)
        if (id.kind == kind) return id;
    return identities[0];
}

bool zorro_ide_kind(const std::string& name, ZorroIdeKind& out) {
    if (name == "buddha") out = ZorroIdeKind::buddha;
    else if (name == "catweasel") out = ZorroIdeKind::catweasel;
    else if (name == "xsurf") out = ZorroIdeKind::xsurf;
    else return false;
    return true;
}

ZorroIdeBoard::ZorroIdeBoard(ZorroIdeKind kind, const AutoConfigRom& rom, uint32_t address)
    : ZorroBoard(rom, address, board_size), kind_(kind), channels_(zorro_ide_identity(kind).channels),
      // The X-Surf has no enable register: its interrupt is always on.
      enabled_(kind == ZorroIdeKind::xsurf) {
    for (AtaChannel& c : channels_) c.on_intrq_change = [this](bool) { update(); };
}

void ZorroIdeBoard::fit_ethernet(const NetChipSettings& settings) {
    ethernet_ = std::make_unique<Dp8390>(settings);
    ethernet_->on_irq = [this](bool) { update(); };
}

void ZorroIdeBoard::update() {
    bool any = false;
    for (const AtaChannel& c : channels_) any |= c.intrq();
    // The Ethernet chip's request has no enable of the board's own.
    bool on = (any && enabled_) || (ethernet_ && ethernet_->irq());
    if (on == int2_) return;
    int2_ = on;
    if (int2) int2(on);
}

bool ZorroIdeBoard::decode(uint32_t offset, unsigned& channel, int& reg) const {
    for (unsigned c = 0; c < channels_.size(); c++) {
        uint32_t base = kind_ == ZorroIdeKind::xsurf ? xsurf_first + c * xsurf_stride : buddha_first + c * buddha_stride;
        if (offset < base) continue;
        uint32_t in = offset - base;
        if (kind_ != ZorroIdeKind::xsurf && in == buddha_control) {
            channel = c;
            reg = AtaChannel::control_alt;
            return true;
        }
        if (in >= 0x20) continue;
        reg = ata_register_at(in);
        channel = c;
        return reg >= 0;
    }
    return false;
}

uint32_t ZorroIdeBoard::read(uint32_t offset, unsigned size) {
    if (ethernet_ && offset >= xsurf_ethernet && offset < xsurf_ethernet + ne2000_block_size)
        return ne2000_block_read(*ethernet_, offset - xsurf_ethernet, size);
    unsigned c;
    int reg;
    if (decode(offset, c, reg)) return ata_window_read(channels_[c], reg, size);
    if (kind_ == ZorroIdeKind::xsurf) {
        if (offset == xsurf_irq) {
            bool any = false;
            for (const AtaChannel& ch : channels_) any |= ch.intrq();
            return fill(any ? 0x80 : 0x00, size);
        }
    } else if (offset >= buddha_irq && offset < buddha_irq + buddha_irq_stride * channels_.size() &&
               (offset - buddha_irq) % buddha_irq_stride == 0) {
        return fill(channels_[(offset - buddha_irq) / buddha_irq_stride].intrq() ? 0x80 : 0x00, size);
    }
    return fill(0xff, size);
}

void ZorroIdeBoard::write(uint32_t offset, unsigned size, uint32_t value) {
    if (ethernet_ && offset >= xsurf_ethernet && offset < xsurf_ethernet + ne2000_block_size)
        return ne2000_block_write(*ethernet_, offset - xsurf_ethernet, size, value);
    unsigned c;
    int reg;
    if (decode(offset, c, reg)) return ata_window_write(channels_[c], reg, size, value);
    if (kind_ != ZorroIdeKind::xsurf && offset == buddha_enable) {
        // 0 switches the board's interrupt on.
        enabled_ = (value >> (8 * (size - 1)) & 0xff) == 0;
        update();
    }
    // The X-Surf's acknowledge (a 0 written to its status) needs nothing: the bit follows the drives.
}

} // namespace ruze
