// The keyboard layer's modifier counting and numeric entry, the Amiga keyboard's translation
// and repeat rate, the SysRq table accessors and the bus-mouse registry.
#include <tavek/ktest.h>
#include <tavek/amikeyb.h>
#include <tavek/busmouse.h>
#include <tavek/errno.h>
#include <tavek/keyboard.h>
#include <tavek/sysrq.h>
#include <amiga/amiga_hooks.h>

namespace {

// The two Shift codes are adjacent, so shift_keys can reach both as SHIFT_L + k.
constexpr unsigned char SHIFT_L = 0x60, SHIFT_R = 0x61, RALT = 0x65, HELP = 0x5f;

}

// Both Shift keys in the plain and the Shift map, whatever layout is installed.
struct shift_keys {
    // Indexed by map (0 plain, 1 Shift), then by key (0 left, 1 right).
    u16 saved[2][2];
    shift_keys() {
        for (int m = 0; m < 2; m++)
            for (int k = 0; k < 2; k++) {
                saved[m][k] = keymap_table[m][SHIFT_L + k];
                // Both keys get the same modifier, number 0, so they share bit 0 of the mask. The
                // Shift map needs the entry too, because a release is looked up while Shift is
                // still held.
                keymap_table[m][SHIFT_L + k] = key_symbol(KT_SHIFT, 0);
            }
    }
    ~shift_keys() {
        for (int m = 0; m < 2; m++)
            for (int k = 0; k < 2; k++) keymap_table[m][SHIFT_L + k] = saved[m][k];
    }
};

KTEST(kbd, shift_counts_keys_not_flags) {
    shift_keys keys;
    handle_scancode(SHIFT_L, 1);
    handle_scancode(SHIFT_R, 1);
    // One of two held keys is let go: the count drops from 2 to 1, so the bit has to stay set.
    handle_scancode(SHIFT_L, 0);
    KT_EXPECT_EQ(key_modifier_mask & 1, 1);
    handle_scancode(SHIFT_R, 0);
    KT_EXPECT_EQ(key_modifier_mask & 1, 0);
    // A release never seen pressed counts as a release, and the count stays at zero.
    handle_scancode(SHIFT_R, 0);
    KT_EXPECT_EQ(key_modifier_mask, 0);
    // Had the stray release taken the count to -1, this press would only bring it back to 0 and
    // the bit would stay clear.
    handle_scancode(SHIFT_L, 1);
    KT_EXPECT_EQ(key_modifier_mask & 1, 1);
    handle_scancode(SHIFT_L, 0);
}

KTEST(kbd, help_is_sysrq_only_with_shift_and_right_alt) {
    unsigned char k = 0;
    // 7 has one modifier more than the 3 that makes SysRq below, and 1 lacks right Alt; in both
    // cases Help keeps its own code.
    key_modifier_mask = 7;
    KT_EXPECT_EQ(amikeyb_translate(HELP, &k, 0), 1);
    KT_EXPECT_EQ(k, HELP);
    key_modifier_mask = 1;
    amikeyb_translate(HELP, &k, 0);
    KT_EXPECT_EQ(k, HELP);
    key_modifier_mask = 3;
    amikeyb_translate(RALT, &k, 0);
    KT_EXPECT_EQ(k, RALT);
    amikeyb_translate(HELP, &k, 0);
    KT_EXPECT_EQ(k, 255);
    // Shift and Alt let go first: Help still ends as SysRq.
    key_modifier_mask = 0;
    amikeyb_translate(HELP, &k, 0);
    KT_EXPECT_EQ(k, 255);
}

KTEST(kbd, repeat_rate_in_ticks) {
    // Values come back in whole 10 ms ticks: 33 becomes 30, and 3 or 1 is raised to 10. The order
    // of the rows matters: 0 and -5 change nothing, so the third row reads back the second row's
    // 250 and 30.
    struct { int delay, period, want_delay, want_period; } cases[] = {
        {3, 40, 10, 40}, {250, 33, 250, 30}, {0, -5, 250, 30}, {1000, 1, 1000, 10},
    };
    for (auto& c : cases) {
        kbd_repeat r = {c.delay, c.period};
        KT_EXPECT_EQ(amikeyb_set_repeat_rate(&r), 0);
        KT_EXPECT_EQ(r.delay, c.want_delay);
        KT_EXPECT_EQ(r.period, c.want_period);
    }
    kbd_repeat back = {250, 40};
    amikeyb_set_repeat_rate(&back);
}

KTEST(kbd, sysrq_table_slots) {
    sysrq_key_op* t = __sysrq_get_key_op('t');
    KT_EXPECT(t != nullptr);
    KT_EXPECT_STREQ(t->help_msg, "showTasks");
    // The digits at both ends of the range share one operation.
    KT_EXPECT(__sysrq_get_key_op('0') == __sysrq_get_key_op('9'));
    KT_EXPECT(__sysrq_get_key_op('A') == nullptr);
    KT_EXPECT(__sysrq_get_key_op('h') == nullptr);
    __sysrq_put_key_op('h', t);
    KT_EXPECT(__sysrq_get_key_op('h') == t);
    // The slot was empty before the test borrowed it, so it is emptied again.
    __sysrq_put_key_op('h', nullptr);
    KT_EXPECT(__sysrq_get_key_op('h') == nullptr);
    __sysrq_put_key_op('!', t);   // no slot: ignored
    KT_EXPECT(__sysrq_get_key_op('!') == nullptr);
}

KTEST(kbd, busmouse_registry) {
    busmouse bad = {15, "bad", nullptr, nullptr, nullptr, 7};
    KT_EXPECT_EQ(register_busmouse(&bad), -EINVAL);
    busmouse a = {9, "a", nullptr, nullptr, nullptr, 7};
    busmouse b = {9, "b", nullptr, nullptr, nullptr, 7};
    KT_EXPECT_EQ(register_busmouse(&a), 9);
    // The number 9 is still held by a.
    KT_EXPECT_EQ(register_busmouse(&b), -EBUSY);
    KT_EXPECT_EQ(unregister_busmouse(9), 0);
    KT_EXPECT_EQ(unregister_busmouse(9), -EINVAL);
    KT_EXPECT_EQ(unregister_busmouse(15), -EINVAL);
    KT_EXPECT_EQ(unregister_busmouse(-1), 0);
    // The entry refused above now gets the number, so unregistering really freed it.
    KT_EXPECT_EQ(register_busmouse(&b), 9);
    KT_EXPECT_EQ(unregister_busmouse(9), 0);
}
