// The generic serial layer against a recording board: the transmit ring, settings changes
// and the rates they give, the settings record's permission rules, the bounded drain at
// close, break delivery and the call-out exclusion.
#include <tavek/ktest.h>
#include <tavek/generic_serial.h>
#include <tavek/serial.h>
#include <tavek/tty.h>
#include <tavek/file_table.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/capability.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include "drivers/char/serial/generic_serial_internal.h"
#include "tests/sched/ktest/sched_fixture.h"

namespace {

struct board_calls {
    int tx_on, tx_off, rx_on, rx_off, set_real, shutdowns, closes, hungups;
    int cd;
    int hw_chars;  // what the board's chars_in_buffer answers
};
board_calls calls;

void b_tx_off(gs_port*) { calls.tx_off++; }
void b_tx_on(gs_port*) { calls.tx_on++; }
void b_rx_off(gs_port*) { calls.rx_off++; }
void b_rx_on(gs_port*) { calls.rx_on++; }
int b_cd(gs_port*) { return calls.cd; }
void b_shutdown(gs_port*) { calls.shutdowns++; }
int b_set_real(gs_port*) { return calls.set_real++, 0; }
int b_chars(gs_port*) { return calls.hw_chars; }
void b_close(gs_port*) { calls.closes++; }
void b_hungup(gs_port*) { calls.hungups++; }

gs_real_driver recording = {
    .disable_tx_ints = b_tx_off, .enable_tx_ints = b_tx_on, .disable_rx_ints = b_rx_off,
    .enable_rx_ints = b_rx_on, .get_CD = b_cd, .shutdown_port = b_shutdown,
    .set_real_termios = b_set_real, .chars_in_buffer = b_chars, .close = b_close,
    .hungup = b_hungup, .getserial = nullptr,
};

// A terminal record and a port on the recording board, opened as far as the layer goes.
struct fixture {
    tty t;
    struct termios settings;
    gs_port port;
    file f;
    fixture(u32 cflag = B9600 | CS8 | CREAD | CLOCAL) {
        memset(&calls, 0, sizeof calls);
        memset(&t, 0, sizeof t);
        memset(&port, 0, sizeof port);
        memset(&f, 0, sizeof f);
        settings = tty_std_termios;
        settings.c_cflag = cflag;
        t.magic = TTY_MAGIC;
        t.termios = &settings;
        t.driver_data = &port;
        t.count = 1;
        t.driver.subtype = SERIAL_TYPE_NORMAL;
        init_waitqueue_head(&t.write_wait);
        init_waitqueue_head(&t.read_wait);
        t.flip.char_buf_ptr = t.flip.char_buf;
        t.flip.flag_buf_ptr = t.flip.flag_buf;
        port.rd = &recording;
        port.baud_base = 1500000;
        port.closing_wait = 3000;
        port.normal_termios = port.callout_termios = tty_std_termios;
        init_waitqueue_head(&port.open_wait);
        init_waitqueue_head(&port.close_wait);
        port.tty = &t;
        port.count = 1;
    }
    ~fixture() {
        if (port.xmit_buf) free_page((unsigned long)port.xmit_buf);
    }
};

struct no_admin {
    u32 saved;
    no_admin() : saved(current->caps_effective) { current->caps_effective &= ~(1u << CAP_SYS_ADMIN); }
    ~no_admin() { current->caps_effective = saved; }
};

u8 big[5000];

}

KTEST(generic_serial, ring_takes_4095_and_then_nothing) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    KT_EXPECT(x.port.flags & ASYNC_INITIALIZED);
    KT_EXPECT_EQ(calls.set_real, 1);
    for (int i = 0; i < 5000; i++) big[i] = u8(i);
    KT_EXPECT_EQ(gs_write(&x.t, 0, big, 5000), 4095);
    KT_EXPECT_EQ(gs_write_room(&x.t), 0);
    KT_EXPECT_EQ(gs_chars_in_buffer(&x.t), 4095);
    KT_EXPECT_EQ(calls.tx_on, 1);
    KT_EXPECT(x.port.flags & GS_TX_INTEN);
    KT_EXPECT_EQ(gs_write(&x.t, 0, big, 10), 0);
    gs_put_char(&x.t, 'x');
    KT_EXPECT_EQ(gs_chars_in_buffer(&x.t), 4095);
    KT_EXPECT_EQ(x.port.xmit_buf[4094], u8(4094));
    gs_stop(&x.t);
    KT_EXPECT_EQ(calls.tx_off, 1);
    KT_EXPECT(!(x.port.flags & GS_TX_INTEN));
    gs_start(&x.t);
    KT_EXPECT_EQ(calls.tx_on, 2);
    gs_flush_buffer(&x.t);
    KT_EXPECT_EQ(gs_chars_in_buffer(&x.t), 0);
    KT_EXPECT_EQ(gs_write_room(&x.t), 4095);
    // A stopped terminal takes bytes but does not start the transmitter.
    x.port.flags &= ~GS_TX_INTEN;
    x.t.stopped = 1;
    KT_EXPECT_EQ(gs_write(&x.t, 0, big, 3), 3);
    KT_EXPECT_EQ(calls.tx_on, 2);
}

