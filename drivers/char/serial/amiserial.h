// The Amiga built-in serial port: its records and what the driver's files share.
#pragma once
#include <tavek/tty.h>
#include <tavek/serial.h>
#include <tavek/interrupt.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>

constexpr u32 SSTATE_MAGIC = 0x5302;
constexpr u32 SERIAL_MAGIC = 0x5301;
constexpr int SERIAL_XMIT_SIZE = 4096;
constexpr u16 AMISERIAL_MINOR = 64;

// ADKCON's bit that forces the line to break.
enum : u16 { ADK_UARTBRK = 0x0800 };
// SERDATR.
enum : u16 { SDR_TSRE = 0x1000, SDR_TBE = 0x2000, SDR_OVRUN = 0x8000 };
// CIA B port A: modem lines, low when asserted.
enum : u8 { SER_DSR = 0x08, SER_CTS = 0x10, SER_DCD = 0x20, SER_RTS = 0x40, SER_DTR = 0x80 };
// Interrupt-enable shadow.
enum : int { UART_IER_THRI = 0x02, UART_IER_MSI = 0x08 };
// Status bits while receiving.
enum : int { UART_LSR_DR = 0x1, UART_LSR_OE = 0x2, UART_LSR_PE = 0x4, UART_LSR_FE = 0x8,
             UART_LSR_BI = 0x10 };
// Line-control shadow.
enum : int { UART_LCR_WLEN8 = 3, UART_LCR_STOP = 0x4, UART_LCR_PARITY = 0x8, UART_LCR_EPAR = 0x10 };

struct async_struct;

// The console's polled output of one character; waits for the transmit buffer before and after.
void amiserial_console_putc(char c);

struct serial_state {
    u32 magic;
    int baud_base;
    unsigned long port;
    int irq;
    int flags;
    int hub6;
    int type;
    int line;
    int revision;
    int xmit_fifo_size;
    int custom_divisor;
    int count;
    u8* iomem_base;
    u16 iomem_reg_shift;
    u16 close_delay;
    u16 closing_wait;
    int icount[11];
    struct termios normal_termios;
    struct termios callout_termios;
    int io_type;
    async_struct* info;
    unsigned long final_word;
};

// Counter indexes of serial_state::icount.
enum : int { IC_CTS, IC_DSR, IC_RNG, IC_DCD, IC_TX, IC_RX, IC_FRAME, IC_PARITY, IC_OVERRUN,
             IC_BRK, IC_BUF_OVERRUN };

struct async_struct {
    u32 magic;
    unsigned long port;
    int hub6;
    int flags;
    int xmit_fifo_size;
    serial_state* state;
    tty* tty;
    int read_status_mask;
    int ignore_status_mask;
    int timeout;
    int quot;
    int x_char;
    int close_delay;
    u16 closing_wait;
    u16 closing_wait2;
    int IER;
    int MCR;
    int LCR;
    int unused1;
    unsigned long event;
    unsigned long last_active;
    int line;
    int blocked_open;
    long session;
    long pgrp;
    u8* xmit_buf;
    int xmit_head;
    int xmit_tail;
    int unused2[4];
    task_queue_entry tqueue;
    wait_queue_head open_wait;
    wait_queue_head close_wait;
    wait_queue_head delta_msr_wait;
    async_struct* next_port;
    async_struct* prev_port;
};
static_assert(sizeof(async_struct) == 188);

inline int xmit_count(const async_struct* i) { return (i->xmit_head - i->xmit_tail) & (SERIAL_XMIT_SIZE - 1); }
inline int xmit_space(const async_struct* i) { return (i->xmit_tail - i->xmit_head - 1) & (SERIAL_XMIT_SIZE - 1); }

extern "C" {
extern serial_state amiserial_state;
extern tty_driver amiserial_driver, amiserial_callout_driver;
int amiserial_startup(async_struct* info);
void amiserial_shutdown(async_struct* info);
void amiserial_change_speed(async_struct* info, struct termios* old);
void amiserial_set_lines(async_struct* info);
void amiserial_sched_event(async_struct* info, int event);
void amiserial_tx_start(async_struct* info);
int amiserial_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg);
int amiserial_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
// The bottom half's queue, the port's interrupt lines and the two drivers' records.
extern task_queue amiserial_tq;
int amiserial_request_irqs();
void amiserial_fill_drivers();
}

inline u8 ciab_pra() { return io_read8(CIAB_PHYS + CIA_PRA); }
