// The Permedia2's rectangle engine under the console: fills and copies of whole rectangles;
// the characters themselves are drawn by the processor.
#include "pm2fb.h"
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>

namespace {

// Turns the console's moves and clears, given in character cells, into pixel rectangles for the
// chip's drawing engine. bmove goes through packed_copy up to 16 bits and through block above
// that; clear and clear_margins fill with block, or fall back to the fbcon_cfb24 routines when
// fill_colour finds no usable value. Both engine paths end in pm2_wait_engine, so the processor
// does not draw characters into memory that the engine is still changing. The depth and colours
// come from the device record, which lets the four display switches share these functions. The
// cast needs the frame-buffer record to lie at the start of pm2_device.
pm2_device* dev_of(const display* p) { return reinterpret_cast<pm2_device*>(p->fb); }

void block(pm2_device* d, bool copy, u32 xs, u32 ys, u32 x, u32 y, u32 w, u32 h, u32 colour) {
    if (!w || !h) return;
    // Room for the six writes below; a change in their number must change this count.
    pm2_wait_fifo(d, 6);
    pm2_out(d, PM2R_CONFIG, 9);
    pm2_out(d, PM2R_FB_PIXEL_OFFSET, 0);
    if (copy) pm2_out(d, PM2R_FB_SOURCE_DELTA, ((ys - y) & 0xfff) << 16 | ((xs - x) & 0xfff));
    else pm2_out(d, PM2R_FB_BLOCK_COLOUR, colour);
    pm2_out(d, PM2R_RECTANGLE_ORIGIN, y << 16 | x);
    pm2_out(d, PM2R_RECTANGLE_SIZE, h << 16 | w);
    // The two direction bits tell whether the destination lies left of or above the source, so
    // that overlapping pixels are read before they are overwritten. A fill passes 0 for xs and ys
    // and sets neither.
    pm2_out(d, PM2R_RENDER, 0xc0 | (x < xs ? 0x200000 : 0) | (y < ys ? 0x400000 : 0) | (copy ? 0 : 0x8));
    pm2_wait_engine(d);
}

void packed_copy(pm2_device* d, u32 xs, u32 ys, u32 x, u32 y, u32 w, u32 h) {
    if (!w || !h) return;
    // Pixels per 32-bit word as a shift: four at 8 bits, two at 16 bits.
    u32 s = d->current.depth == 8 ? 2 : 1;
    pm2_wait_fifo(d, 7);
    pm2_out(d, PM2R_CONFIG, 13);
    pm2_out(d, PM2R_FB_PIXEL_OFFSET, 0);
    pm2_out(d, PM2R_FB_SOURCE_DELTA, ((ys - y) & 0xfff) << 16 | ((xs - x) & 0xfff));
    pm2_out(d, PM2R_RECTANGLE_ORIGIN, y << 16 | x >> s);
    // Rounding up covers a start inside a word: 20 pixels at 8 bits give 27 >> 2 = 6 words, though
    // 5 would hold them.
    pm2_out(d, PM2R_RECTANGLE_SIZE, h << 16 | (w + 7) >> s);
    // The limits cut the whole words back to the pixels from x up to x + w. The top three bits
    // carry the signed difference in alignment: x = 8 and xs = 6 give -2, or binary 110.
    pm2_out(d, PM2R_PACKED_DATA_LIMITS, ((x & 3) - (xs & 3)) << 29 | x << 16 | (x + w));
    pm2_out(d, PM2R_RENDER, 0xc0 | (x < xs ? 0x200000 : 0) | (y < ys ? 0x400000 : 0));
    pm2_wait_engine(d);
}

u32 cell_x(const display* p, int x) { return p->font_width_log ? u32(x) << p->font_width_log : u32(x) * p->font_width; }

void bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
    pm2_device* d = dev_of(p);
    u32 xs = cell_x(p, sx), x = cell_x(p, dx), w = cell_x(p, width);
    u32 ys = u32(sy) * p->font_height, y = u32(dy) * p->font_height, h = u32(height) * p->font_height;
    if (d->current.depth <= 16) packed_copy(d, xs, ys, x, y, w, h);
    else block(d, true, xs, ys, x, y, w, h, 0);
}

