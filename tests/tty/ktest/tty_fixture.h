// A terminal driver for the in-kernel tests: four lines whose output lands in a buffer the
// test reads back, with a room the test sets, opened through the real terminal file
// operations on hand-made inode, dentry and file records.
#pragma once
#include <tavek/tty.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/ktest.h>

struct ktty_line {
    char out[8192];
    int out_len;
    int room;          // what write_room answers
    int pending;       // what chars_in_buffer answers
    int stops, starts, throttles, unthrottles, hangups, closes, breaks_on, breaks_off;
};

extern ktty_line ktty_lines[4];
extern int ktty_major;

// Registers the driver once; later calls only clear the lines' records.
void ktty_setup();

struct ktty_file {
    inode node;
    dentry entry;
    file f;
    explicit ktty_file(u16 device, u32 flags = O_RDWR);
    int open();
    tty* t() const { return static_cast<tty*>(f.f_private); }
    ssize_t read(void* buf, size_t n) { return f.f_ops->read(&f, static_cast<char*>(buf), n, &f.f_pos); }
    ssize_t write(const char* s);
    ssize_t write(const void* buf, size_t n) {
        return f.f_ops->write(&f, static_cast<const char*>(buf), n, &f.f_pos);
    }
    int ioctl(unsigned cmd, unsigned long arg) { return f.f_ops->ioctl(&node, &f, cmd, arg); }
    void close();
};

// Input as a driver delivers it: through the flip buffer, flushed at once.
void ktty_input(tty* t, const char* s);
void ktty_input_flagged(tty* t, u8 ch, u8 flag);
// The driver output since the last call, NUL-terminated.
const char* ktty_output(int line);

// Puts back the terminal-related fields of the current task that a test changes.
struct current_tty_state {
    struct tty* tty;
    int session_leader;
    pid_t old_pgrp;
    current_tty_state();
    ~current_tty_state();
};

// Sets raw settings with the given minimum and time.
void ktty_make_raw(tty* t, u8 vmin, u8 vtime);

// The character-device start-up and the serial port's set-up, run once for all suites of a
// boot (the test image runs its suites before the boot-time initialisation table).
void chrdev_boot_once();
