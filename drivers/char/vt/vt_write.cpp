// The console write road: bytes decoded, printable characters stored as cells and drawn in
// runs, control characters and escape sequences run by the parser's state machine.
#include <tavek/console_struct.h>
#include <tavek/keyboard.h>
#include <tavek/selection.h>
#include <tavek/tty.h>
#include <tavek/vt.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/console.h>
#include <tavek/interrupt.h>
#include <tavek/timer.h>
#include <asm/uaccess.h>
#include <asm/semaphore.h>

extern "C" {
// Must hold at least 4096 bytes, the largest piece write_chunks copies in. Guarded by the
// semaphore below.
constinit u8 vc_text_buffer[VC_TEXT_BUFFER_SIZE];
constinit semaphore vc_text_buffer_sem = SEMAPHORE_INIT(vc_text_buffer_sem, 1);
}

namespace {

// The console keyboard's mode flags that sequences change.
void kbd_flag(virtual_console* vc, unsigned f, bool on) {
    console_keyboard& k = console_keyboards[vc->vc_num];
    k.modeflags = on ? k.modeflags | (1u << f) : k.modeflags & ~(1u << f);
}

// Kept in vc_state between bytes, so a sequence may be split over several writes. ESgotpars is
// passed through within one byte, because csi_final sets ESnormal before anything else.
enum : unsigned {
    ESnormal = 0, ESesc = 1, ESsquare = 2, ESgetpars = 3, ESgotpars = 4, ESfunckey = 5,
    EShash = 6, ESsetG0 = 7, ESsetG1 = 8, ESpercent = 9, ESignore = 10, ESnonstd = 11,
    ESpalette = 12,
};

// A set bit means that the control character of that number is obeyed, not drawn: here 0, 7 to 15,
// 24, 26 and 27.
constexpr u32 CTRL_ACTION = 0x0d00ff81;
// The smaller set used while vc_disp_ctrl is on: 0, 8, 10, 12 to 15 and 27. Bell, tab, 11, 24 and
// 26 then show as glyphs.
constexpr u32 CTRL_ALWAYS = 0x0800f501;

bool reported_missing;

// An omitted parameter reads as 0, and both count as 1.
unsigned par_or_one(unsigned v) { return v ? v : 1; }

// One bit per column, 32 to a word: column 40 is bit 8 of word 1. Columns from 256 on have no bit
// and are ignored.
void set_tab(virtual_console* vc, unsigned col, bool on) {
    if (col >= 256) return;
    if (on) vc->vc_tab_stop[col >> 5] |= 1u << (col & 31);
    else vc->vc_tab_stop[col >> 5] &= ~(1u << (col & 31));
}

void tab(virtual_console* vc) {
    // vc_pos is a byte address with two bytes per cell. The column's share is taken out here and
    // put back once the new column is known.
    vc->vc_pos -= vc->vc_x << 1;
    // Stops at the next set tab stop, or at the last column if there is none; it never wraps.
    while (vc->vc_x < vc->vc_cols - 1) {
        vc->vc_x++;
        if (vc->vc_x < 256 && (vc->vc_tab_stop[vc->vc_x >> 5] & (1u << (vc->vc_x & 31)))) break;
    }
    vc->vc_pos += vc->vc_x << 1;
}

// Moves vc_pos back with vc_x, since the two must always agree: from column 5 it drops by 10.
// Clearing vc_need_wrap cancels a wrap left pending by a full line.
void carriage_return(virtual_console* vc) {
    vc->vc_pos -= vc->vc_x << 1;
    vc->vc_x = 0;
    vc->vc_need_wrap = 0;
}

// vc_npar is the index of the last parameter, hence the inclusive loop. A bare ESC[m still runs
// once with 0, which resets everything, while ESC[1;31m sets bright and then the foreground.
// Attributes are recomputed once at the end.
void csi_m(virtual_console* vc) {
    for (unsigned i = 0; i <= vc->vc_npar; i++) {
        unsigned p = vc->vc_par[i];
        switch (p) {
        case 0: vc_default_rendition(vc); break;
        // Intensity is 0 for dim, 1 for normal and 2 for bright.
        case 1: vc->vc_intensity = 2; break;
        case 2: vc->vc_intensity = 0; break;
        case 4: vc->vc_underline = 1; break;
        case 5: vc->vc_blink = 1; break;
        case 7: vc->vc_reverse = 1; break;
        // Returns to whichever of G0 and G1 is active, undoing 11 and 12.
        case 10:
            vc->vc_translate =
                vc_select_translation(vc, vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset);
            vc->vc_disp_ctrl = 0;
            vc->vc_toggle_meta = 0;
            break;
        case 11:
        case 12:
            vc->vc_translate = vc_select_translation(vc, 2);
            vc->vc_disp_ctrl = 1;
            // With 12, write_chunk also sets the high bit of each byte before translating it.
            vc->vc_toggle_meta = p == 12;
            break;
        case 21:
        case 22: vc->vc_intensity = 1; break;
        case 24: vc->vc_underline = 0; break;
        case 25: vc->vc_blink = 0; break;
        case 27: vc->vc_reverse = 0; break;
        // Both 38 and 39 restore the default foreground and leave the background alone; they
        // differ in turning underline on or off.
        case 38:
            vc->vc_color = u8((vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0));
            vc->vc_underline = 1;
            break;
        case 39:
            vc->vc_color = u8((vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0));
            vc->vc_underline = 0;
            break;
        case 49: vc->vc_color = u8((vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f)); break;
        default:
            // The foreground is in the low four bits and the background in the high four.
            // color_table maps the sequence's colour order to the attribute's: 41 puts
            // color_table[1] in the background.
            if (p >= 30 && p <= 37) vc->vc_color = u8(color_table[p - 30] | (vc->vc_color & 0xf0));
            else if (p >= 40 && p <= 47)
                vc->vc_color = u8((color_table[p - 40] << 4) | (vc->vc_color & 0x0f));
            break;
        }
    }
    vc_update_attributes(vc);
}

void invert_screen(virtual_console* vc) {
    u16* p = reinterpret_cast<u16*>(vc->vc_origin);
    for (unsigned i = 0; i < vc->vc_rows * vc->vc_cols; i++) {
        u16 a = p[i];
        // Swaps the three foreground and three background colour bits and keeps bits 11 and 15 in
        // place: 0x1741 becomes 0x7141. Doing it twice restores the cell, as does the mono toggle.
        if (vc->vc_can_do_color) a = u16((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
        else a ^= 0x0800;
        p[i] = a;
    }
    if (vc_is_visible(vc)) vc_draw_region(vc, p, int(vc->vc_rows * vc->vc_cols));
}

// Serves both h and l, which differ only in the value of on. vc_ques picks the private mode
// numbers, so 3 means something different with and without the question mark. Unknown numbers are
// skipped.
void vc_set_modes(virtual_console* vc, bool on) {
    for (unsigned i = 0; i <= vc->vc_npar; i++) {
        unsigned p = vc->vc_par[i];
        if (vc->vc_ques) {
            switch (p) {
            case 1: kbd_flag(vc, VC_CKMODE, on); break;
            case 3: vc->vc_deccolm = on; break;
            case 8: kbd_flag(vc, VC_REPEAT, on); break;
            case 5:
                // Acts only on a real change, since inverting a second time would turn the screen
                // back.
                if (vc->vc_decscnm != on) {
                    vc->vc_decscnm = on;
                    invert_screen(vc);
                    vc_update_attributes(vc);
                }
                break;
            case 6:
                vc->vc_decom = on;
                // The home position depends on the origin mode, so the cursor is sent there under
                // the new setting.
                vc_goto_origin_relative(vc, 0, 0);
                break;
            case 7: vc->vc_decawm = on; break;
            case 9: vc->vc_report_mouse = on ? 1 : 0; break;
            case 25: vc->vc_deccm = on; break;
            case 1000: vc->vc_report_mouse = on ? 2 : 0; break;
            }
        } else {
            switch (p) {
            case 3: vc->vc_disp_ctrl = on; break;
            case 4: vc->vc_decim = on; break;
            case 20: kbd_flag(vc, VC_CRLF, on); break;
            }
        }
    }
}

// The first parameter picks the setting. An omitted second one reads as 0 because the array was
// cleared at the start of the sequence.
void vc_private_setting(virtual_console* vc) {
    switch (vc->vc_par[0]) {
    case 1:
        if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
            vc->vc_ulcolor = color_table[vc->vc_par[1]];
            // The underline colour matters now only if underline is on; otherwise it is just
            // stored for later. Half colour below works the same way with dim text.
            if (vc->vc_underline) vc_update_attributes(vc);
        }
        break;
    case 2:
        if (vc->vc_can_do_color && vc->vc_par[1] < 16) {
            vc->vc_halfcolor = color_table[vc->vc_par[1]];
            if (vc->vc_intensity == 0) vc_update_attributes(vc);
        }
        break;
    case 8:
        // With a 512-glyph font the colour bits sit one place higher in vc_attr, so they are
        // shifted back: 0x0e gives 0x07.
        vc->vc_def_color = vc->vc_hi_font_mask == 0x100 ? u8(vc->vc_attr >> 1) : vc->vc_attr;
        vc_default_rendition(vc);
        vc_update_attributes(vc);
        break;
    case 10: vc->vc_bell_pitch = vc->vc_npar >= 1 ? vc->vc_par[1] : 750; break;
    case 11:
        // The value is divided by ten, so 250 gives 25. From 2000 up it becomes 0, which silences
        // the bell in vc_control_char.
        if (vc->vc_npar >= 1) vc->vc_bell_duration = vc->vc_par[1] < 2000 ? vc->vc_par[1] / 10 : 0;
        else vc->vc_bell_duration = 12;
        break;
    case 9:
        // Minutes, capped at 60, turned into jiffies; 0 turns timed blanking off. The poke makes
        // the new interval count from now.
        blank_interval = int((vc->vc_par[1] < 60 ? vc->vc_par[1] : 60) * 60 * HZ);
        console_poke();
        break;
    case 12:
        // Consoles are numbered from 1 here, so 3 asks for index 2. The switch is only queued,
        // because the console semaphore is held while sequences run.
        if (vc->vc_par[1] >= 1 && vc_is_allocated(vc->vc_par[1] - 1))
            console_request_switch(int(vc->vc_par[1] - 1));
        break;
    case 13: console_poke(); break;
    // Takes effect the next time console_blank reads it; a timer already running is not changed.
    case 14: powerdown_interval = int((vc->vc_par[1] < 60 ? vc->vc_par[1] : 60) * 60 * HZ); break;
    default: break;
    }
}

// Runs a complete CSI sequence whose last byte is c. The first switch takes the commands that have
// a question-mark form; the second takes only plain ones. Unknown letters do nothing.
void csi_final(tty* t, virtual_console* vc, int c) {
    vc->vc_state = ESnormal;
    unsigned* par = vc->vc_par;
    switch (c) {
    case 'h': vc_set_modes(vc, true); return;
    case 'l': vc_set_modes(vc, false); return;
    case 'c':
        if (vc->vc_ques) {
            // Three parameters packed into one word, the first lowest; a zero first parameter
            // selects type 2.
            vc->vc_cursor_type = par[0] ? (par[0] | (par[1] << 8) | (par[2] << 16)) : 2;
            return;
        }
        break;
    case 'm':
        if (vc->vc_ques) {
            // The highlight was made with the old mask, so it has to go before the mask changes.
            selection_clear();
            vc->vc_complement_mask = par[0] ? u16((par[0] << 8) | par[1]) : vc->vc_s_complement_mask;
            return;
        }
        break;
    case 'n':
        if (!vc->vc_ques) {
            if (par[0] == 5) {
                vc_send_reply("\033[0n", t);
            } else if (par[0] == 6) {
                char buf[40];
                snprintf(buf, sizeof buf, "\033[%d;%dR",
                         int(vc->vc_y + (vc->vc_decom ? vc->vc_top + 1 : 1)), int(vc->vc_x + 1));
                vc_send_reply(buf, t);
            }
        }
        return;
    }
    // Any other sequence with a question mark is swallowed, so that it isn't run as the plain
    // command of the same letter.
    if (vc->vc_ques) {
        vc->vc_ques = 0;
        return;
    }
    unsigned n;
    switch (c) {
    case '@':
        n = par_or_one(par[0]);
        // Limited to the cells left on the line: 10 at column 78 of 80 becomes 2. P below does the
        // same.
        if (n > vc->vc_cols - vc->vc_x) n = vc->vc_cols - vc->vc_x;
        vc_insert_cells(vc, int(n));
        return;
    // Targets are worked out as signed ints, so a move above row 0 gives a negative row instead of
    // a huge one.
    case 'A': vc_goto(vc, int(vc->vc_x), int(vc->vc_y) - int(par_or_one(par[0]))); return;
    case 'B':
    case 'e': vc_goto(vc, int(vc->vc_x), int(vc->vc_y) + int(par_or_one(par[0]))); return;
    case 'C':
    case 'a': vc_goto(vc, int(vc->vc_x) + int(par_or_one(par[0])), int(vc->vc_y)); return;
    case 'D': vc_goto(vc, int(vc->vc_x) - int(par_or_one(par[0])), int(vc->vc_y)); return;
    case 'E': vc_goto(vc, 0, int(vc->vc_y) + int(par_or_one(par[0]))); return;
    case 'F': vc_goto(vc, 0, int(vc->vc_y) - int(par_or_one(par[0]))); return;
    case 'G':
    case '`': vc_goto(vc, int(par_or_one(par[0])) - 1, int(vc->vc_y)); return;
    case 'H':
    // The row comes first in the sequence and both count from 1: ESC[5;10H goes to column 9, row
    // 4.
    case 'f': vc_goto_origin_relative(vc, int(par_or_one(par[1])) - 1, int(par_or_one(par[0])) - 1); return;
    case 'J': vc_erase_display(vc, int(par[0])); return;
    case 'K': vc_erase_line(vc, int(par[0])); return;
    case 'L':
        n = par_or_one(par[0]);
        if (n > vc->vc_rows - vc->vc_y) n = vc->vc_rows - vc->vc_y;
        // Only rows from the cursor to the bottom of the scroll region move; the rows above stay.
        // M scrolls the same stretch the other way.
        vc_scroll_down(vc, vc->vc_y, vc->vc_bottom, int(n));
        vc->vc_need_wrap = 0;
        return;
    case 'M':
        n = par_or_one(par[0]);
        if (n > vc->vc_rows - vc->vc_y) n = vc->vc_rows - vc->vc_y;
        vc_scroll_up(vc, vc->vc_y, vc->vc_bottom, int(n));
        vc->vc_need_wrap = 0;
        return;
    case 'P':
        n = par_or_one(par[0]);
        if (n > vc->vc_cols - vc->vc_x) n = vc->vc_cols - vc->vc_x;
        vc_delete_cells(vc, int(n));
        return;
    case 'X': vc_erase_cells(vc, int(par_or_one(par[0]))); return;
    case 'q':
        // Values 0 to 2 pass unchanged and 3 becomes 4; larger ones are ignored.
        if (par[0] < 4) set_led_state(&console_keyboards[vc->vc_num], par[0] < 3 ? par[0] : 4);
        return;
    case 'c':
        if (!par[0]) vc_send_reply("\033[?6c", t);
        return;
    case 'd': vc_goto_origin_relative(vc, int(vc->vc_x), int(par_or_one(par[0])) - 1); return;
    case 'g':
        // 0 clears the stop at the cursor and 3 clears all of them; other values do nothing.
        if (par[0] == 0) set_tab(vc, vc->vc_x, false);
        else if (par[0] == 3) memset(vc->vc_tab_stop, 0, sizeof vc->vc_tab_stop);
        return;
    case 'm': csi_m(vc); return;
    case 'r': {
        unsigned top = par_or_one(par[0]), bottom = par[1] ? par[1] : vc->vc_rows;
        // The region is stored as a zero-based top and an exclusive bottom: ESC[5;20r gives 4 and
        // 20. No parameters select the whole screen. A region under two rows or past the last row
        // is ignored and the cursor stays put.
        if (top < bottom && bottom <= vc->vc_rows) {
            vc->vc_top = top - 1;
            vc->vc_bottom = bottom;
            vc_goto_origin_relative(vc, 0, 0);
        }
        return;
    }
    case 's': vc_save_cursor(vc); return;
    case 'u': vc_restore_cursor(vc); return;
    case ']': vc_private_setting(vc); return;
    }
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void set_charset(virtual_console* vc, int which, int c) {
    u8 table;
    switch (c) {
    case '0': table = 1; break;
    case 'B': table = 0; break;
    case 'U': table = 2; break;
    case 'K': table = 3; break;
    default: return;
    }
    if (which == 0) vc->vc_G0_charset = table;
    else vc->vc_G1_charset = table;
    // Only the active set changes the live translation; the other is remembered until 14 or 15
    // selects it.
    if (int(vc->vc_charset) == which) vc->vc_translate = vc_select_translation(vc, table);
}

}

// Control characters are handled before the state is looked at, so one in the middle of a sequence
// acts at once and the sequence then carries on. The exceptions are 24 and 26, which abandon it,
// and 27 and 0x9b, which start a new one.
extern "C" void vc_control_char(tty* t, virtual_console* vc, int c) {
    switch (c) {
    case 0: return;
    case 7:
        if (vc->vc_bell_duration && kd_mksound) kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
        return;
    case 8:
        // Stops at column 0 and does not go back to the line above.
        if (vc->vc_x) {
            vc->vc_pos -= 2;
            vc->vc_x--;
            vc->vc_need_wrap = 0;
        }
        return;
    case 9: tab(vc); return;
    case 10:
    case 11:
    case 12:
        vc_line_feed(vc);
        // A line feed keeps the column unless the keyboard's VC_CRLF flag is set.
        if (kbd_mode_flag(&console_keyboards[vc->vc_num], VC_CRLF)) carriage_return(vc);
        return;
    case 13: carriage_return(vc); return;
    case 14:
        vc->vc_charset = 1;
        vc->vc_translate = vc_select_translation(vc, vc->vc_G1_charset);
        vc->vc_disp_ctrl = 1;
        return;
    case 15:
        vc->vc_charset = 0;
        vc->vc_translate = vc_select_translation(vc, vc->vc_G0_charset);
        vc->vc_disp_ctrl = 0;
        return;
    case 24:
    case 26: vc->vc_state = ESnormal; return;
    case 27: vc->vc_state = ESesc; return;
    case 127: return;
    // The one-byte form of ESC [.
    case 0x9b: vc->vc_state = ESsquare; return;
    }
    switch (vc->vc_state) {
    case ESesc:
        // Set first, so that single-letter escapes and unknown ones end here; letters that begin a
        // longer sequence set their own state again.
        vc->vc_state = ESnormal;
        switch (c) {
        case '[': vc->vc_state = ESsquare; return;
        case ']': vc->vc_state = ESnonstd; return;
        case '%': vc->vc_state = ESpercent; return;
        case '#': vc->vc_state = EShash; return;
        case '(': vc->vc_state = ESsetG0; return;
        case ')': vc->vc_state = ESsetG1; return;
        case 'E':
            carriage_return(vc);
            vc_line_feed(vc);
            return;
        case 'D': vc_line_feed(vc); return;
        case 'M': vc_reverse_line_feed(vc); return;
        case 'H': set_tab(vc, vc->vc_x, true); return;
        case 'Z': vc_send_reply("\033[?6c", t); return;
        case '7': vc_save_cursor(vc); return;
        case '8': vc_restore_cursor(vc); return;
        case 'c': vc_reset_terminal(vc, 1); return;
        case '=': kbd_flag(vc, VC_APPLIC, true); return;
        case '>': kbd_flag(vc, VC_APPLIC, false); return;
        }
        return;
    case ESnonstd:
        if (c == 'P') {
            // vc_par now collects hex digits, one per entry, and vc_npar counts them.
            memset(vc->vc_par, 0, sizeof vc->vc_par);
            vc->vc_npar = 0;
            vc->vc_state = ESpalette;
            return;
        }
        if (c == 'R') vc_reset_palette(vc);
        vc->vc_state = ESnormal;
        return;
    case ESpalette: {
        int d = hex_digit(c);
        // A byte that isn't a hex digit abandons the sequence before the palette is touched.
        if (d < 0) {
            vc->vc_state = ESnormal;
            return;
        }
        vc->vc_par[vc->vc_npar++] = unsigned(d);
        // One digit for the colour and two each for red, green and blue: 1ff8000 sets entry 1 to
        // 255, 128, 0. A single digit is at most 15, so the highest byte written is 47.
        if (vc->vc_npar == 7) {
            unsigned i = vc->vc_par[0] * 3;
            vc->vc_palette[i] = u8(16 * vc->vc_par[1] + vc->vc_par[2]);
            vc->vc_palette[i + 1] = u8(16 * vc->vc_par[3] + vc->vc_par[4]);
            vc->vc_palette[i + 2] = u8(16 * vc->vc_par[5] + vc->vc_par[6]);
            vc_load_palette(vc);
            vc->vc_state = ESnormal;
        }
        return;
    }
    case ESsquare:
        memset(vc->vc_par, 0, sizeof vc->vc_par);
        vc->vc_npar = 0;
        vc->vc_state = ESgetpars;
        // ESC [ [ swallows one more byte, so that a function-key code echoed back doesn't print.
        if (c == '[') {
            vc->vc_state = ESfunckey;
            return;
        }
        // A question mark is used up here. Any other byte is already the first of the parameters,
        // or the final letter, and falls through to be handled as such.
        vc->vc_ques = c == '?';
        if (vc->vc_ques) return;
        [[fallthrough]];
    case ESgetpars:
        // Indexes 0 to 15 allow 16 parameters. One more semicolon falls through to csi_final,
        // which knows no such command and ends the sequence.
        if (c == ';' && vc->vc_npar < 15) {
            vc->vc_npar++;
            return;
        }
        if (c >= '0' && c <= '9') {
            vc->vc_par[vc->vc_npar] = vc->vc_par[vc->vc_npar] * 10 + unsigned(c - '0');
            return;
        }
        vc->vc_state = ESgotpars;
        [[fallthrough]];
    case ESgotpars: csi_final(t, vc, c); return;
    case ESfunckey: vc->vc_state = ESnormal; return;
    case EShash:
        vc->vc_state = ESnormal;
        if (c == '8') {
            // vc_erase_display fills with the erase character, so its low byte is swapped for E
            // during the call and then set back to a space. The attribute byte stays the same
            // throughout.
            vc->vc_video_erase_char = u16((vc->vc_video_erase_char & 0xff00) | 'E');
            vc_erase_display(vc, 2);
            vc->vc_video_erase_char = u16((vc->vc_video_erase_char & 0xff00) | ' ');
            vc_draw_region(vc, reinterpret_cast<u16*>(vc->vc_origin),
                           int(vc->vc_screenbuf_size / 2));
        }
        return;
    case ESsetG0:
        set_charset(vc, 0, c);
        vc->vc_state = ESnormal;
        return;
    case ESsetG1:
        set_charset(vc, 1, c);
        vc->vc_state = ESnormal;
        return;
    case ESpercent:
        vc->vc_state = ESnormal;
        if (c == '@') vc->vc_utf = 0;
        else if (c == 'G' || c == '8') vc->vc_utf = 1;
        return;
    default: vc->vc_state = ESnormal; return;
    }
}

namespace {

// Cells already stored in the screen buffer but not yet drawn, all on one row. Gathering them lets
// the driver draw many with a single con_putcs.
struct pending_run {
    u16* start = nullptr;
    unsigned col = 0;
    unsigned row = 0;
    // end is the address just past the last cell. Flushing twice or with no run open does nothing,
    // since start is cleared.
    void flush(virtual_console* vc, unsigned long end) {
        if (!start) return;
        int n = int((reinterpret_cast<u16*>(end) - start));
        if (n > 0) vc->vc_sw->con_putcs(vc, start, n, int(row), int(col));
        start = nullptr;
    }
};

// Returns how many bytes were taken, including those that drew nothing. A tty stopped in the
// middle leaves the rest for the caller.
int write_chunk(tty* t, virtual_console* vc, const u8* buf, int count) {
    int consumed = 0;
    u16 himask = vc->vc_hi_font_mask;
    unsigned glyph_mask = himask ? 0x1ff : 0xff;
    pending_run run;
    while (!t->stopped && count) {
        int c = *buf;
        int tc;
        buf++;
        consumed++;
        count--;
        // The partial character lives in the console, so it may be split between writes. 0xC3
        // leaves 3 with one byte to come; 0xA9 then makes (3 << 6) | 0x29, or 0xE9.
        if (vc->vc_utf) {
            if (c < 0x80) {
                vc->vc_utf_count = 0;
                tc = c;
            } else if (vc->vc_utf_count && (c & 0xc0) == 0x80) {
                vc->vc_utf_char = (vc->vc_utf_char << 6) | (c & 0x3f);
                if (--vc->vc_utf_count) continue;
                tc = c = vc->vc_utf_char;
            } else {
                // The lead byte gives the number of bytes to follow and the top bits of the value.
                // A stray continuation byte, 0xFE or 0xFF is dropped and the count reset.
                if ((c & 0xe0) == 0xc0) { vc->vc_utf_count = 1; vc->vc_utf_char = c & 0x1f; }
                else if ((c & 0xf0) == 0xe0) { vc->vc_utf_count = 2; vc->vc_utf_char = c & 0x0f; }
                else if ((c & 0xf8) == 0xf0) { vc->vc_utf_count = 3; vc->vc_utf_char = c & 0x07; }
                else if ((c & 0xfc) == 0xf8) { vc->vc_utf_count = 4; vc->vc_utf_char = c & 0x03; }
                else if ((c & 0xfe) == 0xfc) { vc->vc_utf_count = 5; vc->vc_utf_char = c & 0x01; }
                else vc->vc_utf_count = 0;
                continue;
            }
        } else {
            tc = vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c];
        }

        u32 mask = vc->vc_disp_ctrl ? CTRL_ALWAYS : CTRL_ACTION;
        // Bytes under 32 are drawn only outside UTF-8 and when the mask leaves them free; testing
        // c >= 32 first also keeps the shift in range. 127 is drawn only with vc_disp_ctrl on, and
        // 0x9b never, since it starts a sequence.
        bool shown = tc && (c >= 32 || (!vc->vc_utf && !((mask >> c) & 1))) &&
                     (c != 127 || vc->vc_disp_ctrl) && c != 128 + 27;
        if (vc->vc_state == ESnormal && shown) {
            int glyph = uni_to_glyph(vc, unsigned(tc));
            // On -4 the replacement character is tried, and then the code itself as a glyph
            // number. On -3 the code is used directly.
            if (glyph == -4) {
                glyph = uni_to_glyph(vc, 0xfffd);
                if (glyph < 0) glyph = c;
            } else if (glyph == -3) {
                glyph = c;
            }
            // Other failures, and glyphs beyond the font's 256 or 512, are skipped without moving
            // the cursor.
            if (glyph < 0 || (unsigned(glyph) & ~glyph_mask)) continue;
            // Wrapping may scroll and inserting moves cells, so the run must be drawn while its
            // row and column still match the buffer.
            if (vc->vc_need_wrap || vc->vc_decim) run.flush(vc, vc->vc_pos);
            // The wrap waits for the next character, so filling the last column of the bottom row
            // doesn't scroll by itself.
            if (vc->vc_need_wrap) {
                carriage_return(vc);
                vc_line_feed(vc);
            }
            if (vc->vc_decim) vc_insert_cells(vc, 1);
            // With a 512-glyph font the ninth glyph bit takes the mask's place in the attribute:
            // attribute 0x0e and glyph 0x141 make 0x0f41.
            u16 cell = himask ? u16((((vc->vc_attr << 8) & ~himask) + ((glyph & 0x100) ? himask : 0)) +
                                    (glyph & 0xff))
                              : u16((vc->vc_attr << 8) + glyph);
            *reinterpret_cast<u16*>(vc->vc_pos) = cell;
            // The buffer is always updated, but only a visible console gathers a run to draw.
            if (vc_is_visible(vc) && !run.start) {
                run.start = reinterpret_cast<u16*>(vc->vc_pos);
                run.col = vc->vc_x;
                run.row = vc->vc_y;
            }
            if (vc->vc_x == vc->vc_cols - 1) {
                // The cursor stays on the last column. With vc_decawm off no wrap is pending, and
                // later characters overwrite this cell.
                vc->vc_need_wrap = vc->vc_decawm;
                if (run.start) {
                    // vc_pos has not moved past the cell just written, so the end is one cell
                    // further on.
                    run.flush(vc, vc->vc_pos + 2);
                }
            } else {
                vc->vc_x++;
                vc->vc_pos += 2;
            }
            continue;
        }
        // The control character may move the cursor, scroll or erase, so what was gathered is
        // drawn first. Printable bytes inside a sequence come here too.
        run.flush(vc, vc->vc_pos);
        vc_control_char(t, vc, vc->vc_utf ? tc : c);
    }
    run.flush(vc, vc->vc_pos);
    return consumed;
}

// The bytes in pieces of at most 4096, each written with the console semaphore held; user
// bytes come through the text buffer, whose semaphore the caller holds.
int write_chunks(tty* t, virtual_console* vc, unsigned n, bool from_user, const u8* buf,
                 int count) {
    int consumed = 0;
    while (count > 0 && !t->stopped) {
        int chunk = count > 4096 ? 4096 : count;
        const u8* src = buf;
        if (from_user) {
            // Yielding and copying user bytes can both sleep, so they happen before the console
            // semaphore is taken.
            console_cond_resched();
            if (user_read_block(vc_text_buffer, buf, chunk)) {
                consumed = 0;
                break;
            }
            src = vc_text_buffer;
        }
        {
            // Released after each piece, so a long write lets other console users in between.
            console_sem_guard console;
            if (n == unsigned(fg_console)) vc_hide_cursor(vc);
            consumed += write_chunk(t, vc, src, chunk);
        }
        buf += chunk;
        count -= chunk;
    }
    return consumed;
}

}

extern "C" int vc_write_bytes(tty* t, int from_user, const u8* buf, int count) {
    // Taking the semaphores can sleep, which an interrupt may not do. The bytes are dropped but
    // reported as written, so the caller doesn't retry.
    if (in_interrupt()) return count;
    vt_state* vt = static_cast<vt_state*>(t->driver_data);
    if (!vt) return 0;
    unsigned n = unsigned(vt->vc_num);
    if (!vc_is_allocated(n)) {
        // The flag is shared by all consoles, so the message is printed once and cannot flood the
        // log.
        if (!reported_missing) {
            printk("con_write: tty %d not allocated\n", n + 1);
            reported_missing = true;
        }
        return 0;
    }
    virtual_console* vc = virtual_consoles[n];
    // Kernel bytes are read in place and need only the console semaphore. User writes take the
    // text buffer's semaphore first and the console's inside it; the order must stay that way.
    if (!from_user) return write_chunks(t, vc, n, false, buf, count);
    // The text buffer that user bytes are copied through is shared by every console.
    semaphore_guard held(&vc_text_buffer_sem);
    return write_chunks(t, vc, n, true, buf, count);
}
