// Virtual-terminal ioctls: allocation queries, activation, freeing, display mode, and the
// switch protocol with a controlling process.
#include "tty_fixture.h"
#include "tests/signal/ktest/signal_fixture.h"
#include <tavek/console_struct.h>
#include <tavek/vt.h>
#include <tavek/keventd.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/consolemap.h>
#include <tavek/keyboard.h>
#include <tavek/capability.h>

namespace {

// The argument is the terminal's minor number, one more than the console index: vt_file(1) is
// console 0 and vt_file(23) is console 22.
struct vt_file : ktty_file {
    explicit vt_file(unsigned line) : ktty_file(mkdev(4, line), O_RDWR | O_NOCTTY | O_NONBLOCK) {}
};

// Sleeps for five single ticks so that keventd can carry out a switch that an ioctl only queued.
// The state is set again in each round because a wake-up makes the task runnable, and
// schedule_timeout would then not sleep.
void settle() {
    for (int i = 0; i < 5; i++) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
    }
}

}

KTEST(vt_ioctl, allocation_activation_and_freeing) {
    ktty_setup();
    // Activation through the ioctl finishes in keventd, so without it the foreground would never
    // change.
    if (!keventd_started) keventd_start();
    vt_file one(1);
    KT_EXPECT_EQ(one.open(), 0);
    int first_free = 0;
    KT_EXPECT_EQ(one.ioctl(0x5600, (unsigned long)&first_free), 0);
    // Terminal 1 is held open by this test, so the first one not in use is 2.
    KT_EXPECT_EQ(first_free, 2);
    KT_EXPECT_EQ(one.ioctl(0x5606, 0), -ENXIO);
    KT_EXPECT_EQ(one.ioctl(0x5606, 64), -ENXIO);
    KT_EXPECT(!vc_is_allocated(20));
    // The ioctl counts consoles from 1, so 21 means index 20. The console is allocated before the
    // call returns, while the switch itself is seen only after settle().
    KT_EXPECT_EQ(one.ioctl(0x5606, 21), 0);
    KT_EXPECT(vc_is_allocated(20));
    settle();
    KT_EXPECT_EQ(fg_console, 20);
    // A console in front cannot be freed, so the test first goes back to console 1 and waits for
    // that switch.
    KT_EXPECT_EQ(one.ioctl(0x5608, 21), -EBUSY);
    KT_EXPECT_EQ(one.ioctl(0x5606, 1), 0);
    settle();
    KT_EXPECT_EQ(fg_console, 0);
    KT_EXPECT_EQ(one.ioctl(0x5608, 21), 0);
    KT_EXPECT(!vc_is_allocated(20));
    // Console 0 is never freed.
    KT_EXPECT_EQ(one.ioctl(0x5608, 1), -EBUSY);
    // The console-control request names the foreground console.
    u8 code = 12;
    // The expected 0 is the index of the foreground console, not just success; it holds because
    // the test has switched back to console 0.
    KT_EXPECT_EQ(one.ioctl(TTY_CONSOLE_CONTROL, (unsigned long)&code), 0);
    one.close();
}

KTEST(vt_ioctl, display_mode_blanks_the_foreground) {
    ktty_setup();
    vt_file one(1);
    KT_EXPECT_EQ(one.open(), 0);
    KT_EXPECT_EQ(one.ioctl(0x4b3a, 7), -EINVAL);
    KT_EXPECT_EQ(one.ioctl(0x4b3a, 1), 0);
    int mode = -1;
    KT_EXPECT_EQ(one.ioctl(0x4b3b, (unsigned long)&mode), 0);
    KT_EXPECT_EQ(mode, 1);
    // The screen is blanked because the console put into graphics mode is the one in front.
    KT_EXPECT_EQ(screen_blanked, 1);
    KT_EXPECT_EQ(one.ioctl(0x4b3a, 0), 0);
    KT_EXPECT_EQ(screen_blanked, 0);
    u8 type = 0;
    KT_EXPECT_EQ(one.ioctl(0x4b33, (unsigned long)&type), 0);
    KT_EXPECT_EQ(type, 2);
    one.close();
}

