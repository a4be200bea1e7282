// The frame-buffer console on the test frame buffer: the take-over and set-up, the scroll
// method chosen for a display, the cursor blink counted in vertical blanks, the boot logo's
// rows, the scroll-back ring's size, blanking, and the font operation with user fonts.
#include <tavek/ktest.h>
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/system.h>
#include "fb_test_device.h"

KTEST_OWN_BOOT(fb_console);

namespace {

fb_test_device* device;

fb_test_device* the_device() {
    if (!device) device = fb_test_device_create(640, 480, 8, 480);
    return device;
}

virtual_console* console0() { return virtual_consoles[0]; }

u8* cell_pixel(const display* p, int row, int col) {
    return p->screen_base + unsigned(row) * p->font_height * p->next_line + unsigned(col) * p->font_width;
}

int font_op(virtual_console* vc, u32 op, u32 w, u32 h, u32 count, u8* data) {
    console_font_op req = {op, 0, w, h, count, data};
    return fbcon_font(vc, &req);
}

}

KTEST(fb_console, take_over_and_setup) {
    KT_EXPECT(the_device() != nullptr);
    virtual_console* vc = console0();
    display* p = &fb_display[0];
    KT_EXPECT(vc->vc_sw == &fb_con);
    KT_EXPECT_EQ(vc->vc_cols, 80);
    KT_EXPECT_EQ(vc->vc_rows, 30);
    KT_EXPECT_EQ(p->font_height, 16);
    KT_EXPECT(p->dispsw == &fbcon_cfb8);
    KT_EXPECT_EQ(p->next_line, 640);
    KT_EXPECT_EQ(p->fg_colour, 7);
    KT_EXPECT_EQ(logo_rows, 5);
    // The first switch drew the logo: its palette went in 12 chunks, the last of 11.
    KT_EXPECT_EQ(logo_console, 0);
    KT_EXPECT(device->palette[218] == 0xffffff);
    KT_EXPECT(p->screen_base[0] >= 32 && p->screen_base[79 * 640 + 79] <= 218);
    p->font_height = 11;
    KT_EXPECT_EQ(fbcon_draw_boot_logo(), 8);
    p->font_height = 16;
    KT_EXPECT_EQ(fbcon_draw_boot_logo(), 5);
}

KTEST(fb_console, scroll_method_and_virtual_rows) {
    struct {
        u32 virtual_y, res_y;
        u16 ypan, ywrap, flags, want;
    } cases[] = {
        {1024, 600, 0, 1, 0, SCROLL_YWRAP},
        {1024, 600, 1, 0, 0, SCROLL_YPAN},
        {610, 600, 1, 0, 0, SCROLL_YMOVE},  // too little room to pan one row
        {1024, 600, 0, 0, 0, SCROLL_YMOVE},
        {1024, 600, 0, 0, SCROLL_YNOMOVE, SCROLL_YREDRAW},
        {1000, 600, 0, 3, 0, SCROLL_YMOVE},  // 3 does not divide 16
        {1024, 600, 0, 1, SCROLL_YFIXED | SCROLL_YREDRAW, SCROLL_YREDRAW},
    };
    for (auto& c : cases) {
        display d = {};
        d.font_height = 16;
        d.var.virtual_y = c.virtual_y;
        d.var.res_y = c.res_y;
        d.ypan_step = c.ypan;
        d.ywrap_step = c.ywrap;
        d.scroll_mode = c.flags;
        fbcon_choose_scroll_mode(&d);
        KT_EXPECT_EQ(d.scroll_mode & SCROLL_MASK, c.want);
    }
    display d = {};
    d.font_height = 16;
    d.var.virtual_y = 1000;
    d.var.res_y = 600;  // 600 % 16 = 8 and 1000 % 16 = 8: no row lost
    fbcon_compute_virtual_rows(&d);
    KT_EXPECT_EQ(d.virtual_rows, 62);
    d.var.virtual_y = 998;  // 998 % 16 = 6 < 8
    fbcon_compute_virtual_rows(&d);
    KT_EXPECT_EQ(d.virtual_rows, 61);
}

