// The boot logo: an 80 x 80 picture in three depths with its 187 colours, drawn in the top
// left corner of the foreground console at the first switch after the boot-time take-over.
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/vt.h>
#include <tavek/string.h>

namespace {

// Computes the picture and its colours at compile time and copies them to the screen on request.
// fbcon_draw_boot_logo is the way in: it loads the palette where pixels are palette indexes, picks
// the 8, 4 or 1 bit picture by the screen's depth and lets draw choose a pixel layout. Pixels of
// the deepest picture start at LOGO_FIRST, so the palette is loaded from that entry and the
// true-colour path subtracts it again.
constexpr int LOGO_W = 80, LOGO_H = 80, LOGO_COLOURS = 187, LOGO_FIRST = 32;

// The 4 bit picture keeps the left pixel of a pair in the high nibble, the 1 bit picture the
// leftmost of eight in the top bit. logo_pixel relies on both.
struct logo_data {
    u8 pixels8[LOGO_W * LOGO_H];
    u8 pixels4[LOGO_W * LOGO_H / 2];
    u8 pixels1[LOGO_W * LOGO_H / 8];
    u8 red[LOGO_COLOURS], green[LOGO_COLOURS], blue[LOGO_COLOURS];
};

// A ring shaded from the rim inwards, with a bar and a stem across it.
constexpr int shade(int x, int y) {
    // Doubled coordinates keep the centre, which lies between pixels 39 and 40, in whole numbers:
    // x = 0 gives -79 and x = 79 gives 79.
    int dx = 2 * x - (LOGO_W - 1), dy = 2 * y - (LOGO_H - 1);
    int d2 = dx * dx + dy * dy;
    bool bar = y >= 14 && y < 24 && x >= 16 && x < 64;
    bool stem = x >= 35 && x < 45 && y >= 14 && y < 68;
    if (bar || stem) return LOGO_COLOURS - 1;
    if (d2 > 78 * 78 || d2 < 56 * 56) return 0;
    // Maps the ring to shades above 0, the background, and below 186, the letter. At x = 1, y =
    // 39, d2 is 5930 and the shade 1 + 2794 * 184 / 2948 = 175.
    return 1 + (d2 - 56 * 56) * (LOGO_COLOURS - 3) / (78 * 78 - 56 * 56);
}

constexpr logo_data make_logo() {
    logo_data l = {};
    for (int i = 0; i < LOGO_COLOURS; i++) {
        l.red[i] = u8(i * 255 / (LOGO_COLOURS - 1));
        l.green[i] = u8(i * 200 / (LOGO_COLOURS - 1));
        l.blue[i] = u8(255 - i * 128 / (LOGO_COLOURS - 1));
    }
    // The ramp alone would make entry 0 blue and the last one yellowish, so both ends are set by
    // hand to black and white.
    l.red[0] = l.green[0] = l.blue[0] = 0;
    l.red[LOGO_COLOURS - 1] = l.green[LOGO_COLOURS - 1] = l.blue[LOGO_COLOURS - 1] = 255;
    for (int y = 0; y < LOGO_H; y++) {
        for (int x = 0; x < LOGO_W; x++) {
            int s = shade(x, y);
            int i = y * LOGO_W + x;
            l.pixels8[i] = u8(LOGO_FIRST + s);
            // The 16 console colours: black, a blue ring, white for the letter.
            int c4 = s == LOGO_COLOURS - 1 ? 15 : s == 0 ? 0 : s < 90 ? 1 : 9;
            // The width is even, so a row starts in a fresh byte and two rows never share one.
            l.pixels4[i / 2] = u8(l.pixels4[i / 2] | (i % 2 ? c4 : c4 << 4));
            if (s) l.pixels1[i / 8] = u8(l.pixels1[i / 8] | (0x80 >> (i % 8)));
        }
    }
    return l;
}

// constinit makes the compiler reject the table unless make_logo can run at compile time, so no
// start-up code has to fill it.
constinit const logo_data logo = make_logo();

void store_pixel(u8* dst, u32 v, unsigned bytes) {
    unsigned long a = reinterpret_cast<unsigned long>(dst);
    if (bytes == 4 && !(a & 3)) {
        *reinterpret_cast<u32*>(dst) = v;
    } else if (bytes == 2 && !(a & 1)) {
        *reinterpret_cast<u16*>(dst) = u16(v);
    } else {
        // Takes odd addresses and three-byte pixels, highest byte first: 0x123456 is stored as 12
        // 34 56, the order a word store gives on a big-endian machine.
        for (unsigned k = 0; k < bytes; k++) dst[k] = u8(v >> (8 * (bytes - 1 - k)));
    }
}

u32 component(u8 value, const fb_bit_field& f) {
    unsigned length = f.length < 8 ? f.length : 8;
    // Keeps the top bits of the value: 0xff for a 5 bit field at offset 11 becomes 0xf8, then
    // moves up by 8 to 0xf800. A field of length 0 yields 0.
    u32 masked = value & u8(0xff << (8 - length));
    int shift = int(f.offset) - (8 - int(f.length));
    // Shifting a 32 bit value by 32 or more is undefined in C++.
    if (shift >= 32 || shift <= -32) return 0;
    return shift >= 0 ? masked << shift : masked >> -shift;
}

void load_logo_palette(display* p, fb_info* info) {
    u16* arrays[3] = {console_palette_map.red, console_palette_map.green, console_palette_map.blue};
    const u8* tables[3] = {logo.red, logo.green, logo.blue};
    // The map's colour arrays hold 16 entries, so the 187 colours go out in 12 batches, the last
    // with 11 entries from 208. This overwrites the console's own colours in those arrays and the
    // map's start and length, which fbcon_set_palette sets again for itself.
    for (int i = 0; i < LOGO_COLOURS; i += 16) {
        int n = LOGO_COLOURS - i < 16 ? LOGO_COLOURS - i : 16;
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < n; j++) arrays[k][j] = u16(tables[k][i + j] * 257);
        console_palette_map.start = u32(LOGO_FIRST + i);
        console_palette_map.length = u32(n);
        console_palette_map.transparency = nullptr;
        info->ops->set_cmap(&console_palette_map, 1, p->text_console ? p->text_console->vc_num : -1, info);
    }
}

