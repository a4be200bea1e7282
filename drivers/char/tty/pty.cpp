// Pseudo terminals: each side's output goes straight into the other side's line discipline.
// The pair itself is made and freed by the terminal core from the drivers' `other` links.
#include <tavek/pty.h>
#include <tavek/tty.h>
#include <tavek/devpts_fs.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/wait.h>
#include <tavek/init.h>
#include "drivers/char/ioctl_arg.h"
#include <asm/uaccess.h>

namespace {

// One line of a family: woken when its slave opens.
struct pty_line {
    int count;
    wait_queue_head open_wait;
};

// The user staging area: the flip character and flag areas, which no driver of a pty fills.
constexpr int PTY_STAGE = 2048;
// The staging area runs through char_buf into flag_buf, so the two must adjoin. The second
// assertion fixes TTY_FLIPBUF_SIZE at 512: 1024 bytes lie before flag_buf and the other 1024
// inside it.
static_assert(__builtin_offsetof(tty_flip_buffer, flag_buf) ==
              __builtin_offsetof(tty_flip_buffer, char_buf) + 2 * TTY_FLIPBUF_SIZE);
static_assert(4 * TTY_FLIPBUF_SIZE == PTY_STAGE);

// Half of the N_TTY buffer: below it a master reports nothing waiting in its slave.
constexpr int MASTER_QUIET = N_TTY_BUF_SIZE / 2;

constexpr u32 PTY_CFLAG = 0xb0f;  // 38400, eight bits, receiver on
constexpr u32 CFLAG_CLEAR = 0x1300, CFLAG_SET = 0xb00;

// One counter for both families. The other three drivers receive the pointer when they are copied
// from the first, so tty_unregister_driver refuses each of them while it is nonzero.
int pty_refcount;
pty_line bsd_lines[NR_PTYS], unix98_lines[NR_PTYS];

// Per-line pointers of one driver. Drivers here are made by copying one another, so each needs its
// own set through use_tables; otherwise master and slave would share slots for the same line
// number.
struct driver_tables {
    tty* table[NR_PTYS];
    struct termios* termios[NR_PTYS];
    struct termios* termios_locked[NR_PTYS];
};
driver_tables bsd_master_tables, bsd_slave_tables, ptm_tables, pts_tables;

constinit tty_driver bsd_master = {}, bsd_slave = {}, pts_driver = {};

bool is_master(const tty* t) { return t->driver.subtype == PTY_TYPE_MASTER; }
int line_of(const tty* t) { return int(dev_minor(t->device)) - t->driver.minor_start; }

// Runs for either side. The opening fails with -EIO when the partner is gone, has locked the pair,
// or is not open exactly once. The lock is looked up on the partner because PTY_SET_LOCK is
// handled by master drivers alone and marks the master, so it holds back the slave's open.
int pty_side_open(tty* t, file*) {
    if (!t || !t->link) return -ENODEV;
    int line = line_of(t);
    if (line < 0 || line >= NR_PTYS) return -ENODEV;
    auto* lines = static_cast<pty_line*>(t->driver.driver_state);
    t->driver_data = &lines[line];
    if (tty_flag(t, TTYF_OTHER_CLOSED)) return -EIO;
    if (tty_flag(t->link, TTYF_PTY_LOCK)) return -EIO;
    if (t->link->count != 1) return -EIO;
    // Set on the partner by an earlier close of this side; while it stays, the partner's reads
    // fail with -EIO once its input is empty.
    tty_clear_flag(t->link, TTYF_OTHER_CLOSED);
    wake_up_interruptible(&lines[line].open_wait);
    tty_set_flag(t, TTYF_THROTTLED);
    tty_set_flag(t, TTYF_WRITE_WAKEUP);
    if (t->driver.major == PTY_MASTER_MAJOR)
        tty_register_devfs(t->driver.other, 0, unsigned(t->driver.other->minor_start + line));
    return 0;
}

void wake_both(tty* side) {
    wake_up_interruptible(&side->read_wait);
    wake_up_interruptible(&side->write_wait);
}

// A slave close with a count above 2 leaves the pair untouched. Below that, both sides leave
// packet mode, their sleepers are woken and the partner is marked. A master close also marks the
// master itself and hangs the slave up, so the slave's open files read end of file from then on.
void pty_close(tty* t, file*) {
    if (!t) return;
    if (is_master(t)) {
        if (t->count > 1) printk("master pty_close: count = %d!!\n", t->count);
    } else if (t->count > 2) {
        return;
    }
    wake_both(t);
    t->packet = 0;
    tty* o = t->link;
    if (!o) return;
    o->packet = 0;
    wake_both(o);
    tty_set_flag(o, TTYF_OTHER_CLOSED);
    if (!is_master(t)) return;
    tty_set_flag(t, TTYF_OTHER_CLOSED);
    int slave_line = line_of(t) + t->driver.other->name_base;
    if (t->driver.major == UNIX98_PTY_MASTER_MAJOR) devpts_remove_pty_inode(slave_line);
    tty_unregister_devfs(t->driver.other, unsigned(t->driver.other->minor_start + line_of(t)));
    tty_hangup_now(o);
}

int partner_room(tty* to) { return to->ldisc.receive_room ? to->ldisc.receive_room(to) : 0; }

// Returns how much the partner took, which may be less than count, or 0 when it is full or output
// is stopped. Kernel data is handed over in one call; user data goes through the staging area in
// pieces, with pty_sem keeping two writers from overwriting each other's piece.
int pty_side_write(tty* t, int from_user, const u8* buf, int count) {
    tty* to = t->link;
    if (!to || t->stopped || count <= 0 || !to->ldisc.receive_buf) return 0;
    if (!from_user) {
        int c = partner_room(to);
        if (c > count) c = count;
        if (c > 0) to->ldisc.receive_buf(to, buf, nullptr, c);
        return c > 0 ? c : 0;
    }
    int written = 0;
    u8* stage = t->flip.char_buf;
    semaphore_guard held(&t->flip.pty_sem);
    while (count > 0) {
        int n = partner_room(to);
        if (n > count) n = count;
        if (n > PTY_STAGE) n = PTY_STAGE;
        if (n <= 0) break;
        // user_read_block returns the bytes it could not copy. If 48 of 2048 fail, 2000 go on to
        // the partner; the next round then copies nothing, and the write returns 2000 instead of
        // -EFAULT.
        n -= int(user_read_block(stage, buf, unsigned(n)));
        if (!n) {
            if (!written) written = -EFAULT;
            break;
        }
        // The reader may have taken less room meanwhile.
        int room = partner_room(to);
        // Only the part that fits is passed on. Since buf advances by the reduced n, the bytes cut
        // off here are read from the user again in the next round.
        if (n > room) n = room;
        if (n <= 0) break;
        to->ldisc.receive_buf(to, stage, nullptr, n);
        buf += n;
        written += n;
        count -= n;
    }
    return written;
}

int pty_side_write_room(tty* t) {
    if (!t->link || t->stopped) return 0;
    return partner_room(t->link);
}

int pty_side_chars_waiting(tty* t) {
    tty* to = t->link;
    if (!to || !to->ldisc.chars_in_buffer) return 0;
    int count = int(to->ldisc.chars_in_buffer(to));
    // ntty_poll reports a terminal writable while this count is below WAKEUP_CHARS. Returning 0 up
    // to half a buffer keeps a master writable although the slave has input it has not read yet.
    if (is_master(t)) return count < MASTER_QUIET ? 0 : count;
    return count;
}

// Called for the side whose reader has drained its input; the one to be woken is the partner,
// whose writes were short of room.
void pty_side_unthrottle(tty* t) {
    tty* o = t->link;
    if (!o) return;
    if (tty_flag(o, TTYF_WRITE_WAKEUP) && o->ldisc.write_wakeup) o->ldisc.write_wakeup(o);
    wake_up_interruptible(&o->write_wait);
    // Armed again, so that every later drain of the reader calls here once more.
    tty_set_flag(t, TTYF_THROTTLED);
}

// This side's pending output is the partner's unread input, so the partner's discipline is
// flushed. The status is recorded on this side, because a packet-mode reader fetches it through
// its link.
void pty_side_flush(tty* t) {
    tty* o = t->link;
    if (!o) return;
    if (o->ldisc.flush_buffer) o->ldisc.flush_buffer(o);
    if (o->packet) {
        t->ctrl_status |= TIOCPKT_FLUSHWRITE;
        wake_up_interruptible(&o->read_wait);
    }
}

// Whatever the user asked for, bit 0x1000 ends up clear and the 0xb00 bits set: 0x100f becomes
// 0xb0f, which is PTY_CFLAG.
void pty_side_set_termios(tty* t, struct termios*) {
    t->termios->c_cflag &= ~CFLAG_CLEAR;
    t->termios->c_cflag |= CFLAG_SET;
}

int set_lock(tty* t, unsigned long arg) {
    int value;
    if (ioctl_get(value, arg)) return -EFAULT;
    if (value) tty_set_flag(t, TTYF_PTY_LOCK);
    else tty_clear_flag(t, TTYF_PTY_LOCK);
    return 0;
}

int pty_ioctl(tty* t, file*, unsigned cmd, unsigned long arg) {
    if (!t) {
        printk("pty_ioctl called with NULL tty!\n");
        return -EIO;
    }
    if (cmd == PTY_SET_LOCK) return set_lock(t, arg);
    return -ENOIOCTLCMD;
}

int pty_unix98_ioctl(tty* t, file*, unsigned cmd, unsigned long arg) {
    if (!t) {
        printk("pty_unix98_ioctl called with NULL tty!\n");
        return -EIO;
    }
    switch (cmd) {
    case PTY_SET_LOCK: return set_lock(t, arg);
    case PTY_GET_NUMBER: return ioctl_put(line_of(t) + t->driver.name_base, arg);
    default: return -ENOIOCTLCMD;
    }
}

void use_tables(tty_driver* d, driver_tables* tables) {
    memset(tables, 0, sizeof *tables);
    d->table = tables->table;
    d->termios = tables->termios;
    d->termios_locked = tables->termios_locked;
}

void init_lines(pty_line* lines) {
    memset(lines, 0, sizeof(pty_line) * NR_PTYS);
    for (int i = 0; i < NR_PTYS; i++) init_waitqueue_head(&lines[i].open_wait);
}

}  // namespace

