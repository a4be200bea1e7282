// The test image's memory-backed frame buffer: whole reserved pages of screen memory (so that
// /dev/fb can map them), one mode for all consoles, a palette of 256 registers at 8 bits or
// 16 console colours in true colour, and a record of the calls the checks look at.
#include "fb_test_device.h"
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/page.h>
#include <asm/setup.h>


namespace {

// Rounds up to whole bytes, so depths 1 to 8 take one byte and 24 takes three.
unsigned bytes_of(unsigned depth) { return (depth + 7) / 8; }

// The cast holds only while info sits at the very start of fb_test_device; moving that member
// would break every callback that uses it.
fb_test_device* device_of(fb_info* info) { return reinterpret_cast<fb_test_device*>(info); }

// This is the whole allocation, a power of two of pages, which can be more than the first mode
// asked for.
unsigned long memory_bytes(const fb_test_device* d) { return PAGE_SIZE << d->memory_order; }

bool planar(const fb_test_device* d) { return d->type != FB_TYPE_PACKED_PIXELS; }

// Bytes of one line: of one plane when the layout has planes.
u32 line_bytes(const fb_test_device* d, const fb_var_info& v) {
    // A plane has one bit per pixel, so 640 pixels take 80 bytes; packed at 16 bits they take
    // 1280. The planar division is exact because check_mode and the creation refuse widths that
    // are not multiples of 8.
    return planar(d) ? v.virtual_x / 8 : v.virtual_x * bytes_of(v.bits_per_pixel);
}

u64 screen_bytes(const fb_test_device* d, const fb_var_info& v) {
    // Planes multiply the size by their number: 640x480 with four planes is 80 * 480 * 4 = 153600
    // bytes.
    return u64(line_bytes(d, v)) * v.virtual_y * (planar(d) ? v.bits_per_pixel : 1);
}

void set_fields(fb_var_info* v, bool planes) {
    v->transparency = {0, 0, 0};
    if (planes) {
        // A planar pixel is a palette index, so the three colours share the same field, as they do
        // at 8 packed bits.
        v->red = v->green = v->blue = {0, 8, 0};
        return;
    }
    switch (v->bits_per_pixel) {
    case 8: v->red = v->green = v->blue = {0, 8, 0}; break;
    case 16: v->red = {11, 5, 0}; v->green = {5, 6, 0}; v->blue = {0, 5, 0}; break;
    default: v->red = {16, 8, 0}; v->green = {8, 8, 0}; v->blue = {0, 8, 0}; break;
    }
}

// Keeps the top bits of each 8-bit component and moves them to their field. At 16 bits, 0xff8000
// gives 31 << 11 | 32 << 5 = 0xfc00. The shifts need field lengths of at most 8, which set_fields
// provides.
u32 pixel_of(const fb_var_info& v, u32 rgb) {
    u32 r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
    return (r >> (8 - v.red.length)) << v.red.offset | (g >> (8 - v.green.length)) << v.green.offset |
           (b >> (8 - v.blue.length)) << v.blue.offset;
}

// Fills a display from the device's current mode, so info.var and screen_base must be set first.
// It serves the device's own display and those of its consoles, and leaves the pan and wrap steps
// alone.
void describe(fb_test_device* d, display* p) {
    const fb_var_info& v = d->info.var;
    p->var = v;
    p->screen_base = d->info.screen_base;
    p->visual = v.bits_per_pixel == 8 || planar(d) ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    p->type = d->type;
    p->type_aux = 0;
    p->line_length = line_bytes(d, v);
    p->can_soft_blank = 1;
    p->inverse = 0;
    // The 16-bit drawing gets its own table of 16-bit pixels; the other packed depths use the
    // colours array. test_setcolreg writes both together.
    p->dispsw_data = v.bits_per_pixel == 16 ? static_cast<void*>(d->colours16) : d->colours;
    if (planar(d)) {
        p->dispsw_data = nullptr;
        p->dispsw = d->type == FB_TYPE_PLANES ? &fbcon_afb : &fbcon_ilbm;
        return;
    }
    switch (v.bits_per_pixel) {
    case 8: p->dispsw = &fbcon_cfb8; break;
    case 16: p->dispsw = &fbcon_cfb16; break;
    case 24: p->dispsw = &fbcon_cfb24; break;
    default: p->dispsw = &fbcon_cfb32; break;
    }
}

// Adjusts the mode in place and may return -EINVAL with some fields already changed, so the caller
// passes a copy.
int check_mode(fb_test_device* d, fb_var_info* v) {
    unsigned depth = v->bits_per_pixel;
    if (planar(d) ? depth < 1 || depth > 8 : depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return -EINVAL;
    if (!v->res_x || !v->res_y || v->res_x > 4096 || v->res_y > 4096) return -EINVAL;
    // Virtual sizes that are too small are raised rather than refused, and this comes first so
    // that the limits and the memory check below see the final sizes.
    if (v->virtual_x < v->res_x) v->virtual_x = v->res_x;
    if (v->virtual_y < v->res_y) v->virtual_y = v->res_y;
    if (v->virtual_x > 4096 || v->virtual_y > 8192) return -EINVAL;
    if (planar(d) && v->virtual_x % 8) return -EINVAL;
    // The limit is the allocation, not the first mode. With 4 KB pages, 640x480 at 8 bits gets 128
    // pages, or 524288 bytes, so 800x600 with its 480000 bytes is accepted too.
    if (screen_bytes(d, *v) > memory_bytes(d)) return -EINVAL;
    // The sums are done in 64 bits because an offset of 0xffffffff plus 640 would wrap to 639 in
    // 32 bits and pass.
    if (u64(v->offset_x) + v->res_x > v->virtual_x || u64(v->offset_y) + v->res_y > v->virtual_y)
        return -EINVAL;
    if (v->sync & ~3u) return -EINVAL;
    if ((v->vmode & FB_VMODE_MASK) > FB_VMODE_DOUBLE || (v->vmode & ~u32(FB_VMODE_MASK | FB_VMODE_YWRAP)))
        return -EINVAL;
    // The colour fields follow from the depth alone; whatever the caller put there is replaced.
    set_fields(v, planar(d));
    v->grayscale = 0;
    v->nonstandard = 0;
    v->accel_flags = 0;
    return 0;
}

// The answer is worked out from the present state at each call, so pan and wrap steps that are set
// after the creation appear in later answers.
int test_get_fix(fb_fix_info* fix, int, fb_info* info) {
    fb_test_device* d = device_of(info);
    *fix = fb_fix_info{};
    strcpy(fix->id, "test fb");
    fix->mem_start = u32(__pa(info->screen_base));
    fix->mem_length = u32(memory_bytes(d));
    fix->type = d->type;
    fix->visual = info->var.bits_per_pixel == 8 || planar(d) ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    fix->ypan_step = d->disp.ypan_step;
    fix->ywrap_step = d->disp.ywrap_step;
    fix->line_length = line_bytes(d, info->var);
    return 0;
}

int test_get_var(fb_var_info* var, int, fb_info* info) {
    *var = info->var;
    return 0;
}

int test_set_var(fb_var_info* var, int, fb_info* info) {
    fb_test_device* d = device_of(info);
    // Checking a copy leaves the caller's mode untouched on a refusal. On success the adjusted
    // values go back to the caller, even when the mode is not to be activated.
    fb_var_info v = *var;
    int r = check_mode(d, &v);
    if (r) return r;
    *var = v;
    // A test request, or one for a later moment, ends here: the caller has seen the adjusted mode
    // and the device keeps its own.
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW) return 0;
    info->var = v;
    info->var.activate = 0;
    u16 keep_scroll = d->disp.scroll_mode;
    describe(d, &d->disp);
    d->disp.scroll_mode = keep_scroll;
    // Every console on this device takes the new mode.
    for (int i = 0; i < FB_CONSOLES; i++) {
        display* p = &fb_display[i];
        // Consoles on another device, or without a text console, keep their displays.
        if (p->fb != info || !p->text_console) continue;
        // The display has to hold the new mode before changevar runs, since that callback is given
        // just the console number. It may be null, hence the test.
        describe(d, p);
        if (info->changevar) info->changevar(i);
    }
    return 0;
}

int test_getcolreg(unsigned regno, unsigned* r, unsigned* g, unsigned* b, unsigned* t, fb_info* info) {
    fb_test_device* d = device_of(info);
    // 1 means that there is no such register. The colour-map loops do not report this as an error,
    // so a map longer than the palette is still accepted.
    if (regno >= d->palette_size) return 1;
    // The palette packs eight bits per component. Multiplying by 257 repeats the byte, so 0xaa
    // comes back as 0xaaaa and 0xff as the full 0xffff.
    u32 rgb = d->palette[regno];
    *r = (rgb >> 16 & 0xff) * 257;
    *g = (rgb >> 8 & 0xff) * 257;
    *b = (rgb & 0xff) * 257;
    *t = 0;
    return 0;
}

int test_setcolreg(unsigned regno, unsigned r, unsigned g, unsigned b, unsigned, fb_info* info) {
    fb_test_device* d = device_of(info);
    if (regno >= d->palette_size) return 1;
    d->palette[regno] = (r >> 8 & 0xff) << 16 | (g >> 8 & 0xff) << 8 | (b >> 8 & 0xff);
    // The first 16 registers double as the console colours, stored as ready pixels. They are
    // converted for the depth in force at this call, so they have to be written again after the
    // depth changes.
    if (regno < 16) {
        d->colours[regno] = pixel_of(info->var, d->palette[regno]);
        d->colours16[regno] = u16(d->colours[regno]);
    }
    return 0;
}

int test_get_cmap(fb_cmap* cmap, int kspc, int, fb_info* info) {
    return fb_get_cmap(cmap, kspc, test_getcolreg, info);
}

int test_set_cmap(fb_cmap* cmap, int kspc, int, fb_info* info) {
    fb_test_device* d = device_of(info);
    // The call is recorded before the map is applied, so a map that fb_set_cmap refuses counts as
    // well.
    d->rec.set_cmaps++;
    d->rec.last_cmap_start = int(cmap->start);
    d->rec.last_cmap_length = int(cmap->length);
    printk("fbtest: set_cmap start %u length %u\n", cmap->start, cmap->length);
    return fb_set_cmap(cmap, kspc, test_setcolreg, info);
}

int test_pan(fb_var_info* var, int, fb_info* info) {
    fb_test_device* d = device_of(info);
    // The request supplies just the offsets; the sizes come from the current mode. A refused pan
    // returns before anything is stored or recorded.
    if (u64(var->offset_x) + info->var.res_x > info->var.virtual_x ||
        u64(var->offset_y) + info->var.res_y > info->var.virtual_y)
        return -EINVAL;
    // No hardware scans this memory, so storing the offsets is the whole pan.
    info->var.offset_x = var->offset_x;
    info->var.offset_y = var->offset_y;
    d->rec.pans++;
    d->rec.last_pan_x = var->offset_x;
    d->rec.last_pan_y = var->offset_y;
    printk("fbtest: pan %u,%u\n", var->offset_x, var->offset_y);
    return 0;
}

int test_updatevar(int con, fb_info* info) {
    fb_test_device* d = device_of(info);
    d->rec.updatevars++;
    // The call is counted even when the console number is out of range; such a number changes
    // nothing and is no error.
    if (con < 0 || con >= FB_CONSOLES) return 0;
    const fb_var_info& v = fb_display[con].var;
    // Takes over the scroll position and the wrap flag the console keeps in its own mode, so the
    // device's mode agrees with that console.
    info->var.offset_x = v.offset_x;
    info->var.offset_y = v.offset_y;
    info->var.vmode = v.vmode;
    return 0;
}

// The screen memory keeps its contents: blanking is just recorded and printed.
void test_blank(int mode, fb_info* info) {
    fb_test_device* d = device_of(info);
    d->rec.blanks++;
    d->rec.last_blank = mode;
    printk("fbtest: blank %d\n", mode);
}

int test_open(fb_info* info, int) {
    device_of(info)->rec.opens++;
    return 0;
}

int test_release(fb_info* info, int) {
    device_of(info)->rec.releases++;
    return 0;
}

// The blank and updatevar callbacks are not in this table; they are fields of fb_info, which the
// creation fills in.
constinit const fb_ops test_ops = {
    .owner = nullptr,
    .open = test_open,
    .release = test_release,
    .get_fix = test_get_fix,
    .get_var = test_get_var,
    .set_var = test_set_var,
    .get_cmap = test_get_cmap,
    .set_cmap = test_set_cmap,
    .pan_display = test_pan,
};

// Finds the smallest power of two of pages that holds the bytes: 307200 bytes are 75 pages of 4
// KB, which gives order 7, or 128 pages.
unsigned order_for(unsigned long bytes) {
    unsigned order = 0;
    while ((static_cast<unsigned long>(PAGE_SIZE) << order) < bytes) order++;
    return order;
}

// The word must stand at the start of the line or after a space. The value points into the command
// line and is not cut at its end, so its readers have to stop at the next space themselves.
// Without a match, *value is left unset.
bool word_value(const char* word, const char** value) {
    unsigned n = unsigned(strlen(word));
    for (const char* p = command_line_copy; *p; ++p) {
        if ((p == command_line_copy || p[-1] == ' ') && !strncmp(p, word, n)) {
            *value = p + n;
            return true;
        }
    }
    return false;
}

// A flag counts only after a comma and as a whole: ",pan" matches before a comma, a space or the
// end, while ",pans" does not. The character after the flag is read only once the flag itself has
// matched, so the scan stays inside the string.
bool has_flag(const char* value, const char* flag) {
    unsigned n = unsigned(strlen(flag));
    for (const char* p = value; *p && *p != ' '; ++p)
        if (*p == ',' && !strncmp(p + 1, flag, n) && (p[1 + n] == ',' || p[1 + n] == ' ' || !p[1 + n]))
            return true;
    return false;
}

}

