// Virtual consoles: the console records and their tables, creating, binding, sizing and
// freeing consoles, the console tty driver, the kernel-message console and the boot set-up.
#include <tavek/console_struct.h>
#include <tavek/keyboard.h>
#include <tavek/interrupt.h>
#include <tavek/selection.h>
#include <tavek/tty.h>
#include <tavek/vt.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/bootmem.h>
#include <tavek/console.h>
#include <tavek/signal.h>
#include <tavek/interrupt.h>
#include <tavek/export.h>
#include <tavek/init.h>
#include <tavek/errno.h>

extern "C" {
// Console records live in two tables indexed by console number: the screen side in
// virtual_consoles and the switching side in vt_cons. vc_create binds a drawing driver first,
// because that gives the size, then allocates the cell buffer and runs vc_setup; vc_boot_init
// takes the same steps for console 0 with boot memory. vc_set_origin works out the cell addresses
// again whenever buffer or size changes. The tty hooks find their console through driver_data, set
// at open, while vt_console_write puts kernel messages straight into the cells behind a busy flag
// of its own.
constinit virtual_console* virtual_consoles[MAX_NR_CONSOLES] = {};
constinit vt_state* vt_cons[MAX_NR_CONSOLES] = {};
constinit virtual_console* display_foreground = nullptr;
constinit const console_switch* default_console_switch = nullptr;
constinit const console_switch* console_driver_map[MAX_NR_CONSOLES] = {};
constinit const u8 color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
constinit int default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
                                 0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
constinit int default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
                                 0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
constinit int default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
                                 0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};
constinit int fg_console = 0;
constinit int console_printable = 0;
constinit int message_console = 0;
tty* vt_tty_table[MAX_NR_CONSOLES];
}

namespace {

int vt_tty_refcount;
struct termios* vt_termios_table[MAX_NR_CONSOLES];
struct termios* vt_locked_termios_table[MAX_NR_CONSOLES];
constinit tty_driver vt_tty_driver = {};
int vt_console_busy;

// Both records share one allocation, so a single kfree releases them together. The pointer in
// virtual_consoles leads back to the block through container_of.
struct console_block {
    virtual_console vc;
    vt_state vt;
};

}

// The parameter is unsigned, so a negative number passed in becomes a huge one and fails the range
// test before the table is read.
extern "C" int vc_is_allocated(unsigned n) { return n < MAX_NR_CONSOLES && virtual_consoles[n]; }

