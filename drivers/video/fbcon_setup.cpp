// The frame-buffer console's life cycle: the cursor blink source, binding a console to its
// frame buffer and setting it up for the mode, mode changes, moves between frame buffers,
// switching, blanking and the palette.
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/module.h>
#include <tavek/vt.h>
#include <tavek/selection.h>
#include <tavek/irq.h>
#include <tavek/timer.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <amiga/amigaints.h>

extern "C" {
// Binds consoles to frame buffers and keeps one display record per console, filled from the
// driver's template. fbcon_init, fbcon_changevar and, through the changevar hook,
// fbcon_remap_console lead to fbcon_setup, which picks the font, the drawing table, the scroll
// mode and the text size in that order, since each step uses the one before. fbcon_switch then
// resets the scroll state and draws a logo that fbcon_setup left pending. The variables below are
// shared with the logo and scroll-back code, and fbcon_dummy stands in wherever a screen cannot be
// drawn on.
constinit display fb_display[FB_CONSOLES] = {};
constinit int logo_rows = 0;
// -1 means no logo, -2 one that the next fbcon_switch has to draw, and 0 or more the console
// showing it.
constinit int logo_console = -1;
constinit int cursor_blink_rate = 20;
constinit int cursor_timer_mode = 0;
constinit int hw_scrollback_limit = 0, hw_scrollback_rows = 0, hw_scrollback_pos = 0;
// Setting this to 0 makes the next fbcon_setup of the foreground console free the ring.
constinit unsigned scrollback_bytes = 32768;
// The ring is in use while scrollback_oldest is set. The view equals the write pointer when the
// live text is shown.
constinit u8 *scrollback_buffer = nullptr, *scrollback_view = nullptr, *scrollback_write = nullptr,
             *scrollback_oldest = nullptr, *scrollback_buffer_end = nullptr;
constinit int scrollback_rows_back = 0;
}

