// Console cells on separate bit planes: each plane is a whole bitmap, the planes one after the
// other, so a cell is a column of bytes in every plane.
#include "fbcon_planes.h"
#include <tavek/export.h>
#include <tavek/fbcon.h>
#include <tavek/string.h>

using namespace fbcon_planes;

namespace {

// The plane byte of each glyph row, four 256-entry sections: zeros, glyph, inverse, ones.
struct plane_table {
    // Text is drawn where each plane holds one bit of a pixel's colour number. Plane k of a cell
    // depends only on the glyph and on bit k of the two colours, so section picks one of four
    // ready-made maps and drawing is one lookup per glyph row. cell turns plane, row and column
    // into an address using next_line and next_plane, so fbcon_afb_setup must run before any
    // drawing.
    u8 byte[1024];
    constexpr plane_table() : byte{} {
        for (unsigned i = 0; i < 256; i++) {
            byte[i] = 0;
            byte[256 + i] = u8(i);
            byte[512 + i] = u8(~i);
            byte[768 + i] = 0xff;
        }
    }
};
constexpr plane_table table;

// The background bit adds 512 and the foreground bit 256. Foreground 1 on background 0 gives the
// glyph itself, the reverse gives its inverse at 512, and two equal bits give all zeros at 0 or
// all ones at 768.
const u8* section(unsigned bg, unsigned fg, unsigned k) {
    return table.byte + ((bg >> k & 1) << 9 | (fg >> k & 1) << 8);
}

unsigned planes_of(const display* p) { return p->var.bits_per_pixel; }

// A cell is one byte, or eight pixels, wide, so the column is added directly as a byte offset.
u8* cell(const display* p, unsigned plane, int row, int col) {
    return p->screen_base + plane * p->next_plane + unsigned(row) * p->font_height * p->next_line +
           unsigned(col);
}

void draw_cell(const display* p, const u8* g, unsigned fg, unsigned bg, int yy, int xx) {
    for (unsigned k = 0; k < planes_of(p); k++) {
        const u8* map = section(bg, fg, k);
        u8* dst = cell(p, k, yy, xx);
        for (unsigned r = 0; r < p->font_height; r++, dst += p->next_line) *dst = map[g[r]];
    }
}

} // namespace

extern "C" {

void fbcon_afb_setup(display* p) {
    // A line_length of 0 means tightly packed lines: a virtual width of 640 gives 80 bytes, and
    // with 400 virtual lines the planes lie 32000 bytes apart.
    p->next_line = p->line_length ? p->line_length : p->var.virtual_x / 8;
    p->next_plane = p->var.virtual_y * p->next_line;
}

void fbcon_afb_putc(virtual_console*, display* p, int c, int yy, int xx) {
    if (!p->font_data) return;
    unsigned cell_value = unsigned(c);
    draw_cell(p, glyph(p, cell_value), fg_bits(p, cell_value), bg_bits(p, cell_value), yy, xx);
}

void fbcon_afb_putcs(virtual_console*, display* p, const u16* s, int count, int yy, int xx) {
    if (!p->font_data || count <= 0) return;
    // The first character's colours serve the whole run, so callers must pass characters that
    // share them.
    unsigned fg = fg_bits(p, s[0]), bg = bg_bits(p, s[0]);
    while (count > 0) {
        // Four cells starting at a multiple of four go out in one store per line, the leftmost in
        // the top byte. Eight cells from column 3 are drawn as 3 alone, 4 to 7 together, then 8, 9
        // and 10 alone.
        if (!(xx & 3) && count >= 4) {
            const u8 *g0 = glyph(p, s[0]), *g1 = glyph(p, s[1]), *g2 = glyph(p, s[2]),
                     *g3 = glyph(p, s[3]);
            for (unsigned k = 0; k < planes_of(p); k++) {
                const u8* map = section(bg, fg, k);
                u8* dst = cell(p, k, yy, xx);
                for (unsigned r = 0; r < p->font_height; r++, dst += p->next_line)
                    put4(dst, u32(map[g0[r]]) << 24 | u32(map[g1[r]]) << 16 | u32(map[g2[r]]) << 8 |
                                  map[g3[r]]);
            }
            s += 4, xx += 4, count -= 4;
            continue;
        }
        draw_cell(p, glyph(p, s[0]), fg, bg, yy, xx);
        s++, xx++, count--;
    }
}

void fbcon_afb_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
    unsigned bg = erase_bits(vc, p), rows = unsigned(height) * p->font_height;
    for (unsigned k = 0; k < planes_of(p); k++) {
        int fill = bg >> k & 1 ? 0xff : 0x00;
        u8* dst = cell(p, k, sy, sx);
        // At full width the lines follow one another without a gap, so one memset covers them all.
        if (!sx && unsigned(width) == p->next_line) {
            memset(dst, fill, rows * p->next_line);
            continue;
        }
        for (unsigned r = 0; r < rows; r++, dst += p->next_line) memset(dst, fill, unsigned(width));
    }
}

void fbcon_afb_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
    unsigned rows = unsigned(height) * p->font_height, line = p->next_line;
    // Full-width blocks are contiguous in each plane, and memmove copes with overlap in either
    // direction.
    if (!sx && !dx && unsigned(width) == line) {
        for (unsigned k = 0; k < planes_of(p); k++)
            memmove(cell(p, k, dy, 0), cell(p, k, sy, 0), rows * line);
        return;
    }
    for (unsigned k = 0; k < planes_of(p); k++) {
        u8* src = cell(p, k, sy, sx);
        u8* dst = cell(p, k, dy, dx);
        // Moving down copies the last line first, or lines still to be read would be overwritten:
        // with a 16-line font, a move by one row writes line r to r + 16. Moving up needs the
        // opposite order, and memmove handles overlap within a line.
        if (sy < dy) {
            for (unsigned r = rows; r-- > 0;)
                memmove(dst + r * line, src + r * line, unsigned(width));
        } else {
            for (unsigned r = 0; r < rows; r++)
                memmove(dst + r * line, src + r * line, unsigned(width));
        }
    }
}

void fbcon_afb_revc(display* p, int xx, int yy) {
    // Inverting only the planes where the colours differ swaps foreground and background. Colours
    // 7 and 1 give 6, so planes 1 and 2 flip and plane 0 stays set; a second call restores the
    // cell.
    unsigned flip = unsigned(p->fg_colour ^ p->bg_colour);
    for (unsigned k = 0; k < planes_of(p); k++) {
        if (!(flip >> k & 1)) continue;
        u8* dst = cell(p, k, yy, xx);
        for (unsigned r = 0; r < p->font_height; r++, dst += p->next_line) *dst = u8(~*dst);
    }
}

constinit const display_switch fbcon_afb = {
    .setup = fbcon_afb_setup,
    .bmove = fbcon_afb_bmove,
    .clear = fbcon_afb_clear,
    .putc = fbcon_afb_putc,
    .putcs = fbcon_afb_putcs,
    .revc = fbcon_afb_revc,
    .cursor = nullptr,
    .set_font = nullptr,
    .clear_margins = nullptr,
    .fontwidth_mask = 0x80,
};
}

EXPORT_SYMBOL(fbcon_afb);
EXPORT_SYMBOL(fbcon_afb_setup);
EXPORT_SYMBOL(fbcon_afb_bmove);
EXPORT_SYMBOL(fbcon_afb_clear);
EXPORT_SYMBOL(fbcon_afb_putc);
EXPORT_SYMBOL(fbcon_afb_putcs);
EXPORT_SYMBOL(fbcon_afb_revc);
