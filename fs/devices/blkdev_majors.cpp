// The registry of block-device majors: which driver serves each major, and its name.
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/kmod.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Maps block majors to drivers through one table indexed by major, in which a slot is free while
// its ops pointer is null. Drivers fill and clear slots by registering and unregistering, and
// get_blkdev_ops reads them when a device is opened, asking for a module if the slot is empty. The
// table keeps the caller's name pointer, not a copy, so the string must stay valid until the major
// is unregistered.
struct blkdev_major {
    const char* name;
    const block_device_operations* ops;
};

constinit blkdev_major blkdev_majors[MAX_BLKDEV] = {};

}  // namespace

extern "C" int register_blkdev(unsigned int major, const char* name,
                               const block_device_operations* ops) {
    // Major 0 asks for a free number: the search runs from the top down, never hands out 0, and
    // returns the major found, whereas a fixed major returns 0 on success.
    if (major == 0) {
        for (major = MAX_BLKDEV - 1; major > 0; --major) {
            if (!blkdev_majors[major].ops) {
                blkdev_majors[major] = {name, ops};
                return int(major);
            }
        }
        return -EBUSY;
    }
    if (major >= MAX_BLKDEV) return -EINVAL;
    // Registering the same operations again succeeds and replaces the name.
    if (blkdev_majors[major].ops && blkdev_majors[major].ops != ops) return -EBUSY;
    blkdev_majors[major] = {name, ops};
    return 0;
}

extern "C" int unregister_blkdev(unsigned int major, const char* name) {
    if (major >= MAX_BLKDEV || !blkdev_majors[major].ops) return -EINVAL;
    if (strcmp(blkdev_majors[major].name, name)) return -EINVAL;
    blkdev_majors[major] = {nullptr, nullptr};
    return 0;
}

extern "C" const block_device_operations* get_blkdev_ops(unsigned int major) {
    if (major == 0 || major >= MAX_BLKDEV) return nullptr;
    if (!blkdev_majors[major].ops) {
        char name[20];
        snprintf(name, sizeof name, "block-major-%d", major);
        request_module(name);
    }
    // Read again after the module request, as a loaded driver registers itself here; still null if
    // none did.
    return blkdev_majors[major].ops;
}

extern "C" const char* bdevname(dev_t dev) {
    static char buffer[32];
    const char* name = major_of(dev) < MAX_BLKDEV ? blkdev_majors[major_of(dev)].name : nullptr;
    snprintf(buffer, sizeof buffer, "%s(%d,%d)", name ? name : "unknown-block", major_of(dev),
             minor_of(dev));
    return buffer;
}

extern "C" int blkdev_list_text(char* page, int room) {
    int len = 0;
    // Only lines that fit whole, the terminator included.
    auto line = [&](int n) {
        // snprintf returns the full length even when it cuts the text. The 16-character heading
        // thus needs a room of 17; with 16 it is dropped and the text ends where it was.
        if (n >= room - len) {
            page[len] = 0;
            return false;
        }
        len += n;
        return true;
    };
    if (room <= 0) return 0;
    if (!line(snprintf(page, size_t(room), "\nBlock devices:\n"))) return len;
    for (int major = 1; major < MAX_BLKDEV; ++major)
        if (blkdev_majors[major].ops &&
            !line(snprintf(page + len, size_t(room - len), "%3d %s\n", major, blkdev_majors[major].name)))
            break;
    return len;
}

EXPORT_SYMBOL(register_blkdev);
EXPORT_SYMBOL(unregister_blkdev);
EXPORT_SYMBOL(bdevname);
