// The drive's IDENTIFY DEVICE words and its SMART data and threshold blocks.
#include <algorithm>
#include "board/ata_device.h"

namespace ruze {

namespace {

constexpr unsigned sector = 512;

} // namespace

void ata_put_string(std::vector<uint16_t>& w, unsigned first, unsigned words, const std::string& text, bool swapped) {
    for (unsigned i = 0; i < words; i++) {
        uint8_t a = 2 * i < text.size() ? uint8_t(text[2 * i]) : ' ';
        uint8_t b = 2 * i + 1 < text.size() ? uint8_t(text[2 * i + 1]) : ' ';
        w[first + i] = swapped ? uint16_t(b << 8 | a) : uint16_t(a << 8 | b);
    }
}

void ata_seal_identify(std::vector<uint16_t>& w) {
    w[255] = 0x00a5;
    uint8_t sum = 0;
    for (unsigned i = 0; i < 255; i++) sum = uint8_t(sum + (w[i] & 0xff) + (w[i] >> 8));
    sum = uint8_t(sum + 0xa5);
    w[255] = uint16_t(uint8_t(-sum) << 8 | 0xa5);
}

std::vector<uint16_t> AtaDevice::identify_words() const {
    std::vector<uint16_t> w(256, 0);
    w[0] = config_.removable ? 0x0080 : 0x0040;
    w[1] = uint16_t(cylinders_);
    w[3] = uint16_t(heads_);
    w[4] = uint16_t(sector * sectors_);   // retired: unformatted bytes per track and sector
    w[5] = uint16_t(sector);
    w[6] = uint16_t(sectors_);
    ata_put_string(w, 10, 10, config_.serial);
    w[20] = 3;                              // dual-ported buffer with read cache
    w[21] = 0x0400;                         // 512 KB of buffer
    w[22] = 4;
    ata_put_string(w, 23, 4, config_.firmware);
    ata_put_string(w, 27, 20, config_.nest && !nest_enabled_ ? std::string("E X A B Y T E N E S T") : config_.model);
    w[47] = uint16_t(config_.max_multiple ? 0x8000 | config_.max_multiple : 0);
    w[48] = 0;
    w[49] = uint16_t(0x0800 | (config_.lba ? 0x0200 : 0));   // IORDY; LBA; no DMA
    w[50] = 0x4000;
    w[51] = 0x0200;                         // PIO mode 2 timing
    w[53] = uint16_t(0x0003 | (config_.udma >= 0 ? 0x0004 : 0));   // + word 88 valid
    w[54] = uint16_t(cur_cylinders_);
    w[55] = uint16_t(cur_heads_);
    w[56] = uint16_t(cur_sectors_);
    uint64_t cur_chs = std::min<uint64_t>(uint64_t(cur_cylinders_) * cur_heads_ * cur_sectors_, 0xffffffffu);
    w[57] = uint16_t(cur_chs);
    w[58] = uint16_t(cur_chs >> 16);
    w[59] = uint16_t(multiple_ ? 0x0100 | multiple_ : 0);
    if (config_.lba) {
        uint32_t lba28 = uint32_t(std::min<uint64_t>(capacity_, 0x0fffffff));
        w[60] = uint16_t(lba28);
        w[61] = uint16_t(lba28 >> 16);
    }
    w[64] = 0x0003;                         // PIO modes 3 and 4
    w[65] = 120;
    w[66] = 120;
    w[67] = 240;
    w[68] = 120;
    w[80] = 0x007e;                         // ATA-1 to ATA-6
    bool big = lba48();
    // Supported: SMART, write cache, look-ahead, host protected area, NOP; then the word-83
    // set: acoustic management, 48-bit addressing, FLUSH CACHE (EXT).
    w[82] = 0x4461;
    w[83] = uint16_t(0x4000 | 0x1000 | 0x0200 | (big ? 0x2400 : 0));
    w[84] = 0x4000;
    w[85] = uint16_t(0x4440 | (smart_enabled_ ? 0x0001 : 0) | (write_cache_ ? 0x0020 : 0));
    w[86] = uint16_t(0x1000 | 0x0200 | (big ? 0x2400 : 0));
    w[87] = 0x4000;
    if (config_.udma >= 0) w[88] = uint16_t((2u << config_.udma) - 1);   // modes 0..udma supported
    w[93] = uint16_t(unit_ ? 0x4b00 : 0x400b);   // reset results of a lone drive
    w[94] = uint16_t(0xfe00 | acoustic_);
    if (big) {
        for (unsigned i = 0; i < 4; i++) w[100 + i] = uint16_t(capacity_ >> (16 * i));
    }
    if (config_.removable) w[127] = 0x0001;    // removable media status notification
    ata_seal_identify(w);
    return w;
}

std::vector<uint8_t> AtaDevice::smart_block(bool thresholds) const {
    struct Attribute { uint8_t id, value, worst, threshold; uint32_t raw; };
    static constexpr Attribute attributes[] = {
        {0x01, 100, 100, 16, 0},      // raw read error rate
        {0x05, 100, 100, 5, 0},       // reallocated sectors
        {0x09, 99, 99, 0, 1200},      // power-on hours
        {0x0c, 99, 99, 0, 42},        // power cycles
        {0xc2, 110, 100, 0, 33},      // temperature
    };
    std::vector<uint8_t> b(sector, 0);
    b[0] = 0x10;                        // data structure revision
    for (size_t i = 0; i < std::size(attributes); i++) {
        uint8_t* e = &b[2 + 12 * i];
        const Attribute& a = attributes[i];
        e[0] = a.id;
        if (thresholds) {
            e[1] = a.threshold;
            continue;
        }
        e[1] = 0x03;                    // flags: pre-failure, online
        e[3] = a.value;
        e[4] = a.worst;
        for (int k = 0; k < 4; k++) e[5 + k] = uint8_t(a.raw >> (8 * k));
    }
    if (!thresholds) {
        b[362] = 0x82;                  // off-line data collection done
        b[367] = 0x03;                  // self-test supported
        b[368] = 0x7b;
        b[370] = 0x03;                  // SMART saves data over power cycles
        b[372] = 0x01;                  // error logging
    }
    uint8_t sum = 0;
    for (unsigned i = 0; i < 511; i++) sum = uint8_t(sum + b[i]);
    b[511] = uint8_t(-sum);
    return b;
}

} // namespace ruze
