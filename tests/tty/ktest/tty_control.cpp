// Terminal control through real terminal files: the controlling-terminal rules, window
// sizes, simulated input, hang-ups, discipline switching and the write chunks.
#include "tty_fixture.h"
#include "tests/signal/ktest/signal_fixture.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// A discipline that records the sizes of the writes it is handed and can refuse to open.
int recorded_writes[8];
// ktty_setup does not clear this, so a test sets it to zero just before the write it measures.
int recorded_count;
bool refuse_open;

int rec_open(tty*) { return refuse_open ? -ENOMEM : 0; }
// Reports every byte as taken, so each chunk of a long write arrives in one call. Sizes after the
// eighth are accepted but not recorded.
ssize_t rec_write(tty*, file*, const u8*, size_t count) {
    if (recorded_count < 8) recorded_writes[recorded_count++] = int(count);
    return ssize_t(count);
}

// A slot number below 16, the first number that registration refuses.
constexpr int TEST_LDISC = 9;

// Starts from zeros, so every operation except open and write is null.
tty_ldisc recording_ldisc() {
    tty_ldisc ld = {};
    ld.magic = TTY_LDISC_MAGIC;
    ld.name = "ktest";
    ld.open = rec_open;
    ld.write = rec_write;
    return ld;
}

}

KTEST(tty_control, session_leader_acquires_only_a_free_terminal) {
    ktty_setup();
    current_signal_state saved_signals;
    current_tty_state saved_tty;
    current->session = 3401;
    current->process_group = 3401;
    current->session_leader = 1;
    current->tty = nullptr;
    {
        // O_NOCTTY alone makes the difference here: the task is a leader without a terminal and
        // the line is free, so the same open without the flag, further down, does acquire it.
        ktty_file noctty(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
        KT_EXPECT_EQ(noctty.open(), 0);
        KT_EXPECT(current->tty == nullptr);
        noctty.close();
    }
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    KT_EXPECT(current->tty == kf.t());
    KT_EXPECT_EQ(kf.t()->session, 3401);
    KT_EXPECT_EQ(kf.t()->pgrp, 3401);
    // A terminal that has a session is not taken by another session's leader.
    current->tty = nullptr;
    current->session = 3402;
    ktty_file other(mkdev(ktty_major, 0), O_RDWR | O_NONBLOCK);
    KT_EXPECT_EQ(other.open(), 0);
    KT_EXPECT(current->tty == nullptr);
    // Nor by the control request without privilege and the steal argument.
    current->euid = 1000;
    KT_EXPECT_EQ(other.ioctl(TTY_SET_CTTY, 0), -EPERM);
    current->session_leader = 0;
    // The steal argument is given this time, but the caller is neither privileged nor a session
    // leader.
    KT_EXPECT_EQ(other.ioctl(TTY_SET_CTTY, 1), -EPERM);
    current->session_leader = 1;
    current->euid = 0;
    KT_EXPECT_EQ(other.ioctl(TTY_SET_CTTY, 1), 0);
    KT_EXPECT(current->tty == other.t());
    KT_EXPECT_EQ(other.t()->session, 3402);
    // /dev/tty is the caller's controlling terminal, and fails without one.
    ktty_file devtty(mkdev(5, 0), O_RDWR);
    KT_EXPECT_EQ(devtty.open(), 0);
    KT_EXPECT(devtty.t() == other.t());
    devtty.close();
    current->tty = nullptr;
    ktty_file none(mkdev(5, 0), O_RDWR);
    // This open fails, so there is nothing to close for this file.
    KT_EXPECT_EQ(none.open(), -ENXIO);
    other.close();
    kf.close();
}

KTEST(tty_control, window_size_change_signals_the_foreground_group) {
    ktty_setup();
    signal_target fg(3501);
    ktty_file kf(mkdev(ktty_major, 1), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    // The foreground group is set directly in the record, which spares the test a session and the
    // checks of the group request.
    kf.t()->pgrp = 3501;
    // Handled, so that the signal is kept rather than discarded as ignored by default.
    fg.handle(SIGWINCH, 0x1000);
    winsize ws = {24, 80, 0, 0};
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_WINSIZE, (unsigned long)&ws), 0);
    KT_EXPECT(fg.pending(SIGWINCH));
    // The first signal is cleared so that the next check sees only what the second request does.
    // Setting 24 by 80 again changes nothing and must send nothing.
    flush_signals(&fg.task);
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_WINSIZE, (unsigned long)&ws), 0);
    KT_EXPECT(!fg.pending(SIGWINCH));
    winsize back = {};
    KT_EXPECT_EQ(kf.ioctl(TTY_GET_WINSIZE, (unsigned long)&back), 0);
    KT_EXPECT_EQ(back.ws_col, 80);
    kf.close();
}

