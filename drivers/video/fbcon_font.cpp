// The console font operation of the frame-buffer console: giving the font, loading a user font
// (shared between consoles that load the same one), choosing a built-in one, copying another
// console's, and the change between 256 and 512 glyphs that a new font brings.
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/vt.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 gfp_user = 0x1d0;
constexpr int MAX_FONT_SIDE = 32;

// The request's glyphs take 32 rows of this many bytes each.
unsigned request_row_bytes(unsigned width) { return (width + 7) / 8; }

// Bit width - 1 of the mask stands for that width, so width 8 tests bit 7. The range test comes
// first and keeps the shift between 0 and 31.
bool width_supported(const display* p, unsigned width) {
    return p->dispsw && width >= 1 && width <= 32 && ((p->dispsw->fontwidth_mask >> (width - 1)) & 1);
}

// Gives up one reference and frees the font with the last one. The header is the start of the
// allocation, so it is what kfree gets. Built-in fonts have no such header, and callers must check
// user_font first.
void drop_user_font(u8* data) {
    fbcon_user_font* h = fbcon_font_header(data);
    if (h->refcount && --h->refcount) return;
    kfree(h);
}

// The buffer size is in bytes, hence the halving to cells. The erase character is converted as
// well, even without a buffer, or later clears would use the old layout.
void rewrite_cells(virtual_console* vc, u16 (*change)(u16, bool), bool colour) {
    u16* cells = vc->vc_screenbuf;
    for (unsigned i = 0; cells && i < vc->vc_screenbuf_size / 2; i++) cells[i] = change(cells[i], colour);
    vc->vc_video_erase_char = change(vc->vc_video_erase_char, colour);
}

// With 512 glyphs the attribute starts at bit 9; this moves it back to bit 8 and drops the ninth
// glyph bit. 0x0e41 becomes 0x0741, and glyph 0x141 turns into 0x41.
u16 to_256(u16 c, bool) { return u16(((c & 0xfe00) >> 1) | (c & 0xff)); }
// The reverse for colour: 0x0741 becomes 0x0e41, and the topmost attribute bit falls off. In
// monochrome the attribute stays where it is and bit 8 is cleared, since it now selects a glyph.
u16 to_512(u16 c, bool colour) {
    return colour ? u16(((c & 0xff00) << 1) | (c & 0xff)) : u16(c & ~0x100);
}