KTEST(generic_serial, write_without_a_buffer_is_an_error) {
    fixture x;
    KT_EXPECT_EQ(gs_write(&x.t, 0, big, 3), -EIO);
    gs_put_char(&x.t, 'x');
    KT_EXPECT_EQ(gs_chars_in_buffer(&x.t), 0);
}

KTEST(generic_serial, settings_change_rates_and_repeats) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    struct termios old = x.settings;
    gs_set_termios(&x.t, &old);
    KT_EXPECT_EQ(calls.set_real, 1);   // identical settings: no hardware call
    struct { u32 code; u32 spd; int custom; int rate; } cases[] = {
        {B9600, 0, 0, 9600},       {4, 0, 0, 134},          {B38400, ASYNC_SPD_HI, 0, 57600},
        {B38400, ASYNC_SPD_VHI, 0, 115200}, {B38400, ASYNC_SPD_WARP, 0, 460800},
        {B38400, ASYNC_SPD_CUST, 3, 500000}, {B38400, ASYNC_SPD_CUST, 0, 38400},
        {20, 0, 0, 921600},        {0, 0, 0, 0},
    };
    for (auto& c : cases) {
        old = x.settings;
        x.port.flags = (x.port.flags & ~u32(ASYNC_SPD_MASK)) | c.spd;
        x.port.custom_divisor = c.custom;
        x.settings.c_cflag = (x.settings.c_cflag & ~CBAUD) | c.code;
        int before = calls.set_real;
        // Only the speed flags changed: the settings alone would look unchanged.
        bool same = x.settings.c_cflag == old.c_cflag;
        gs_set_termios(&x.t, same ? nullptr : &old);
        KT_EXPECT_EQ(calls.set_real, before + 1);
        KT_EXPECT_EQ(x.port.baud, c.rate);
        int wake = c.rate / 1000 * 2;
        KT_EXPECT_EQ(x.port.wakeup_chars, wake > 4095 ? 4095 : wake);
    }
    // Leaving CTS flow control restarts a hardware-stopped terminal.
    x.settings.c_cflag = B9600 | CS8 | CREAD | CRTSCTS;
    gs_set_termios(&x.t, nullptr);
    old = x.settings;
    x.t.hw_stopped = 1;
    x.settings.c_cflag &= ~CRTSCTS;
    gs_set_termios(&x.t, &old);
    KT_EXPECT_EQ(x.t.hw_stopped, 0);
}

KTEST(generic_serial, settings_record_permissions) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    serial_settings s;
    KT_EXPECT_EQ(gs_getserial(&x.port, &s), 0);
    KT_EXPECT_EQ(s.line, -1);
    KT_EXPECT_EQ(s.baud_base, 1500000);
    KT_EXPECT_EQ(int(s.closing_wait), 3000);
    {
        no_admin user;
        s.flags |= ASYNC_LOW_LATENCY;
        KT_EXPECT_EQ(gs_setserial(&x.port, &s), 0);
        KT_EXPECT(x.port.flags & ASYNC_LOW_LATENCY);
        s.baud_base = 115200;
        KT_EXPECT_EQ(gs_setserial(&x.port, &s), -EPERM);
        s.baud_base = 1500000;
        s.flags |= ASYNC_SAK;
        KT_EXPECT_EQ(gs_setserial(&x.port, &s), -EPERM);
        KT_EXPECT(!(x.port.flags & ASYNC_SAK));
    }
    // The administrator may change the baud base; the flags still go through the user mask.
    s.flags |= ASYNC_SAK;
    s.baud_base = 115200;
    KT_EXPECT_EQ(gs_setserial(&x.port, &s), 0);
    KT_EXPECT_EQ(x.port.baud_base, 115200);
    KT_EXPECT(!(x.port.flags & ASYNC_SAK));
    KT_EXPECT(x.port.flags & ASYNC_INITIALIZED);
    KT_EXPECT_EQ(gs_setserial(&x.port, reinterpret_cast<serial_settings*>(0x100ul)), -EFAULT);
}

