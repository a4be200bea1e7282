// The frame-buffer console's drawing: clearing, writing and moving cells at rows of the
// virtual screen, scrolling by the method the set-up chose, the software cursor with its
// blink, and scrolling back through the hardware's virtual screen.
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/console.h>
#include <tavek/vt.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/system.h>

// The blink handler changes these from the vertical-blank interrupt.
extern "C" {
// Zero makes the blink handler return at once. fbcon_cursor clears it before it touches the cursor
// cell and sets it again only when the cursor is to be shown.
constinit volatile int cursor_enabled = 0;
// Nonzero while the cell at cursor_x, cursor_y stands inverted on the screen. Whoever inverts or
// redraws that cell must keep this in step, or the next inversion does the opposite of what was
// meant.
constinit volatile int cursor_phase_on = 0;
// Ticks left until the next inversion. Zero stops the blink until someone sets it again, and 1
// makes the very next tick invert the cell.
constinit volatile int cursor_blink_countdown = 0;
}

namespace {

display* display_of(virtual_console* vc) { return &fb_display[vc->vc_num]; }

// A display that cannot blank by itself shows nothing while blanked: draw nothing then.
bool drawing_blocked(const display* p) {
    return !p->dispsw || !p->screen_base || (vt_screen_blanked() && !p->can_soft_blank);
}
// Besides a display that can be drawn on, text needs an allocated vt_cons entry whose vc_mode is
// 0; a missing entry counts as blocked.
bool text_blocked(virtual_console* vc, const display* p) {
    return drawing_blocked(p) || !vt_cons[vc->vc_num] || vt_cons[vc->vc_num]->vc_mode != 0;
}

int y_break(const display* p) { return p->virtual_rows - p->y_scroll; }

// The cursor position is kept in window lines, so the rectangle must be given in window lines too,
// before any conversion by fbcon_real_y.
bool covers_cursor(const display* p, int row, int col, int height, int width) {
    return p->cursor_y >= row && p->cursor_y < row + height && p->cursor_x >= col &&
           p->cursor_x < col + width;
}

// The blink must keep off a cell that is being redrawn, and show the cursor again after.
struct cursor_guard {
    // Decided once on construction, so that the destructor restarts only a blink that this guard
    // has stopped.
    bool hit;
    cursor_guard(const display* p, int row, int col, int height, int width)
        : hit(covers_cursor(p, row, col, height, width)) {
        if (hit) {
            // The countdown first: a tick between the two would invert the cell again.
            cursor_blink_countdown = 0;
            // The phase is dropped without inverting the cell back, because the drawing that
            // follows overwrites the inverted pixels.
            cursor_phase_on = 0;
        }
    }
    ~cursor_guard() {
        // The next tick shows the cursor again. If the cursor is hidden this has no effect, as the
        // handler tests cursor_enabled first.
        if (hit) cursor_blink_countdown = 1;
    }
};

void update_var(virtual_console* vc, display* p) {
    if (p->fb && p->fb->updatevar) p->fb->updatevar(vc->vc_num, p->fb);
}

// Rows pushed off the top stay in video memory and can be scrolled back to, up to the limit. The
// position returns to 0 because the window has just been set to the newest output.
void scrollback_rows_moved_up(int n) {
    hw_scrollback_rows += n;
    if (hw_scrollback_rows > hw_scrollback_limit) hw_scrollback_rows = hw_scrollback_limit;
    hw_scrollback_pos = 0;
}
// Scrolling down brings the window back over rows counted as history, so that many are given up,
// though not below zero.
void scrollback_rows_moved_down(int n) {
    hw_scrollback_rows -= n;
    if (hw_scrollback_rows < 0) hw_scrollback_rows = 0;
    hw_scrollback_pos = 0;
}

void set_window(virtual_console* vc, display* p, bool wrap) {
    p->var.offset_x = 0;
    // y_scroll counts text rows while the offset counts scan lines: 5 rows of a 16-line font give
    // 80.
    p->var.offset_y = u32(p->y_scroll) * p->font_height;
    if (wrap) p->var.vmode |= FB_VMODE_YWRAP;
    else p->var.vmode &= ~u32(FB_VMODE_YWRAP);
    update_var(vc, p);
}

// The window moves and no pixels are copied. y_scroll stays below virtual_rows with a single
// subtraction, as long as n is no larger than virtual_rows: with 60 rows, 58 + 3 = 61 becomes 1.
void ywrap_up(virtual_console* vc, display* p, int n) {
    p->y_scroll = s16(p->y_scroll + n);
    if (p->y_scroll >= p->virtual_rows) p->y_scroll = s16(p->y_scroll - p->virtual_rows);
    set_window(vc, p, true);
    scrollback_rows_moved_up(n);
}

void ywrap_down(virtual_console* vc, display* p, int n) {
    p->y_scroll = s16(p->y_scroll - n);
    if (p->y_scroll < 0) p->y_scroll = s16(p->y_scroll + p->virtual_rows);
    set_window(vc, p, true);
    scrollback_rows_moved_down(n);
}

// Without wrapping, the window must lie wholly inside the virtual screen, so span is the largest
// y_scroll. Past it, the last screenful is copied to the top and the window continues there. With
// 100 virtual rows and 25 visible, span is 75; 74 + 3 = 77 copies rows 75 to 99 to row 0 and gives
// y_scroll 2, where old row 77 now lies.
void ypan_up(virtual_console* vc, display* p, int n) {
    int rows = int(vc->vc_rows), span = p->virtual_rows - rows;
    p->y_scroll = s16(p->y_scroll + n);
    if (p->y_scroll > span) {
        p->dispsw->bmove(p, span, 0, 0, 0, rows, int(vc->vc_cols));
        p->y_scroll = s16(p->y_scroll - span);
    }
    set_window(vc, p, false);
    // The strip below the text now lies over other scan lines, which may hold old text, so it is
    // cleared at the new offset. This has to follow set_window, which sets that offset.
    if (p->dispsw->clear_margins) p->dispsw->clear_margins(vc, p, 1);
    scrollback_rows_moved_up(n);
}

void ypan_down(virtual_console* vc, display* p, int n) {
    int rows = int(vc->vc_rows), span = p->virtual_rows - rows;
    p->y_scroll = s16(p->y_scroll - n);
    if (p->y_scroll < 0) {
        p->dispsw->bmove(p, 0, 0, span, 0, rows, int(vc->vc_cols));
        p->y_scroll = s16(p->y_scroll + span);
    }
    set_window(vc, p, false);
    if (p->dispsw->clear_margins) p->dispsw->clear_margins(vc, p, 1);
    scrollback_rows_moved_down(n);
}

}

