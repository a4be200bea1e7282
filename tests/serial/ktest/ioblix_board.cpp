// The IOBlix driver on the emulator's boards (one with four UARTs, one with two): the probe
// and the /proc text, an absent UART, rates, FIFO triggers and framing as the UART holds
// them, the enhanced flow-control register, throttling, and closes with stuck output.
// Booted with: -ioblix -ioblix uarts=2, CTS down on ioblix.0.1, CTS and DSR down on ioblix.0.2.
#include "tests/tty/ktest/tty_fixture.h"
#include "drivers/char/serial/ioblix.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <asm/system.h>
#include <tavek/zorro.h>

// Needs the two boards and the modem lines above.
KTEST_OWN_BOOT(ioblix);
KTEST_OWN_BOOT(ioblix_drain);

namespace {

// Speed codes and word sizes the tests use beside the header's.
constexpr u32 SPEED_50 = 1, SPEED_134 = 4, SPEED_1200 = 9, SPEED_2400 = 11, SPEED_115200 = 17,
             SIZE_5 = 0x000, SIZE_6 = 0x100, SIZE_7 = 0x200;

// Every test calls this first, so each can run alone or after any other. The bus is probed only
// while the first zorro_res entry has no parent, and ioblix_setup runs a single time because the
// flag is set before the call.
void boards_once() {
    static bool done;
    if (!zorro_res[0].parent) zorro_probe();
    chrdev_boot_once();
    if (done) return;
    done = true;
    ioblix_setup();
}

struct board_port : ktty_file {
    explicit board_port(int line) : ktty_file(mkdev(4, unsigned(65 + line)), O_RDWR | O_NOCTTY) {}
    ioblix_port* port() { return static_cast<ioblix_port*>(t()->driver_data); }
    // Starts from a copy of the current settings, so the control characters stay as they are.
    // Output and local processing are cleared, which lets the bytes written reach the driver
    // unchanged.
    void settings(u32 cflag, u32 iflag = 0) {
        struct termios tp = *t()->termios;
        tp.c_iflag = iflag;
        tp.c_oflag = 0;
        tp.c_lflag = 0;
        tp.c_cflag = cflag;
        tty_change_termios(t(), &tp);
    }
};

// The divisor latch as the UART holds it.
int divisor_of(ioblix_port* p) {
    // While DLAB is set, the data and interrupt-enable addresses show the divisor latch instead.
    // Interrupts stay off until LCR is restored, or a handler would read the divisor as received
    // data.
    irq_save_guard guard;
    u8 lcr = ioblix_in(p, UART_LCR);
    ioblix_out(p, UART_LCR, u8(lcr | LCR_DLAB));
    int d = ioblix_in(p, UART_DLL) | ioblix_in(p, UART_DLM) << 8;
    ioblix_out(p, UART_LCR, lcr);
    return d;
}

// EFR can be reached only while LCR holds the special value, which replaces the line's framing for
// that time. Hence the guard and the restore, as in divisor_of.
u8 efr_of(ioblix_port* p) {
    irq_save_guard guard;
    u8 lcr = ioblix_in(p, UART_LCR);
    ioblix_out(p, UART_LCR, LCR_ENHANCED);
    u8 efr = ioblix_in(p, UART_EFR);
    ioblix_out(p, UART_LCR, lcr);
    return efr;
}

// Takes CAP_SYS_ADMIN from the running task for one scope; the destructor puts the whole saved set
// back.
struct no_admin {
    unsigned long saved;
    no_admin() : saved(current->caps_effective) { current->caps_effective &= ~(1ul << CAP_SYS_ADMIN); }
    ~no_admin() { current->caps_effective = saved; }
};

// The read below asks for at most 4000 bytes, which leaves room for the terminating zero at index
// n.
char proc_text[4096];

}

