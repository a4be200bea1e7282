// Faults found by reading the serial board drivers as an attacker: settings an ordinary
// user must not reach, and a UART whose interrupt never clears.
#include <tavek/ktest.h>
#include <tavek/generic_serial.h>
#include <tavek/serial.h>
#include <tavek/tty.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include "drivers/char/serial/ioblix.h"
#include "drivers/char/serial/a2232.h"
#include "drivers/char/serial/generic_serial_internal.h"
#include "tests/mem/ktest/mem_log.h"
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/mm.h>

namespace {

struct without_admin {
    unsigned long saved;
    without_admin() : saved(current->caps_effective) { current->caps_effective &= ~(1ul << CAP_SYS_ADMIN); }
    ~without_admin() { current->caps_effective = saved; }
};

// A port with no terminal: the settings change stops short of the hardware.
void settings_of(gs_port& p, serial_settings& s) {
    memset(&s, 0, sizeof s);
    s.flags = int(p.flags);
    s.baud_base = p.baud_base;
    s.close_delay = u16(p.close_delay);
    s.closing_wait = p.closing_wait;
    s.custom_divisor = p.custom_divisor;
}

// Four channels of one board whose registers are plain memory: IIR reads what the test put there.
constexpr u32 uart_span = 0x80;
alignas(16) u8 uart_regs[IOBLIX_PORTS_PER_BOARD][uart_span];
ioblix_port fake_ports[IOBLIX_PORTS_PER_BOARD];
tty fake_tty;

alignas(4) u8 a2232_mem_fake[0x4000];
char log_text[2048];

// A board that does nothing, for a port the test shuts down itself.
void nothing(gs_port*) {}
int no_error(gs_port*) { return 0; }
gs_real_driver quiet_board = {
    .disable_tx_ints = nothing, .enable_tx_ints = nothing, .disable_rx_ints = nothing,
    .enable_rx_ints = nothing, .get_CD = no_error, .shutdown_port = nothing,
    .set_real_termios = no_error, .chars_in_buffer = nullptr, .close = nothing,
    .hungup = nothing, .getserial = nullptr,
};
gs_port racing_port;
tty racing_tty;
u8 racing_bytes[100];
int racing_result;

int racing_writer(void*) {
    racing_result = gs_write(&racing_tty, 1, racing_bytes, int(sizeof racing_bytes));
    return 0;
}

int occurrences(const char* text, const char* what) {
    int n = 0;
    for (const char* at = text; (at = strstr(at, what)); at++) n++;
    return n;
}

}

// Any opener of a port may call the settings ioctl: the closing wait (0 waits for ever) is
// the administrator's, as on the built-in port.
KTEST(serial_faults, unprivileged_setserial_cannot_change_the_closing_wait) {
    gs_port p;
    memset(&p, 0, sizeof p);
    p.baud_base = 1500000;
    p.close_delay = 50;
    p.closing_wait = 3000;
    serial_settings s;
    {
        without_admin user;
        settings_of(p, s);
        s.closing_wait = 0;
        s.custom_divisor = 7;
        s.flags |= ASYNC_LOW_LATENCY;
        KT_EXPECT_EQ(gs_setserial(&p, &s), 0);
        KT_EXPECT_EQ(int(p.closing_wait), 3000);
        KT_EXPECT_EQ(p.custom_divisor, 7);
        KT_EXPECT(p.flags & ASYNC_LOW_LATENCY);
        s.close_delay = 0;
        KT_EXPECT_EQ(gs_setserial(&p, &s), -EPERM);
        KT_EXPECT_EQ(p.close_delay, 50);
    }
    settings_of(p, s);
    s.closing_wait = GS_CLOSING_WAIT_NONE;
    s.close_delay = 10;
    KT_EXPECT_EQ(gs_setserial(&p, &s), 0);
    KT_EXPECT_EQ(int(p.closing_wait), int(GS_CLOSING_WAIT_NONE));
    KT_EXPECT_EQ(p.close_delay, 10);
}

