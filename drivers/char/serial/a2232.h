// The A2232 serial board: seven ports run by the board's own 65C02, met through the shared
// board memory, behind the generic serial layer.
#pragma once
#include <tavek/a2232.h>
#include <tavek/generic_serial.h>
#include <tavek/serial.h>
#include <tavek/tty.h>
#include <amiga/amigahw.h>

constexpr u32 A2232_MAGIC = 0x000a2232;
constexpr u32 ZORRO_A2232 = 0x02024600, ZORRO_A2232_PROTOTYPE = 0x02024500;
constexpr int A2232_MAX_BOARDS = 5;
constexpr int A2232_PORTS_PER_BOARD = 7;
constexpr int A2232_MAX_PORTS = A2232_MAX_BOARDS * A2232_PORTS_PER_BOARD;
constexpr int A2232_MAJOR = 224, A2232_CALLOUT_MAJOR = 225;

// Shared memory, as offsets from the board's base (the 65C02 sees the same addresses).
constexpr u32 A2232_STATUS_SIZE = 12;
constexpr u32 A2232_OSCILLATOR = 0x54;
constexpr u32 A2232_CD_HEAD = 0x58, A2232_CD_TAIL = 0x59, A2232_CD_LAST = 0x5a;
constexpr u32 A2232_OUT_RING = 0x0200, A2232_IN_DATA = 0x0900, A2232_IN_TYPE = 0x1000;
constexpr u32 A2232_CD_RING = 0x1700;
constexpr u32 A2232_RING_STRIDE = 0x100;
constexpr u32 A2232_PROGRAM = 0x3800, A2232_PROGRAM_SIZE = 2048;
constexpr u32 A2232_STOP_CPU = 0x8000, A2232_START_CPU = 0xc000;

// The bytes of a port's status record.
enum : u32 {
    A2232_IN_HEAD = 0, A2232_IN_TAIL = 1, A2232_OUT_DISABLE = 2, A2232_OUT_HEAD = 3, A2232_OUT_TAIL = 4,
    A2232_OUT_CTRL = 5, A2232_OUT_FLUSH = 6, A2232_SETUP = 7, A2232_PARAM = 8, A2232_COMMAND = 9,
    A2232_SOFT_FLOW = 10,
};
// Command byte: the line open, or dropped.
enum : u8 { A2232_CMD_OPEN = 0x0b, A2232_CMD_CLOSE = 0x02 };
// Input entry types and events.
enum : u8 { A2232_TYPE_CHAR = 0, A2232_TYPE_EVENT = 1, A2232_EVENT_BREAK = 1, A2232_EVENT_SYNC = 4 };

struct a2232_port {
    gs_port gs;
    int which_a2232;
    int which_port_on_a2232;
    s16 disable_rx;
    s16 throttle_input;
    s16 cd_status;
};

struct a2232_rate { int rate; s8 normal, turbo; };

extern "C" {
extern a2232_port a2232_ports[A2232_MAX_PORTS];
extern int a2232_num_boards;
// The boards' memory as the kernel reaches it.
extern u32 a2232_board_mem[A2232_MAX_BOARDS];
extern const a2232_rate a2232_rate_codes[18];
extern gs_real_driver a2232_board_operations;
extern tty_driver a2232_driver, a2232_callout_driver;

int a2232_port_open(tty* t, file* f);
void a2232_throttle(tty* t);
void a2232_unthrottle(tty* t);
int a2232_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg);
void a2232_vbl_interrupt(int irq, void* dev_id, exception_frame* regs);
// The 6551 rate code for `rate` on the crystal the board program found, or -1.
int a2232_rate_code(int rate, bool turbo);
}

inline volatile u8* a2232_mem(int board, u32 offset) {
    return reinterpret_cast<volatile u8*>(a2232_board_mem[board] + offset);
}
inline volatile u8* a2232_status(const a2232_port* p, u32 field) {
    return a2232_mem(p->which_a2232, A2232_STATUS_SIZE * u32(p->which_port_on_a2232) + field);
}
