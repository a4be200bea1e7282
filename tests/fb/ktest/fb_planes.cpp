// Console cells drawn on separate and on interleaved bit planes, read back pixel by pixel and
// compared with the colours the cells should show.
#include <tavek/console_struct.h>
#include <tavek/fbcon.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

namespace {

// The screen is 8 by 6 cells of 8 by 8 pixels. One line of one plane is W / 8 = 8 bytes and a
// whole plane is 8 * 48 = 384, and a cell is exactly one byte wide in each plane.
constexpr unsigned W = 64, H = 48, FH = 8, COLS = W / 8, ROWS = H / FH;
constexpr unsigned GUARD = 64; // bytes before and after the screen that nothing may touch

u8 font[256 * FH];
// There is room for eight planes between the guards. A display with fewer planes uses only the
// front part, so its rear guard begins right after its last plane and not at the end of the array.
u8 memory[GUARD + W / 8 * H * 8 + GUARD];

// With four planes, line y of plane k starts at k * 384 + y * 8 when SEPARATE and at y * 32 + k *
// 8 when INTERLEAVED.
enum layout { SEPARATE, INTERLEAVED };

// The pattern depends on both glyph and row, so a wrong character or a shifted line shows up.
// Glyph 0x41 has 0x65 in row 0 and 0xd2 in row 1. Glyphs 0 and 0x20 are not blank here.
u8 glyph_row(unsigned g, unsigned r) { return u8(g * 37 + r * 101 + (g >> 3) * r); }

// A display of the test screen in that layout with that many planes.
display make(layout l, unsigned planes, bool with_line_length = true) {
    for (unsigned g = 0; g < 256; g++)
        for (unsigned r = 0; r < FH; r++) font[g * FH + r] = glyph_row(g, r);
    // The fill covers guards and screen alike; the memset at the end then zeroes just the planes
    // in use. Font and memory are shared, so a new call wipes what an earlier display had drawn.
    memset(memory, 0x5a, sizeof memory);
    display p = {};
    p.var.bits_per_pixel = planes;
    p.var.res_x = p.var.virtual_x = W;
    p.var.res_y = p.var.virtual_y = H;
    p.screen_base = memory + GUARD;
    p.line_length = with_line_length ? W / 8 : 0;
    // Without a line length, the interleaved layout gets the bytes of one line across all its
    // planes here, 8 * 4 = 32 for four planes.
    p.type_aux = l == INTERLEAVED && !with_line_length ? int(W / 8 * planes) : 0;
    p.font_data = font;
    p.font_width = 8;
    p.font_height = FH;
    // These three fields split a cell into character, foreground and background: 0x2541 is glyph
    // 0x41 in colour 5 on colour 2. expected() relies on the same split.
    p.char_mask = 0xff;
    p.fg_shift = 8;
    p.bg_shift = 12;
    (l == SEPARATE ? fbcon_afb : fbcon_ilbm).setup(&p);
    p.dispsw = l == SEPARATE ? &fbcon_afb : &fbcon_ilbm;
    memset(p.screen_base, 0, W / 8 * H * planes);
    return p;
}

// Gathers one bit from each plane, plane k giving bit k of the colour. The leftmost pixel is the
// top bit of its byte, so x = 10 is bit 5 of byte 1. It uses the strides that setup stored, so
// setup must have run.
unsigned colour_at(const display& p, layout l, unsigned x, unsigned y) {
    unsigned c = 0;
    for (unsigned k = 0; k < p.var.bits_per_pixel; k++) {
        const u8* b = l == SEPARATE ? p.screen_base + k * p.next_plane + y * p.next_line + x / 8
                                    : p.screen_base + y * p.next_line + k * p.next_plane + x / 8;
        c |= (*b >> (7 - x % 8) & 1u) << k;
    }
    return c;
}

// The colour a pixel of cell `c` shows, on that many planes.
unsigned expected(u16 c, unsigned x, unsigned y, unsigned planes) {
    // y is a line of the whole screen; y % FH gives the glyph row because cells start at multiples
    // of FH. The final mask drops colour bits that have no plane: on one plane, colour 5 shows as
    // 1 and colour 2 as 0.
    bool on = glyph_row(c & 0xff, y % FH) >> (7 - x % 8) & 1;
    return ((on ? c >> 8 : c >> 12) & 0xf) & ((1u << planes) - 1);
}

bool guards_intact(const display& p) {
    // The size follows the display's own depth, so with four planes the rear guard is checked from
    // byte 1536 of the screen.
    unsigned size = W / 8 * H * p.var.bits_per_pixel;
    for (unsigned i = 0; i < GUARD; i++)
        if (memory[i] != 0x5a || p.screen_base[size + i] != 0x5a) return false;
    return true;
}

// Counts the pixels of the cell at (row, col) that differ from what cell `c` should show.
unsigned cell_faults(const display& p, layout l, unsigned row, unsigned col, u16 c) {
    unsigned faults = 0;
    for (unsigned y = row * FH; y < (row + 1) * FH; y++)
        for (unsigned x = col * 8; x < (col + 1) * 8; x++)
            if (colour_at(p, l, x, y) != expected(c, x, y, p.var.bits_per_pixel)) faults++;
    return faults;
}

constexpr layout layouts[] = {SEPARATE, INTERLEAVED};

} // namespace

