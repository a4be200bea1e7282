// The kernel log: line tags, the ring and its readers, the console writer, console
// registration and the "console=" choices.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/console.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include "core/printk/log_ring.h"

namespace {

// What a console was given, one write call at a time.
struct capture {
    char text[16384 + 1];
    unsigned len;
    int calls;
};
constinit capture captured = {};

void capture_write(console*, const char* text, unsigned len) {
    for (unsigned i = 0; i < len && captured.len < sizeof captured.text - 1; ++i)
        captured.text[captured.len++] = text[i];
    captured.text[captured.len] = 0;
    ++captured.calls;
}

int refuse_setup(console*, char*) { return 1; }

console make_console(const char* name, s16 index, u16 flags = 0) {
    console c{};
    strcpy(c.name, name);
    c.write = capture_write;
    c.index = index;
    c.flags = flags;
    return c;
}

// A private log: the indices start at `base` (4 KB before the 32-bit wrap by default), the real
// consoles are set aside, and user copies may target kernel buffers. Everything is put back.
struct log_fixture {
    u32 saved_pos[4];
    int saved_line_start, saved_line_level, saved_levels[4];
    console* saved_drivers;
    console_choice saved_choices[MAX_CONSOLE_CHOICES];
    int saved_preferred;
    unsigned long saved_limit;

    explicit log_fixture(u32 base = 0xfffff000u) {
        saved_pos[0] = log_read_pos;
        saved_pos[1] = log_console_pos;
        saved_pos[2] = log_write_pos;
        saved_pos[3] = log_recent_count;
        saved_line_start = line_start_pending;
        saved_line_level = console_line_level;
        memcpy(saved_levels, printk_levels, sizeof saved_levels);
        saved_drivers = console_drivers;
        memcpy(saved_choices, console_choices, sizeof saved_choices);
        saved_preferred = preferred_choice;
        saved_limit = current->thread.address_limit;

        log_read_pos = log_console_pos = log_write_pos = base;
        log_recent_count = 0;
        line_start_pending = 1;
        console_line_level = -1;
        console_drivers = nullptr;
        memset(console_choices, 0, sizeof console_choices);
        preferred_choice = -1;
        current->thread.address_limit = 0;
        captured = {};
    }
    ~log_fixture() {
        log_read_pos = saved_pos[0];
        log_console_pos = saved_pos[1];
        log_write_pos = saved_pos[2];
        log_recent_count = saved_pos[3];
        line_start_pending = saved_line_start;
        console_line_level = saved_line_level;
        memcpy(printk_levels, saved_levels, sizeof saved_levels);
        console_drivers = saved_drivers;
        memcpy(console_choices, saved_choices, sizeof saved_choices);
        preferred_choice = saved_preferred;
        current->thread.address_limit = saved_limit;
    }
};

// The unread part of the ring, as text.
const char* unread(char* buf, unsigned size) {
    unsigned n = 0;
    for (u32 i = log_read_pos; i != log_write_pos && n < size - 1; ++i)
        buf[n++] = log_ring[i & LOG_RING_MASK];
    buf[n] = 0;
    return buf;
}

}

KTEST(printk, line_tags) {
    log_fixture f;
    char buf[128];
    printk("<2>urgent\n");
    printk("plain\n");
    printk("abc");
    printk("def\n");
    printk("x\n<6>y\nz");
    KT_EXPECT_STREQ(unread(buf, sizeof buf), "<2>urgent\n<4>plain\n<4>abcdef\n<4>x\n<6>y\n<4>z");
    KT_EXPECT_EQ(line_start_pending, 0);
    printk("\n<9>bad tag\n");  // only 0 to 7 are levels
    printk("<7");                // too short to be a tag
    KT_EXPECT_STREQ(unread(buf, sizeof buf) + 43, "\n<4><9>bad tag\n<4><7");
}

KTEST(printk, long_message_cut_to_scratch) {
    log_fixture f;
    static char text[2001];
    memset(text, 'm', 2000);
    text[2000] = 0;
    KT_EXPECT_EQ(printk("%s", text), 2000);
    KT_EXPECT_EQ(log_write_pos - log_read_pos, 3 + 1023);
    KT_EXPECT_EQ(log_ring[(log_write_pos - 1) & LOG_RING_MASK], 'm');
}

