// ext2 cases on a volume the host made: the image comes as the initial RAM disk and is copied
// onto RAM disk 0, which the cases mount; the initial RAM disk stays open so that its bytes can
// be compared with the disk afterwards.
#pragma once
#include "tests/sys/ktest/sys_fixture.h"
#include "tests/ext3/ktest/jbd_fixture.h"
#include <tavek/ktest.h>
#include <tavek/blkdev.h>
#include <tavek/ramdisk.h>
#include <tavek/initcalls.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/namei.h>
#include <tavek/file_table.h>
#include <tavek/syscalls.h>
#include <tavek/fs.h>
#include <tavek/writeback.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/fork.h>
#include <asm/setup.h>


namespace ext2_test {

inline constexpr const char* DISK = "/e2disk";
inline constexpr const char* ORIGINAL = "/e2initrd";
inline constexpr const char* TOP = "/e2";
inline constexpr u32 CHUNK = 1024;

// The value of "key=" on the command line, up to the next space, into out.
inline bool option(const char* key, char* out, unsigned size) {
    const char* p = command_line_copy;
    unsigned klen = strlen(key);
    while ((p = strstr(p, key))) {
        if ((p == command_line_copy || p[-1] == ' ') && p[klen] == '=') {
            p += klen + 1;
            unsigned n = 0;
            while (p[n] && p[n] != ' ' && n + 1 < size) out[n] = p[n], n++;
            out[n] = 0;
            return true;
        }
        p += klen;
    }
    return false;
}

inline u32 fnv(const u8* data, u32 n, u32 h = 2166136261u) {
    for (u32 k = 0; k < n; k++) h = (h ^ data[k]) * 16777619u;
    return h;
}

// The initial RAM disk, held open for the whole case: its memory goes at the last close.
inline long original_fd = -1;

// Copies the initial RAM disk onto RAM disk 0; its length, or a negative error.
inline long copy_image() {
    sys_mknod(ORIGINAL, int(S_IFBLK | 0600), make_dev(1, 250));
    sys_mknod(DISK, int(S_IFBLK | 0600), make_dev(1, 0));
    long in = sys_open(ORIGINAL, O_RDONLY, 0);
    if (in < 0) {
        printk("e2copy open %ld\n", in);
        return in;
    }
    long out = sys_open(DISK, O_RDWR, 0);
    if (out < 0) {
        sys_close(unsigned(in));
        return out;
    }
    char* buffer = static_cast<char*>(kmalloc(16384, gfp_kernel));
    long total = 0;
    for (;;) {
        long got = sys_read(unsigned(in), buffer, 16384);
        if (got <= 0) {
            if (got < 0 || !total) printk("e2copy read %ld after %ld\n", got, total);
            break;
        }
        if (sys_write(unsigned(out), buffer, size_t(got)) != got) {
            total = -EIO;
            break;
        }
        total += got;
    }
    kfree(buffer);
    sys_fsync(unsigned(out));
    sys_close(unsigned(out));
    original_fd = in;
    return total;
}

// Prints every 1024-byte block of the disk that differs from the original image.
inline void dump_changes(long length) {
    long a = original_fd;
    long b = sys_open(DISK, O_RDONLY, 0);
    if (a < 0 || b < 0) return;
    sys_lseek(unsigned(a), 0, 0);
    u8* old_block = static_cast<u8*>(kmalloc(CHUNK, gfp_kernel));
    u8* new_block = static_cast<u8*>(kmalloc(CHUNK, gfp_kernel));
    printk("e2dump-begin %ld\n", length);
    for (long block = 0; block * long(CHUNK) < length; block++) {
        if (sys_read(unsigned(a), reinterpret_cast<char*>(old_block), CHUNK) != long(CHUNK)) break;
        if (sys_read(unsigned(b), reinterpret_cast<char*>(new_block), CHUNK) != long(CHUNK)) break;
        if (!memcmp(old_block, new_block, CHUNK)) continue;
        for (u32 line = 0; line < CHUNK; line += 64) {
            char hex[130];
            for (u32 k = 0; k < 64; k++) snprintf(hex + 2 * k, 3, "%02x", new_block[line + k]);
            printk("e2b %ld %u %s\n", block, line, hex);
        }
    }
    printk("e2dump-end\n");
    kfree(old_block);
    kfree(new_block);
    sys_close(unsigned(a));
    original_fd = -1;
    sys_close(unsigned(b));
}

// The boot-time table has not run when the suites do: the RAM disks and ext2 start here.
inline void ready() {
    if (!blk_size[RAMDISK_MAJOR]) ramdisk_init();
    if (file_system_type* t = get_fs_type("ext2")) fs_type_put(t);
    else ext2_boot_init();
    if (file_system_type* t = get_fs_type("ext3")) {
        fs_type_put(t);
    } else {
        ext3_boot_init();
        jbd_test::journal_started();
    }
}

}  // namespace ext2_test
