// Cells of a console as the screen devices and the selection see them: addressing from the
// origin or the view, the software cursor's saved cell, the cursor position as two bytes,
// redrawing a changed range, and mouse-event replies.
#include <tavek/selection.h>
#include <tavek/console_struct.h>
#include <tavek/vt.h>
#include <tavek/tty.h>
#include <tavek/kernel.h>
#include <tavek/keventd.h>
#include <asm/system.h>

// Each cell is a 16-bit word, and the software cursor is an altered cell written into the
// console's own memory, so the true cell waits in soft_cursor_saved while the cursor shows.
// vc_cell_read and vc_cell_write allow for that saved cell, so a caller using them neither reads
// the cursor's image nor wipes it out. vc_cell_address gives the addresses they take, from the
// origin or from what is being viewed. One saved cell serves all consoles, and -1, which no u16
// can equal, means none is held.
extern "C" constinit int soft_cursor_saved = -1;

namespace {

u16* cursor_cell(virtual_console* vc) { return reinterpret_cast<u16*>(vc->vc_pos); }

void put_cell(virtual_console* vc, u16* p) {
    if (!vc_is_visible(vc)) return;
    unsigned index = unsigned(p - reinterpret_cast<u16*>(vc->vc_origin));
    vc->vc_sw->con_putc(vc, *p, int(index / vc->vc_cols), int(index % vc->vc_cols));
}

}  // namespace

extern "C" void vc_draw_soft_cursor(virtual_console* vc) {
    unsigned type = vc->vc_cursor_type;
    // With a cell already saved, drawing again would save the cursor's own image as the true cell.
    if (!(type & 0x10) || soft_cursor_saved != -1) return;
    u16* p = cursor_cell(vc);
    u16 old = *p;
    // Bits 16 to 23 of the type are set in the attribute byte, then bits 8 to 15 are flipped in
    // it; the character byte is untouched. With type 0x7050, cell 0x0741 becomes 0x7741 here, and
    // the 0x40 test, finding both colours equal to 7, turns it into 0x7041.
    u16 cell = u16((old | ((type >> 8) & 0xff00)) ^ (type & 0xff00));
    if ((type & 0x20) && (cell & 0x7000) == (old & 0x7000)) cell ^= 0x7000;
    if ((type & 0x40) && (cell & 0x0700) == ((cell & 0x7000) >> 4)) cell ^= 0x0700;
    soft_cursor_saved = old;
    *p = cell;
    put_cell(vc, p);
}

extern "C" int vc_glyph_at(unsigned n, int offset) {
    virtual_console* vc = virtual_consoles[n];
    // The offset counts bytes, two to a cell, so 10 and 11 both name cell 5.
    u16 cell = *vc_cell_address(n, unsigned(offset) / 2, 1);
    int glyph = cell & 0xff;
    if (cell & vc->vc_hi_font_mask) glyph |= 0x100;
    return glyph;
}

extern "C" u16* vc_cell_address(unsigned n, unsigned index, int viewed) {
    virtual_console* vc = virtual_consoles[n];
    if (!viewed) return reinterpret_cast<u16*>(vc->vc_origin) + index;
    if (vc->vc_sw->con_screen_pos) return vc->vc_sw->con_screen_pos(vc, int(2 * index));
    return reinterpret_cast<u16*>(vc->vc_visible_origin) + index;
}

extern "C" u16 vc_cell_read(virtual_console* vc, const u16* address) {
    if (address == cursor_cell(vc) && soft_cursor_saved != -1) return u16(soft_cursor_saved);
    return *address;
}

extern "C" void vc_cell_write(virtual_console* vc, u16 value, u16* address) {
    *address = value;
    if (address == cursor_cell(vc) && soft_cursor_saved != -1) {
        // The new value is now the true cell. Unless the old one is forgotten first,
        // vc_draw_soft_cursor returns early and the cursor vanishes under the write.
        soft_cursor_saved = -1;
        vc_draw_soft_cursor(vc);
    }
}

extern "C" void vc_get_cursor_xy(unsigned n, u8* xy) {
    virtual_console* vc = virtual_consoles[n];
    xy[0] = u8(vc->vc_x);
    xy[1] = u8(vc->vc_y);
}

extern "C" void vc_set_cursor_xy(unsigned n, const u8* xy) {
    virtual_console* vc = virtual_consoles[n];
    vc_hide_cursor(vc);
    vc_goto(vc, xy[0], xy[1]);
    vc_show_cursor(vc);
}

extern "C" void vc_redraw_region(virtual_console* vc, u16* start, int count) {
    if (!vc_is_visible(vc)) return;
    vc_hide_cursor(vc);
    vc_draw_region(vc, start, count);
    vc_show_cursor(vc);
}

extern "C" void vc_report_mouse(tty* t, int button, int column, int row) {
    if (!t) return;
    // Not through vc_send_reply: a byte past 255 wraps to 0, which ends no string here.
    const u8 reply[6] = {0x1b, '[', 'M', u8(32 + button), u8(33 + column), u8(33 + row)};
    for (u8 c : reply) {
        irq_save_guard guard;  // one step against the keyboard interrupt's inserts
        if (t->flip.count < TTY_FLIPBUF_SIZE) tty_insert_flip_char(t, c, TTY_NORMAL);
    }
    schedule_task(&t->flip.tqueue);
}

extern "C" int vc_mouse_report_mode() {
    unsigned n = unsigned(fg_console);
    return vc_is_allocated(n) ? int(virtual_consoles[n]->vc_report_mouse) : 0;
}
