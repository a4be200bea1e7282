// Virtual-terminal control: the console tty's ioctls for tones, display mode, character and
// colour maps, allocation, sizes and the switch protocol with its controlling process, and
// the console-control handler of the tty core.
#include <tavek/console_struct.h>
#include <tavek/keyboard.h>
#include <tavek/selection.h>
#include <tavek/tty.h>
#include <tavek/vt.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/capability.h>
#include <tavek/console.h>
#include <tavek/interrupt.h>
#include "drivers/char/ioctl_arg.h"

namespace {

// Answers the console tty's ioctls and carries out console switches. vt_request_switch moves at
// once unless the console in front has vt_mode.mode 1; then its recorded process is signalled, the
// target waits in vt_newvt, and the switch goes on when command 0x5605 brings the answer to
// release_display. Both paths end in vt_finish_switch, which redraws, signals the process of the
// console coming in and wakes the sleepers in vt_wait_for_console. Font commands are turned into
// one request form for console_font_request, and unlisted commands go to vt_keyboard_ioctl.
constinit wait_queue_head vt_activate_wait = WAIT_QUEUE_HEAD_INIT(vt_activate_wait);
u8 vt_switch_locked;

constexpr int CLOCK_TICK_RATE = 1193180;

bool superuser() {
    if (current->euid != 0) return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

bool allowed(tty* t) { return vt_ioctl_allowed(t); }

// Console n has minor n + 1, but the driver's table is indexed from 0, hence the two different
// numbers.
bool line_open(unsigned n) {
    tty_driver* d = tty_driver_lookup(mkdev(4, n + 1));
    if (!d || !d->table) return false;
    tty* line = d->table[n];
    return line && line->count;
}

void mode_change(int old_mode, unsigned n) {
    if (vt_cons[n]->vc_mode == old_mode) return;
    if (vt_cons[n]->vc_mode == 0) unblank_screen();
    else console_blank_now(1);
}

void vt_finish_switch(unsigned n) {
    previous_console = fg_console;
    // The outgoing mode is read before the redraw brings console n to the front, since fg_console
    // may name another console afterwards.
    int old_mode = vc_is_allocated(unsigned(fg_console)) ? vt_cons[fg_console]->vc_mode : 0;
    vc_redraw_or_switch(virtual_consoles[n], 1);
    mode_change(old_mode, n);
    vt_state* vt = vt_cons[n];
    if (vt->vt_mode.mode == 1) {
        // If the recorded process cannot be signalled, the console drops back to its defaults, so
        // later switches away from it no longer wait for an answer.
        if (kill_recorded_process(vt->vt_pid, vt->vt_pid_start, vt->vt_mode.acqsig) != 0) {
            vt_reset_state(n);
            mode_change(old_mode, n);
        }
    }
    wake_up_all(&vt_activate_wait);
}

int vt_wait_for_console(unsigned n) {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&vt_activate_wait, &wait);
    int r = 0;
    for (;;) {
        // The state is set before the test. A wake-up that comes between the test and schedule()
        // then makes the task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (unsigned(fg_console) == n) break;
        if (current->signal_pending) {
            r = -EINTR;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    // The queue entry lives in this stack frame, so it must be unlinked on every way out,
    // including -EINTR.
    remove_wait_queue(&vt_activate_wait, &wait);
    return r;
}

// Takes the controlling process's answer. While a switch is pending, 0 refuses it and any other
// value lets it go ahead; with none pending, only 2 is accepted, and it changes nothing.
int release_display(unsigned n, unsigned long arg) {
    vt_state* vt = vt_cons[n];
    if (vt->vt_mode.mode != 1) return -EINVAL;
    if (vt->vt_newvt >= 0) {
        int target = vt->vt_newvt;
        // Cleared before the answer is acted on, so a second answer finds nothing pending.
        vt->vt_newvt = -1;
        if (arg == 0) return 0;
        // The target may have been freed while the process was making up its mind; vc_create
        // returns 0 if it is still there.
        int r = vc_create(unsigned(target));
        if (r) return r;
        acquire_console_sem();
        vt_finish_switch(unsigned(target));
        console_sem_release();
        return 0;
    }
    return arg == 2 ? 0 : -EINVAL;
}

bool console_busy(unsigned n) { return line_open(n) || int(n) == fg_console; }

struct unimap_desc {
    u16 entry_ct;
    u16 unused;
    u32 entries;
};
// The structure is copied whole from the caller, so its size is part of the interface; the check
// stops a build in which padding would change it.
static_assert(sizeof(unimap_desc) == 8);

struct vt_sizes {
    u16 rows, cols, scrollsize;
};

struct vt_stat {
    u16 v_active, v_signal, v_state;
};

struct console_font_desc {
    u16 charcount, charheight;
    u8* chardata;
};
static_assert(sizeof(console_font_desc) == 8 && sizeof(console_font_op) == 24);

// The older calls carry no width, so it is fixed at 8. The 0x80000000 flag marks them for
// console_font_request, which then accepts a height of 0 and finds it from the glyph data.
int old_font_request(unsigned n, u32 op, u32 flags, u32 height, u32 count, unsigned long data) {
    console_font_op f = {.op = op, .flags = 0x80000000u | flags, .width = 8, .height = height,
                         .charcount = count, .data = reinterpret_cast<u8*>(data)};
    return console_font_request(n, &f);
}

int font_desc_request(unsigned n, bool set, unsigned long arg) {
    console_font_desc d;
    if (ioctl_get(d, arg)) return -EFAULT;
    console_font_op f = {.op = set ? FONT_OP_SET : FONT_OP_GET, .flags = 0x80000000u,
                         .width = 8, .height = d.charheight, .charcount = d.charcount,
                         .data = d.chardata};
    int r = console_font_request(n, &f);
    if (r || set) return r;
    d.charheight = u16(f.height);
    d.charcount = u16(f.charcount);
    return ioctl_put(d, arg);
}

int font_op_request(unsigned n, tty* t, unsigned long arg) {
    console_font_op f;
    if (ioctl_get(f, arg)) return -EFAULT;
    // Which operation is wanted is known only after the copy, so permission is checked here and
    // not in the ioctl switch. Reading a font is open to any caller.
    if (f.op != FONT_OP_GET && !allowed(t)) return -EPERM;
    int r = console_font_request(n, &f);
    if (r) return r;
    return ioctl_put(f, arg);
}

struct vt_consize {
    u16 rows, cols, vlin, clin, vcol, ccol;
};
static_assert(sizeof(vt_consize) == 12);

// Sizes in pixel terms: each given cell dimension must agree with a given text dimension, or
// yields it.
int resize_by_pixels(unsigned long arg) {
    vt_consize s;
    if (ioctl_get(s, arg)) return -EFAULT;
    unsigned rows = s.rows, cols = s.cols, vlin = s.vlin ? s.vlin : video_scan_lines;
    // With 400 lines and a cell height of 16 there are 25 rows: a given 25 passes, 0 becomes 25
    // and 30 is refused. A missing line count is replaced by the last one set.
    if (s.clin) {
        if (rows && rows != vlin / s.clin) return -EINVAL;
        rows = vlin / s.clin;
    }
    if (s.vcol && s.ccol) {
        if (cols && cols != unsigned(s.vcol / s.ccol)) return -EINVAL;
        cols = s.vcol / s.ccol;
    }
    if (s.clin > 32) return -EINVAL;
    // The display's figures change only with a size the consoles took.
    int r = vc_resize(rows, cols, 0, MAX_NR_CONSOLES - 1);
    if (r) return r;
    if (s.vlin) video_scan_lines = s.vlin;
    if (s.clin) video_font_height = s.clin;
    return 0;
}

}

// The tone routine; the platform set-up installs its own before the consoles start.
extern "C" constinit void (*kd_mksound)(unsigned int, unsigned int) = nullptr;

// The display's height in pixel lines and its glyphs' height, as last set; 0 until then.
extern "C" constinit unsigned video_scan_lines = 0;
extern "C" constinit unsigned video_font_height = 0;

// The terminal's own process is tested first, so superuser() marks PF_SUPERPRIV only when the
// privilege was really needed.
extern "C" int vt_ioctl_allowed(tty* t) { return current->tty == t || superuser(); }

extern "C" void vt_reset_state(unsigned n) {
    vt_state* vt = vt_cons[n];
    vt->vc_mode = 0;
    vt->vt_mode = {};
    vt->vt_pid = -1;
    vt->vt_pid_start = 0;
    // Console 0 is a valid target, so "no switch pending" has to be -1.
    vt->vt_newvt = -1;
    console_keyboards[n].kbdmode = VC_XLATE;
    if (!in_interrupt() && virtual_consoles[n]) vc_reset_palette(virtual_consoles[n]);
}

extern "C" void vt_request_switch(unsigned n) {
    if (int(n) == fg_console || vt_switch_locked || !vc_is_allocated(n)) return;
    vt_state* fg = vt_cons[fg_console];
    if (fg->vt_mode.mode == 1) {
        // A delivered signal only starts the switch: the target is noted and the display stays put
        // until the process answers. A further request in the meantime signals again and replaces
        // the target. If the signal fails, the console is reset and the switch goes on at once.
        if (kill_recorded_process(fg->vt_pid, fg->vt_pid_start, fg->vt_mode.relsig) == 0) {
            fg->vt_newvt = int(n);
            return;
        }
        vt_reset_state(unsigned(fg_console));
    }
    // In this mode without a controlling process there is nobody to ask, so the request is
    // dropped.
    if (fg->vc_mode == 1) return;
    vt_finish_switch(n);
}

extern "C" int vt_tty_ioctl(tty* t, file*, unsigned cmd, unsigned long arg) {
    vt_state* vt = static_cast<vt_state*>(t->driver_data);
    if (!vt || !vc_is_allocated(unsigned(vt->vc_num))) return -ENOIOCTLCMD;
    unsigned n = unsigned(vt->vc_num);
    switch (cmd) {
    case 0x4b2f:
        if (!allowed(t)) return -EPERM;
        // The argument divides the clock: 1193 gives a tone of 1000, and 0 is passed on as 0
        // instead of being divided by.
        if (kd_mksound) kd_mksound(arg ? unsigned(CLOCK_TICK_RATE / arg) : 0, 0);
        return 0;
    case 0x4b30: {
        if (!allowed(t)) return -EPERM;
        // Dividing by 655360 takes the upper 16 bits and a tenth of them: an upper half of 200
        // gives 20 ticks. An upper half below 10 gives no ticks, and the tone is then 0 whatever
        // the lower half says.
        unsigned ticks = unsigned(arg / 655360);
        unsigned count = ticks ? unsigned(arg & 0xffff) : 0;
        if (kd_mksound) kd_mksound(count ? unsigned(CLOCK_TICK_RATE) / count : 0, ticks);
        return 0;
    }
    case 0x4b33: {
        u8 type = 2;
        return ioctl_put(type, arg);
    }
    case 0x4b3a: {
        if (!allowed(t)) return -EPERM;
        u8 mode;
        if (arg == 0 || arg == 2 || arg == 3) mode = 0;
        else if (arg == 1) mode = 1;
        else return -EINVAL;
        if (vt->vc_mode == mode) return 0;
        vt->vc_mode = mode;
        // Only the console in front touches the display now; for the others the new mode takes
        // effect through mode_change when they are switched to.
        if (int(n) == fg_console) {
            if (mode) console_blank_now(1);
            else unblank_screen();
        }
        return 0;
    }
    case 0x4b3b: {
        int mode = vt->vc_mode;
        return ioctl_put(mode, arg);
    }
    case 0x4b3c:
    case 0x4b3d: return -EINVAL;
    case 0x4b40: return console_get_byte_map(reinterpret_cast<u8*>(arg));
    case 0x4b41:
        if (!allowed(t)) return -EPERM;
        return console_set_byte_map(reinterpret_cast<const u8*>(arg));
    case 0x4b66:
    case 0x4b67: {
        if (cmd == 0x4b67 && !allowed(t)) return -EPERM;
        unimap_desc d;
        if (ioctl_get(d, arg)) return -EFAULT;
        auto* entries = reinterpret_cast<unipair*>(d.entries);
        // Each entry takes 4 bytes, and a 16-bit count keeps the product at 262140 or less, so it
        // cannot overflow.
        if (entries && !user_range_ok(entries, unsigned(d.entry_ct) * 4)) return -EFAULT;
        if (cmd == 0x4b66)
            return unicode_map_get(n, d.entry_ct, reinterpret_cast<u16*>(arg), entries);
        return unicode_map_set(n, d.entry_ct, entries);
    }
    case 0x4b68: {
        if (!allowed(t)) return -EPERM;
        u16 advice[3];
        if (ioctl_get(advice, arg)) return -EFAULT;
        return unicode_map_clear(n);
    }
    case 0x4b69: return console_get_unicode_screen_map(reinterpret_cast<u16*>(arg));
    case 0x4b6a:
        if (!allowed(t)) return -EPERM;
        return console_set_unicode_screen_map(reinterpret_cast<const u16*>(arg));
    // Fonts and unicode maps are the caller's console's own: a user of a background console
    // must not change the one in front.
    case 0x4b60: return old_font_request(n, FONT_OP_GET, 0, 32, 256, arg);
    case 0x4b61:
        if (!allowed(t)) return -EPERM;
        // Height 0 asks for the height to be found from the lowest row that any glyph uses.
        return old_font_request(n, FONT_OP_SET, 1, 0, 256, arg);
    case 0x4b6b: return font_desc_request(n, false, arg);
    case 0x4b6c:
        if (!allowed(t)) return -EPERM;
        return font_desc_request(n, true, arg);
    case 0x4b6d: {
        if (!allowed(t)) return -EPERM;
        console_font_op f = {.op = FONT_OP_SET_DEFAULT};
        int r = console_font_request(n, &f);
        if (r) return r;
        unicode_map_set_default(n);
        return 0;
    }
    case 0x4b72: return font_op_request(n, t, arg);
    case 0x4b70: return console_get_colour_map(reinterpret_cast<u8*>(arg));
    case 0x4b71:  // the palette every console starts from and is reset to
        if (!allowed(t) || !capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
        return console_set_colour_map(reinterpret_cast<const u8*>(arg));
    case 0x5600: {
        int i = 0;
        while (i < MAX_NR_CONSOLES && line_open(unsigned(i))) i++;
        // Answers count from 1, so 1 means console 0 is not open; 255 means that every line is.
        int answer = i < MAX_NR_CONSOLES ? i + 1 : 255;
        return ioctl_put(answer, arg);
    }
    case 0x5601: return ioctl_put(vt->vt_mode, arg);
    case 0x5602: {
        if (!allowed(t)) return -EPERM;
        vt_mode m;
        if (ioctl_get(m, arg)) return -EFAULT;
        if (m.mode > 1) return -EINVAL;
        if (m.relsig < 0 || m.relsig > 64 || m.acqsig < 0 || m.acqsig > 64) return -EINVAL;
        m.frsig = 0;
        acquire_console_sem();
        vt->vt_mode = m;
        vt->vt_pid = current->pid;
        // The start time is kept beside the pid so that a later process given the same pid is not
        // taken for this one.
        vt->vt_pid_start = current->start_time;
        vt->vt_newvt = -1;
        console_sem_release();
        return 0;
    }
    case 0x5603: {
        vt_stat st = {u16(fg_console + 1), 0, 1};
        // Bit 0 is set from the start and console i has bit i + 1, so 16 bits hold 15 consoles:
        // with consoles 0 and 2 open the answer is 1 + 2 + 8 = 11.
        for (unsigned i = 0; i < 15; i++)
            if (line_open(i)) st.v_state |= u16(1u << (i + 1));
        return ioctl_put(st, arg);
    }
    case 0x5605:
        if (!allowed(t)) return -EPERM;
        return release_display(n, arg);
    case 0x5606: {
        if (!allowed(t)) return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES) return -ENXIO;
        int r = vc_create(unsigned(arg - 1));
        if (r) return r;
        console_request_switch(int(arg - 1));
        return 0;
    }
    case 0x5607:
        if (!allowed(t)) return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES) return -ENXIO;
        return vt_wait_for_console(unsigned(arg - 1));
    case 0x5608:
        if (!allowed(t)) return -EPERM;
        if (arg > MAX_NR_CONSOLES) return -ENXIO;
        // Zero frees every console that is neither open nor in front, and skips console 0.
        if (arg == 0) {
            for (unsigned i = 1; i < MAX_NR_CONSOLES; i++)
                if (vc_is_allocated(i) && !console_busy(i)) vc_destroy(i);
            return 0;
        }
        if (console_busy(unsigned(arg - 1))) return -EBUSY;
        // Console 0 is never freed here, yet the caller is told of success if it is not busy.
        if (arg != 1) vc_destroy(unsigned(arg - 1));
        return 0;
    case 0x5609: {
        if (!allowed(t)) return -EPERM;
        vt_sizes s;
        if (ioctl_get(s, arg)) return -EFAULT;
        return vc_resize(s.rows, s.cols, 0, MAX_NR_CONSOLES - 1);
    }
    case 0x560a:
        if (!allowed(t)) return -EPERM;
        return resize_by_pixels(arg);
    case 0x560b:
        if (!superuser()) return -EPERM;
        vt_switch_locked = 1;
        return 0;
    case 0x560c:
        if (!superuser()) return -EPERM;
        vt_switch_locked = 0;
        return 0;
    default: return vt_keyboard_ioctl(t, n, cmd, arg);
    }
}

extern "C" int console_control_ioctl(tty* t, unsigned long arg) {
    if (t->driver.type != TTY_DRIVER_TYPE_CONSOLE) return -EINVAL;
    if (current->tty != t && !capable(CAP_SYS_ADMIN)) return -EPERM;
    u8 code;
    // The first byte picks the operation; the operations that read a further byte find it at arg +
    // 1.
    if (ioctl_get(code, arg)) return -EFAULT;
    switch (code) {
    case 2: {
        acquire_console_sem();
        int result = set_selection(arg, t, 1);
        console_sem_release();
        return result;
    }
    case 3: return paste_selection(t);
    case 4: unblank_screen(); return 0;
    case 5: return selection_load_word_table(arg);
    case 6: return ioctl_put(u8(key_modifier_mask), arg);
    case 7: return ioctl_put(u8(vc_mouse_report_mode()), arg);
    case 10: {
        u8 level;
        if (ioctl_get(level, arg + 1)) return 0;
        // Levels 0 to 3 are kept and anything higher becomes 0.
        blank_level = level < 4 ? level : 0;
        return 0;
    }
    case 11: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        u8 target;
        if (ioctl_get(target, arg + 1)) return -EFAULT;
        // Stored without a range check, since vt_console_write falls back to the console in front
        // when the number names none. 0 asks for that console outright.
        message_console = target;
        return 0;
    }
    // Counts from 0, unlike v_active in the 0x5603 answer, which counts from 1.
    case 12: return fg_console;
    default: return -EINVAL;
    }
}
