// The default line discipline through real terminal files: canonical editing, raw reads,
// echo, signal characters, output processing and flow control.
#include "tty_fixture.h"
#include "tests/signal/ktest/signal_fixture.h"
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

struct edit_case {
    const char* input;
    const char* line;
    const char* echo;
};

constexpr edit_case edit_cases[] = {
    {"ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n"},
    {"abc\x15" "d\n", "d\n", "abc\b \b\b \b\b \bd\r\n"},
    {"x abc  \x17\n", "x \n", "x abc  \b \b\b \b\b \b\b \b\b \b\r\n"},
    {"\x01\x7f\n", "\n", "^A\b \b\b \b\r\n"},
    {"\x16\x7f\n", "\x7f\n", "^\b^?\r\n"},
    {"ab\x7f\x7f\x7fq\n", "q\n", "ab\b \b\b \bq\r\n"},
};

struct raw_reader {
    ktty_file* kf;
    long result;
    char data[8];
};

int raw_reader_thread(void* arg) {
    auto* r = static_cast<raw_reader*>(arg);
    r->result = r->kf->read(r->data, sizeof r->data);
    return 0;
}

}

KTEST(tty_ldisc, canonical_editing_table) {
    ktty_setup();
    for (const edit_case& c : edit_cases) {
        ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
        KT_EXPECT_EQ(kf.open(), 0);
        ktty_input(kf.t(), c.input);
        char buf[64] = {};
        ssize_t n = kf.read(buf, sizeof buf);
        KT_EXPECT_EQ(n, (ssize_t)strlen(c.line));
        KT_EXPECT_STREQ(buf, c.line);
        KT_EXPECT_STREQ(ktty_output(0), c.echo);
        kf.close();
    }
}

KTEST(tty_ldisc, end_of_file_at_line_start_and_after_text) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    char buf[16] = {};
    ktty_input(kf.t(), "\x04");
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 0);
    ktty_input(kf.t(), "ab\x04");
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 2);
    KT_EXPECT(!memcmp(buf, "ab", 2));
    // Nothing waiting: a non-blocking reader is told to come back.
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), -EAGAIN);
    kf.close();
}

KTEST(tty_ldisc, one_line_per_read_and_inq_counts_complete_lines) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    ktty_input(kf.t(), "one\ntwo\n\x04par");
    int inq = -1;
    KT_EXPECT_EQ(kf.ioctl(TTY_INQ, (unsigned long)&inq), 0);
    KT_EXPECT_EQ(inq, 8);
    char buf[16] = {};
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 4);
    KT_EXPECT(!memcmp(buf, "one\n", 4));
    KT_EXPECT_EQ(kf.read(buf, 2), 2);
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 2);
    KT_EXPECT(!memcmp(buf, "o\n", 2));
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 0);
    kf.close();
}

KTEST(tty_ldisc, raw_minimum_and_time) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY);
    KT_EXPECT_EQ(kf.open(), 0);
    ktty_make_raw(kf.t(), 0, 0);
    char buf[16] = {};
    // Minimum 0, time 0: at once with whatever is there.
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 0);
    ktty_input(kf.t(), "\x03z\r");
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 3);
    KT_EXPECT(!memcmp(buf, "\x03z\r", 3));
    KT_EXPECT_STREQ(ktty_output(0), "");
    // Minimum 2: the read takes what is there once the minimum is met.
    ktty_make_raw(kf.t(), 2, 0);
    ktty_input(kf.t(), "abc");
    KT_EXPECT_EQ(kf.read(buf, 2), 2);
    KT_EXPECT_EQ(kf.read(buf, 1), 1);
    KT_EXPECT_EQ(buf[0], 'c');
    // Minimum 0, time 1: waits a tenth of a second for the first byte, then gives up.
    ktty_make_raw(kf.t(), 0, 1);
    unsigned long start = jiffies;
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), 0);
    KT_EXPECT(jiffies - start >= 9);
    kf.close();
}

