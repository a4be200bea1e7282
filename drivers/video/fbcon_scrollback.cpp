// The software scroll-back of the shown console: rows that scroll off the top go into a ring,
// the view pages back through it, and the position queries of selection and drawing follow
// the view while it is paged back.
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/vt.h>
#include <tavek/selection.h>
#include <tavek/string.h>

namespace {

// The row size the ring was cut for; a console of another width starts the ring again.
constinit unsigned ring_row = 0;

// Divides by ring_row, which is 0 until the ring is first fitted, so callers check ring_usable
// before they get here.
unsigned ring_rows() { return unsigned(scrollback_buffer_end - scrollback_buffer) / ring_row; }
unsigned ring_index(const u8* at) { return unsigned(at - scrollback_buffer) / ring_row; }
u8* ring_at(long index) {
    long n = long(ring_rows());
    // The remainder keeps the sign of the index, so one step back from row 0 of 204 gives -1 and
    // then 203.
    index %= n;
    if (index < 0) index += n;
    return scrollback_buffer + unsigned(index) * ring_row;
}
// Equal pointers mean an empty ring, so it holds at most one row less than its size. With 204
// rows, write at 3 and oldest at 200, (3 - 200 + 204) % 204 = 7 rows are saved.
int saved_rows() {
    long n = long(ring_rows());
    return int((long(ring_index(scrollback_write)) - long(ring_index(scrollback_oldest)) + n) % n);
}

bool ring_usable(const virtual_console* vc) {
    return scrollback_oldest && ring_row && vc->vc_size_row == ring_row;
}

// What screen row r shows with the view back by k rows.
u16* shown_row(virtual_console* vc, int r, int k) {
    // With k = 3, screen rows 0 to 2 come from the three newest saved rows and row 3 shows row 0
    // of the live buffer.
    if (r < k) return reinterpret_cast<u16*>(ring_at(long(ring_index(scrollback_write)) - k + r));
    return reinterpret_cast<u16*>(vc->vc_origin + unsigned(r - k) * vc->vc_size_row);
}

void redraw_view(virtual_console* vc, int delta) {
    display* p = &fb_display[vc->vc_num];
    int old_back = scrollback_rows_back;
    // A negative delta pages back, a positive one towards the live text. The wide type keeps an
    // extreme delta from overflowing before the clamp.
    long long back = (long long)old_back - delta, most = saved_rows();
    if (back < 0) back = 0;
    if (back > most) back = most;
    if (back == old_back) return;
    // The state changes before the test for a drawable screen, so fbcon_screen_pos and fbcon_getxy
    // follow the view even if nothing is painted.
    scrollback_rows_back = int(back);
    scrollback_view = ring_at(long(ring_index(scrollback_write)) - long(back));
    if (!p->dispsw || !p->screen_base) return;
    for (int r = 0; r < int(vc->vc_rows); r++)
        fbcon_draw_changed(vc, p, shown_row(vc, r, old_back), shown_row(vc, r, int(back)),
                           int(vc->vc_cols), fbcon_real_y(p, r), 0, false);
}

bool is_shown(const virtual_console* vc) { return vc->vc_num == fg_console; }

}

extern "C" void fbcon_scrollback_fit(unsigned row_bytes) {
    if (!scrollback_buffer) return;
    unsigned rows = row_bytes ? scrollback_bytes / row_bytes : 0;
    // A ring of five rows or fewer is switched off, as is one for a row size of 0. Otherwise the
    // end is cut to whole rows: 32768 bytes with 160 byte rows give 204 rows and leave 128 bytes
    // unused.
    if (rows > 5) {
        scrollback_buffer_end = scrollback_buffer + rows * row_bytes;
        // Rows of another width cannot be read back, so the ring restarts empty; with the same
        // width its contents stay.
        if (!scrollback_oldest || ring_row != row_bytes) {
            scrollback_oldest = scrollback_view = scrollback_write = scrollback_buffer;
            scrollback_rows_back = 0;
        }
        ring_row = row_bytes;
    } else {
        // A null scrollback_oldest marks the ring as off, even though the buffer is still
        // allocated.
        scrollback_oldest = nullptr;
        scrollback_rows_back = 0;
    }
}

extern "C" void scrollback_save_row(virtual_console* vc, int t, int count) {
    if (!is_shown(vc) || !scrollback_oldest) return;
    if (vc->vc_size_row != ring_row) fbcon_scrollback_fit(vc->vc_size_row);
    // Fitting to the new width may have switched the ring off, hence the second test.
    if (!ring_usable(vc)) return;
    for (int i = 0; i < count; i++) {
        memcpy(scrollback_write, reinterpret_cast<u8*>(vc->vc_origin) + unsigned(t + i) * ring_row, ring_row);
        scrollback_write += ring_row;
        if (scrollback_write >= scrollback_buffer_end) scrollback_write = scrollback_buffer;
        // When the ring is full the oldest row is given up, which keeps equal pointers reserved
        // for the empty ring.
        if (scrollback_write == scrollback_oldest) {
            scrollback_oldest += ring_row;
            if (scrollback_oldest >= scrollback_buffer_end) scrollback_oldest = scrollback_buffer;
        }
    }
    // The view pointer lies scrollback_rows_back rows behind the write pointer, so this fits a
    // view that is at the live text.
    scrollback_view = scrollback_write;
}

