// The Amiga serial port driven through its terminal files: speeds, the transmit ring, the
// settings and counters records, the port record without kernel addresses, and the modem
// lines as the driver sets them.
#include "tty_fixture.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include "drivers/char/serial/amiserial.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/system.h>

namespace {

// Opens character device 4:64 without blocking and without making it the controlling terminal.
// info() and set_speed() both go through t(), which reads f_private, so they may be used only
// after open() has returned 0.
struct serial_file : ktty_file {
    serial_file() : ktty_file(mkdev(4, 64), O_RDWR | O_NOCTTY | O_NONBLOCK) {}
    async_struct* info() { return static_cast<async_struct*>(t()->driver_data); }
    // The argument is a speed code for the CBAUD bits, not a rate. The edit is made on a copy, so
    // the live settings change only inside tty_change_termios, which also lets the driver
    // recompute its divisor.
    void set_speed(u32 code) {
        struct termios tp = *t()->termios;
        tp.c_cflag = (tp.c_cflag & ~CBAUD) | code;
        tty_change_termios(t(), &tp);
    }
};

}

KTEST(serial, divisors_follow_the_speed) {
    chrdev_boot_once();
    serial_file s;
    KT_EXPECT_EQ(s.open(), 0);
    int cc = int(amiga_colorclock);
    KT_EXPECT_EQ(s.info()->quot, cc / 9600);
    s.set_speed(4);  // 134 bit/s
    // The real rate is 134.5 bit/s, so both sides are doubled to keep the half in integer
    // arithmetic. With the PAL clock of 3546895 this gives 7093790 / 269 = 26370, where a plain
    // division by 134 would give 26469.
    KT_EXPECT_EQ(s.info()->quot, 2 * cc / 269);
    s.set_speed(17);  // 115200
    KT_EXPECT_EQ(s.info()->quot, cc / 115200);
    s.set_speed(0);  // hang up: 9600 stands in, DTR and RTS drop
    KT_EXPECT_EQ(s.info()->quot, cc / 9600);
    KT_EXPECT_EQ(s.info()->MCR & (SER_DTR | SER_RTS), 0);
    // Any nonzero speed after the hang-up must raise DTR again.
    s.set_speed(13);
    KT_EXPECT(s.info()->MCR & SER_DTR);
    // A rate too slow for the 15-bit period register is held at its slowest.
    s.set_speed(1);  // 50 bit/s
    // With the PAL clock, 50 bit/s would want 3546895 / 50 = 70937. The limit is 0x8000 and not
    // 0x7fff because the register holds the period less one.
    KT_EXPECT(s.info()->quot <= 0x8000);
    s.close();
}

KTEST(serial, transmit_ring_takes_what_fits) {
    chrdev_boot_once();
    serial_file s;
    KT_EXPECT_EQ(s.open(), 0);
    static u8 data[5000];
    memset(data, 'x', sizeof data);
    tty* t = s.t();
    {
        irq_save_guard guard;  // keep the transmitter from draining the ring meanwhile
        // The counts below hold only for a ring that starts empty.
        t->driver.flush_buffer(t);
        // A ring of 4096 bytes keeps one slot free to tell full from empty, so 4095 of the 5000
        // bytes are taken and the rest is left to the caller.
        KT_EXPECT_EQ(t->driver.write(t, 1, data, 5000), 4095);
        KT_EXPECT_EQ(t->driver.write(t, 1, data, 10), 0);
        KT_EXPECT_EQ(t->driver.write_room(t), 0);
        KT_EXPECT_EQ(t->driver.chars_in_buffer(t), 4095);
        // Emptied before interrupts return, or 4095 letters would go out on the port.
        t->driver.flush_buffer(t);
    }
    KT_EXPECT_EQ(t->driver.chars_in_buffer(t), 0);
    s.close();
}

