// Terminal driver registration, the line-discipline table and switching, speeds, names, and
// the terminal layer's boot steps.
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/kmod.h>
#include <tavek/fs.h>
#include <tavek/chrdev.h>
#include <tavek/proc_fs.h>
#include <tavek/export.h>
#include <tavek/vt.h>
#include <tavek/pty.h>
#include <tavek/a2232.h>
#include <asm/system.h>

extern "C" {
// Head of a doubly linked list, newest driver first.
constinit tty_driver* tty_driver_list = nullptr;
// Holds copies, indexed by discipline number. A terminal copies its entry again in install_ldisc,
// so a change here does not reach terminals already using that discipline.
constinit tty_ldisc ldisc_table[NR_LDISCS] = {};
constinit tty* console_redirect = nullptr;
constinit semaphore tty_table_sem = SEMAPHORE_INIT(tty_table_sem, 1);
constinit struct termios tty_std_termios = {};
// Indexed by the CBAUD code from c_cflag; index 13, for instance, holds 9600.
constinit const int tty_baud_table[31] = {
    0,       50,      75,      110,     134,     150,     200,     300,     600,     1200, 1800,
    2400,    4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000,  921600,  1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
}

extern "C" void tty_put_char_by_write(tty* t, u8 ch) { t->driver.write(t, 0, &ch, 1); }

// Device files are not made automatically.
extern "C" void tty_register_devfs(tty_driver*, unsigned, unsigned) {}
extern "C" void tty_unregister_devfs(tty_driver*, unsigned) {}

// Drivers may share a major as long as their minor ranges differ. For major 5, minor 1, the
// /dev/tty driver covers just minor 0 and is passed over, and the console driver, which starts at
// 1, matches. Where ranges overlap, the driver registered last wins, because it is nearer the
// head.
extern "C" tty_driver* tty_driver_lookup(u16 device) {
    int major = int(dev_major(device)), minor = int(dev_minor(device));
    for (tty_driver* p = tty_driver_list; p; p = p->next) {
        if (p->major != major) continue;
        if (minor < p->minor_start) continue;
        if (minor >= p->minor_start + p->num) continue;
        return p;
    }
    return nullptr;
}

// The buffer must have room for 64 bytes, the limit given to snprintf. A null terminal gets a
// fixed text, so callers in error messages need no test of their own.
extern "C" char* tty_display_name(tty* t, char* buf) {
    if (!t) {
        strcpy(buf, "NULL tty");
        return buf;
    }
    int line = int(dev_minor(t->device)) - t->driver.minor_start + t->driver.name_base;
    snprintf(buf, 64, t->driver.name, line);
    return buf;
}

extern "C" int tty_get_baud_rate(tty* t) {
    unsigned code = t->termios->c_cflag & CBAUD;
    // A line set to 38400 may stand for another speed kept in alt_speed, which then replaces the
    // table value. The warning is printed once per terminal.
    if (code == B38400 && t->alt_speed) {
        if (!t->warned) {
            printk("<4>Use of setserial/setrocket to set SPD_* flags is deprecated\n");
            t->warned = 1;
        }
        return t->alt_speed;
    }
    // Codes past the table have no speed of their own.
    if (code >= sizeof tty_baud_table / sizeof tty_baud_table[0]) return 0;
    return tty_baud_table[code];
}

// A null ldisc removes the entry. Otherwise the table takes a copy, overrides its number with disc
// and marks it defined, which is the mark tty_switch_ldisc looks for. Interrupts stay off so that
// no interrupt handler on this processor sees a half-written entry.
extern "C" int tty_register_ldisc(int disc, const tty_ldisc* ldisc) {
    if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
    irq_save_guard guard;
    if (ldisc) {
        ldisc_table[disc] = *ldisc;
        ldisc_table[disc].num = disc;
        ldisc_table[disc].flags |= LDISC_FLAG_DEFINED;
    } else {
        memset(&ldisc_table[disc], 0, sizeof(tty_ldisc));
    }
    return 0;
}

namespace {

// c_line is kept in step with the discipline so that the settings a user reads back name the one
// in use.
void install_ldisc(tty* t, int disc) {
    t->ldisc = ldisc_table[disc];
    t->termios->c_line = u8(disc);
}

}

// Replaces the discipline of an open terminal and leaves it with a working one even on failure. If
// the new one does not open, the old one is put back and reopened; if that fails too, N_TTY is
// tried, and only its failure panics. The caller still gets the first error, whichever fallback
// took hold.
extern "C" int tty_switch_ldisc(tty* t, int ldisc) {
    if (ldisc < N_TTY || ldisc >= NR_LDISCS) return -EINVAL;
    if (!(ldisc_table[ldisc].flags & LDISC_FLAG_DEFINED)) {
        char name[24];
        snprintf(name, sizeof name, "tty-ldisc-%d", ldisc);
        request_module(name);
        // Loading a module may fail or bring something else, so the entry itself is checked again.
        if (!(ldisc_table[ldisc].flags & LDISC_FLAG_DEFINED)) return -EINVAL;
    }
    if (t->ldisc.num == ldisc) return 0;

    tty_ldisc old = t->ldisc;
    // Output written under the old discipline is given the chance to leave before its close
    // discards state.
    tty_wait_until_sent(t, 0);
    if (t->ldisc.close) t->ldisc.close(t);
    install_ldisc(t, ldisc);
    int retval = 0;
    if (t->ldisc.open) retval = t->ldisc.open(t);
    if (retval < 0) {
        t->ldisc = old;
        t->termios->c_line = u8(old.num);
        if (t->ldisc.open && t->ldisc.open(t) < 0) {
            install_ldisc(t, N_TTY);
            int r = t->ldisc.open ? t->ldisc.open(t) : 0;
            if (r < 0) {
                char name[64];
                panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_display_name(t, name), r);
            }
        }
    }
    // Compared with the old number, not the requested one: after a fallback to the old discipline
    // the driver hears nothing, but after one to N_TTY it is told.
    if (t->ldisc.num != old.num && t->driver.set_ldisc) t->driver.set_ldisc(t);
    return retval;
}

