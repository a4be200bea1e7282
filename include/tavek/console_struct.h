// Virtual consoles: the record of one console with its screen buffer, the terminal-control
// record beside it, the drawing-driver operations, and the console tables.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <tavek/consolemap.h>
#include <asm/semaphore.h>

struct tty;
struct virtual_console;
struct unicode_map;
struct console_font_op;

constexpr int MAX_NR_CONSOLES = 63;

struct console_switch {
    const char* (*con_startup)();
    void (*con_init)(virtual_console* vc, int first);
    void (*con_deinit)(virtual_console* vc);
    void (*con_clear)(virtual_console* vc, int row, int col, int height, int width);
    void (*con_putc)(virtual_console* vc, int cell, int row, int col);
    void (*con_putcs)(virtual_console* vc, const u16* cells, int count, int row, int col);
    void (*con_cursor)(virtual_console* vc, int mode);
    int (*con_scroll)(virtual_console* vc, int top, int bottom, int dir, int count);
    void (*con_bmove)(virtual_console* vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*con_switch)(virtual_console* vc);
    int (*con_blank)(virtual_console* vc, int mode);
    int (*con_font)(virtual_console* vc, console_font_op* op);
    int (*con_set_palette)(virtual_console* vc, const u8* table);
    int (*con_scrolldelta)(virtual_console* vc, int lines);
    int (*con_set_origin)(virtual_console* vc);
    void (*con_save_screen)(virtual_console* vc);
    u8 (*con_build_attr)(virtual_console* vc, u8 colour, u8 intensity, u8 blink, u8 underline,
                         u8 reverse);
    void (*con_invert_region)(virtual_console* vc, u16* p, int count);
    u16* (*con_screen_pos)(virtual_console* vc, int offset);
    unsigned long (*con_getxy)(virtual_console* vc, unsigned long pos, int* px, int* py);
};

// A font request between a caller and a drawing driver: glyphs take 32 rows of
// (width + 7) / 8 bytes each, whatever the height.
struct console_font_op {
    u32 op;
    u32 flags;
    u32 width;
    u32 height;
    u32 charcount;
    u8* data;
};
enum : u32 { FONT_OP_SET = 0, FONT_OP_GET = 1, FONT_OP_SET_DEFAULT = 2, FONT_OP_COPY = 3 };

// Cursor moves, draws and erases through the driver's cursor operation.
enum : int { CM_DRAW = 1, CM_ERASE = 2 };
enum : int { SM_UP = 1, SM_DOWN = 2 };

struct virtual_console {
    u16 vc_num;
    unsigned int vc_cols;
    unsigned int vc_rows;
    unsigned int vc_size_row;
    const console_switch* vc_sw;
    u16* vc_screenbuf;
    unsigned int vc_screenbuf_size;
    u8 vc_attr;
    u8 vc_def_color;
    u8 vc_color;
    u8 vc_s_color;
    u8 vc_ulcolor;
    u8 vc_halfcolor;
    u16 vc_complement_mask;
    u16 vc_hi_font_mask;
    u16 vc_video_erase_char;
    u16 vc_s_complement_mask;
    unsigned int vc_x, vc_y;
    unsigned int vc_top, vc_bottom;
    unsigned int vc_state;
    unsigned int vc_npar;
    unsigned int vc_par[16];
    unsigned long vc_origin;
    unsigned long vc_scr_end;
    unsigned long vc_visible_origin;
    unsigned long vc_pos;
    unsigned int vc_saved_x, vc_saved_y;
    // From the most significant bit, as the flags word lists them.
    unsigned int vc_charset : 1, vc_s_charset : 1, vc_disp_ctrl : 1, vc_toggle_meta : 1,
        vc_decscnm : 1, vc_decom : 1, vc_decawm : 1, vc_deccm : 1, vc_decim : 1,
        vc_deccolm : 1, vc_intensity : 2, vc_underline : 1, vc_blink : 1, vc_reverse : 1,
        vc_s_intensity : 2, vc_s_underline : 1, vc_s_blink : 1, vc_s_reverse : 1, vc_ques : 1,
        vc_need_wrap : 1, vc_can_do_color : 1, vc_report_mouse : 2, vc_kmalloced : 1,
        vc_utf : 1;
    u8 vc_utf_count;
    int vc_utf_char;
    u32 vc_tab_stop[8];
    u8 vc_palette[48];
    const u16* vc_translate;
    u8 vc_G0_charset;
    u8 vc_G1_charset;
    u8 vc_saved_G0;
    u8 vc_saved_G1;
    unsigned int vc_bell_pitch;
    unsigned int vc_bell_duration;
    unsigned int vc_cursor_type;
    virtual_console** vc_display_fg;
    unicode_map* vc_uni_pagedir;
    unicode_map** vc_uni_pagedir_loc;
};

struct vt_mode {
    u8 mode;
    u8 waitv;
    s16 relsig;
    s16 acqsig;
    s16 frsig;
};
static_assert(sizeof(vt_mode) == 8);