KTEST(ioblix, probe_finds_both_boards_and_proc_lists_eight_ports) {
    boards_once();
    KT_EXPECT_EQ(ioblix_num_boards, 2);
    KT_EXPECT_EQ(int(ioblix_driver.num), 8);
    KT_EXPECT_EQ(int(ioblix_driver.minor_start), 65);
    KT_EXPECT_EQ(int(ioblix_callout_driver.major), 5);
    char* start = nullptr;
    int eof = 0;
    int n = ioblix_read_proc(proc_text, &start, 0, 4000, &eof, nullptr);
    KT_EXPECT(n > 0 && eof);
    proc_text[n > 0 ? n : 0] = 0;
    char want[128];
    sprintf(want, "ioblixinfo:1.1\n0: uart:16C654 address:%08x baud:     0 tx:0 rx:0 |CTS|DSR|CD \n1: ",
            ioblix_ports[0].uart_base);
    KT_EXPECT(strncmp(proc_text, want, strlen(want)) == 0);
    if (strncmp(proc_text, want, strlen(want))) printk("ktest: proc text:\n%s", proc_text);
    int lines = 0;
    for (int i = 0; i < n; i++) lines += proc_text[i] == '\n';
    KT_EXPECT_EQ(lines, 9);
    // The second board's ports are ttyS5 to ttyS8, 0x80 apart.
    KT_EXPECT_EQ(ioblix_ports[4].line, 4);
    KT_EXPECT_EQ(ioblix_ports[5].uart_base - ioblix_ports[4].uart_base, 0x80u);
}

KTEST(ioblix, absent_uart_refuses_users_and_marks_the_administrator) {
    boards_once();
    {
        // Declared before the port, so it is destroyed after it and the capability is still
        // missing when the port's destructor runs.
        no_admin user;
        board_port p(6);
        KT_EXPECT_EQ(p.open(), -ENODEV);
    }
    board_port p(6);
    KT_EXPECT_EQ(p.open(), 0);
    KT_EXPECT(tty_flag(p.t(), TTYF_IO_ERROR));
    KT_EXPECT_EQ(p.write("x"), -EIO);
    p.close();
}

KTEST(ioblix, rates_fifo_triggers_and_framing_reach_the_uart) {
    boards_once();
    board_port p(0);
    KT_EXPECT_EQ(p.open(), 0);
    // Taken while the terminal is open, because the registers are read through it again after the
    // close.
    ioblix_port* u = p.port();
    // The divisors are 1500000 / rate, rounded down: 1500000 / 9600 = 156.25 gives 156. Code 4
    // means 134.5 baud, not 134: 3000000 / 269 gives 11152, where 134 would give 11194. The FIFO
    // trigger is lowest (0x01) up to 1200 baud and highest (0xc1) from 2400. In LCR, 0x1a is 7
    // bits (0x02), parity on (0x08) and even (0x10).
    struct { u32 cflag; int divisor; u8 fcr; u8 lcr; } cases[] = {
        {SPEED_115200 | CS8 | CREAD | CLOCAL, 13, 0xc1, 0x03},
        {SPEED_1200 | CS8 | CREAD | CLOCAL, 1250, 0x01, 0x03},
        {SPEED_134 | CS8 | CREAD | CLOCAL, 11152, 0x01, 0x03},
        {SPEED_2400 | SIZE_7 | PARENB | CREAD | CLOCAL, 625, 0xc1, 0x1a},
        {B9600 | SIZE_5 | CSTOPB | PARENB | PARODD | CREAD | CLOCAL, 156, 0xc1, 0x0c},
        {SPEED_50 | SIZE_6 | CREAD | CLOCAL, 30000, 0x01, 0x01},
    };
    for (auto& c : cases) {
        p.settings(c.cflag);
        KT_EXPECT_EQ(divisor_of(u), c.divisor);
        // FCR is write-only in the UART, and reading its address gives IIR, so the driver's saved
        // copy is compared here.
        KT_EXPECT_EQ(int(u->FCR), int(c.fcr));
        KT_EXPECT_EQ(int(ioblix_in(u, UART_LCR)), int(c.lcr));
        // The FIFOs are on, as IIR's top bits show.
        KT_EXPECT_EQ(ioblix_in(u, UART_IIR) & 0xc0, 0xc0);
    }
    KT_EXPECT_EQ(int(ioblix_in(u, UART_MCR)), MCR_DTR | MCR_RTS | MCR_OUT2);
    // Speed code 0 hangs up: DTR and RTS fall while OUT2 stays set.
    p.settings(0 | CS8 | CREAD | CLOCAL);
    KT_EXPECT_EQ(int(ioblix_in(u, UART_MCR)), MCR_OUT2);
    p.close();
    // Shut down: interrupts off and the UART asleep, enhanced functions off again.
    KT_EXPECT_EQ(int(ioblix_in(u, UART_IER)), IER_SLEEP);
    KT_EXPECT_EQ(int(efr_of(u)), 0);
}