// Puts a font on one console and converts what depends on it: shifts, masks, stored cells and
// screen size. fresh says that data was just allocated by the caller and has no reference yet, so
// a refusal must free it. Any other font is left alone on refusal.
int install_font(virtual_console* vc, unsigned width, unsigned height, u8* data, int user, bool fresh) {
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    int refused = !width_supported(p, width) ? -ENXIO
                  // A glyph larger than the screen leaves no cell to draw in.
                  : width > p->var.res_x || height > p->var.res_y ? -EINVAL : 0;
    if (refused) {
        if (fresh) kfree(fbcon_font_header(data));
        return refused;
    }
    bool shown = vc_is_visible(vc);
    if (shown && scrollback_rows_back) fbcon_set_origin(vc);
    bool resize = width != p->font_width || height != p->font_height;
    // Remembered before the fields change, because it is needed for the release at the end.
    u8* old = p->user_font ? p->font_data : nullptr;
    p->font_data = data;
    p->user_font = user;
    // The new reference is taken before the old one is dropped. If a console loads the font it
    // already has, the count goes from 1 to 2 and back, and the data survives.
    if (user) fbcon_font_header(data)->refcount++;
    p->font_width = u16(width);
    p->font_height = u16(height);
    unsigned count = user ? fbcon_font_header(data)->charcount : 256;
    bool colour = vc->vc_can_do_color;
    // Going back to 256 glyphs frees bit 8 of a cell for the attribute. Shifts, masks, stored
    // cells and the current attribute have to change together, or existing text would show wrong
    // glyphs and colours.
    if (count == 256 && vc->vc_hi_font_mask) {
        vc->vc_hi_font_mask = 0;
        if (colour) vc->vc_complement_mask >>= 1;
        p->fg_shift--;
        p->bg_shift--;
        p->char_mask = 0xff;
        if (colour) {
            rewrite_cells(vc, to_256, colour);
            vc->vc_attr >>= 1;
        }
    } else if (count == 512 && !vc->vc_hi_font_mask) {
        // A nonzero mask also records that the 512-glyph layout is in force, so loading another
        // font of 512 does not shift the cells twice.
        vc->vc_hi_font_mask = 0x100;
        if (colour) vc->vc_complement_mask <<= 1;
        p->fg_shift++;
        p->bg_shift++;
        p->char_mask = 0x1ff;
        rewrite_cells(vc, to_512, colour);
        if (colour) vc->vc_attr = u8(vc->vc_attr << 1);
    }
    p->font_width_log = u16(fbcon_font_log(int(width)));
    p->font_height_log = u16(fbcon_font_log(int(height)));
    if (resize) {
        // y_scroll counts rows of the old height, so the window goes back to the top before the
        // rows are counted anew.
        p->var.offset_x = p->var.offset_y = 0;
        p->y_scroll = 0;
        fbcon_compute_virtual_rows(p);
        fbcon_choose_scroll_mode(p);
        // The size check above makes both results at least 1. A 640 by 480 screen with an 8 by 16
        // font gives 80 columns and 30 rows.
        unsigned rows = p->var.res_y / height, cols = p->var.res_x / width;
        if (vc_resize(rows, cols, unsigned(unit), unsigned(unit))) p->dispsw = &fbcon_dummy;
        // vc_size_row is read after the resize, so that the scroll-back fits the new row length.
        if (shown && scrollback_buffer) fbcon_scrollback_fit(vc->vc_size_row);
    } else if (shown && vt_cons[unit] && vt_cons[unit]->vc_mode == 0) {
        // The cell size is unchanged, so no resize will redraw the text; the new glyphs have to be
        // drawn explicitly if the console is visible.
        if (p->dispsw->clear_margins) p->dispsw->clear_margins(vc, p, 0);
        vc_redraw_or_switch(vc, 0);
    }
    if (old) drop_user_font(old);
    return 0;
}

int get_font(display* p, console_font_op* op) {
    op->width = p->font_width;
    op->height = p->font_height;
    op->charcount = p->char_mask == 0x1ff ? 512 : 256;
    // A caller that passes no buffer gets just the dimensions and the glyph count.
    if (!op->data || !p->font_data) return 0;
    unsigned src_row = unsigned(font_row_bytes(p->font_width));
    unsigned dst_row = request_row_bytes(p->font_width);
    unsigned copy = src_row < dst_row ? src_row : dst_row;
    for (unsigned i = 0; i < op->charcount; i++) {
        // Each glyph takes 32 rows in the request whatever its height. At width 8, glyph 65 starts
        // at byte 2080, and the memset leaves the rows below the font's height zero.
        u8* to = op->data + i * 32 * dst_row;
        const u8* from = p->font_data + i * p->font_height * src_row;
        memset(to, 0, 32 * dst_row);
        for (unsigned r = 0; r < p->font_height; r++) memcpy(to + r * dst_row, from + r * src_row, copy);
    }
    return 0;
}

