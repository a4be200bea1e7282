// The character-device registry: a driver's operations per major, the open that switches a
// device file to them, and the names of devices for messages and /proc/devices.
#include <tavek/chrdev.h>
#include <tavek/kernel.h>
#include <tavek/module.h>
#include <asm/page.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kmod.h>
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/export.h>

// Holds the character drivers by major and hands their operations to files being opened. A device
// file starts with chrdev_open, which asks get_chrfops for the driver's operations, loading a
// module if needed, stores them in the file and then calls the driver's own open. A slot is free
// while its fops pointer is null, and names are kept as the caller's pointers, so they must
// outlive the registration.
extern "C" constinit chrdev_major chrdev_majors[MAX_CHRDEV] = {};

extern "C" int register_chrdev(unsigned major, const char* name, const file_operations* fops) {
    // Major 0 takes the highest free slot and returns its number; a fixed major returns 0.
    if (major == 0) {
        for (major = MAX_CHRDEV - 1; major > 0; major--) {
            if (chrdev_majors[major].fops == nullptr) {
                chrdev_majors[major] = {name, fops};
                return int(major);
            }
        }
        return -EBUSY;
    }
    if (major >= MAX_CHRDEV) return -EINVAL;
    if (chrdev_majors[major].fops && chrdev_majors[major].fops != fops) return -EBUSY;
    chrdev_majors[major] = {name, fops};
    return 0;
}

extern "C" int unregister_chrdev(unsigned major, const char* name) {
    if (major >= MAX_CHRDEV) return -EINVAL;
    chrdev_major& entry = chrdev_majors[major];
    // The name must match as well, so a driver cannot remove another's entry by number alone.
    if (!entry.fops || !entry.name || !name || strcmp(entry.name, name)) return -EINVAL;
    entry = {nullptr, nullptr};
    return 0;
}

// The operations come with a use of their module: the open file holds it and fput gives it
// back.
extern "C" const file_operations* get_chrfops(unsigned major, unsigned minor) {
    if (major == 0 || major >= MAX_CHRDEV) return nullptr;
    const file_operations* ret = chrdev_majors[major].fops;
    // Majors 4 and 5 also need a tty driver for the minor; without one the module is requested
    // even though the major is registered.
    if (ret && (major == 4 || major == 5) && !tty_driver_lookup(mkdev(major, minor)))
        ret = nullptr;
    if (!ret) {
        char name[20];
        snprintf(name, sizeof name, "char-major-%d", major);
        request_module(name);
        ret = chrdev_majors[major].fops;
    }
    // Fails when the module is on its way out, and the open then ends in -ENODEV.
    if (ret && !try_inc_mod_count(ret->owner)) ret = nullptr;
    return ret;
}

extern "C" int chrdev_open(inode* node, file* f) {
    f->f_ops = get_chrfops(dev_major(node->i_rdev), dev_minor(node->i_rdev));
    if (!f->f_ops) return -ENODEV;
    if (f->f_ops->open) return f->f_ops->open(node, f);
    return 0;
}

extern "C" const char* cdevname(u16 device) {
    static char buffer[32];
    const char* name = chrdev_majors[dev_major(device)].name;
    if (!name || !chrdev_majors[dev_major(device)].fops) name = "unknown-char";
    snprintf(buffer, sizeof buffer, "%s(%d,%d)", name, dev_major(device), dev_minor(device));
    return buffer;
}

extern "C" int get_device_list(char* page) {
    constexpr int room = int(PAGE_SIZE);
    int len = sprintf(page, "Character devices:\n");
    // Only lines that fit whole: long names must not run past the page.
    for (int i = 0; i < MAX_CHRDEV; i++) {
        if (!chrdev_majors[i].fops) continue;
        int n = snprintf(page + len, size_t(room - len), "%3d %s\n", i, chrdev_majors[i].name);
        // Equal is already too long, as the terminator needs a byte: "  1 mem\n" is 8 characters
        // and needs 9. A full page ends the text here, without the block devices.
        if (n >= room - len) {
            page[len] = 0;
            return len;
        }
        len += n;
    }
    len += blkdev_list_text(page + len, room - len);
    return len;
}

EXPORT_SYMBOL(register_chrdev);
EXPORT_SYMBOL(unregister_chrdev);