int logo_pixel(int logo_depth, int x, int y) {
    int i = y * LOGO_W + x;
    if (logo_depth == 8) return logo.pixels8[i];
    if (logo_depth == 4) return i % 2 ? logo.pixels4[i / 2] & 0xf : logo.pixels4[i / 2] >> 4;
    return (logo.pixels1[i / 8] >> (7 - i % 8)) & 1;
}

// Draws with the first rule that fits the layout; false when none does.
bool draw(display* p, fb_info* info, unsigned depth, int logo_depth, int rows) {
    u8* base = p->screen_base;
    unsigned bytes = (depth + 7) / 8;
    if (p->visual == int(FB_VISUAL_DIRECTCOLOR)) {
        const fb_var_info& v = p->var;
        // Direct colour looks up each component separately, so the same index goes into all three
        // fields. From 24 bits up it is the 8 bit index into the loaded palette; below that, the 4
        // bit picture uses the console colours.
        if ((depth >= 24 && depth % 8 == 0) || (depth >= 12 && depth <= 23)) {
            bool full = depth >= 24;
            for (int y = 0; y < rows; y++) {
                u8* dst = base + unsigned(y) * p->next_line;
                for (int x = 0; x < LOGO_W; x++, dst += bytes) {
                    u32 value = u32(logo_pixel(full ? 8 : 4, x, y));
                    store_pixel(dst, (value << v.red.offset) | (value << v.green.offset) |
                                         (value << v.blue.offset), bytes);
                }
            }
        }
        return true;
    }
    if (p->visual == int(FB_VISUAL_TRUECOLOR) && depth % 8 == 0 && depth) {
        for (int y = 0; y < rows; y++) {
            u8* dst = base + unsigned(y) * p->next_line;
            for (int x = 0; x < LOGO_W; x++, dst += bytes) {
                int i = logo_pixel(8, x, y) - LOGO_FIRST;
                u32 value = component(logo.red[i], p->var.red) | component(logo.green[i], p->var.green) |
                            component(logo.blue[i], p->var.blue);
                store_pixel(dst, value, bytes);
            }
        }
        return true;
    }
    if (depth == 8 && p->type == int(FB_TYPE_PACKED_PIXELS)) {
        for (int y = 0; y < rows; y++)
            memcpy(base + unsigned(y) * p->next_line, logo.pixels8 + y * LOGO_W, LOGO_W);
        return true;
    }
    bool planes = p->type == int(FB_TYPE_PLANES) || p->type == int(FB_TYPE_INTERLEAVED_PLANES);
    if (depth >= 2 && planes) {
        for (int y = 0; y < rows; y++) {
            for (int col = 0; col < LOGO_W / 8; col++) {
                for (unsigned k = 0; k < depth; k++) {
                    u8 byte = 0;
                    // Planes beyond the picture's depth are cleared, or old contents would change
                    // the colours: at depth 5 the 4 bit picture fills planes 0 to 3 and plane 4
                    // gets zeros.
                    if (int(k) < logo_depth)
                        for (int b = 0; b < 8; b++)
                            byte = u8(byte | (((logo_pixel(logo_depth, col * 8 + b, y) >> k) & 1) << (7 - b)));
                    base[unsigned(y) * p->next_line + k * p->next_plane + unsigned(col)] = byte;
                }
            }
        }
        return true;
    }
    if (depth == 1 && p->type <= int(FB_TYPE_INTERLEAVED_PLANES)) {
        bool as_is = p->inverse || p->visual == int(FB_VISUAL_MONO01);
        bool hga = !strncmp(info->mode_name, "HGA", 3);
        for (int y = 0; y < rows; y++) {
            unsigned at = hga ? unsigned(y % 4) * 8192 + unsigned(y / 4) * p->next_line
                              : unsigned(y) * p->next_line;
            for (int col = 0; col < LOGO_W / 8; col++)
                base[at + unsigned(col)] = u8(logo.pixels1[y * 10 + col] ^ (as_is ? 0 : 0xff));
        }
        return true;
    }
    return false;
}

}