extern "C" int fbcon_scrollback_page(virtual_console* vc, int lines) {
    if (!is_shown(vc) || !vt_cons[vc->vc_num] || vt_cons[vc->vc_num]->vc_mode || !lines) return 0;
    if (!ring_usable(vc)) return 0;
    if (logo_console >= 0) {
        virtual_console* lv = virtual_consoles[logo_console];
        // The scroll region is widened again only if it is still the one the logo set; a region
        // chosen since then stays.
        if (lv && lv->vc_top == unsigned(logo_rows) && lv->vc_bottom == lv->vc_rows) lv->vc_top = 0;
        if (logo_console == vc->vc_num) {
            // The rows the logo pushed into the ring come back under it.
            int n = saved_rows() < logo_rows ? saved_rows() : logo_rows;
            if (n > int(vc->vc_rows)) n = int(vc->vc_rows);
            long write = long(ring_index(scrollback_write));
            for (int i = 0; i < n; i++)
                memcpy(reinterpret_cast<u8*>(vc->vc_origin) + unsigned(i) * ring_row,
                       ring_at(write - n + i), ring_row);
            // The rows just copied back leave the ring, or paging back would show them twice.
            scrollback_write = scrollback_view = ring_at(write - n);
            vc_redraw_region(vc, reinterpret_cast<u16*>(vc->vc_origin),
                             int(unsigned(logo_rows) * vc->vc_cols));
        }
        logo_console = -1;
    }
    // The cursor is taken off before the cells under it change and drawn again afterwards.
    fbcon_cursor(vc, CM_ERASE | 8);
    redraw_view(vc, lines);
    fbcon_cursor(vc, CM_DRAW | 8);
    return 0;
}

extern "C" int fbcon_set_origin(virtual_console* vc) {
    // Passing the full distance as delta brings the view back to 0, the live text.
    if (is_shown(vc) && scrollback_rows_back && !vt_screen_blanked() && ring_usable(vc))
        redraw_view(vc, scrollback_rows_back);
    return 0;
}

extern "C" u16* fbcon_screen_pos(virtual_console* vc, int offset) {
    u16* live = reinterpret_cast<u16*>(vc->vc_origin + unsigned(offset));
    if (!is_shown(vc) || !scrollback_rows_back || !ring_usable(vc)) return live;
    // With 160 byte rows and the view 2 rows back, offset 170 is byte 10 of the second view row,
    // in the ring, while offset 330 is byte 10 of live row 0.
    int row = int(unsigned(offset) / ring_row), byte = int(unsigned(offset) % ring_row);
    if (row >= scrollback_rows_back)
        return reinterpret_cast<u16*>(vc->vc_origin + unsigned(offset) - unsigned(scrollback_rows_back) * ring_row);
    return reinterpret_cast<u16*>(ring_at(long(ring_index(scrollback_view)) + row) + byte);
}

extern "C" unsigned long fbcon_getxy(virtual_console* vc, unsigned long pos, int* px, int* py) {
    unsigned cols = vc->vc_cols ? vc->vc_cols : 1;
    int x = 0, y = 0;
    unsigned long next = vc->vc_origin;
    unsigned long live_end = vc->vc_origin + vc->vc_screenbuf_size;
    bool paged = is_shown(vc) && scrollback_rows_back && ring_usable(vc);
    unsigned long ring_start = reinterpret_cast<unsigned long>(scrollback_buffer);
    unsigned long ring_end = reinterpret_cast<unsigned long>(scrollback_buffer_end);
    if (pos >= vc->vc_origin && pos < live_end) {
        unsigned cell = unsigned(pos - vc->vc_origin) / 2;
        x = int(cell % cols);
        // Live text sits lower while the view is back, so y can lie below the last screen row.
        y = int(cell / cols) + (is_shown(vc) && ring_usable(vc) ? scrollback_rows_back : 0);
        next = vc->vc_origin + (cell / cols + 1) * vc->vc_size_row;
    } else if (paged && pos >= ring_start && pos < ring_end) {
        unsigned long view = reinterpret_cast<unsigned long>(scrollback_view);
        // A position before the view's first row has wrapped past the ring's end, so the ring's
        // length is added.
        unsigned long offset = pos >= view ? pos - view : pos + (ring_end - ring_start) - view;
        unsigned cell = unsigned(offset / 2);
        x = int(cell % cols);
        y = int(cell / cols);
        next = pos - (pos - ring_start) % ring_row + ring_row;
        if (next >= ring_end) next = ring_start;
        // The newest saved row is followed by the live buffer, not by the row at the write
        // pointer.
        if (next == reinterpret_cast<unsigned long>(scrollback_write)) next = vc->vc_origin;
    }
    if (px) *px = x;
    if (py) *py = y;
    return next;
}

extern "C" void fbcon_invert_region(virtual_console* vc, u16* p, int count) {
    bool ring = is_shown(vc) && ring_usable(vc);
    // With a 512 character font the colour fields sit one bit higher, so the masks differ. The
    // normal case swaps the low three bits of the two colours and keeps the top bit of each:
    // 0x0741 becomes 0x7041.
    bool wide = vc->vc_hi_font_mask == 0x100;
    while (count-- > 0) {
        u16 c = *p;
        if (!vc->vc_can_do_color) c ^= 0x0800;
        else if (wide) c = u16((c & 0x11ff) | ((c & 0xe000) >> 4) | ((c & 0x0e00) << 4));
        else c = u16((c & 0x88ff) | ((c & 0x7000) >> 4) | ((c & 0x0700) << 4));
        *p++ = c;
        // The wrap comes before the write pointer test, because the write pointer may be at the
        // buffer's start, and then the run has to go on in the live buffer.
        if (ring && reinterpret_cast<u8*>(p) == scrollback_buffer_end)
            p = reinterpret_cast<u16*>(scrollback_buffer);
        if (ring && reinterpret_cast<u8*>(p) == scrollback_write)
            p = reinterpret_cast<u16*>(vc->vc_origin);
    }
}