KTEST(ioblix, cts_flow_control_sets_auto_cts_and_throttle_drops_rts) {
    boards_once();
    board_port p(0);
    KT_EXPECT_EQ(p.open(), 0);
    ioblix_port* u = p.port();
    p.settings(B38400 | CS8 | CREAD | CLOCAL | CRTSCTS);
    // The whole register is compared, so automatic RTS must be off too: RTS is left to the
    // throttle calls below.
    KT_EXPECT_EQ(int(efr_of(u)), EFR_CTS);
    KT_EXPECT(u->gs.flags & ASYNC_CTS_FLOW);
    KT_EXPECT(u->IER & IER_MSI);
    ioblix_throttle(p.t());
    KT_EXPECT_EQ(int(ioblix_in(u, UART_MCR)), MCR_DTR | MCR_OUT2);
    KT_EXPECT(!(ioblix_in(u, UART_IER) & IER_RDI));
    ioblix_unthrottle(p.t());
    KT_EXPECT_EQ(int(ioblix_in(u, UART_MCR)), MCR_DTR | MCR_RTS | MCR_OUT2);
    KT_EXPECT(ioblix_in(u, UART_IER) & IER_RDI);
    p.settings(B38400 | CS8 | CREAD | CLOCAL);
    KT_EXPECT_EQ(int(efr_of(u)), 0);
    KT_EXPECT(!(u->IER & IER_MSI));
    p.close();
}

KTEST(ioblix, close_with_stuck_output_waits_the_closing_wait_and_no_longer) {
    boards_once();
    board_port p(1);   // CTS down on the host side
    KT_EXPECT_EQ(p.open(), 0);
    p.settings(B9600 | CS8 | CREAD | CLOCAL | CRTSCTS);
    serial_settings s;
    KT_EXPECT_EQ(p.ioctl(SERIAL_GET_SETTINGS, (unsigned long)&s), 0);
    KT_EXPECT_EQ(int(s.closing_wait), 3000);
    s.closing_wait = 300;
    KT_EXPECT_EQ(p.ioctl(SERIAL_SET_SETTINGS, (unsigned long)&s), 0);
    // More than the 64-byte FIFO can hold: with CTS down, at least 136 of the 200 bytes are still
    // in the driver's ring when the close begins.
    static char data[200];
    memset(data, 'q', sizeof data);
    KT_EXPECT_EQ(p.write(data, sizeof data), ssize_t(sizeof data));
    unsigned long start = jiffies;
    p.close();
    long spent = long(jiffies - start);
    printk("ktest: close with CTS down took %ld ticks\n", spent);
    // The closing wait plus the drain estimate, then at most 5 s for the UART.
    KT_EXPECT(spent >= 300);
    // At 10 bits a character, 200 characters at 9600 baud take about 21 ticks of 10 ms, within the
    // 40 allowed for the estimate. The last 5 ticks are slack.
    KT_EXPECT(spent <= 300 + 40 + 501 + 5);
}

