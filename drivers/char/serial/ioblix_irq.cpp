// The IOBlix interrupt handler: every channel of every board on the shared external line,
// served by the UART's interrupt identification until it has nothing more to say.
#include "ioblix.h"
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <asm/system.h>

namespace {

// Writers are woken only when the buffer has drained to wakeup_chars or below, not after each
// byte.
void write_wakeup_if_low(ioblix_port* p) {
    if (p->gs.tty && p->gs.xmit_cnt <= p->gs.wakeup_chars) gs_write_wakeup(p->gs.tty);
}

}

// Reading MSR clears its change bits: whoever reads it hands the changes on here.
extern "C" void ioblix_modem_status(ioblix_port* p, u8 status) {
    gs_port* g = &p->gs;
    tty* t = g->tty;
    // Until the port is initialized the status is dropped: nothing is counted, woken or hung up.
    if (!(g->flags & ASYNC_INITIALIZED)) return;
    if (status & (UMSR_DCTS | UMSR_DDSR | UMSR_TERI | UMSR_DDCD)) {
        if (status & UMSR_DCTS) p->icount[IOB_CTS]++;
        if (status & UMSR_DDSR) p->icount[IOB_DSR]++;
        if (status & UMSR_TERI) p->icount[IOB_RNG]++;
        if (status & UMSR_DDCD) p->icount[IOB_DCD]++;
        // The counters go up before the wake-up, because serial_wait_line_change compares them as
        // soon as it runs and takes unchanged counters for an error.
        wake_up_interruptible(&p->delta_msr_wait);
    }
    // A rising carrier wakes opens that wait for it. A falling one hangs the terminal up, unless a
    // callout open is active and asked for no hangup.
    if ((g->flags & ASYNC_CHECK_CD) && (status & UMSR_DDCD)) {
        if (status & UMSR_DCD) wake_up_interruptible(&g->open_wait);
        else if (t && !((g->flags & ASYNC_CALLOUT_ACTIVE) && (g->flags & ASYNC_CALLOUT_NOHUP)))
            tty_hangup(t);
    }
    // hw_stopped follows CTS and is what transmit_chars tests. Only a real change of state acts,
    // so a repeated report does nothing.
    if ((g->flags & ASYNC_CTS_FLOW) && (status & UMSR_DCTS) && t) {
        if (!t->hw_stopped && !(status & UMSR_CTS)) {
            t->hw_stopped = 1;
            ioblix_disable_tx_ints(g);
        } else if (t->hw_stopped && (status & UMSR_CTS)) {
            t->hw_stopped = 0;
            // ioblix_disable_tx_ints cleared this flag, and ioblix_enable_tx_ints sets only the
            // UART's enable, so the flag is put back here.
            g->flags |= GS_TX_INTEN;
            ioblix_enable_tx_ints(g);
            write_wakeup_if_low(p);
        }
    }
}

extern "C" u8 ioblix_msr(ioblix_port* p) {
    // Reading and handing on form one step. An interrupt between them could handle a newer change
    // before this older one.
    irq_save_guard guard;
    u8 status = ioblix_in(p, UART_MSR);
    if (status & (UMSR_DCTS | UMSR_DDSR | UMSR_TERI | UMSR_DDCD)) ioblix_modem_status(p, status);
    return status;
}

