// Firmware for sound drivers, read whole from a file into kernel memory.
#include <tavek/sound.h>
#include <tavek/binfmt.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/fcntl.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/vmalloc.h>

namespace {

// The file is opened and read without a descriptor: the caller's table can neither be full
// nor have the file swapped under it by another thread between the open and the read.
int firmware_read_file(const char* name, char** fp) {
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f)) {
        printk("<6>Unable to load '%s'.\n", name);
        return 0;
    }
    // Judged whole, before anything is allocated for it.
    s64 size = f->f_dentry->d_inode->i_size;
    if (size <= 0 || size > FIRMWARE_MAX_BYTES) {
        printk("<6>Invalid firmware '%s'\n", name);
        fput(f);
        return 0;
    }
    unsigned long length = (unsigned long)size;
    char* dp = static_cast<char*>(vmalloc(length));
    if (!dp) {
        printk("<6>Out of memory loading '%s'.\n", name);
        fput(f);
        return 0;
    }
    unsigned long done = 0;
    while (done < length) {
        int n = kernel_read(f, done, dp + done, length - done);
        if (n <= 0) break;
        done += (unsigned long)n;
    }
    fput(f);
    if (done != length) {
        printk("<6>Failed to read '%s'.\n", name);
        vfree(dp);
        return 0;
    }
    *fp = dp;
    return int(length);
}

}  // namespace

extern "C" int mod_firmware_load(const char* name, char** fp) { return firmware_read_file(name, fp); }

EXPORT_SYMBOL(mod_firmware_load);