KTEST(tty_ldisc, echo_variants) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    struct termios tp = *kf.t()->termios;
    tp.c_lflag &= ~ECHO;
    tp.c_lflag |= ECHONL;
    tty_change_termios(kf.t(), &tp);
    ktty_input(kf.t(), "secret\n");
    KT_EXPECT_STREQ(ktty_output(0), "\r\n");
    tp.c_lflag &= ~ECHONL;
    tty_change_termios(kf.t(), &tp);
    ktty_input(kf.t(), "quiet\n");
    KT_EXPECT_STREQ(ktty_output(0), "");
    tp.c_lflag |= ECHO;
    tp.c_lflag &= ~ECHOCTL;
    tty_change_termios(kf.t(), &tp);
    ktty_input(kf.t(), "\x01\n");
    KT_EXPECT_STREQ(ktty_output(0), "\x01\r\n");
    kf.close();
}

KTEST(tty_ldisc, signal_characters_reach_the_foreground_group) {
    ktty_setup();
    signal_target fg(3101);
    ktty_file kf(mkdev(ktty_major, 1), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    kf.t()->pgrp = 3101;
    ktty_input(kf.t(), "lost");
    ktty_input(kf.t(), "\x03");
    KT_EXPECT(fg.pending(SIGINT));
    // The interrupt flushed the unfinished line.
    KT_EXPECT_EQ(kf.t()->read_cnt, 0);
    ktty_input(kf.t(), "\x1c\x1a");
    KT_EXPECT(fg.pending(SIGQUIT));
    KT_EXPECT(fg.pending(SIGTSTP));
    // With NOFLSH the line survives the signal.
    struct termios tp = *kf.t()->termios;
    tp.c_lflag |= NOFLSH;
    tty_change_termios(kf.t(), &tp);
    ktty_input(kf.t(), "kept\x03");
    KT_EXPECT_EQ(kf.t()->read_cnt, 4);
    // A break with BRKINT flushes even with NOFLSH.
    tp.c_iflag |= BRKINT;
    tty_change_termios(kf.t(), &tp);
    ktty_input_flagged(kf.t(), 0, TTY_BREAK);
    KT_EXPECT_EQ(kf.t()->read_cnt, 0);
    kf.close();
}

KTEST(tty_ldisc, background_reader_gets_sigttin) {
    ktty_setup();
    current_signal_state saved_signals;
    current_tty_state saved_tty;
    signal_target leader(3201);
    signal_target fg(3202);
    fg.task.session = 3201;
    // A member whose parent is in another group of the session keeps the group from being
    // orphaned.
    task_struct* saved_parent = leader.task.parent;
    leader.task.parent = &fg.task;
    ktty_file kf(mkdev(ktty_major, 2), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    tty* t = kf.t();
    t->session = 3201;
    t->pgrp = 3202;
    current->tty = t;
    current->session = 3201;
    current->process_group = 3201;
    ktty_input(t, "x\n");
    char buf[4];
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), -ERESTARTSYS);
    KT_EXPECT(leader.pending(SIGTTIN));
    // Ignoring SIGTTIN turns the stop into an error.
    saved_signals.actions.action[SIGTTIN - 1].handler = SIG_IGN;
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), -EIO);
    // An orphaned group cannot be stopped: the reader gets an error.
    saved_signals.actions.action[SIGTTIN - 1].handler = 0;
    leader.task.parent = saved_parent;
    KT_EXPECT_EQ(kf.read(buf, sizeof buf), -EIO);
    current->tty = nullptr;
    t->session = 0;
    kf.close();
}

KTEST(tty_ldisc, output_processing) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    KT_EXPECT_EQ(kf.write("a\nb\tc"), 5);
    KT_EXPECT_STREQ(ktty_output(0), "a\r\nb\tc");
    KT_EXPECT_EQ(kf.t()->column, 9u);
    struct termios tp = *kf.t()->termios;
    tp.c_oflag |= OCRNL | OLCUC;
    tty_change_termios(kf.t(), &tp);
    KT_EXPECT_EQ(kf.write("x\r"), 2);
    // The carriage return became a new line after the new-line rule was applied.
    KT_EXPECT_STREQ(ktty_output(0), "X\n");
    tp.c_oflag &= ~OPOST;
    tty_change_termios(kf.t(), &tp);
    KT_EXPECT_EQ(kf.write("\n"), 1);
    KT_EXPECT_STREQ(ktty_output(0), "\n");
    // A driver without room takes nothing from a non-blocking writer.
    ktty_lines[0].room = 0;
    KT_EXPECT_EQ(kf.write("zz"), -EAGAIN);
    kf.close();
}