KTEST(serial, settings_record_and_its_refusals) {
    chrdev_boot_once();
    serial_file s;
    KT_EXPECT_EQ(s.open(), 0);
    serial_settings ss;
    // The 0xee fill makes a field the driver leaves unwritten show up, above all the reserved one.
    memset(&ss, 0xee, sizeof ss);
    KT_EXPECT_EQ(s.ioctl(SERIAL_GET_SETTINGS, (unsigned long)&ss), 0);
    KT_EXPECT_EQ(ss.baud_base, int(amiga_colorclock));
    KT_EXPECT_EQ(ss.line, 0);
    KT_EXPECT_EQ(ss.xmit_fifo_size, 1);
    KT_EXPECT_EQ(ss.close_delay, 50);
    KT_EXPECT_EQ(ss.closing_wait, 3000);
    KT_EXPECT_EQ(ss.reserved, 0u);
    serial_settings bad = ss;
    // Flipping one bit gives a port that differs from the current one whatever its value is.
    bad.port ^= 4;
    KT_EXPECT_EQ(s.ioctl(SERIAL_SET_SETTINGS, (unsigned long)&bad), -EINVAL);
    {
        unsigned long caps = current->caps_effective;
        current->caps_effective = 0;
        bad = ss;
        bad.baud_base = 9600;
        KT_EXPECT_EQ(s.ioctl(SERIAL_SET_SETTINGS, (unsigned long)&bad), -EPERM);
        bad = ss;
        bad.flags |= ASYNC_LOW_LATENCY;
        KT_EXPECT_EQ(s.ioctl(SERIAL_SET_SETTINGS, (unsigned long)&bad), 0);
        // A flag of the user mask may change without privilege.
        KT_EXPECT(s.info()->flags & ASYNC_LOW_LATENCY);
        current->caps_effective = caps;
    }
    bad = ss;
    // With the capabilities back, a changed base is refused for its value and no longer for lack
    // of privilege.
    bad.baud_base = 1200;
    KT_EXPECT_EQ(s.ioctl(SERIAL_SET_SETTINGS, (unsigned long)&bad), -EINVAL);
    // ss was read before ASYNC_LOW_LATENCY was set, so writing it back also undoes that flag.
    KT_EXPECT_EQ(s.ioctl(SERIAL_SET_SETTINGS, (unsigned long)&ss), 0);
    serial_counters c;
    memset(&c, 0xee, sizeof c);
    KT_EXPECT_EQ(s.ioctl(SERIAL_GET_COUNTERS, (unsigned long)&c), 0);
    KT_EXPECT_EQ(c.reserved[8], 0);
    s.close();
}

KTEST(serial, port_record_carries_no_kernel_address) {
    chrdev_boot_once();
    serial_file s;
    KT_EXPECT_EQ(s.open(), 0);
    static u32 words[188 / 4];
    KT_EXPECT_EQ(s.ioctl(SERIAL_GET_RECORD, (unsigned long)words), 0);
    KT_EXPECT_EQ(words[0], SERIAL_MAGIC);
    // Every word from 0xc0000000 up counts, whichever field it lies in, so a plain -1 in the
    // record would fail the test too.
    int kernel_words = 0;
    for (u32 w : words)
        if (w >= 0xc0000000u) kernel_words++;
    KT_EXPECT_EQ(kernel_words, 0);
    s.close();
}

KTEST(serial, ioctls_refuse_bad_user_addresses) {
    chrdev_boot_once();
    serial_file s;
    KT_EXPECT_EQ(s.open(), 0);
    map_fixture m;
    MAP_FIXTURE_READY(m);
    // The other tests hand kernel pointers to ioctl. This limit makes the calls check their
    // argument as a user address.
    scoped_value<decltype(current->thread.address_limit)> user(current->thread.address_limit, 1);
    const unsigned requests[] = {SERIAL_GET_LINES,  SERIAL_SET_LINES,    SERIAL_GET_SETTINGS,
                                 SERIAL_SET_SETTINGS, SERIAL_GET_RECORD, SERIAL_GET_COUNTERS,
                                 SERIAL_GET_LINE_STATUS, TTY_GET_ATTR,   TTY_SET_ATTR,
                                 TTY_GET_WINSIZE,   TTY_SET_WINSIZE,     TTY_GET_RECORD};
    for (unsigned r : requests) {
        // The first address lies in the kernel's range, the second in the user range where this
        // test has mapped nothing.
        KT_EXPECT_EQ(s.ioctl(r, 0xc0001000), -EFAULT);
        KT_EXPECT_EQ(s.ioctl(r, 0x1000), -EFAULT);
    }
    s.close();
}

KTEST(serial, modem_lines_follow_the_shadow) {
    chrdev_boot_once();
    serial_file s;
    KT_EXPECT_EQ(s.open(), 0);
    u32 lines = 0;
    KT_EXPECT_EQ(s.ioctl(SERIAL_GET_LINES, (unsigned long)&lines), 0);
    KT_EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
    // The outputs are low when asserted.
    KT_EXPECT_EQ(io_read8(CIAB_PHYS + CIA_PRA) & (SER_DTR | SER_RTS), 0);
    u32 rts = TIOCM_RTS;
    KT_EXPECT_EQ(s.ioctl(SERIAL_CLEAR_LINE_BITS, (unsigned long)&rts), 0);
    KT_EXPECT_EQ(s.ioctl(SERIAL_GET_LINES, (unsigned long)&lines), 0);
    KT_EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
    // The pin is read besides the reported lines, so a change that reached only the driver's
    // shadow copy would fail here.
    KT_EXPECT_EQ(io_read8(CIAB_PHYS + CIA_PRA) & SER_RTS, SER_RTS);
    s.close();
}