KTEST(fb_console, cursor_blinks_every_twenty_vertical_blanks) {
    the_device();
    virtual_console* vc = console0();
    display* p = &fb_display[0];
    irq_save_guard masked;  // the real vertical blank must not count along
    fbcon_cursor(vc, CM_ERASE);
    vc->vc_x = 3;
    vc->vc_y = 2;
    u8 before = *cell_pixel(p, 2, 3);
    fbcon_cursor(vc, CM_DRAW);
    KT_EXPECT_EQ(cursor_blink_countdown, 1);
    fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(cursor_phase_on, 1);
    KT_EXPECT_EQ(*cell_pixel(p, 2, 3), before ^ 0x0f);
    for (int i = 0; i < 19; i++) fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(cursor_phase_on, 1);
    fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(cursor_phase_on, 0);
    KT_EXPECT_EQ(*cell_pixel(p, 2, 3), before);
    for (int i = 0; i < 20; i++) fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(cursor_phase_on, 1);
    // Drawing over the cursor cell stops the blink until the next tick shows it again.
    u16 cell = 0x0741;
    fbcon_putcs(vc, &cell, 1, 2, 3);
    KT_EXPECT_EQ(cursor_phase_on, 0);
    KT_EXPECT_EQ(cursor_blink_countdown, 1);
    fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(cursor_phase_on, 1);
    fbcon_cursor(vc, CM_ERASE);
    KT_EXPECT_EQ(cursor_phase_on, 0);
}

// A tick between a write's hide and its show blinks the old cell on; moving the cursor then
// must leave both cells plain and the phase off, and an erased cursor must stop blinking.
KTEST(fb_console, cursor_moved_while_shown_leaves_no_block) {
    the_device();
    virtual_console* vc = console0();
    display* p = &fb_display[0];
    irq_save_guard masked;
    vc->vc_x = 5;
    vc->vc_y = 4;
    fbcon_cursor(vc, CM_ERASE);
    u8 old_cell = *cell_pixel(p, 4, 5), new_cell = *cell_pixel(p, 6, 9);
    fbcon_cursor(vc, CM_DRAW);
    fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(*cell_pixel(p, 4, 5), old_cell ^ 0x0f);
    vc->vc_x = 9;
    vc->vc_y = 6;
    fbcon_cursor(vc, CM_DRAW);
    KT_EXPECT_EQ(*cell_pixel(p, 4, 5), old_cell);
    KT_EXPECT_EQ(cursor_phase_on, 0);
    fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(cursor_phase_on, 1);
    KT_EXPECT_EQ(*cell_pixel(p, 6, 9), new_cell ^ 0x0f);
    fbcon_cursor(vc, CM_ERASE);
    KT_EXPECT_EQ(*cell_pixel(p, 6, 9), new_cell);
    // Erased while its phase is off: no later tick may show it.
    fbcon_cursor(vc, CM_DRAW);
    fbcon_cursor(vc, CM_ERASE);
    for (int i = 0; i < 45; i++) fbcon_blink_handler(0, nullptr, nullptr);
    KT_EXPECT_EQ(cursor_phase_on, 0);
    KT_EXPECT_EQ(*cell_pixel(p, 6, 9), new_cell);
    vc->vc_x = 0;
    vc->vc_y = 0;
}

KTEST(fb_console, scrollback_ring_holds_one_row_less) {
    the_device();
    virtual_console* vc = console0();
    KT_EXPECT(scrollback_oldest != nullptr);
    KT_EXPECT_EQ(unsigned(scrollback_buffer_end - scrollback_buffer), 204u * 160u);
    for (int i = 0; i < 300; i++) scrollback_save_row(vc, 0, 1);
    // Paging while the logo shows brings the five rows under it back out of the ring first.
    KT_EXPECT_EQ(logo_console, 0);
    fbcon_scrollback_page(vc, -1000);
    KT_EXPECT_EQ(logo_console, -1);
    KT_EXPECT_EQ(scrollback_rows_back, 198);
    fbcon_scrollback_page(vc, 1000);
    for (int i = 0; i < 10; i++) scrollback_save_row(vc, 0, 1);
    fbcon_scrollback_page(vc, -1000);
    KT_EXPECT_EQ(scrollback_rows_back, 203);
    fbcon_scrollback_page(vc, 100);
    KT_EXPECT_EQ(scrollback_rows_back, 103);
    fbcon_scrollback_page(vc, 2000);
    KT_EXPECT_EQ(scrollback_rows_back, 0);
    // A size of five rows or fewer turns the ring off.
    fbcon_scrollback_fit(scrollback_bytes / 5);
    KT_EXPECT(scrollback_oldest == nullptr);
    KT_EXPECT_EQ(fbcon_scrolldelta(vc, -3), -ENOSYS);  // move mode has no hardware scroll-back
    fbcon_scrollback_fit(vc->vc_size_row);
    KT_EXPECT(scrollback_oldest != nullptr);
}

