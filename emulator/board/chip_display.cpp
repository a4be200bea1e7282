/*
 * Keeps a log of display register writes, each stamped with the beam position, and turns a
 * finished frame's log into an RGB picture. CPU writes enter through write and write_dmacon, which
 * first run the copper up to the same moment, so both sources go through apply into the live
 * registers and the current frame. end_frame closes the log, keeps the last two frames and
 * restarts the copper. picture then replays one frame, or two interlaced fields, line by line on
 * copies of the registers. Bitplane and sprite data are read from chip RAM at that time, not when
 * the writes were logged.
 */
#include "board/chip_display.h"
#include <algorithm>
#include <cstdio>

namespace ruze {

namespace {

// Byte offsets of the registers. The register arrays hold 16-bit words, so the index is always the
// offset shifted right by one.
enum : uint32_t {
    cop1lch = 0x080, cop1lcl = 0x082, cop2lch = 0x084, cop2lcl = 0x086, copjmp1 = 0x088, copjmp2 = 0x08a,
    diwstrt = 0x08e, diwstop = 0x090, ddfstrt = 0x092, ddfstop = 0x094, dmacon = 0x096, bplpt = 0x0e0,
    bplcon0 = 0x100, bplcon1 = 0x102, bplcon2 = 0x104, bplcon3 = 0x106, bpl1mod = 0x108, bpl2mod = 0x10a,
    bplcon4 = 0x10c, sprpt = 0x120, color00 = 0x180, htotal = 0x1c0, vtotal = 0x1c8, vbstop = 0x1ce,
    beamcon0 = 0x1dc, diwhigh = 0x1e4, fmode = 0x1fc,
};
// A slot of the register file that no picture register uses: whether DIWHIGH is in force.
constexpr uint32_t flags_slot = 0;
constexpr uint16_t flag_diwhigh = 1;
// Once a frame's log is full, further writes still change the live registers but are not replayed;
// they show from the next frame, which starts from a copy of those registers.
constexpr size_t max_writes_per_frame = 1 << 16;
constexpr unsigned copper_fetch_clocks = 4, copper_wake_clocks = 2;

// Each 4-bit gun is repeated into both nibbles of its byte, so 0xF80 becomes 0xFF8800 and 0xFFF
// becomes full white.
uint32_t expand12(uint16_t rgb) {
    uint32_t r = rgb >> 8 & 0xf, g = rgb >> 4 & 0xf, b = rgb & 0xf;
    return (r * 0x11) << 16 | (g * 0x11) << 8 | b * 0x11;
}

uint32_t pointer(const std::array<uint16_t, 256>& regs, uint32_t high) {
    return uint32_t(regs[high >> 1]) << 16 | regs[(high >> 1) + 1];
}

// Pixels of one clock tag in 35-ns units: 0 super-hires, 1 hires, 2 lores.
unsigned clock_tag(uint16_t con0) { return con0 & 0x0040 ? 0 : con0 & 0x8000 ? 1 : 2; }

unsigned depth_of(uint16_t con0) { return con0 & 0x0010 ? 8 : (con0 >> 12) & 7; }

// A write to BPLxPTH or BPLxPTL changes that half of the running DMA pointer.
void set_pointer_half(uint32_t& pt, uint32_t reg, uint16_t value) {
    pt = reg & 2 ? (pt & 0xffff0000u) | value : uint32_t(value) << 16 | (pt & 0xffffu);
}

// Colour clocks from the start of a fetch block to plane k's fetch in it. A block lasts 8
// clocks in lores, 4 in hires and 2 in super-hires, times the fetch width; the planes come in
// the chips' fixed order (lores 8 4 6 2 7 3 5 1, hires 4 2 3 1, super-hires 2 1).
unsigned fetch_slot(unsigned k, unsigned clk, unsigned fmode_index) {
    static constexpr unsigned lores[8] = {7, 3, 5, 1, 6, 2, 4, 0}, hires[4] = {3, 1, 2, 0}, shires[2] = {1, 0};
    unsigned block = (2u << clk) << fmode_index;
    // The result is the plane's place in the order, stretched over longer blocks: lores at
    // fmode_index 2 has a block of 32 clocks, so plane 0 is fetched 7 * 4 = 28 clocks in. A hires
    // block widened to 8 clocks uses this eight-plane order too.
    if (block >= 8) return lores[k & 7] * (block / 8);
    if (block == 4) return k < 4 ? hires[k] : 0;
    return k < 2 ? shires[k] : 0;
}

} // namespace

ChipDisplay::ChipDisplay(Chips chips, bool pal, const uint8_t* chip_ram, uint32_t chip_size)
    : chips_(chips), pal_(pal), chip_ram_(chip_ram), chip_size_(chip_size) {
    current_.regs = regs_;
    current_.palette = palette_;
}

// Decides which copper moves are applied here and which go to the callback. Odd addresses fold
// onto the even one, and 0x110 to 0x11e are left out of the bitplane range.
bool ChipDisplay::is_picture_register(uint32_t reg) {
    reg &= 0x1fe;
    return (reg >= cop1lch && reg <= dmacon) || (reg >= bplpt && reg < 0x1c0 && !(reg >= 0x110 && reg < 0x120)) ||
           (reg >= htotal && reg <= diwhigh) || reg == fmode || reg == 0x02a;
}

// HTOTAL holds the number of the last clock, so the length is one more: 226 gives the standard
// 227.
unsigned ChipDisplay::line_clocks() const {
    if (regs_[beamcon0 >> 1] & 0x0080) return std::max(16u, unsigned(regs_[htotal >> 1] & 0xff) + 1);
    return 227;
}

// The long field has one line more than the short one, 313 against 312 in PAL. With programmed
// totals the extra line counts only when interlace is on.
unsigned ChipDisplay::lines() const {
    bool lace = regs_[bplcon0 >> 1] & 0x0004;
    unsigned extra = lof_ ? 1 : 0;
    if (regs_[beamcon0 >> 1] & 0x0080)
        return std::max(16u, unsigned(regs_[vtotal >> 1] & 0x7ff) + 1 + (lace ? extra : 0));
    return (pal_ ? 312 : 262) + extra;
}

unsigned ChipDisplay::vblank_end() const {
    if ((regs_[beamcon0 >> 1] & 0x1000) && chips_ != Chips::ocs) return regs_[vbstop >> 1] & 0x7ff;
    return pal_ ? 25 : 20;
}

ChipDisplay::Beam ChipDisplay::beam_at(double fraction) const {
    uint64_t total = uint64_t(lines()) * line_clocks();
    uint64_t at = std::min<uint64_t>(total, uint64_t(std::max(0.0, fraction) * double(total)));
    return {unsigned(at / line_clocks()), unsigned(at % line_clocks())};
}

// The mask works as a wrap only for a chip_size_ that is a power of two. It also clears bit 0, so
// both bytes of the word lie inside the RAM. Words are big-endian.
uint16_t ChipDisplay::chip_word(uint32_t address) const {
    // Chip RAM repeats through the chips' address space.
    address &= (chip_size_ - 1) & ~1u;
    return uint16_t(chip_ram_[address] << 8 | chip_ram_[address + 1]);
}

// Works only on the arrays passed in, so the live path and the replay in render_field decode a
// write in the same way. A change here affects both.
void ChipDisplay::set_register(std::array<uint16_t, 256>& regs, std::array<uint32_t, 256>& palette, uint32_t reg,
                               uint16_t value) const {
    reg &= 0x1fe;
    if (reg >= color00 && reg < color00 + 64) {
        unsigned index = (reg - color00) >> 1;
        if (chips_ != Chips::aga) {
            palette[index] = expand12(value & 0xfff);
        } else {
            uint16_t con3 = regs[bplcon3 >> 1];
            index += (con3 >> 13) * 32;
            // Writing 0xABC with LOCT clear gives nib 0x0A0B0C and the entry 0xAABBCC. A second
            // write of 0x123 with LOCT set replaces the low nibbles and leaves 0xA1B2C3. The
            // high-half write must come first, because it overwrites both halves.
            uint32_t nib = expand12(value & 0xfff) & 0x0f0f0f;
            // A write with LOCT clear sets both halves; with it set only the low nibbles.
            palette[index] = con3 & 0x0200 ? (palette[index] & 0xf0f0f0) | nib : nib << 4 | nib;
        }
        regs[reg >> 1] = value;
        return;
    }
    // The old window registers switch DIWHIGH off again, so software must write it after DIWSTRT
    // and DIWSTOP for its extra bits to count.
    if (reg == diwstrt || reg == diwstop) regs[flags_slot] &= ~flag_diwhigh;
    if (reg == diwhigh && chips_ != Chips::ocs) regs[flags_slot] |= flag_diwhigh;
    regs[reg >> 1] = value;
}

void ChipDisplay::apply(uint32_t reg, uint16_t value, const Beam& at, bool by_copper, int written) {
    reg &= 0x1fe;
    if (trace) {
        char text[128];
        snprintf(text, sizeof text, "display frame=%llu line=%u clock=%u vblank=%d %s reg=0x%03x value=0x%04x",
                 (unsigned long long)frame_number_, at.line, at.clock, at.line < vblank_end() ? 1 : 0,
                 by_copper ? "copper" : "cpu", reg, written >= 0 ? unsigned(written) : value);
        trace(text);
    }
    // This register is neither stored nor logged; write_vposw deals with it alone.
    if (reg == 0x02a) { write_vposw(value); return; }
    set_register(regs_, palette_, reg, value);
    if (current_.writes.size() < max_writes_per_frame) current_.writes.push_back({at, uint16_t(reg), value});
    // A write to either strobe reloads the copper's program counter, whatever the value. The
    // cached wait belongs to the old list and is dropped. A CPU strobe also restarts the copper at
    // the current beam, while a copper strobe keeps the time its own move has already set.
    if (reg == copjmp1 || reg == copjmp2) {
        cop_pc_ = pointer(regs_, reg == copjmp1 ? cop1lch : cop2lch);
        cop_stopped_ = false;
        wait_pc_ = ~0u;
        if (!by_copper) cop_at_ = at;
    }
}

// The beam position is taken before the copper runs, since the copper can itself change the line
// length and line count from which it is worked out.
void ChipDisplay::write(uint32_t reg, uint16_t value, double frame_fraction) {
    Beam at = beam_at(frame_fraction);
    run_copper(frame_fraction);
    apply(reg, value, at, false);
}

// DMACON writes set or clear bits, so the log gets the resulting state in now, and the word as
// written serves only the trace. A call made while the copper is running comes from inside its
// loop and is stamped with the copper's own time.
void ChipDisplay::write_dmacon(uint16_t written, uint16_t now, double frame_fraction) {
    if (in_copper_) {
        apply(dmacon, now, cop_at_, true, written);
        return;
    }
    Beam at = beam_at(frame_fraction);
    run_copper(frame_fraction);
    apply(dmacon, now, at, false, written);
}

// The flag stops a callback made by a copper move from starting a second copper loop inside the
// first.
void ChipDisplay::run_copper(double frame_fraction) {
    if (in_copper_) return;
    in_copper_ = true;
    run_copper_to(beam_at(frame_fraction));
    in_copper_ = false;
}

void ChipDisplay::run_copper_to(const Beam& target) {
    uint16_t dma = regs_[dmacon >> 1];
    if ((dma & 0x0280) != 0x0280) return;
    unsigned line_len = line_clocks(), frame_lines = lines();
    auto advance = [&](Beam b, unsigned clocks) {
        b.clock += clocks;
        while (b.clock >= line_len) b.clock -= line_len, b.line++;
        return b;
    };
    while (!cop_stopped_) {
        Beam t = advance(cop_at_, copper_fetch_clocks);
        if (t.line >= frame_lines) { cop_stopped_ = true; return; }
        // An instruction whose fetch would end after the target is left untouched, with its
        // address and time unchanged, so the next call fetches it again.
        if (later(t, target)) return;
        uint16_t w1 = chip_word(cop_pc_), w2 = chip_word(cop_pc_ + 2);
        if (!(w1 & 1)) {
            // Time and address move on before the write is applied, because a move to COPJMP1 or
            // COPJMP2 replaces cop_pc_ and must have the last word.
            cop_at_ = t;
            cop_pc_ += 4;
            uint32_t reg = w1 & 0x1fe;
            if (reg < 0x040) { cop_stopped_ = true; return; }
            if (is_picture_register(reg) && reg != 0x02a && reg != dmacon) apply(reg, w2, t, true);
            else if (other) other(reg, w2);
            continue;
        }
        // A wait or skip compares the beam's low eight line bits and its clock, under the masks.
        unsigned vm = 0x80 | (w2 >> 8 & 0x7f), hm = w2 & 0xfe, vp = (w1 >> 8) & vm, hp = w1 & hm;
        auto reached = [&](const Beam& b) {
            unsigned v = b.line & 0xff & vm, h = b.clock & hm;
            return v != vp ? v > vp : h >= hp;
        };
        if (w2 & 1) {
            cop_at_ = t;
            cop_pc_ += reached(t) ? 8 : 4;
            continue;
        }
        // The search result is kept under the instruction's address, so a long wait is searched
        // once and not on every call. On lines whose masked number differs from vp, one test
        // decides the whole line; clocks are scanned only on a matching line.
        if (wait_pc_ != cop_pc_) {
            Beam s = t;
            bool found = false;
            for (; s.line < frame_lines; s.line++, s.clock = 0) {
                for (; s.clock < line_len; s.clock++) {
                    if (reached(s)) { found = true; break; }
                    if ((s.line & 0xff & vm) != vp) break;   // decided for this whole line
                }
                if (found) break;
            }
            wait_pc_ = cop_pc_;
            wait_until_ = s;
            wait_found_ = found;
        }
        bool found = wait_found_;
        Beam s = wait_until_;
        if (!found) { cop_stopped_ = true; return; }
        if (later(s, target)) return;   // still waiting; the fetch is redone when the beam gets there
        cop_at_ = advance(s, copper_wake_clocks);
        cop_pc_ += 4;
        wait_pc_ = ~0u;
    }
}

// The copper must reach the end of the frame before the log is closed, or its last moves would be
// lost. The field flag is stored before it flips, so the frame keeps the parity it was run with,
// and the next log starts from the registers as they now stand.
void ChipDisplay::end_frame() {
    run_copper(1.0);
    current_.valid = true;
    current_.lof = lof_;
    current_.interlaced = regs_[bplcon0 >> 1] & 0x0004;
    before_last_ = std::move(last_);
    last_ = std::move(current_);
    last_.end_regs = regs_;
    if (regs_[bplcon0 >> 1] & 0x0004) lof_ = !lof_;
    current_ = Frame{};
    current_.regs = regs_;
    current_.palette = palette_;
    frame_number_++;
    cop_pc_ = pointer(regs_, cop1lch);
    cop_at_ = {0, 0};
    cop_stopped_ = false;
    wait_pc_ = ~0u;
}

ChipDisplay::Window ChipDisplay::window_of(const std::array<uint16_t, 256>& regs) const {
    uint16_t start = regs[diwstrt >> 1], stop = regs[diwstop >> 1], high = regs[diwhigh >> 1];
    Window w;
    if (regs[flags_slot] & flag_diwhigh) {
        w.hstart = (start & 0xff) << 2 | (high & 0x0020) << 5 | (high >> 3 & 3);
        w.hstop = (stop & 0xff) << 2 | (high & 0x2000) >> 3 | (high >> 11 & 3);
        w.vstart = start >> 8 | (high & 7) << 8;
        w.vstop = stop >> 8 | (high >> 8 & 7) << 8;
    } else {
        w.hstart = (start & 0xff) << 2;
        w.hstop = ((stop & 0xff) | 0x100) << 2;
        w.vstart = start >> 8;
        w.vstop = (stop >> 8) | (stop & 0x8000 ? 0 : 0x100);
    }
    return w;
}

// Every line from 0 is replayed, even those outside the canvas, because the plane pointers move
// with each fetched line and the log changes registers all the way down.
void ChipDisplay::render_field(const Frame& f, std::vector<uint32_t>& canvas, unsigned width, int top, unsigned rows,
                               int left, unsigned step) const {
    std::array<uint16_t, 256> regs = f.regs;
    std::array<uint32_t, 256> palette = f.palette;
    uint32_t pt[8];
    for (unsigned k = 0; k < 8; k++) pt[k] = pointer(regs, bplpt + 4 * k);
    size_t next = 0;
    unsigned frame_lines = std::max(16u, unsigned(f.end_regs[beamcon0 >> 1] & 0x0080 ? (f.end_regs[vtotal >> 1] & 0x7ff) + 2
                                                                                       : (pal_ ? 313 : 263)));
    // Sprite 0 as the vertical blank ends: its position, control and image.
    struct { bool on = false; int hs = 0, vs = 0, ve = 0; uint32_t data = 0; unsigned words = 1; } sprite;
    bool sprite_read = false;
    std::vector<uint8_t> planes(8 * 1024);
    // Pointer writes that a plane's first fetch of their line already used.
    std::vector<bool> used(f.writes.size());
    for (unsigned line = 0; line < frame_lines; line++) {
        // Writes made before the data fetch starts hold for the whole line; later ones take effect
        // on the next line. Pointer writes that come just ahead of a plane's first fetch are the
        // exception, picked up further down.
        unsigned fetch_at = regs[ddfstrt >> 1] & ddf_mask();
        while (next < f.writes.size() &&
               (f.writes[next].at.line < line || (f.writes[next].at.line == line && f.writes[next].at.clock < fetch_at))) {
            size_t at = next++;
            const Write& w = f.writes[at];
            set_register(regs, palette, w.reg, w.value);
            if (w.reg >= bplpt && w.reg < bplpt + 32 && !used[at]) set_pointer_half(pt[(w.reg - bplpt) >> 2], w.reg, w.value);
            // A new sprite pointer before the sprite has begun is where its words come from.
            if ((w.reg == sprpt || w.reg == sprpt + 2) && !(sprite.on && int(line) >= sprite.vs)) sprite_read = false;
        }
        uint16_t con0 = regs[bplcon0 >> 1], dma = regs[dmacon >> 1];
        unsigned fm = chips_ == Chips::aga ? regs[fmode >> 1] : 0;
        // Worked out from the replayed registers, since vblank_end reads the live ones, which may
        // have moved on since this frame.
        unsigned vb_end = (regs[beamcon0 >> 1] & 0x1000) && chips_ != Chips::ocs ? regs[vbstop >> 1] & 0x7ff
                                                                                 : (pal_ ? 25u : 20u);
        if (!sprite_read && line >= vb_end) {
            sprite_read = true;
            uint32_t at = pointer(regs, sprpt);
            unsigned cls = (fm >> 2) & 3;
            sprite.words = cls == 0 ? 1 : cls == 3 ? 4 : 2;
            uint16_t pos = chip_word(at), ctl = chip_word(at + 2 * sprite.words);
            bool aga = chips_ == Chips::aga;
            sprite.vs = pos >> 8 | (ctl & 4) << 6 | (aga ? (ctl & 0x40) << 3 : 0);
            sprite.ve = ctl >> 8 | (ctl & 2) << 7 | (aga ? (ctl & 0x20) << 4 : 0);
            sprite.hs = (pos & 0xff) << 3 | (ctl & 1) << 2 | (aga ? (ctl >> 3) & 3 : 0);
            sprite.data = at + 4 * sprite.words;
            sprite.on = (dma & 0x0220) == 0x0220 && sprite.ve > sprite.vs;
        }
        Window win = window_of(regs);
        int row = (f.interlaced ? 2 * int(line) + (f.lof ? 0 : 1) : int(line)) - top;
        bool in_window = int(line) >= win.vstart && int(line) < win.vstop;
        unsigned depth = depth_of(con0), clk = clock_tag(con0);
        if (chips_ != Chips::aga && depth > 6) depth = 6;
        bool fetching = in_window && depth && (dma & 0x0300) == 0x0300;
        // Bytes each plane fetches on a line, and where its first pixel shows (35-ns units).
        unsigned fetch_mode = fm & 3, fmode_index = fetch_mode == 3 ? 2 : fetch_mode;
        unsigned unit = (16u << fmode_index) << clk;
        unsigned g = fmode_index + clk > 1 ? unit : 64;
        unsigned ddf_start = regs[ddfstrt >> 1] & ddf_mask(), ddf_stop = regs[ddfstop >> 1] & ddf_mask();
        // Lores fetch from 0x38 to 0xD0 gives 8 * 152 + 64 = 1280 units, which is 320 pixels or 40
        // bytes a plane. The limit of 1024 is the space each plane has in the line buffer.
        unsigned bytes = ddf_stop >= ddf_start ? (((8 * (ddf_stop - ddf_start) + g) >> clk) / 8) : 0;
        bytes = std::min(bytes, 1024u);
        // With a lores start of 0x38 this is 448 + 64 + 4 = 516, exactly the left edge of a window
        // that starts at 0x81.
        int first_pixel = int(ddf_start) * 8 + int(std::min(unit, 64u)) + 4;
        uint16_t con1 = regs[bplcon1 >> 1];
        int delay_odd = chips_ == Chips::aga ? ((con1 >> 8 & 3) | (con1 & 0xf) << 2 | (con1 >> 10 & 3) << 6)
                                             : (con1 & 0xf) << 2;
        int delay_even = chips_ == Chips::aga ? ((con1 >> 12 & 3) | (con1 >> 4 & 0xf) << 2 | (con1 >> 14 & 3) << 6)
                                              : (con1 >> 4 & 0xf) << 2;
        if (fetching) {
            for (unsigned k = 0; k < depth; k++) {
                // A pointer written on this line before the plane's first fetch slot is where
                // that fetch reads: the registers are the DMA pointers themselves.
                unsigned first = fetch_at + fetch_slot(k, clk, fmode_index);
                // These writes are looked at without moving next, so they come up again in the
                // replay of the next line. The used mark then stops them from setting back a
                // pointer that has already moved past this line.
                for (size_t j = next; j < f.writes.size() && f.writes[j].at.line == line && f.writes[j].at.clock < first; j++) {
                    const Write& w = f.writes[j];
                    if ((w.reg & ~3u) == bplpt + 4 * k) {
                        set_pointer_half(pt[k], w.reg, w.value);
                        used[j] = true;
                    }
                }
                for (unsigned i = 0; i < bytes; i++) planes[k * 1024 + i] = chip_ram_[(pt[k] + i) & (chip_size_ - 1)];
                // The chips number planes from 1, so odd k here means an even plane, with the
                // second modulo and the even delay. The modulo is signed: -40 after 40 fetched
                // bytes shows the same line again.
                int16_t mod = int16_t(regs[(k & 1 ? bpl2mod : bpl1mod) >> 1]);
                pt[k] = uint32_t(int64_t(pt[k]) + bytes + mod);
            }
        }
        if (row < 0 || row >= int(rows)) continue;
        uint32_t* out = &canvas[size_t(row) * width];
        bool ham = con0 & 0x0800;
        bool ehb = depth == 6 && !ham && !(con0 & 0x0400) && !(chips_ == Chips::aga && (regs[bplcon2 >> 1] & 0x0200));
        // On the older chips the fixed 0x0011 places the sprite's colours at palette entries 16
        // and up, through the same formula that AGA uses.
        uint16_t con4 = chips_ == Chips::aga ? regs[bplcon4 >> 1] : 0x0011;
        unsigned sprite_width = 4;
        if (chips_ == Chips::aga) {
            unsigned res = regs[bplcon3 >> 1] >> 6 & 3;
            sprite_width = res == 2 ? 2 : res == 3 ? 1 : 4;
        }
        bool sprite_line = sprite.on && int(line) >= sprite.vs && int(line) < sprite.ve;
        uint32_t sprite_row = sprite.data + uint32_t(int(line) - sprite.vs) * 4 * sprite.words;
        // Gathers one bit from each plane into a colour number. Outside the window, or before or
        // after the fetched data, the bits stay 0 and the background colour shows.
        auto index_at = [&](int x) {
            unsigned c = 0;
            if (fetching && x >= win.hstart && x < win.hstop) {
                for (unsigned k = 0; k < depth; k++) {
                    int i = (x - first_pixel - (k & 1 ? delay_even : delay_odd)) >> clk;
                    if (i >= 0 && unsigned(i) < bytes * 8) c |= (planes[k * 1024 + unsigned(i) / 8] >> (7 - i % 8) & 1u) << k;
                }
            }
            return c;
        };
        // ECS Denise in super-hires: two neighbouring pixels choose one colour register
        // together (the left one its low two address bits, the right one the high two); each
        // gun's two high bits colour the left pixel, its two low bits the right one.
        bool pairs = chips_ == Chips::ecs && clk == 0;
        for (unsigned px = 0; px < width; px++) {
            int x = left + int(px * step);
            unsigned c = index_at(x);
            uint32_t rgb;
            if (chips_ == Chips::aga) c ^= con4 >> 8;
            if (pairs) {
                bool right = x & 1;
                unsigned l = right ? index_at(x - 1) : c, r = right ? c : index_at(x + 1);
                uint32_t reg = palette[(r & 3) << 2 | (l & 3)];
                rgb = 0;
                for (unsigned shift = 0; shift < 24; shift += 8) {
                    // A gun nibble of binary 1001 gives the left pixel 2 * 0x55 = 0xAA and the
                    // right pixel 1 * 0x55 = 0x55.
                    unsigned nibble = reg >> shift & 0xf, gun = right ? nibble & 3 : nibble >> 2;
                    rgb |= uint32_t(gun * 0x55) << shift;
                }
            } else if (ehb && c >= 32) {
                // Half brightness: 0xFF8800 becomes 0x7F4400. The mask removes the bit that each
                // gun would otherwise shift into the one below it.
                rgb = (palette[c - 32] >> 1) & 0x7f7f7f;
            } else {
                rgb = palette[chips_ == Chips::aga ? c & 0xff : c & 31];
            }
            if (sprite_line && x >= win.hstart && x < win.hstop) {
                int j = (x - sprite.hs - 4);
                if (j >= 0 && j < int(16 * sprite.words * sprite_width)) {
                    unsigned bit = unsigned(j) / sprite_width, word = bit / 16;
                    unsigned a = chip_word(sprite_row + 2 * word) >> (15 - bit % 16) & 1;
                    unsigned b = chip_word(sprite_row + 2 * (sprite.words + word)) >> (15 - bit % 16) & 1;
                    // Two clear bits are transparent and leave the playfield pixel as it is.
                    if (a | b) rgb = palette[((con4 >> 4 & 0xf) << 4 | b << 1 | a) & 0xff];
                }
            }
            out[px] = rgb;
        }
    }
}

// An interlaced picture needs two successive fields of opposite parity; a progressive one needs
// just the last frame.
bool ChipDisplay::picture_complete() const {
    if (!last_.valid) return false;
    if (!last_.interlaced) return true;
    return before_last_.valid && before_last_.interlaced && before_last_.lof != last_.lof;
}

// Size and resolution come from the registers at the end of the last frame. With no finished
// frame, or an empty window, the result is a single black pixel, so callers never get a zero size.
Picture ChipDisplay::picture() const {
    Picture p;
    if (!last_.valid) {
        p.width = p.height = 1;
        p.rgb.assign(3, 0);
        return p;
    }
    const std::array<uint16_t, 256>& regs = last_.end_regs;
    Window w = window_of(regs);
    unsigned clk = clock_tag(regs[bplcon0 >> 1]), step = 1u << clk;
    int top, bottom;
    bool both = last_.interlaced && picture_complete();
    if (last_.interlaced) {
        const Frame& lf = last_.lof || !both ? last_ : before_last_;
        const Frame& sf = last_.lof ? before_last_ : last_;
        Window wl = window_of(lf.end_regs), ws = both ? window_of(sf.end_regs) : wl;
        top = std::min(2 * wl.vstart, 2 * ws.vstart + 1);
        bottom = std::max(2 * wl.vstop - 1, 2 * ws.vstop);
    } else {
        top = w.vstart;
        bottom = w.vstop;
    }
    int span = w.hstop - w.hstart;
    if (span <= 0 || bottom <= top) {
        p.width = p.height = 1;
        p.rgb.assign(3, 0);
        return p;
    }
    p.width = unsigned(span) / step;
    p.height = unsigned(bottom - top);
    if (!p.width) p.width = 1;
    std::vector<uint32_t> canvas(size_t(p.width) * p.height, 0);
    render_field(last_, canvas, p.width, top, p.height, w.hstart, step);
    // The two fields write different rows, so their order does not matter. When only one
    // interlaced field is available, the rows between its lines stay black.
    if (both) render_field(before_last_, canvas, p.width, top, p.height, w.hstart, step);
    p.rgb.resize(canvas.size() * 3);
    for (size_t i = 0; i < canvas.size(); i++) {
        p.rgb[3 * i] = uint8_t(canvas[i] >> 16);
        p.rgb[3 * i + 1] = uint8_t(canvas[i] >> 8);
        p.rgb[3 * i + 2] = uint8_t(canvas[i]);
    }
    return p;
}

} // namespace ruze
