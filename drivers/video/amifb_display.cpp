// The Amiga chip-set frame buffer's hardware side: fetch and pointer values from the live
// parameters, the copper lists, the sprite cursor's place, blanking, and the vertical-blank
// handler that alone writes the picture registers (colours apart).
#include "amifb.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <amiga/amigahw.h>

namespace {

enum : u32 {
    R_VPOSR = 0x004, R_VPOSW = 0x02a, R_COP1LC = 0x080, R_COP2LC = 0x084, R_COPJMP1 = 0x088, R_COPJMP2 = 0x08a,
    R_DIWSTRT = 0x08e, R_DIWSTOP = 0x090, R_DDFSTRT = 0x092, R_DDFSTOP = 0x094, R_DMACON = 0x096,
    R_INTREQ = 0x09c, R_BPLPT = 0x0e0, R_BPLCON0 = 0x100, R_BPLCON1 = 0x102, R_BPLCON2 = 0x104,
    R_BPLCON3 = 0x106, R_BPL1MOD = 0x108, R_BPL2MOD = 0x10a, R_BPLCON4 = 0x10c, R_SPRPT = 0x120,
    R_SPRPOS = 0x140, R_COLOR = 0x180, R_HTOTAL = 0x1c0, R_HSSTOP = 0x1c2, R_HBSTRT = 0x1c4, R_HBSTOP = 0x1c6,
    R_VTOTAL = 0x1c8, R_VSSTOP = 0x1ca, R_VBSTRT = 0x1cc, R_VBSTOP = 0x1ce, R_BEAMCON0 = 0x1dc,
    R_HSSTRT = 0x1de, R_VSSTRT = 0x1e0, R_HCENTER = 0x1e2, R_DIWHIGH = 0x1e4, R_FMODE = 0x1fc,
};
// A wait for a beam position that never comes, which stops the copper until the next frame
// restarts it.
constexpr u32 COP_END = 0xfffffffe;

// The value is cut to 16 bits, so a caller may pass a whole address to store its low half.
constexpr u32 cop_move(u32 reg, u32 value) { return reg << 16 | (value & 0xffff); }
constexpr u32 cop_wait(u32 x, u32 y) { return ((y & 0x1fe) << 23) | ((x & 0x7f0) << 13) | 0x0001fffe; }

bool aga() { return amifb_cs.kind == AMI_CHIPSET_AGA; }
bool ocs() { return amifb_cs.kind == AMI_CHIPSET_OCS; }

// Chip RAM's address for the chips.
u32 chip_phys(const void* p) { return u32(reinterpret_cast<unsigned long>(p)) - AMIGA_IO_BASE; }

// Writes instructions into one list, never past its end.
struct list_writer {
    u32* at;
    u32* end;
    // The last word is kept back for finish(). Once the list is full, further instructions are
    // dropped silently.
    void put(u32 word) {
        if (at < end - 1) *at++ = word;
    }
    void move32(u32 reg, u32 value) {
        put(cop_move(reg, value >> 16));
        put(cop_move(reg + 2, value));
    }
    void finish() { *at = COP_END; }
};

// Takes h in quarters of a register step and v in half lines: h 516 and v 88 give 0x2c81. Bits
// that do not fit are lost here and carried by diwhigh_word.
u16 diw_word(int h, int v) { return u16(((v << 7) & 0xff00) | ((h >> 2) & 0x00ff)); }
// Carries what diw_word drops: bit 10 and the two lowest bits of each horizontal value, and bits 9
// to 11 of each vertical one.
u16 diwhigh_word(int hstrt, int vstrt, int hstop, int vstop) {
    return u16(((hstop << 3) & 0x2000) | ((hstop << 11) & 0x1800) | ((vstop >> 1) & 0x0700) |
               ((hstrt >> 5) & 0x0020) | ((hstrt << 3) & 0x0018) | ((vstrt >> 9) & 0x0007));
}

u16 sprite_pos(int vs, int hs) { return u16(((vs << 7) & 0xff00) | ((hs >> 3) & 0x00ff)); }
// The stop line fills the high byte. The low byte holds the upper vertical bits of start and stop,
// and the three low horizontal bits that sprite_pos shifts out.
u16 sprite_ctl(int vs, int hs, int ve) {
    return u16(((ve << 7) & 0xff00) | ((vs >> 4) & 0x0040) | ((ve >> 5) & 0x0020) | ((hs << 3) & 0x0018) |
               ((vs >> 7) & 0x0004) | ((ve >> 8) & 0x0002) | ((hs >> 2) & 0x0001));
}

// Fetch, scroll and pointer values from the live record.
void update_par() {
    // Works in place on the live record: the geometry and offsets are inputs, while the fetch
    // window, modulos, scroll and plane pointers are overwritten whatever they held before. It
    // must run before rebuild_planes, which reads the pointers.
    ami_params& p = amifb_live;
    // The unit is in pixels and fconst is the same width in beam steps, the scale of diwstrt_h.
    // With max_fmode 0 and clk_shift 2 they are 16 and 64.
    int clk = p.clk_shift, unit = 16 << amifb_cs.max_fmode, fconst = unit << clk;
    // This changes the stored offset itself, so set_sprite later places the cursor by the changed
    // value too.
    if (!(p.vmode & AMI_VMODE_SMOOTH_XPAN)) p.xoffset = ami_up(p.xoffset, unit);
    int v = p.xoffset % unit;
    // Beam position where the first fetched pixel would fall, moved left by the pixels that are
    // scrolled out. With diwstrt_h 516, clk_shift 2 and v 3 it is 500; for an fconst of 64 the
    // scroll is then 52.
    int s = int(p.diwstrt_h) - (v << clk) - 4;
    int z = (int(p.xres) + v) << clk;
    int scroll = s % fconst;
    // The remainder of a negative s is negative, but the scroll bits need a value from 0 to fconst
    // - 1.
    if (scroll < 0) scroll += fconst;
    int m = ami_down(p.xoffset / 8, 2 << amifb_cs.max_fmode);
    int fstrt, fstop;
    // True when a fetch unit spans at least 64 beam steps. Narrower units take the other branch,
    // which fetches in blocks of 64 and so may start earlier than the picture needs.
    if (amifb_cs.max_fmode + clk > 1) {
        fstrt = ami_down(s, fconst) - 64;
        z = ami_up(z, fconst);
        fstop = fstrt + z - fconst;
    } else {
        int q = ami_down(s, fconst) - fconst;
        fstop = q + ami_up(z, fconst) - 64;
        z = ami_up(z, 64);
        fstrt = fstop - z + 64;
        // The window moves as a whole, keeping its length. With fstrt 496, fstop 1712 and a
        // minimum of 512, they become 512 and 1728.
        if (fstrt < int(amifb_cs.min_fstrt)) {
            fstop += int(amifb_cs.min_fstrt) - fstrt;
            fstrt = int(amifb_cs.min_fstrt);
        }
        // The pointer follows the shift of the fetch start, or the picture would move sideways. In
        // that example, with clk_shift 0 and q 496, m grows by 2 bytes.
        m -= ((q - fstrt) >> clk) / 8;
    }
    p.ddfstrt = u16(fstrt), p.ddfstop = u16(fstop);
    bool lace = p.bplcon0 & 0x0004;
    int fetched = (z >> clk) / 8;
    // Skips the rest of the line, and in interlace the other field's line as well. With next_line
    // 80 and 40 bytes fetched it is 40, or 120 when interlaced.
    int even = int(p.next_line) - fetched + (lace ? int(p.next_line) : 0);
    p.bpl2mod = u16(even);
    // In this line-doubling mode the negative modulo steps back over the line just fetched, so it
    // is shown twice.
    p.bpl1mod = aga() && (p.fmode & 0x4000) ? u16(-fetched) : u16(even);
    // Both playfields get the same scroll. Its bits 2 to 5 go to the two low nibbles, and bits 0,
    // 1, 6 and 7 to the high byte: a scroll of 52 gives 0x00dd.
    p.bplcon1 = u16(((scroll << 12) & 0x3000) | ((scroll << 8) & 0xc300) | ((scroll << 4) & 0x0c00) |
                    ((scroll << 2) & 0x00f0) | ((scroll >> 2) & 0x000f));
    u32 start = amifb_cs.videomemory_phys;
    p.bplpt0 = start + p.next_line * u32(p.yoffset) + u32(m);
    // The window runs past the last virtual line. With vyres 512, yres 256 and yoffset 300, 212
    // lines come from bplpt0 and the last 44 from bplpt0wrap.
    if ((p.vmode & AMI_VMODE_YWRAP) && p.yoffset > s32(p.vyres - p.yres)) {
        p.bplpt0wrap = start + u32(m);
        if (lace && ((p.diwstrt_v + p.vyres - u32(p.yoffset)) & 1)) p.bplpt0wrap += p.next_line;
    }
    // With an odd window start the long frame shows the second line of the pair. rebuild_planes
    // relies on this when it derives the short frame's pointer.
    if (lace && (p.diwstrt_v & 1)) p.bplpt0 += p.next_line;
}

bool cursor_visible() {
    switch (amifb_hw.cursor_mode) {
    case 1: return true;
    // The state's sign is the flash phase: negative is shown, positive hidden.
    case 2: return amifb_hw.cursor_state < 0;
    default: return false;
    }
}

// Points sprite 0 of the current lists at the cursor image, or at the dummy sprite.
void set_sprite() {
    const ami_params& p = amifb_live;
    u32 set = amifb_hw.current_set;
    u32* lof = amifb_areas.lists[set][1];
    u32* shf = amifb_areas.lists[set][0];
    // A hidden cursor still needs a valid address, so both lists fall back to the dummy sprite.
    u32 lofsprite = chip_phys(amifb_areas.dummy_sprite), shfsprite = lofsprite;
    int mx = p.crsr_x - p.crsr_spot_x, my = p.crsr_y - p.crsr_spot_y;
    // Without y-wrap the cursor's place is on the virtual screen and has to be made relative to
    // the shown part.
    if (!(p.vmode & AMI_VMODE_YWRAP)) mx -= p.xoffset, my -= p.yoffset;
    int w = p.crsr_width, h = p.crsr_height;
    // An ioctl part way through a new cursor can leave one cursor's height beside another's
    // fetch width: such a pair is not shown rather than placed past sprite memory.
    bool fits = p.crsr_fmode <= 2 && ((unsigned(h) + 4) << p.crsr_fmode << 2) <= AMIFB_SPRITE_BYTES;
    if (fits && !amifb_hw.blank_level && h && mx > -w && mx < int(p.xres) && my > -h && my < int(p.yres) &&
        cursor_visible()) {
        unsigned cls = p.crsr_fmode;
        u16* lofimage = amifb_areas.sprite;
        // Skips the first image's header, its rows and an empty end pair. For 15 or 16 rows that
        // is 2 + 16 + 2 = 20 times the fetch width in words. row_of counts the same way, and the
        // two must agree.
        u16* shfimage = lofimage + ((unsigned(h) + 5) & ~1u) * (1u << cls);
        int hs = int(p.diwstrt_h) + (mx << p.clk_shift) - 4;
        int vs = int(p.diwstrt_v) + (my << p.line_shift);
        int ve = vs + (h << p.line_shift);
        unsigned words = 1u << cls;
        if (!(p.bplcon0 & 0x0004)) {
            lofimage[0] = u16(sprite_pos(vs, hs) | (aga() && (p.fmode & 0x4000) ? 0x0080 : 0));
            lofimage[words] = sprite_ctl(vs, hs, ve);
            lofsprite = shfsprite = chip_phys(lofimage);
        } else {
            lofimage[0] = sprite_pos(vs, hs);
            shfimage[0] = sprite_pos(vs + 1, hs);
            // The cursor's first row falls in the long frame only if its half line is even, so for
            // an odd start the two images change lists.
            if (vs & 1) {
                lofimage[words] = sprite_ctl(vs, hs, ve);
                shfimage[words] = sprite_ctl(vs + 1, hs, ve + 1);
                lofsprite = chip_phys(shfimage);
                shfsprite = chip_phys(lofimage);
            } else {
                lofimage[words] = sprite_ctl(vs, hs, ve + 1);
                shfimage[words] = sprite_ctl(vs + 1, hs, ve);
                lofsprite = chip_phys(lofimage);
                shfsprite = chip_phys(shfimage);
            }
        }
    }
    // Words 2 and 3 are the slots build_lists reserves right after the wait and the BPLCON0 move;
    // that order must not change.
    lof[2] = cop_move(R_SPRPT, lofsprite >> 16);
    lof[3] = cop_move(R_SPRPT + 2, lofsprite);
    if (p.bplcon0 & 0x0004) {
        shf[2] = cop_move(R_SPRPT, shfsprite >> 16);
        shf[3] = cop_move(R_SPRPT + 2, shfsprite);
    }
}

void plane_moves(list_writer& w, u32 p) {
    // The chips have eight plane pointers, so the count stops there whatever the depth says.
    for (unsigned k = 0; k < amifb_live.bpp && k < 8; k++, p += amifb_live.next_plane) w.move32(R_BPLPT + 4 * k, p);
}

// The plane-pointer parts of the current lists (and the cursor, which comes first).
void rebuild_planes() {
    const ami_params& p = amifb_live;
    bool lace = p.bplcon0 & 0x0004, wrap = p.vmode & AMI_VMODE_YWRAP;
    bool early = aga() && amifb_cs.max_fmode + p.clk_shift == 0;
    int h1 = early ? int(p.diwstrt_h) - 64 : int(p.htotal) - 32, h2 = int(p.ddfstop) + 64;
    // Lines still to be shown from yoffset to the end of the virtual screen, where a wrap must
    // switch the pointers.
    int dv = int(p.diwstrt_v), left = int(p.vyres) - p.yoffset;
    set_sprite();
    // Writing restarts behind the fixed head of the list, so the old plane moves are replaced and
    // the head is kept.
    list_writer w = {amifb_hw.cop_long_planes, amifb_areas.lists[amifb_hw.current_set][1] + AMIFB_LIST_WORDS};
    u32 ptr = p.bplpt0;
    if (wrap) {
        // Only one line is left and it belongs to the short frame, so the long frame starts beyond
        // the wrap.
        if (left == 1 && (dv & 1)) {
            ptr = p.bplpt0wrap;
        } else if (p.yoffset > s32(p.vyres - p.yres)) {
            plane_moves(w, ptr);
            int line = dv + (left << p.line_shift) - 1;
            while (line >= 512) w.put(cop_wait(u32(h1), 510)), line -= 512;
            w.put(line >= 510 && early ? cop_wait(u32(h1), u32(line)) : cop_wait(u32(h2), u32(line)));
            ptr = p.bplpt0wrap;
        }
    }
    plane_moves(w, ptr);
    w.finish();
    if (!lace) return;
    list_writer s = {amifb_hw.cop_short_planes, amifb_areas.lists[amifb_hw.current_set][0] + AMIFB_LIST_WORDS};
    // The neighbour of the long frame's line: update_par has already advanced bplpt0 when dv is
    // odd, so the short frame steps back instead of forward.
    ptr = dv & 1 ? p.bplpt0 - p.next_line : p.bplpt0 + p.next_line;
    if (wrap) {
        if (left == 1 && !(dv & 1)) {
            ptr = p.bplpt0wrap - p.next_line;
        } else if (p.yoffset > s32(p.vyres - p.yres + 1)) {
            plane_moves(s, ptr);
            int line = dv + (left << p.line_shift) - 2;
            while (line >= 512) s.put(cop_wait(u32(h1), 510)), line -= 512;
            s.put(line > 510 && early ? cop_wait(u32(h1), u32(line)) : cop_wait(u32(h2), u32(line)));
            // bplpt0wrap was advanced by a line in just this odd case, so the short frame again
            // takes the other line of the pair.
            ptr = (dv + left) & 1 ? p.bplpt0wrap - p.next_line : p.bplpt0wrap + p.next_line;
        }
    }
    plane_moves(s, ptr);
    s.finish();
}

// New lists in the other set after a mode change.
void build_lists() {
    const ami_params& p = amifb_live;
    // The new lists go into the other set. COP2LC is moved to them only later, by full_setup in
    // the handler.
    amifb_hw.current_set = u16(1 - amifb_hw.current_set);
    u32* lof = amifb_areas.lists[amifb_hw.current_set][1];
    u32* shf = amifb_areas.lists[amifb_hw.current_set][0];
    bool lace = p.bplcon0 & 0x0004;
    int hs = p.diwstrt_h, he = p.diwstop_h, vs = p.diwstrt_v, ve = p.diwstop_v;
    list_writer l = {lof, lof + AMIFB_LIST_WORDS};
    l.put(cop_wait(0, 10));
    l.put(cop_move(R_BPLCON0, p.bplcon0));
    // Placeholders that keep words 2 and 3 free for set_sprite.
    l.put(cop_move(R_SPRPT, 0));
    l.put(cop_move(R_SPRPT + 2, 0));
    if (lace) {
        list_writer s = {shf, shf + AMIFB_LIST_WORDS};
        s.put(cop_wait(0, 10));
        s.put(cop_move(R_BPLCON0, p.bplcon0));
        s.put(cop_move(R_SPRPT, 0));
        s.put(cop_move(R_SPRPT + 2, 0));
        l.put(cop_move(R_DIWSTRT, diw_word(hs, vs + 1)));
        l.put(cop_move(R_DIWSTOP, diw_word(he, ve + 1)));
        if (!ocs()) l.put(cop_move(R_DIWHIGH, diwhigh_word(hs, vs + 1, he, ve + 1)));
        s.put(cop_move(R_DIWSTRT, diw_word(hs, vs)));
        s.put(cop_move(R_DIWSTOP, diw_word(he, ve)));
        if (!ocs()) s.put(cop_move(R_DIWHIGH, diwhigh_word(hs, vs, he, ve)));
        // Each list names the other as the next one, so the copper alternates the frames without
        // help from the handler.
        l.move32(R_COP2LC, chip_phys(shf));
        s.move32(R_COP2LC, chip_phys(lof));
        amifb_hw.cop_short_planes = s.at;
    } else {
        l.put(cop_move(R_DIWSTRT, diw_word(hs, vs)));
        l.put(cop_move(R_DIWSTOP, diw_word(he, ve)));
        if (!ocs()) l.put(cop_move(R_DIWHIGH, diwhigh_word(hs, vs, he, ve)));
    }
    // Marks where the fixed head ends. It is also how ami_pan_live knows that a mode has gone
    // live.
    amifb_hw.cop_long_planes = l.at;
    update_par();
    rebuild_planes();
}

void write_sync(u16 hs, u16 he, u16 vs, u16 ve) {
    custom_write(R_HSSTRT, hs);
    custom_write(R_HSSTOP, he);
    custom_write(R_VSSTRT, vs);
    custom_write(R_VSSTOP, ve);
}

void do_blank(int request) {
    const ami_params& p = amifb_live;
    if (request > 0) {
        // With bit 15 clear this switches sprite and bitplane DMA off; 0x8120 switches both on
        // again. What is left on screen is colour 0, made black next.
        custom_write(R_DMACON, 0x0120);
        ami_write_hw_colour(0, 0, 0, 0);
        if (!ocs() && request > 1) {
            u16 hs = u16(p.hsstrt >> 3), he = u16(p.hsstop >> 3), vs = u16(p.vsstrt >> 1), ve = u16(p.vsstop >> 1);
            // A sync position beyond the frame's total is never reached, which stops that pulse.
            // Level 2 stops the vertical sync, 3 the horizontal and 4 both.
            if (request == 2 || request == 4) vs = ve = u16((p.vtotal + 4) >> 1);
            if (request == 3 || request == 4) hs = he = u16((p.htotal + 16) >> 3);
            write_sync(hs, he, vs, ve);
            // Such a mode has not programmed its own totals, so they are set before BEAMCON0 puts
            // the beam under register control.
            if (!(p.beamcon0 & 0x0080)) {
                custom_write(R_HTOTAL, u16(p.htotal / 8 - 1));
                custom_write(R_VTOTAL, u16(p.vtotal / 2 - 1));
                custom_write(R_BEAMCON0, 0x4390);
            }
        }
    } else {
        custom_write(R_DMACON, 0x8120);
        amifb_hw.blank_level = 0;
        // Takes up any colour 0 that setcolreg only stored while the screen was blank.
        ami_write_hw_colour(0, amifb_palette[0][0], amifb_palette[0][1], amifb_palette[0][2]);
        if (!ocs()) {
            write_sync(u16(p.hsstrt >> 3), u16(p.hsstop >> 3), u16(p.vsstrt >> 1), u16(p.vsstop >> 1));
            custom_write(R_BEAMCON0, p.beamcon0);
        }
    }
    amifb_hw.blank_level = s16(request > 0 ? request : 0);
}

// The handler needs this for a pan as well as for a mode change, since update_par alters all five
// values in both cases.
void scroll_setup() {
    const ami_params& p = amifb_live;
    custom_write(R_BPLCON1, p.bplcon1);
    custom_write(R_BPL1MOD, p.bpl1mod);
    custom_write(R_BPL2MOD, p.bpl2mod);
    custom_write(R_DDFSTRT, u16(p.ddfstrt >> 3));
    custom_write(R_DDFSTOP, u16(p.ddfstop >> 3));
}

// The three low bits move to bits 8 to 10 and the rest to the low byte: 0x1d5 becomes 0x053a.
u16 hblank_word(u16 v) { return u16(((v << 8) & 0x0700) | ((v >> 3) & 0x00ff)); }

void full_setup() {
    const ami_params& p = amifb_live;
    // The interlace bit is left out here; the lists load BPLCON0 with the mode's full value.
    custom_write(R_BPLCON0, u16(p.bplcon0 & ~0x0004));
    custom_write(R_BPLCON2, ocs() ? 0x0024 : 0x0224);
    if (!ocs()) custom_write(R_BPLCON3, p.bplcon3);
    if (aga()) custom_write(R_BPLCON4, 0x0011);
    if (p.beamcon0 & 0x0080) {
        custom_write(R_HTOTAL, u16(p.htotal / 8 - 1));
        custom_write(R_HBSTRT, hblank_word(p.hbstrt));
        custom_write(R_HBSTOP, hblank_word(p.hbstop));
        custom_write(R_HSSTRT, u16(p.hsstrt >> 3));
        custom_write(R_HSSTOP, u16(p.hsstop >> 3));
        custom_write(R_HCENTER, u16(p.hcenter >> 3));
        custom_write(R_VTOTAL, u16(p.vtotal / 2 - 1));
        custom_write(R_VBSTRT, u16(p.vbstrt >> 1));
        custom_write(R_VBSTOP, u16(p.vbstop >> 1));
        custom_write(R_VSSTRT, u16(p.vsstrt >> 1));
        custom_write(R_VSSTOP, u16(p.vsstop >> 1));
    }
    if (!ocs() || p.hsstop) custom_write(R_BEAMCON0, p.beamcon0);
    if (aga()) custom_write(R_FMODE, p.fmode);
    // The sound channels are fed once per line, so their shortest period follows the line length.
    amiga_audio_min_period = u16(p.htotal >> 4);
    amifb_hw.is_lace = p.bplcon0 & 0x0004 ? 1 : 0;
    u32 set = amifb_hw.current_set;
    if (!amifb_hw.is_lace) {
        // Marks the frame as long, the only kind this mode has a list for.
        custom_write(R_VPOSW, u16(custom_read(R_VPOSR) | 0x8000));
        custom_write32(R_COP2LC, chip_phys(amifb_areas.lists[set][1]));
    } else {
        // Starts with the list that matches the running frame; from there the lists lead to each
        // other.
        bool lof = custom_read(R_VPOSR) & 0x8000;
        custom_write32(R_COP2LC, chip_phys(amifb_areas.lists[set][lof ? 1 : 0]));
    }
}

// Counts one frame of the flashing cursor and tells whether the sprite pointers must be rewritten.
// The phase also turns while the screen is blank, but then nothing needs writing.
bool flash_step() {
    if (amifb_hw.cursor_mode != 2) return false;
    if (--amifb_hw.flash_countdown) return false;
    amifb_hw.cursor_state = s16(-amifb_hw.cursor_state);
    amifb_hw.flash_countdown = amifb_hw.flash_rate;
    return !amifb_hw.blank_level;
}

void rewrite_init_list() {
    // The mask removes the depth bits, so no planes are shown until the second list loads the full
    // value. This relies on ami_init_copper putting the BPLCON0 move first.
    amifb_areas.init_list[0] = cop_move(R_BPLCON0, amifb_live.bplcon0 & 0x8fef);
    *amifb_hw.cop_wait = cop_wait(32, u32(amifb_live.diwstrt_v) - 4);
}

}