KTEST(fb_console, blank_reaches_the_driver) {
    the_device();
    virtual_console* vc = console0();
    device->rec.blanks = 0;
    KT_EXPECT_EQ(vc->vc_sw->con_blank(vc, 1), 0);
    KT_EXPECT_EQ(device->rec.last_blank, 1);
    KT_EXPECT_EQ(vc->vc_sw->con_blank(vc, 4), 0);
    KT_EXPECT_EQ(device->rec.last_blank, 4);
    KT_EXPECT_EQ(vc->vc_sw->con_blank(vc, -1), 0);
    KT_EXPECT_EQ(device->rec.blanks, 2);
    KT_EXPECT_EQ(vc->vc_sw->con_blank(vc, 0), 0);
    KT_EXPECT_EQ(device->rec.last_blank, 0);

    // A display that cannot blank by itself is cleared by the console, which then draws nothing
    // while the console layer keeps the screen blanked, and asks for a redraw to unblank.
    display* p = &fb_display[0];
    p->can_soft_blank = 0;
    memset(p->screen_base, 0x07, 640 * 480);
    KT_EXPECT_EQ(vc->vc_sw->con_blank(vc, 1), 0);
    KT_EXPECT_EQ(device->rec.blanks, 3);
    bool cleared = true;
    for (unsigned i = 0; i < 640 * 480 && cleared; i++) cleared = p->screen_base[i] == 0;
    KT_EXPECT(cleared);
    screen_blanked = 1;
    KT_EXPECT(vt_screen_blanked());
    u16 cell = 0x0741;
    fbcon_putcs(vc, &cell, 1, 0, 0);
    KT_EXPECT_EQ(p->screen_base[1], 0);
    KT_EXPECT_EQ(vc->vc_sw->con_set_palette(vc, color_table), -EINVAL);
    screen_blanked = 0;
    KT_EXPECT_EQ(vc->vc_sw->con_blank(vc, 0), 1);
    fbcon_putcs(vc, &cell, 1, 0, 0);
    bool drawn = false;
    for (unsigned r = 0; r < 16 && !drawn; r++)
        for (unsigned x = 0; x < 8; x++) drawn |= p->screen_base[r * 640 + x] == 7;
    KT_EXPECT(drawn);
    p->can_soft_blank = 1;
}

KTEST(fb_console, fonts_shared_checked_and_widened) {
    the_device();
    virtual_console* vc = console0();
    KT_EXPECT_EQ(vc_create(1), 0);
    virtual_console* vc1 = virtual_consoles[1];
    KT_EXPECT(vc1->vc_sw == &fb_con);
    u8* glyphs = static_cast<u8*>(kmalloc(512 * 32, gfp_kernel));
    for (unsigned i = 0; i < 512 * 32; i++) glyphs[i] = u8(i * 7);

    // Heights, widths and counts no font can have.
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 8, 0, 256, glyphs), -EINVAL);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 8, 33, 256, glyphs), -EINVAL);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 0, 16, 256, glyphs), -EINVAL);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 33, 16, 256, glyphs), -EINVAL);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 8, 16, 300, glyphs), -EINVAL);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 9, 16, 256, glyphs), -ENXIO);
    KT_EXPECT_EQ(font_op(vc, 7, 8, 16, 256, glyphs), -ENOSYS);
    KT_EXPECT_EQ(fb_display[0].font_height, 16);

    // One copy for two consoles that load the same font.
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 8, 16, 256, glyphs), 0);
    KT_EXPECT_EQ(font_op(vc1, FONT_OP_SET, 8, 16, 256, glyphs), 0);
    KT_EXPECT(fb_display[0].font_data == fb_display[1].font_data);
    KT_EXPECT_EQ(fbcon_font_header(fb_display[0].font_data)->refcount, 2);
    KT_EXPECT_EQ(font_op(vc1, FONT_OP_SET_DEFAULT, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(fbcon_font_header(fb_display[0].font_data)->refcount, 1);

    // 512 glyphs on a colour console move the colour bits up by one.
    u16* cells = reinterpret_cast<u16*>(vc->vc_origin);
    cells[0] = 0x1741;
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET, 8, 16, 512, glyphs), 0);
    KT_EXPECT_EQ(cells[0], 0x2e41);
    KT_EXPECT_EQ(fb_display[0].char_mask, 0x1ff);
    KT_EXPECT_EQ(vc->vc_hi_font_mask, 0x100);
    console_font_op got = {FONT_OP_GET, 0, 0, 0, 0, glyphs};
    KT_EXPECT_EQ(fbcon_font(vc, &got), 0);
    KT_EXPECT_EQ(got.charcount, 512);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET_DEFAULT, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(cells[0], 0x1741);
    KT_EXPECT_EQ(fb_display[0].char_mask, 0xff);

    // A height change gives a new text size; names are exact.
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET_DEFAULT, 0, 0, 0, (u8*)"VGA8x8"), 0);
    KT_EXPECT_EQ(vc->vc_rows, 60);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET_DEFAULT, 0, 0, 0, (u8*)"vga8x8"), -ENOENT);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_SET_DEFAULT, 0, 0, 0, nullptr), 0);
    KT_EXPECT_EQ(vc->vc_rows, 30);
    console_font_op copy = {FONT_OP_COPY, 0, 0, 1, 0, nullptr};
    KT_EXPECT_EQ(fbcon_font(vc, &copy), 0);
    KT_EXPECT_EQ(font_op(vc, FONT_OP_COPY, 0, 70, 0, nullptr), -ENOTTY);
    kfree(glyphs);
}

