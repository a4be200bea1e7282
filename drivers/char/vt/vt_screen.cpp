// Console screen operations: cursor moves, line feeds and scrolling, erasing, inserting and
// deleting cells, attributes, cursor save and restore, the terminal reset, region drawing,
// the cursor display and replies to queries.
#include <tavek/console_struct.h>
#include <tavek/keyboard.h>
#include <tavek/interrupt.h>
#include <tavek/selection.h>
#include <tavek/tty.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/keventd.h>
#include <asm/system.h>

namespace {

// Steps in cells, while recompute_pos steps in bytes; they agree only while vc_size_row is twice
// vc_cols. With 80 columns, row 2 column 5 is cell 165, or byte 330.
u16* cell_at(virtual_console* vc, unsigned row, unsigned col) {
    return reinterpret_cast<u16*>(vc->vc_origin) + row * vc->vc_cols + col;
}

void fill_cells(u16* p, u16 value, unsigned count) {
    while (count--) *p++ = value;
}

// vc_pos is derived from vc_x and vc_y, so whatever moves the cursor must call this or step vc_pos
// by the same amount.
void recompute_pos(virtual_console* vc) {
    vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + 2 * vc->vc_x;
}

}

// Clamps instead of failing, so any position is accepted. The row bound is exclusive: with 25 rows
// and origin mode off, y = 30 becomes 24. In origin mode the scrolling region is the limit
// instead.
extern "C" void vc_goto(virtual_console* vc, int x, int y) {
    int min_y, max_y;
    if (x < 0) x = 0;
    else if (x >= int(vc->vc_cols)) x = int(vc->vc_cols) - 1;
    if (vc->vc_decom) {
        min_y = int(vc->vc_top);
        max_y = int(vc->vc_bottom);
    } else {
        min_y = 0;
        max_y = int(vc->vc_rows);
    }
    if (y < min_y) y = min_y;
    else if (y >= max_y) y = max_y - 1;
    vc->vc_x = unsigned(x);
    vc->vc_y = unsigned(y);
    recompute_pos(vc);
    vc->vc_need_wrap = 0;
}

// y counts from the region's top in origin mode: with vc_top at 5, row 0 becomes screen row 5.
// vc_goto itself takes screen rows, so a row already absolute must not come through here.
extern "C" void vc_goto_origin_relative(virtual_console* vc, int x, int y) {
    vc_goto(vc, x, vc->vc_decom ? int(vc->vc_top) + y : y);
}

extern "C" void vc_scroll_up(virtual_console* vc, unsigned top, unsigned bottom, int n) {
    // At least one row is kept: for rows 0 to 24, a count of 30 becomes 24. In a one-row region
    // the count becomes 0 and the next line returns.
    if (top + unsigned(n) >= bottom) n = int(bottom - top) - 1;
    if (bottom > vc->vc_rows || top >= bottom || n < 1) return;
    // A driver that returns nonzero has done the whole scroll, so the buffer must not be moved a
    // second time. A hidden console goes straight to the buffer.
    if (vc_is_visible(vc) && vc->vc_sw->con_scroll(vc, int(top), int(bottom), SM_UP, n)) return;
    u16* d = cell_at(vc, top, 0);
    u16* s = cell_at(vc, top + unsigned(n), 0);
    // The ranges overlap whenever fewer than half the rows scroll, which memmove allows. Scrolling
    // 25 rows by 3 moves 22 rows up and leaves the last 3 to be blanked.
    memmove(d, s, (bottom - top - unsigned(n)) * vc->vc_size_row);
    fill_cells(cell_at(vc, bottom - unsigned(n), 0), vc->vc_video_erase_char,
               unsigned(n) * vc->vc_cols);
}

// The mirror of vc_scroll_up: the rows move towards bottom, which is exclusive here too, and the
// blanks go in at top.
extern "C" void vc_scroll_down(virtual_console* vc, unsigned top, unsigned bottom, int n) {
    if (top + unsigned(n) >= bottom) n = int(bottom - top) - 1;
    if (bottom > vc->vc_rows || top >= bottom || n < 1) return;
    if (vc_is_visible(vc) && vc->vc_sw->con_scroll(vc, int(top), int(bottom), SM_DOWN, n)) return;
    u16* s = cell_at(vc, top, 0);
    memmove(cell_at(vc, top + unsigned(n), 0), s, (bottom - top - unsigned(n)) * vc->vc_size_row);
    fill_cells(s, vc->vc_video_erase_char, unsigned(n) * vc->vc_cols);
}