namespace {

// Storage behind console_palette_map; the logo code also sends its colours through these arrays,
// 16 at a time.
constinit u16 palette_red[16], palette_green[16], palette_blue[16];
constinit bool started = false;
constinit kernel_timer cursor_blink_timer = {};
// Has to match the picture's height in the logo code, or the text rows kept free would not fit the
// drawing.
constexpr int LOGO_HEIGHT = 80;

void dummy_setup(display*) {}
void dummy_bmove(display*, int, int, int, int, int, int) {}
void dummy_clear(virtual_console*, display*, int, int, int, int) {}
void dummy_putc(virtual_console*, display*, int, int, int) {}
void dummy_putcs(virtual_console*, display*, const u16*, int, int, int) {}
void dummy_revc(display*, int, int) {}

// Stands in for the vertical blank interrupt when that cannot be had, and arms itself again two
// ticks ahead on every run.
void blink_timer_run(unsigned long) {
    fbcon_blink_handler(0, nullptr, nullptr);
    cursor_blink_timer.expires = jiffies + 2;
    add_timer(&cursor_blink_timer);
}

bool is_text_mode(int con) { return vt_cons[con] && vt_cons[con]->vc_mode == 0; }

void set_font_logs(display* p) {
    p->font_width_log = u16(fbcon_font_log(p->font_width));
    p->font_height_log = u16(fbcon_font_log(p->font_height));
}

// Finds the font of the console: shared with another console of the frame buffer, named by
// the driver, or chosen by the resolution.
int choose_font(int con, display* p) {
    int charcount = 256;
    display* other = nullptr;
    // Takes the first other console on the same frame buffer that is bound and has a font.
    for (int i = 0; i < FB_CONSOLES && !other; i++)
        if (i != con && fb_display[i].fb == p->fb && fb_display[i].text_console &&
            fb_display[i].font_data)
            other = &fb_display[i];
    // The old font is released before font_data is overwritten, as its address would be lost
    // afterwards.
    fbcon_release_font(p);
    // Sharing needs a drawing table that can handle the other font's width: width 8 asks for bit
    // 7.
    if (other && p->dispsw && (p->dispsw->fontwidth_mask >> (other->font_width - 1)) & 1) {
        p->font_width = other->font_width;
        p->font_height = other->font_height;
        p->font_width_log = other->font_width_log;
        p->font_height_log = other->font_height_log;
        p->font_data = other->font_data;
        p->user_font = other->user_font;
        if (p->user_font) {
            fbcon_user_font* h = fbcon_font_header(p->font_data);
            // Consoles sharing a loaded font hold one reference each, so it must not go away when
            // one of them lets go.
            h->refcount++;
            charcount = int(h->charcount);
        }
        if (p->text_console && other->text_console)
            vc_share_unicode_map(p->text_console, other->text_console);
    }
    if (!p->font_data) {
        const font_descriptor* f = nullptr;
        // The driver's named font wins; an empty or unknown name falls back to a choice by
        // resolution. These fonts are not reference counted, hence user_font 0.
        if (p->fb->font_name[0]) f = font_find_by_name(p->fb->font_name);
        if (!f) f = font_choose_default(int(p->var.res_x), int(p->var.res_y));
        p->font_width = u16(f->width);
        p->font_height = u16(f->height);
        p->font_data = const_cast<u8*>(f->data);
        p->user_font = 0;
        set_font_logs(p);
    }
    return charcount;
}

// Keeps the text of a console clear of the logo: moves it down, or saves the rows that would
// fall off. Returns the saved rows, or null.
u16* make_room_for_logo(virtual_console* vc, unsigned new_rows, unsigned new_cols) {
    unsigned old_rows = vc->vc_rows, old_cols = vc->vc_cols, lr = unsigned(logo_rows);
    u16* buffer = reinterpret_cast<u16*>(vc->vc_origin);
    u16 erase = vc->vc_video_erase_char;
    if (!buffer || !old_rows) return nullptr;
    unsigned from = old_rows > lr ? old_rows - lr : 0;
    bool blank = true;
    // Looks at the last lr rows, the ones pushed off the screen when the text moves down.
    for (unsigned i = from * old_cols; i < old_rows * old_cols && blank; i++) blank = buffer[i] == erase;
    u16* save = nullptr;
    // Saving pays off only if the new screen has room to put the rows back: with 25 old rows and a
    // 5 row logo, rows 20 to 24 are saved when the new screen has at least 30, where they become
    // rows 25 to 29.
    if (!blank && new_rows >= old_rows + lr) {
        save = static_cast<u16*>(kmalloc(lr * new_cols * 2, gfp_kernel));
        if (save) {
            // The copy is laid out in the new width, padded with erase characters, so that
            // fbcon_setup can copy it in one piece after the resize.
            unsigned cols = old_cols < new_cols ? old_cols : new_cols;
            for (unsigned r = 0; r < lr; r++) {
                for (unsigned c = 0; c < new_cols; c++)
                    save[r * new_cols + c] = c < cols ? buffer[(from + r) * old_cols + c] : erase;
            }
        }
    }
    if (blank || save) {
        // Goes from the bottom up, so that a row is read before the move writes over it.
        for (int r = int(old_rows) - int(lr) - 1; r >= 0; r--)
            memcpy(buffer + (unsigned(r) + lr) * old_cols, buffer + unsigned(r) * old_cols, old_cols * 2);
        // With saved rows the cursor waits: fbcon_setup moves it after the resize, when the lower
        // rows exist.
        if (!save) {
            vc->vc_y += lr;
            if (vc->vc_y >= old_rows) vc->vc_y = old_rows - 1;
            // vc_pos is the address form of vc_x and vc_y and has to change along with them.
            vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + 2 * vc->vc_x;
        }
    }
    unsigned top = lr < old_rows ? lr : old_rows;
    for (unsigned i = 0; i < top * old_cols; i++) buffer[i] = erase;
    return save;
}

}

// Its empty functions let callers use these six entries without a test; the optional ones stay
// null and are tested. The width mask is 0, so fbcon_setup reports no font as fitting it.
extern "C" constinit const display_switch fbcon_dummy = {
    .setup = dummy_setup, .bmove = dummy_bmove, .clear = dummy_clear, .putc = dummy_putc,
    .putcs = dummy_putcs, .revc = dummy_revc,
};