// Without a console the background is index 0.
unsigned bg_index(const virtual_console* vc, const display* p) {
    return vc ? (unsigned(vc->vc_video_erase_char) >> p->bg_shift) & 0xf : 0;
}

// The fill value of a background index, or false when the engine cannot fill it (24 bits of
// a colour whose bytes differ: the engine repeats one byte in the fourth).
bool fill_colour(const display* p, unsigned bg, u32* out) {
    pm2_device* d = dev_of(p);
    switch (d->current.depth) {
    // The engine takes a 32-bit pattern, so narrow pixels are repeated: index 7 becomes
    // 0x07070707.
    case 8: *out = bg * 0x01010101u; return true;
    case 16: *out = (d->colours[bg] & 0xffff) * 0x10001u; return true;
    case 24: {
        const pm2_palette_entry& e = d->palette[bg];
        if (e.red != e.green || e.green != e.blue) return false;
        u32 c = d->colours[bg] & 0xffffff;
        *out = c | (c & 0xff0000) << 8;
        return true;
    }
    default: *out = d->colours[bg]; return true;
    }
}

void clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
    u32 colour;
    if (!fill_colour(p, bg_index(vc, p), &colour)) return fbcon_cfb24_clear(vc, p, sy, sx, height, width);
    block(dev_of(p), false, 0, 0, cell_x(p, sx), u32(sy) * p->font_height, cell_x(p, width),
          u32(height) * p->font_height, colour);
}

void clear_margins(virtual_console* vc, display* p, int bottom_only) {
    u32 colour;
    if (!fill_colour(p, bg_index(vc, p), &colour)) return fbcon_cfb24_clear_margins(vc, p, bottom_only);
    pm2_device* d = dev_of(p);
    u32 cols = vc ? vc->vc_cols : 0, rows = vc ? vc->vc_rows : 0;
    u32 right = cell_x(p, int(cols)), bottom = rows * p->font_height;
    if (!bottom_only && p->var.res_x > right)
        block(d, false, 0, 0, right, 0, p->var.res_x - right, p->var.virtual_y, colour);
    // The bottom strip follows the panned window and is as wide as the text area.
    if (p->var.res_y > bottom) block(d, false, 0, 0, 0, bottom + p->var.offset_y, right, p->var.res_y - bottom, colour);
}

}  // namespace

extern "C" {

// Sends a sync command behind the queued drawing and waits for its tag in the output FIFO. Other
// words found there are read and dropped.
void pm2_wait_engine(pm2_device* d) {
    pm2_wait_fifo(d, 1);
    pm2_out(d, PM2R_SYNC, 0);
    for (;;) {
        while (!pm2_in(d, PM2R_OUT_FIFO_WORDS)) {}
        if (pm2_in(d, PM2R_OUT_FIFO) == 0x188) break;
    }
}

// Each switch takes its setup and character drawing from the fbcon_cfb code of its own depth and
// shares the rectangle functions.
#define PM2_SWITCH(depth)                                                                             \
    constinit const display_switch pm2_cfb##depth = {                                                 \
        .setup = fbcon_cfb##depth##_setup, .bmove = bmove, .clear = clear,                            \
        .putc = fbcon_cfb##depth##_putc, .putcs = fbcon_cfb##depth##_putcs,                           \
        .revc = fbcon_cfb##depth##_revc, .cursor = nullptr, .set_font = nullptr,                      \
        .clear_margins = clear_margins, .fontwidth_mask = 0x8888,                                     \
    };
PM2_SWITCH(8)
PM2_SWITCH(16)
PM2_SWITCH(24)
PM2_SWITCH(32)

}  // extern "C"
