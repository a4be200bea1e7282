// /proc/tty: the lists of terminal drivers and line disciplines, and the per-driver files
// under tty/driver that drivers with a text of their own get.
#include "proc_internal.h"
#include <tavek/tty.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>

namespace {

// Set once, in proc_tty_boot_init, which goes on to the entries beneath it only when this is not
// null.
constinit proc_entry* proc_tty = nullptr;

// Known types come back as string constants, and buf is written only for a type the switch does
// not list: type 9 with subtype 1 would give "type:9.1". The result may point into buf, so it must
// be used while the caller's buffer still lives.
const char* driver_type(const tty_driver* p, char* buf) {
    switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        if (p->subtype == SYSTEM_TYPE_TTY) return "system:/dev/tty";
        if (p->subtype == SYSTEM_TYPE_SYSCONS) return "system:console";
        if (p->subtype == SYSTEM_TYPE_VTMASTER) return "system:vtmaster";
        return "system";
    case TTY_DRIVER_TYPE_CONSOLE:
        return "console";
    case TTY_DRIVER_TYPE_SERIAL:
        return p->subtype == SERIAL_TYPE_CALLOUT ? "serial:callout" : "serial";
    case TTY_DRIVER_TYPE_PTY:
        if (p->subtype == PTY_TYPE_MASTER) return "pty:master";
        if (p->subtype == PTY_TYPE_SLAVE) return "pty:slave";
        return "pty";
    default:
        sprintf(buf, "type:%d.%d", p->type, p->subtype);
        return buf;
    }
}

int driver_line(const tty_driver* p, char* out) {
    char range[32], type[24];
    // The range is inclusive, hence the minus one: minor_start 64 with num 4 prints "64-67", and a
    // single minor prints alone.
    if (p->num > 1)
        snprintf(range, sizeof range, "%d-%d", p->minor_start, p->minor_start + p->num - 1);
    else
        snprintf(range, sizeof range, "%d", p->minor_start);
    return sprintf(out, "%-20s /dev/%-8s %3d %7s %s\n",
                   p->driver_name ? p->driver_name : "unknown", p->name, p->major, range,
                   driver_type(p, type));
}

// A slot without the defined flag gives 0 bytes, so list_text simply moves on to the next slot.
// The number printed is the slot's index in the table.
int ldisc_line(int n, char* out) {
    const tty_ldisc& l = ldisc_table[n];
    if (!(l.flags & LDISC_FLAG_DEFINED)) return 0;
    return sprintf(out, "%-10s %2d\n", l.name ? l.name : "???", n);
}

// Lines wholly before the offset are dropped as they are made; the slice at the offset.
template <typename Line>
int list_text(char* page, char** start, off_t off, int count, int* eof, int lines, Line line) {
    int len = 0;
    // begin is the file offset of the byte at page[0] and len the bytes held from there, so begin
    // + len is all the text made so far.
    off_t begin = 0;
    bool all = true;
    for (int n = 0; n < lines; n++) {
        // Room for one more line of at most 128 bytes.
        if (len > int(PAGE_SIZE) - 128) {
            // Stopping for lack of room leaves eof unset, so the reader comes back with a higher
            // offset for the rest.
            all = false;
            break;
        }
        len += line(n, page + len);
        // With off 100 and lines of 40 bytes, the first two are dropped and begin becomes 80. The
        // third ends at 120 and is kept, so the slice starts at page + 20.
        if (begin + len < off) {
            begin += len;
            len = 0;
        }
        // The text now reaches past the request, so later lines need not be made. Text ending
        // exactly at off + count goes on, which lets the last line still set eof.
        if (begin + len > off + count) {
            all = false;
            break;
        }
    }
    if (all) *eof = 1;
    // Nothing lies at or after the offset: the answer is 0 bytes and start is left as it was.
    if (off >= begin + len) return 0;
    *start = page + (off - begin);
    int result = int(begin + len - off);
    return result < count ? result : count;
}

// The list is counted first because list_text works by line number. The cursor moves one driver on
// per call, so this relies on list_text calling the lambda once for each number, in order. Each
// read starts again at the head of the list.
int tty_drivers_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    int drivers = 0;
    for (tty_driver* p = tty_driver_list; p; p = p->next) drivers++;
    tty_driver* cursor = tty_driver_list;
    return list_text(page, start, off, count, eof, drivers, [&](int, char* out) {
        int n = driver_line(cursor, out);
        cursor = cursor->next;
        return n;
    });
}

int tty_ldiscs_read_proc(char* page, char** start, off_t off, int count, int* eof, void*) {
    return list_text(page, start, off, count, eof, NR_LDISCS, ldisc_line);
}

}  // namespace

extern "C" {

// A driver gets a file only if it has a read or write routine of its own, a name, and no entry
// yet, so adding it twice makes one file.
void proc_tty_add_driver(tty_driver* driver) {
    if ((!driver->read_proc && !driver->write_proc) || !driver->driver_name || driver->proc_entry)
        return;
    if (!proc_tty_driver) return;
    proc_entry* e = create_proc_entry(driver->driver_name, 0444, proc_tty_driver);
    if (!e) return;
    e->read_proc = driver->read_proc;
    e->write_proc = driver->write_proc;
    e->data = driver;
    // Marks the file as made; the test at the top and proc_tty_remove_driver both go by this
    // pointer.
    driver->proc_entry = e;
}

// The file is found again by driver_name, which must therefore be unchanged since it was added.
// Clearing the pointer makes a second removal do nothing and lets the driver be added again.
void proc_tty_remove_driver(tty_driver* driver) {
    if (!driver->proc_entry) return;
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

void proc_tty_boot_init() {
    // The tty directory comes first because the paths below lie inside it; without it none of them
    // is made.
    proc_tty = proc_mkdir("tty", nullptr);
    if (!proc_tty) return;
    proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
    proc_tty_driver = proc_mkdir("tty/driver", nullptr);
    create_proc_read_entry("tty/ldiscs", 0, nullptr, tty_ldiscs_read_proc, nullptr);
    create_proc_read_entry("tty/drivers", 0, nullptr, tty_drivers_read_proc, nullptr);
}

}  // extern "C"
