// The IOBlix serial board: four 16C654 channels per board behind the generic serial layer.
#pragma once
#include <tavek/generic_serial.h>
#include <tavek/serial.h>
#include <tavek/tty.h>
#include <tavek/wait.h>
#include <amiga/amigahw.h>

constexpr u32 IOBLIX_MAGIC = 0x494f4258;
constexpr u32 ZORRO_IOBLIX = 0x12670100;
constexpr int IOBLIX_MAX_BOARDS = 5;
constexpr int IOBLIX_PORTS_PER_BOARD = 4;
constexpr int IOBLIX_MAX_PORTS = IOBLIX_MAX_BOARDS * IOBLIX_PORTS_PER_BOARD;
constexpr int IOBLIX_BAUD_BASE = 1500000;
constexpr int IOBLIX_FIFO_SIZE = 64;
constexpr int IOBLIX_UART_TYPE = 11;
constexpr int IOBLIX_IRQ = 13;
// The board's control byte: the Ethernet part's bit and the interrupt enable.
constexpr u32 IOBLIX_CONTROL = 2;
enum : u8 { IOBLIX_ETHERNET = 0x20, IOBLIX_INT_ENABLE = 0x80 };
constexpr u32 IOBLIX_UART_OFFSET = 0x1000, IOBLIX_UART_STRIDE = 0x80;
// Output drained for this long without DSR is thrown away (ticks).
constexpr unsigned long IOBLIX_DSR_LOSS_LIMIT = 6000;

// UART registers and their bits.
enum : int { UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2,
             UART_FCR = 2, UART_EFR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6 };
enum : u8 {
    IER_RDI = 0x01, IER_THRI = 0x02, IER_RLSI = 0x04, IER_MSI = 0x08, IER_SLEEP = 0x10,
    MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT2 = 0x08,
    UMSR_DCTS = 0x01, UMSR_DDSR = 0x02, UMSR_TERI = 0x04, UMSR_DDCD = 0x08, UMSR_CTS = 0x10,
    UMSR_DSR = 0x20, UMSR_RI = 0x40, UMSR_DCD = 0x80,
    LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10, LSR_THRE = 0x20,
    LSR_TEMT = 0x40,
    EFR_ECB = 0x10, EFR_CTS = 0x80,
    LCR_SBC = 0x40, LCR_DLAB = 0x80, LCR_ENHANCED = 0xbf,
    FCR_ENABLE = 0x01, FCR_CLEAR_BOTH = 0x07, FCR_TRIGGER_HIGH = 0xc1,
};
// Port flag while input is held back.
constexpr u32 IOBLIX_THROTTLED = 0x1;

// Counter indexes, in the order of the serial counter record's source.
enum : int { IOB_CTS, IOB_DSR, IOB_RNG, IOB_DCD, IOB_TX, IOB_RX, IOB_FRAME, IOB_PARITY, IOB_OVERRUN,
             IOB_BRK, IOB_BUF_OVERRUN, IOB_COUNTERS };

struct ioblix_port {
    gs_port gs;
    int type;
    int line;
    int irq;
    int xmit_fifo_size;
    unsigned long dsr_loss_time;
    u32 uart_base;
    int reg_shift;
    int last_rate;
    int x_char;
    u8 IER, MCR, LCR, EFR, FCR;
    u8 read_status_mask, ignore_status_mask;
    int icount[IOB_COUNTERS];
    wait_queue_head delta_msr_wait;
};

inline u8 ioblix_in(const ioblix_port* p, int reg) {
    return *reinterpret_cast<volatile u8*>(p->uart_base + (u32(reg) << p->reg_shift));
}
inline void ioblix_out(const ioblix_port* p, int reg, u8 v) {
    *reinterpret_cast<volatile u8*>(p->uart_base + (u32(reg) << p->reg_shift)) = v;
    io_barrier();
}

extern "C" {
extern ioblix_port ioblix_ports[IOBLIX_MAX_PORTS];
extern int ioblix_num_boards;
extern u32 ioblix_board_base[IOBLIX_MAX_BOARDS];
// Settings words: the line offset and the Ethernet bit (-1 leaves it alone).
extern int ioblix_line_offset;
extern int ioblix_ethernet;
extern gs_real_driver ioblix_board_operations;
extern tty_driver ioblix_driver, ioblix_callout_driver;

int ioblix_setup();
int ioblix_startup(ioblix_port* p, tty* t);
int ioblix_open(tty* t, file* f);
void ioblix_throttle(tty* t);
void ioblix_unthrottle(tty* t);
void ioblix_break(tty* t, int state);
int ioblix_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg);
int ioblix_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
void ioblix_modem_status(ioblix_port* p, u8 msr);
// MSR as the UART reports it now, its change bits handled as the interrupt would.
u8 ioblix_msr(ioblix_port* p);
void ioblix_interrupt(int irq, void* dev_id, exception_frame* regs);
void ioblix_disable_tx_ints(gs_port* port);
void ioblix_enable_tx_ints(gs_port* port);
void ioblix_enable_rx_ints(gs_port* port);
int ioblix_set_real_termios(gs_port* port);
}
