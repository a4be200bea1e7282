// What the serial drivers share of their tty driver pairs: each has a normal (dial-in) driver
// and a call-out driver, alike but for their names, majors and terminal slots.
#pragma once
#include <tavek/tty.h>

struct gs_port;
struct gs_real_driver;

// The names and numbers that tell the two halves of a pair apart.
struct serial_driver_names {
    const char* driver_name;
    const char* name;
    int major;
    int minor_start;
    const char* callout_name;
    int callout_major;
};

// The terminal and settings slots of both halves, and the open count they share.
template <int N> struct serial_driver_slots {
    int refcount;
    tty* table[N];
    struct termios* termios[N];
    struct termios* termios_locked[N];
    tty* callout_table[N];
    struct termios* callout_termios[N];
    struct termios* callout_termios_locked[N];
};

extern "C" {
// Clears d and gives it the serial defaults (raw, 9600 baud, 8 bits, local), the names and
// lines; the operations are the caller's.
void serial_driver_defaults(tty_driver* d, const serial_driver_names& names, int lines);
// The call-out half: a copy of the finished normal driver d under its own name and major, with
// no /proc file.
void serial_callout_copy(tty_driver* c, const tty_driver& d, const serial_driver_names& names);
// The operations of a board driver whose buffering is the generic serial layer's.
void serial_gs_operations(tty_driver* d);
// A board port's generic part before the board adds its own: the close delays the boards
// share, the standard settings on both halves, the board's operations, the wait queues.
void serial_gs_port_defaults(gs_port* g, u32 magic, gs_real_driver* rd);
}

template <int N> void serial_driver_init(tty_driver* d, const serial_driver_names& names, int lines, serial_driver_slots<N>* s) {
    serial_driver_defaults(d, names, lines);
    d->refcount = &s->refcount;
    d->table = s->table;
    d->termios = s->termios;
    d->termios_locked = s->termios_locked;
}

template <int N>
void serial_callout_init(tty_driver* c, const tty_driver& d, const serial_driver_names& names, serial_driver_slots<N>* s) {
    serial_callout_copy(c, d, names);
    c->table = s->callout_table;
    c->termios = s->callout_termios;
    c->termios_locked = s->callout_termios_locked;
}