// Gathers neighbouring changed cells of equal attribute into runs and draws each with one putcs.
// Against shown "abcd", fresh "aXYd" draws just "XY" at x0 + 1. A null shown means that every cell
// counts as changed, and then update must be false because the new cells would be written through
// it.
extern "C" void fbcon_draw_changed(virtual_console* vc, display* p, u16* shown, const u16* fresh, int n, int y,
                  int x0, bool update) {
    int start = -1;
    // The loop makes one pass beyond the last cell, so that a run reaching the end of the row is
    // drawn too. The tests for x < n and x == n keep that pass from reading a cell.
    for (int x = 0; x <= n; x++) {
        bool same = x < n && shown && shown[x] == fresh[x];
        bool breaks = x == n || same || (start >= 0 && (fresh[x] & 0xff00) != (fresh[start] & 0xff00));
        if (breaks && start >= 0) {
            // With update set, the cells of the run have already been copied into shown, so both
            // sources hold the same text at this point.
            p->dispsw->putcs(vc, p, update ? shown + start : fresh + start, x - start, y, x0 + start);
            start = -1;
        }
        if (x == n || same) continue;
        // A cell that ended a run by its attribute is itself changed, so it gets here and starts
        // the next run.
        if (start < 0) start = x;
        if (update) shown[x] = fresh[x];
        console_cond_resched();
    }
}

