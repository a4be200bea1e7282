// The A2232 poll at every vertical blank: input from the board's rings into the terminals,
// output from the layer's rings into the board's, and the carrier changes the board queued.
#include "a2232.h"
#include <tavek/kernel.h>
#include <tavek/timer.h>

namespace {

// A broken board program can fill every ring with garbage at every poll: its reports come
// at most once a second, or they would swamp the log and the console.
unsigned long next_complaint;

// Zero in next_complaint means that no report has gone out yet, so the first call is granted. A
// granted call closes the gate for HZ ticks.
bool may_complain() {
    if (next_complaint && time_before(jiffies, next_complaint)) return false;
    next_complaint = jiffies + HZ;
    // If the sum wraps to exactly 0 it would read as "no report yet", so 1 is stored instead.
    if (!next_complaint) next_complaint = 1;
    return true;
}

// Both ring indexes are u8 and wrap by themselves at 256: with tail at 254 and head at 2 the loop
// takes slots 254, 255, 0 and 1. The new tail goes back to the board only after the loop, since
// that write gives the slots up for reuse.
void take_input(a2232_port* p) {
    tty* t = p->gs.tty;
    int b = p->which_a2232;
    u32 n = u32(p->which_port_on_a2232);
    u8 tail = *a2232_status(p, A2232_IN_TAIL), head = *a2232_status(p, A2232_IN_HEAD);
    bool stored = false;
    for (; tail != head; tail++) {
        u8 type = *a2232_mem(b, A2232_IN_TYPE + A2232_RING_STRIDE * n + tail);
        u8 data = *a2232_mem(b, A2232_IN_DATA + A2232_RING_STRIDE * n + tail);
        if (type == A2232_TYPE_CHAR) {
            if (t->flip.count < TTY_FLIPBUF_SIZE) {
                tty_insert_flip_char(t, data, TTY_NORMAL);
                stored = true;
            }
        } else if (type == A2232_TYPE_EVENT) {
            // Breaks are passed over before may_complain is asked, so that they cannot use up the
            // one report a second.
            if (data == A2232_EVENT_BREAK || !may_complain()) continue;
            if (data == A2232_EVENT_SYNC)
                printk("A2232: 65EC02 software sent SYNC event, don't know what to do. Ignoring.");
            else
                printk("A2232: 65EC02 software broken, unknown event type %d occured.\n", data);
        } else if (may_complain()) {
            printk("A2232: 65EC02 software broken, unknown data type %d occured.\n", type);
        }
    }
    *a2232_status(p, A2232_IN_TAIL) = tail;
    if (stored) tty_flip_buffer_push(t);
}

void give_output(a2232_port* p) {
    gs_port* g = &p->gs;
    tty* t = g->tty;
    int b = p->which_a2232;
    u32 n = u32(p->which_port_on_a2232);
    u8 head = *a2232_status(p, A2232_OUT_HEAD);
    u8 board_tail = *a2232_status(p, A2232_OUT_TAIL);
    // One slot stays empty, because equal indexes mean an empty ring: with head at 255 and
    // board_tail at 0, u8(head + 1) is 0 and the ring counts as full. The board learns of the
    // bytes when the head is written after the loop, by which time they are in place.
    while (g->xmit_cnt > 0 && g->xmit_buf && !t->stopped && !t->hw_stopped && u8(head + 1) != board_tail) {
        *a2232_mem(b, A2232_OUT_RING + A2232_RING_STRIDE * n + head) = g->xmit_buf[g->xmit_tail];
        g->xmit_tail = (g->xmit_tail + 1) & (GS_XMIT_SIZE - 1);
        g->xmit_cnt--;
        head++;
    }
    *a2232_status(p, A2232_OUT_HEAD) = head;
    if (g->xmit_cnt <= g->wakeup_chars) gs_write_wakeup(t);
}

void carrier_changes(int b, a2232_port* ports) {
    u8 tail = *a2232_mem(b, A2232_CD_TAIL), head = *a2232_mem(b, A2232_CD_HEAD);
    u8 last = *a2232_mem(b, A2232_CD_LAST);
    for (; tail != head; tail++) {
        u8 lines = *a2232_mem(b, A2232_CD_RING + tail);
        u8 changed = lines ^ last;
        for (int n = 0; n < A2232_PORTS_PER_BOARD; n++) {
            if (!(changed & (1u << n))) continue;
            a2232_port* p = &ports[b * A2232_PORTS_PER_BOARD + n];
            gs_port* g = &p->gs;
            p->cd_status = (lines & (1u << n)) ? 0 : 1;
            if (!(g->flags & ASYNC_CHECK_CD)) continue;
            if (p->cd_status) wake_up_interruptible(&g->open_wait);
            else if (g->tty && !((g->flags & ASYNC_CALLOUT_ACTIVE) && (g->flags & ASYNC_CALLOUT_NOHUP)))
                tty_hangup(g->tty);
        }
        // Each entry is compared with the one before it, so a carrier that drops and returns
        // between two polls is still handled as two changes.
        last = lines;
    }
    *a2232_mem(b, A2232_CD_LAST) = last;
    *a2232_mem(b, A2232_CD_TAIL) = tail;
}

}

extern "C" void a2232_vbl_interrupt(int, void* dev_id, exception_frame*) {
    auto* ports = static_cast<a2232_port*>(dev_id);
    for (int b = 0; b < a2232_num_boards; b++) {
        for (int n = 0; n < A2232_PORTS_PER_BOARD; n++) {
            a2232_port* p = &ports[b * A2232_PORTS_PER_BOARD + n];
            if (!(p->gs.flags & GS_ACTIVE) || !p->gs.tty) continue;
            // A throttled port leaves its input in the board's ring for a later poll, while its
            // output goes on.
            if (!p->disable_rx && !p->throttle_input) take_input(p);
            give_output(p);
        }
        carrier_changes(b, ports);
    }
}