namespace {

// Fills the FIFO with up to xmit_fifo_size bytes after one empty report. A pending x_char goes
// first, even while output is stopped, so flow control still reaches the other end. The cast to u8
// strips its 0x100 marker: 0x113 is sent as 0x13.
void transmit_chars(ioblix_port* p, u8 lsr) {
    gs_port* g = &p->gs;
    tty* t = g->tty;
    if (!(lsr & LSR_THRE)) return;
    // The holding register reported empty: the whole FIFO takes bytes.
    for (int sent = 0; sent < p->xmit_fifo_size; sent++) {
        if (p->x_char) {
            ioblix_out(p, UART_TX, u8(p->x_char));
            p->icount[IOB_TX]++;
            p->x_char = 0;
        } else if (g->xmit_cnt > 0 && g->xmit_buf && !t->stopped && !t->hw_stopped) {
            ioblix_out(p, UART_TX, g->xmit_buf[g->xmit_tail]);
            // The mask wraps the tail to 0 at the end of the ring, which works only while
            // GS_XMIT_SIZE is a power of two.
            g->xmit_tail = (g->xmit_tail + 1) & (GS_XMIT_SIZE - 1);
            g->xmit_cnt--;
            p->icount[IOB_TX]++;
        } else {
            ioblix_disable_tx_ints(g);
            break;
        }
        // With nothing left to send, the transmit interrupt is turned off at once; otherwise the
        // empty holding register would raise it again for no work.
        if (g->xmit_cnt <= 0 || t->stopped || t->hw_stopped) {
            if (!p->x_char) {
                ioblix_disable_tx_ints(g);
                break;
            }
        }
    }
    write_wakeup_if_low(p);
}

void receive_chars(ioblix_port* p, u8 lsr) {
    gs_port* g = &p->gs;
    tty* t = g->tty;
    // While throttled the characters stay in the UART, so that its FIFO fills and the sender has
    // time to stop.
    if (g->flags & IOBLIX_THROTTLED) return;
    bool stored = false;
    // At most 256 characters are taken per call, so a steady stream cannot keep the handler here.
    for (int n = 0; n < 256 && (lsr & LSR_DR); n++) {
        u8 ch = ioblix_in(p, UART_RX);
        u8 status = lsr;
        u8 flag = TTY_NORMAL;
        if (status & (LSR_BI | LSR_PE | LSR_FE | LSR_OE)) {
            // A break also shows up as a framing or parity error, so it masks those two. An
            // overrun outranks them all: with LSR 0x13 (data, overrun, break) the character is
            // flagged and counted as an overrun only.
            if (status & LSR_BI) {
                status &= u8(~(LSR_PE | LSR_FE));
                flag = TTY_BREAK;
            } else if (status & LSR_PE) {
                flag = TTY_PARITY;
            } else if (status & LSR_FE) {
                flag = TTY_FRAME;
            }
            if (status & LSR_OE) {
                flag = TTY_OVERRUN;
                // A zero status matches no ignore mask, so the overrun mark reaches the reader.
                status = 0;
            }
        }
        // A full flip buffer gets one flush. If it is still full, the character is already out of
        // the UART and can only be counted as lost.
        if (t->flip.count >= TTY_FLIPBUF_SIZE) tty_flip_flush(t);
        if (t->flip.count < TTY_FLIPBUF_SIZE) {
            p->icount[IOB_RX]++;
            switch (flag) {
            case TTY_FRAME: p->icount[IOB_FRAME]++; break;
            case TTY_PARITY: p->icount[IOB_PARITY]++; break;
            case TTY_OVERRUN: p->icount[IOB_OVERRUN]++; break;
            case TTY_BREAK:
                p->icount[IOB_BRK]++;
                if (g->flags & ASYNC_SAK) do_SAK(t);
                break;
            }
            // A character is dropped when one of its status bits is in both masks. Without CREAD
            // the ignore mask holds LSR_DR, so a plain character gives 0x01 & 0x23 & 0x01 = 0x01
            // and is dropped, though IOB_RX has counted it.
            if (!(status & p->read_status_mask & p->ignore_status_mask)) {
                tty_insert_flip_char(t, ch, flag);
                stored = true;
            }
        } else {
            p->icount[IOB_BUF_OVERRUN]++;
        }
        // The error bits belong to the character now at the head of the FIFO, so LSR must be read
        // again before that character is.
        lsr = ioblix_in(p, UART_LSR);
    }
    if (stored) tty_flip_buffer_push(t);
}

}

extern "C" void ioblix_interrupt(int, void* dev_id, exception_frame*) {
    auto* ports = static_cast<ioblix_port*>(dev_id);
    for (int b = 0; b < ioblix_num_boards; b++) {
        for (int c = 0; c < IOBLIX_PORTS_PER_BOARD; c++) {
            ioblix_port* p = &ports[b * IOBLIX_PORTS_PER_BOARD + c];
            // Interrupts are held off for one channel at a time and come back on between channels
            // if they were on before.
            irq_save_guard guard;
            u8 iir = ioblix_in(p, UART_IIR);
            // Only the register is zeroed below. p->IER keeps the wanted enables, which
            // ioblix_open writes back.
            if (!p->gs.tty || !(p->gs.flags & GS_ACTIVE)) {
                // Not served yet: its interrupts wait, or the shared line would never drop.
                // The open puts the enables back once the port is active.
                if (!(iir & 1)) ioblix_out(p, UART_IER, 0);
                continue;
            }
            for (int pass = 0; pass < 257 && !(iir & 1) && (p->gs.flags & GS_ACTIVE) && p->gs.tty; pass++) {
                // This read also clears a line status interrupt (0x06), even when receive_chars
                // finds no data to take.
                u8 lsr = ioblix_in(p, UART_LSR);
                // The mask removes the pending bit and the two FIFO bits at the top: IIR 0xc4
                // becomes 0x04, received data, and 0xcc becomes 0x0c, the receive timeout.
                switch (iir & 0x3e) {
                case 0x00:
                case 0x20: ioblix_modem_status(p, ioblix_in(p, UART_MSR)); break;
                case 0x02: transmit_chars(p, lsr); break;
                case 0x04:
                case 0x06:
                case 0x0c: receive_chars(p, lsr); break;
                default: break;
                }
                iir = ioblix_in(p, UART_IIR);
            }
            // Still pending after every pass: the UART is stuck and would hold the shared
            // line up for ever. Its interrupts stay off until the next open.
            if (!(iir & 1) && (p->gs.flags & GS_ACTIVE) && p->gs.tty) {
                p->IER = 0;
                ioblix_out(p, UART_IER, 0);
                printk("<3>IOBlix: ttyS%d: interrupt does not clear (IIR 0x%x), port silenced\n",
                       ioblix_line_offset + p->line, iir);
            }
        }
    }
}