extern "C" int tty_register_driver(tty_driver* driver) {
    if (driver->flags & TDF_INSTALLED) return 0;
    int error = register_chrdev(driver->major, driver->name, &tty_file_ops);
    if (error < 0) return error;
    // With major 0, register_chrdev picks a free number and returns it as a positive value. That
    // value is stored here and is also what this function returns, so success is not necessarily
    // 0.
    if (error > 0 && !driver->major) driver->major = s16(error);
    if (!driver->put_char) driver->put_char = tty_put_char_by_write;

    driver->prev = nullptr;
    driver->next = tty_driver_list;
    if (tty_driver_list) tty_driver_list->prev = driver;
    tty_driver_list = driver;

    if (!(driver->flags & TDF_NO_DEVFS))
        for (int i = 0; i < driver->num; i++)
            tty_register_devfs(driver, 0, driver->minor_start + i);
    proc_tty_add_driver(driver);
    return error;
}

// Refuses while the counter is nonzero. Failures return before the list is changed, so a driver
// that could not be removed stays fully registered.
extern "C" int tty_unregister_driver(tty_driver* driver) {
    if (*driver->refcount) return -EBUSY;

    bool found = false;
    const char* othername = nullptr;
    // Looks for the driver itself and, in the same pass, for another one on its major. Major 5,
    // for example, carries tty, console and ptmx, and must stay registered when one of them goes;
    // it is then registered again under a remaining driver's name.
    for (tty_driver* p = tty_driver_list; p; p = p->next) {
        if (p == driver) found = true;
        else if (p->major == driver->major) othername = p->name;
    }
    if (!found) return -ENOENT;

    if (othername == nullptr) {
        int error = unregister_chrdev(driver->major, driver->name);
        if (error) return error;
    } else {
        register_chrdev(driver->major, othername, &tty_file_ops);
    }

    if (driver->prev) driver->prev->next = driver->next;
    else tty_driver_list = driver->next;
    if (driver->next) driver->next->prev = driver->prev;

    // The settings saved per line belong to the driver's tables and are freed here. Clearing the
    // slots keeps a later registration of the same driver from meeting freed pointers.
    for (int i = 0; i < driver->num; i++) {
        if (driver->termios && driver->termios[i]) {
            kfree(driver->termios[i]);
            driver->termios[i] = nullptr;
        }
        if (driver->termios_locked && driver->termios_locked[i]) {
            kfree(driver->termios_locked[i]);
            driver->termios_locked[i] = nullptr;
        }
        tty_unregister_devfs(driver, driver->minor_start + i);
    }
    proc_tty_remove_driver(driver);
    return 0;
}

