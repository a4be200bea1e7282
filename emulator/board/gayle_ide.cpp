/*
 * Turns bus accesses in the IDE window into channel and register accesses, and merges the
 * channels' interrupts into one line. Reads and writes share decode(); what it turns down reads as
 * ones, or as the A4000 interrupt status, and ignores writes.
 */
#include "board/gayle_ide.h"

namespace ruze {

GayleIde::GayleIde(Style style, bool doubler) : style_(style), doubler_(doubler) {
    for (AtaChannel& c : channels_)
        c.on_intrq_change = [this](bool) {
            // Both channels share one output, so only a change of the merged level is passed on.
            bool on = line();
            if (on == line_) return;
            line_ = on;
            if (on_line_change) on_line_change(on);
        };
}

bool GayleIde::line() const {
    return channels_[0].intrq() || (doubler_ && channels_[1].intrq());
}

bool GayleIde::decode(uint32_t offset, unsigned size, unsigned& channel, int& reg) const {
    // The A4000 window starts at 0xdd2000 but its interface at 0xdd2020, so offsets below 0x20
    // reach no register.
    int64_t rel = int64_t(window_base() + offset) - int64_t(interface_base());
    if (rel < 0) return false;
    // With a doubler this address lies in the second channel's block, at 0x1a.
    if (!doubler_ && rel == control_offset) {
        channel = 0;
        reg = AtaChannel::control_alt;
        return true;
    }
    for (unsigned c = 0; c < channel_count(); c++) {
        int64_t in = rel - int64_t(c * channel_stride);
        if (in < 0 || in >= 0x20) continue;
        // On the A4000 the doubler's data register shares its address with the interrupt
        // status: bytes are the status, words the data.
        if (c == 1 && in == 0 && style_ == Style::a4000 && size == 1) return false;
        int r = ata_register_at(uint32_t(in));
        if (r < 0) return false;
        channel = c;
        reg = r;
        return true;
    }
    return false;
}

uint32_t GayleIde::read(uint32_t offset, unsigned size) {
    unsigned c;
    int reg;
    if (decode(offset, size, c, reg)) return ata_window_read(channels_[c], reg, size);
    int64_t rel = int64_t(window_base() + offset) - int64_t(interface_base());
    if (style_ == Style::a4000 && rel == a4000_irq_offset) {
        // The status is the first byte: a word read with the line active gives 0x80ff.
        uint32_t v = line() ? 0x80 : 0x00;
        for (unsigned i = 1; i < size; i++) v = v << 8 | 0xff;
        return v;
    }
    uint32_t open = 0;
    for (unsigned i = 0; i < size; i++) open = open << 8 | 0xff;
    return open;
}

void GayleIde::write(uint32_t offset, unsigned size, uint32_t value) {
    unsigned c;
    int reg;
    if (decode(offset, size, c, reg)) ata_window_write(channels_[c], reg, size, value);
}

} // namespace ruze
