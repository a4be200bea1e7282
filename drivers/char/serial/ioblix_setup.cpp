// The IOBlix boards' boot set-up, the two tty drivers and /proc/tty/driver/RBM_IOBlix.
#include "ioblix.h"
#include "serial_driver.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/zorro.h>
#include <amiga/amigaints.h>
#include <asm/system.h>

extern "C" {
// Indexed by board * 4 + channel, the same order in which the interrupt handler and ioblix_open
// find a port. The array is also the handler's dev_id.
constinit ioblix_port ioblix_ports[IOBLIX_MAX_PORTS] = {};
constinit int ioblix_num_boards = 0;
constinit u32 ioblix_board_base[IOBLIX_MAX_BOARDS] = {};
// Added to the port index in names and minors: with 1, the first port is ttyS1 at minor 65.
constinit int ioblix_line_offset = 1;
constinit int ioblix_ethernet = -1;
constinit tty_driver ioblix_driver = {};
constinit tty_driver ioblix_callout_driver = {};
}

namespace {

// Both the terminal and the callout driver are given these slots, so the two devices of one line
// share their state.
constinit serial_driver_slots<IOBLIX_MAX_PORTS> slots = {};

void fill_drivers(int lines) {
    const serial_driver_names names = {
        .driver_name = "RBM_IOBlix",
        .name = "ttyS",
        .major = TTY_MAJOR,
        .minor_start = 64 + ioblix_line_offset,
        .callout_name = "cua",
        .callout_major = TTYAUX_MAJOR,
    };
    tty_driver& d = ioblix_driver;
    serial_driver_init(&d, names, lines, &slots);
    // The generic operations go in first, and the board's own replace some of them below. The
    // callout driver is built from d, so d has to be complete by then.
    serial_gs_operations(&d);
    d.open = ioblix_open;
    d.ioctl = ioblix_ioctl;
    d.throttle = ioblix_throttle;
    d.unthrottle = ioblix_unthrottle;
    d.break_ctl = ioblix_break;
    d.read_proc = ioblix_read_proc;
    serial_callout_init(&ioblix_callout_driver, d, names, &slots);
}

// ioblix_board_base[board] must be set before this call, since the UART address is derived from
// it. The memset also zeroes the counters and register shadows.
void fill_port(ioblix_port* p, int board, int channel) {
    memset(p, 0, sizeof *p);
    serial_gs_port_defaults(&p->gs, IOBLIX_MAGIC, &ioblix_board_operations);
    p->gs.baud_base = IOBLIX_BAUD_BASE;
    p->type = IOBLIX_UART_TYPE;
    p->line = board * IOBLIX_PORTS_PER_BOARD + channel;
    p->irq = IOBLIX_IRQ;
    p->xmit_fifo_size = IOBLIX_FIFO_SIZE;
    // Channel 2 lies 0x1000 + 2 * 0x80 = 0x1100 above the board's base.
    p->uart_base = amiga_io(ioblix_board_base[board] + IOBLIX_UART_OFFSET + IOBLIX_UART_STRIDE * u32(channel));
    // Registers are 16 bytes apart, so LSR, number 5, is at offset 0x50. Eight of them fill the
    // 0x80 stride exactly.
    p->reg_shift = 4;
    init_waitqueue_head(&p->delta_msr_wait);
}

u8 control_read(int board) { return io_read8(ioblix_board_base[board] + IOBLIX_CONTROL); }
void control_write(int board, u8 v) { io_write8(ioblix_board_base[board] + IOBLIX_CONTROL, v); }

}