// Checks the strides alone, drawing nothing. Separate planes are a line times the virtual height
// apart, 80 * 512 = 40960, while interleaved planes are one plane line apart and a screen line
// spans them all, 80 * 4 = 320.
KTEST(fb_planes, setup_strides) {
    struct {
        layout l;
        unsigned planes, width, height, line_length, type_aux, next_line, next_plane;
    } cases[] = {
        {SEPARATE, 4, 640, 512, 0, 0, 80, 40960},
        {SEPARATE, 2, 640, 256, 96, 0, 96, 24576},
        {INTERLEAVED, 4, 640, 400, 80, 0, 320, 80},
        {INTERLEAVED, 3, 640, 400, 0, 240, 240, 80},
    };
    for (auto& c : cases) {
        display p = {};
        p.var.bits_per_pixel = c.planes;
        p.var.virtual_x = c.width;
        p.var.virtual_y = c.height;
        p.line_length = c.line_length;
        p.type_aux = int(c.type_aux);
        (c.l == SEPARATE ? fbcon_afb : fbcon_ilbm).setup(&p);
        KT_EXPECT_EQ(p.next_line, c.next_line);
        KT_EXPECT_EQ(p.next_plane, c.next_plane);
    }
    KT_EXPECT_EQ(fbcon_afb.fontwidth_mask, 0x80);
    KT_EXPECT_EQ(fbcon_ilbm.fontwidth_mask, 0x80);
    KT_EXPECT(!fbcon_afb.cursor && !fbcon_ilbm.cursor && !fbcon_afb.set_font &&
              !fbcon_ilbm.clear_margins);
}

KTEST(fb_planes, putc_colour_bits_per_plane) {
    for (layout l : layouts) {
        constexpr unsigned depths[] = {1, 3, 4, 6};
        for (unsigned planes : depths) {
            display p = make(l, planes);
            // Foreground 5, background 2: glyph, inverse, glyph on planes 0 to 2.
            u16 cells[] = {0x2541, 0x0700, 0xf0ff, 0x7f10, 0x2541};
            // The cells lie on a diagonal, rows 0 to 4 and columns 2 to 6, so none covers another.
            // Between them they need every kind of plane byte: glyph, inverse, all clear (plane 3
            // of 0x2541) and all set (planes 0 to 2 of 0x7f10).
            for (unsigned i = 0; i < 5; i++)
                p.dispsw->putc(nullptr, &p, cells[i], int(i % ROWS), int(i + 2));
            for (unsigned i = 0; i < 5; i++)
                KT_EXPECT_EQ(cell_faults(p, l, i % ROWS, i + 2, cells[i]), 0);
            KT_EXPECT_EQ(cell_faults(p, l, 0, 0, 0), 0); // untouched cells stay colour 0
            KT_EXPECT(guards_intact(p));
        }
        display p = make(l, 3);
        p.dispsw->putc(nullptr, &p, 0x2541, 1, 1);
        for (unsigned r = 0; r < FH; r++) {
            unsigned y = FH + r;
            // Reads the raw byte of column 1 in plane k, so this check does not depend on
            // colour_at(). For row 0 the three planes must hold 0x65, 0x9a and 0x65.
            auto byte = [&](unsigned k) {
                return l == SEPARATE ? p.screen_base[k * p.next_plane + y * p.next_line + 1]
                                     : p.screen_base[y * p.next_line + k * p.next_plane + 1];
            };
            KT_EXPECT_EQ(byte(0), glyph_row(0x41, r));
            KT_EXPECT_EQ(byte(1), u8(~glyph_row(0x41, r)));
            KT_EXPECT_EQ(byte(2), glyph_row(0x41, r));
        }
    }
}

