// Packed-pixel drawing of console cells at 8, 16, 24 and 32 bits per pixel: one family of
// operations that differ only in how a pixel is stored and where its colour comes from.
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

// Four glyph bits as four bytes, the most significant bit at the lowest address.
constexpr u32 nibble_mask8[16] = {
    0x00000000, 0x000000ff, 0x0000ff00, 0x0000ffff, 0x00ff0000, 0x00ff00ff, 0x00ffff00, 0x00ffffff,
    0xff000000, 0xff0000ff, 0xff00ff00, 0xff00ffff, 0xffff0000, 0xffff00ff, 0xffffff00, 0xffffffff,
};
// Two glyph bits as two 16-bit pixels, the left pixel in the upper half.
constexpr u32 pair_mask16[4] = {0x00000000, 0x0000ffff, 0xffff0000, 0xffffffff};

// B is the number of bytes in a pixel, and each if constexpr below keeps just the branch for that
// size. The struct holds no state: geometry, font and colours come from the display passed in, so
// one instance serves every console of that depth.
template <unsigned B> struct cfb {
    // At one byte per pixel the colour number is itself the pixel value. The deeper formats look
    // it up in the table behind dispsw_data, with 16-bit entries for B == 2 and 32-bit entries for
    // 3 and 4, and fall back to the bare number when there is no table.
    static u32 colour(const display* p, unsigned n) {
        // Callers pass a whole cell shifted right, so higher bits may still be there. With an
        // fg_shift of 8, cell 0x1f41 gives 0x1f, and the mask leaves 15, which stays inside a
        // table of 16 entries.
        n &= 0xf;
        if constexpr (B == 1) {
            return n;
        } else if constexpr (B == 2) {
            return p->dispsw_data ? static_cast<const u16*>(p->dispsw_data)[n] : n;
        } else {
            u32 v = p->dispsw_data ? static_cast<const u32*>(p->dispsw_data)[n] : n;
            return B == 3 ? v & 0xffffff : v;
        }
    }

    static void put(u8* dst, u32 v) {
        if constexpr (B == 1) {
            *dst = u8(v);
        } else if constexpr (B == 2) {
            *reinterpret_cast<u16*>(dst) = u16(v);
        } else if constexpr (B == 3) {
            // Three-byte pixels have no aligned word to store, so the bytes go out singly with the
            // highest first: 0x112233 is stored as 11, 22, 33.
            dst[0] = u8(v >> 16);
            dst[1] = u8(v >> 8);
            dst[2] = u8(v);
        } else {
            *reinterpret_cast<u32*>(dst) = v;
        }
    }

    static void fill(u8* dst, unsigned pixels, u32 v) {
        if constexpr (B == 1) {
            // One pixel is one byte here, so the pixel count is also the byte count for memset.
            memset(dst, int(v), pixels);
        } else {
            for (unsigned i = 0; i < pixels; i++, dst += B) put(dst, v);
        }
    }

    // The row counts from the top of the virtual screen, not of the visible window, so callers
    // convert window lines with fbcon_real_y first. With an 8 by 16 font, 640 bytes per line and B
    // == 1, row 2 column 3 starts at 2 * 16 * 640 + 3 * 8 = 20504.
    static u8* cell(const display* p, int row, int col) {
        return p->screen_base + unsigned(row) * p->font_height * p->next_line +
               unsigned(col) * p->font_width * B;
    }

    // Glyphs lie one after another, with one byte per row up to 8 pixels wide and two above that.
    // The mask strips the attribute bits, so a whole cell may be passed: with char_mask 0xff and
    // an 8 by 16 font, 0x0741 gives glyph 0x41 at offset 65 * 16 = 1040.
    static const u8* glyph(const display* p, unsigned c) {
        unsigned stride = p->font_height * (p->font_width > 8 ? 2u : 1u);
        return p->font_data + (c & p->char_mask) * stride;
    }

    // One glyph row of up to 16 pixels, most significant bit leftmost.
    static void draw_row(u8* dst, u32 bits, unsigned width, u32 fg, u32 bg) {
        if constexpr (B == 1) {
            // The multiplication copies the colour into all four bytes, which works because
            // colour() returns less than 16 here. ANDing the mask with fg ^ bg and then XORing bg
            // yields fg where the mask is ones and bg where it is zero, without a branch per
            // pixel.
            u32 fgw = fg * 0x01010101u, bgw = bg * 0x01010101u, eor = fgw ^ bgw;
            if (!(reinterpret_cast<unsigned long>(dst) & 3)) {
                // Each step stores four whole pixels, so the width has to be a multiple of 4,
                // which the fontwidth_mask in ops ensures. For 16 pixels the shift runs 12, 8, 4,
                // 0, from the leftmost nibble to the rightmost.
                for (unsigned x = 0; x < width; x += 4, dst += 4)
                    *reinterpret_cast<u32*>(dst) = (nibble_mask8[(bits >> (12 - x)) & 0xf] & eor) ^ bgw;
                return;
            }
        } else if constexpr (B == 2) {
            u32 fgw = fg * 0x00010001u, bgw = bg * 0x00010001u, eor = fgw ^ bgw;
            if (!(reinterpret_cast<unsigned long>(dst) & 3)) {
                // This is the same scheme with two pixels to a word. The shift runs from 14 down
                // in steps of two, and the width must be even.
                for (unsigned x = 0; x < width; x += 2, dst += 4)
                    *reinterpret_cast<u32*>(dst) = (pair_mask16[(bits >> (14 - x)) & 3] & eor) ^ bgw;
                return;
            }
        }
        // This loop serves 24 and 32 bits, and also the smaller depths when dst is not on a
        // four-byte boundary. Pixel x tests bit 15 - x, so bits must be left-aligned in 16 bits
        // even for narrow fonts.
        for (unsigned x = 0; x < width; x++, dst += B) put(dst, (bits >> (15 - x)) & 1 ? fg : bg);
    }

    // The colours are taken once, from the first cell, and used for the whole run. A caller must
    // therefore split text where the attribute changes, as fbcon_draw_changed does. Without a font
    // nothing is drawn.
    static void putcs(virtual_console*, display* p, const u16* s, int count, int yy, int xx) {
        if (!p->font_data || count <= 0) return;
        unsigned first = s[0];
        u32 fg = colour(p, first >> p->fg_shift), bg = colour(p, first >> p->bg_shift);
        unsigned width = p->font_width, height = p->font_height;
        for (int i = 0; i < count; i++) {
            const u8* g = glyph(p, s[i]);
            u8* dst = cell(p, yy, xx + i);
            for (unsigned r = 0; r < height; r++, dst += p->next_line) {
                // A one-byte row is moved into the upper half so that draw_row finds the leftmost
                // pixel at bit 15 for either stride: 0x18 becomes 0x1800.
                u32 bits = width > 8 ? u32(g[2 * r] << 8 | g[2 * r + 1]) : u32(g[r] << 8);
                draw_row(dst, bits, width, fg, bg);
            }
        }
    }

    static void putc(virtual_console* vc, display* p, int c, int yy, int xx) {
        // putcs reads cells through a pointer to u16, so the int is narrowed into a local cell and
        // drawn as a run of one.
        u16 cell_value = u16(c);
        putcs(vc, p, &cell_value, 1, yy, xx);
    }

    static void clear(virtual_console* vc, display* p, int sy, int sx, int height, int width) {
        // Without a console there is no erase character to take the background from, and colour 0
        // is used.
        u32 bg = vc ? colour(p, unsigned(vc->vc_video_erase_char) >> p->bg_shift) : colour(p, 0);
        unsigned pixels = unsigned(width) * p->font_width, rows = unsigned(height) * p->font_height;
        u8* dst = cell(p, sy, sx);
        // When the cells fill the scan line exactly, the rows are contiguous and one fill covers
        // them: 80 columns of 8 pixels at one byte make 640 bytes, equal to a next_line of 640.
        // With any difference, each line is filled separately so that bytes outside the rectangle
        // stay untouched.
        if (pixels * B == p->next_line) {
            fill(dst, pixels * rows, bg);
            return;
        }
        for (unsigned r = 0; r < rows; r++, dst += p->next_line) fill(dst, pixels, bg);
    }

    static void bmove(display* p, int sy, int sx, int dy, int dx, int height, int width) {
        unsigned line = p->next_line, fh = p->font_height;
        // Full-width rows form one contiguous block, and memmove copes with the overlap between
        // source and destination by itself.
        if (!sx && !dx && unsigned(width) * p->font_width * B == line) {
            memmove(p->screen_base + unsigned(dy) * fh * line,
                    p->screen_base + unsigned(sy) * fh * line, unsigned(height) * fh * line);
            return;
        }
        unsigned bytes = unsigned(width) * p->font_width * B, rows = unsigned(height) * fh;
        u8* src = cell(p, sy, sx);
        u8* dst = cell(p, dy, dx);
        // The scan lines of both rectangles may overlap, so the order matters. Moving up, the top
        // line goes first; moving down, the bottom line goes first. Otherwise a line would be
        // overwritten before it was read. Overlap within one line is left to memmove.
        if (dy < sy || (dy == sy && dx < sx)) {
            for (unsigned r = 0; r < rows; r++) memmove(dst + r * line, src + r * line, bytes);
        } else {
            for (unsigned r = rows; r-- > 0;) memmove(dst + r * line, src + r * line, bytes);
        }
    }

    // XOR undoes itself, so a second call restores the cell; the software cursor depends on this.
    // At 8 bits just the low four bits flip, which keeps the result among the 16 colour numbers: 7
    // becomes 8. Note that x comes before y here, unlike in putc.
    static void revc(display* p, int xx, int yy) {
        u8* dst = cell(p, yy, xx);
        unsigned bytes = p->font_width * B;
        for (unsigned r = 0; r < p->font_height; r++, dst += p->next_line)
            for (unsigned i = 0; i < bytes; i++) dst[i] ^= B == 1 ? 0x0f : 0xff;
    }

    static void clear_margins(virtual_console* vc, display* p, int bottom_only) {
        u32 bg = colour(p, unsigned(vc->vc_video_erase_char) >> p->bg_shift);
        unsigned text_w = vc->vc_cols * p->font_width, text_h = vc->vc_rows * p->font_height;
        if (!bottom_only && p->var.res_x > text_w) {
            unsigned right = p->var.res_x - text_w;
            if (B == 3) right &= ~3u;
            u8* dst = p->screen_base + text_w * B;
            // The strip right of the text is filled over the full virtual height, so it is already
            // clear wherever the window moves later. This is why a pan needs to ask for the bottom
            // strip alone.
            for (unsigned y = 0; y < p->var.virtual_y; y++, dst += p->next_line) fill(dst, right, bg);
        }
        if (p->var.res_y > text_h) {
            unsigned top = p->var.offset_y + text_h, end = p->var.offset_y + p->var.res_y;
            if (end > p->var.virtual_y) end = p->var.virtual_y;
            for (unsigned y = top; y < end; y++) fill(p->screen_base + y * p->next_line, text_w, bg);
        }
    }

    // All drawing here steps by next_line, so this has to run before any other operation. A
    // line_length of zero means the lines have no padding, and the length follows from the virtual
    // width: 1024 pixels at two bytes give 2048.
    static void setup(display* p) {
        p->next_line = p->line_length ? p->line_length : p->var.virtual_x * B;
        p->next_plane = 0;
    }

    // A null cursor makes fbcon_cursor blink in software through revc. In fontwidth_mask, bit n -
    // 1 stands for width n, so 0x8888 admits 4, 8, 12 and 16, the widths that the word loops and
    // the 16-bit glyph rows can handle.
    static constexpr display_switch ops = {
        .setup = setup, .bmove = bmove, .clear = clear, .putc = putc, .putcs = putcs,
        .revc = revc, .cursor = nullptr, .set_font = nullptr, .clear_margins = clear_margins,
        .fontwidth_mask = 0x8888,
    };
};

}

