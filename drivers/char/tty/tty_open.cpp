// Opening and closing terminal files: the records of a line made on first open and freed on
// last close, the redirections of /dev/tty, /dev/console and the foreground console, and the
// controlling-terminal rule of open.
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/console.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/keventd.h>
#include <tavek/pty.h>
#include <tavek/devpts_fs.h>
#include <tavek/chrdev.h>
#include <tavek/vt.h>
#include <asm/system.h>

namespace {

// Builds the record of a terminal line on first open, shares it among later opens and frees it on
// the last close. tty_open turns the device number into a real line, gets the record from
// init_dev, puts the file on the record's tty_files list and calls the driver; a failure after
// that point is undone by release_dev. Each driver keeps its records and settings in tables
// indexed by line, and the two sides of a pty share one index and are created and freed together.
// init_dev holds tty_table_sem throughout, so two first opens cannot both build a record.
int obsolete_warnings;

u16 file_device(file* f) { return u16(f->f_dentry->d_inode->i_rdev); }

void tty_record_init(tty* t) {
    // Zeroing comes first; the lines below set only what must not start as zero.
    memset(t, 0, sizeof *t);
    t->magic = TTY_MAGIC;
    t->ldisc = ldisc_table[N_TTY];
    // No foreground group yet: the signalling code tests for a group above 0.
    t->pgrp = -1;
    // The pointers start in the first half of the flip buffer, which matches buf_num being 0.
    t->flip.char_buf_ptr = t->flip.char_buf;
    t->flip.flag_buf_ptr = t->flip.flag_buf;
    // Queued work carries a bare pointer to the record, so release_dev runs the pending queues
    // before it frees anything.
    t->flip.tqueue.routine = tty_flip_flush;
    t->flip.tqueue.data = t;
    sema_init(&t->flip.pty_sem, 1);
    t->tq_hangup.routine = do_tty_hangup;
    t->tq_hangup.data = t;
    init_waitqueue_head(&t->write_wait);
    init_waitqueue_head(&t->read_wait);
    list_init(&t->tty_files);
    sema_init(&t->atomic_read, 1);
    sema_init(&t->atomic_write, 1);
}

bool is_pty(const tty_driver* d) { return d->type == TTY_DRIVER_TYPE_PTY; }
bool is_pty_master(const tty_driver* d) {
    return d->type == TTY_DRIVER_TYPE_PTY && d->subtype == PTY_TYPE_MASTER;
}

// The saved and locked settings of one line, made when missing; false when memory ran out.
// What this call made is listed in `made` so a failure can take it back.
bool line_termios(tty_driver* d, int idx, struct termios** made) {
    // The table slot is not filled here. init_dev stores the pointers once every allocation has
    // succeeded, so running out of memory leaves the driver's tables as they were.
    if (!d->termios[idx]) {
        auto* tp = static_cast<struct termios*>(kmalloc(sizeof(struct termios), gfp_kernel));
        if (!tp) return false;
        *tp = d->init_termios;
        made[0] = tp;
    }
    if (!d->termios_locked[idx]) {
        auto* ltp = static_cast<struct termios*>(kmalloc(sizeof(struct termios), gfp_kernel));
        if (!ltp) return false;
        // An all-zero mask locks no field.
        memset(ltp, 0, sizeof *ltp);
        made[1] = ltp;
    }
    return true;
}

void free_line_record(tty* t, tty_driver* d, int idx) {
    d->table[idx] = nullptr;
    // Without this flag the settings stay in the slot and the next open of the line takes them up
    // again. The locked mask is kept either way.
    if (d->flags & TDF_RESET_TERMIOS) {
        kfree(d->termios[idx]);
        d->termios[idx] = nullptr;
    }
    // A stale pointer checked before the memory is reused then fails tty_paranoia_check.
    t->magic = 0;
    (*d->refcount)--;
    list_del_null(&t->tty_files);
    kfree(t);
}

}

// The driver record a line belongs to: the registered one, which the tty holds a copy of.
static tty_driver* registered_driver(tty* t) { return tty_driver_lookup(t->device); }

