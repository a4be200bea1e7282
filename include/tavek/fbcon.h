// The frame-buffer console: the console driver over the registered frame buffers, its
// packed-pixel drawing operations, the built-in fonts and the boot logo.
#pragma once
#include <tavek/fb.h>

struct console_switch;
struct console_font_op;

struct font_descriptor {
    int index;
    const char* name;
    int width, height;
    const u8* data;
    int preference;
};
constexpr int FONT_COUNT = 7;
// Glyph rows of one font row: 1 byte up to 8 pixels, 2 up to 16, 4 beyond.
constexpr int font_row_bytes(int width) { return width <= 8 ? 1 : width <= 16 ? 2 : 4; }

// The header before a user font's glyphs.
struct fbcon_user_font {
    u32 checksum;
    u32 charcount;
    u32 size;
    u32 refcount;
};
inline fbcon_user_font* fbcon_font_header(u8* data) {
    return reinterpret_cast<fbcon_user_font*>(data) - 1;
}

extern "C" {
extern const console_switch fb_con;
extern const font_descriptor* const font_table[FONT_COUNT];
const font_descriptor* font_find_by_name(const char* name);
const font_descriptor* font_choose_default(int res_x, int res_y);

// Console-wide state shared by the set-up, drawing, scroll-back and logo code.
extern int logo_rows;
extern int logo_console;
extern int cursor_blink_rate;
extern int cursor_timer_mode;
extern volatile int cursor_enabled, cursor_phase_on, cursor_blink_countdown;
extern int hw_scrollback_limit, hw_scrollback_rows, hw_scrollback_pos;
extern unsigned scrollback_bytes;
extern u8 *scrollback_buffer, *scrollback_view, *scrollback_write, *scrollback_oldest,
    *scrollback_buffer_end;
extern int scrollback_rows_back;
extern fb_cmap console_palette_map;

int fbcon_changevar(int con);
void fbcon_setup(int con, int init, int logo);
void fbcon_remap_console(int unit, int slot);
void fbcon_blink_handler(int irq, void* dev_id, struct exception_frame* frame);
void fbcon_release_font(display* p);
// The length of one glyph in the display's font data.
int fbcon_glyph_bytes(const display* p);
int fbcon_font_log(int size);
// Recomputes the end of the scroll-back ring for the shown console, or turns it off.
void fbcon_scrollback_fit(unsigned row_bytes);
void fbcon_choose_scroll_mode(display* p);
void fbcon_compute_virtual_rows(display* p);

void scrollback_save_row(virtual_console* vc, int t, int count);
int fbcon_scrollback_page(virtual_console* vc, int lines);
int fbcon_set_origin(virtual_console* vc);
u16* fbcon_screen_pos(virtual_console* vc, int offset);
unsigned long fbcon_getxy(virtual_console* vc, unsigned long pos, int* px, int* py);
void fbcon_invert_region(virtual_console* vc, u16* p, int count);
int fbcon_font(virtual_console* vc, console_font_op* op);

void fbcon_clear(virtual_console* vc, int sy, int sx, int height, int width);
void fbcon_putc(virtual_console* vc, int c, int ypos, int xpos);
void fbcon_putcs(virtual_console* vc, const u16* s, int count, int ypos, int xpos);
void fbcon_cursor(virtual_console* vc, int mode);
int fbcon_scroll(virtual_console* vc, int t, int b, int dir, int count);
void fbcon_bmove(virtual_console* vc, int sy, int sx, int dy, int dx, int height, int width);
int fbcon_hw_scrolldelta(virtual_console* vc, int lines);
int fbcon_scrolldelta(virtual_console* vc, int lines);
// Text row r of a console as a row of the virtual screen.
int fbcon_real_y(const display* p, int ypos);
// Draws the cells of a row whose new content differs from what is shown (all of them without
// a shown row), in runs of equal attribute; with update the new content is stored over it.
void fbcon_draw_changed(virtual_console* vc, display* p, u16* shown, const u16* fresh, int n,
                        int y, int x0, bool update);
void fbcon_redraw_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width);
void fbcon_redraw_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width);

int fbcon_draw_boot_logo();

// Packed-pixel drawing, by depth.
extern const display_switch fbcon_cfb8, fbcon_cfb16, fbcon_cfb24, fbcon_cfb32;
void fbcon_cfb8_setup(display* p);
void fbcon_cfb8_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width);
void fbcon_cfb8_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width);
void fbcon_cfb8_putc(virtual_console* vc, display* p, int c, int yy, int xx);
void fbcon_cfb8_putcs(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx);
void fbcon_cfb8_revc(display* p, int xx, int yy);
void fbcon_cfb8_clear_margins(virtual_console* vc, display* p, int bottom_only);
void fbcon_cfb16_setup(display* p);
void fbcon_cfb16_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width);
void fbcon_cfb16_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width);
void fbcon_cfb16_putc(virtual_console* vc, display* p, int c, int yy, int xx);
void fbcon_cfb16_putcs(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx);
void fbcon_cfb16_revc(display* p, int xx, int yy);
void fbcon_cfb16_clear_margins(virtual_console* vc, display* p, int bottom_only);
void fbcon_cfb24_setup(display* p);
void fbcon_cfb24_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width);
void fbcon_cfb24_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width);
void fbcon_cfb24_putc(virtual_console* vc, display* p, int c, int yy, int xx);
void fbcon_cfb24_putcs(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx);
void fbcon_cfb24_revc(display* p, int xx, int yy);
void fbcon_cfb24_clear_margins(virtual_console* vc, display* p, int bottom_only);
void fbcon_cfb32_setup(display* p);
void fbcon_cfb32_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width);
void fbcon_cfb32_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width);
void fbcon_cfb32_putc(virtual_console* vc, display* p, int c, int yy, int xx);
void fbcon_cfb32_putcs(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx);
void fbcon_cfb32_revc(display* p, int xx, int yy);
void fbcon_cfb32_clear_margins(virtual_console* vc, display* p, int bottom_only);
// Bit-plane drawing, 8-pixel-wide fonts only: separate planes and interleaved planes.
extern const display_switch fbcon_afb, fbcon_ilbm;
void fbcon_afb_setup(display* p);
void fbcon_afb_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width);
void fbcon_afb_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width);
void fbcon_afb_putc(virtual_console* vc, display* p, int c, int yy, int xx);
void fbcon_afb_putcs(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx);
void fbcon_afb_revc(display* p, int xx, int yy);
void fbcon_ilbm_setup(display* p);
void fbcon_ilbm_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width);
void fbcon_ilbm_clear(virtual_console* vc, display* p, int sy, int sx, int height, int width);
void fbcon_ilbm_putc(virtual_console* vc, display* p, int c, int yy, int xx);
void fbcon_ilbm_putcs(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx);
void fbcon_ilbm_revc(display* p, int xx, int yy);
}