// Sizes outside the list, such as 12, give 0 and so have no usable shift.
extern "C" int fbcon_font_log(int size) {
    switch (size) {
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    case 64: return 6;
    default: return 0;
    }
}

extern "C" int fbcon_glyph_bytes(const display* p) {
    return p->font_height * font_row_bytes(p->font_width);
}

extern "C" void fbcon_choose_scroll_mode(display* p) {
    // A fixed scroll mode is the driver's choice and is left alone.
    if (p->scroll_mode & SCROLL_YFIXED) return;
    u16 flags = u16(p->scroll_mode & ~SCROLL_MASK);
    unsigned fh = p->font_height;
    // The test of d keeps a step of 0, which means no hardware support here, from being used as a
    // divisor.
    auto divides = [](unsigned d, unsigned n) { return d && n % d == 0; };
    u16 mode;
    // Wrapping needs a virtual height of whole text rows, or one row would straddle the wrap.
    // Panning needs at least one spare text row below the visible screen. Failing both, the
    // driver's flag decides between redrawing and moving.
    if (divides(p->ywrap_step, fh) && divides(fh, p->var.virtual_y))
        mode = SCROLL_YWRAP;
    else if (divides(p->ypan_step, fh) && p->var.virtual_y >= p->var.res_y + fh)
        mode = SCROLL_YPAN;
    else if (flags & SCROLL_YNOMOVE)
        mode = SCROLL_YREDRAW;
    else
        mode = SCROLL_YMOVE;
    p->scroll_mode = u16(flags | mode);
}

extern "C" void fbcon_compute_virtual_rows(display* p) {
    unsigned fh = p->font_height ? p->font_height : 1;
    int rows = int(p->var.virtual_y / fh);
    // The visible height may end in a partial row that must still lie in memory at the lowest pan
    // position. With 600 visible and 1200 virtual lines at height 16, 75 rows would pan to 608 and
    // end at 1208; 74 rows pan to 592 and end at 1192.
    if (p->var.res_y % fh && p->var.virtual_y % fh < p->var.res_y % fh) rows--;
    p->virtual_rows = rows > 0 ? rows : 1;
}

