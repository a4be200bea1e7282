// Console cells on interleaved bit planes: each pixel row holds one line of every plane in
// turn, so a cell is drawn row by row, a byte per plane in each.
#include "fbcon_planes.h"
#include <tavek/export.h>
#include <tavek/fbcon.h>
#include <tavek/string.h>

using namespace fbcon_planes;

namespace {

// Draws, clears, moves and inverts character cells, a cell being one byte wide in every plane.
// fbcon_ilbm_setup has to run first: it works out next_plane, the step between planes of a pixel
// row, and next_line, the step between pixel rows. The drawing functions find their start with
// cell and then walk screen memory by those two steps. Bit k of a colour decides what plane k
// receives, and the table at the end hands the functions to the console code.
unsigned planes_of(const display* p) { return p->var.bits_per_pixel; }

// Plane 0 of the cell's top pixel row.
u8* cell(const display* p, int row, int col) {
    return p->screen_base + unsigned(row) * p->font_height * p->next_line + unsigned(col);
}

void draw_cell(const display* p, const u8* g, unsigned fg, unsigned bg, int yy, int xx) {
    u8* line = cell(p, yy, xx);
    for (unsigned r = 0; r < p->font_height; r++, line += p->next_line) {
        u8* dst = line;
        for (unsigned k = 0; k < planes_of(p); k++, dst += p->next_plane)
            *dst = plane_byte(g[r], bg >> k & 1, fg >> k & 1);
    }
}

} // namespace

extern "C" {

void fbcon_ilbm_setup(display* p) {
    unsigned planes = planes_of(p);
    // line_length covers one plane's line, type_aux the lines of all planes: length 80 with 4
    // planes gives next_line 320, and type_aux 320 gives next_plane 80. The second case divides,
    // hence its test for zero planes.
    if (p->line_length) {
        p->next_plane = p->line_length;
        p->next_line = p->line_length * planes;
    } else {
        p->next_line = u32(p->type_aux);
        p->next_plane = planes ? u32(p->type_aux) / planes : 0;
    }
}

void fbcon_ilbm_putc(virtual_console*, display* p, int c, int yy, int xx) {
    if (!p->font_data) return;
    unsigned cell_value = unsigned(c);
    draw_cell(p, glyph(p, cell_value), fg_bits(p, cell_value), bg_bits(p, cell_value), yy, xx);
}

void fbcon_ilbm_putcs(virtual_console*, display* p, const u16* s, int count, int yy, int xx) {
    if (!p->font_data || count <= 0) return;
    // The first cell's colours serve the whole run, so the caller has to pass cells of one
    // attribute.
    unsigned fg = fg_bits(p, s[0]), bg = bg_bits(p, s[0]);
    while (count > 0) {
        // Groups of four start at a column divisible by 4: for 9 cells from column 6, columns 6
        // and 7 go singly, 8 to 11 together and 12 to 14 singly.
        if ((xx & 3) || count < 4) {
            draw_cell(p, glyph(p, s[0]), fg, bg, yy, xx);
            s++, xx++, count--;
            continue;
        }
        const u8 *g0 = glyph(p, s[0]), *g1 = glyph(p, s[1]), *g2 = glyph(p, s[2]),
                 *g3 = glyph(p, s[3]);
        u8* line = cell(p, yy, xx);
        for (unsigned r = 0; r < p->font_height; r++, line += p->next_line) {
            u8* dst = line;
            for (unsigned k = 0; k < planes_of(p); k++, dst += p->next_plane) {
                unsigned b = bg >> k & 1, f = fg >> k & 1;
                put4(dst, u32(plane_byte(g0[r], b, f)) << 24 | u32(plane_byte(g1[r], b, f)) << 16 |
                              u32(plane_byte(g2[r], b, f)) << 8 | plane_byte(g3[r], b, f));
            }
        }
        s += 4, xx += 4, count -= 4;
    }
}

void fbcon_ilbm_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
    unsigned bg = erase_bits(vc, p), rows = unsigned(height) * p->font_height;
    u8* line = cell(p, sy, sx);
    for (unsigned r = 0; r < rows; r++, line += p->next_line) {
        u8* dst = line;
        for (unsigned k = 0; k < planes_of(p); k++, dst += p->next_plane)
            memset(dst, bg >> k & 1 ? 0xff : 0x00, unsigned(width));
    }
}

void fbcon_ilbm_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
    unsigned rows = unsigned(height) * p->font_height, line = p->next_line;
    // Full-width rows leave no gap between plane lines, so one memmove shifts the whole block,
    // overlap included.
    if (!sx && !dx && unsigned(width) == p->next_plane) {
        memmove(cell(p, dy, 0), cell(p, sy, 0), rows * line);
        return;
    }
    u8* src = cell(p, sy, sx);
    u8* dst = cell(p, dy, dx);
    unsigned lines = rows * planes_of(p);
    // Plane line i of the block lies at row i / planes, plane i % planes.
    auto at = [&](u8* base, unsigned i) {
        return base + (i / planes_of(p)) * line + (i % planes_of(p)) * p->next_plane;
    };
    // A move down starts at the last line, or it would overwrite source lines not yet copied.
    // Overlap within a line is left to memmove.
    if (sy < dy) {
        for (unsigned i = lines; i-- > 0;) memmove(at(dst, i), at(src, i), unsigned(width));
    } else {
        for (unsigned i = 0; i < lines; i++) memmove(at(dst, i), at(src, i), unsigned(width));
    }
}

// Inverts just the planes in which the two colours differ, 0 to 2 for colours 7 and 0, so a second
// call restores the cell. The column comes before the row here.
void fbcon_ilbm_revc(display* p, int xx, int yy) {
    unsigned flip = unsigned(p->fg_colour ^ p->bg_colour);
    u8* line = cell(p, yy, xx);
    for (unsigned r = 0; r < p->font_height; r++, line += p->next_line) {
        u8* dst = line;
        for (unsigned k = 0; k < planes_of(p); k++, dst += p->next_plane)
            if (flip >> k & 1) *dst = u8(~*dst);
    }
}

// Bit 7 of fontwidth_mask stands for width 8: fbcon_setup tests bit width - 1 and falls back to
// fbcon_dummy when it is clear.
constinit const display_switch fbcon_ilbm = {
    .setup = fbcon_ilbm_setup,
    .bmove = fbcon_ilbm_bmove,
    .clear = fbcon_ilbm_clear,
    .putc = fbcon_ilbm_putc,
    .putcs = fbcon_ilbm_putcs,
    .revc = fbcon_ilbm_revc,
    .cursor = nullptr,
    .set_font = nullptr,
    .clear_margins = nullptr,
    .fontwidth_mask = 0x80,
};
}

EXPORT_SYMBOL(fbcon_ilbm);
EXPORT_SYMBOL(fbcon_ilbm_setup);
EXPORT_SYMBOL(fbcon_ilbm_bmove);
EXPORT_SYMBOL(fbcon_ilbm_clear);
EXPORT_SYMBOL(fbcon_ilbm_putc);
EXPORT_SYMBOL(fbcon_ilbm_putcs);
EXPORT_SYMBOL(fbcon_ilbm_revc);