KTEST(generic_serial, drain_is_bounded_by_the_closing_wait) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    calls.hw_chars = 1;   // the hardware never empties
    x.port.baud = 9600;
    unsigned long start = jiffies;
    KT_EXPECT_EQ(gs_wait_tx_flushed(&x.port, 30), 0);
    long spent = long(jiffies - start);
    KT_EXPECT(spent >= 30);
    KT_EXPECT(spent <= 30 + 1 + 3);
    // 0xffff: the close does not wait at all.
    x.port.closing_wait = GS_CLOSING_WAIT_NONE;
    x.port.flags |= ASYNC_NORMAL_ACTIVE;
    start = jiffies;
    gs_close(&x.t, &x.f);
    KT_EXPECT(long(jiffies - start) <= 1);
    KT_EXPECT_EQ(calls.rx_off, 1);
    KT_EXPECT_EQ(calls.closes, 1);
    KT_EXPECT_EQ(calls.shutdowns, 1);
    KT_EXPECT(x.port.tty == nullptr);
    KT_EXPECT(!(x.port.flags & (ASYNC_NORMAL_ACTIVE | ASYNC_INITIALIZED | ASYNC_CLOSING)));
    KT_EXPECT_EQ(x.port.normal_termios.c_cflag, x.settings.c_cflag);
}

KTEST(generic_serial, close_keeps_the_port_for_other_openers) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    x.port.count = 2;
    x.t.count = 2;
    gs_close(&x.t, &x.f);
    KT_EXPECT_EQ(x.port.count, 1);
    KT_EXPECT_EQ(calls.shutdowns, 0);
    KT_EXPECT(x.port.flags & ASYNC_INITIALIZED);
}

// A call-out open refused while the dial-in side is open (its own terminal, count 1) ends in
// gs_close for that terminal; the port-count check took it for the port's terminal, set the
// count to 1 and shut the port down under the dial-in user. The board's open now hands the
// refusal to gs_open_failed first.
KTEST(generic_serial, refused_call_out_open_shut_the_dial_in_port) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    x.port.flags |= ASYNC_NORMAL_ACTIVE;
    tty out;
    memset(&out, 0, sizeof out);
    out.magic = TTY_MAGIC;
    out.termios = &x.settings;
    out.driver_data = &x.port;
    out.count = 1;
    out.driver.subtype = SERIAL_TYPE_CALLOUT;
    // The board's open links and counts the opener before the refusal.
    x.port.tty = &out;
    x.port.count++;
    KT_EXPECT_EQ(gs_block_til_ready(&x.port, &x.f), -EBUSY);
    gs_open_failed(&x.port, &out, &x.t);
    gs_close(&out, &x.f);   // the tty core's release of the refused terminal
    KT_EXPECT_EQ(x.port.count, 1);
    KT_EXPECT_EQ(calls.shutdowns, 0);
    KT_EXPECT_EQ(calls.closes, 0);
    KT_EXPECT(x.port.flags & ASYNC_INITIALIZED);
    KT_EXPECT(x.port.xmit_buf != nullptr);
    KT_EXPECT(x.port.tty == &x.t);
}

namespace {

// A dial-in open that waits for carrier, then ends as the board's open and the tty core's
// release end it: the refused open handed back, and the terminal closed.
struct waiting_open {
    fixture* x;
    int result;
};

int wait_for_carrier(void* arg) {
    auto* w = static_cast<waiting_open*>(arg);
    w->result = gs_finish_open(&w->x->port, &w->x->t, &w->x->f, nullptr);
    if (w->result) gs_close(&w->x->t, &w->x->f);
    return 0;
}

}  // namespace

// The call-out side opens and closes while a dial-in open waits for carrier: its close shuts
// the port down and ends the wait. The dial-in terminal's close after that must leave the
// board alone; it closed and shut the port down a second time.
KTEST(generic_serial, close_after_a_wait_ended_by_the_call_out_side_shuts_down_once) {
    fixture x(B9600 | CS8 | CREAD);  // no CLOCAL, no carrier: the open waits
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    waiting_open w = {&x, 1};
    KT_EXPECT(test_thread_start(0, wait_for_carrier, &w));
    KT_EXPECT(test_run_until([&] { return x.port.blocked_open == 1; }));
    // Off the stack: the boot task's is small, and the fixture's terminal fills much of it.
    static tty out;
    memset(&out, 0, sizeof out);
    out.magic = TTY_MAGIC;
    out.termios = &x.settings;
    out.count = 1;
    out.driver.subtype = SERIAL_TYPE_CALLOUT;
    static file out_file;
    memset(&out_file, 0, sizeof out_file);
    tty* previous = nullptr;
    KT_EXPECT_EQ(gs_claim_port(&x.port, &x.port, &out, &previous), 0);
    KT_EXPECT_EQ(gs_finish_open(&x.port, &out, &out_file, previous), 0);
    gs_close(&out, &out_file);
    KT_EXPECT_EQ(calls.shutdowns, 1);
    test_threads_reap(kt, 1);
    KT_EXPECT(w.result < 0);
    KT_EXPECT_EQ(calls.shutdowns, 1);
    KT_EXPECT_EQ(calls.closes, 1);
    KT_EXPECT_EQ(x.port.count, 0);
    KT_EXPECT_EQ(x.port.blocked_open, 0);
    KT_EXPECT(x.port.tty == nullptr);
    KT_EXPECT(!(x.port.flags & (ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | ASYNC_INITIALIZED)));
}