int set_font(virtual_console* vc, console_font_op* op) {
    unsigned w = op->width, h = op->height, count = op->charcount;
    // The height sizes the allocation: refuse what no glyph row array can be.
    if (w < 1 || w > MAX_FONT_SIDE || h < 1 || h > MAX_FONT_SIDE || (count != 256 && count != 512))
        return -EINVAL;
    if (!op->data) return -EINVAL;
    unsigned row = unsigned(font_row_bytes(int(w))), src_row = request_row_bytes(w);
    unsigned size = h * row * count;
    auto* header = static_cast<fbcon_user_font*>(kmalloc(sizeof(fbcon_user_font) + size, gfp_user));
    if (!header) return -ENOMEM;
    u8* data = reinterpret_cast<u8*>(header + 1);
    // Any padding must have a fixed value, since the checksum and the comparison below cover the
    // whole block.
    memset(data, 0, size);
    for (unsigned i = 0; i < count; i++)
        for (unsigned r = 0; r < h; r++)
            memcpy(data + (i * h + r) * row, op->data + i * 32 * src_row + r * src_row,
                   src_row < row ? src_row : row);
    // The sum may wrap, and up to three bytes at the end are left out. It only rules out different
    // fonts quickly; memcmp decides.
    u32 sum = 0;
    for (unsigned k = 0; k + 4 <= size; k += 4) {
        u32 word;
        memcpy(&word, data + k, 4);
        sum += word;
    }
    *header = {sum, count, size, 0};
    for (display& other : fb_display) {
        // The height needs no test of its own: with equal width, size and glyph count it must be
        // equal too.
        if (!other.user_font || !other.font_data || other.font_width != w) continue;
        fbcon_user_font* oh = fbcon_font_header(other.font_data);
        if (oh->checksum != sum || oh->size != size || oh->charcount != count) continue;
        if (memcmp(other.font_data, data, size)) continue;
        // The new copy is dropped and the loaded font shared. Passing false for fresh keeps a
        // refusal from freeing data that another console is using.
        kfree(header);
        return install_font(vc, w, h, other.font_data, 1, false);
    }
    return install_font(vc, w, h, data, 1, true);
}

int set_default_font(virtual_console* vc, display* p, console_font_op* op) {
    const font_descriptor* f;
    if (!op->data) {
        f = font_choose_default(int(p->var.res_x), int(p->var.res_y));
    } else {
        char name[32];
        // The limit of 31 bytes leaves room for the terminating zero.
        long n = user_string_copy(name, reinterpret_cast<const char*>(op->data), sizeof name - 1);
        if (n < 0) return -EFAULT;
        name[n] = 0;
        f = font_find_by_name(name);
        if (!f) return -ENOENT;
    }
    op->width = unsigned(f->width);
    op->height = unsigned(f->height);
    // With user 0 no header is looked for and no reference counted, so the constant font data is
    // neither written nor freed.
    return install_font(vc, unsigned(f->width), unsigned(f->height), const_cast<u8*>(f->data), 0, false);
}

int copy_font(virtual_console* vc, display* p, console_font_op* op) {
    // For this operation the height field carries the number of the console to copy from.
    int from = int(op->height);
    if (from < 0 || !vc_is_allocated(unsigned(from))) return -ENOTTY;
    display* src = &fb_display[from];
    if (from == vc->vc_num || src->font_data == p->font_data) return 0;
    if (!src->font_data) return -ENOTTY;
    // The glyphs are not duplicated: both consoles point to the same data, and a user font gains
    // one reference.
    return install_font(vc, src->font_width, src->font_height, src->font_data, src->user_font, false);
}

}

extern "C" void fbcon_release_font(display* p) {
    if (p->user_font && p->font_data) drop_user_font(p->font_data);
    // Clearing both fields makes a second release harmless, and putcs draws nothing while there is
    // no font.
    p->font_data = nullptr;
    p->user_font = 0;
}

extern "C" int fbcon_font(virtual_console* vc, console_font_op* op) {
    display* p = &fb_display[vc->vc_num];
    if (!p->fb) return -ENOSYS;
    switch (op->op) {
    case FONT_OP_GET: return get_font(p, op);
    case FONT_OP_SET: return set_font(vc, op);
    case FONT_OP_SET_DEFAULT: return set_default_font(vc, p, op);
    case FONT_OP_COPY: return copy_font(vc, p, op);
    default: return -ENOSYS;
    }
}
