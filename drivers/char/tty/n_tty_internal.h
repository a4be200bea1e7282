// What the files of the default line discipline share.
#pragma once
#include <tavek/tty.h>

// Holds the limits, bitmap helpers and entry points that the line discipline's files share. The
// bitmaps serve both the special-character map and the line-end marks of the read buffer.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr int WAKEUP_CHARS = 256;

// Bit n sits in word n / 32 at place n % 32, so 127 is bit 31 of word 3. Nothing checks that the
// map reaches that far.
inline bool n_tty_bit(const u32* map, unsigned n) { return (map[n >> 5] >> (n & 31)) & 1; }
// This is a plain read and write back, so the input side calls it with interrupts masked.
inline void n_tty_set_bit(u32* map, unsigned n) { map[n >> 5] |= 1u << (n & 31); }
inline void n_tty_clear_bit(u32* map, unsigned n) { map[n >> 5] &= ~(1u << (n & 31)); }

extern "C" {
int ntty_open(tty* t);
void ntty_close(tty* t);
void ntty_set_termios(tty* t, struct termios* old);
void ntty_receive_buf(tty* t, const u8* cp, const char* fp, int count);
void ntty_write_wakeup(tty* t);
ssize_t n_tty_read_chan(tty* t, file* f, u8* buf, size_t count);
ssize_t ntty_write(tty* t, file* f, const u8* buf, size_t count);
unsigned ntty_poll(tty* t, file* f, poll_wait_table* wait);
int ntty_output_char(u8 c, tty* t);
void ntty_unthrottle_check(tty* t);
void ntty_reset_buffer(tty* t);
bool ntty_input_available(tty* t, int amt);
bool ntty_is_console_device(u16 device);
bool tty_job_control_read(tty* t, file* f, int* error);
}

// An async-notification signal to the owners of the terminal's files.
void ntty_kill_fasync(tty* t, int band);