// Frees both sides of a pty, or the single record of a plain line. The linked side goes first
// because its driver is reached through t, which must still exist. If the driver is no longer
// registered, the record's own copy of it is used.
extern "C" void tty_release_records(tty* t, int idx) {
    tty* o = t->link;
    if (o) free_line_record(o, t->driver.other, idx);
    tty_driver* d = registered_driver(t);
    free_line_record(t, d ? d : &t->driver, idx);
}

// Returns 1 for a null or mismatched record, and each caller turns that into its own error before
// touching other fields.
extern "C" int tty_paranoia_check(tty* t, u16 device, const char* routine) {
    if (!t) {
        printk("<4>Warning: null TTY for (%s) in %s\n", cdevname(device), routine);
        return 1;
    }
    if (t->magic != TTY_MAGIC) {
        printk("<4>Warning: bad magic number for tty struct (%s) in %s\n", cdevname(device),
               routine);
        return 1;
    }
    return 0;
}

// Compares the stored count with the files on the list and warns on a difference without
// correcting it. It returns 0 on agreement, otherwise the number found.
extern "C" int tty_count_check(tty* t, const char* routine) {
    int count = 0;
    for (list_link* p = t->tty_files.next; p != &t->tty_files; p = p->next) {
        file* f = container_of(p, file, f_link);
        if (f->f_private == t) count++;
    }
    // An open master also holds one count on its slave. With the master and two slave files open,
    // the list gives 2, this adds 1, and the slave's count should be 3.
    if (t->driver.type == TTY_DRIVER_TYPE_PTY && t->driver.subtype == PTY_TYPE_SLAVE && t->link &&
        t->link->count)
        count++;
    if (t->count != count) {
        char name[64];
        printk("<4>Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n",
               tty_display_name(t, name), t->count, count, routine);
        return count;
    }
    return 0;
}

extern "C" int init_dev(u16 device, tty** ret) {
    semaphore_guard held(&tty_table_sem);
    int retval = 0;
    tty_driver* driver = tty_driver_lookup(device);
    if (!driver) {
        return -ENODEV;
    }
    int idx = int(dev_minor(device)) - driver->minor_start;
    tty* t = driver->table[idx];
    if (t) {
        // A record being torn down must not be joined; the opener gets -EIO. A master that is
        // already open is refused in the same way.
        if (tty_flag(t, TTYF_CLOSING)) retval = -EIO;
        else if (is_pty_master(driver) && t->count) retval = -EIO;
        if (!retval) {
            // A master's record can exist with count 0 when its slave was opened first. Opening it
            // now adds the count that an open master holds on the slave.
            if (is_pty_master(driver)) t->link->count++;
            t->count++;
            t->driver = *driver;
            *ret = t;
        }
        return retval;
    }

    tty* o_tty = nullptr;
    // All start as null because fail_no_mem passes every one of them to kfree, whether or not it
    // was reached.
    struct termios* made[2] = {}, *o_made[2] = {};
    t = static_cast<tty*>(kmalloc(sizeof(tty), gfp_kernel));
    if (!t) goto fail_no_mem;
    tty_record_init(t);
    t->device = device;
    t->driver = *driver;
    // The memory for both sides is obtained before the first table slot is written, so the failure
    // path has only private memory to free.
    if (!line_termios(driver, idx, made)) goto fail_no_mem;

    if (is_pty(driver)) {
        tty_driver* other = driver->other;
        o_tty = static_cast<tty*>(kmalloc(sizeof(tty), gfp_kernel));
        if (!o_tty) goto fail_no_mem;
        tty_record_init(o_tty);
        // The other side has the same index within its own driver's minor range.
        o_tty->device = mkdev(other->major, other->minor_start + idx);
        o_tty->driver = *other;
        if (!line_termios(other, idx, o_made)) goto fail_no_mem;
        if (!other->termios[idx]) other->termios[idx] = o_made[0];
        if (!other->termios_locked[idx]) other->termios_locked[idx] = o_made[1];
        o_tty->termios = other->termios[idx];
        o_tty->termios_locked = other->termios_locked[idx];
        other->table[idx] = o_tty;
        (*other->refcount)++;
        // This is the master's hold on the slave, which tty_count_check adds in and release_dev
        // takes off again.
        if (driver->subtype == PTY_TYPE_MASTER) o_tty->count++;
        o_tty->link = t;
        t->link = o_tty;
    }

    if (!driver->termios[idx]) driver->termios[idx] = made[0];
    if (!driver->termios_locked[idx]) driver->termios_locked[idx] = made[1];
    driver->table[idx] = t;
    t->termios = driver->termios[idx];
    t->termios_locked = driver->termios_locked[idx];
    (*driver->refcount)++;
    t->count++;

    if (t->ldisc.open) {
        retval = t->ldisc.open(t);
        if (retval) goto release;
    }
    if (o_tty && o_tty->ldisc.open) {
        retval = o_tty->ldisc.open(o_tty);
        if (retval) {
            // The first discipline did open, so it is closed before both records are released.
            if (t->ldisc.close) t->ldisc.close(t);
            goto release;
        }
    }
    *ret = t;
    return 0;

release:
    printk("<6>init_dev: ldisc open failed, clearing slot %d\n", idx);
    tty_release_records(t, idx);
    return retval;

fail_no_mem:
    kfree(made[0]);
    kfree(made[1]);
    kfree(o_made[0]);
    kfree(o_made[1]);
    kfree(o_tty);
    kfree(t);
    return -ENOMEM;
}

