// The hardware-independent half of a multi-port serial driver: each board driver's port
// record starts with a gs_port, and the board's hardware operations come in a gs_real_driver.
#pragma once
#include <tavek/types.h>
#include <tavek/termios.h>
#include <tavek/wait.h>

struct tty;
struct file;
struct serial_settings;
struct gs_port;

struct gs_real_driver {
    void (*disable_tx_ints)(gs_port* port);
    void (*enable_tx_ints)(gs_port* port);
    void (*disable_rx_ints)(gs_port* port);
    void (*enable_rx_ints)(gs_port* port);
    int (*get_CD)(gs_port* port);
    void (*shutdown_port)(gs_port* port);
    int (*set_real_termios)(gs_port* port);
    int (*chars_in_buffer)(gs_port* port);
    void (*close)(gs_port* port);
    void (*hungup)(gs_port* port);
    void (*getserial)(gs_port* port, serial_settings* settings);
};

struct gs_port {
    u32 magic;
    u8* xmit_buf;
    int xmit_head;
    int xmit_tail;
    int xmit_cnt;
    u32 flags;
    struct termios normal_termios;
    struct termios callout_termios;
    wait_queue_head open_wait;
    wait_queue_head close_wait;
    long session;
    long pgrp;
    int count;
    int blocked_open;
    tty* tty;
    u32 event;
    u16 closing_wait;
    int close_delay;
    gs_real_driver* rd;
    int wakeup_chars;
    int baud_base;
    int baud;
    int custom_divisor;
};

constexpr int GS_XMIT_SIZE = 4096;
// Port flags of the layer beside the serial port flags.
constexpr u32 GS_TX_INTEN = 0x800000, GS_ACTIVE = 0x200000;
// Event bit: a write wake-up is due.
constexpr int GS_EVENT_WRITE_WAKEUP = 1;
// Closing wait that means "do not wait for the output".
constexpr u16 GS_CLOSING_WAIT_NONE = 0xffff;

extern "C" {
extern const int gs_rate_table[21];

void gs_put_char(tty* t, u8 ch);
int gs_write(tty* t, int from_user, const u8* buf, int count);
int gs_write_room(tty* t);
int gs_chars_in_buffer(tty* t);
void gs_flush_buffer(tty* t);
void gs_flush_chars(tty* t);
void gs_stop(tty* t);
void gs_start(tty* t);
void gs_hangup(tty* t);
void gs_close(tty* t, file* f);
void gs_set_termios(tty* t, struct termios* old);
int gs_init_port(gs_port* port);
int gs_block_til_ready(gs_port* port, file* f);
// A board driver's open in two steps around its own: the port taken for terminal t (board_port
// becomes the terminal's driver data, the terminal that had it goes to *previous) and
// started; then the wait for the line, the first opener's saved settings on a split-settings
// port, and the opener's session. Either step that fails undoes the open with gs_open_failed.
int gs_claim_port(gs_port* port, void* board_port, tty* t, tty** previous);
int gs_finish_open(gs_port* port, tty* t, file* f, tty* previous);
int gs_setserial(gs_port* port, serial_settings* user_settings);
int gs_getserial(gs_port* port, serial_settings* user_settings);
void gs_got_break(gs_port* port);
void gs_do_softint(void* data);

// The rate a speed code stands for, with the port's speed-flag substitutes for 38400.
int gs_rate_of(const gs_port* port, u32 cflag);
// The discipline's write_wakeup when the tty asks for it, then the write queue woken.
void gs_write_wakeup(tty* t);
// A board's open of t failed after raising the port's count: when another terminal holds the
// port, the port goes back to it as it was and t's close has nothing to undo.
void gs_open_failed(gs_port* port, tty* t, tty* previous);
}