KTEST(vt_ioctl, process_controlled_switching) {
    ktty_setup();
    current_signal_state saved;
    signal_target controller(3701);
    controller.handle(SIGUSR1, 0x1000);
    KT_EXPECT_EQ(vc_create(21), 0);
    vt_file one(1);
    KT_EXPECT_EQ(one.open(), 0);
    // The mode request records the calling process as the controller, so the test takes on the pid
    // of the signal target.
    current->pid = 3701;
    // Mode 1 hands switching to the process: SIGUSR1 asks it to let go and SIGUSR2 tells it that
    // it has the console again. The 9 in the last field must read back as 0.
    vt_mode m = {1, 0, SIGUSR1, SIGUSR2, 9};
    KT_EXPECT_EQ(one.ioctl(0x5602, (unsigned long)&m), 0);
    vt_mode back = {};
    KT_EXPECT_EQ(one.ioctl(0x5601, (unsigned long)&back), 0);
    KT_EXPECT_EQ(back.mode, 1);
    KT_EXPECT_EQ(back.frsig, 0);
    // The controlling process is asked to let go; until it answers nothing moves.
    vt_request_switch(21);
    KT_EXPECT(controller.pending(SIGUSR1));
    KT_EXPECT_EQ(fg_console, 0);
    // Answer 0 refuses the switch and ends the request. That is why answer 1 on the next try gets
    // -EINVAL: nothing is waiting any more. Answer 2 only acknowledges getting the console and is
    // accepted here.
    KT_EXPECT_EQ(one.ioctl(0x5605, 0), 0);
    KT_EXPECT_EQ(fg_console, 0);
    KT_EXPECT_EQ(one.ioctl(0x5605, 1), -EINVAL);
    KT_EXPECT_EQ(one.ioctl(0x5605, 2), 0);
    vt_request_switch(21);
    // Answer 1 lets go, and the switch is complete when the call returns.
    KT_EXPECT_EQ(one.ioctl(0x5605, 1), 0);
    KT_EXPECT_EQ(fg_console, 21);
    // Console 21 was given no controlling process, so leaving it needs no answer.
    vt_request_switch(0);
    KT_EXPECT_EQ(fg_console, 0);
    // A controller that has gone: the console turns automatic and the switch happens at once.
    KT_EXPECT_EQ(one.ioctl(0x5602, (unsigned long)&m), 0);
    // No signal target was made for this pid, so the request to let go cannot be delivered.
    vt_cons[0]->vt_pid = 3799;
    vt_request_switch(21);
    KT_EXPECT_EQ(fg_console, 21);
    KT_EXPECT_EQ(vt_cons[0]->vt_mode.mode, 0);
    vt_request_switch(0);
    KT_EXPECT_EQ(fg_console, 0);
    one.close();
    vc_destroy(21);
}