extern "C" int fbcon_draw_boot_logo() {
    display* p = &fb_display[fg_console];
    fb_info* info = p->fb;
    if (!p->screen_base || !info) return 0;
    unsigned depth = p->var.bits_per_pixel;
    if ((p->visual == int(FB_VISUAL_PSEUDOCOLOR) && depth >= 8) ||
        (p->visual == int(FB_VISUAL_DIRECTCOLOR) && depth >= 24))
        load_logo_palette(p, info);
    int logo_depth = depth >= 8 ? 8 : depth >= 4 ? 4 : 1;
    // The driver is told before and after the drawing, and the closing call also comes when
    // nothing was drawn.
    if (info->ops->raster_image) info->ops->raster_image(info, 1);
    // A screen shorter than the picture gets the rows it has.
    int rows = p->var.virtual_y < unsigned(LOGO_H) ? int(p->var.virtual_y) : LOGO_H;
    bool drawn = p->var.res_x > 88 && draw(p, info, depth, logo_depth, rows);
    if (info->ops->raster_image) info->ops->raster_image(info, 0);
    // Counts text rows, rounded up so that a partly covered row belongs to the logo: 80 lines take
    // 5 rows of height 16 but 7 of height 12. fbcon_setup computes logo_rows the same way.
    return drawn ? (LOGO_H + p->font_height - 1) / p->font_height : 0;
}