// First of the boot steps. N_TTY and the standard settings have to be in place before drivers are
// built, since both system_driver and pty_boot_init copy tty_std_termios by value; a later change
// would not reach them.
extern "C" void __init console_boot_init() {
    memset(ldisc_table, 0, sizeof ldisc_table);
    tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);

    memset(&tty_std_termios, 0, sizeof tty_std_termios);
    tty_std_termios.c_iflag = ICRNL | IXON;
    tty_std_termios.c_oflag = OPOST | ONLCR;
    tty_std_termios.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    tty_std_termios.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    static constexpr u8 init_cc[NCCS] = {3,    0x1c, 0x7f, 0x15, 4,    1, 0, 0, 0, 0,
                                         0x17, 0x12, 0x1a, 0x11, 0x13, 0x16, 0x15, 0, 0};
    memcpy(tty_std_termios.c_cc, init_cc, NCCS);

    vc_boot_init();
}

namespace {

int dev_tty_refcount, dev_console_refcount, dev_ptmx_refcount, dev_vc0_refcount;

constinit tty_driver dev_tty_driver = {};
constinit tty_driver dev_console_driver = {};
constinit tty_driver dev_ptmx_driver = {};
constinit tty_driver dev_vc0_driver = {};

// Builds a driver for a single minor. The operations stay null, and registration fills in
// put_char. The counter is passed by address because tty_unregister_driver reads it through the
// pointer.
void system_driver(tty_driver* d, const char* driver_name, const char* name, int major,
                   int minor, s16 subtype, int* refcount) {
    memset(d, 0, sizeof *d);
    d->magic = TTY_DRIVER_MAGIC;
    d->driver_name = driver_name;
    d->name = name;
    d->major = s16(major);
    d->minor_start = s16(minor);
    d->num = 1;
    d->type = TTY_DRIVER_TYPE_SYSTEM;
    d->subtype = subtype;
    d->init_termios = tty_std_termios;
    d->refcount = refcount;
}

}

// Runs after console_boot_init. The first three device drivers share major 5 with minors 0, 1 and
// 2, and /dev/vc/0 is major 4, minor 0. A failed registration of one of these panics, as the
// system would have no usable terminal devices.
extern "C" void __init tty_boot_init() {
    system_driver(&dev_tty_driver, "/dev/tty", "tty", 5, 0, SYSTEM_TYPE_TTY, &dev_tty_refcount);
    if (tty_register_driver(&dev_tty_driver)) panic("Couldn't register /dev/tty driver\n");

    system_driver(&dev_console_driver, "/dev/console", "console", 5, 1, SYSTEM_TYPE_SYSCONS,
                  &dev_console_refcount);
    if (tty_register_driver(&dev_console_driver)) panic("Couldn't register /dev/console driver\n");

    vc_register_lines();

    system_driver(&dev_ptmx_driver, "/dev/ptmx", "ptmx", 5, 2, SYSTEM_TYPE_SYSPTMX,
                  &dev_ptmx_refcount);
    if (tty_register_driver(&dev_ptmx_driver)) panic("Couldn't register /dev/ptmx driver\n");

    system_driver(&dev_vc0_driver, "/dev/vc/0", "vc/0", 4, 0, SYSTEM_TYPE_VTMASTER,
                  &dev_vc0_refcount);
    if (tty_register_driver(&dev_vc0_driver)) panic("Couldn't register /dev/tty0 driver\n");

    keyboard_setup();
    pty_boot_init();
    screen_dev_boot_init();
    a2232_board_setup();
}

EXPORT_SYMBOL(tty_register_driver);
EXPORT_SYMBOL(tty_unregister_driver);
EXPORT_SYMBOL(tty_register_ldisc);
EXPORT_SYMBOL(tty_get_baud_rate);
EXPORT_SYMBOL(tty_std_termios);
EXPORT_SYMBOL(tty_register_devfs);
EXPORT_SYMBOL(tty_unregister_devfs);