namespace {

// Draws count rows from line again, each cell taking the cell offset cells away.
void redraw_rows(virtual_console* vc, display* p, int line, int count, int offset) {
    unsigned cols = vc->vc_cols;
    u16* buffer = reinterpret_cast<u16*>(vc->vc_origin);
    int step = offset > 0 ? 1 : -1;
    for (int n = 0; n < count; n++, line += step) {
        u16* row = buffer + unsigned(line) * cols;
        fbcon_draw_changed(vc, p, row, row + offset, int(cols), fbcon_real_y(p, line), 0, true);
        console_cond_resched();
    }
}

// No piece may cross the wrap point of the visible window; pieces go in the order that does
// not overwrite rows still to be read.
void bmove_rec(display* p, int sy, int sx, int dy, int dx, int height, int width, int brk) {
    int b = sy < brk && sy + height > brk ? brk - sy : dy < brk && dy + height > brk ? brk - dy : 0;
    if (!b) {
        p->dispsw->bmove(p, fbcon_real_y(p, sy), sx, fbcon_real_y(p, dy), dx, height, width);
    } else if (dy < sy) {
        // Moving up, the upper piece goes first, since the lower one may land on its source.
        bmove_rec(p, sy, sx, dy, dx, b, width, brk);
        bmove_rec(p, sy + b, sx, dy + b, dx, height - b, width, brk);
    } else {
        // Moving down, the lower piece goes first for the same reason.
        bmove_rec(p, sy + b, sx, dy + b, dx, height - b, width, brk);
        bmove_rec(p, sy, sx, dy, dx, b, width, brk);
    }
}

// Blanks lines in the text buffer and not on the screen; the redraw scroll uses it to keep the
// buffer equal to what it has just cleared.
void fill_rows(virtual_console* vc, int row, int count) {
    u16* cell = reinterpret_cast<u16*>(vc->vc_origin) + unsigned(row) * vc->vc_cols;
    for (unsigned i = 0; i < unsigned(count) * vc->vc_cols; i++) cell[i] = vc->vc_video_erase_char;
}

}

extern "C" int fbcon_real_y(const display* p, int ypos) {
    int rows = p->virtual_rows;
    int y = ypos + p->y_scroll;
    return rows > 0 && y >= rows ? y % rows : y;
}

extern "C" void fbcon_clear(virtual_console* vc, int sy, int sx, int height, int width) {
    display* p = display_of(vc);
    if (text_blocked(vc, p) || !height || !width) return;
    cursor_guard guard(p, sy, sx, height, width);
    int brk = y_break(p);
    if (sy < brk && sy + height - 1 >= brk) {
        int b = brk - sy;
        p->dispsw->clear(vc, p, fbcon_real_y(p, sy), sx, b, width);
        p->dispsw->clear(vc, p, fbcon_real_y(p, sy + b), sx, height - b, width);
    } else {
        p->dispsw->clear(vc, p, fbcon_real_y(p, sy), sx, height, width);
    }
}

extern "C" void fbcon_putc(virtual_console* vc, int c, int ypos, int xpos) {
    display* p = display_of(vc);
    if (text_blocked(vc, p)) return;
    cursor_guard guard(p, ypos, xpos, 1, 1);
    p->dispsw->putc(vc, p, c, fbcon_real_y(p, ypos), xpos);
}

// The run lies on a single line, so it cannot cross the wrap point and needs no split.
extern "C" void fbcon_putcs(virtual_console* vc, const u16* s, int count, int ypos, int xpos) {
    display* p = display_of(vc);
    if (text_blocked(vc, p) || count <= 0) return;
    cursor_guard guard(p, ypos, xpos, 1, count);
    p->dispsw->putcs(vc, p, s, count, fbcon_real_y(p, ypos), xpos);
}

