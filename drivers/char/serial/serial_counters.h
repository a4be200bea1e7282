// What the serial drivers share of their eleven line counters (CTS, DSR, RI and CD changes,
// sent, received, framing, parity, overrun, break, buffer overrun, in this order): the
// counter record for user space and the wait for a change of chosen modem lines.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>

enum : int { SC_CTS, SC_DSR, SC_RNG, SC_DCD, SC_TX, SC_RX, SC_FRAME, SC_PARITY, SC_OVERRUN, SC_BRK,
             SC_BUF_OVERRUN, SC_COUNTERS };

extern "C" {
// Copies the counters (taken with interrupts masked) to the user's counter record.
int serial_put_counters(const int* icount, unsigned long arg);
// Sleeps on `changes` until a line of `lines` (TIOCM_ bits) changed: 0; -EIO when a wake-up
// finds no line changed at all; -ERESTARTSYS on a signal.
int serial_wait_line_change(wait_queue_head* changes, const int* icount, unsigned long lines);
}