KTEST(fb_planes, putcs_runs_in_first_cells_colours) {
    for (layout l : layouts) {
        // Runs that start on and off a group of four, and a run too short for one.
        constexpr unsigned starts[] = {0, 1, 4, 5};
        for (unsigned start : starts) {
            display p = make(l, 4);
            u16 cells[COLS];
            unsigned n = COLS - start;
            // Only the first cell carries colours 0x3c; the others carry 0x71, which must not
            // appear on the screen. The characters still differ from cell to cell, so each must
            // come from its own entry.
            for (unsigned i = 0; i < n; i++) cells[i] = u16((i ? 0x7100 : 0x3c00) | (0x30 + i * 7));
            p.dispsw->putcs(nullptr, &p, cells, int(n), 2, int(start));
            for (unsigned i = 0; i < n; i++)
                KT_EXPECT_EQ(cell_faults(p, l, 2, start + i, u16(0x3c00 | (cells[i] & 0xff))), 0);
            for (unsigned c = 0; c < start; c++) KT_EXPECT_EQ(cell_faults(p, l, 2, c, 0), 0);
            KT_EXPECT(guards_intact(p));
        }
    }
}

KTEST(fb_planes, clear_fills_background_of_erase_character) {
    static virtual_console vc;
    for (layout l : layouts) {
        display p = make(l, 4);
        for (unsigned r = 0; r < ROWS; r++)
            for (unsigned c = 0; c < COLS; c++)
                p.dispsw->putc(nullptr, &p, u16(0x1e00 | (r * 8 + c)), int(r), int(c));
        vc.vc_video_erase_char = 0x5020; // background 5
        // The arguments are row, column, height and width, so this clears rows 1 and 2 in columns
        // 2 to 4.
        p.dispsw->clear(&vc, &p, 1, 2, 2, 3);
        p.dispsw->clear(nullptr, &p, 0, 0, 1, COLS); // no console: background 0
        for (unsigned r = 0; r < ROWS; r++) {
            for (unsigned c = 0; c < COLS; c++) {
                bool inside = r >= 1 && r < 3 && c >= 2 && c < 5;
                u16 want = r == 0 ? 0 : inside ? 0x5000 : u16(0x1e00 | (r * 8 + c));
                if (inside || r == 0) want &= 0xf000; // a blank cell: every pixel background
                unsigned faults = 0;
                for (unsigned y = r * FH; y < (r + 1) * FH; y++)
                    for (unsigned x = c * 8; x < c * 8 + 8; x++) {
                        unsigned got = colour_at(p, l, x, y);
                        // Cleared cells are compared with the bare background. expected() would
                        // apply the pattern of glyph 0, which has set bits in this test font, and
                        // would ask for foreground pixels there.
                        unsigned w =
                            inside || r == 0 ? (want >> 12 & 0xf) : expected(want, x, y, 4);
                        faults += got != w;
                    }
                KT_EXPECT_EQ(faults, 0);
            }
        }
        KT_EXPECT(guards_intact(p));
    }
}