KTEST(ioblix_drain, output_stuck_without_dsr_is_dropped_after_a_minute) {
    boards_once();
    board_port p(2);   // CTS and DSR down
    KT_EXPECT_EQ(p.open(), 0);
    p.settings(B9600 | CS8 | CREAD | CLOCAL | CRTSCTS);
    serial_settings s;
    KT_EXPECT_EQ(p.ioctl(SERIAL_GET_SETTINGS, (unsigned long)&s), 0);
    s.closing_wait = 0;   // wait for the output without a limit of its own
    KT_EXPECT_EQ(p.ioctl(SERIAL_SET_SETTINGS, (unsigned long)&s), 0);
    static char data[300];
    memset(data, 'd', sizeof data);
    KT_EXPECT_EQ(p.write(data, sizeof data), ssize_t(sizeof data));
    ioblix_port* u = p.port();
    unsigned long start = jiffies;
    p.close();
    long spent = long(jiffies - start);
    printk("ktest: close without DSR took %ld ticks\n", spent);
    // 6000 ticks are the minute, at 100 ticks a second.
    KT_EXPECT(spent >= 6000);
    KT_EXPECT(spent <= 6000 + 30 + 501 + 5);
    // CTS never rose, so the ring cannot have emptied by sending; a count of zero shows that the
    // rest was thrown away.
    KT_EXPECT_EQ(u->gs.xmit_cnt, 0);
}

KTEST(ioblix, line_ioctls_and_counters) {
    boards_once();
    board_port p(3);
    KT_EXPECT_EQ(p.open(), 0);
    u32 lines = 0;
    KT_EXPECT_EQ(p.ioctl(SERIAL_GET_LINES, (unsigned long)&lines), 0);
    KT_EXPECT_EQ(lines, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
    // Only the bits named in the argument may change: clearing RTS must leave DTR up, and setting
    // it again must bring back the first state.
    u32 bits = TIOCM_RTS;
    KT_EXPECT_EQ(p.ioctl(SERIAL_CLEAR_LINE_BITS, (unsigned long)&bits), 0);
    KT_EXPECT_EQ(int(ioblix_in(p.port(), UART_MCR)), MCR_DTR | MCR_OUT2);
    KT_EXPECT_EQ(p.ioctl(SERIAL_SET_LINE_BITS, (unsigned long)&bits), 0);
    KT_EXPECT_EQ(int(ioblix_in(p.port(), UART_MCR)), MCR_DTR | MCR_RTS | MCR_OUT2);
    u32 soft = 0;
    KT_EXPECT_EQ(p.ioctl(TTY_GET_SOFTCAR, (unsigned long)&soft), 0);
    KT_EXPECT_EQ(soft, 1u);
    serial_settings s;
    KT_EXPECT_EQ(p.ioctl(SERIAL_GET_SETTINGS, (unsigned long)&s), 0);
    KT_EXPECT_EQ(s.type, IOBLIX_UART_TYPE);
    // The line number counts from the driver's first port, so it is 3 here and not the minor, 68.
    KT_EXPECT_EQ(s.line, 3);
    KT_EXPECT_EQ(s.irq, 13);
    KT_EXPECT_EQ(s.xmit_fifo_size, 64);
    KT_EXPECT_EQ(s.baud_base, IOBLIX_BAUD_BASE);
    serial_counters c;
    KT_EXPECT_EQ(p.ioctl(SERIAL_GET_COUNTERS, (unsigned long)&c), 0);
    KT_EXPECT_EQ(c.overrun, 0);
    u32 empty = 0;
    KT_EXPECT_EQ(p.ioctl(SERIAL_GET_LINE_STATUS, (unsigned long)&empty), 0);
    // Nothing has been written since the open, so the transmitter must report itself empty.
    KT_EXPECT_EQ(empty, 1u);
    // The driver is called directly to see its own answer to an unknown command, before the layers
    // above can act on it.
    KT_EXPECT_EQ(ioblix_ioctl(p.t(), &p.f, 0x54ff, 0), -ENOIOCTLCMD);
    p.close();
}
