// The function-key string area as the keyboard ioctls change it, the console state a
// secure-attention reset leaves, and the processes the keyboard signals.
#include <tavek/ktest.h>
#include <tavek/console_struct.h>
#include <tavek/errno.h>
#include <tavek/keyboard.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include "core/process/fork_internal.h"
#include "tests/sched/ktest/sched_fixture.h"

namespace {

char saved[MAX_NR_FUNC][FUNC_STRING_MAX + 1];

void save_strings() {
    for (int i = 0; i < MAX_NR_FUNC; i++) {
        saved[i][0] = 0;
        if (function_key_strings[i]) strcpy(saved[i], function_key_strings[i]);
    }
}

// Every string but `skip` as saved, back to back in function order, and the free count right.
bool area_sound(int skip) {
    char* at = function_string_area;
    for (int i = 0; i < MAX_NR_FUNC; i++) {
        char* s = function_key_strings[i];
        if (!s) continue;
        if (s != at) return false;
        if (i != skip && strcmp(s, saved[i]) != 0) return false;
        at += strlen(s) + 1;
    }
    return unsigned(at - function_string_area) ==
           function_string_area_size - function_string_area_free;
}

}

// A new string that grows the area is in place, with every other string, the moment the
// area changes hands; the pointer never leads its text.
KTEST(kbd, function_string_published_whole) {
    save_strings();
    {
        static char b[400];
        memset(b, 'b', sizeof b - 1);
        const struct { unsigned f; const char* t; } steps[] = {
            {0, "hello"}, {200, "x"}, {100, b}, {100, "z"}, {0, "\033[[A"}};
        for (auto& st : steps) {
            KT_EXPECT_EQ(keyboard_set_function_string(st.f, st.t), 0);
            strcpy(saved[st.f], st.t);
            KT_EXPECT(area_sound(-1));
        }
    }
    static char big[400];
    memset(big, 'g', sizeof big - 1);
    KT_EXPECT(function_key_strings[27] == nullptr);
    KT_EXPECT_EQ(keyboard_set_function_string(27, big), 0);
    KT_EXPECT(function_string_area != function_string_builtin);
    KT_EXPECT(function_key_strings[27] && strcmp(function_key_strings[27], big) == 0);
    KT_EXPECT(area_sound(27));
    // Growing an existing string past the free room moves it and everything after it.
    char more[480];
    memset(more, 'm', sizeof more - 1);
    more[sizeof more - 1] = 0;
    KT_EXPECT_EQ(keyboard_set_function_string(3, more), 0);
    KT_EXPECT(strcmp(function_key_strings[3], more) == 0);
    strcpy(saved[27], big);
    KT_EXPECT(area_sound(3));
    // Shrinking in place, and a string past the others.
    KT_EXPECT_EQ(keyboard_set_function_string(3, "\033[[D"), 0);
    KT_EXPECT_EQ(keyboard_set_function_string(255, "last"), 0);
    strcpy(saved[255], "last");
    KT_EXPECT(area_sound(-1));
    KT_EXPECT_EQ(keyboard_set_function_string(27, ""), 0);
    saved[27][0] = 0;
    KT_EXPECT(area_sound(-1));
}

// Strings of every length set and cleared in turn on two keys keep the area packed.
KTEST(kbd, function_string_stale_area) {
    save_strings();
    static char text[FUNC_STRING_MAX + 1];
    int bad = 0;
    for (int i = 0; i < 200; i++) {
        for (unsigned func = 120; func < 122; func++) {
            size_t len = 1 + (i * 37 + func) % 500;
            memset(text, func == 120 ? 'c' : 'p', len);
            text[len] = 0;
            if (keyboard_set_function_string(func, text)) bad++;
            strcpy(saved[func], text);
            if (!area_sound(-1)) bad++;
        }
        if (keyboard_set_function_string(120 + i % 2, "")) bad++;
        saved[120 + i % 2][0] = 0;
        if (!area_sound(-1)) bad++;
    }
    KT_EXPECT_EQ(bad, 0);
}

// KDGKBSENT's copy: taken whole while the area cannot change, cut with -EOVERFLOW.
KTEST(kbd, function_string_read_from_freed_area) {
    char out[8];
    KT_EXPECT_EQ(keyboard_set_function_string(40, "abcdefghij"), 0);
    KT_EXPECT_EQ(keyboard_get_function_string(40, out, sizeof out), -EOVERFLOW);
    KT_EXPECT_STREQ(out, "abcdefg");
    KT_EXPECT_EQ(keyboard_get_function_string(41, out, sizeof out), 0);
    KT_EXPECT_EQ(out[0], 0);
    KT_EXPECT_EQ(keyboard_get_function_string(256, out, sizeof out), -EINVAL);
    KT_EXPECT_EQ(keyboard_set_function_string(256, "x"), -EINVAL);
    char too_long[FUNC_STRING_MAX + 2];
    memset(too_long, 'l', sizeof too_long);
    too_long[FUNC_STRING_MAX + 1] = 0;
    KT_EXPECT_EQ(keyboard_set_function_string(40, too_long), -EINVAL);
    KT_EXPECT_EQ(keyboard_get_function_string(40, out, sizeof out), -EOVERFLOW);
}

// The secure-attention reset gives the keyboard back in translate mode.
KTEST(kbd, sak_resets_keyboard_mode) {
    KT_EXPECT(vt_cons[0] != nullptr);
    if (!vt_cons[0]) return;
    console_keyboards[0].kbdmode = VC_RAW;
    vt_reset_state(0);
    KT_EXPECT_EQ(console_keyboards[0].kbdmode, VC_XLATE);
    console_keyboards[0].kbdmode = VC_MEDIUMRAW;
    vt_reset_state(0);
    KT_EXPECT_EQ(console_keyboards[0].kbdmode, VC_XLATE);
}

namespace {
test_gate recorded_gate;
int recorded_process(void*) {
    test_gate_pass(&recorded_gate);
    return 0;
}
}

// The spawn key and a console's controller are signalled by pid only while the process that
// was recorded still holds it.
KTEST(kbd, spawn_signal_stale_pid) {
    test_gate_init(&recorded_gate);
    task_struct* p = test_thread_start(0, recorded_process, nullptr);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    pid_hash_add(p);
    p->start_time = 1234;
    KT_EXPECT_EQ(kill_recorded_process(p->pid, 1234, 0), 0);
    // Another process with the same pid, started later.
    KT_EXPECT_EQ(kill_recorded_process(p->pid, 1000, 0), -ESRCH);
    p->flags |= PF_EXITING;
    KT_EXPECT_EQ(kill_recorded_process(p->pid, 1234, 0), -ESRCH);
    p->flags &= ~PF_EXITING;
    pid_hash_remove(p);
    KT_EXPECT_EQ(kill_recorded_process(p->pid, 1234, 0), -ESRCH);
    test_gate_open(&recorded_gate);
    test_threads_reap(kt, 1);
}
