// The frame-buffer layer: the screen descriptions programs exchange with /dev/fb, the record
// and operations of one registered device, the console's per-console display record and its
// drawing operations, and the registry.
#pragma once
#include <tavek/types.h>

struct inode;
struct file;
struct vm_area_struct;
struct loaded_module;
struct virtual_console;
struct fb_info;
struct display;

constexpr int FB_MAX = 32;
constexpr unsigned FB_MAJOR = 29;
// Bounds both fb_display and console_fb_map, so console indexes run from 0 to 62.
constexpr int FB_CONSOLES = 63;

// Places one colour inside a pixel: offset is the shift from the low end and length the width in
// bits. In a 5-6-5 pixel, red has offset 11 and length 5.
struct fb_bit_field {
    u32 offset;
    u32 length;
    u32 msb_right;
};

struct fb_var_info {
    // The visible size is a window into the virtual size, and offset_x and offset_y locate its
    // top-left corner. Panning changes the offsets alone.
    u32 res_x, res_y;
    u32 virtual_x, virtual_y;
    u32 offset_x, offset_y;
    u32 bits_per_pixel;
    u32 grayscale;
    fb_bit_field red, green, blue, transparency;
    u32 nonstandard;
    u32 activate;
    u32 height_mm, width_mm;
    u32 accel_flags;
    // Picoseconds per pixel, not a frequency: 39721 is about 25.175 MHz, and a larger number is a
    // slower clock. The margins and sync lengths below are in pixels horizontally and lines
    // vertically.
    u32 pixel_clock;
    u32 margin_left, margin_right, margin_upper, margin_lower;
    u32 hsync_length, vsync_length;
    u32 sync;
    u32 vmode;
    u32 reserved[6];
};
// Programs exchange this record as raw bytes, so its size and offsets are fixed. New fields have
// to come out of reserved.
static_assert(sizeof(fb_var_info) == 160);
static_assert(__builtin_offsetof(fb_var_info, activate) == 84);
static_assert(__builtin_offsetof(fb_var_info, pixel_clock) == 100);
static_assert(__builtin_offsetof(fb_var_info, vmode) == 132);

enum : u32 {
    FB_ACTIVATE_NOW = 0,
    FB_ACTIVATE_NXTOPEN = 1,
    FB_ACTIVATE_TEST = 2,
    // The low four bits hold one choice and the values above are flags added to it. Mask before
    // comparing: 0x40 still means FB_ACTIVATE_NOW, applied to all consoles.
    FB_ACTIVATE_MASK = 0xf,
    FB_ACTIVATE_VBL = 0x10,
    FB_CHANGE_CMAP_VBL = 0x20,
    FB_ACTIVATE_ALL = 0x40,
};
enum : u32 {
    FB_VMODE_NONINTERLACED = 0,
    FB_VMODE_INTERLACED = 1,
    FB_VMODE_DOUBLE = 2,
    // FB_VMODE_YWRAP lies above this mask, so comparing an unmasked vmode with an interlace value
    // fails once wrapping is on.
    FB_VMODE_MASK = 0xff,
    FB_VMODE_YWRAP = 0x100,
};

struct fb_fix_info {
    char id[16];
    u32 mem_start;
    u32 mem_length;
    u32 type;
    u32 type_aux;
    u32 visual;
    u16 xpan_step, ypan_step, ywrap_step;
    // Fills the gap after three 16-bit steps, which keeps line_length at 44 whether the compiler
    // aligns u32 to two or four bytes.
    u16 pad0;
    // Bytes from one pixel row to the next. It can exceed the width times the pixel size, so row
    // addresses must be computed from it.
    u32 line_length;
    u32 mmio_start;
    u32 mmio_length;
    u32 accel;
    u16 reserved[3];
    u16 pad1;
};
static_assert(sizeof(fb_fix_info) == 68);
static_assert(__builtin_offsetof(fb_fix_info, line_length) == 44);
static_assert(__builtin_offsetof(fb_fix_info, accel) == 56);

enum : u32 {
    FB_TYPE_PACKED_PIXELS = 0,
    FB_TYPE_PLANES = 1,
    FB_TYPE_INTERLEAVED_PLANES = 2,
    FB_TYPE_TEXT = 3,
};
enum : u32 {
    FB_VISUAL_MONO01 = 0,
    FB_VISUAL_MONO10 = 1,
    FB_VISUAL_TRUECOLOR = 2,
    FB_VISUAL_PSEUDOCOLOR = 3,
    FB_VISUAL_DIRECTCOLOR = 4,
    FB_VISUAL_STATIC_PSEUDOCOLOR = 5,
};