KTEST(tty_ldisc, stop_start_and_ixany) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    tty* t = kf.t();
    ktty_input(t, "\x13");
    KT_EXPECT(t->stopped);
    KT_EXPECT_EQ(ktty_lines[0].stops, 1);
    ktty_input(t, "a");
    KT_EXPECT(t->stopped);
    ktty_input(t, "\x11");
    KT_EXPECT(!t->stopped);
    KT_EXPECT_EQ(ktty_lines[0].starts, 1);
    struct termios tp = *t->termios;
    tp.c_iflag |= IXANY;
    tty_change_termios(t, &tp);
    ktty_input(t, "\x13" "b");
    KT_EXPECT(!t->stopped);
    // The character that restarted output is dropped; the earlier one stays.
    KT_EXPECT_EQ(t->read_cnt, 1);
    kf.close();
}

KTEST(tty_ldisc, flood_never_overruns_the_buffers) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    tty* t = kf.t();
    ktty_make_raw(t, 1, 0);
    // More than a half of the flip buffer before a push: the driver's copies stop at 512.
    for (int i = 0; i < 700; i++) tty_insert_flip_char(t, u8('a' + i % 26), TTY_NORMAL);
    KT_EXPECT_EQ(t->flip.count, TTY_FLIPBUF_SIZE);
    tty_flip_flush(t);
    KT_EXPECT_EQ(t->read_cnt, TTY_FLIPBUF_SIZE);
    // Far more than the read buffer: everything accepted is kept in order, the rest refused,
    // and the driver is told to hold back.
    static char flood[5000];
    for (int i = 0; i < 4999; i++) flood[i] = char('a' + (i + TTY_FLIPBUF_SIZE) % 26);
    ktty_input(t, flood);
    KT_EXPECT_EQ(t->read_cnt, N_TTY_BUF_SIZE);
    KT_EXPECT_EQ(ktty_lines[0].throttles, 1);
    static char got[N_TTY_BUF_SIZE];
    KT_EXPECT_EQ(kf.read(got, sizeof got), N_TTY_BUF_SIZE);
    bool in_order = true;
    for (int i = 0; i < N_TTY_BUF_SIZE; i++)
        if (got[i] != char('a' + i % 26)) in_order = false;
    KT_EXPECT(in_order);
    KT_EXPECT_EQ(ktty_lines[0].unthrottles, 1);
    kf.close();
}

// A raw reader asleep for its minimum is woken by the byte that reaches it, not before; a lost
// wake-up used to show only as a whole boot waiting for its guard.
KTEST(tty_ldisc, reader_waiting_for_its_minimum_wakes_at_the_last_byte) {
    ktty_setup();
    static ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY);
    KT_EXPECT_EQ(kf.open(), 0);
    ktty_make_raw(kf.t(), 3, 0);
    static raw_reader r;
    r = {&kf, -1, {}};
    KT_EXPECT(test_thread_start(0, raw_reader_thread, &r));
    KT_EXPECT(test_run_until([] { return waitqueue_active(&kf.t()->read_wait); }));
    ktty_input(kf.t(), "ab");
    // Two of three: it must sleep on.
    KT_EXPECT(!test_run_until([] { return r.result != -1; }, 5));
    ktty_input(kf.t(), "c");
    bool the_byte_that_meets_vmin_wakes_the_reader = test_run_until([] { return r.result != -1; }, 50);
    KT_EXPECT(the_byte_that_meets_vmin_wakes_the_reader);
    if (!the_byte_that_meets_vmin_wakes_the_reader) wake_up_interruptible(&kf.t()->read_wait);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(r.result, 3);
    KT_EXPECT(!memcmp(r.data, "abc", 3));
    kf.close();
}