namespace {
// 200 lines of 100 characters: "<4>", the line number in three digits, 93 letters, "\n".
char wrap_text_at(u32 offset) {
    u32 n = offset / 100, col = offset % 100;
    if (col < 3) return "<4>"[col];
    if (col < 6) return char('0' + (col == 3 ? n / 100 : col == 4 ? n / 10 % 10 : n % 10));
    if (col < 99) return char('a' + (n + col) % 26);
    return '\n';
}
}

KTEST(printk, ring_wraps_and_recent_reads) {
    log_fixture f;
    char line[101];
    for (u32 n = 0; n < 200; ++n) {
        for (u32 col = 0; col < 100; ++col) line[col] = wrap_text_at(n * 100 + col);
        line[100] = 0;
        printk("%s", line);
    }
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 16384);
    KT_EXPECT_EQ(log_recent_count, 16384);

    static char out[16384 + 16];
    memset(out, '#', sizeof out);
    KT_EXPECT_EQ(syslog_action(3, out, 100000), 16384);
    KT_EXPECT_EQ(out[16384], '#');
    // The newest 16384 characters of the 20000, oldest first.
    int wrong = 0;
    for (u32 k = 0; k < 16384; ++k) wrong += out[k] != wrap_text_at(20000 - 16384 + k);
    KT_EXPECT_EQ(wrong, 0);

    // A short read takes the newest characters.
    char tail[4];
    KT_EXPECT_EQ(syslog_action(3, tail, 4), 4);
    KT_EXPECT_EQ(memcmp(tail, line + 96, 4), 0);

    KT_EXPECT_EQ(syslog_action(4, out, 10), 10);
    KT_EXPECT_EQ(syslog_action(3, out, 10), 0);         // action 4 cleared the recent count
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 16384);  // but consumed nothing
}

KTEST(printk, syslog_read_consumes) {
    log_fixture f;
    printk("ab\n");
    char buf[8] = {};
    KT_EXPECT_EQ(syslog_action(2, buf, 2), 2);
    KT_EXPECT_EQ(memcmp(buf, "<4", 2), 0);
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 4);
    KT_EXPECT_EQ(syslog_action(2, buf, 8), 4);
    KT_EXPECT_EQ(memcmp(buf, ">ab\n", 4), 0);
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 0);
    KT_EXPECT_EQ(log_recent_count, 6);  // reading does not forget the recent text

    printk("cd\n");
    syslog_action(5, nullptr, 0);
    KT_EXPECT_EQ(log_recent_count, 0);
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 6);
}

// A reader with nothing to read and a signal pending leaves at once to have its call
// restarted, and takes nothing from the ring.
KTEST(printk, syslog_read_with_signal_pending_restarts) {
    log_fixture f;
    char buf[4] = {};
    current->signal_pending = 1;
    int got = syslog_action(2, buf, 4);
    current->signal_pending = 0;
    KT_EXPECT_EQ(got, -ERESTART_IF_ALLOWED);
    KT_EXPECT_EQ(log_read_pos, log_write_pos);
    printk("z\n");
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 5);
}

KTEST(printk, syslog_argument_errors) {
    log_fixture f;
    printk("x\n");
    char buf[4];
    struct {
        int type;
        char* buf;
        int len;
        int want;
    } cases[] = {
        {2, nullptr, 4, -EINVAL}, {2, buf, -1, -EINVAL}, {2, buf, 0, 0},
        {3, nullptr, 4, -EINVAL}, {4, buf, -2, -EINVAL}, {3, buf, 0, 0},
        {10, buf, 4, -EINVAL},    {-1, buf, 4, -EINVAL}, {0, nullptr, 0, 0},
        {1, nullptr, 0, 0},       {8, nullptr, 0, -EINVAL}, {8, nullptr, 9, -EINVAL},
    };
    for (auto& c : cases) KT_EXPECT_EQ(syslog_action(c.type, c.buf, c.len), c.want);
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 5);

    // A user buffer reaching past user space is refused before anything is touched.
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(syslog_action(3, (char*)0x7ffffffe, 4), -EFAULT);
    KT_EXPECT_EQ(syslog_action(2, (char*)0xc0000000, 1), -EFAULT);
    current->thread.address_limit = 0;
    KT_EXPECT_EQ(syslog_action(9, nullptr, 0), 5);
}