fb_test_device* fb_test_device_create(unsigned width, unsigned height, unsigned depth,
                                      unsigned virtual_y, bool do_register, u32 type) {
    if (virtual_y < height) virtual_y = height;
    // The sizes and depths the modes accept: beyond them the drawing would run past the
    // screen memory, or the byte count below would wrap.
    bool depth_ok = type == FB_TYPE_PACKED_PIXELS ? depth == 8 || depth == 16 || depth == 24 || depth == 32
                                                  : depth >= 1 && depth <= 8 && width % 8 == 0;
    if (!depth_ok || !width || width > 4096 || height > 4096 || virtual_y > 8192) return nullptr;
    // Planes take a byte per pixel at most (eight planes).
    unsigned long bytes = (unsigned long)width * virtual_y * bytes_of(depth);
    unsigned order = order_for(bytes);
    // The page allocator serves orders below max_order, so a larger screen is refused before
    // anything is allocated.
    if (order >= unsigned(max_order)) return nullptr;
    auto* d = static_cast<fb_test_device*>(kmalloc(sizeof(fb_test_device), gfp_kernel));
    if (!d) return nullptr;
    memset(d, 0, sizeof *d);
    unsigned long screen = __get_free_pages(gfp_kernel, order);
    if (!screen) {
        kfree(d);
        return nullptr;
    }
    // The memory is cleared so that the screen starts blank and old page contents cannot be seen
    // through a mapping.
    memset(reinterpret_cast<void*>(screen), 0, PAGE_SIZE << order);
    for (unsigned long a = screen; a < screen + (PAGE_SIZE << order); a += PAGE_SIZE)
        page_set(virt_to_page(a), pg_reserved);
    d->memory_order = order;
    d->type = type;
    d->palette_size = depth == 8 || type != FB_TYPE_PACKED_PIXELS ? 256 : 16;
    fb_info& info = d->info;
    snprintf(info.mode_name, sizeof info.mode_name, "test %ux%u-%u", width, height, depth);
    info.ops = &test_ops;
    info.screen_base = reinterpret_cast<u8*>(screen);
    info.var.res_x = info.var.virtual_x = width;
    info.var.res_y = height;
    info.var.virtual_y = virtual_y;
    info.var.bits_per_pixel = depth;
    info.var.height_mm = info.var.width_mm = 0xffffffff;
    info.var.pixel_clock = video_mode_defaults[1].pixel_clock;
    set_fields(&info.var, type != FB_TYPE_PACKED_PIXELS);
    // This reads the screen address, the mode and the type back through info, so it has to follow
    // their assignment.
    test_get_fix(&info.fix, -1, &info);
    info.disp = &d->disp;
    info.updatevar = test_updatevar;
    info.blank = test_blank;
    describe(d, &d->disp);
    // Registration comes last because it can call the ops at once, for example to open the device
    // for its consoles. When it fails, the memory is given back and the caller gets null.
    if (do_register && register_framebuffer(&info)) {
        fb_test_device_destroy(d);
        return nullptr;
    }
    return d;
}