extern "C" void vc_set_origin(unsigned n) {
    virtual_console* vc = virtual_consoles[n];
    // The driver may place a visible console's cells in memory of its own. If it has no such hook
    // or the hook returns 0, the origin is the console's own buffer. The fields below are all
    // derived from this choice and go stale if the origin changes without them.
    if (!(vc_is_visible(vc) && vc->vc_sw->con_set_origin && vc->vc_sw->con_set_origin(vc)))
        vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
    vc->vc_visible_origin = vc->vc_origin;
    vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
    // Rows are counted in bytes and columns in cells of two bytes: with 160-byte rows, column 5 of
    // row 2 lies 330 bytes past the origin.
    vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

extern "C" void vc_bind_driver(unsigned n, int first) {
    virtual_console* vc = virtual_consoles[n];
    vc->vc_sw = console_driver_map[n] ? console_driver_map[n] : default_console_switch;
    vc->vc_num = u16(n);
    vc->vc_display_fg = &display_foreground;
    vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
    vc->vc_uni_pagedir = nullptr;
    vc->vc_hi_font_mask = 0;
    vc->vc_complement_mask = 0;
    vc->vc_can_do_color = 0;
    // con_init starts from cleared fields, and a complement mask it leaves at 0 gets a default
    // below: 0x7700 with colour, 0x0800 without.
    vc->vc_sw->con_init(vc, first);
    if (!vc->vc_complement_mask) vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    vc->vc_s_complement_mask = vc->vc_complement_mask;
    // The sizes are computed only after con_init, so they follow the columns and rows it leaves in
    // the record; 80 columns make a row of 160 bytes.
    vc->vc_size_row = vc->vc_cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

extern "C" void vc_reset_palette(virtual_console* vc) {
    for (int j = 0, k = 0; j < 16; j++) {
        // The palette holds red, green and blue in turn, so colour j starts at byte 3 * j: colour
        // 1 fills bytes 3 to 5 with 0xaa, 0, 0.
        vc->vc_palette[k++] = u8(default_red[j]);
        vc->vc_palette[k++] = u8(default_grn[j]);
        vc->vc_palette[k++] = u8(default_blu[j]);
    }
    vc_load_palette(vc);
}

extern "C" void vc_load_palette(virtual_console* vc) {
    // A console that is hidden or not in mode 0 keeps its colours in vc_palette without disturbing
    // the display.
    if (vc_is_visible(vc) && vt_cons[vc->vc_num] && vt_cons[vc->vc_num]->vc_mode == 0)
        vc->vc_sw->con_set_palette(vc, color_table);
}

extern "C" void vc_setup(unsigned n, unsigned rows, unsigned cols, int clear) {
    virtual_console* vc = virtual_consoles[n];
    vc->vc_cols = cols;
    vc->vc_rows = rows;
    vc->vc_size_row = cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
    vc_set_origin(n);
    // vc_set_origin has just placed vc_pos by the cursor's row and column; a fresh set-up starts
    // at the first cell instead.
    vc->vc_pos = vc->vc_origin;
    vt_reset_state(n);
    // vt_reset_state fills the palette only outside an interrupt; this loop fills the record in
    // either case, without calling the driver.
    for (int j = 0, k = 0; j < 16; j++) {
        vc->vc_palette[k++] = u8(default_red[j]);
        vc->vc_palette[k++] = u8(default_grn[j]);
        vc->vc_palette[k++] = u8(default_blu[j]);
    }
    vc->vc_def_color = 0x07;
    vc->vc_ulcolor = 0x0f;
    vc->vc_halfcolor = 0x08;
    init_waitqueue_head(&vt_cons[n]->paste_wait);
    vc_reset_terminal(vc, clear);
}

extern "C" int vc_create(unsigned n) {
    if (n >= MAX_NR_CONSOLES) return -ENXIO;
    // An existing console counts as success, so callers such as vt_tty_open can call this every
    // time without checking first.
    if (virtual_consoles[n]) return 0;
    auto* block = static_cast<console_block*>(kmalloc(sizeof(console_block), gfp_kernel));
    if (!block) return -ENOMEM;
    memset(block, 0, sizeof *block);
    // vc_bind_driver and vc_setup look the console up by number, so both table entries must be in
    // place before they run, and both are taken out again if the buffer cannot be had.
    virtual_consoles[n] = &block->vc;
    vt_cons[n] = &block->vt;
    vc_bind_driver(n, 1);
    virtual_console* vc = &block->vc;
    if (!*vc->vc_uni_pagedir_loc) unicode_map_set_default(n);
    vc->vc_screenbuf = static_cast<u16*>(kmalloc(vc->vc_screenbuf_size, gfp_kernel));
    if (!vc->vc_screenbuf) {
        kfree(block);
        virtual_consoles[n] = nullptr;
        vt_cons[n] = nullptr;
        return -ENOMEM;
    }
    vc->vc_kmalloced = 1;
    vc_setup(n, vc->vc_rows, vc->vc_cols, 1);
    return 0;
}

extern "C" void vc_destroy(unsigned n) {
    acquire_console_sem();
    if (vc_is_allocated(n)) {
        virtual_console* vc = virtual_consoles[n];
        // The selection refers to this console by number, so it is cleared while the record and
        // its cells still exist.
        if (selection_console == int(n)) selection_clear();
        vc->vc_sw->con_deinit(vc);
        // Console 0 begins with a record and a buffer from boot memory, which kfree must not be
        // given. vc_kmalloced tells whether the present buffer came from kmalloc, and the record
        // of console 0 is left alone by its number.
        if (vc->vc_kmalloced) kfree(vc->vc_screenbuf);
        if (n) kfree(container_of(vc, console_block, vc));
        virtual_consoles[n] = nullptr;
    }
    console_sem_release();
}

// Works in two passes. The first allocates every buffer that is needed, so running out of memory
// frees them and leaves all consoles as they were; the second moves the contents and cannot fail.
// A dimension of 0 is taken from the console in front.
extern "C" int vc_resize(unsigned rows, unsigned cols, unsigned first, unsigned last) {
    virtual_console* fg = virtual_consoles[fg_console];
    if (!rows && fg) rows = fg->vc_rows;
    if (!cols && fg) cols = fg->vc_cols;
    if (!rows || !cols || last >= MAX_NR_CONSOLES) return -EINVAL;
    // A size whose buffer would not fit in 32 bits, or is beyond any display, is refused.
    if (rows > 0x7fff || cols > 0x7fff || u64(rows) * cols * 2 > 0x1000000) return -EINVAL;
    unsigned size_row = cols << 1, size = size_row * rows;
    u16* fresh[MAX_NR_CONSOLES] = {};
    bool any = false;
    for (unsigned i = first; i <= last; i++) {
        virtual_console* vc = virtual_consoles[i];
        // A console that is absent or already has this size keeps a null entry in fresh, which is
        // what makes the second pass leave it alone.
        if (!vc || (vc->vc_cols == cols && vc->vc_rows == rows)) continue;
        fresh[i] = static_cast<u16*>(kmalloc(size, gfp_kernel));
        if (!fresh[i]) {
            for (unsigned j = first; j < i; j++) kfree(fresh[j]);
            return -ENOMEM;
        }
        any = true;
    }
    if (!any) return 0;
    for (unsigned i = first; i <= last; i++) {
        if (!fresh[i]) continue;
        virtual_console* vc = virtual_consoles[i];
        // The highlight's offsets name cells of the old layout: take it off first.
        if (selection_console == int(i)) selection_clear();
        unsigned old_rows = vc->vc_rows, old_size_row = vc->vc_size_row;
        vc->vc_cols = cols;
        vc->vc_rows = rows;
        vc->vc_size_row = size_row;
        vc->vc_screenbuf_size = size;
        unsigned width = old_size_row < size_row ? old_size_row : size_row;
        unsigned long from = vc->vc_origin;
        // When rows are lost, the bottom of the screen is kept: going from 25 to 20 rows of 160
        // bytes, copying starts 800 bytes in, at row 5.
        if (rows < old_rows) from += (old_rows - rows) * old_size_row;
        vc_update_attributes(vc);
        u16* to = fresh[i];
        unsigned long end = vc->vc_origin + old_rows * old_size_row;
        unsigned made = 0;
        for (; from < end && made < rows; from += old_size_row, made++) {
            memcpy(to, reinterpret_cast<void*>(from), width);
            // width is the smaller row size in bytes, so long rows are cut at the right and short
            // ones padded. From 80 to 100 columns it is 160, and cells 80 to 99 are blanked.
            for (unsigned k = width / 2; k < cols; k++) to[k] = vc->vc_video_erase_char;
            to += cols;
        }
        // Added rows go below the copied ones: from 25 to 30 rows, this blanks the last five.
        for (; made < rows; made++, to += cols)
            for (unsigned k = 0; k < cols; k++) to[k] = vc->vc_video_erase_char;
        // The old buffer may be what the rows were just copied from, so it is freed only now.
        // Until vc_set_origin runs below, the console's addresses can still point into it.
        if (vc->vc_kmalloced) kfree(vc->vc_screenbuf);
        vc->vc_screenbuf = fresh[i];
        vc->vc_kmalloced = 1;
        vc_set_origin(i);
        vc->vc_top = 0;
        vc->vc_bottom = rows;
        vc_goto(vc, int(vc->vc_x), int(vc->vc_y));
        vc_save_cursor(vc);
        if (tty* t = vt_tty_table[i]) {
            if ((t->winsize.ws_row != rows || t->winsize.ws_col != cols) && t->pgrp > 0)
                kill_pg(t->pgrp, SIGWINCH, 1);
            t->winsize = {u16(rows), u16(cols), 0, 0};
        }
        if (vc_is_visible(vc)) vc_redraw_or_switch(vc, 0);
    }
    return 0;
}

namespace {

int vt_tty_open(tty* t, file*) {
    // Minor 1 is console 0. Minor 0 would wrap round to a huge number, which vc_create refuses
    // with -ENXIO.
    unsigned n = dev_minor(t->device) - unsigned(t->driver.minor_start);
    int r = vc_create(n);
    if (r) return r;
    // The other hooks and the ioctls get from the tty to its console through driver_data and this
    // number.
    vt_cons[n]->vc_num = int(n);
    t->driver_data = vt_cons[n];
    // A window size that is already set survives a later open; only an entirely empty one is
    // filled in.
    if (!t->winsize.ws_row && !t->winsize.ws_col) {
        t->winsize.ws_row = u16(virtual_consoles[n]->vc_rows);
        t->winsize.ws_col = u16(virtual_consoles[n]->vc_cols);
    }
    return 0;
}

void vt_tty_close(tty* t, file*) {
    // Only the last close detaches the console. The hooks that use driver_data test it for null
    // for this reason.
    if (!t || t->count != 1) return;
    t->driver_data = nullptr;
}

void vt_tty_flush_chars(tty* t) {
    // Taking the console semaphore can sleep, which is not allowed in an interrupt.
    if (in_interrupt()) return;
    acquire_console_sem();
    if (vt_state* vt = static_cast<vt_state*>(t->driver_data)) {
        if (vc_is_allocated(unsigned(vt->vc_num))) vc_show_cursor(virtual_consoles[vt->vc_num]);
    }
    console_sem_release();
}

int vt_tty_write(tty* t, int from_user, const u8* buf, int count) {
    int r = vc_write_bytes(t, from_user, buf, count);
    vt_tty_flush_chars(t);
    return r;
}

void vt_tty_put_char(tty* t, u8 ch) {
    if (in_interrupt()) return;
    vc_write_bytes(t, 0, &ch, 1);
}

// Nothing is reported as queued, so the room is a constant; 0 while the tty is stopped holds
// further output off.
int vt_tty_write_room(tty* t) { return t->stopped ? 0 : 4096; }
int vt_tty_chars_in_buffer(tty*) { return 0; }
// Stopped output shows on the Scroll Lock light.
void vt_tty_stop_start(tty* t, bool stop) {
    if (!t) return;
    auto* vt = static_cast<vt_state*>(t->driver_data);
    if (!vt || !vc_is_allocated(unsigned(vt->vc_num))) return;
    console_keyboard& k = console_keyboards[vt->vc_num];
    k.ledflagstate = stop ? k.ledflagstate | (1u << VC_SCROLLOCK) : k.ledflagstate & ~(1u << VC_SCROLLOCK);
    tasklet_schedule(&keyboard_tasklet);
}
void vt_tty_stop(tty* t) { vt_tty_stop_start(t, true); }
void vt_tty_start(tty* t) { vt_tty_stop_start(t, false); }

void vt_tty_throttle(tty*) {}
void vt_tty_unthrottle(tty* t) {
    if (vt_state* vt = static_cast<vt_state*>(t->driver_data)) wake_up_interruptible(&vt->paste_wait);
}

}

extern "C" void vt_console_write(console*, const char* b, unsigned count) {
    if (!console_printable) return;
    // A message that arrives while another is being drawn, even one printed by the drawing code
    // itself, gives up at once rather than wait. It does not reach the screen by this call, but it
    // cannot deadlock either.
    if (__atomic_exchange_n(&vt_console_busy, 1, __ATOMIC_SEQ_CST)) return;
    unsigned n = unsigned(fg_console);
    // message_console counts from 1, and 0 means the console in front: 3 selects index 2. A number
    // whose console is not allocated also falls back to the one in front.
    if (message_console && vc_is_allocated(unsigned(message_console - 1)))
        n = unsigned(message_console - 1);
    virtual_console* vc = vc_is_allocated(n) ? virtual_consoles[n] : nullptr;
    if (vc && vt_cons[n]->vc_mode == 0) {
        if (n == unsigned(fg_console)) vc_hide_cursor(vc);
        // Printable bytes go straight into the buffer, no translation and no sequences; each
        // run of them on one row is drawn at once.
        const u16* run = nullptr;
        unsigned run_x = 0;
        int len = 0;
        // Cells enter the buffer one by one, but a run is drawn only here, at the current vc_y. It
        // must therefore be flushed before anything changes the row, or it would be drawn on the
        // wrong one.
        auto flush = [&] {
            if (len && vc_is_visible(vc)) vc->vc_sw->con_putcs(vc, run, len, int(vc->vc_y), int(run_x));
            len = 0;
        };
        auto carriage_return = [&] {
            vc->vc_pos -= vc->vc_x << 1;
            vc->vc_x = 0;
            vc->vc_need_wrap = 0;
        };
        for (unsigned i = 0; i < count; i++) {
            u8 c = u8(b[i]);
            if (c == 8) {
                flush();
                // In column 0 a backspace does not move, so vc_pos cannot slip back into the row
                // above.
                if (vc->vc_x) {
                    vc->vc_x--;
                    vc->vc_pos -= 2;
                }
                vc->vc_need_wrap = 0;
                continue;
            }
            // A line feed also returns to column 0, so kernel text needs no carriage return of its
            // own.
            if (c == 10 || c == 13) {
                flush();
                if (c == 10) vc_line_feed(vc);
                carriage_return();
                continue;
            }
            if (vc->vc_need_wrap) {
                flush();
                vc_line_feed(vc);
                carriage_return();
            }
            *reinterpret_cast<u16*>(vc->vc_pos) = u16((vc->vc_attr << 8) + c);
            if (!len) {
                run = reinterpret_cast<u16*>(vc->vc_pos);
                run_x = vc->vc_x;
            }
            len++;
            // Filling the last column only notes that a wrap is due. A message of exactly 80
            // characters on an 80-column row followed by a line feed thus moves down one row, not
            // two.
            if (vc->vc_x == vc->vc_cols - 1) {
                vc->vc_need_wrap = 1;
            } else {
                vc->vc_x++;
                vc->vc_pos += 2;
            }
        }
        flush();
        vc_show_cursor(vc);
    }
    __atomic_store_n(&vt_console_busy, 0, __ATOMIC_SEQ_CST);
}

namespace {

// Minors count from 1. An index above 0 is used as the minor itself; otherwise the console in
// front is named, so fg_console 0 gives minor 1.
u16 vt_console_tty_device(console* c) { return mkdev(4, c->index > 0 ? unsigned(c->index) : unsigned(fg_console) + 1); }

constinit console vt_console = {
    "tty", vt_console_write, nullptr, vt_console_tty_device, nullptr, nullptr,
    CONSOLE_REPLAY_LOG, -1, 0, nullptr,
};

}

extern "C" void vc_register_lines() {
    for (int i = 0; i < vt_tty_driver.num; i++)
        tty_register_devfs(&vt_tty_driver, 8, unsigned(vt_tty_driver.minor_start + i));
}

extern "C" void __init vc_boot_init() {
    const char* display = default_console_switch ? default_console_switch->con_startup() : nullptr;
    // Without a display nothing is registered and console_printable stays 0, so vt_console_write
    // does nothing if called.
    if (!display) {
        fg_console = 0;
        return;
    }
    tty_driver& d = vt_tty_driver;
    memset(&d, 0, sizeof d);
    d.magic = TTY_DRIVER_MAGIC;
    d.name = "vc/%d";
    d.name_base = 1;
    d.major = 4;
    d.minor_start = 1;
    d.num = MAX_NR_CONSOLES;
    d.type = TTY_DRIVER_TYPE_CONSOLE;
    d.init_termios = tty_std_termios;
    d.flags = TDF_RESET_TERMIOS | TDF_REAL_RAW | TDF_NO_DEVFS;
    d.refcount = &vt_tty_refcount;
    d.table = vt_tty_table;
    d.termios = vt_termios_table;
    d.termios_locked = vt_locked_termios_table;
    d.open = vt_tty_open;
    d.close = vt_tty_close;
    d.write = vt_tty_write;
    d.put_char = vt_tty_put_char;
    d.flush_chars = vt_tty_flush_chars;
    d.write_room = vt_tty_write_room;
    d.chars_in_buffer = vt_tty_chars_in_buffer;
    d.throttle = vt_tty_throttle;
    d.unthrottle = vt_tty_unthrottle;
    d.ioctl = vt_tty_ioctl;
    d.stop = vt_tty_stop;
    d.start = vt_tty_start;
    if (tty_register_driver(&d)) panic("Couldn't register console driver\n");
    console_blank_timer_start();

    // Console 0 lives in boot memory for good. vc_kmalloced stays 0 for its first buffer, so a
    // later vc_resize replaces that buffer without freeing it.
    auto* vc = static_cast<virtual_console*>(bootmem_alloc(sizeof(virtual_console), 32, 0x40000000));
    auto* vt = static_cast<vt_state*>(bootmem_alloc(sizeof(vt_state), 32, 0x40000000));
    memset(vc, 0, sizeof *vc);
    memset(vt, 0, sizeof *vt);
    virtual_consoles[0] = vc;
    vt_cons[0] = vt;
    vc_bind_driver(0, 1);
    vc->vc_screenbuf = static_cast<u16*>(bootmem_alloc(vc->vc_screenbuf_size, 32, 0x40000000));
    // A driver with con_save_screen still has a picture to hand over, so the buffer is not cleared
    // in that case.
    vc_setup(0, vc->vc_rows, vc->vc_cols, !vc->vc_sw->con_save_screen);
    fg_console = 0;
    display_foreground = vc;
    // vc_setup ran before this console was the one in front. The origin is worked out again now,
    // so that the driver's con_set_origin gets its say before the screen is saved and the cursor
    // placed.
    vc_set_origin(0);
    if (vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
    vc_goto(vc, int(vc->vc_x), int(vc->vc_y));
    vc_erase_display(vc, 0);
    vc_redraw_or_switch(vc, 0);
    printk("Console: %s %s %dx%d", vc->vc_can_do_color ? "colour" : "mono", display, vc->vc_cols,
           vc->vc_rows);
    // vt_console_write returns at once until this is set, so it has to come before
    // register_console.
    console_printable = 1;
    printk("\n");
    register_console(&vt_console);
}

EXPORT_SYMBOL(vc_resize);
EXPORT_SYMBOL(fg_console);
EXPORT_SYMBOL(color_table);
