// The tty driver pairs of the serial drivers: the defaults, the call-out copy and the generic
// serial layer's operations.
#include "serial_driver.h"
#include <tavek/generic_serial.h>
#include <tavek/serial.h>
#include <tavek/string.h>

// Fills in tty driver records and generic serial ports with shared defaults.
// serial_driver_defaults clears its record first, so operations and slots must be set after it.
// The call-out record is a whole copy of the normal one, so operations set before the copy are
// inherited and later ones are not.
extern "C" void serial_driver_defaults(tty_driver* d, const serial_driver_names& names, int lines) {
    memset(d, 0, sizeof *d);
    d->magic = TTY_DRIVER_MAGIC;
    d->driver_name = names.driver_name;
    d->name = names.name;
    d->major = s16(names.major);
    d->minor_start = s16(names.minor_start);
    d->num = s16(lines);
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->subtype = SERIAL_TYPE_NORMAL;
    d->init_termios = tty_std_termios;
    d->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    d->flags = TDF_REAL_RAW;
}

extern "C" void serial_callout_copy(tty_driver* c, const tty_driver& d, const serial_driver_names& names) {
    *c = d;
    // The copy also took over the refcount pointer, which serial_callout_init leaves in place, so
    // both halves count opens in one counter.
    c->name = names.callout_name;
    c->major = s16(names.callout_major);
    c->subtype = SERIAL_TYPE_CALLOUT;
    c->read_proc = nullptr;
    c->proc_entry = nullptr;
}

extern "C" void serial_gs_port_defaults(gs_port* g, u32 magic, gs_real_driver* rd) {
    // The port is not cleared here; fields other than those below keep what they held.
    g->magic = magic;
    g->close_delay = 50;
    g->closing_wait = 3000;
    g->normal_termios = tty_std_termios;
    g->callout_termios = tty_std_termios;
    g->rd = rd;
    init_waitqueue_head(&g->open_wait);
    init_waitqueue_head(&g->close_wait);
}

extern "C" void serial_gs_operations(tty_driver* d) {
    d->close = gs_close;
    d->write = gs_write;
    d->put_char = gs_put_char;
    d->flush_chars = gs_flush_chars;
    d->write_room = gs_write_room;
    d->chars_in_buffer = gs_chars_in_buffer;
    d->flush_buffer = gs_flush_buffer;
    d->set_termios = gs_set_termios;
    d->stop = gs_stop;
    d->start = gs_start;
    d->hangup = gs_hangup;
}