// A run of palette entries; the arrays are user addresses in the ioctl header.
struct fb_cmap {
    u32 start;
    u32 length;
    u16* red;
    u16* green;
    u16* blue;
    u16* transparency;
};
// Two words and four pointers make 24 bytes only with 4-byte pointers, so this layout ties the
// interface to a 32-bit address space.
static_assert(sizeof(fb_cmap) == 24);

struct console_map_request {
    u32 console_number;
    u32 framebuffer;
};
static_assert(sizeof(console_map_request) == 8);

enum : unsigned {
    FB_GET_VAR = 0x4600,
    FB_PUT_VAR = 0x4601,
    FB_GET_FIX = 0x4602,
    FB_GET_CMAP = 0x4604,
    FB_PUT_CMAP = 0x4605,
    FB_PAN = 0x4606,
    FB_GET_CONSOLE_MAP = 0x460F,
    FB_PUT_CONSOLE_MAP = 0x4610,
    FB_BLANK = 0x4611,
};

struct fb_monitor_limits {
    u32 h_min, h_max;
    u16 v_min, v_max;
    u32 unused;
};

using fb_getcolreg_fn = int (*)(unsigned index, unsigned* red, unsigned* green, unsigned* blue,
                                unsigned* transp, fb_info* info);
using fb_setcolreg_fn = int (*)(unsigned index, unsigned red, unsigned green, unsigned blue,
                                unsigned transp, fb_info* info);

struct fb_ops {
    loaded_module* owner;
    int (*open)(fb_info* info, int user);
    int (*release)(fb_info* info, int user);
    int (*get_fix)(fb_fix_info* fix, int con, fb_info* info);
    int (*get_var)(fb_var_info* var, int con, fb_info* info);
    int (*set_var)(fb_var_info* var, int con, fb_info* info);
    // Here kspc tells whether the colour arrays are kernel addresses; passing the wrong value
    // would make user pointers be treated as kernel memory or the reverse.
    int (*get_cmap)(fb_cmap* cmap, int kspc, int con, fb_info* info);
    int (*set_cmap)(fb_cmap* cmap, int kspc, int con, fb_info* info);
    int (*pan_display)(fb_var_info* var, int con, fb_info* info);
    int (*ioctl)(inode* node, file* f, unsigned cmd, unsigned long arg, int con, fb_info* info);
    int (*mmap)(fb_info* info, file* f, vm_area_struct* area);
    int (*raster_image)(fb_info* info, int start);
};

enum : u32 { FBINFO_FLAG_MODULE = 1 };

// Ties a device's own mode, fixed description and palette to its operations and to the console
// display drawn on it. Unlike display, which is kept per console, there is one of these per
// device.
struct fb_info {
    char mode_name[40];
    u16 device;
    u32 flags;
    u32 open_count;
    fb_var_info var;
    fb_fix_info fix;
    fb_monitor_limits monitor;
    fb_cmap cmap;
    const fb_ops* ops;
    u8* screen_base;
    display* disp;
    virtual_console* display_fg;
    char font_name[40];
    void* node_handle;
    void* link_handle;
    int (*changevar)(int con);
    int (*switch_con)(int con, fb_info* info);
    int (*updatevar)(int con, fb_info* info);
    void (*blank)(int mode, fb_info* info);
    void* pseudo_palette;
    void* par;
};

struct display_switch {
    void (*setup)(display* p);
    void (*bmove)(display* p, int sy, int sx, int dy, int dx, int height, int width);
    void (*clear)(virtual_console* vc, display* p, int sy, int sx, int height, int width);
    void (*putc)(virtual_console* vc, display* p, int c, int yy, int xx);
    void (*putcs)(virtual_console* vc, display* p, const u16* s, int count, int yy, int xx);
    // Argument order changes here: revc and cursor take the column before the row, while putc,
    // putcs, clear and bmove take the row first. Both are int, so a swap compiles silently.
    void (*revc)(display* p, int xx, int yy);
    void (*cursor)(display* p, int mode, int xx, int yy);
    int (*set_font)(display* p, int width, int height);
    void (*clear_margins)(virtual_console* vc, display* p, int bottom_only);
    u32 fontwidth_mask;
};

// Scroll methods and the drivers' flags above them.
enum : u16 {
    SCROLL_YPAN = 1,
    SCROLL_YWRAP = 2,
    SCROLL_YMOVE = 3,
    SCROLL_YREDRAW = 4,
    // The methods are numbers in the low four bits, not flags: SCROLL_YMOVE is 3, which is not
    // YPAN together with YWRAP. Mask and compare for equality; the values from 0x10 up are real
    // flags.
    SCROLL_MASK = 0x0f,
    SCROLL_YFIXED = 0x10,
    SCROLL_YNOMOVE = 0x20,
    SCROLL_YPANREDRAW = 0x40,
    SCROLL_YNOPARTIAL = 0x80,
};