// Three cases are tried: neither ground, the controlling terminal alone, and privilege alone.
// Nothing reads the line in between, so read_cnt goes 0, 1, 2 with the requests that were let
// through.
KTEST(tty_control, simulated_input_needs_the_controlling_terminal_or_privilege) {
    ktty_setup();
    current_tty_state saved_tty;
    ktty_file kf(mkdev(ktty_major, 2), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    char c = 'q';
    uid_t euid = current->euid;
    current->euid = 1000;
    current->tty = nullptr;
    // The refusal must come before the character is queued, which the unchanged count shows.
    KT_EXPECT_EQ(kf.ioctl(TTY_SIMULATE_INPUT, (unsigned long)&c), -EPERM);
    KT_EXPECT_EQ(kf.t()->read_cnt, 0);
    current->tty = kf.t();
    KT_EXPECT_EQ(kf.ioctl(TTY_SIMULATE_INPUT, (unsigned long)&c), 0);
    KT_EXPECT_EQ(kf.t()->read_cnt, 1);
    current->tty = nullptr;
    current->euid = euid;
    KT_EXPECT_EQ(kf.ioctl(TTY_SIMULATE_INPUT, (unsigned long)&c), 0);
    KT_EXPECT_EQ(kf.t()->read_cnt, 2);
    kf.close();
}

KTEST(tty_control, hangup_ends_reads_fails_writes_and_signals_the_leader) {
    ktty_setup();
    signal_target leader(3601);
    leader.task.session_leader = 1;
    leader.handle(SIGHUP, 0x1000);
    // SIGCONT is ignored by default and would be discarded without a handler, leaving nothing
    // pending to check.
    leader.handle(SIGCONT, 0x1000);
    ktty_file kf(mkdev(ktty_major, 3), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    tty* t = kf.t();
    t->session = 3601;
    t->pgrp = 3601;
    leader.task.tty = t;
    // Runs the hang-up in this call instead of leaving it for later, so its effects can be checked
    // on the next lines.
    tty_hangup_now(t);
    KT_EXPECT(leader.pending(SIGHUP));
    KT_EXPECT(leader.pending(SIGCONT));
    KT_EXPECT(leader.task.tty == nullptr);
    KT_EXPECT_EQ(ktty_lines[3].hangups, 1);
    char buf[4];
    // A read reports end of file and not an error, while the write after it gets -EIO.
    KT_EXPECT_EQ(kf.read(buf, 4), 0);
    KT_EXPECT_EQ(kf.write("x"), -EIO);
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_PGRP, 0), -ENOTTY);
    // The null argument is never looked at: the answer is -EIO and not -EFAULT. The group request
    // above is the exception that answers -ENOTTY.
    KT_EXPECT_EQ(kf.ioctl(TTY_GET_WINSIZE, 0), -EIO);
    KT_EXPECT_EQ(t->pgrp, -1);
    KT_EXPECT_EQ(t->session, 0);
    kf.close();
}