KTEST(printk, syslog_console_levels) {
    log_fixture f;
    printk_levels[2] = 3;  // minimum_console_level
    KT_EXPECT_EQ(syslog_action(8, nullptr, 1), 0);
    KT_EXPECT_EQ(console_level(), 3);
    KT_EXPECT_EQ(syslog_action(8, nullptr, 8), 0);
    KT_EXPECT_EQ(console_level(), 8);
    KT_EXPECT_EQ(syslog_action(6, nullptr, 0), 0);
    KT_EXPECT_EQ(console_level(), 3);
    KT_EXPECT_EQ(syslog_action(7, nullptr, 0), 0);
    KT_EXPECT_EQ(console_level(), default_console_level());
}

KTEST(printk, console_sees_lines_below_its_level_untagged) {
    log_fixture f;
    console c = make_console("cap", 0, CONSOLE_ENABLED);
    console_drivers = &c;
    console_level() = 7;
    printk("<7>hidden\n");
    printk("<6>shown\n");
    printk("default\n");
    KT_EXPECT_STREQ(captured.text, "shown\ndefault\n");
    KT_EXPECT_EQ(captured.calls, 2);

    // An unfinished line goes out at once and keeps its level for the rest.
    captured = {};
    printk("<7>part");
    printk(" two\n");
    printk("<3>half");
    printk(" done\n");
    KT_EXPECT_STREQ(captured.text, "half done\n");

    c.flags = 0;  // a disabled console is skipped
    captured = {};
    printk("<0>x\n");
    KT_EXPECT_EQ(captured.calls, 0);
}

KTEST(printk, console_write_split_at_ring_end) {
    log_fixture f(0x10000u * 3 - 5);  // the text starts two characters before the ring's end
    console c = make_console("cap", 0, CONSOLE_ENABLED);
    console_drivers = &c;
    printk("<4>abcdef\n");
    KT_EXPECT_STREQ(captured.text, "abcdef\n");
    KT_EXPECT_EQ(captured.calls, 2);
    KT_EXPECT_EQ(log_console_pos, log_write_pos);
}

KTEST(printk, console_pending_text_survives_a_full_ring) {
    log_fixture f;
    console c = make_console("cap", 0, CONSOLE_ENABLED);
    console_drivers = &c;
    // With the semaphore held printk only stores; beyond the ring's size the oldest goes.
    console_semaphore.count = 0;
    static char chunk[1001];
    memset(chunk, 'q', 1000);
    chunk[999] = '\n';
    chunk[1000] = 0;
    for (int i = 0; i < 20; ++i) printk("<5>%s", chunk);
    console_semaphore.count = 1;
    KT_EXPECT_EQ(captured.calls, 0);
    KT_EXPECT_EQ(log_write_pos - log_console_pos, 16384);

    down(&console_semaphore);
    console_sem_release();
    KT_EXPECT_EQ(log_console_pos, log_write_pos);
    KT_EXPECT_EQ(console_semaphore.count, 1);
    // 20 lines of 1003 characters; the last 16384 begin inside line 3 and hold 16 tags.
    KT_EXPECT_EQ(captured.len, 16384 - 16 * 3);
    KT_EXPECT_EQ(captured.text[captured.len - 1], '\n');
    KT_EXPECT_EQ(captured.text[0], 'q');
}