// The first free Unix98 master, locked until its owner unlocks it, with its slave published.
static int open_unix98_master(tty** ret) {
    tty_driver* ptm = &pty_unix98_master_driver;
    for (int line = 0; line < ptm->num; line++) {
        tty* t;
        // A line that cannot be opened, such as one whose master is in use, is skipped and the
        // next one is tried.
        if (init_dev(mkdev(unsigned(ptm->major), unsigned(ptm->minor_start + line)), &t)) continue;
        // Locked before the slave's name appears, so nobody finds an unlocked slave there.
        tty_set_flag(t, TTYF_PTY_LOCK);
        tty_driver* pts = ptm->other;
        int slave_line = line + pts->name_base;
        devpts_add_pty_inode(slave_line,
                             mkdev(unsigned(pts->major), unsigned(pts->minor_start + line)));
        tty_register_devfs(pts, 0, unsigned(pts->minor_start + line));
        *ret = t;
        return 0;
    }
    return -EIO;
}

// Makes t the caller's controlling terminal, with the caller's group in the foreground. It tests
// nothing: callers must have made sure that the task leads its session and has no terminal.
extern "C" void tty_set_controlling(tty* t) {
    current->old_tty_process_group = 0;
    t->session = current->session;
    t->pgrp = current->process_group;
    current->tty = t;
}