extern "C" void fbcon_cursor(virtual_console* vc, int mode) {
    display* p = display_of(vc);
    int y = int(vc->vc_y);
    if (mode & 8) {
        mode &= ~8;
        if (scrollback_rows_back > 0) {
            if (y + scrollback_rows_back >= int(vc->vc_rows)) mode = CM_ERASE;
            else y += scrollback_rows_back;
        }
    } else if (scrollback_rows_back > 0 && vc->vc_num == fg_console) {
        fbcon_set_origin(vc);
    }
    if (text_blocked(vc, p)) return;
    // A driver with its own cursor gets the real row, while cursor_y keeps the window line for
    // covers_cursor. The software blink below is then not used.
    if (p->dispsw->cursor) {
        p->cursor_x = u16(vc->vc_x);
        p->cursor_y = u16(y);
        p->dispsw->cursor(p, mode, int(vc->vc_x), fbcon_real_y(p, y));
        return;
    }
    // The blink inverts the same cell from the interrupt: keep it out while the cell changes.
    irq_save_guard masked;
    bool same = p->cursor_x == vc->vc_x && p->cursor_y == y;
    // The cursor already stands visible in the right cell, so it is left to blink on undisturbed.
    if (same && mode != CM_ERASE && cursor_phase_on) return;
    // Nothing stays inverted after: a phase left on would count the next tick's inversion as
    // an erase, and an erased cursor left blinking would show while hidden (a stale block).
    cursor_enabled = 0;
    // The old cell is restored at its old position, so this must come before cursor_x and cursor_y
    // change.
    if (cursor_phase_on) p->dispsw->revc(p, p->cursor_x, fbcon_real_y(p, p->cursor_y));
    cursor_phase_on = 0;
    p->cursor_x = u16(vc->vc_x);
    p->cursor_y = u16(y);
    if (mode != CM_ERASE) {
        cursor_enabled = 1;
        // The cursor is not drawn here; the next tick inverts the new cell and sets the phase.
        cursor_blink_countdown = 1;
    }
}

extern "C" void fbcon_blink_handler(int, void*, exception_frame*) {
    // A countdown of zero is not reloaded here, which is what lets cursor_guard hold the blink off
    // while a cell is drawn.
    if (!cursor_enabled || !cursor_blink_countdown) return;
    int left = cursor_blink_countdown - 1;
    cursor_blink_countdown = left;
    if (left) return;
    display* p = &fb_display[fg_console];
    virtual_console* vc = p->text_console;
    // The phase flips only together with a real inversion. When drawing is blocked both stay as
    // they are, and the countdown is simply loaded again.
    if (vc && !text_blocked(vc, p) && p->dispsw->revc) {
        p->dispsw->revc(p, p->cursor_x, fbcon_real_y(p, p->cursor_y));
        cursor_phase_on = !cursor_phase_on;
    }
    cursor_blink_countdown = cursor_blink_rate;
}

extern "C" void fbcon_bmove(virtual_console* vc, int sy, int sx, int dy, int dx, int height,
                            int width) {
    display* p = display_of(vc);
    if (text_blocked(vc, p) || !height || !width) return;
    // An inverted cursor in the source would be copied along as a block, and one in the
    // destination would be overwritten while its phase still said inverted. Bit 8 keeps the erase
    // from leaving a scrolled-back view.
    if (covers_cursor(p, sy, sx, height, width) || covers_cursor(p, dy, dx, height, width))
        fbcon_cursor(vc, CM_ERASE | 8);
    bmove_rec(p, sy, sx, dy, dx, height, width, y_break(p));
}