namespace {

int close_and_drain(void* arg) {
    auto* x = static_cast<fixture*>(arg);
    gs_close(&x->t, &x->f);
    return 0;
}

}  // namespace

// A hang-up while the last close waits for the board to drain shuts the port down; the close
// that goes on after the wait shut the board's port down a second time.
KTEST(generic_serial, hangup_during_the_close_drain_shuts_down_once) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    calls.hw_chars = 1;  // the hardware never empties: the close waits
    x.port.baud = 9600;
    x.port.flags |= ASYNC_NORMAL_ACTIVE;
    KT_EXPECT(test_thread_start(0, close_and_drain, &x));
    KT_EXPECT(test_run_until([] { return calls.rx_off == 1; }));
    gs_hangup(&x.t);
    KT_EXPECT_EQ(calls.shutdowns, 1);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(calls.shutdowns, 1);
    KT_EXPECT_EQ(calls.closes, 1);
    KT_EXPECT_EQ(x.port.count, 0);
    KT_EXPECT(x.port.tty == nullptr);
    KT_EXPECT(!(x.port.flags & (ASYNC_NORMAL_ACTIVE | ASYNC_INITIALIZED | ASYNC_CLOSING)));
}

KTEST(generic_serial, break_entry_and_hangup) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    gs_got_break(&x.port);
    KT_EXPECT_EQ(x.t.flip.count, 1);
    KT_EXPECT_EQ(x.t.flip.flag_buf[0], TTY_BREAK);
    KT_EXPECT_EQ(x.t.flip.char_buf[0], 0);
    x.t.flip.count = TTY_FLIPBUF_SIZE;
    gs_got_break(&x.port);
    KT_EXPECT_EQ(x.t.flip.count, TTY_FLIPBUF_SIZE);
    x.port.flags |= ASYNC_NORMAL_ACTIVE | GS_ACTIVE;
    gs_hangup(&x.t);
    KT_EXPECT_EQ(calls.shutdowns, 1);
    KT_EXPECT_EQ(x.port.count, 0);
    KT_EXPECT(x.port.tty == nullptr);
    KT_EXPECT(x.port.xmit_buf == nullptr);
    KT_EXPECT(tty_flag(&x.t, TTYF_IO_ERROR));
    KT_EXPECT(!(x.port.flags & (ASYNC_NORMAL_ACTIVE | GS_ACTIVE | ASYNC_INITIALIZED)));
}

KTEST(generic_serial, callout_and_nonblocking_opens) {
    fixture x;
    KT_EXPECT_EQ(gs_init_port(&x.port), 0);
    x.port.flags |= ASYNC_NORMAL_ACTIVE;
    x.t.driver.subtype = SERIAL_TYPE_CALLOUT;
    KT_EXPECT_EQ(gs_block_til_ready(&x.port, &x.f), -EBUSY);
    x.port.flags &= ~ASYNC_NORMAL_ACTIVE;
    KT_EXPECT_EQ(gs_block_til_ready(&x.port, &x.f), 0);
    KT_EXPECT(x.port.flags & ASYNC_CALLOUT_ACTIVE);
    // Another session while locked out.
    x.port.flags |= ASYNC_SESSION_LOCKOUT;
    x.port.session = current->session + 1;
    KT_EXPECT_EQ(gs_block_til_ready(&x.port, &x.f), -EBUSY);
    x.t.driver.subtype = SERIAL_TYPE_NORMAL;
    x.f.f_flags = O_NONBLOCK;
    KT_EXPECT_EQ(gs_block_til_ready(&x.port, &x.f), -EBUSY);
    x.port.flags &= ~ASYNC_CALLOUT_ACTIVE;
    KT_EXPECT_EQ(gs_block_til_ready(&x.port, &x.f), 0);
    KT_EXPECT(x.port.flags & ASYNC_NORMAL_ACTIVE);
    // A blocking open with carrier present and CLOCAL set passes at once.
    x.port.flags &= ~ASYNC_NORMAL_ACTIVE;
    x.f.f_flags = 0;
    calls.cd = 1;
    KT_EXPECT_EQ(gs_block_til_ready(&x.port, &x.f), 0);
    KT_EXPECT_EQ(x.port.count, 1);
    KT_EXPECT_EQ(x.port.blocked_open, 0);
}