// With init set, the console takes its size directly; otherwise it has text already and goes
// through vc_resize, so that the text follows the new size.
extern "C" void fbcon_setup(int con, int init, int logo) {
    display* p = &fb_display[con];
    virtual_console* vc = p->text_console;
    if (!vc) return;
    // The logo is limited to the foreground console, to drivers not loaded as modules and to
    // screens with pixels.
    if (con != fg_console || (p->fb->flags & FBINFO_FLAG_MODULE) || p->type == int(FB_TYPE_TEXT))
        logo = 0;
    p->var.offset_x = p->var.offset_y = 0;
    p->y_scroll = 0;
    if (con == fg_console && p->type != int(FB_TYPE_TEXT)) {
        if (scrollback_bytes && !scrollback_buffer) {
            scrollback_buffer = static_cast<u8*>(kmalloc(scrollback_bytes, gfp_kernel));
            // After a failed allocation the size becomes 0, so later calls do not try again.
            if (!scrollback_buffer) {
                scrollback_bytes = 0;
                scrollback_oldest = nullptr;
            }
        } else if (!scrollback_bytes && scrollback_buffer) {
            kfree(scrollback_buffer);
            scrollback_buffer = nullptr;
            scrollback_oldest = nullptr;
        }
        // Equal pointers leave the ring empty; fbcon_scrollback_fit at the end cuts it to the new
        // width.
        if (scrollback_buffer)
            scrollback_write = scrollback_oldest = scrollback_view = scrollback_buffer;
        scrollback_rows_back = 0;
    }
    int charcount = choose_font(con, p);
    if (!p->dispsw || !((p->dispsw->fontwidth_mask >> (p->font_width - 1)) & 1)) {
        // The dummy table fails the width test as well, but is no driver worth a message.
        if (p->dispsw && p->dispsw != &fbcon_dummy)
            printk("<3>fbcon_setup: No support for fontwidth %d\n", p->font_width);
        p->dispsw = &fbcon_dummy;
    }
    // Comes after the width check, so the driver is not given a font its mask rejects.
    if (p->dispsw->set_font) p->dispsw->set_font(p, p->font_width, p->font_height);
    fbcon_choose_scroll_mode(p);

    // Partial cells are dropped: 800 x 600 with an 8 x 16 font gives 100 columns and 37 rows, with
    // 8 lines left over.
    unsigned nr_cols = p->var.res_x / p->font_width, nr_rows = p->var.res_y / p->font_height;
    // A screen smaller than one glyph has no cell to draw in: keep one cell and draw nothing.
    if (!nr_cols || !nr_rows) {
        p->dispsw = &fbcon_dummy;
        nr_cols = nr_rows = 1;
    }
    // Read before the size changes below, because the saved rows go right after the old last row.
    unsigned old_rows = vc->vc_rows;
    u16* saved = nullptr;
    if (logo) {
        logo_rows = (LOGO_HEIGHT + p->font_height - 1) / p->font_height;
        // Works on the buffer in its old size, so it has to run before vc_resize.
        saved = make_room_for_logo(vc, nr_rows, nr_cols);
    }
    if (init) {
        vc->vc_cols = nr_cols;
        vc->vc_rows = nr_rows;
    }
    fbcon_compute_virtual_rows(p);
    vc->vc_can_do_color = p->var.bits_per_pixel != 1;
    vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    // With 256 characters, bits 0 to 7 are the character, 8 to 11 the foreground and 12 to 15 the
    // background. A larger font takes bit 8 as well, so the colours move up by one, the background
    // keeps three bits and the colour mask 0x7700 becomes 0xee00.
    if (charcount == 256) {
        vc->vc_hi_font_mask = 0;
        p->fg_shift = 8;
        p->bg_shift = 12;
        p->char_mask = 0xff;
    } else {
        vc->vc_hi_font_mask = 0x100;
        if (vc->vc_can_do_color) vc->vc_complement_mask <<= 1;
        p->fg_shift = 9;
        p->bg_shift = 13;
        p->char_mask = 0x1ff;
    }
    if (p->dispsw == &fbcon_dummy)
        printk("<4>fbcon_setup: type %d (aux %d, depth %d) not supported\n", p->type, p->type_aux,
               int(p->var.bits_per_pixel));
    // Works out the line steps that the drawing functions need, so it has to come before the
    // redraws below.
    p->dispsw->setup(p);
    // Depth 1 gives colour 1, depth 2 gives 3, and anything deeper uses 7.
    p->fg_colour = p->var.bits_per_pixel > 2 ? 7 : (1 << p->var.bits_per_pixel) - 1;
    p->bg_colour = 0;

    if (!init) {
        if (vc->vc_cols != nr_cols || vc->vc_rows != nr_rows) {
            // Text of the old size would be drawn past the new screen: draw nothing instead.
            if (vc_resize(nr_rows, nr_cols, unsigned(con), unsigned(con))) p->dispsw = &fbcon_dummy;
        } else if (vc_is_visible(vc) && is_text_mode(con)) {
            if (p->dispsw->clear_margins) p->dispsw->clear_margins(vc, p, 0);
            vc_redraw_or_switch(vc, 0);
        }
        if (saved) {
            // vc_resize may have failed or given another size, so the rows go back only if they
            // fit and the width matches.
            if (old_rows + unsigned(logo_rows) <= vc->vc_rows && vc->vc_cols == nr_cols)
                memcpy(reinterpret_cast<u16*>(vc->vc_origin) + old_rows * vc->vc_cols, saved,
                       unsigned(logo_rows) * nr_cols * 2);
            // Makes up for the cursor move that make_room_for_logo left out when it saved rows.
            vc->vc_y += unsigned(logo_rows);
            if (vc->vc_y >= vc->vc_rows) vc->vc_y = vc->vc_rows - 1;
            vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + 2 * vc->vc_x;
        }
    }
    kfree(saved);
    if (logo) {
        logo_console = -2;
        // Scrolling now starts below the picture, until paging back or a console switch ends the
        // logo.
        vc->vc_top = unsigned(logo_rows);
    }
    if (con == fg_console && scrollback_buffer) fbcon_scrollback_fit(nr_cols * 2);
}