// Finds the boards, prepares their ports, then registers both drivers for as many lines as were
// found. Having no board is no error and registers nothing.
extern "C" int ioblix_setup() {
    zorro_device* z = nullptr;
    int boards = 0;
    while ((z = zorro_find_device(ZORRO_IOBLIX, z)) && boards < IOBLIX_MAX_BOARDS) {
        // The resource's end is its last byte, hence the + 1. The size must reach 0x1000 + 4 *
        // 0x80 = 0x1200. The start is tested before the subtraction from 0x01000000, which
        // therefore cannot wrap.
        u32 start = z->resource.start, size = z->resource.end - z->resource.start + 1;
        // The board is reached through the 24-bit window: a record that puts it elsewhere,
        // or makes it too small for its UARTs, names no board this driver can drive.
        if (size < IOBLIX_UART_OFFSET + IOBLIX_PORTS_PER_BOARD * IOBLIX_UART_STRIDE || start >= 0x01000000 ||
            size > 0x01000000 - start)
            continue;
        // A range that is already claimed is skipped and uses up no board number.
        if (!__request_region(&iomem_resource, start, size, "IOBlix driver")) continue;
        printk("RBM IOBlix card (#%d) ", boards);
        printk("at address 0x%x, size 0x%x.\n", start, size);
        ioblix_board_base[boards] = start;
        int b = boards++;
        ioblix_num_boards = boards;
        u8 control = control_read(b);
        if (ioblix_ethernet >= 0) {
            printk("Ethernet bit status WAS %s\n", (control & IOBLIX_ETHERNET) ? "ON" : "OFF");
            control = ioblix_ethernet ? u8(control | IOBLIX_ETHERNET) : u8(control & ~IOBLIX_ETHERNET);
            printk("Ethernet bit status is %s\n", (control & IOBLIX_ETHERNET) ? "ON" : "OFF");
        }
        // The board's interrupts stay off until its four ports are filled in; the handler would
        // otherwise use empty port records.
        control &= u8(~IOBLIX_INT_ENABLE);
        control_write(b, control);
        // All boards share one handler, so it is requested only with the first. If that fails, the
        // region is given back and the count returns to 0, so no port is treated as present.
        if (b == 0 && request_irq(IRQ_AMIGA_EXTER, ioblix_interrupt, irqf_shared, "RBM IOBlix serial Int",
                                  ioblix_ports)) {
            printk("IOBlix: cannot allocate irq\n");
            __release_region(&iomem_resource, start, size);
            ioblix_num_boards = 0;
            return -ENODEV;
        }
        for (int c = 0; c < IOBLIX_PORTS_PER_BOARD; c++) {
            ioblix_port* p = &ioblix_ports[b * IOBLIX_PORTS_PER_BOARD + c];
            fill_port(p, b, c);
            printk("ttyS%d at 0x%x.\n", ioblix_line_offset + p->line, p->uart_base);
        }
        // The Ethernet bit chosen above is written again along with the enable.
        control_write(b, u8(control | IOBLIX_INT_ENABLE));
    }
    if (!boards) return 0;
    fill_drivers(boards * IOBLIX_PORTS_PER_BOARD);
    int error = tty_register_driver(&ioblix_driver);
    if (error) {
        printk("<3>IOBlix: Couldn't register tty driver, error = %d\n", error);
        return -ENOMEM;
    }
    error = tty_register_driver(&ioblix_callout_driver);
    if (error) {
        // The two drivers stand or fall together: without the callout driver the first
        // registration is taken back.
        tty_unregister_driver(&ioblix_driver);
        printk("<3>IOBlix: Couldn't register callout driver, error = %d\n", error);
        return -ENOMEM;
    }
    return 0;
}

extern "C" int ioblix_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    int len = sprintf(page, "ioblixinfo:1.1\n");
    // No further port is started once 4000 characters are written, which keeps the text near the
    // size of one page.
    for (int i = 0; i < ioblix_num_boards * IOBLIX_PORTS_PER_BOARD && len < 4000; i++) {
        ioblix_port* p = &ioblix_ports[i];
        len += sprintf(page + len, "%d: uart:%s address:%08x", i, p->type ? "16C654" : "NO", p->uart_base);
        len += sprintf(page + len, " baud:%6d", p->gs.baud);
        len += sprintf(page + len, " tx:%d rx:%d ", p->icount[IOB_TX], p->icount[IOB_RX]);
        u8 mcr, msr;
        {
            irq_save_guard guard;
            // MCR is read from the UART, not from the shadow, so the listing shows what the chip
            // really drives.
            mcr = ioblix_in(p, UART_MCR);
            // On an initialized port the read must go through ioblix_msr, or the changes it clears
            // would be lost to waiters and carrier handling. Other ports have nobody to tell.
            msr = p->gs.flags & ASYNC_INITIALIZED ? ioblix_msr(p) : ioblix_in(p, UART_MSR);
        }
        if (mcr & MCR_RTS) len += sprintf(page + len, "|RTS");
        if (msr & UMSR_CTS) len += sprintf(page + len, "|CTS");
        if (mcr & MCR_DTR) len += sprintf(page + len, "|DTR");
        if (msr & UMSR_DSR) len += sprintf(page + len, "|DSR");
        if (msr & UMSR_DCD) len += sprintf(page + len, "|CD ");
        if (msr & UMSR_RI) len += sprintf(page + len, "|RI ");
        if (p->icount[IOB_FRAME]) len += sprintf(page + len, " fe: %d", p->icount[IOB_FRAME]);
        if (p->icount[IOB_PARITY]) len += sprintf(page + len, " pe: %d", p->icount[IOB_PARITY]);
        if (p->icount[IOB_BRK]) len += sprintf(page + len, " brk:%d", p->icount[IOB_BRK]);
        if (p->icount[IOB_OVERRUN]) len += sprintf(page + len, " oe: %d", p->icount[IOB_OVERRUN]);
        len += sprintf(page + len, "\n");
    }
    if (off < 0) off = 0;
    *eof = 1;
    if (off >= len) return 0;
    *start = page + off;
    // The whole text is rebuilt on each call and a window of it is returned: with 300 characters,
    // offset 200 and count 50 give 50, and offset 300 gives 0.
    int n = len - int(off);
    return n < count ? n : count;
}