extern "C" int tty_open(inode* node, file* f) {
    // The flags are altered only while the driver opens the line, then restored from here, so a
    // retry starts from what the caller asked for.
    u32 saved_flags = f->f_flags;
    tty* t;
    int retval;

retry_open:
    bool noctty = f->f_flags & O_NOCTTY;
    u16 device = u16(node->i_rdev);
    retval = 0;
    if (device == mkdev(5, 0)) {
        // This device stands for the caller's own terminal, so without one there is nothing to
        // open.
        if (!current->tty) return -ENXIO;
        device = current->tty->device;
        f->f_flags |= O_NONBLOCK;
    } else if (device == mkdev(4, 0)) {
        // Virtual consoles start at minor 1: with fg_console at 2, minor 3 is opened.
        device = mkdev(4, fg_console + 1);
        noctty = true;
    } else if (device == mkdev(5, 1)) {
        // The first registered console that can name a terminal device is the one used.
        console* c = console_drivers;
        while (c && !c->device) c = c->next;
        if (!c) return -ENODEV;
        device = c->device(c);
        f->f_flags |= O_NONBLOCK;
        noctty = true;
    } else if (device == mkdev(5, 2)) {
        retval = open_unix98_master(&t);
        if (retval) return retval;
        noctty = true;
        // The master was already opened while searching for a free line, so a second init_dev
        // would be refused.
        goto got_tty;
    }

    retval = init_dev(device, &t);
    if (retval) return retval;
got_tty:

    f->f_private = t;
    // The file must be on the list before the check below, which counts that list.
    move_file_to_list(f, &t->tty_files);
    tty_count_check(t, "tty_open");
    // A master never becomes a controlling terminal through open.
    if (is_pty_master(&t->driver)) noctty = true;

    if (t->driver.open) retval = t->driver.open(t, f);
    else retval = -ENODEV;
    f->f_flags = saved_flags;

    // Exclusive use is tested after the driver's open, so a refused caller goes through
    // release_dev like any other failure. User 0 gets in, and the use of privilege is noted.
    if (!retval && tty_flag(t, TTYF_EXCLUSIVE) && current->euid != 0) retval = -EBUSY;
    else if (!retval && tty_flag(t, TTYF_EXCLUSIVE)) current->flags |= PF_SUPERPRIV;

    if (retval) {
        // Gives back the count taken by init_dev and takes the file off the list. Without a
        // pending signal, -ERESTARTSYS then means trying the whole open again.
        release_dev(f);
        if (retval != -ERESTARTSYS) return retval;
        if (current->signal_pending) return retval;
        schedule();
        // A hangup may have replaced the operations.
        f->f_ops = &tty_file_ops;
        goto retry_open;
    }

    // A session leader without a terminal acquires this one, provided no session owns it and
    // nothing above ruled it out.
    if (!noctty && current->session_leader && !current->tty && t->session == 0)
        tty_set_controlling(t);

    // Only the first opener of a callout line is warned, and at most five times in all.
    if (t->driver.type == TTY_DRIVER_TYPE_SERIAL && t->driver.subtype == SERIAL_TYPE_CALLOUT &&
        t->count == 1 && obsolete_warnings < 5) {
        obsolete_warnings++;
        char name[64];
        printk("<4>tty_io: process %d (%s) used obsolete /dev/%s - update software to use "
               "/dev/ttyS%d\n",
               current->pid, current->command_name, tty_display_name(t, name),
               int(dev_minor(t->device)) - t->driver.minor_start + t->driver.name_base);
    }
    return 0;
}

namespace {

// Checks that the driver's tables and the record still point at each other before release_dev
// changes any count. It alters nothing itself; on false the close stops there.
bool release_tables_ok(tty* t, tty* o_tty, int idx) {
    char name[64];
    tty_display_name(t, name);
    if (idx < 0 || idx >= t->driver.num) {
        printk("<7>release_dev: bad idx when trying to free (%s)\n", cdevname(t->device));
        return false;
    }
    // The slots are read through the registered driver, since the record holds only a copy of it.
    tty_driver* d = registered_driver(t);
    if (!d || d->table[idx] != t) {
        printk("<7>release_dev: driver.table[%d] not tty for (%s)\n", idx, name);
        return false;
    }
    if (d->termios[idx] != t->termios) {
        printk("<7>release_dev: driver.termios[%d] not termios for (%s)\n", idx, name);
        return false;
    }
    if (d->termios_locked[idx] != t->termios_locked) {
        printk("<7>release_dev: driver.termios_locked[%d] not termios_locked for (%s)\n", idx,
               name);
        return false;
    }
    if (t->driver.other) {
        tty_driver* other = t->driver.other;
        if (other->table[idx] != o_tty) {
            printk("<7>release_dev: other->table[%d] not o_tty for (%s)\n", idx, name);
            return false;
        }
        // No linked side and an empty slot agree, so there is nothing more to compare.
        if (!o_tty) return true;
        if (other->termios[idx] != o_tty->termios) {
            printk("<7>release_dev: other->termios[%d] not o_termios for (%s)\n", idx, name);
            return false;
        }
        if (other->termios_locked[idx] != o_tty->termios_locked) {
            printk("<7>release_dev: other->termios_locked[%d] not o_termios_locked for (%s)\n",
                   idx, name);
            return false;
        }
        if (o_tty->link != t) {
            printk("<7>release_dev: bad pty pointers\n");
            return false;
        }
    }
    return true;
}

// Wakes whoever waits on this side and reports whether there was anyone, which tells release_dev
// to go round again.
bool wake_sleepers(tty* side) {
    bool woke = false;
    if (waitqueue_active(&side->read_wait)) {
        wake_up(&side->read_wait);
        woke = true;
    }
    if (waitqueue_active(&side->write_wait)) {
        wake_up(&side->write_wait);
        woke = true;
    }
    return woke;
}

void close_ldisc(tty* side) {
    if (side->ldisc.close) side->ldisc.close(side);
    // Discipline and c_line go back to the default together. The settings may outlive the record,
    // and a fresh record starts with this discipline.
    side->ldisc = ldisc_table[N_TTY];
    side->termios->c_line = N_TTY;
}

}