namespace {

const char* fbcon_startup() {
    const char* name = "frame buffer device";
    // Without a frame buffer nothing is marked as started, so a later call can still set up the
    // blink.
    if (!num_registered_fb || started) return name;
    started = true;
    cursor_blink_rate = 20;
    // A shared interrupt needs an identifier of its own; the handler's address serves as one. If
    // the request fails, the timer takes over.
    if (request_irq(IRQ_AMIGA_VERTB, fbcon_blink_handler, irqf_shared, "console/cursor",
                    reinterpret_cast<void*>(fbcon_blink_handler))) {
        cursor_timer_mode = 1;
        init_timer(&cursor_blink_timer);
        cursor_blink_timer.function = blink_timer_run;
        cursor_blink_timer.expires = jiffies + 2;
        add_timer(&cursor_blink_timer);
    }
    return name;
}

void fbcon_init(virtual_console* vc, int init) {
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    int slot = console_fb_map[unit];
    // A console without a valid slot gets no frame buffer and ends up with the dummy table below.
    fb_info* info = slot >= 0 && slot < FB_MAX ? registered_fb[slot] : nullptr;
    if (!info || !info->disp) {
        // Nothing to draw on: the console keeps its text in its buffer only.
        *p = display{};
        p->dispsw = &fbcon_dummy;
        vc->vc_can_do_color = 1;
        if (init) {
            vc->vc_cols = 80;
            vc->vc_rows = 25;
        }
        return;
    }
    // Lets the driver report a mode change, which comes back to fbcon_setup for the console.
    info->changevar = fbcon_changevar;
    *p = *info->disp;
    // The template's colour map and font are not this console's, so they are dropped from the
    // copy; otherwise choose_font would release a font this console never took.
    p->cmap = fb_cmap{};
    p->text_console = vc;
    p->fb = info;
    p->font_data = nullptr;
    p->user_font = 0;
    // A console that already has text is being taken over, and that is when a logo is asked for.
    fbcon_setup(unit, init, !init);
    vc->vc_display_fg = &info->display_fg;
    if (!info->display_fg) info->display_fg = vc;
}

void fbcon_deinit(virtual_console* vc) {
    display* p = &fb_display[vc->vc_num];
    fbcon_release_font(p);
    // Without a text console, choose_font passes this display over and fbcon_setup and
    // fbcon_changevar leave it alone.
    p->text_console = nullptr;
    p->dispsw = &fbcon_dummy;
}

// The ring belongs to the shown console: a new one starts it empty. The text of the console
// that was paged back is in its own buffer, so nothing needs restoring.
void reset_scrollback_for_switch(virtual_console* vc) {
    if (!scrollback_oldest) return;
    // Emptied by hand first, since fbcon_scrollback_fit would keep the other console's rows if the
    // width is the same.
    scrollback_oldest = scrollback_view = scrollback_write = scrollback_buffer;
    scrollback_rows_back = 0;
    fbcon_scrollback_fit(vc->vc_size_row);
}

// Returns 0 after drawing the logo and the text below it, and 1 in the other cases, where it has
// drawn no text.
int fbcon_switch(virtual_console* vc) {
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    fb_info* info = p->fb;
    if (!info) return 1;
    reset_scrollback_for_switch(vc);
    // Leaving the logo's screen ends it. A pending logo, -2, passes this test untouched and is
    // drawn below.
    if (logo_console >= 0) {
        virtual_console* lv = virtual_consoles[logo_console];
        if (lv && lv->vc_top == unsigned(logo_rows) && lv->vc_bottom == lv->vc_rows) lv->vc_top = 0;
        logo_console = -1;
    }
    p->var.offset_y = 0;
    p->y_scroll = 0;
    int rows = int(vc->vc_rows);
    switch (p->scroll_mode & SCROLL_MASK) {
    // With 100 virtual and 25 visible rows, wrapping can reach back 75 rows and panning 50; the
    // other modes have no rows to go back to.
    case SCROLL_YWRAP: hw_scrollback_limit = p->virtual_rows - rows; break;
    case SCROLL_YPAN:
        hw_scrollback_limit = p->virtual_rows - 2 * rows;
        if (hw_scrollback_limit < 0) hw_scrollback_limit = 0;
        break;
    default: hw_scrollback_limit = 0; break;
    }
    hw_scrollback_rows = hw_scrollback_pos = 0;
    if (info->switch_con) info->switch_con(unit, info);
    if (is_text_mode(unit) && p->dispsw->clear_margins) p->dispsw->clear_margins(vc, p, 0);
    if (logo_console == -2) {
        // Set before the drawing, so that paging back knows which console has the picture.
        logo_console = fg_console;
        fbcon_draw_boot_logo();
        u16* top = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_top * vc->vc_size_row);
        vc_redraw_region(vc, top, int((vc->vc_bottom - vc->vc_top) * vc->vc_cols));
        return 0;
    }
    return 1;
}

