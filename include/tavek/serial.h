// What user programs and other serial drivers share of serial ports: the settings and
// counter records, the port flags and the serial ioctl numbers.
#pragma once
#include <tavek/types.h>
#include <tavek/termios.h>

// The serial terminals (ttyS) and their call-out devices (cua).
constexpr int TTY_MAJOR = 4;
constexpr int TTYAUX_MAJOR = 5;

struct serial_settings {
    int type;
    int line;
    u32 port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    u16 close_delay;
    u8 io_type;
    u8 reserved_char;
    int hub6;
    u16 closing_wait;
    u16 closing_wait2;
    u32 iomem_base;
    u16 iomem_reg_shift;
    u16 pad;
    u32 port_high;
    u32 reserved;
};
static_assert(sizeof(serial_settings) == 60);

struct serial_counters {
    int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
    int reserved[9];
};
static_assert(sizeof(serial_counters) == 80);

// Port flags.
enum : u32 {
    ASYNC_HUP_NOTIFY = 0x1,
    ASYNC_SAK = 0x4,
    ASYNC_SPLIT_TERMIOS = 0x8,
    ASYNC_SPD_HI = 0x10,
    ASYNC_SPD_VHI = 0x20,
    ASYNC_SPD_SHI = 0x1000,
    ASYNC_SPD_WARP = 0x1010,
    ASYNC_SPD_CUST = 0x30,
    ASYNC_SPD_MASK = 0x1030,
    ASYNC_SESSION_LOCKOUT = 0x100,
    ASYNC_PGRP_LOCKOUT = 0x200,
    ASYNC_CALLOUT_NOHUP = 0x400,
    ASYNC_HARDPPS_CD = 0x800,
    ASYNC_LOW_LATENCY = 0x2000,
    ASYNC_FLAGS = 0x7fff,
    ASYNC_USR_MASK = 0x3430,
    ASYNC_CHECK_CD = 0x2000000,
    ASYNC_CTS_FLOW = 0x4000000,
    ASYNC_CLOSING = 0x8000000,
    ASYNC_NORMAL_ACTIVE = 0x20000000,
    ASYNC_CALLOUT_ACTIVE = 0x40000000,
    ASYNC_INITIALIZED = 0x80000000,
};

// Modem-line bits of the line requests.
enum : u32 {
    TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
    TIOCM_RNG = 0x080, TIOCM_DSR = 0x100,
};

enum : unsigned {
    SERIAL_GET_LINES = 0x5415,
    SERIAL_SET_LINE_BITS = 0x5416,
    SERIAL_CLEAR_LINE_BITS = 0x5417,
    SERIAL_SET_LINES = 0x5418,
    SERIAL_GET_SETTINGS = 0x541e,
    SERIAL_SET_SETTINGS = 0x541f,
    SERIAL_CONFIGURE = 0x5453,
    SERIAL_GET_WILD = 0x5454,
    SERIAL_SET_WILD = 0x5455,
    SERIAL_GET_RECORD = 0x5458,
    SERIAL_GET_LINE_STATUS = 0x5459,
    SERIAL_WAIT_LINES = 0x545c,
    SERIAL_GET_COUNTERS = 0x545d,
};

