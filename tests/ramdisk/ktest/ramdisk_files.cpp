// RAM disk 0 through a block-device file, as /dev/ram0 is opened: what the file writes, the
// buffer cache reads from the same pages, and what the buffer cache writes the file reads;
// seeks stop at the disk's end and writes past it fail.
#include "tests/ramdisk/ktest/ramdisk_fixture.h"
#include <tavek/block_dev.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/writeback.h>

using namespace ramdisk_test;

namespace {

struct device_file {
    inode node = {};
    dentry d = {};
    file f = {};
    int open(int minor) {
        node.i_rdev = make_dev(RAMDISK_MAJOR, minor);
        node.i_mode = S_IFBLK | 0600;
        node.i_mapping = &node.i_data;
        list_init(&node.i_devices_link);
        d.d_inode = &node;
        f.f_dentry = &d;
        f.f_ops = &def_blk_fops;
        f.f_mode = 3;
        return blkdev_open(&node, &f);
    }
    void close() { f.f_ops->release(&node, &f); }
};

}  // namespace

KTEST(ramdisk_files, file_writes_and_buffer_reads_meet) {
    ready();
    device_file dev;
    KT_EXPECT_EQ(dev.open(4), 0);
    char* text = static_cast<char*>(kmalloc(6000, gfp_kernel));
    for (int k = 0; k < 6000; ++k) text[k] = char('a' + k % 23);
    loff_t pos = 5000;
    KT_EXPECT_EQ(dev.f.f_ops->write(&dev.f, text, 6000, &pos), 6000);
    KT_EXPECT_EQ(pos, 11000);
    // Bytes 5000..10999 are blocks 4 (from byte 904) to 10 (up to byte 760).
    buffer_head* bh = bread(make_dev(RAMDISK_MAJOR, 4), 5, 1024);
    KT_EXPECT(bh != nullptr);
    if (bh) {
        KT_EXPECT_EQ(memcmp(bh->b_data, text + (5120 - 5000), 1024), 0);
        // And the other way: a block changed through the cache reads back through the file.
        memset(bh->b_data, 'Z', 16);
        mark_buffer_dirty(bh);
        brelse(bh);
    }
    sync_device_buffers(make_dev(RAMDISK_MAJOR, 4), 1);
    char back[32];
    pos = 5120;
    KT_EXPECT_EQ(dev.f.f_ops->read(&dev.f, back, 32, &pos), 32);
    KT_EXPECT_EQ(memcmp(back, "ZZZZZZZZZZZZZZZZ", 16), 0);
    KT_EXPECT_EQ(memcmp(back + 16, text + 120 + 16, 16), 0);

    loff_t size = loff_t(ramdisk_size) * 1024;
    KT_EXPECT_EQ(dev.f.f_ops->llseek(&dev.f, 0, 2), size);
    KT_EXPECT_EQ(dev.f.f_ops->llseek(&dev.f, 1, 2), -EINVAL);
    KT_EXPECT_EQ(dev.f.f_ops->llseek(&dev.f, -1, 0), -EINVAL);
    pos = size - 10;
    ssize_t wrote = dev.f.f_ops->write(&dev.f, text, 100, &pos);
    KT_EXPECT_EQ(wrote, 10);
    pos = size;
    KT_EXPECT_EQ(dev.f.f_ops->write(&dev.f, text, 100, &pos), -ENOSPC);
    kfree(text);
    dev.close();
}