// Returns 1 just when unblanking a screen that was blanked by painting over it; other calls return
// 0.
int fbcon_blank(virtual_console* vc, int mode) {
    if (mode < 0) return 0;
    display* p = &fb_display[vc->vc_num];
    fb_info* info = p->fb;
    fbcon_cursor(vc, mode ? CM_ERASE : CM_DRAW);
    if (!info) return 0;
    if (!p->can_soft_blank) {
        if (!mode) return 1;
        if (!p->screen_base || !p->dispsw) return 0;
        if (p->visual == int(FB_VISUAL_MONO01)) {
            // Computed in 64 bits, as the product may exceed 32, and then limited to the memory
            // the driver reports, where 0 sets no limit.
            u64 bytes = u64(p->var.virtual_x) * p->var.virtual_y * p->var.bits_per_pixel / 8;
            if (info->fix.mem_length && bytes > info->fix.mem_length) bytes = info->fix.mem_length;
            memset(p->screen_base, 0xff, unsigned(bytes));
        } else {
            u16 keep = vc->vc_video_erase_char;
            // Clears the colour bits for the moment, so that the clear functions paint background
            // 0; the old character is put back afterwards.
            vc->vc_video_erase_char = u16(keep & p->char_mask);
            int height = int(vc->vc_rows), width = int(vc->vc_cols);
            // The screen may wrap in video memory: with 64 virtual rows, a scroll of 50 and 25
            // rows shown, 14 rows are cleared up to the end and 11 from the start.
            int y_break = p->virtual_rows - p->y_scroll;
            if (height > y_break) {
                p->dispsw->clear(vc, p, fbcon_real_y(p, 0), 0, y_break, width);
                p->dispsw->clear(vc, p, fbcon_real_y(p, y_break), 0, height - y_break, width);
            } else {
                p->dispsw->clear(vc, p, fbcon_real_y(p, 0), 0, height, width);
            }
            vc->vc_video_erase_char = keep;
        }
        return 0;
    }
    if (info->blank) info->blank(mode, info);
    return 0;
}

int fbcon_set_palette(virtual_console* vc, const u8* table) {
    display* p = &fb_display[vc->vc_num];
    fb_info* info = p->fb;
    if (!info || !vc->vc_can_do_color || (!p->can_soft_blank && vt_screen_blanked())) return -EINVAL;
    for (int i = 0; i < 16; i++) {
        // table gives the palette entry for console colour i, and the mask keeps it inside the 16
        // entry arrays.
        int k = table[i] & 0xf;
        // Multiplying by 257 spreads 8 bits over 16, so that 0xff becomes 0xffff.
        palette_red[k] = u16(vc->vc_palette[3 * i] * 257);
        palette_green[k] = u16(vc->vc_palette[3 * i + 1] * 257);
        palette_blue[k] = u16(vc->vc_palette[3 * i + 2] * 257);
    }
    unsigned depth = p->var.bits_per_pixel;
    // All fields are set again, because the logo code leaves its own start and length in the
    // shared map.
    console_palette_map.start = 0;
    console_palette_map.length = depth <= 4 ? 1u << depth : 16;
    console_palette_map.red = palette_red;
    console_palette_map.green = palette_green;
    console_palette_map.blue = palette_blue;
    console_palette_map.transparency = nullptr;
    return info->ops->set_cmap(&console_palette_map, 1, vc->vc_num, info);
}

}