// The depth only forms the exported names, while the byte count picks the template instance. The
// plain C functions let a driver build its own display_switch from single operations, next to the
// ready table.
#define CFB_NAMED(depth, bytes)                                                                     \
    extern "C" constinit const display_switch fbcon_cfb##depth = cfb<bytes>::ops;                   \
    extern "C" void fbcon_cfb##depth##_setup(display* p) { cfb<bytes>::setup(p); }                  \
    extern "C" void fbcon_cfb##depth##_bmove(display* p, int sy, int sx, int dy, int dx, int h,     \
                                             int w) {                                               \
        cfb<bytes>::bmove(p, sy, sx, dy, dx, h, w);                                                 \
    }                                                                                               \
    extern "C" void fbcon_cfb##depth##_clear(virtual_console* vc, display* p, int sy, int sx,      \
                                             int h, int w) {                                        \
        cfb<bytes>::clear(vc, p, sy, sx, h, w);                                                     \
    }                                                                                               \
    extern "C" void fbcon_cfb##depth##_putc(virtual_console* vc, display* p, int c, int yy,        \
                                            int xx) {                                               \
        cfb<bytes>::putc(vc, p, c, yy, xx);                                                         \
    }                                                                                               \
    extern "C" void fbcon_cfb##depth##_putcs(virtual_console* vc, display* p, const u16* s,        \
                                             int count, int yy, int xx) {                           \
        cfb<bytes>::putcs(vc, p, s, count, yy, xx);                                                 \
    }                                                                                               \
    extern "C" void fbcon_cfb##depth##_revc(display* p, int xx, int yy) {                          \
        cfb<bytes>::revc(p, xx, yy);                                                                \
    }                                                                                               \
    extern "C" void fbcon_cfb##depth##_clear_margins(virtual_console* vc, display* p, int b) {     \
        cfb<bytes>::clear_margins(vc, p, b);                                                        \
    }                                                                                               \
    EXPORT_SYMBOL(fbcon_cfb##depth);

CFB_NAMED(8, 1)
CFB_NAMED(16, 2)
CFB_NAMED(24, 3)
CFB_NAMED(32, 4)