extern "C" {

void ami_init_copper() {
    list_writer w = {amifb_areas.init_list, amifb_areas.init_list + AMIFB_INIT_BYTES / 4};
    if (!ocs()) {
        w.put(cop_move(R_BPLCON0, 0x0241));
        w.put(cop_move(R_DIWSTRT, 0x0181));
        w.put(cop_move(R_DIWSTOP, 0x0281));
        w.put(cop_move(R_DIWHIGH, 0));
    } else {
        w.put(cop_move(R_BPLCON0, 0x0200));
    }
    u32 dummy = chip_phys(amifb_areas.dummy_sprite);
    // All eight sprites are pointed at the dummy in every frame; the second list then redirects
    // only sprite 0.
    for (u32 n = 0; n < 8; n++) {
        w.put(cop_move(R_SPRPOS + 8 * n, 0));
        w.move32(R_SPRPT + 4 * n, dummy);
    }
    w.put(cop_move(R_INTREQ, 0x8010));
    // This slot holds an endless wait for now, so the jump behind it is not reached.
    // rewrite_init_list later puts in a wait two lines above the window, which opens the way to
    // the second list.
    amifb_hw.cop_wait = w.at;
    w.put(COP_END);
    w.put(cop_move(R_COPJMP2, 0));
    w.finish();
    // Both sets start as empty lists, so that COP2LC never leads into garbage.
    for (auto& set : amifb_areas.lists)
        for (u32* list : set) list[0] = COP_END;
    custom_write32(R_COP1LC, chip_phys(amifb_areas.init_list));
    custom_write32(R_COP2LC, chip_phys(amifb_areas.lists[0][1]));
    // The jump restarts the copper at COP1LC, so both addresses and all lists must be ready before
    // it.
    custom_write(R_COPJMP1, 0);
}

void ami_install_params(const ami_params* par) {
    // Holds the handler off while the record and lists are half written; the flag is set again
    // only when both are complete.
    amifb_hw.full_change = 0;
    amifb_hw.pan_pending = 0;
    amifb_live = *par;
    build_lists();
    amifb_hw.full_change = 1;
}

void ami_make_live(const fb_var_info* var) {
    ami_params par;
    amifb_hw.full_change = 0;
    amifb_hw.pan_pending = 0;
    // A mode that cannot be decoded leaves the live record and the lists as they are.
    if (ami_decode_var(var, &par)) return;
    // The cursor image and its place belong to the screen, not to the mode.
    par.crsr_x = amifb_live.crsr_x, par.crsr_y = amifb_live.crsr_y;
    par.crsr_spot_x = amifb_live.crsr_spot_x, par.crsr_spot_y = amifb_live.crsr_spot_y;
    par.crsr_width = amifb_live.crsr_width, par.crsr_height = amifb_live.crsr_height;
    par.crsr_fmode = amifb_live.crsr_fmode;
    ami_install_params(&par);
}

void ami_pan_live(const fb_var_info* var) {
    amifb_live.xoffset = s32(var->offset_x);
    amifb_live.yoffset = s32(var->offset_y);
    if (var->vmode & FB_VMODE_YWRAP) amifb_live.vmode |= AMI_VMODE_YWRAP;
    else amifb_live.vmode &= ~AMI_VMODE_YWRAP;
    // The handler must not load scroll values or rebuild the lists while update_par is still
    // changing them.
    amifb_hw.pan_pending = 0;
    update_par();
    // Before the first mode went live there are no plane moves to rewrite.
    if (amifb_hw.cop_long_planes) amifb_hw.pan_pending = 1;
}

void amifb_vblank_handler(int, void*, exception_frame*) {
    // Both kinds of change need the scroll registers, but only a mode change needs the rest. Its
    // lists were already made by build_lists, so just a pan rebuilds them here.
    if (amifb_hw.pan_pending || amifb_hw.full_change) scroll_setup();
    if (amifb_hw.full_change) full_setup();
    if (amifb_hw.pan_pending) {
        // The result does not matter, as rebuild_planes sets the sprite anyway. That also settles
        // a waiting cursor change, whose flag is cleared below.
        flash_step();
        rebuild_planes();
        amifb_hw.pan_pending = 0;
        amifb_hw.cursor_change = 0;
    } else if (amifb_hw.cursor_change) {
        flash_step();
        set_sprite();
        amifb_hw.cursor_change = 0;
    } else if (flash_step()) {
        set_sprite();
    }
    // Comes after full_setup so that the sync positions of a blanking request replace those the
    // new mode has just written.
    if (amifb_hw.blank_request) {
        do_blank(amifb_hw.blank_request);
        amifb_hw.blank_request = 0;
    }
    // The flag is tested at several points of this pass, so it is cleared last.
    if (amifb_hw.full_change) {
        rewrite_init_list();
        amifb_hw.full_change = 0;
    }
}

}