// For a device that is not registered: nothing here takes it out of the registry. The reserved
// marks are cleared before the pages are freed, and the structure goes last because it holds the
// address and the order.
void fb_test_device_destroy(fb_test_device* d) {
    unsigned long screen = reinterpret_cast<unsigned long>(d->info.screen_base);
    for (unsigned long a = screen; a < screen + (PAGE_SIZE << d->memory_order); a += PAGE_SIZE)
        virt_to_page(a)->flags &= ~(1u << pg_reserved);
    free_pages(screen, d->memory_order);
    kfree(d);
}

void fb_test_device_boot() {
    const char* value;
    if (!word_value("ktest.fb=", &value)) return;
    char* end;
    // A value such as 640x480-16,pan is read from left to right, with end marking where each
    // number stopped. A missing depth means 8; a missing height becomes 0, and then no device is
    // made.
    unsigned width = unsigned(simple_strtoul(value, &end, 10));
    unsigned height = *end == 'x' ? unsigned(simple_strtoul(end + 1, &end, 10)) : 0;
    unsigned depth = *end == '-' ? unsigned(simple_strtoul(end + 1, &end, 10)) : 8;
    bool pan = has_flag(value, "pan"), wrap = has_flag(value, "wrap");
    // Scrolling by offset needs lines beyond the visible ones, so 480 lines get a virtual height
    // of 960.
    unsigned virtual_y = pan || wrap ? height * 2 : height;
    // Made unregistered: the scroll flags must be in place before the console binds.
    u32 type = has_flag(value, "afb") ? FB_TYPE_PLANES : has_flag(value, "ilbm") ? FB_TYPE_INTERLEAVED_PLANES
                                                                                 : FB_TYPE_PACKED_PIXELS;
    bool depth_ok = type == FB_TYPE_PACKED_PIXELS || (depth >= 1 && depth <= 8 && width % 8 == 0);
    fb_test_device* d = width && height && depth_ok
                            ? fb_test_device_create(width, height, depth, virtual_y, false, type)
                            : nullptr;
    if (!d) {
        // The value runs on to the end of the command line, so the message prints at most 20
        // characters of it.
        printk("fbtest: no device for \"ktest.fb=%.20s\"\n", value);
        return;
    }
    if (pan) d->disp.ypan_step = 1;
    if (wrap) d->disp.ywrap_step = 1;
    if (has_flag(value, "redraw")) d->disp.scroll_mode = SCROLL_YNOMOVE;
    if (register_framebuffer(&d->info)) {
        fb_test_device_destroy(d);
        return;
    }
    // The device number is assigned by the registration, so the index can be printed only after
    // it.
    printk("fbtest: %s registered as fb%d\n", d->info.mode_name, GET_FB_IDX(d->info.device));
}
