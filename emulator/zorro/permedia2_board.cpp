/*
 * Emulates a graphics chip with its frame buffer, palette, RAMDAC and a small engine for fills and
 * copies. Register accesses from the bus end in read_register and write_register, which keep the
 * written words in regs_ and act at once on a few of them. Drawing parameters are merely stored
 * until a write to 0x8038 runs render, which finishes before that write returns, so they must be
 * set first. picture later builds an RGB image from the same frame buffer and the stored display
 * words, changing neither.
 */
#include "zorro/video_board.h"
#include <algorithm>
#include "board/physical_bus.h"

namespace ruze {

namespace {

constexpr uint32_t permedia2_id = 0x3d07104c;
constexpr unsigned picture_limit = 2048;   // no real mode is larger; the guest sets these words

uint32_t partial_products_width(uint32_t code) {
    uint32_t w = 0;
    // Each non-zero three-bit field p adds 16 << p, and a zero field adds nothing. Code 0x1d has
    // fields 5 and 3, so the width is 512 + 128 = 640.
    for (unsigned f = 0; f < 3; f++)
        if (uint32_t p = code >> (3 * f) & 7) w += 16u << p;
    return w;
}

} // namespace

// regs_ has one word for each aligned offset that the 0xfffc mask can produce, so indexing by
// offset >> 2 stays in range.
Permedia2Board::Permedia2Board() : fb_(fb_size), regs_(0x10000 / 4) {
    config_.words[0] = permedia2_id;
    registers_.chip = this;
}

void Permedia2Board::attach(PhysicalBus& bus) {
    bus.map_device(config_base, 0x10000, &config_, "Permedia2 PCI configuration");
    bus.map_device(bridge_base, 0x10000, &bridge_, "PCI bridge register");
    bus.map_ram(fb_base, fb_size, fb_.data(), "Permedia2 frame buffer");
    bus.map_device(regs_base, 0x20000, &registers_, "Permedia2 registers");
}

// Bytes of big-endian words, whatever the alignment of the access.
template <typename Word> uint32_t bytes_of(uint32_t offset, unsigned size, Word word) {
    uint32_t v = 0;
    // word is called once per byte, so it must have no side effects. For the words 0x11223344 and
    // 0x55667788, offset 2 with size 4 gives 0x33445566.
    for (unsigned i = 0; i < size; i++) {
        uint32_t at = offset + i;
        v = v << 8 | (word(at & ~3u) >> (8 * (3 - (at & 3))) & 0xff);
    }
    return v;
}

uint32_t Permedia2Board::Config::read(uint32_t offset, unsigned size) {
    return bytes_of(offset, size, [&](uint32_t at) { return at < 256 ? words[at >> 2] : 0xffffffffu; });
}

void Permedia2Board::Config::write(uint32_t offset, unsigned size, uint32_t value) {
    // The identity word is read-only; the rest keep what was written, whole words only.
    if (offset < 256 && offset >= 4 && size == 4 && !(offset & 3)) words[offset >> 2] = value;
}

uint32_t Permedia2Board::Registers::read(uint32_t offset, unsigned size) {
    // The lower aperture shows the words byte-swapped; narrow reads see part of a word (and a
    // register read has its effect once per access).
    uint32_t word = chip->read_register(offset & 0xfffc);
    if (offset < 0x10000) word = __builtin_bswap32(word);
    return bytes_of(offset & 3, std::min(size, 4 - (offset & 3)), [&](uint32_t) { return word; });
}

void Permedia2Board::Registers::write(uint32_t offset, unsigned size, uint32_t value) {
    if (size != 4 || (offset & 3)) return;   // the chip takes whole words
    chip->write_register(offset & 0xfffc, offset < 0x10000 ? __builtin_bswap32(value) : value);
}

uint32_t Permedia2Board::read_register(uint32_t offset) {
    switch (offset) {
    case 0x0000: return 0;           // never in reset
    case 0x0018: status_polls++; return 64;   // input FIFO always has room
    case 0x0020: status_polls++; return syncs_;
    case 0x2000:
        status_polls++;
        // Each read takes back one sync counted by a write to 0x8c40; at zero it returns 0, so the
        // count cannot wrap.
        if (!syncs_) return 0;
        syncs_--;
        return 0x188;
    case 0x4000: return palette_index_;
    case 0x4050: {
        // The index comes from the stored word and not from palette_index_, which moves on as
        // palette entries are written.
        uint8_t index = uint8_t(regs_[0x4000 >> 2]);
        // The clock synthesisers lock at once.
        return ramdac_[index] | (index == 0x29 || index == 0x33 ? 0x10 : 0);
    }
    default: return regs_[offset >> 2];
    }
}

void Permedia2Board::write_register(uint32_t offset, uint32_t value) {
    // Storing comes first and covers registers without a case below, so they read back what was
    // written and render finds its parameters here.
    regs_[offset >> 2] = value;
    switch (offset) {
    case 0x4000:
        palette_index_ = value & 0xff;
        // A new index starts at the first component again, even if the previous entry was left
        // incomplete.
        palette_component_ = 0;
        break;
    case 0x4008:
        palette_[palette_index_][palette_component_] = uint8_t(value);
        // Three writes fill one entry and step to the next, with entry 255 followed by 0, so a
        // whole palette loads after a single index write.
        if (++palette_component_ == 3) {
            palette_component_ = 0;
            palette_index_ = (palette_index_ + 1) & 0xff;
        }
        break;
    case 0x4050: ramdac_[regs_[0x4000 >> 2] & 0xff] = uint8_t(value); break;
    case 0x8c40:
        if (syncs_ < 16) syncs_++;
        break;
    case 0x8038: render(value); break;
    default: break;
    }
}

unsigned Permedia2Board::engine_bytes() const {
    switch (reg(0x8ad0) & 7) {
    case 1: return 2;
    case 2: return 4;
    case 4: return 3;
    default: return 1;
    }
}

unsigned Permedia2Board::engine_stride() const { return partial_products_width(reg(0x8a80) & 0x1ff); }

unsigned Permedia2Board::depth() const {
    // Bits 4 and 5 are masked out on both sides, so 0x86 and 0xb6 both mean 16 bits.
    switch (ramdac_[0x18] & ~0x30) {
    case 0x86 & ~0x30: return 16;
    case 0x89 & ~0x30: return 24;
    case 0x88 & ~0x30: return 32;
    default: return 8;
    }
}

void Permedia2Board::render(uint32_t command) {
    unsigned bytes = engine_bytes(), stride = engine_stride();
    // A zero stride would divide by zero in the height limit below.
    if (!stride) return;
    uint32_t origin = reg(0x80d0), size = reg(0x80d8);
    int x = int(origin & 0xfff), y = int(origin >> 16 & 0xfff);
    int w = int(size & 0xfff), h = int(size >> 16 & 0xfff);
    bool packed = (reg(0x8d90) & 0xf) == 13;
    if (packed) {
        // Origin and size count 32-bit words; the limits give the pixels themselves.
        uint32_t limits = reg(0x8150);
        // The high half is the left edge and the low half the right edge, which is exclusive:
        // 0x00100050 gives x = 16 and w = 64.
        x = int(limits >> 16 & 0x1fff);
        w = int(limits & 0xffff) - x;
        if (w <= 0) return;
    }
    // Nothing outside the memory is drawn, so nothing outside it is walked either.
    w = std::min(w, int(stride));
    // The added row keeps a last, partly present row within reach; pixel rejects what lies beyond
    // the memory.
    h = std::min<int64_t>(h, int64_t(fb_.size() / (size_t(stride) * bytes)) + 1);
    auto pixel = [&](int px, int py) -> uint8_t* {
        // Without the stride test, a pixel past the right edge would land at the start of the next
        // row.
        if (px < 0 || py < 0 || unsigned(px) >= stride) return nullptr;
        size_t at = (size_t(py) * stride + unsigned(px)) * bytes;
        return at + bytes <= fb_.size() ? &fb_[at] : nullptr;
    };
    if (command & 0x8) {
        uint32_t c = reg(0x8ac8);
        uint8_t v[4];
        // The colour's low bytes are stored high byte first: with two bytes per pixel, 0x12345678
        // writes 0x56, 0x78.
        for (unsigned i = 0; i < bytes; i++) v[i] = uint8_t(c >> 8 * (bytes - 1 - i));
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                if (uint8_t* p = pixel(x + i, y + j)) std::copy(v, v + bytes, p);
        return;
    }
    uint32_t delta = reg(0x8d88);
    // Both fields are signed 12-bit numbers; shifting them to the top and back extends the sign.
    // 0x00010fff gives dx = -1 and dy = 1.
    int dx = int(delta << 20) >> 20, dy = int(delta << 4) >> 20;
    // The order is the one the command asks for: a wrong order smears an overlapping copy.
    bool x_up = command & 0x200000, y_up = command & 0x400000;
    for (int jj = 0; jj < h; jj++) {
        // With dy = 1 the source lies one row below, so going upwards in y reads row 1 before it
        // is overwritten.
        int j = y_up ? jj : h - 1 - jj;
        for (int ii = 0; ii < w; ii++) {
            int i = x_up ? ii : w - 1 - ii;
            uint8_t* to = pixel(x + i, y + j);
            uint8_t* from = pixel(x + i + dx, y + j + dy);
            if (to && from) std::copy(from, from + bytes, to);
        }
    }
}

Picture Permedia2Board::picture() const {
    Picture p;
    uint32_t video = reg(0x3058);
    bool wide = video & 0x10000;
    unsigned bits = depth();
    uint32_t units = reg(0x3010) + 1 - reg(0x3020);
    // A unit is four bytes, or eight when wide is set. Not wide, 160 units make 640 pixels at 8
    // bits or 320 at 16, and 480 units make 640 at 24.
    uint64_t width = bits == 8 ? uint64_t(units) << (2 + wide) : bits == 16 ? uint64_t(units) << (1 + wide)
                   : bits == 24 ? (uint64_t(units) << (2 + wide)) / 3 : wide ? uint64_t(units) << 1 : units;
    uint64_t height = uint32_t(reg(0x3038) + 1 - reg(0x3040));
    // An end below its start wraps units to a huge number; the limit, applied before the
    // allocation, keeps the image within 2048 by 2048.
    p.width = unsigned(std::min<uint64_t>(width, picture_limit));
    p.height = unsigned(std::min<uint64_t>(height, picture_limit));
    p.rgb.assign(size_t(p.width) * p.height * 3, 0);
    // With the display off, the picture keeps its size and stays black.
    if (!(video & 1)) return p;
    unsigned bytes = bits / 8;
    uint64_t base = uint64_t(reg(0x3000)) * 8, stride = uint64_t(reg(0x3008)) * 8;
    bool doubled = video & 0x4;
    for (unsigned y = 0; y < p.height; y++) {
        for (unsigned x = 0; x < p.width; x++) {
            // When doubled, screen rows 0 and 1 both show memory row 0. The 64-bit sum cannot
            // wrap, so the bounds test below sees the true position.
            uint64_t at = base + (doubled ? y / 2 : y) * stride + uint64_t(x) * bytes;
            if (at + bytes > fb_.size()) continue;
            const uint8_t* s = &fb_[at];
            uint8_t* d = &p.rgb[(size_t(y) * p.width + x) * 3];
            switch (bits) {
            case 8: std::copy(palette_[s[0]], palette_[s[0]] + 3, d); break;
            case 16: {
                unsigned v = s[0] << 8 | s[1];
                // The top bits are repeated in the low ones so that full scale reaches 255: red 31
                // gives 255, and red 16 gives 128 | 4 = 132.
                d[0] = uint8_t((v >> 11) << 3 | (v >> 13));
                d[1] = uint8_t((v >> 5 & 63) << 2 | (v >> 9 & 3));
                d[2] = uint8_t((v & 31) << 3 | (v >> 2 & 7));
                break;
            }
            // Three-byte pixels hold blue first, while four-byte pixels have an ignored byte and
            // then red, green and blue.
            case 24: d[0] = s[2], d[1] = s[1], d[2] = s[0]; break;
            default: d[0] = s[1], d[1] = s[2], d[2] = s[3]; break;
            }
        }
    }
    return p;
}

} // namespace ruze
