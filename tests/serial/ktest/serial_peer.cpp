// The serial port against a program on the host side of the emulator's pty backend and its
// modem-line channel (tests/serial/serial-peer.py): bytes both ways at the set speed, a
// break, DTR and RTS seen by the host, CTS flow control and hang-up on carrier loss. The
// suite needs that peer ("serial_peer" on the command line names it); alone it fails.
#include "tests/tty/ktest/tty_fixture.h"
#include "tests/signal/ktest/signal_fixture.h"
#include "drivers/char/serial/amiserial.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/keventd.h>
#include <asm/setup.h>

// Needs the host program on the port.
KTEST_OWN_BOOT(serial_peer);


namespace {

struct peer_port : ktty_file {
    peer_port() : ktty_file(mkdev(4, 64), O_RDWR | O_NOCTTY) {}
    void raw(u32 extra_cflag, u32 clear_cflag) {
        struct termios tp = *t()->termios;
        tp.c_iflag = 0;
        tp.c_oflag = 0;
        tp.c_lflag = 0;
        tp.c_cflag = ((tp.c_cflag & ~CBAUD) | B9600 | extra_cflag) & ~clear_cflag;
        // Virtual time runs far ahead of the host while the guest idles, so waits for the
        // host have no time limit here; the host program guards the run by the wall clock.
        tp.c_cc[VMIN] = 1;
        tp.c_cc[VTIME] = 0;
        tty_change_termios(t(), &tp);
    }
    // Reads until n bytes came.
    int read_exactly(char* buf, int n) {
        int got = 0;
        while (got < n) {
            ssize_t r = read(buf + got, size_t(n - got));
            if (r <= 0) break;
            got += int(r);
        }
        return got;
    }
    void say(const char* text) {
        write(text);
        tty_wait_until_sent(t(), 0);
    }
    async_struct* info() { return static_cast<async_struct*>(t()->driver_data); }
};

void sleep_ticks(long n) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(n);
}

}

KTEST(serial_peer, bytes_lines_break_flow_and_carrier) {
    // Without the host program nothing answers on the line.
    KT_EXPECT(strstr(command_line_copy, "serial_peer=host") != nullptr);
    if (!strstr(command_line_copy, "serial_peer=host")) return;
    chrdev_boot_once();
    // The hang-up runs on the scheduled-task thread.
    if (!keventd_started) keventd_start();
    peer_port p;
    KT_EXPECT_EQ(p.open(), 0);
    p.raw(CLOCAL, CRTSCTS);
    p.say("\nPEER READY\n");

    // Bytes from the host arrive one character time apart at 9600 bit/s.
    static char buf[256];
    unsigned long start = jiffies;
    KT_EXPECT_EQ(p.read_exactly(buf, 96), 96);
    unsigned long ticks = jiffies - start;
    KT_EXPECT(ticks >= 9);
    for (int i = 0; i < 96; i++)
        if (buf[i] >= 'a' && buf[i] <= 'z') buf[i] = char(buf[i] - 32);
    p.write(buf, 96);
    p.say("\nECHOED\n");

    // A break from the host is a zero byte and counts as one.
    KT_EXPECT_EQ(p.read_exactly(buf, 1), 1);
    KT_EXPECT_EQ(buf[0], 0);
    serial_counters c = {};
    KT_EXPECT_EQ(p.ioctl(SERIAL_GET_COUNTERS, (unsigned long)&c), 0);
    KT_EXPECT_EQ(c.brk, 1);
    // A break from this side, for the host to see.
    KT_EXPECT_EQ(p.ioctl(TTY_SEND_BREAK_TIMED, 1), 0);

    // Lines: the host saw DTR and RTS raised by the open; now DTR drops.
    u32 dtr = TIOCM_DTR;
    KT_EXPECT_EQ(p.ioctl(SERIAL_CLEAR_LINE_BITS, (unsigned long)&dtr), 0);
    p.say("\nDTR DROPPED\n");
    KT_EXPECT_EQ(p.ioctl(SERIAL_SET_LINE_BITS, (unsigned long)&dtr), 0);

    // CTS flow control: the host takes CTS away, then output waits until it comes back.
    p.raw(CLOCAL | CRTSCTS, 0);
    KT_EXPECT_EQ(p.read_exactly(buf, 1), 1);  // the host's word that CTS is down
    KT_EXPECT_EQ(buf[0], 'c');
    // The lines are polled at each vertical blank; the host's change may land just after one.
    // The wait spins: a dozing processor here was seen to leave the vertical-blank polls
    // unserved for the whole wait.
    for (unsigned long start = jiffies; jiffies - start < 100 && !p.t()->hw_stopped;)
        asm volatile("" ::: "memory");
    KT_EXPECT(p.t()->hw_stopped);
    p.write("\nHELD BACK\n");
    sleep_ticks(20);
    KT_EXPECT(p.t()->driver.chars_in_buffer(p.t()) > 0);
    KT_EXPECT_EQ(p.read_exactly(buf, 1), 1);  // CTS is back
    tty_wait_until_sent(p.t(), 0);
    KT_EXPECT_EQ(p.t()->driver.chars_in_buffer(p.t()), 0);
    p.raw(CLOCAL, CRTSCTS);

    // Carrier: the line now watches CD; the host drops it and the session leader is hung up.
    signal_target leader(3301);
    leader.task.session_leader = 1;
    p.raw(0, CLOCAL);
    p.t()->session = 3301;
    p.t()->pgrp = 3301;
    p.say("\nWATCHING CARRIER\n");
    while (!leader.pending(SIGHUP)) sleep_ticks(1);
    KT_EXPECT(leader.pending(SIGHUP));
    KT_EXPECT(tty_hung_up_p(&p.f));
    KT_EXPECT_EQ(p.read(buf, 1), 0);
    KT_EXPECT_EQ(p.write("x"), -EIO);
    p.close();
}
