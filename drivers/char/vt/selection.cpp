// Copy and paste on the foreground console: the region is shown inverted, the pointer by
// XORing one cell with the console's complement mask, and the text kept for pasting into a
// terminal's input as if typed.
#include <tavek/selection.h>
#include <tavek/console_struct.h>
#include <tavek/consolemap.h>
#include <tavek/vt.h>
#include <tavek/tty.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

extern "C" {
constinit int selection_console = 0;
constinit int selection_start = -1;
constinit int selection_end = 0;
}

namespace {

constinit u8* selection_buffer = nullptr;
constinit int selection_length = 0;

// The screen buffer the highlight was drawn in: a resize or a freed console leaves offsets
// that name cells of a buffer that is gone.
constinit const u16* selection_screen = nullptr;

// The marked pointer cell, the buffer it lies in, its value before marking and where it was
// drawn.
constinit u16* pointer_cell = nullptr;
constinit const u16* pointer_screen = nullptr;
constinit u16 pointer_old = 0, pointer_column = 0, pointer_row = 0;

// Digits, A-Z, a-z, the underscore and the bytes 192-255 but 215 and 247.
constinit u32 word_char_table[8] = {0x00000000, 0x03ff0000, 0x87fffffe, 0x07fffffe,
                                    0x00000000, 0x00000000, 0xff7fffff, 0xff7fffff};

enum : u16 { MODE_CHARS = 0, MODE_WORDS = 1, MODE_LINES = 2, MODE_POINTER = 3, MODE_CLEAR = 4,
             MODE_MOUSE_EVENT = 16 };

bool is_space(int c) { return c == ' '; }
bool in_word(int c) { return (word_char_table[(c >> 5) & 7] >> (c & 31)) & 1; }

virtual_console* selected() { return virtual_consoles[selection_console]; }
int row_size() { return int(selected()->vc_size_row); }
bool row_start(int p) { return p % row_size() == 0; }
bool row_end(int p) { return (p + 2) % row_size() == 0; }

void highlight(int first, int last) {
    selection_screen = selected()->vc_screenbuf;
    vc_invert_region(selected(), first, last - first + 2, 1);
}

bool highlight_still_drawn() {
    if (!vc_is_allocated(unsigned(selection_console))) return false;
    virtual_console* vc = selected();
    return vc->vc_screenbuf == selection_screen && unsigned(selection_end) < vc->vc_screenbuf_size;
}

// The five 16-bit values after the subcode byte, in the processor's order, not aligned.
int read_request(unsigned long arg, int from_user, u16 v[5]) {
    const void* src = reinterpret_cast<const void*>(arg + 1);
    if (!from_user) {
        memcpy(v, src, 10);
        return 0;
    }
    if (!user_range_ok(src, 10)) return -EFAULT;
    return user_read_block(v, src, 10) ? -EFAULT : 0;
}

// Stores the selected text; row ends with trailing blanks become one carriage return.
int fill_buffer() {
    int cells = (selection_end - selection_start) / 2 + 1;
    u8* buffer = static_cast<u8*>(kmalloc(size_t(cells), gfp_kernel));
    if (!buffer) {
        printk("<4>selection: kmalloc() failed\n");
        selection_clear();
        return -ENOMEM;
    }
    kfree(selection_buffer);
    selection_buffer = buffer;
    u8* bp = buffer;
    u8* last_text = buffer;
    for (int i = selection_start; i <= selection_end; i += 2) {
        *bp = u8(selection_char_at(i));
        if (!is_space(*bp++)) last_text = bp;
        if (row_end(i)) {
            if (last_text != bp) {
                bp = last_text;
                *bp++ = '\r';
            }
            last_text = bp;
        }
    }
    selection_length = int(bp - buffer);
    return 0;
}

}  // namespace

extern "C" int selection_char_at(int offset) {
    return glyph_to_char(selected(), vc_glyph_at(unsigned(selection_console), offset));
}

