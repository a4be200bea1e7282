// Major 10: a registry of small drivers by minor, with a dynamic-minor map and /proc/misc.
#include <tavek/miscdevice.h>
#include <tavek/memdev.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/kmod.h>
#include <tavek/chrdev.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/proc_fs.h>
#include <tavek/tty.h>
#include <tavek/export.h>
#include <asm/semaphore.h>

namespace {

// Shares one character major among small drivers, which misc_dev_open tells apart by minor.
// Registered devices sit on a circular list headed by misc_list, and misc_minors marks taken
// minors below 64. An open finds the device, asks for a module if there is none, then puts the
// driver's own operations into the file, so later calls go straight to the driver. Register,
// deregister and open hold misc_sem while they use the list.
constinit misc_device misc_list = {0, "head", nullptr, &misc_list, &misc_list, nullptr};
constinit semaphore misc_sem = SEMAPHORE_INIT(misc_sem, 1);
constexpr int DYNAMIC_MINORS = 64;
u32 misc_minors[DYNAMIC_MINORS / 32];

misc_device* find_minor(int minor) {
    for (misc_device* c = misc_list.next; c != &misc_list; c = c->next)
        if (c->minor == minor) return c;
    return nullptr;
}

int misc_dev_open(inode* node, file* f) {
    int minor = int(dev_minor(u16(node->i_rdev)));
    // Held until return, so also while the driver's own open runs: an open method that called
    // misc_register would deadlock.
    semaphore_guard held(&misc_sem);
    misc_device* c = find_minor(minor);
    if (!c) {
        char modname[20];
        snprintf(modname, sizeof modname, "char-major-%d-%d", MISC_MAJOR, minor);
        {
            // The module loaded registers its device, which takes misc_sem.
            semaphore_guard::released loading(held);
            request_module(modname);
        }
        // The list may have changed while the semaphore was free, so look again; c stays null if
        // the module brought no such device.
        c = find_minor(minor);
    }
    int err = -ENODEV;
    if (c && c->fops) {
        const file_operations* old = f->f_ops;
        // Swapped first so that the driver's open finds its own table in the file; if that open
        // fails, the old table goes back.
        f->f_ops = c->fops;
        err = 0;
        if (f->f_ops->open) {
            err = f->f_ops->open(node, f);
            if (err) f->f_ops = old;
        }
    }
    return err;
}

constexpr file_operations misc_fops = {.open = misc_dev_open};

}

extern "C" int misc_register(misc_device* misc) {
    // Null links mean unregistered, so a caller must pass a device whose next and prev are null.
    if (misc->next || misc->prev) return -EBUSY;
    semaphore_guard held(&misc_sem);
    if (misc->minor != MISC_DYNAMIC_MINOR && find_minor(misc->minor)) return -EBUSY;
    if (misc->minor == MISC_DYNAMIC_MINOR) {
        int i = DYNAMIC_MINORS;
        // Searches from the top: with 63 and 62 taken, i stops at 61, which is word 1, bit 29.
        while (--i >= 0)
            if (!(misc_minors[i >> 5] & (1u << (i & 31)))) break;
        if (i < 0) return -EBUSY;
        misc->minor = i;
    }
    // Fixed minors below 64 are marked too, so the dynamic search skips them.
    if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
        misc_minors[misc->minor >> 5] |= 1u << (misc->minor & 31);
    misc->devfs_handle = nullptr;
    misc->prev = &misc_list;
    misc->next = misc_list.next;
    misc->next->prev = misc;
    misc_list.next = misc;
    return 0;
}

extern "C" int misc_deregister(misc_device* misc) {
    if (!misc->next || !misc->prev) return -EINVAL;
    semaphore_guard held(&misc_sem);
    misc->prev->next = misc->next;
    misc->next->prev = misc->prev;
    misc->next = misc->prev = nullptr;
    int i = misc->minor;
    if (i > 0 && i < DYNAMIC_MINORS) misc_minors[i >> 5] &= ~(1u << (i & 31));
    return 0;
}

extern "C" int misc_proc_read(char* page, char** start, long off, int count, int* eof, void*) {
    int written = 0;
    for (misc_device* p = misc_list.next; p != &misc_list && written < 3000; p = p->next)
        written += sprintf(page + written, "%3i %s\n", p->minor, p->name ? p->name : "");
    if (off < 0) off = 0;
    if (off >= written) {
        *eof = 1;
        return 0;
    }
    *start = page + off;
    // The text is rebuilt on each call and cut to the window asked for: of 100 bytes, off 60 and
    // count 30 return 30, then off 90 returns 10 and sets eof.
    written -= int(off);
    if (written > count) written = count;
    else *eof = 1;
    return written;
}

extern "C" int __init misc_boot_init() {
    proc_entry* e = create_proc_entry("misc", 0, nullptr);
    // The proc entry is optional; only failing to get the major fails the set-up.
    if (e) e->read_proc = misc_proc_read;
    if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
        printk("unable to get major %d for misc devices\n", MISC_MAJOR);
        return -EIO;
    }
    return 0;
}

EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