KTEST(fb_console, test_device_refuses_what_it_cannot_draw) {
    struct { unsigned w, h, depth, virtual_y; u32 type; } cases[] = {
        {640, 480, 12, 480, FB_TYPE_PACKED_PIXELS},      // no drawing for 12 bits: cfb32's would overrun
        {640, 480, 0, 480, FB_TYPE_PACKED_PIXELS},
        {65536, 65537, 8, 0, FB_TYPE_PACKED_PIXELS},     // the byte count wraps to 64 KB
        {640, 480, 8, 0x80000001u, FB_TYPE_PACKED_PIXELS},
        {644, 480, 4, 480, FB_TYPE_PLANES},              // planes need whole bytes per line
        {640, 480, 9, 480, FB_TYPE_INTERLEAVED_PLANES},
    };
    for (auto& c : cases) {
        fb_test_device* d = fb_test_device_create(c.w, c.h, c.depth, c.virtual_y, false, c.type);
        KT_EXPECT_EQ((d != nullptr) * 10000 + c.depth, c.depth);
        if (d) fb_test_device_destroy(d);
    }
    fb_test_device* good = fb_test_device_create(640, 480, 4, 480, false, FB_TYPE_PLANES);
    KT_EXPECT(good != nullptr);
    if (good) fb_test_device_destroy(good);
}

KTEST(fb_console, remap_to_another_frame_buffer) {
    the_device();
    virtual_console* vc = console0();
    fb_test_device* second = fb_test_device_create(320, 200, 16, 200);
    KT_EXPECT(second != nullptr);
    if (!second) return;
    KT_EXPECT_EQ(GET_FB_IDX(second->info.device), 1);
    KT_EXPECT_EQ(second->rec.opens, 0);  // no console maps to slot 1 yet
    int releases = device->rec.releases;
    fbcon_remap_console(0, 1);
    KT_EXPECT_EQ(console_fb_map[0], 1);
    KT_EXPECT_EQ(second->rec.opens, 1);
    KT_EXPECT_EQ(device->rec.releases, releases + 1);
    KT_EXPECT(fb_display[0].fb == &second->info);
    KT_EXPECT(fb_display[0].dispsw == &fbcon_cfb16);
    // Set up again for the new screen, which is below 400 rows: the 8x8 font.
    KT_EXPECT_EQ(fb_display[0].font_height, 8);
    KT_EXPECT_EQ(vc->vc_cols, 40);
    KT_EXPECT_EQ(vc->vc_rows, 25);
    KT_EXPECT_EQ(unregister_framebuffer(&second->info), -EBUSY);
    fbcon_remap_console(0, 0);
    KT_EXPECT_EQ(vc->vc_cols, 80);
    KT_EXPECT_EQ(vc->vc_rows, 30);
    KT_EXPECT_EQ(second->rec.releases, 1);
    KT_EXPECT_EQ(unregister_framebuffer(&second->info), 0);
    fb_test_device_destroy(second);
}