extern "C" constinit tty_driver pty_unix98_master_driver = {};

// Needs tty_std_termios filled in, so console_boot_init has to come first. The drivers are built
// by copying, and the order of copies, later assignments and registrations decides what each one
// inherits. A failed registration stops the boot.
extern "C" int __init pty_boot_init() {
    init_lines(bsd_lines);

    tty_driver* m = &bsd_master;
    memset(m, 0, sizeof *m);
    m->magic = TTY_DRIVER_MAGIC;
    m->driver_name = "pty_master";
    m->name = "pty";
    m->major = PTY_MASTER_MAJOR;
    m->minor_start = 0;
    m->num = NR_PTYS;
    m->type = TTY_DRIVER_TYPE_PTY;
    m->subtype = PTY_TYPE_MASTER;
    m->init_termios = tty_std_termios;
    m->init_termios.c_iflag = 0;
    m->init_termios.c_oflag = 0;
    m->init_termios.c_cflag = PTY_CFLAG;
    m->init_termios.c_lflag = 0;
    m->flags = TDF_RESET_TERMIOS | TDF_REAL_RAW;
    m->refcount = &pty_refcount;
    use_tables(m, &bsd_master_tables);
    m->other = &bsd_slave;
    m->open = pty_side_open;
    m->close = pty_close;
    m->write = pty_side_write;
    m->write_room = pty_side_write_room;
    m->flush_buffer = pty_side_flush;
    m->chars_in_buffer = pty_side_chars_waiting;
    m->unthrottle = pty_side_unthrottle;
    m->set_termios = pty_side_set_termios;
    m->driver_state = bsd_lines;

    tty_driver* s = &bsd_slave;
    *s = *m;
    s->driver_name = "pty_slave";
    s->name = "ttyp";
    s->major = PTY_SLAVE_MAJOR;
    s->subtype = PTY_TYPE_SLAVE;
    // The master passes bytes through raw, while the slave gets the standard settings with line
    // editing and echo, as a program on a terminal expects.
    s->init_termios = tty_std_termios;
    s->init_termios.c_cflag = PTY_CFLAG;
    // Keeps tty_register_driver from registering a node for each slave line up front;
    // pty_side_open registers one when its master is opened.
    s->flags |= TDF_NO_DEVFS;
    use_tables(s, &bsd_slave_tables);
    s->other = m;

    if (tty_register_driver(m)) panic("Couldn't register pty driver");
    if (tty_register_driver(s)) panic("Couldn't register pty slave driver");
    // Set after registration, so that the slave's copy has none.
    m->ioctl = pty_ioctl;

    printk("pty: %d Unix98 ptys configured\n", NR_PTYS);
    init_lines(unix98_lines);

    tty_driver* um = &pty_unix98_master_driver;
    *um = *m;
    um->name = "ptm";
    um->major = UNIX98_PTY_MASTER_MAJOR;
    um->flags = TDF_RESET_TERMIOS | TDF_REAL_RAW | TDF_NO_DEVFS;
    um->ioctl = pty_unix98_ioctl;
    um->driver_state = unix98_lines;
    use_tables(um, &ptm_tables);
    um->other = &pts_driver;
    // The copy came from a driver already in the list, so these links are that driver's neighbours
    // and not its own.
    um->next = um->prev = nullptr;

    // Copied from the BSD slave rather than the new master, which brings the slave subtype and
    // settings and no ioctl handler.
    tty_driver* us = &pts_driver;
    *us = *s;
    us->name = "pts";
    us->major = UNIX98_PTY_SLAVE_MAJOR;
    us->flags = TDF_RESET_TERMIOS | TDF_REAL_RAW | TDF_NO_DEVFS;
    us->driver_state = unix98_lines;
    use_tables(us, &pts_tables);
    us->other = um;
    us->next = us->prev = nullptr;

    if (tty_register_driver(um))
        panic("Couldn't register Unix98 ptm driver major %d", UNIX98_PTY_MASTER_MAJOR);
    if (tty_register_driver(us))
        panic("Couldn't register Unix98 pts driver major %d", UNIX98_PTY_SLAVE_MAJOR);
    return 0;
}