KTEST(printk, first_console_without_choice_is_preferred) {
    log_fixture f;
    console a = make_console("first", -1);
    console b = make_console("second", -1);
    register_console(&a);
    KT_EXPECT_EQ(a.flags & (CONSOLE_ENABLED | CONSOLE_PRIMARY), CONSOLE_ENABLED | CONSOLE_PRIMARY);
    KT_EXPECT_EQ(a.index, 0);
    KT_EXPECT(console_drivers == &a);
    KT_EXPECT_EQ(preferred_choice, 0);
    register_console(&b);
    KT_EXPECT_EQ(b.flags & CONSOLE_ENABLED, 0);
    KT_EXPECT(a.next == nullptr);

    KT_EXPECT_EQ(unregister_console(&b), 1);
    KT_EXPECT_EQ(unregister_console(&a), 0);
    KT_EXPECT(console_drivers == nullptr);
    KT_EXPECT_EQ(preferred_choice, -1);
}

KTEST(printk, refused_setup_and_replay) {
    log_fixture f;
    console r = make_console("refuse", -1);
    r.setup = refuse_setup;
    register_console(&r);
    KT_EXPECT_EQ(r.flags & CONSOLE_ENABLED, 0);
    KT_EXPECT(console_drivers == nullptr);
    KT_EXPECT_EQ(preferred_choice, -1);

    printk("before\n");
    console c = make_console("cap", -1, CONSOLE_REPLAY_LOG);
    register_console(&c);
    KT_EXPECT_STREQ(captured.text, "before\n");
    unregister_console(&c);
}

KTEST(printk, console_option_choices) {
    log_fixture f;
    char a[] = "ttyS0,9600n8", b[] = "1", c[] = "ttyS0,19200", d[] = "lp7";
    console_option(a);
    KT_EXPECT_STREQ(console_choices[0].name, "ttyS");
    KT_EXPECT_EQ(console_choices[0].index, 0);
    KT_EXPECT_STREQ(console_choices[0].options, "9600n8");
    console_option(b);
    KT_EXPECT_STREQ(console_choices[1].name, "ttyS");
    KT_EXPECT_EQ(console_choices[1].index, 1);
    KT_EXPECT(console_choices[1].options == nullptr);
    KT_EXPECT_EQ(preferred_choice, 1);
    console_option(c);  // the same choice again: preferred again, options unchanged
    KT_EXPECT_EQ(preferred_choice, 0);
    KT_EXPECT_STREQ(console_choices[0].options, "9600n8");
    KT_EXPECT_EQ(console_choices[2].name[0], 0);
    console_option(d);
    KT_EXPECT_STREQ(console_choices[2].name, "lp");
    KT_EXPECT_EQ(console_choices[2].index, 7);
    char e[] = "1234";  // a serial line number keeps three characters
    console_option(e);
    KT_EXPECT_STREQ(console_choices[3].name, "ttyS");
    KT_EXPECT_EQ(console_choices[3].index, 123);

    for (int i = 0; i < 8; ++i) {
        char word[8];
        snprintf(word, sizeof word, "c%d", i + 3);
        console_option(word);
    }
    KT_EXPECT_STREQ(console_choices[7].name, "c");
    KT_EXPECT_EQ(console_choices[7].index, 6);
    KT_EXPECT_EQ(preferred_choice, 7);  // the ninth and later choices were ignored
}

KTEST(printk, register_matches_choices) {
    log_fixture f;
    char first[] = "ttyS1", second[] = "ttyS0";
    console_option(first);
    console_option(second);  // preferred: entry 1, ttyS0
    console any = make_console("ttyS", -1);
    register_console(&any);  // takes the first entry by name: ttyS1, not preferred
    KT_EXPECT_EQ(any.index, 1);
    KT_EXPECT_EQ(any.flags & (CONSOLE_ENABLED | CONSOLE_PRIMARY), CONSOLE_ENABLED);
    console zero = make_console("ttyS", 0);
    register_console(&zero);
    KT_EXPECT_EQ(zero.flags & (CONSOLE_ENABLED | CONSOLE_PRIMARY),
                 CONSOLE_ENABLED | CONSOLE_PRIMARY);
    KT_EXPECT(console_drivers == &zero);
    KT_EXPECT(zero.next == &any);
    console other = make_console("lp", 0);
    register_console(&other);
    KT_EXPECT_EQ(other.flags & CONSOLE_ENABLED, 0);
    unregister_console(&zero);
    unregister_console(&any);
}