// Scrolls lines t up to but not including b. The result tells whether the text buffer was handled
// as well: 1 after a redraw, which has already moved and blanked its cells, and 0 when just the
// screen was changed or nothing was done.
extern "C" int fbcon_scroll(virtual_console* vc, int t, int b, int dir, int count) {
    display* p = display_of(vc);
    if (!count || text_blocked(vc, p)) return 0;
    int rows = int(vc->vc_rows), cols = int(vc->vc_cols);
    if (t < 0 || b > rows || t >= b) return 0;
    fbcon_cursor(vc, CM_ERASE);
    if (count > rows) count = rows;
    // A count as large as the region leaves nothing to move: the moves get height 0 and return,
    // and the whole region is cleared.
    if (count > b - t) count = b - t;
    int mode;
    // Moving the window pays only for a large part of the screen (or, with the driver's flag,
    // the whole of it); a shown logo is kept in place by redrawing.
    bool big = b - t - count > 3 * rows / 4;
    // Picks the method for this one scroll. A pan needs room and a region worth moving, a wrap
    // needs a large region, and otherwise the lines are moved or redrawn. With 25 rows, large
    // means that more than 18 lines remain, so a full-screen scroll by one, with 24, qualifies.
    auto scroll_method = [&](display* d, bool pan_room, bool large) {
        int method = d->scroll_mode & SCROLL_MASK;
        int fallback = d->scroll_mode & SCROLL_YPANREDRAW ? SCROLL_YREDRAW : SCROLL_YMOVE;
        bool worth = d->scroll_mode & SCROLL_YNOPARTIAL ? b - t == rows : large;
        if (logo_console >= 0) return int(SCROLL_YREDRAW);
        if (method == SCROLL_YPAN && !(pan_room && worth)) return fallback;
        if (method == SCROLL_YWRAP && !large) return fallback;
        return method;
    };
    if (dir == SM_UP) {
        // This comes before any movement, because the redraw method overwrites these lines in the
        // text buffer.
        if (scrollback_oldest) scrollback_save_row(vc, t, count);
        // ypan_up can jump back by the spare rows just once, so the new y_scroll may be at most
        // twice that number. Without spare rows the test fails for any count, and the fallback is
        // used.
        mode = scroll_method(p, p->y_scroll + count <= 2 * (p->virtual_rows - rows), big);
        switch (mode) {
        case SCROLL_YWRAP:
        case SCROLL_YPAN:
            // The window carries all lines with it, including those above t that must stay. They
            // are first copied count lines down, over lines that are leaving, so that the window
            // move brings them back to their place.
            if (t > 0) fbcon_bmove(vc, 0, 0, count, 0, t, cols);
            if (mode == SCROLL_YWRAP) ywrap_up(vc, p, count);
            else ypan_up(vc, p, count);
            // Lines from b on have moved up with the window and are put back, after which the gap
            // above them is cleared.
            if (rows - b > 0) fbcon_bmove(vc, b - count, 0, b, 0, rows - b, cols);
            fbcon_clear(vc, b - count, 0, count, cols);
            return 0;
        case SCROLL_YREDRAW:
            redraw_rows(vc, p, t, b - t - count, count * cols);
            p->dispsw->clear(vc, p, fbcon_real_y(p, b - count), 0, count, cols);
            fill_rows(vc, b - count, count);
            return 1;
        default:
            fbcon_bmove(vc, t + count, 0, t, 0, b - t - count, cols);
            fbcon_clear(vc, b - count, 0, count, cols);
            return 0;
        }
    }
    if (dir == SM_DOWN) {
        // ypan_down can add the spare rows just once, and after that y_scroll must not be
        // negative.
        mode = scroll_method(p, count - p->y_scroll <= p->virtual_rows - rows, big);
        switch (mode) {
        case SCROLL_YWRAP:
        case SCROLL_YPAN:
            // The lines that must stay are handled as for SM_UP, mirrored: those below b are
            // shifted before the window moves, and those above t are put back after it.
            if (rows - b > 0) fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
            if (mode == SCROLL_YWRAP) ywrap_down(vc, p, count);
            else ypan_down(vc, p, count);
            if (t > 0) fbcon_bmove(vc, count, 0, 0, 0, t, cols);
            fbcon_clear(vc, t, 0, count, cols);
            return 0;
        case SCROLL_YREDRAW:
            // Starts at the bottom line with a negative offset, so each line reads one above it
            // that has not been rewritten yet.
            redraw_rows(vc, p, b - 1, b - t - count, -count * cols);
            p->dispsw->clear(vc, p, fbcon_real_y(p, t), 0, count, cols);
            fill_rows(vc, t, count);
            return 1;
        default:
            fbcon_bmove(vc, t, 0, t + count, 0, b - t - count, cols);
            fbcon_clear(vc, t, 0, count, cols);
            return 0;
        }
    }
    return 0;
}