struct vt_state {
    int vc_num;
    u8 vc_mode;
    vt_mode vt_mode;
    int vt_pid;
    // When the controlling process started: a later process with its pid is not it.
    unsigned long vt_pid_start;
    int vt_newvt;
    wait_queue_head paste_wait;
};

// The cell of the console's cursor, and whether the console is on the display.
inline bool vc_is_visible(const virtual_console* vc) { return *vc->vc_display_fg == vc; }

extern "C" {
extern virtual_console* virtual_consoles[MAX_NR_CONSOLES];
extern vt_state* vt_cons[MAX_NR_CONSOLES];
extern virtual_console* display_foreground;
extern const console_switch* default_console_switch;
extern const console_switch* console_driver_map[MAX_NR_CONSOLES];
extern const u8 color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];
extern int console_printable;
extern int message_console;
// The console tty driver's lines, by console number; the keyboard feeds the foreground one.
extern tty* vt_tty_table[MAX_NR_CONSOLES];
extern const console_switch dummy_console;
// The staging buffer of console writes and the screen devices, and the semaphore they share.
constexpr int VC_TEXT_BUFFER_SIZE = 4096;
extern u8 vc_text_buffer[VC_TEXT_BUFFER_SIZE];
extern semaphore vc_text_buffer_sem;

int vc_is_allocated(unsigned n);
int vc_create(unsigned n);
void vc_destroy(unsigned n);
void vc_bind_driver(unsigned n, int first);
void vc_setup(unsigned n, unsigned rows, unsigned cols, int clear);
void vc_set_origin(unsigned n);
int vc_resize(unsigned rows, unsigned cols, unsigned first, unsigned last);
// The display's pixel height and glyph height, as the extended resize request last set them.
extern unsigned video_scan_lines;
extern unsigned video_font_height;
void vc_redraw_or_switch(virtual_console* vc, int is_switch);
void vt_reset_state(unsigned n);
int console_font_request(unsigned n, console_font_op* op);
int vt_tty_ioctl(tty* t, struct file* f, unsigned cmd, unsigned long arg);
// The keyboard's codes of the console ioctls; -515 for the others.
int vt_keyboard_ioctl(tty* t, unsigned n, unsigned cmd, unsigned long arg);
// Whether the caller may change the console: its controlling terminal, or the superuser.
int vt_ioctl_allowed(tty* t);
// The keyboard repeat-rate routine of the repeat-rate ioctl.
extern int (*kbd_repeat_hook)(struct kbd_repeat* rate);
void vt_console_write(struct console* con, const char* text, unsigned count);

int vc_write_bytes(tty* t, int from_user, const u8* buf, int count);
void vc_control_char(tty* t, virtual_console* vc, int c);
void vc_goto(virtual_console* vc, int x, int y);
void vc_goto_origin_relative(virtual_console* vc, int x, int y);
void vc_line_feed(virtual_console* vc);
void vc_reverse_line_feed(virtual_console* vc);
void vc_scroll_up(virtual_console* vc, unsigned top, unsigned bottom, int n);
void vc_scroll_down(virtual_console* vc, unsigned top, unsigned bottom, int n);
void vc_erase_display(virtual_console* vc, int mode);
void vc_erase_line(virtual_console* vc, int mode);
void vc_erase_cells(virtual_console* vc, int n);
void vc_insert_cells(virtual_console* vc, int n);
void vc_delete_cells(virtual_console* vc, int n);
void vc_hide_cursor(virtual_console* vc);
void vc_show_cursor(virtual_console* vc);
void vc_draw_region(virtual_console* vc, u16* start, int count);
void vc_save_cursor(virtual_console* vc);
void vc_restore_cursor(virtual_console* vc);
void vc_reset_terminal(virtual_console* vc, int clear);
void vc_update_attributes(virtual_console* vc);
void vc_default_rendition(virtual_console* vc);
u8 vc_compose_attribute(virtual_console* vc, u8 colour, u8 intensity, u8 blink, u8 underline,
                        u8 reverse);
void vc_send_reply(const char* text, tty* t);
void vc_reset_palette(virtual_console* vc);
void vc_load_palette(virtual_console* vc);

void vc_reset_cell_attributes(virtual_console* vc);
void take_over_console(const console_switch* driver, int first, int last, int make_default);
void give_up_console(const console_switch* driver);
void console_request_switch(int n);
void console_schedule_deferred();
void console_scroll_back(int lines);
void console_scroll_forward(int lines);
void console_blank_now(int entering_gfx);
void console_poke();
void console_blank_timer_start();
int console_set_colour_map(const u8* user);
int console_get_colour_map(u8* user);
extern int screen_blanked, blank_interval, powerdown_interval, blank_level, previous_console;
extern int requested_console, console_poke_pending, scroll_delta;
extern int (*console_blank_hook)(int);

}

// Whether the console layer has blanked the screen, as the drawing drivers ask it.
inline int vt_screen_blanked() { return screen_blanked != 0; }