KTEST(fb_planes, bmove_overlapping_and_whole_lines) {
    struct {
        int sy, sx, dy, dx, height, width;
    } moves[] = {
        {0, 0, 1, 0, 5, COLS}, // whole lines down over themselves
        {1, 0, 0, 0, 5, COLS}, // and up
        {0, 1, 1, 2, 4, 5},    // part of each line, down and right
        {2, 3, 0, 1, 3, 4},    // up and left
        {1, 0, 1, 3, 2, 5},    // same rows, overlapping to the right
        {1, 3, 1, 0, 2, 5},    // and to the left
    };
    for (layout l : layouts) {
        for (auto& m : moves) {
            display p = make(l, 3);
            u16 grid[ROWS][COLS];
            for (unsigned r = 0; r < ROWS; r++)
                for (unsigned c = 0; c < COLS; c++) {
                    // Every cell has its own character, 0x40 to 0x6f, so a cell moved to the wrong
                    // place is noticed. The cast drops background bits above 15: row 5, column 7
                    // gives 17, which is kept as 1.
                    grid[r][c] =
                        u16(((r * 3 + c) % 7 + 1) << 8 | (r * 2 + c) << 12 | (0x40 + r * 8 + c));
                    p.dispsw->putc(nullptr, &p, grid[r][c], int(r), int(c));
                }
            u16 want[ROWS][COLS];
            // The expected result is built from the untouched grid, as if the whole source were
            // read before anything is written. In the first move a plain copy from the top would
            // spread row 0 downwards. Cells outside the target, including the source, keep their
            // content.
            memcpy(want, grid, sizeof want);
            for (int r = 0; r < m.height; r++)
                for (int c = 0; c < m.width; c++)
                    want[m.dy + r][m.dx + c] = grid[m.sy + r][m.sx + c];
            p.dispsw->bmove(&p, m.sy, m.sx, m.dy, m.dx, m.height, m.width);
            unsigned faults = 0;
            for (unsigned r = 0; r < ROWS; r++)
                for (unsigned c = 0; c < COLS; c++) faults += cell_faults(p, l, r, c, want[r][c]);
            KT_EXPECT_EQ(faults, 0);
            KT_EXPECT(guards_intact(p));
        }
    }
}

KTEST(fb_planes, revc_inverts_planes_of_differing_colour_bits) {
    for (layout l : layouts) {
        display p = make(l, 4);
        p.fg_colour = 7;
        p.bg_colour = 0;
        p.dispsw->putc(nullptr, &p, 0x9a61, 2, 3);
        // revc takes the column first and then the row, the reverse of putc. Colours 7 and 0
        // differ in planes 0 to 2, so each pixel is XORed with 7: 0xa becomes 0xd and 9 becomes
        // 0xe.
        p.dispsw->revc(&p, 3, 2);
        unsigned faults = 0;
        for (unsigned y = 2 * FH; y < 3 * FH; y++)
            for (unsigned x = 24; x < 32; x++)
                faults += colour_at(p, l, x, y) != (expected(0x9a61, x, y, 4) ^ 7);
        KT_EXPECT_EQ(faults, 0);
        p.fg_colour = 0xc;
        p.bg_colour = 0x4;
        // This reversal acts on the already inverted cell, so both masks add up in the expected
        // value, 7 and then 0xc ^ 0x4 = 8.
        p.dispsw->revc(&p, 3, 2); // only plane 3 differs
        faults = 0;
        for (unsigned y = 2 * FH; y < 3 * FH; y++)
            for (unsigned x = 24; x < 32; x++)
                faults += colour_at(p, l, x, y) != (expected(0x9a61, x, y, 4) ^ 7 ^ 8);
        KT_EXPECT_EQ(faults, 0);
        KT_EXPECT_EQ(cell_faults(p, l, 2, 2, 0), 0);
    }
}

KTEST(fb_planes, interleaved_without_line_length_uses_type_aux) {
    display p = make(INTERLEAVED, 4, false);
    KT_EXPECT_EQ(p.next_line, W / 8 * 4);
    KT_EXPECT_EQ(p.next_plane, W / 8);
    // The later cells name colour 0 on 0, yet the whole run must appear in the first cell's 0x1f.
    // Five cells from column 3 end exactly at the right edge.
    u16 cells[] = {0x1f41, 0x0042, 0x0043, 0x0044, 0x0045};
    p.dispsw->putcs(nullptr, &p, cells, 5, 3, 3);
    for (unsigned i = 0; i < 5; i++)
        KT_EXPECT_EQ(cell_faults(p, INTERLEAVED, 3, 3 + i, u16(0x1f00 | (cells[i] & 0xff))), 0);
    KT_EXPECT(guards_intact(p));
}