struct display {
    fb_var_info var;
    fb_cmap cmap;
    u8* screen_base;
    int visual;
    int type;
    int type_aux;
    u16 ypan_step;
    u16 ywrap_step;
    u32 line_length;
    u16 can_soft_blank;
    u16 inverse;
    const display_switch* dispsw;
    void* dispsw_data;
    virtual_console* text_console;
    fb_info* fb;
    int virtual_rows;
    u16 cursor_x, cursor_y;
    int fg_colour, bg_colour;
    u32 next_line;
    u32 next_plane;
    u8* font_data;
    u16 font_height_log, font_width_log;
    u16 font_height, font_width;
    // A user font has an fbcon_user_font header just before font_data, so fbcon_font_header may be
    // applied only when the font is one of these.
    int user_font;
    u16 scroll_mode;
    s16 y_scroll;
    // The shifts and char_mask split a character cell. With shifts 8 and 12 and mask 0xff, cell
    // 0x1741 is glyph 0x41, foreground 7 and background 1. A 512-glyph font needs a ninth glyph
    // bit, so these belong to the display and cannot be constants.
    u8 fg_shift, bg_shift;
    u16 char_mask;
};

extern "C" {
extern fb_info* registered_fb[FB_MAX];
extern int num_registered_fb;
extern display fb_display[FB_CONSOLES];
extern const display_switch fbcon_dummy;
// One byte per console holds any index below FB_MAX, and being signed it leaves room for a
// negative value.
extern s8 console_fb_map[FB_CONSOLES];
// The take-over parameters that "video=vc:" changes.
extern int fb_first_console, fb_last_console, fb_make_default;

int register_framebuffer(fb_info* info);
int unregister_framebuffer(fb_info* info);
int GET_FB_IDX(u16 device);
int fb_current_console(fb_info* info);

// Called by the character devices at boot.
void fb_boot_init();
// The text of /proc/fb for one read window.
int fb_proc_read(char* page, char** start, long offset, int count, int* eof, void* data);
extern const struct file_operations fb_file_ops;
}

// Colour maps.
extern "C" {
int fb_alloc_cmap(fb_cmap* cmap, int length, int transp);
// The direction says which side's arrays are user addresses: the source for CMAP_FROM_USER, the
// destination for CMAP_TO_USER.
enum : int { CMAP_KERNEL_TO_KERNEL = 0, CMAP_FROM_USER = 1, CMAP_TO_USER = 2 };
void fb_copy_cmap(const fb_cmap* from, fb_cmap* to, int direction);
int fb_get_cmap(fb_cmap* cmap, int kspc, fb_getcolreg_fn getcolreg, fb_info* info);
int fb_set_cmap(fb_cmap* cmap, int kspc, fb_setcolreg_fn setcolreg, fb_info* info);
const fb_cmap* fb_default_cmap(int length);
void fb_invert_cmaps();
}

// The video-mode database and the "video=" option.
struct video_mode {
    const char* name;
    u32 refresh;
    u32 res_x, res_y;
    u32 pixel_clock;
    u32 margin_left, margin_right, margin_upper, margin_lower;
    u32 hsync_length, vsync_length;
    u32 sync;
    u32 vmode;
};
// The declared array bound, so adding or removing a mode means changing this number too.
constexpr int VIDEO_MODE_DEFAULTS = 49;

extern "C" {
extern const video_mode video_mode_defaults[VIDEO_MODE_DEFAULTS];
extern const char* global_mode_option;
int video_mode_find(fb_var_info* var, fb_info* info, const char* mode_option,
                    const video_mode* db, unsigned db_size, const video_mode* default_mode,
                    unsigned default_bpp);
int __fb_try_mode(fb_var_info* var, fb_info* info, const video_mode* mode, unsigned bpp);
}

// The built-in drivers that "video=" orders and switches off: their start-up and option words.
extern "C" {
int retz3_start();
// Option text is passed as writable char*, here and in the other drivers, so a string literal
// cannot be handed over directly.
int retz3_options(char* options);
int amifb_init();
int amifb_setup(char* options);
int cyberfb_init();
int cyberfb_setup(char* options);
int pm2fb_init();
int pm2fb_setup(char* options);
int clgenfb_init();
int clgenfb_setup(char* options);
void clgenfb_cleanup();
int virge_start();
int virge_options(char* options);
int fm2fb_init();
int fm2fb_setup(char* options);
}
