// Console drivers and the display: binding drawing drivers to consoles, bringing a console
// to the front, the deferred console work, blanking and the palette.
#include <tavek/console_struct.h>
#include <tavek/keyboard.h>
#include <tavek/interrupt.h>
#include <tavek/selection.h>
#include <tavek/tty.h>
#include <tavek/vt.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/console.h>
#include <tavek/keventd.h>
#include <tavek/timer.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

extern "C" {
// Zero-based number of the console the deferred work is to bring forward, or -1 for none. A second
// request made before the work runs replaces the first.
constinit int requested_console = -1;
constinit int console_poke_pending = 0;
// Signed sum of the lines to scroll, back being negative: 10 back then 4 forward leaves -6, which
// reaches the driver as one call.
constinit int scroll_delta = 0;
// Zero while the screen is lit, otherwise the blanked console's number plus one, so that console 0
// still reads as blanked.
constinit int screen_blanked = 0;
// In jiffies; zero means the screen is not blanked by the timer.
constinit int blank_interval = 10 * 60 * HZ;
constinit int powerdown_interval = 0;
constinit int blank_level = 0;
constinit int previous_console = 0;
constinit int (*console_blank_hook)(int) = nullptr;
}

namespace {

void console_deferred_work(void*);
constinit task_queue_entry console_deferred_task = {{nullptr, nullptr}, 0, console_deferred_work,
                                                    nullptr};
constinit kernel_timer blank_timer = {};

void blank_timer_routine(unsigned long);
void powerdown_timer_routine(unsigned long);
void unblank_timer_routine(unsigned long) { unblank_screen(); }

// One timer serves blanking, powerdown and unblanking, so arming it for one purpose cancels
// whichever was pending. It must be off the timer list before its function and expiry change.
void blank_timer_arm(void (*routine)(unsigned long), unsigned long delay) {
    del_timer(&blank_timer);
    blank_timer.function = routine;
    blank_timer.expires = jiffies + delay;
    add_timer(&blank_timer);
}

// Does nothing if already blanked, so the saved screen and the timer are not disturbed twice.
void console_blank(int from_timer, int entering_gfx) {
    if (screen_blanked) return;
    unsigned f = unsigned(fg_console);
    if (!vc_is_allocated(f)) return;
    virtual_console* vc = virtual_consoles[f];
    // Entering graphics passes -1 to the driver and skips the powerdown timer and the blank hook.
    if (entering_gfx) {
        vc_hide_cursor(vc);
        if (vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
        vc->vc_sw->con_blank(vc, -1);
        screen_blanked = int(f) + 1;
        vc_set_origin(f);
        return;
    }
    // A console in graphics mode is only marked as blanked; its driver is not called, since the
    // display's contents are not text cells.
    if (vt_cons[f]->vc_mode != 0) {
        screen_blanked = int(f) + 1;
        return;
    }
    vc_hide_cursor(vc);
    if (!from_timer) del_timer(&blank_timer);
    if (powerdown_interval) {
        blank_timer_arm(powerdown_timer_routine, unsigned(powerdown_interval));
    } else {
        // The function changes but nothing is armed: with no powerdown interval the timer stays
        // idle until console_poke or unblank_screen arms it.
        blank_timer.function = unblank_timer_routine;
    }
    if (vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
    int i = vc->vc_sw->con_blank(vc, 1);
    screen_blanked = int(f) + 1;
    // A nonzero result from con_blank means the origin has to be set again.
    if (i) vc_set_origin(f);
    // A hook that returns nonzero has done the deeper blanking itself, so the driver's own level
    // is skipped.
    if (console_blank_hook && console_blank_hook(1)) return;
    // Driver levels are one above blank_level: a blank_level of 1 asks con_blank for 2.
    if (blank_level) vc->vc_sw->con_blank(vc, blank_level + 1);
}

void blank_timer_routine(unsigned long) { console_blank(1, 0); }

// Second stage after console_blank. Level 0 deepens to 2, levels 1 and 2 to 4; at 3 console_blank
// has already asked for 4, so nothing is left to do.
void powerdown_timer_routine(unsigned long) {
    blank_timer.function = unblank_timer_routine;
    unsigned f = unsigned(fg_console);
    if (!vc_is_allocated(f)) return;
    virtual_console* vc = virtual_consoles[f];
    if (blank_level == 0) vc->vc_sw->con_blank(vc, 2);
    else if (blank_level < 3) vc->vc_sw->con_blank(vc, 4);
}

// Carries out what other contexts only recorded, under the console semaphore. The switch comes
// first, so the poke and the scroll act on whichever console is in front after it.
void console_deferred_work(void*) {
    acquire_console_sem();
    if (requested_console >= 0) {
        int n = requested_console;
        if (n != fg_console && vc_is_allocated(unsigned(n))) {
            vc_hide_cursor(virtual_consoles[fg_console]);
            vt_request_switch(unsigned(n));
        }
        // Cleared even when the console was unallocated or already in front, so a refused request
        // is not tried again later.
        requested_console = -1;
    }
    if (console_poke_pending) {
        console_poke_pending = 0;
        console_poke();
    }
    if (scroll_delta) {
        if (vc_is_allocated(unsigned(fg_console)) && vt_cons[fg_console]->vc_mode == 0) {
            virtual_console* vc = virtual_consoles[fg_console];
            selection_clear();  // the highlight is on the cells that scroll away
            vc->vc_sw->con_scrolldelta(vc, scroll_delta);
        }
        // Dropped even if no scrolling happened, so lines gathered in graphics mode don't move the
        // text screen later.
        scroll_delta = 0;
    }
    console_sem_release();
}

}

// Keeps each cell's character, including the ninth glyph bit when vc_hi_font_mask is set, and
// takes the rest from the erase character. With mask 0x100 and erase character 0x0720, cell 0x1741
// becomes 0x0741.
extern "C" void vc_reset_cell_attributes(virtual_console* vc) {
    u16* p = reinterpret_cast<u16*>(vc->vc_origin);
    u16 keep = u16(0x00ff | vc->vc_hi_font_mask);
    for (unsigned i = 0; i < vc->vc_rows * vc->vc_cols; i++)
        p[i] = u16((p[i] & keep) | (vc->vc_video_erase_char & ~keep));
}

// Binds the driver to consoles first to last, zero-based and inclusive; numbers outside the table
// are skipped. A driver whose con_startup returns null changes nothing.
extern "C" void take_over_console(const console_switch* driver, int first, int last,
                                  int make_default) {
    const char* desc = driver->con_startup();
    if (!desc) return;
    if (make_default) default_console_switch = driver;
    int changed = -1;
    for (int i = first; i <= last && i < MAX_NR_CONSOLES; i++) {
        if (i < 0) continue;
        console_driver_map[i] = driver;
        if (!vc_is_allocated(unsigned(i)) || !virtual_consoles[i]->vc_sw) continue;
        virtual_console* vc = virtual_consoles[i];
        // The old driver must save the screen before con_deinit, while it is still bound.
        if (vc_is_visible(vc) && vc->vc_sw->con_save_screen) vc->vc_sw->con_save_screen(vc);
        unsigned old_colour = vc->vc_can_do_color;
        vc->vc_sw->con_deinit(vc);
        vc_bind_driver(unsigned(i), 0);
        vc_update_attributes(vc);
        // Attribute bits mean different things in colour and mono, so old cells are rewritten when
        // that ability changes.
        if (old_colour != vc->vc_can_do_color) vc_reset_cell_attributes(vc);
        if (vc_is_visible(vc)) vc_redraw_or_switch(vc, 0);
        changed = i;
    }
    printk("Console: switching ");
    if (!make_default) printk("consoles %d-%d ", first + 1, last + 1);
    if (changed >= 0) {
        virtual_console* vc = virtual_consoles[changed];
        printk("to %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", desc, vc->vc_cols,
               vc->vc_rows);
    } else {
        printk("to %s\n", desc);
    }
}

// Clears map entries only; a console already bound keeps its vc_sw.
extern "C" void give_up_console(const console_switch* driver) {
    for (auto& d : console_driver_map)
        if (d == driver) d = nullptr;
}

// With is_switch set, makes vc the foreground console and draws it if needed; otherwise just
// redraws it in place.
extern "C" void vc_redraw_or_switch(virtual_console* vc, int is_switch) {
    if (!vc) return;
    unsigned n = vc->vc_num;
    bool redraw = true;
    if (is_switch) {
        if (vc_is_allocated(unsigned(fg_console))) vc_hide_cursor(virtual_consoles[fg_console]);
        if (int(n) != fg_console) {
            // The slot names the console its display is showing. It can be empty, and then the
            // foreground console stands in as the old one.
            virtual_console* old = *vc->vc_display_fg;
            if (!old) old = virtual_consoles[fg_console];
            *vc->vc_display_fg = vc;
            previous_console = fg_console;
            fg_console = int(n);
            // Asked after the slot changed: only a console that has really left the screen is
            // saved and has its origin moved.
            if (old && !vc_is_visible(old)) {
                if (old->vc_sw->con_save_screen) old->vc_sw->con_save_screen(old);
                vc_set_origin(old->vc_num);
            }
            // If vc was already showing on its own display, only the foreground number changes and
            // no redraw is needed.
            redraw = old != vc;
        }
    } else {
        vc_hide_cursor(vc);
    }
    if (redraw) {
        vc_set_origin(n);
        int update = vc->vc_sw->con_switch(vc);
        vc_load_palette(vc);
        // The driver returns nonzero when the cells still have to be drawn. The buffer size is in
        // bytes, two per cell.
        if (update && vt_cons[n]->vc_mode == 0)
            vc_draw_region(vc, reinterpret_cast<u16*>(vc->vc_origin), int(vc->vc_screenbuf_size / 2));
    }
    vc_show_cursor(vc);
    if (is_switch) {
        tasklet_schedule(&keyboard_tasklet);
        recompute_shift_state();
    }
}

extern "C" void console_schedule_deferred() { schedule_task(&console_deferred_task); }

// Zero lines means half a screen: 12 on a 25-row console.
extern "C" void console_scroll_back(int lines) {
    if (!lines && vc_is_allocated(unsigned(fg_console))) lines = int(virtual_consoles[fg_console]->vc_rows / 2);
    scroll_delta -= lines;
    console_schedule_deferred();
}

extern "C" void console_scroll_forward(int lines) {
    if (!lines && vc_is_allocated(unsigned(fg_console))) lines = int(virtual_consoles[fg_console]->vc_rows / 2);
    scroll_delta += lines;
    console_schedule_deferred();
}

// Only records and queues, so it can be called with the console semaphore held. The deferred work
// ignores a negative or unallocated number.
extern "C" void console_request_switch(int n) {
    requested_console = n;
    schedule_task(&console_deferred_task);
}

extern "C" void console_blank_now(int entering_gfx) { console_blank(0, entering_gfx); }

extern "C" void unblank_screen() {
    if (!screen_blanked) return;
    unsigned f = unsigned(fg_console);
    if (!vc_is_allocated(f)) {
        printk("unblank_screen: tty %d not allocated ??\n", f + 1);
        return;
    }
    virtual_console* vc = virtual_consoles[f];
    // In graphics mode the screen stays marked as blanked and the timer is left alone.
    if (vt_cons[f]->vc_mode != 0) return;
    del_timer(&blank_timer);
    blank_timer.function = blank_timer_routine;
    if (blank_interval) blank_timer_arm(blank_timer_routine, unsigned(blank_interval));
    screen_blanked = 0;
    if (console_blank_hook) console_blank_hook(0);
    vc_load_palette(vc);
    // A nonzero result means the driver could not bring the picture back itself, so everything is
    // redrawn.
    if (vc->vc_sw->con_blank(vc, 0)) vc_redraw_or_switch(vc, 0);
    vc_show_cursor(vc);
}

// Restarts the idle countdown. In graphics mode the timer stays off; on a blanked screen a zero
// delay makes the timer do the unblanking instead of this caller.
extern "C" void console_poke() {
    del_timer(&blank_timer);
    unsigned f = unsigned(fg_console);
    if (!vt_cons[f] || vt_cons[f]->vc_mode != 0) return;
    if (screen_blanked) blank_timer_arm(unblank_timer_routine, 0);
    else if (blank_interval) blank_timer_arm(blank_timer_routine, unsigned(blank_interval));
}

extern "C" void console_blank_timer_start() {
    init_timer(&blank_timer);
    blank_timer.function = blank_timer_routine;
    if (blank_interval) blank_timer_arm(blank_timer_routine, unsigned(blank_interval));
}

// A buffer that faults changes nothing.
extern "C" int console_set_colour_map(const u8* user) {
    u8 rgb[16][3];
    if (user_read_block(rgb, user, sizeof rgb)) return -EFAULT;
    for (int i = 0; i < 16; i++) {
        default_red[i] = rgb[i][0];
        default_grn[i] = rgb[i][1];
        default_blu[i] = rgb[i][2];
    }
    // Every allocated console goes back to the new defaults, losing colours set by its own escape
    // sequences.
    for (unsigned n = 0; n < MAX_NR_CONSOLES; n++)
        if (vc_is_allocated(n)) vc_reset_palette(virtual_consoles[n]);
    return 0;
}

// Reports the defaults, not the palette of any one console.
extern "C" int console_get_colour_map(u8* user) {
    u8 rgb[16][3];
    for (int i = 0; i < 16; i++) {
        rgb[i][0] = u8(default_red[i]);
        rgb[i][1] = u8(default_grn[i]);
        rgb[i][2] = u8(default_blu[i]);
    }
    return user_write_block(user, rgb, sizeof rgb) ? -EFAULT : 0;
}

EXPORT_SYMBOL(take_over_console);
EXPORT_SYMBOL(give_up_console);
EXPORT_SYMBOL(unblank_screen);
