// RAM disks: zeros where nothing was written, data kept in the disk's own pages, transfers
// past the end refused, the size ioctls, and the initial RAM disk's absence.
#include "tests/ramdisk/ktest/ramdisk_fixture.h"
#include <tavek/block_dev.h>
#include <tavek/inode.h>
#include <tavek/errno.h>
#include <asm/setup.h>

// Needs "ramdisk_blocksize=3000 ramdisk_size=0x800".
KTEST_OWN_BOOT(ramdisk_options);

using namespace ramdisk_test;

KTEST(ramdisk, unwritten_blocks_read_as_zeros) {
    ready();
    char* data = static_cast<char*>(kmalloc(4096, gfp_kernel));
    // The non-zero fill proves that the zeros come from the transfer and not from a buffer that
    // was already clear.
    memset(data, 0x5a, 4096);
    KT_EXPECT_EQ(transfer(READ, 3, 40960, data, 4096), 1);
    int nonzero = 0;
    for (int k = 0; k < 4096; ++k) nonzero += data[k] != 0;
    KT_EXPECT_EQ(nonzero, 0);
    kfree(data);
}

// Writes a pattern and reads it back through a second buffer. The 2048 bytes from offset 3072 end
// at 5120, so 1024 bytes fall in each of two 4096-byte pages.
KTEST(ramdisk, written_data_reads_back_across_pages) {
    ready();
    char* out = static_cast<char*>(kmalloc(2048, gfp_kernel));
    char* in = static_cast<char*>(kmalloc(2048, gfp_kernel));
    for (int k = 0; k < 2048; ++k) out[k] = char(k * 7 + 1);
    // 3 KB into the disk: the transfer straddles the first and second page.
    KT_EXPECT_EQ(transfer(WRITE, 2, 3072, out, 2048), 1);
    // Cleared so that a read that moves nothing cannot pass the comparison.
    memset(in, 0, 2048);
    KT_EXPECT_EQ(transfer(READ, 2, 3072, in, 2048), 1);
    KT_EXPECT_EQ(memcmp(in, out, 2048), 0);
    // The neighbours on either side are untouched.
    KT_EXPECT_EQ(transfer(READ, 2, 2048, in, 1024), 1);
    int nonzero = 0;
    for (int k = 0; k < 1024; ++k) nonzero += in[k] != 0;
    KT_EXPECT_EQ(nonzero, 0);
    kfree(in);
    kfree(out);
}

KTEST(ramdisk, past_the_end_fails_and_is_marked_clean) {
    ready();
    char* data = static_cast<char*>(kmalloc(1024, gfp_kernel));
    // ramdisk_size counts kilobytes, so the end is converted to bytes in 64 bits.
    u64 end = u64(ramdisk_size) * 1024;
    // Half of this transfer would fit, but it is refused as a whole; the next one ends exactly at
    // the last byte and succeeds.
    KT_EXPECT_EQ(transfer(WRITE, 0, end - 512, data, 1024), 0);
    KT_EXPECT_EQ(transfer(READ, 0, end - 1024, data, 1024), 1);
    KT_EXPECT_EQ(transfer(READ, 16, 0, data, 1024), 0);  // no such disk
    kfree(data);
}

KTEST(ramdisk, size_ioctls) {
    ready();
    inode node = {};
    node.i_rdev = make_dev(RAMDISK_MAJOR, 0);
    long sectors = 0;
    KT_EXPECT_EQ(ramdisk_ioctl(&node, nullptr, BLK_GET_SIZE, reinterpret_cast<unsigned long>(&sectors)), 0);
    // BLK_GET_SIZE counts 512-byte sectors, two for each kilobyte.
    KT_EXPECT_EQ(sectors, long(ramdisk_size) * 2);
    KT_EXPECT_EQ(ramdisk_ioctl(&node, nullptr, BLK_GET_SIZE, 0), -EINVAL);
    u8 out[16];
    memset(out, 0xa5, sizeof out);
    // The 8-byte answer belongs in bytes 4 to 11; bytes 3 and 12 keep their 0xa5 only if nothing
    // wider is stored.
    KT_EXPECT_EQ(ramdisk_ioctl(&node, nullptr, BLK_GET_SIZE64, reinterpret_cast<unsigned long>(out + 4)), 0);
    u64 bytes;
    memcpy(&bytes, out + 4, 8);
    KT_EXPECT_EQ(bytes, u64(ramdisk_size) * 1024);
    KT_EXPECT(out[3] == 0xa5 && out[12] == 0xa5);
    int ss = 0;
    KT_EXPECT_EQ(ramdisk_ioctl(&node, nullptr, BLK_GET_SECTOR_SIZE, reinterpret_cast<unsigned long>(&ss)), 0);
    KT_EXPECT_EQ(ss, ramdisk_blocksize);
    KT_EXPECT_EQ(ramdisk_ioctl(&node, nullptr, 0x1234, 0), -EINVAL);
    // The command and pointer that worked above now fail, because the device number no longer
    // names a RAM disk.
    node.i_rdev = 0;
    KT_EXPECT_EQ(ramdisk_ioctl(&node, nullptr, BLK_GET_SIZE, reinterpret_cast<unsigned long>(&sectors)), -EINVAL);
}

KTEST(ramdisk, minors_past_the_disks) {
    ready();
    inode node = {};
    node.i_rdev = make_dev(RAMDISK_MAJOR, 16);
    KT_EXPECT_EQ(ramdisk_open(&node, nullptr), -ENXIO);
    // With an image loaded this minor could be opened, so its absence is checked only when there
    // is none.
    if (!initrd_image_start) {
        node.i_rdev = make_dev(RAMDISK_MAJOR, INITRD_MINOR);
        KT_EXPECT_EQ(ramdisk_open(&node, nullptr), -ENODEV);
    }
}

KTEST(ramdisk_options, bad_blocksize_reverts_to_1024) {
    ready();
    KT_EXPECT_EQ(ramdisk_blocksize, 1024);
    // The option's 0x800 is hexadecimal for 2048, and it is kept although the block size given
    // beside it is replaced.
    KT_EXPECT_EQ(ramdisk_size, 2048);
    KT_EXPECT_EQ(blk_size[RAMDISK_MAJOR][5], 2048);
    KT_EXPECT_EQ(hardsect_size[RAMDISK_MAJOR][5], 1024);
}