extern "C" void vc_invert_region(virtual_console* vc, int offset, int count, int viewed) {
    int cells = count / 2;
    if (cells <= 0) return;
    u16* start = viewed ? vc_cell_address(vc->vc_num, unsigned(offset) / 2, 1)
                        : reinterpret_cast<u16*>(vc->vc_origin) + offset / 2;
    if (vc->vc_sw->con_invert_region) {
        vc->vc_sw->con_invert_region(vc, start, cells);
    } else {
        u16* p = start;
        for (int k = 0; k < cells; k++, p++) {
            u16 a = *p;
            if (!vc->vc_can_do_color)
                a ^= 0x0800;
            else if (vc->vc_hi_font_mask == 0x100)
                a = u16((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
            else
                a = u16((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
            *p = a;
        }
    }
    if (vc_is_visible(vc)) vc_draw_region(vc, start, cells);
}

extern "C" void vc_toggle_pointer(virtual_console* vc, int offset) {
    if (pointer_cell && vc->vc_screenbuf == pointer_screen) {
        *pointer_cell = pointer_old;
        if (vc_is_visible(vc)) vc->vc_sw->con_putc(vc, pointer_old, pointer_row, pointer_column);
    }
    if (offset == -1) {
        pointer_cell = nullptr;
        return;
    }
    pointer_cell = vc_cell_address(vc->vc_num, unsigned(offset) / 2, 1);
    pointer_screen = vc->vc_screenbuf;
    pointer_old = *pointer_cell;
    u16 marked = u16(pointer_old ^ vc->vc_complement_mask);
    *pointer_cell = marked;
    if (vc_is_visible(vc)) {
        pointer_column = u16((offset / 2) % int(vc->vc_cols));
        pointer_row = u16((offset / 2) / int(vc->vc_cols));
        vc->vc_sw->con_putc(vc, marked, pointer_row, pointer_column);
    }
}

extern "C" void selection_clear() {
    if (!vc_is_allocated(unsigned(selection_console))) {
        pointer_cell = nullptr;
        selection_start = -1;
        return;
    }
    vc_toggle_pointer(selected(), -1);
    if (selection_start != -1) {
        if (highlight_still_drawn()) highlight(selection_start, selection_end);
        selection_start = -1;
    }
}

extern "C" int selection_load_word_table(unsigned long arg) {
    u32 table[8];
    if (user_read_block(table, reinterpret_cast<const void*>(arg + 4), sizeof table)) return -EFAULT;
    memcpy(word_char_table, table, sizeof table);
    return 0;
}

extern "C" int set_selection(unsigned long arg, tty* t, int from_user) {
    unblank_screen();
    console_poke();
    u16 v[5];
    if (int error = read_request(arg, from_user, v)) return error;
    virtual_console* fg = virtual_consoles[fg_console];
    // Counted from 1: a 0 wraps to 65535 and is clamped to the last column or row.
    u16 xs = u16(v[0] - 1), ys = u16(v[1] - 1), xe = u16(v[2] - 1), ye = u16(v[3] - 1);
    u16 mode = v[4];
    u16 last_col = u16(fg->vc_cols - 1), last_row = u16(fg->vc_rows - 1);
    if (xs > last_col) xs = last_col;
    if (xe > last_col) xe = last_col;
    if (ys > last_row) ys = last_row;
    if (ye > last_row) ye = last_row;
    int ps = ys * int(fg->vc_size_row) + 2 * xs;
    int pe = ye * int(fg->vc_size_row) + 2 * xe;

    if (mode == MODE_CLEAR) {
        selection_clear();
        return 0;
    }
    if (fg->vc_report_mouse && (mode & MODE_MOUSE_EVENT)) {
        vc_report_mouse(t, mode & 15, xs, ys);
        return 0;
    }
    if (ps > pe) {
        int swap = ps;
        ps = pe;
        pe = swap;
    }
    if (selection_console != fg_console) {
        selection_clear();
        selection_console = fg_console;
    }

    int new_start, new_end;
    switch (mode) {
    case MODE_CHARS:
        new_start = ps;
        new_end = pe;
        break;
    case MODE_WORDS: {
        bool space = is_space(selection_char_at(ps));
        for (new_start = ps;; ps -= 2) {
            int c = selection_char_at(ps);
            if (space ? !is_space(c) : !in_word(c)) break;
            new_start = ps;
            if (row_start(ps)) break;
        }
        space = is_space(selection_char_at(pe));
        for (new_end = pe;; pe += 2) {
            int c = selection_char_at(pe);
            if (space ? !is_space(c) : !in_word(c)) break;
            new_end = pe;
            if (row_end(pe)) break;
        }
        break;
    }
    case MODE_LINES:
        new_start = ps - ps % row_size();
        new_end = pe + row_size() - pe % row_size() - 2;
        break;
    case MODE_POINTER:
        vc_toggle_pointer(selected(), pe);
        return 0;
    default: return -EINVAL;
    }

    vc_toggle_pointer(selected(), -1);

    // A selection that ends in trailing blanks reaches the end of its line.
    if (new_end > new_start && !row_start(new_end) && !row_end(new_end) &&
        is_space(selection_char_at(new_end))) {
        for (pe = new_end + 2;; pe += 2)
            if (!is_space(selection_char_at(pe)) || row_start(pe) || row_end(pe)) break;
        if (is_space(selection_char_at(pe))) new_end = pe;
    }

    if (selection_start == -1) {
        highlight(new_start, new_end);
    } else if (new_start == selection_start) {
        if (new_end == selection_end) return 0;
        if (new_end > selection_end) highlight(selection_end + 2, new_end);
        else highlight(new_end + 2, selection_end);
    } else if (new_end == selection_end) {
        if (new_start < selection_start) highlight(new_start, selection_start - 2);
        else highlight(selection_start, new_start - 2);
    } else {
        selection_clear();
        highlight(new_start, new_end);
    }
    selection_start = new_start;
    selection_end = new_end;
    return fill_buffer();
}

extern "C" int paste_selection(tty* t) {
    vt_state* vt = static_cast<vt_state*>(t->driver_data);
    console_poke();
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&vt->paste_wait, &wait);
    int pasted = 0;
    while (selection_buffer && selection_length > pasted) {
        set_current_state(TASK_INTERRUPTIBLE);
        // A reader that never drains would hold the paster here for good.
        if (current->signal_pending) break;
        int room = t->ldisc.receive_room ? t->ldisc.receive_room(t) : 0;
        if (tty_flag(t, TTYF_THROTTLED) || room <= 0) {
            schedule();
            continue;
        }
        int count = selection_length - pasted;
        if (count > room) count = room;
        t->ldisc.receive_buf(t, selection_buffer + pasted, nullptr, count);
        pasted += count;
    }
    remove_wait_queue(&vt->paste_wait, &wait);
    set_current_state(TASK_RUNNING);
    return 0;
}

EXPORT_SYMBOL(set_selection);
EXPORT_SYMBOL(paste_selection);