extern "C" void vc_line_feed(virtual_console* vc) {
    // Only the region's last row scrolls. A cursor below the region moves down until the screen's
    // last row and then stays there.
    if (vc->vc_y + 1 == vc->vc_bottom) {
        vc_scroll_up(vc, vc->vc_top, vc->vc_bottom, 1);
    } else if (vc->vc_y < vc->vc_rows - 1) {
        vc->vc_y++;
        // Kept in step with vc_y by hand, one row in bytes, which saves a full recompute.
        vc->vc_pos += vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
}

extern "C" void vc_reverse_line_feed(virtual_console* vc) {
    // Only the region's first row scrolls; a cursor above it moves up and stops at row 0.
    if (vc->vc_y == vc->vc_top) {
        vc_scroll_down(vc, vc->vc_top, vc->vc_bottom, 1);
    } else if (vc->vc_y > 0) {
        vc->vc_y--;
        vc->vc_pos -= vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
}

// Clears the buffer for every console and, for a visible one, the same cells on the display. The
// cursor's own cell is included in modes 0 and 1, and an unknown mode changes nothing, not even
// the pending wrap.
extern "C" void vc_erase_display(virtual_console* vc, int mode) {
    u16* start;
    unsigned count;
    bool visible = vc_is_visible(vc);
    const console_switch* sw = vc->vc_sw;
    int x = int(vc->vc_x), y = int(vc->vc_y), cols = int(vc->vc_cols), rows = int(vc->vc_rows);
    switch (mode) {
    case 0:
        start = reinterpret_cast<u16*>(vc->vc_pos);
        count = (vc->vc_scr_end - vc->vc_pos) >> 1;
        if (visible) {
            sw->con_clear(vc, y, x, 1, cols - x);
            sw->con_clear(vc, y + 1, 0, rows - y - 1, cols);
        }
        break;
    case 1:
        start = reinterpret_cast<u16*>(vc->vc_origin);
        // The difference is in bytes, so it is halved, and one is added for the cursor's cell. At
        // row 2, column 5 of 80 columns that is 166 cells, which the driver gets as two
        // rectangles, 160 and 6.
        count = ((vc->vc_pos - vc->vc_origin) >> 1) + 1;
        if (visible) {
            sw->con_clear(vc, 0, 0, y, cols);
            sw->con_clear(vc, y, 0, 1, x + 1);
        }
        break;
    case 2:
        start = reinterpret_cast<u16*>(vc->vc_origin);
        count = vc->vc_cols * vc->vc_rows;
        if (visible) sw->con_clear(vc, 0, 0, rows, cols);
        break;
    default: return;
    }
    fill_cells(start, vc->vc_video_erase_char, count);
    vc->vc_need_wrap = 0;
}

extern "C" void vc_erase_line(virtual_console* vc, int mode) {
    u16* start;
    unsigned count;
    int x = int(vc->vc_x), y = int(vc->vc_y);
    switch (mode) {
    case 0:
        start = reinterpret_cast<u16*>(vc->vc_pos);
        // From the cursor to the end of its row; mode 1 below runs from column 0 up to and
        // including the cursor.
        count = vc->vc_cols - vc->vc_x;
        if (vc_is_visible(vc)) vc->vc_sw->con_clear(vc, y, x, 1, int(count));
        break;
    case 1:
        start = cell_at(vc, vc->vc_y, 0);
        count = vc->vc_x + 1;
        if (vc_is_visible(vc)) vc->vc_sw->con_clear(vc, y, 0, 1, int(count));
        break;
    case 2:
        start = cell_at(vc, vc->vc_y, 0);
        count = vc->vc_cols;
        if (vc_is_visible(vc)) vc->vc_sw->con_clear(vc, y, 0, 1, int(count));
        break;
    default: return;
    }
    fill_cells(start, vc->vc_video_erase_char, count);
    vc->vc_need_wrap = 0;
}

extern "C" void vc_erase_cells(virtual_console* vc, int n) {
    if (n < 1) n = 1;
    // The erase stops at the end of the row: at column 75 of 80, a request for 10 clears 5.
    // Nothing moves in from the right, unlike vc_delete_cells.
    unsigned count = unsigned(n) > vc->vc_cols - vc->vc_x ? vc->vc_cols - vc->vc_x : unsigned(n);
    fill_cells(reinterpret_cast<u16*>(vc->vc_pos), vc->vc_video_erase_char, count);
    if (vc_is_visible(vc)) vc->vc_sw->con_clear(vc, int(vc->vc_y), int(vc->vc_x), 1, int(count));
    vc->vc_need_wrap = 0;
}

// n is not clamped here: it must lie between 0 and the cells left in the row, or tail - n wraps
// round. At column 70 of 80 with n = 3, columns 70 to 76 move to 73 to 79, the last three cells
// are lost, and 70 to 72 become blank.
extern "C" void vc_insert_cells(virtual_console* vc, int n) {
    u16* p = reinterpret_cast<u16*>(vc->vc_pos);
    unsigned tail = vc->vc_cols - vc->vc_x;
    memmove(p + n, p, (tail - unsigned(n)) * 2);
    fill_cells(p, vc->vc_video_erase_char, unsigned(n));
    vc->vc_need_wrap = 0;
    if (vc_is_visible(vc)) {
        u8 oldattr = vc->vc_attr;
        vc->vc_sw->con_bmove(vc, int(vc->vc_y), int(vc->vc_x), int(vc->vc_y), int(vc->vc_x) + n, 1,
                             int(tail) - n);
        // vc_attr takes the blanks' attribute only while they are drawn; text written afterwards
        // must find its own again.
        vc->vc_attr = u8(vc->vc_video_erase_char >> 8);
        for (int i = n - 1; i >= 0; i--)
            vc->vc_sw->con_putc(vc, vc->vc_video_erase_char, int(vc->vc_y), int(vc->vc_x) + i);
        vc->vc_attr = oldattr;
    }
}

// Has the same bounds on n as vc_insert_cells. At column 70 of 80 with n = 3, columns 73 to 79
// move to 70 to 76 and 77 to 79 become blank.
extern "C" void vc_delete_cells(virtual_console* vc, int n) {
    u16* p = reinterpret_cast<u16*>(vc->vc_pos);
    unsigned tail = vc->vc_cols - vc->vc_x;
    memmove(p, p + n, (tail - unsigned(n)) * 2);
    fill_cells(p + tail - unsigned(n), vc->vc_video_erase_char, unsigned(n));
    vc->vc_need_wrap = 0;
    if (vc_is_visible(vc)) {
        u8 oldattr = vc->vc_attr;
        vc->vc_sw->con_bmove(vc, int(vc->vc_y), int(vc->vc_x) + n, int(vc->vc_y), int(vc->vc_x), 1,
                             int(tail) - n);
        vc->vc_attr = u8(vc->vc_video_erase_char >> 8);
        for (int i = n; i >= 1; i--)
            vc->vc_sw->con_putc(vc, vc->vc_video_erase_char, int(vc->vc_y), int(vc->vc_cols) - i);
        vc->vc_attr = oldattr;
    }
}

extern "C" u8 vc_compose_attribute(virtual_console* vc, u8 colour, u8 intensity, u8 blink,
                                   u8 underline, u8 reverse) {
    // A driver with its own attribute layout decides everything; the rules below are only for
    // drivers without one.
    if (vc->vc_sw->con_build_attr)
        return vc->vc_sw->con_build_attr(vc, colour, intensity, blink, underline, reverse);
    // Without colour the byte is made of flags, and colour is ignored: intensity 1 with underline
    // gives 5, and with reverse gives 9.
    if (!vc->vc_can_do_color)
        return u8(intensity | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
    u8 a = colour;
    // Underline and half intensity are shown by replacing the foreground, and underline wins when
    // both are set. This comes before the reverse step, so the replacement colour is swapped along
    // with the rest.
    if (underline) a = u8((a & 0xf0) | vc->vc_ulcolor);
    else if (intensity == 0) a = u8((a & 0xf0) | vc->vc_halfcolor);
    // Swaps foreground and background but leaves bits 3 and 7 where they are: 0x1f becomes 0x79.
    if (reverse) a = u8((a & 0x88) | (((a << 4) | (a >> 4)) & 0x77));
    if (blink) a ^= 0x80;
    if (intensity == 2) a ^= 0x08;
    // With a 0x100 font mask, bit 8 of the cell belongs to the character. The shift frees the
    // attribute's bit 0, which lands there: 0x07 becomes 0x0e.
    if (vc->vc_hi_font_mask == 0x100) a = u8(a << 1);
    return a;
}

// Must run after any change to the colour, intensity, underline, blink or reverse fields, since
// drawing and erasing use only the two values worked out here. Reversed text on a reversed screen
// comes out normal because of the xor.
extern "C" void vc_update_attributes(virtual_console* vc) {
    vc->vc_attr = vc_compose_attribute(vc, vc->vc_color, u8(vc->vc_intensity), vc->vc_blink,
                                       vc->vc_underline, u8(vc->vc_reverse ^ vc->vc_decscnm));
    // Blanks take the colour, blink and screen reversal but no underline, text reversal or
    // intensity. A plain 0x07 attribute gives the cell 0x0720.
    vc->vc_video_erase_char =
        u16((vc_compose_attribute(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm) << 8) |
            ' ');
}

// Changes only the fields; the attribute bytes stay old until vc_update_attributes runs.
extern "C" void vc_default_rendition(virtual_console* vc) {
    vc->vc_intensity = 1;
    vc->vc_underline = 0;
    vc->vc_reverse = 0;
    vc->vc_blink = 0;
    vc->vc_color = vc->vc_def_color;
}

extern "C" void vc_save_cursor(virtual_console* vc) {
    vc->vc_saved_x = vc->vc_x;
    vc->vc_saved_y = vc->vc_y;
    vc->vc_s_intensity = vc->vc_intensity;
    vc->vc_s_underline = vc->vc_underline;
    vc->vc_s_blink = vc->vc_blink;
    vc->vc_s_reverse = vc->vc_reverse;
    vc->vc_s_charset = vc->vc_charset;
    vc->vc_s_color = vc->vc_color;
    vc->vc_saved_G0 = vc->vc_G0_charset;
    vc->vc_saved_G1 = vc->vc_G1_charset;
}

extern "C" void vc_restore_cursor(virtual_console* vc) {
    // The saved row is a screen row, so it goes to vc_goto directly. The clamp there also brings
    // the position inside a region or screen that has changed since the save.
    vc_goto(vc, int(vc->vc_saved_x), int(vc->vc_saved_y));
    vc->vc_intensity = vc->vc_s_intensity;
    vc->vc_underline = vc->vc_s_underline;
    vc->vc_blink = vc->vc_s_blink;
    vc->vc_reverse = vc->vc_s_reverse;
    vc->vc_charset = vc->vc_s_charset;
    vc->vc_color = vc->vc_s_color;
    vc->vc_G0_charset = vc->vc_saved_G0;
    vc->vc_G1_charset = vc->vc_saved_G1;
    // The translation table follows from the character set chosen, so it is looked up again once
    // G0, G1 and the selector are back.
    vc->vc_translate =
        vc_select_translation(vc, vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset);
    vc_update_attributes(vc);
    vc->vc_need_wrap = 0;
}

// The order matters: the region and origin mode are reset before the cursor goes home, the
// attributes before the cursor is saved, and the erase comes last so that its blanks have the
// default colours.
extern "C" void vc_reset_terminal(virtual_console* vc, int clear) {
    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    vc->vc_state = 0;
    vc->vc_ques = 0;
    vc->vc_translate = vc_select_translation(vc, 0);
    vc->vc_G0_charset = 0;
    vc->vc_G1_charset = 1;
    vc->vc_charset = 0;
    vc->vc_need_wrap = 0;
    vc->vc_report_mouse = 0;
    vc->vc_utf = 0;
    vc->vc_utf_count = 0;
    vc->vc_disp_ctrl = 0;
    vc->vc_toggle_meta = 0;
    vc->vc_decscnm = 0;
    vc->vc_decom = 0;
    vc->vc_decawm = 1;
    vc->vc_deccm = 1;
    vc->vc_decim = 0;
    console_keyboard& k = console_keyboards[vc->vc_num];
    // Only these four flags are forced; other mode flags, such as the Meta setting, survive a
    // reset.
    k.modeflags = (k.modeflags | (1u << VC_REPEAT)) &
                  ~((1u << VC_CKMODE) | (1u << VC_APPLIC) | (1u << VC_CRLF));
    k.lockstate = 0;
    k.slockstate = 0;
    k.ledmode = LED_SHOW_FLAGS;
    k.ledflagstate = k.default_ledflagstate;
    if (!keyboard_tasklet.count) tasklet_schedule(&keyboard_tasklet);
    vc->vc_cursor_type = 2;
    vc->vc_complement_mask = vc->vc_s_complement_mask;
    vc_default_rendition(vc);
    vc_update_attributes(vc);
    // Taken as 160 bits with the lowest first, every eighth bit is set except bit 0: 8, 16, 24, 32
    // and so on up to 152.
    vc->vc_tab_stop[0] = 0x01010100;
    for (int i = 1; i < 5; i++) vc->vc_tab_stop[i] = 0x01010101;
    vc->vc_bell_pitch = 750;
    vc->vc_bell_duration = 12;
    vc_goto(vc, 0, 0);
    // Saved once everything is at its default, so a restore with no later save goes home with the
    // default colours and character sets.
    vc_save_cursor(vc);
    if (clear) vc_erase_display(vc, 2);
}

// Draws count cells from start with as few driver calls as the attributes allow. A call never
// spans two rows, because con_putcs is given a single row and column.
extern "C" void vc_draw_region(virtual_console* vc, u16* start, int count) {
    if (count <= 0) return;
    const console_switch* sw = vc->vc_sw;
    int x, y;
    unsigned long next = 0;
    // A driver with con_getxy supplies the position and the address of the next row. Otherwise the
    // buffer is taken as continuous: with 80 columns, cell 165 is column 5 of row 2.
    if (sw->con_getxy) {
        next = sw->con_getxy(vc, reinterpret_cast<unsigned long>(start), &x, &y);
    } else {
        unsigned long offset = (reinterpret_cast<unsigned long>(start) - vc->vc_origin) / 2;
        x = int(offset % vc->vc_cols);
        y = int(offset / vc->vc_cols);
    }
    u16* p = start;
    for (;;) {
        u16* run = p;
        int run_x = x;
        u16 attrib = *p & 0xff00;
        while (x < int(vc->vc_cols) && count) {
            if (attrib != (*p & 0xff00)) {
                // The attribute has changed, so the cells gathered so far go out first. Two cells
                // of one attribute followed by one of another make two calls.
                if (p > run) sw->con_putcs(vc, run, int(p - run), y, run_x);
                run = p;
                run_x = x;
                attrib = *p & 0xff00;
            }
            p++;
            x++;
            count--;
        }
        // Sends the run cut short by the end of the row or of the count; the loop itself sends one
        // only when the attribute changes.
        if (p > run) sw->con_putcs(vc, run, int(p - run), y, run_x);
        if (!count) break;
        x = 0;
        // The next row may lie elsewhere in the driver's layout. Without con_getxy, p already
        // points at it. Every row after the first starts at column 0, so no position is asked for.
        if (sw->con_getxy) {
            p = reinterpret_cast<u16*>(next);
            next = sw->con_getxy(vc, next, nullptr, nullptr);
        }
        y++;
    }
}

// Output to the console that holds the selection ends its highlight.
static void clear_own_selection(virtual_console* vc) {
    if (selection_console == int(vc->vc_num)) selection_clear();
}

extern "C" void vc_hide_cursor(virtual_console* vc) {
    clear_own_selection(vc);
    if (soft_cursor_saved != -1) {
        // soft_cursor_saved holds the cell under the soft cursor, or -1 when none is drawn. It
        // goes back at vc_pos, so the cursor must be hidden before vc_pos moves, or the old cell
        // would be written in the wrong place.
        u16* p = reinterpret_cast<u16*>(vc->vc_pos);
        *p = u16(soft_cursor_saved);
        if (vc_is_visible(vc)) {
            unsigned index = unsigned(p - reinterpret_cast<u16*>(vc->vc_origin));
            vc->vc_sw->con_putc(vc, *p, int(index / vc->vc_cols), int(index % vc->vc_cols));
        }
        soft_cursor_saved = -1;
    }
    vc->vc_sw->con_cursor(vc, CM_ERASE);
}

extern "C" void vc_show_cursor(virtual_console* vc) {
    if (!vc_is_visible(vc)) return;
    if (vc->vc_deccm) {
        clear_own_selection(vc);
        vc_draw_soft_cursor(vc);
        // A low nibble of 1 leaves just the soft cursor; the type 2 set by a reset draws the
        // driver's as well.
        if ((vc->vc_cursor_type & 0x0f) != 1) vc->vc_sw->con_cursor(vc, CM_DRAW);
    } else {
        vc_hide_cursor(vc);
    }
}

// The keyboard interrupt inserts into the same flip buffer: each test of the count and its
// store are one step, or a key between them would take the last place twice.
extern "C" void vc_send_reply(const char* text, tty* t) {
    if (!t) return;
    for (; *text; text++) {
        // Held for one character at a time, so interrupts can come in between the characters of a
        // long reply.
        irq_save_guard guard;
        // When the buffer is full the rest of the reply is dropped rather than waited for.
        if (t->flip.count >= TTY_FLIPBUF_SIZE) break;
        tty_insert_flip_char(t, u8(*text), TTY_NORMAL);
    }
    // Queued once after the loop, so a reply cut short is still delivered as far as it got.
    schedule_task(&t->flip.tqueue);
}