KTEST(vt_ioctl, extended_resize_checks_pixel_sizes) {
    ktty_setup();
    vt_file one(1);
    KT_EXPECT_EQ(one.open(), 0);
    virtual_console* vc = virtual_consoles[0];
    unsigned rows = vc->vc_rows, cols = vc->vc_cols;
    // These two are globals, not part of the console, so they are saved here and put back by hand
    // at the end.
    unsigned lines = video_scan_lines, height = video_font_height;
    // Rows are scan lines over glyph height, and columns are pixel width over glyph width. The
    // first case gives 400 / 16 = 25 rows against the 24 asked for, the second 640 / 8 = 80
    // columns against 81. A 0 means the value is not given.
    struct case_ {
        u16 rows, cols, vlin, clin, vcol, ccol;
        int result;
    } cases[] = {
        {24, 0, 400, 16, 0, 0, -EINVAL},     // rows disagree with the pixel height
        {0, 81, 0, 0, 640, 8, -EINVAL},      // columns disagree with the pixel width
        {0, 0, 1320, 33, 0, 0, -EINVAL},     // glyphs taller than any font
        {0, 0, 65535, 1, 0, 0, -EINVAL},     // more rows than a screen holds
        {0, 0, 0xffff, 0, 0xffff, 1, -EINVAL},
    };
    for (auto& c : cases) {
        u16 rec[6] = {c.rows, c.cols, c.vlin, c.clin, c.vcol, c.ccol};
        KT_EXPECT_EQ(one.ioctl(0x560a, (unsigned long)rec), c.result);
        // A refused request must leave the console and the globals alone, so nothing may be stored
        // before all the checks have passed.
        KT_EXPECT_EQ(vc->vc_rows, rows);
        KT_EXPECT_EQ(vc->vc_cols, cols);
        KT_EXPECT_EQ(video_scan_lines, lines);
        KT_EXPECT_EQ(video_font_height, height);
    }
    u16 by_pixels[6] = {0, 0, 480, 16, 512, 8};
    KT_EXPECT_EQ(one.ioctl(0x560a, (unsigned long)by_pixels), 0);
    // 480 / 16 gives the 30 rows, and 512 / 8 the 64 columns below.
    KT_EXPECT_EQ(vc->vc_rows, 30u);
    KT_EXPECT_EQ(vc->vc_cols, 64u);
    KT_EXPECT_EQ(video_scan_lines, 480u);
    KT_EXPECT_EQ(video_font_height, 16u);
    // Scan lines left out come from the last setting.
    u16 taller_glyphs[6] = {20, 0, 0, 24, 0, 0};
    KT_EXPECT_EQ(one.ioctl(0x560a, (unsigned long)taller_glyphs), 0);
    KT_EXPECT_EQ(vc->vc_rows, 20u);
    KT_EXPECT_EQ(video_font_height, 24u);
    KT_EXPECT_EQ(one.ioctl(0x560a, 0x10), -EFAULT);
    u16 back[6] = {u16(rows), u16(cols), 0, 0, 0, 0};
    KT_EXPECT_EQ(one.ioctl(0x560a, (unsigned long)back), 0);
    KT_EXPECT_EQ(vc->vc_rows, rows);
    video_scan_lines = lines;
    video_font_height = height;
    one.close();
}

namespace {
// These records go to the ioctls as raw memory, so the order and width of the fields are part of
// the interface.
struct function_string_record {
    u8 func;
    char text[512];
};
struct key_entry_record {
    u8 table, index;
    u16 value;
};
struct compose_record {
    u32 count;
    u8 entry[3];
};
struct unicode_map_record {
    u16 count, unused;
    // A user address held in 32 bits, so what it points to must lie in the low 4 GB.
    u32 entries;
};
}  // namespace

// A user on a background console, allowed on its own terminal: the keyboard tables and the
// palette every console shares stay the administrator's, and the font and unicode-map
// requests act on that console, never on the one in front.
// A faulting buffer is refused with EFAULT, and the palette it would have set stays as it was.
KTEST(vt_ioctl, colour_and_unicode_maps_refuse_a_faulting_buffer) {
    ktty_setup();
    vt_file one(1);
    KT_EXPECT_EQ(one.open(), 0);
    // Sixteen colours of three bytes each.
    u8 before[48], after[48];
    KT_EXPECT_EQ(one.ioctl(0x4b70, (unsigned long)before), 0);
    KT_EXPECT_EQ(one.ioctl(0x4b70, 0x10), -EFAULT);
    KT_EXPECT_EQ(one.ioctl(0x4b71, 0x10), -EFAULT);
    KT_EXPECT_EQ(one.ioctl(0x4b70, (unsigned long)after), 0);
    KT_EXPECT_EQ(memcmp(before, after, sizeof before), 0);
    struct unimap {
        u16 entry_ct, unused;
        u32 entries;
    };
    u16 advice[3] = {};
    u16 pair[2] = {0x41, 0x41};
    unimap one_pair = {1, 0, u32(reinterpret_cast<unsigned long>(pair))};
    KT_EXPECT_EQ(one.ioctl(0x4b68, (unsigned long)advice), 0);
    KT_EXPECT_EQ(one.ioctl(0x4b67, (unsigned long)&one_pair), 0);
    // The record itself can be read and only its list address is bad, so the fault must be caught
    // in the second copy, that of the pairs.
    unimap faulting = {4, 0, 0x10};
    KT_EXPECT_EQ(one.ioctl(0x4b66, (unsigned long)&faulting), -EFAULT);
    KT_EXPECT_EQ(one.ioctl(0x4b68, (unsigned long)advice), 0);
    one.close();
}