extern "C" constinit fb_cmap console_palette_map = {0, 16, palette_red, palette_green, palette_blue, nullptr};

extern "C" int fbcon_changevar(int con) {
    // Consoles out of range or not bound are ignored, and the logo is not asked for on a mode
    // change.
    if (con >= 0 && con < FB_CONSOLES && fb_display[con].text_console) fbcon_setup(con, 0, 0);
    return 0;
}

extern "C" void fbcon_remap_console(int unit, int slot) {
    if (unit < 0 || unit >= FB_CONSOLES || slot < 0 || slot >= FB_MAX) return;
    int old_slot = console_fb_map[unit];
    if (old_slot == slot) return;
    fb_info* to = registered_fb[slot];
    fb_info* from = old_slot >= 0 && old_slot < FB_MAX ? registered_fb[old_slot] : nullptr;
    if (!to || !to->disp) return;
    // The new frame buffer is taken and opened before the old one is released, so a failure leaves
    // the console where it was.
    if (to->ops->owner) module_ref_take(to->ops->owner);
    if (to->ops->open && to->ops->open(to, 0)) {
        if (to->ops->owner) module_ref_drop(to->ops->owner);
        return;
    }
    if (from) {
        if (from->ops->release) from->ops->release(from, 0);
        if (from->ops->owner) module_ref_drop(from->ops->owner);
    }
    display* p = &fb_display[unit];
    // The template overwrites the whole record, so the console and its font are carried over from
    // this copy. A loaded font keeps its reference, which choose_font later releases.
    display kept = *p;
    console_fb_map[unit] = s8(slot);
    *p = *to->disp;
    p->cmap = fb_cmap{};
    p->text_console = kept.text_console;
    p->font_data = kept.font_data;
    p->font_width = kept.font_width;
    p->font_height = kept.font_height;
    p->font_width_log = kept.font_width_log;
    p->font_height_log = kept.font_height_log;
    p->user_font = kept.user_font;
    p->fb = to;
    virtual_console* vc = p->text_console;
    if (!vc) return;
    vc->vc_display_fg = &to->display_fg;
    if (!to->display_fg) to->display_fg = vc;
    // A frame buffer no console has used yet has no hook, so the old one's is taken over; without
    // it the new mode would not be set up.
    if (!to->changevar && from) to->changevar = from->changevar;
    if (to->changevar) to->changevar(unit);
}

// Joins the functions of this life cycle with the drawing and scroll-back ones; the two null
// entries are operations this console does not provide.
extern "C" constinit const console_switch fb_con = {
    .con_startup = fbcon_startup,
    .con_init = fbcon_init,
    .con_deinit = fbcon_deinit,
    .con_clear = fbcon_clear,
    .con_putc = fbcon_putc,
    .con_putcs = fbcon_putcs,
    .con_cursor = fbcon_cursor,
    .con_scroll = fbcon_scroll,
    .con_bmove = fbcon_bmove,
    .con_switch = fbcon_switch,
    .con_blank = fbcon_blank,
    .con_font = fbcon_font,
    .con_set_palette = fbcon_set_palette,
    .con_scrolldelta = fbcon_scrolldelta,
    .con_set_origin = fbcon_set_origin,
    .con_save_screen = nullptr,
    .con_build_attr = nullptr,
    .con_invert_region = fbcon_invert_region,
    .con_screen_pos = fbcon_screen_pos,
    .con_getxy = fbcon_getxy,
};

EXPORT_SYMBOL(fb_display);
EXPORT_SYMBOL(fbcon_dummy);