KTEST(tty_control, discipline_switch_falls_back_when_open_fails) {
    ktty_setup();
    tty_ldisc ld = recording_ldisc();
    KT_EXPECT_EQ(tty_register_ldisc(TEST_LDISC, &ld), 0);
    // Valid numbers end at 15, so 16 is the first one out of range.
    KT_EXPECT_EQ(tty_register_ldisc(16, &ld), -EINVAL);
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    // In range, but this test has registered nothing there, so the request fails without touching
    // the current discipline.
    int disc = 12;
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_LDISC, (unsigned long)&disc), -EINVAL);
    refuse_open = true;
    disc = TEST_LDISC;
    // The old discipline is already closed when the new one refuses, so N_TTY has to be opened
    // again, and the caller still gets the error of the failed open.
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_LDISC, (unsigned long)&disc), -ENOMEM);
    KT_EXPECT_EQ(kf.t()->ldisc.num, N_TTY);
    refuse_open = false;
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_LDISC, (unsigned long)&disc), 0);
    int got = -1;
    KT_EXPECT_EQ(kf.ioctl(TTY_GET_LDISC, (unsigned long)&got), 0);
    KT_EXPECT_EQ(got, TEST_LDISC);
    // The settings carry the discipline number too, and it must agree with the one in use.
    KT_EXPECT_EQ(kf.t()->termios->c_line, TEST_LDISC);

    // A long write reaches the discipline in chunks of 16384.
    static char big[40000];
    // The switch itself may have caused writes, so counting starts here. The 40000 bytes then
    // arrive as 16384 + 16384 + 7232.
    recorded_count = 0;
    KT_EXPECT_EQ(kf.write(big, sizeof big), 40000);
    KT_EXPECT_EQ(recorded_count, 3);
    KT_EXPECT_EQ(recorded_writes[0], 16384);
    KT_EXPECT_EQ(recorded_writes[1], 16384);
    KT_EXPECT_EQ(recorded_writes[2], 7232);
    // The last close puts N_TTY back.
    kf.close();
    // A null discipline frees the slot. It comes after the close, when the line no longer uses the
    // discipline.
    KT_EXPECT_EQ(tty_register_ldisc(TEST_LDISC, nullptr), 0);
    ktty_file again(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(again.open(), 0);
    KT_EXPECT_EQ(again.t()->ldisc.num, N_TTY);
    again.close();
}

KTEST(tty_control, unknown_requests_and_bad_pointers) {
    ktty_setup();
    ktty_file kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    KT_EXPECT_EQ(kf.ioctl(0x7fff, 0), -EINVAL);
    // Taking the console's output needs the administrator's right.
    {
        unsigned long caps = current->caps_effective;
        current->caps_effective = 0;
        KT_EXPECT_EQ(kf.ioctl(TTY_REDIRECT_CONSOLE, 0), -EPERM);
        current->caps_effective = caps;
    }
    KT_EXPECT_EQ(kf.ioctl(TTY_REDIRECT_CONSOLE, 0), 0);
    // The request carries no argument; the terminal it is made on becomes the target.
    KT_EXPECT(console_redirect == kf.t());
    ktty_file other(mkdev(ktty_major, 1), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(other.open(), 0);
    // Only one redirection can stand at a time, and privilege does not override it.
    KT_EXPECT_EQ(other.ioctl(TTY_REDIRECT_CONSOLE, 0), -EBUSY);
    other.close();
    // Ends the redirection, so that console output stops going to the test line.
    console_redirect = nullptr;
    // The packet request belongs to pseudo-terminal masters.
    int on = 1;
    KT_EXPECT_EQ(kf.ioctl(TTY_PACKET, (unsigned long)&on), -ENOTTY);
    // Locked settings keep a control character whatever a later change asks for.
    struct termios locked = {};
    // In the locked record a nonzero entry is a mark that the character is locked, not a value for
    // it. VINTR therefore keeps its default 3 (Ctrl-C), neither becoming 1 nor the requested 'x',
    // and the request itself still succeeds.
    locked.c_cc[VINTR] = 1;
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_LOCKED, (unsigned long)&locked), 0);
    struct termios tp = *kf.t()->termios;
    tp.c_cc[VINTR] = 'x';
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_ATTR, (unsigned long)&tp), 0);
    KT_EXPECT_EQ(kf.t()->termios->c_cc[VINTR], 3);
    memset(&locked, 0, sizeof locked);
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_LOCKED, (unsigned long)&locked), 0);
    // The terminal record goes out without kernel addresses.
    static tty record;
    KT_EXPECT_EQ(kf.ioctl(TTY_GET_RECORD, (unsigned long)&record), 0);
    KT_EXPECT_EQ(record.magic, TTY_MAGIC);
    KT_EXPECT_EQ(record.device, kf.t()->device);
    // A sample from each nested part of the record: driver, discipline, flip buffer, lists and
    // wait queue.
    const void* pointers[] = {record.driver.name, record.driver.table, (void*)record.driver.write,
                              record.ldisc.name, (void*)record.ldisc.read, record.termios,
                              record.read_buf, record.flip.char_buf_ptr, record.tty_files.next,
                              record.flip.tqueue.data, record.read_wait.task_list.next};
    int kept = 0;
    for (const void* p : pointers) kept += p != nullptr;
    KT_EXPECT_EQ(kept, 0);
    kf.close();
}