extern "C" void release_dev(file* f) {
    tty* t = static_cast<tty*>(f->f_private);
    if (tty_paranoia_check(t, file_device(f), "release_dev")) return;
    tty_count_check(t, "release_dev");
    // Asynchronous notification is removed while f_private still leads to the terminal.
    tty_fasync(-1, f, 0);

    bool pty_master = is_pty_master(&t->driver);
    int idx = int(dev_minor(t->device)) - t->driver.minor_start;
    tty* o_tty = t->link;
    if (!release_tables_ok(t, o_tty, idx)) return;

    if (t->driver.close) t->driver.close(t, f);

    bool tty_closing, o_tty_closing;
    for (;;) {
        // Both counts are read before this file's share is taken off, so 1 means this is the last
        // close. They are read again on each pass because others may run during schedule.
        tty_closing = t->count <= 1;
        // The slave's count includes one for the master. When the master closes, a slave count of
        // 1 therefore means no slave file is left; when the slave closes, the master's count must
        // be 0.
        o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
        bool woke = false;
        if (tty_closing) woke |= wake_sleepers(t);
        if (o_tty_closing) woke |= wake_sleepers(o_tty);
        if (!woke) break;
        char name[64];
        printk("<4>release_dev: %s: read/write wait queue active!\n", tty_display_name(t, name));
        schedule();
    }

    if (pty_master) {
        if (--o_tty->count < 0) {
            char name[64];
            printk("<4>release_dev: bad pty slave count (%d) for %s\n", o_tty->count,
                   tty_display_name(o_tty, name));
            o_tty->count = 0;
        }
    }
    if (--t->count < 0) {
        char name[64];
        printk("<4>release_dev: bad tty->count (%d) for %s\n", t->count,
               tty_display_name(t, name));
        t->count = 0;
    }

    // The file leaves the terminal's list so that no later count or hangup sees it.
    f->f_private = nullptr;
    list_del_null(&f->f_link);
    list_init(&f->f_link);

    // Set before anything below can sleep, so init_dev answers -EIO instead of handing out a
    // record about to be freed.
    if (tty_closing) tty_set_flag(t, TTYF_CLOSING);
    if (o_tty_closing) tty_set_flag(o_tty, TTYF_CLOSING);
    if (tty_closing || o_tty_closing) {
        // No task and no console redirection may keep a pointer to a side that is closing.
        for_each_task(p) {
            if (p->tty == t || (o_tty && p->tty == o_tty)) p->tty = nullptr;
        }
        if (init_task_union.task.tty == t || (o_tty && init_task_union.task.tty == o_tty))
            init_task_union.task.tty = nullptr;
        if (console_redirect == t || (o_tty && console_redirect == o_tty))
            console_redirect = nullptr;
    }

    // Records are freed only when both sides are done. If the master closes while a shell still
    // has the slave open, both remain until the slave's last close.
    if (!tty_closing || (o_tty && !o_tty_closing)) return;

    close_ldisc(t);
    if (o_tty) close_ldisc(o_tty);

    // Pending flip work points at the record, so the queues are run before the memory goes.
    run_task_queue(&tq_timer);
    if (keventd_started) flush_scheduled_tasks();
    tty_release_records(t, idx);
}

extern "C" int tty_file_release(inode*, file* f) {
    release_dev(f);
    return 0;
}