KTEST(vt_ioctl, console_user_changes_only_its_own_console) {
    ktty_setup();
    KT_EXPECT_EQ(vc_create(22), 0);
    KT_EXPECT(fg_console != 22);
    vt_file own(23);
    KT_EXPECT_EQ(own.open(), 0);
    current_tty_state kept_tty;
    // With its own terminal set as the controlling one, the task may change that console without
    // privilege. Dropping both the user id and the capabilities below leaves ownership as the only
    // ground for permission.
    current->tty = own.t();
    unsigned saved_euid = current->euid;
    auto saved_caps = current->caps_effective;
    current->euid = 1000;
    current->caps_effective = 0;

    static function_string_record f1 = {0, "echo pwned\r"};
    KT_EXPECT_EQ(own.ioctl(0x4b49, (unsigned long)&f1), -EPERM);
    KT_EXPECT(!function_key_strings[0] || strcmp(function_key_strings[0], "echo pwned\r") != 0);
    key_entry_record key = {0, 30, 0};
    KT_EXPECT_EQ(own.ioctl(0x4b46, (unsigned long)&key), 0);
    // The value is chosen to differ from the current one, so a write that slipped through would
    // show: if the key holds 0x0061, 0x0062 is tried.
    key_entry_record other = {0, 30, u16(key.value == 0x0061 ? 0x0062 : 0x0061)};
    KT_EXPECT_EQ(own.ioctl(0x4b47, (unsigned long)&other), -EPERM);
    key_entry_record now = {0, 30, 0};
    KT_EXPECT_EQ(own.ioctl(0x4b46, (unsigned long)&now), 0);
    KT_EXPECT_EQ(now.value, key.value);
    unsigned compose_before = compose_count;
    compose_record compose = {1, {'a', 'b', 'c'}};
    KT_EXPECT_EQ(own.ioctl(0x4b4b, (unsigned long)&compose), -EPERM);
    KT_EXPECT_EQ(compose_count, compose_before);
    int red_before = default_red[7];
    static u8 black[48];
    KT_EXPECT_EQ(own.ioctl(0x4b71, (unsigned long)black), -EPERM);
    KT_EXPECT_EQ(default_red[7], red_before);
    // The palette offered is all zeros, so the comparison above proves something only if the old
    // value was not 0.
    KT_EXPECT(red_before != 0);

    // Clearing the unicode map clears this console's, and the foreground's keeps its pairs.
    u16 front_before = 0, front_after = 0;
    // The foreground map may have been left empty, as the previous test leaves that of console 0.
    // Loading the default gives it pairs to lose.
    KT_EXPECT_EQ(unicode_map_set_default(unsigned(fg_console)), 0);
    // With no room and no list this only fetches the count. The result is not checked, since a
    // list too short for the map is reported as an error.
    unicode_map_get(unsigned(fg_console), 0, &front_before, nullptr);
    KT_EXPECT(front_before > 0);
    u16 advice[3] = {};
    KT_EXPECT_EQ(own.ioctl(0x4b68, (unsigned long)advice), 0);
    // The record offers room for 65535 pairs at address 0. That works only because the map was
    // just cleared and there is nothing to copy.
    unicode_map_record mine = {0xffff, 0, 0};
    KT_EXPECT_EQ(own.ioctl(0x4b66, (unsigned long)&mine), 0);
    KT_EXPECT_EQ(mine.count, 0);
    unicode_map_get(unsigned(fg_console), 0, &front_after, nullptr);
    KT_EXPECT_EQ(front_after, front_before);
    unicode_map_set_default(22);

    // With the capability the shared tables are open again.
    current->caps_effective = saved_caps;
    // The user id is still 1000, so it is the capability that opens the table. The value written
    // is the one read earlier, which leaves the key unchanged.
    KT_EXPECT_EQ(own.ioctl(0x4b47, (unsigned long)&key), 0);
    current->euid = saved_euid;
    own.close();
}
