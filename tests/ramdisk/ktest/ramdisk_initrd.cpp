// The initial RAM disk read back through minor 250 byte for byte: its length and checksum
// come from the host, which made the image ("initrd_check=LENGTH,FNV1A" on the command
// line), and the image's memory is given back when the last opener closes it.
#include "tests/ramdisk/ktest/ramdisk_fixture.h"
#include <tavek/block_dev.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/setup.h>

// Needs the host's image as the initial RAM disk.
KTEST_OWN_BOOT(ramdisk_initrd);

using namespace ramdisk_test;


namespace {

bool expected(u32* length, u32* hash) {
    const char* p = strstr(command_line_copy, "initrd_check=");
    if (!p) return false;
    char* end;
    *length = u32(simple_strtoul(p + 13, &end, 0));
    if (*end != ',') return false;
    *hash = u32(simple_strtoul(end + 1, nullptr, 0));
    return true;
}

}  // namespace

KTEST(ramdisk_initrd, read_back_against_the_host_checksum) {
    ready();
    u32 want_length = 0, want_hash = 0;
    KT_EXPECT(expected(&want_length, &want_hash));
    KT_EXPECT(initrd_image_start != 0);
    inode node = {};
    node.i_rdev = make_dev(RAMDISK_MAJOR, INITRD_MINOR);
    node.i_mode = S_IFBLK;
    node.i_mapping = &node.i_data;
    file f = {};
    f.f_ops = &def_blk_fops;
    KT_EXPECT_EQ(blkdev_open(&node, &f), 0);
    KT_EXPECT(f.f_ops != &def_blk_fops);
    char* chunk = static_cast<char*>(kmalloc(3000, gfp_kernel));
    u32 hash = 2166136261u, length = 0;
    loff_t pos = 0;
    for (;;) {
        ssize_t got = f.f_ops->read(&f, chunk, 3000, &pos);
        KT_EXPECT(got >= 0);
        if (got <= 0) break;
        for (ssize_t k = 0; k < got; ++k) hash = (hash ^ u8(chunk[k])) * 16777619u;
        length += u32(got);
    }
    KT_EXPECT_EQ(length, want_length);
    KT_EXPECT_EQ(hash, want_hash);
    KT_EXPECT_EQ(pos, loff_t(want_length));
    KT_EXPECT_EQ(f.f_ops->read(&f, chunk, 10, &pos), 0);
    kfree(chunk);
    f.f_ops->release(&node, &f);
    KT_EXPECT_EQ(initrd_image_start, 0ul);
    // Gone now: a second open finds nothing.
    file again = {};
    KT_EXPECT_EQ(blkdev_open(&node, &again), -ENODEV);
}
