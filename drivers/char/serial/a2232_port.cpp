// The A2232 board operations for the generic serial layer: everything goes through the
// port's status record in the board memory, which the board program reads.
#include "a2232.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <asm/system.h>

namespace {

a2232_port* a2(gs_port* g) { return reinterpret_cast<a2232_port*>(g); }
a2232_port* a2_of(tty* t) { return t ? static_cast<a2232_port*>(t->driver_data) : nullptr; }

void a2232_disable_rx_ints(gs_port* g) { a2(g)->disable_rx = -1; }
void a2232_enable_rx_ints(gs_port* g) { a2(g)->disable_rx = 0; }
int a2232_get_CD(gs_port* g) { return a2(g)->cd_status; }

void drop_line(a2232_port* p) {
    *a2232_status(p, A2232_COMMAND) = u8((*a2232_status(p, A2232_COMMAND) & 0xf0) | A2232_CMD_CLOSE);
    *a2232_status(p, A2232_OUT_FLUSH) = 0xff;
    *a2232_status(p, A2232_SETUP) = 0xff;
}

void a2232_shutdown_port(gs_port* g) {
    a2232_port* p = a2(g);
    irq_save_guard guard;
    g->flags &= ~GS_ACTIVE;
    if (g->tty && (g->tty->termios->c_cflag & HUPCL)) drop_line(p);
}

int a2232_chars_in_buffer(gs_port* g) {
    a2232_port* p = a2(g);
    return (*a2232_status(p, A2232_OUT_HEAD) - *a2232_status(p, A2232_OUT_TAIL)) & 0xff;
}

void a2232_close(gs_port* g) {
    a2232_port* p = a2(g);
    *a2232_status(p, A2232_OUT_DISABLE) = 0xff;
    p->disable_rx = -1;
}

void a2232_disable_tx_ints(gs_port* g) {
    irq_save_guard guard;
    *a2232_status(a2(g), A2232_OUT_DISABLE) = 0xff;
    g->flags &= ~GS_TX_INTEN;
}

// Only our own stop (0xff) is lifted: a stop the board program set for an XOFF it received
// (the flow-control byte, 1) is the board's to lift at the XON, or every write would undo it.
void a2232_enable_tx_ints(gs_port* g) {
    irq_save_guard guard;
    volatile u8* disable = a2232_status(a2(g), A2232_OUT_DISABLE);
    if (*disable == 0xff) *disable = 0;
    g->flags |= GS_TX_INTEN;
}

int a2232_set_real_termios(gs_port* g) {
    a2232_port* p = a2(g);
    tty* t = g->tty;
    if (!t || !t->termios) return 0;
    u32 cflag = t->termios->c_cflag;
    if (g->baud <= 0) {
        irq_save_guard guard;
        drop_line(p);
        return 0;
    }
    bool turbo = *a2232_mem(p->which_a2232, A2232_OSCILLATOR) == 2;
    int code = a2232_rate_code(g->baud, turbo);
    if (code < 0) {
        printk("a2232: Board %d Port %d unsupported baud rate: %d baud. Using another.\n", p->which_a2232,
               p->which_port_on_a2232, g->baud);
        code = 14;
    }
    u8 size = 0;
    switch (cflag & CSIZE) {
    case 0x000: size = 0x60; break;
    case 0x100: size = 0x40; break;
    case 0x200: size = 0x20; break;
    default: break;
    }
    if (cflag & CSTOPB)
        printk("a2232: Board %d Port %d 2 stop bits unsupported. Using 1 stop bit.\n", p->which_a2232,
               p->which_port_on_a2232);
    u8 parity = 0;
    if (cflag & PARENB) parity = (cflag & PARODD) ? 0x20 : 0x60;
    if (cflag & CLOCAL) g->flags &= ~ASYNC_CHECK_CD;
    else g->flags |= ASYNC_CHECK_CD;

    irq_save_guard guard;
    *a2232_status(p, A2232_PARAM) = u8(code | size | 0x10);
    *a2232_status(p, A2232_COMMAND) = u8(parity | A2232_CMD_OPEN);
    *a2232_status(p, A2232_SOFT_FLOW) = tty_iflag(t, IXOFF) ? 1 : 0;
    *a2232_status(p, A2232_OUT_DISABLE) = 0;
    *a2232_status(p, A2232_SETUP) = 0xff;
    return 0;
}

}

extern "C" {

constinit const a2232_rate a2232_rate_codes[18] = {
    {50, 1, -1},    {75, 2, -1},    {110, 3, -1},   {134, 4, -1},    {150, 5, 2},      {200, -1, -1},
    {300, 6, 5},    {600, 7, 6},    {1200, 8, 7},   {1800, 9, -1},   {2400, 10, 8},    {4800, 12, 10},
    {9600, 14, 12}, {19200, 15, 14}, {38400, -1, 15}, {57600, -1, -1}, {115200, -1, -1}, {230400, -1, -1},
};

constinit gs_real_driver a2232_board_operations = {
    .disable_tx_ints = a2232_disable_tx_ints,
    .enable_tx_ints = a2232_enable_tx_ints,
    .disable_rx_ints = a2232_disable_rx_ints,
    .enable_rx_ints = a2232_enable_rx_ints,
    .get_CD = a2232_get_CD,
    .shutdown_port = a2232_shutdown_port,
    .set_real_termios = a2232_set_real_termios,
    .chars_in_buffer = a2232_chars_in_buffer,
    .close = a2232_close,
    .hungup = a2232_close,
    .getserial = nullptr,
};

int a2232_rate_code(int rate, bool turbo) {
    for (const a2232_rate& r : a2232_rate_codes)
        if (r.rate == rate) return turbo ? r.turbo : r.normal;
    return -1;
}

int a2232_port_open(tty* t, file* f) {
    int index = int(dev_minor(t->device)) - t->driver.minor_start;
    if (index < 0 || index >= t->driver.num || index >= A2232_MAX_PORTS) return -ENODEV;
    a2232_port* p = &a2232_ports[index];
    gs_port* g = &p->gs;
    // A last close without hang-up leaves what the board still held there, stopped, or held
    // by a rate or a flow control it cannot send at: nothing flushed it. The first open's
    // settings wait for that output to go, so the board drops it first, as a hang-up would.
    if (!(g->flags & ASYNC_INITIALIZED) && a2232_chars_in_buffer(g)) {
        irq_save_guard guard;
        *a2232_status(p, A2232_OUT_FLUSH) = 0xff;
    }
    tty* previous;
    int retval = gs_claim_port(g, p, t, &previous);
    if (retval) return retval;
    g->flags |= GS_ACTIVE;
    retval = gs_finish_open(g, t, f, previous);
    if (retval) return retval;
    a2232_enable_rx_ints(g);
    return 0;
}

void a2232_throttle(tty* t) {
    if (a2232_port* p = a2_of(t)) p->throttle_input = -1;
}

void a2232_unthrottle(tty* t) {
    if (a2232_port* p = a2_of(t)) p->throttle_input = 0;
}

int a2232_ioctl(tty*, file*, unsigned, unsigned long) { return -ENOIOCTLCMD; }

}
