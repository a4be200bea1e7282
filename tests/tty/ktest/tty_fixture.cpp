// The in-kernel test terminal driver and its file records.
#include "tty_fixture.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <amiga/amigahw.h>

constinit ktty_line ktty_lines[4] = {};
// Zero means the driver is not registered yet; ktty_setup tests this.
constinit int ktty_major = 0;

namespace {

// The driver record points at this counter and the three tables, one slot per line. They are
// static because the driver stays registered after the test that set it up.
int ktty_refcount;
tty* ktty_table[4];
struct termios* ktty_termios[4];
struct termios* ktty_termios_locked[4];
constinit tty_driver ktty_driver = {};

ktty_line& line_of(tty* t) { return ktty_lines[dev_minor(t->device) & 3]; }

int k_open(tty*, file*) { return 0; }
void k_close(tty* t, file*) { line_of(t).closes++; }
// Takes the least of count, the line's room and the space left in out, less one byte kept for the
// NUL that ktty_output adds. With room 5 a write of 10 takes 5, and the next takes 0 until the
// test sets room again.
int k_write(tty* t, int, const u8* buf, int count) {
    ktty_line& l = line_of(t);
    int n = count < l.room ? count : l.room;
    if (n > int(sizeof l.out) - 1 - l.out_len) n = int(sizeof l.out) - 1 - l.out_len;
    if (n < 0) n = 0;
    memcpy(l.out + l.out_len, buf, n);
    l.out_len += n;
    l.room -= n;
    return n;
}
int k_write_room(tty* t) { return line_of(t).room; }
// Answers what the test has put in pending, whatever k_write has collected in out.
int k_chars_in_buffer(tty* t) { return line_of(t).pending; }
void k_stop(tty* t) { line_of(t).stops++; }
void k_start(tty* t) { line_of(t).starts++; }
void k_throttle(tty* t) { line_of(t).throttles++; }
void k_unthrottle(tty* t) { line_of(t).unthrottles++; }
void k_hangup(tty* t) { line_of(t).hangups++; }
void k_break(tty* t, int state) { state ? line_of(t).breaks_on++ : line_of(t).breaks_off++; }

}

void ktty_setup() {
    for (ktty_line& l : ktty_lines) {
        memset(&l, 0, sizeof l);
        // More room than out can hold, so by default a line does not push back until 8191 bytes
        // are waiting.
        l.room = 1 << 20;
    }
    // The lines are cleared on each call, but the driver is registered only while no major is
    // known.
    if (ktty_major) return;
    tty_driver& d = ktty_driver;
    d.magic = TTY_DRIVER_MAGIC;
    d.driver_name = "ktest";
    d.name = "kt%d";
    // Zero asks for a free major to be assigned.
    d.major = 0;
    d.minor_start = 0;
    d.num = 4;
    d.type = TTY_DRIVER_TYPE_SERIAL;
    d.subtype = SERIAL_TYPE_NORMAL;
    d.init_termios = tty_std_termios;
    d.flags = TDF_REAL_RAW;
    d.refcount = &ktty_refcount;
    d.table = ktty_table;
    d.termios = ktty_termios;
    d.termios_locked = ktty_termios_locked;
    d.open = k_open;
    d.close = k_close;
    d.write = k_write;
    d.write_room = k_write_room;
    d.chars_in_buffer = k_chars_in_buffer;
    d.stop = k_stop;
    d.start = k_start;
    d.throttle = k_throttle;
    d.unthrottle = k_unthrottle;
    d.hangup = k_hangup;
    d.break_ctl = k_break;
    int r = tty_register_driver(&d);
    // The number comes from a positive return value or else from the driver record.
    ktty_major = r > 0 ? r : d.major;
}

ktty_file::ktty_file(u16 device, u32 flags) {
    memset(&node, 0, sizeof node);
    memset(&entry, 0, sizeof entry);
    memset(&f, 0, sizeof f);
    node.i_rdev = device;
    node.i_mode = 0x2000 | 0666;
    entry.d_inode = &node;
    f.f_dentry = &entry;
    f.f_ops = &tty_file_ops;
    f.f_flags = flags;
    // Turns the open mode into read and write bits: O_RDONLY 0 becomes 1, O_WRONLY 1 becomes 2,
    // O_RDWR 2 becomes 3.
    f.f_mode = (flags + 1) & 3;
    f.f_count = 1;
    list_init(&f.f_link);
}

// Lines keep their settings across opens; each test starts from the defaults.
int ktty_file::open() {
    int r = f.f_ops->open(&node, &f);
    if (r == 0) {
        struct termios tp = t()->driver.init_termios;
        tty_change_termios(t(), &tp);
    }
    return r;
}

ssize_t ktty_file::write(const char* s) { return write(s, strlen(s)); }

void ktty_file::close() {
    // f_private is null until an open has succeeded, so closing an unopened file does nothing.
    if (!f.f_private) return;
    // The debug console shares the built-in port: its last close gives the console back the
    // period the machine starts with, or every later line of the boot crawls out at the rate
    // a test left behind.
    bool builtin = node.i_rdev == mkdev(4, 64) || node.i_rdev == mkdev(5, 64);
    // Read before the release, after which the terminal may no longer exist.
    bool last = t()->count == 1;
    f.f_ops->release(&node, &f);
    if (builtin && last) custom_write(SERPER, 0);
}

void ktty_input(tty* t, const char* s) {
    while (*s) {
        tty_insert_flip_char(t, u8(*s++), TTY_NORMAL);
        // Flushing a full buffer lets a string longer than TTY_FLIPBUF_SIZE through without loss.
        // The flush after the loop delivers the rest.
        if (t->flip.count == TTY_FLIPBUF_SIZE) tty_flip_flush(t);
    }
    tty_flip_flush(t);
}

// Delivers one character with its condition flag. It can also send a zero byte, which ends the
// string in ktty_input.
void ktty_input_flagged(tty* t, u8 ch, u8 flag) {
    tty_insert_flip_char(t, ch, flag);
    tty_flip_flush(t);
}

// Reading empties the line's buffer but does not give its room back. The text lies in one static
// buffer shared by all lines, so it must be used before the next call.
const char* ktty_output(int line) {
    static char text[8192];
    ktty_line& l = ktty_lines[line];
    memcpy(text, l.out, l.out_len);
    text[l.out_len] = 0;
    l.out_len = 0;
    return text;
}

current_tty_state::current_tty_state()
    : tty(current->tty), session_leader(current->session_leader),
      old_pgrp(current->old_tty_process_group) {}

current_tty_state::~current_tty_state() {
    current->tty = tty;
    current->session_leader = session_leader;
    current->old_tty_process_group = old_pgrp;
}

void ktty_make_raw(tty* t, u8 vmin, u8 vtime) {
    struct termios tp = *t->termios;
    // With ICANON off, reads follow VMIN and VTIME instead of waiting for a line. Output
    // processing is left as it was.
    tp.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    tp.c_iflag &= ~(ICRNL | IXON);
    tp.c_cc[VMIN] = vmin;
    tp.c_cc[VTIME] = vtime;
    tty_change_termios(t, &tp);
}

#include <tavek/memdev.h>
#include <tavek/initcalls.h>
#include <tavek/serial.h>

void chrdev_boot_once() {
    // Each serial test calls this first, so the tests do not depend on which of them runs first.
    static bool done;
    if (done) return;
    done = true;
    chrdev_boot_init();
    amiserial_boot_init();
}