// A UART that keeps an interrupt pending whatever is read from it would hold the shared
// line up for ever and re-enter the handler at once: the handler silences that channel.
KTEST(serial_faults, stuck_iir_channel_is_silenced) {
    memset(uart_regs, 0, sizeof uart_regs);
    memset(fake_ports, 0, sizeof fake_ports);
    memset(&fake_tty, 0, sizeof fake_tty);
    // Channel 0 a modem-status interrupt, 1 a cause no handler knows, 2 and 3 nothing pending.
    const u8 iir[IOBLIX_PORTS_PER_BOARD] = {0x00, 0x0e, 0x01, 0x01};
    for (int c = 0; c < IOBLIX_PORTS_PER_BOARD; c++) {
        ioblix_port* p = &fake_ports[c];
        p->uart_base = u32(reinterpret_cast<unsigned long>(uart_regs[c]));
        p->reg_shift = 4;
        p->line = c;
        p->gs.tty = &fake_tty;
        p->gs.flags = GS_ACTIVE;
        p->IER = IER_RDI | IER_THRI | IER_RLSI | IER_MSI;
        uart_regs[c][UART_IER << 4] = p->IER;
        uart_regs[c][UART_IIR << 4] = iir[c];
    }
    int saved = ioblix_num_boards;
    ioblix_num_boards = 1;
    ioblix_interrupt(IOBLIX_IRQ, fake_ports, nullptr);
    ioblix_num_boards = saved;
    for (int c = 0; c < IOBLIX_PORTS_PER_BOARD; c++) {
        u8 expect = c < 2 ? 0 : u8(IER_RDI | IER_THRI | IER_RLSI | IER_MSI);
        KT_EXPECT_EQ(int(uart_regs[c][UART_IER << 4]), int(expect));
        KT_EXPECT_EQ(int(fake_ports[c].IER), int(expect));
    }
}

// A board program that fills an input ring with entries of no known type would have every
// entry reported at every vertical blank: the reports come at most once a second, and the
// entries are still consumed.
KTEST(serial_faults, broken_board_entries_do_not_flood_the_log) {
    memset(a2232_mem_fake, 0, sizeof a2232_mem_fake);
    memset(&fake_tty, 0, sizeof fake_tty);
    fake_tty.flip.char_buf_ptr = fake_tty.flip.char_buf;
    fake_tty.flip.flag_buf_ptr = fake_tty.flip.flag_buf;
    init_waitqueue_head(&fake_tty.write_wait);
    a2232_port* p = &a2232_ports[2];
    a2232_port saved_port = *p;
    u32 saved_mem = a2232_board_mem[0];
    int saved_boards = a2232_num_boards;
    memset(p, 0, sizeof *p);
    p->gs.tty = &fake_tty;
    p->gs.flags = GS_ACTIVE;
    p->which_port_on_a2232 = 2;
    a2232_board_mem[0] = u32(reinterpret_cast<unsigned long>(a2232_mem_fake));
    a2232_num_boards = 1;
    u8* record = a2232_mem_fake + A2232_STATUS_SIZE * 2;
    for (int i = 0; i < 256; i++) a2232_mem_fake[A2232_IN_TYPE + 0x200 + i] = 7;
    u32 mark = log_mark();
    for (int poll = 0; poll < 2; poll++) {
        record[A2232_IN_TAIL] = 0;
        record[A2232_IN_HEAD] = 0xff;
        a2232_vbl_interrupt(0, a2232_ports, nullptr);
        KT_EXPECT_EQ(int(record[A2232_IN_TAIL]), 0xff);
    }
    log_text_since(mark, log_text, sizeof log_text);
    KT_EXPECT_EQ(occurrences(log_text, "unknown data type 7"), 1);
    *p = saved_port;
    a2232_board_mem[0] = saved_mem;
    a2232_num_boards = saved_boards;
}

// A writer from user memory may sleep between its first look at the port and the copy into
// the ring (here on the bounce page's semaphore); a hang-up meanwhile frees the ring.
KTEST(serial_faults, hangup_while_a_user_write_sleeps_frees_no_ring_under_it) {
    memset(&racing_port, 0, sizeof racing_port);
    memset(&racing_tty, 0, sizeof racing_tty);
    racing_port.rd = &quiet_board;
    init_waitqueue_head(&racing_port.open_wait);
    init_waitqueue_head(&racing_port.close_wait);
    racing_tty.driver_data = &racing_port;
    KT_EXPECT_EQ(gs_init_port(&racing_port), 0);
    KT_EXPECT(racing_port.xmit_buf != nullptr);
    racing_result = 1;
    down(&gs_bounce_sem);
    task_struct* t = test_thread_start(0, racing_writer, nullptr);
    KT_EXPECT(t != nullptr);
    KT_EXPECT(test_run_until([&] { return t->state == TASK_UNINTERRUPTIBLE; }));
    gs_shutdown_port(&racing_port);
    KT_EXPECT(racing_port.xmit_buf == nullptr);
    up(&gs_bounce_sem);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(racing_result, -EIO);
    KT_EXPECT_EQ(gs_chars_in_buffer(&racing_tty), 0);
}