// The old character and soft-carrier requests change the settings as the full request does:
// the locked fields stay, a background caller is stopped, and a new interrupt character works.
KTEST(tty_control, tchars_ltchars_softcar_keep_the_locks_and_reach_the_discipline) {
    ktty_setup();
    current_signal_state saved_signals;
    current_tty_state saved_tty;
    signal_target fg(3301);
    ktty_file kf(mkdev(ktty_major, 3), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KT_EXPECT_EQ(kf.open(), 0);
    tty* t = kf.t();
    t->pgrp = 3301;
    t->termios->c_cflag &= ~CLOCAL;
    struct termios saved_locks = *t->termios_locked;
    // CLOCAL is off and locked, so the soft-carrier request below returns 0 and yet leaves the bit
    // clear.
    t->termios_locked->c_cflag = CLOCAL;
    t->termios_locked->c_cc[VINTR] = 1;
    t->termios_locked->c_cc[VSUSP] = 1;
    int on = 1;
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_SOFTCAR, (unsigned long)&on), 0);
    KT_EXPECT_EQ(t->termios->c_cflag & CLOCAL, 0u);
    // The order is interrupt, quit, start, stop, end of file, break. The locked VINTR stays 3
    // while the unlocked VQUIT takes 2.
    u8 tc[6] = {0x01, 0x02, 0x11, 0x13, 0x04, 0};
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_TCHARS, (unsigned long)tc), 0);
    KT_EXPECT_EQ(t->termios->c_cc[VINTR], 0x03);
    KT_EXPECT_EQ(t->termios->c_cc[VQUIT], 0x02);
    // The order is suspend, delayed suspend, reprint, flush, word erase, literal next. The locked
    // VSUSP stays 0x1a and VREPRINT takes 0x12.
    u8 ltc[6] = {0x05, 0x05, 0x12, 0, 0x17, 0x16};
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_LTCHARS, (unsigned long)ltc), 0);
    KT_EXPECT_EQ(t->termios->c_cc[VSUSP], 0x1a);
    KT_EXPECT_EQ(t->termios->c_cc[VREPRINT], 0x12);
    // Unlocked, the new interrupt character signals the foreground group at once.
    *t->termios_locked = saved_locks;
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_TCHARS, (unsigned long)tc), 0);
    ktty_input(t, "\x01");
    KT_EXPECT(fg.pending(SIGINT));
    // The character was consumed as an interrupt and must not also be queued as input.
    KT_EXPECT_EQ(t->read_cnt, 0);
    // A caller in a background group of the terminal's session is stopped first.
    signal_target leader(3302);
    task_struct* saved_parent = leader.task.parent;
    // A parent in the same session but another group keeps group 3302 from being orphaned. An
    // orphaned group is not stopped, and the request would fail with -EIO instead.
    leader.task.parent = &fg.task;
    fg.task.session = 3302;
    t->session = 3302;
    current->tty = t;
    current->session = 3302;
    // The caller's group 3302 differs from the terminal's foreground group 3301, which puts it in
    // the background.
    current->process_group = 3302;
    KT_EXPECT_EQ(kf.ioctl(TTY_SET_SOFTCAR, (unsigned long)&on), -ERESTARTSYS);
    KT_EXPECT(leader.pending(SIGTTOU));
    // The lock is gone by now, so a clear CLOCAL proves that the caller was stopped before any
    // change was made.
    KT_EXPECT_EQ(t->termios->c_cflag & CLOCAL, 0u);
    leader.task.parent = saved_parent;
    current->tty = nullptr;
    t->session = 0;
    kf.close();
}