extern "C" int fbcon_hw_scrolldelta(virtual_console* vc, int lines) {
    if (!hw_scrollback_limit) return -ENOSYS;
    int old = hw_scrollback_pos;
    // A negative count goes back in history: from position 0, -5 gives 5 if that many rows exist.
    // The wider type keeps the subtraction from overflowing before the clamp.
    long long pos = (long long)hw_scrollback_pos - lines;
    hw_scrollback_pos = int(pos < 0 ? 0 : pos > hw_scrollback_rows ? hw_scrollback_rows : pos);
    if (hw_scrollback_pos == old) return 0;
    virtual_console* fg = virtual_consoles[fg_console] ? virtual_consoles[fg_console] : vc;
    display* p = &fb_display[fg->vc_num];
    if (!p->can_soft_blank && (vt_screen_blanked() || vt_cons[fg->vc_num]->vc_mode || !lines))
        return 0;
    fbcon_cursor(fg, CM_ERASE);
    // y_scroll itself stays unchanged, so the next set_window returns the window to the live text.
    int offset = p->y_scroll - hw_scrollback_pos, limit = p->virtual_rows;
    int mode = p->scroll_mode & SCROLL_MASK;
    if (mode == SCROLL_YWRAP) {
        p->var.vmode |= FB_VMODE_YWRAP;
    } else if (mode == SCROLL_YPAN) {
        // A pan repeats its content at a distance of virtual_rows less one screen, so history
        // wraps by that amount. With 75, y_scroll 2 and 5 rows back, -3 becomes 72, where those
        // rows still lie.
        limit -= int(fg->vc_rows);
        p->var.vmode &= ~u32(FB_VMODE_YWRAP);
    }
    if (limit <= 0) limit = 1;
    if (offset < 0) offset += limit;
    else if (offset >= limit) offset -= limit;
    p->var.offset_x = 0;
    p->var.offset_y = u32(offset) * p->font_height;
    update_var(fg, p);
    // The cursor belongs to the live text, so it returns only when the view is back at position 0.
    if (!hw_scrollback_pos) fbcon_cursor(fg, CM_DRAW);
    return 0;
}

extern "C" int fbcon_scrolldelta(virtual_console* vc, int lines) {
    // When saved text exists it takes precedence over the hardware's history.
    if (scrollback_oldest) return fbcon_scrollback_page(vc, lines);
    return fbcon_hw_scrolldelta(vc, lines);
}

// Clears by drawing character 32 in each cell, so a driver needs nothing beyond putc for it.
extern "C" void fbcon_redraw_clear(virtual_console* vc, display* p, int sy, int sx, int height,
                                   int width) {
    for (int y = sy; y < sy + height; y++)
        for (int x = sx; x < sx + width; x++) p->dispsw->putc(vc, p, 32, fbcon_real_y(p, y), x);
}

extern "C" void fbcon_redraw_bmove(display* p, int sy, int sx, int dy, int dx, int height,
                                   int width) {
    // Only moves within a line are supported. The result is drawn from the text buffer at the
    // destination, so the buffer must already hold the moved text, and sx is not needed.
    if (sy != dy) panic("fbcon_redraw_bmove width sy != dy");
    (void)sx;
    virtual_console* vc = p->text_console;
    if (!vc) return;
    u16* buffer = reinterpret_cast<u16*>(vc->vc_origin);
    for (int y = dy; y < dy + height; y++) {
        u16* row = buffer + unsigned(y) * vc->vc_cols;
        // What the screen showed before the move is not kept: draw the whole destination.
        fbcon_draw_changed(vc, p, nullptr, row + dx, width, y, dx, false);
    }
}

EXPORT_SYMBOL(fbcon_redraw_clear);
EXPORT_SYMBOL(fbcon_redraw_bmove);
