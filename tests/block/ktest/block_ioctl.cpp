// The generic block ioctls and run-time partitions on a test disk of one unit with four
// minors; user-memory arguments are kernel addresses, as a kernel caller passes them.
#include "tests/block/ktest/block_fixture.h"
#include <tavek/errno.h>
#include <tavek/block_dev.h>
#include <tavek/sched.h>

using namespace block_test;

namespace {

// Checks blk_ioctl by passing it kernel pointers cast to unsigned long, then comparing both the
// return code and what lands behind the pointer. disk_setup registers a static one-unit disk whose
// tables the partition test reads back directly, and add wraps the two nested structures that a
// partition request needs. A test that registers the disk must call del_gendisk before it ends,
// since the next disk_setup clears the same record. The elevator tests use the fixture's queue
// instead, between setup and teardown. Global tables and marks that a test changes are put back
// within it.
disk_partition parts[256];
// Indexed by minor and counted in KB, unlike parts, which counts 512-byte sectors.
int sizes[256];
gendisk disk;

// The shift of 2 maps minors 0 to 3 to unit 0 and minor 4 to unit 1, which does not exist. Entry 0
// is the whole disk of 2000 sectors; the others start with length 0, the same state a deleted
// partition is left in. The disk must not still be registered here, or a live record would be
// wiped.
void disk_setup() {
    memset(parts, 0, sizeof parts);
    memset(sizes, 0, sizeof sizes);
    disk = {};
    disk.major = TEST_MAJOR;
    disk.major_name = "tst";
    disk.minor_shift = 2;
    disk.max_partitions = 4;
    disk.partitions = parts;
    disk.sizes = sizes;
    disk.unit_count = 1;
    parts[0] = {0, 2000, nullptr};
    add_gendisk(&disk);
}

// Takes start and length in bytes. The descriptor's address travels as a u32, so this works only
// where kernel addresses fit 32 bits.
int add(int pno, s64 start, s64 length, dev_t dev = TEST_DEV) {
    blk_partition_desc desc = {};
    desc.start = start;
    desc.length = length;
    desc.pno = pno;
    blk_partition_request request = {BLK_PART_ADD, 0, int(sizeof desc), u32(uintptr_t(&desc))};
    return blk_ioctl(dev, BLK_PARTITION, reinterpret_cast<unsigned long>(&request));
}

}  // namespace

KTEST(block_ioctl, sizes_and_the_eight_byte_answer) {
    // Starts at -1 so that the 0 expected below must have been written by the ioctl.
    long sectors = -1;
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_SIZE, reinterpret_cast<unsigned long>(&sectors)), 0);
    KT_EXPECT_EQ(sectors, 0);  // no disk record: 0 sectors, no error
    disk_setup();
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_SIZE, reinterpret_cast<unsigned long>(&sectors)), 0);
    KT_EXPECT_EQ(sectors, 2000);
    u8 out[16];
    // The answer goes 4 bytes into a patterned buffer: bytes 4 to 11 take it, and the 4 bytes on
    // either side must keep 0xa5. A write wider than 8 bytes would lower the count checked at the
    // end.
    memset(out, 0xa5, sizeof out);
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_SIZE64, reinterpret_cast<unsigned long>(out + 4)), 0);
    u64 bytes;
    // Copied out bytewise because out + 4 need not be aligned for a u64.
    memcpy(&bytes, out + 4, 8);
    KT_EXPECT_EQ(bytes, 2000ull * 512);
    int untouched = 0;
    const int outside[] = {0, 1, 2, 3, 12, 13, 14, 15};
    for (int k : outside) untouched += out[k] == 0xa5;
    KT_EXPECT_EQ(untouched, 8);
    del_gendisk(&disk);
    KT_EXPECT(get_gendisk(TEST_DEV) == nullptr);
}

KTEST(block_ioctl, readahead_and_block_size_bounds) {
    // 256 is refused and 255 accepted, so 255 is the largest read-ahead.
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_SET_READAHEAD, 256), -EINVAL);
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_SET_READAHEAD, 255), 0);
    long ra = 0;
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_READAHEAD, reinterpret_cast<unsigned long>(&ra)), 0);
    KT_EXPECT_EQ(ra, 255);
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_READAHEAD, 0), -EINVAL);
    // The 255 stored above sits in a global table and would outlive the test.
    read_ahead[TEST_MAJOR] = 0;
    // 1536 is no power of two, and 256 is smaller than a 512-byte sector.
    const int refused[] = {1536, 8192, 256, 0};
    for (int size : refused) {
        int value = size;
        KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_SET_BLOCK_SIZE, reinterpret_cast<unsigned long>(&value)),
                     -EINVAL);
    }
    // The refused sizes must have left no trace: the block size still reads 1024.
    int bs = 0, ss = 0;
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_BLOCK_SIZE, reinterpret_cast<unsigned long>(&bs)), 0);
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_SECTOR_SIZE, reinterpret_cast<unsigned long>(&ss)), 0);
    KT_EXPECT_EQ(bs, 1024);
    KT_EXPECT_EQ(ss, 512);
    KT_EXPECT_EQ(blk_ioctl(0, BLK_GET_BLOCK_SIZE, reinterpret_cast<unsigned long>(&bs)), -EINVAL);
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, 0x1234, 0), -EINVAL);
}

KTEST(block_ioctl, last_block_of_huge_devices_saturates) {
    static int huge[256], small_blocks[256];
    // 0x7fffffff KB make twice as many 512-byte blocks, 0xfffffffe, which just fits 32 bits.
    huge[0] = 0x7fffffff;
    small_blocks[0] = 512;
    blk_size[TEST_MAJOR] = huge;
    blksize_size[TEST_MAJOR] = small_blocks;
    KT_EXPECT_EQ(blkdev_max_block(TEST_DEV), 0xfffffffeu);
    huge[0] = -2;  // 0xfffffffe KB: twice as many 512-byte blocks do not fit 32 bits
    KT_EXPECT_EQ(blkdev_max_block(TEST_DEV), 0xffffffffu);
    huge[0] = 0x7fffffff;
    // With 4 KB blocks, 0x7fffffff / 4 is 0x1fffffff with 3 KB left over; the partial block counts
    // as one more, giving 0x20000000.
    small_blocks[0] = 4096;
    KT_EXPECT_EQ(blkdev_max_block(TEST_DEV), 0x7fffffffu / 4 + 1);
    // With no size table the answer is the largest u32, the same as for a saturated size.
    blk_size[TEST_MAJOR] = nullptr;
    blksize_size[TEST_MAJOR] = nullptr;
    KT_EXPECT_EQ(blkdev_max_block(TEST_DEV), 0xffffffffu);
    KT_EXPECT_EQ(blk_ioctl(make_dev(255, 0), BLK_GET_READONLY, 0), -EINVAL);
}

KTEST(block_ioctl, read_only_marks) {
    int flag = 1, got = 0;
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_SET_READONLY, reinterpret_cast<unsigned long>(&flag)), 0);
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_READONLY, reinterpret_cast<unsigned long>(&got)), 0);
    KT_EXPECT_EQ(got, 1);
    // The mark belongs to one minor: setting it on minor 0 leaves minor 1 writable.
    KT_EXPECT_EQ(is_read_only(make_dev(TEST_MAJOR, 1)), 0);
    // Left set, the mark would make ll_rw_block refuse later writes to TEST_DEV.
    set_device_ro(TEST_DEV, 0);
    KT_EXPECT_EQ(is_read_only(TEST_DEV), 0);
    set_device_ro(make_dev(255, 7), 1);  // no row for major 255: nothing happens
    KT_EXPECT_EQ(is_read_only(make_dev(255, 7)), 0);
}

KTEST(block_ioctl, elevator_settings) {
    setup();
    int id = queue()->elevator.queue_id;
    // No expected value is -1, so each field checked below must have been filled in by the ioctl.
    elevator_ioctl_arg arg = {-1, -1, -1, -1};
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_GET_ELEVATOR, reinterpret_cast<unsigned long>(&arg)), 0);
    KT_EXPECT_EQ(arg.queue_id, queue()->elevator.queue_id);
    KT_EXPECT_EQ(arg.read_latency, 2048);
    KT_EXPECT_EQ(arg.write_latency, 8192);
    KT_EXPECT_EQ(arg.max_bomb_segments, 0);
    // Only write_latency is out of range: the same argument is accepted once it becomes 200. The
    // 99 in queue_id is ignored, as the final check against id shows.
    arg = {99, 100, -1, 7};
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_SET_ELEVATOR, reinterpret_cast<unsigned long>(&arg)), -EINVAL);
    arg.write_latency = 200;
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_SET_ELEVATOR, reinterpret_cast<unsigned long>(&arg)), 0);
    KT_EXPECT_EQ(queue()->elevator.read_latency, 100);
    KT_EXPECT_EQ(queue()->elevator.write_latency, 200);
    KT_EXPECT_EQ(queue()->elevator.queue_id, id);
    teardown(kt);
}

// The elevator belongs to the major's queue, shared by every disk behind it: an ordinary
// opener of one of them may read its settings but not change them.
KTEST(block_ioctl, elevator_set_needs_the_administrator) {
    setup();
    // Latencies of 1 differ from the defaults 2048 and 8192, so a set that went through despite
    // the error would show in the last checks.
    elevator_ioctl_arg arg = {0, 1, 1, 0};
    unsigned long caps = current->caps_effective;
    current->caps_effective = 0;
    long as_user = blk_ioctl(TEST_DEV, BLK_SET_ELEVATOR, reinterpret_cast<unsigned long>(&arg));
    long read_as_user = blk_ioctl(TEST_DEV, BLK_GET_ELEVATOR, reinterpret_cast<unsigned long>(&arg));
    // Restored before the checks and teardown, so that only the two ioctls run without
    // capabilities.
    current->caps_effective = caps;
    KT_EXPECT_EQ(as_user, -EACCES);
    KT_EXPECT_EQ(read_as_user, 0);
    KT_EXPECT_EQ(queue()->elevator.read_latency, 2048);
    KT_EXPECT_EQ(queue()->elevator.write_latency, 8192);
    teardown(kt);
}

KTEST(block_ioctl, partitions_added_and_removed) {
    disk_setup();
    // The rows run in order on one disk, so later results depend on the first two. Those occupy
    // sectors 0 to 99 and 100 to 149, which is why a start at sector 149 collides while one at 100
    // does not.
    struct row {
        int pno;
        s64 start, length;
        int want;
    } rows[] = {
        {1, 0, 100 * 512, 0},
        {2, 100 * 512, 50 * 512, 0},         // touches partition 1 only at its end
        {3, 149 * 512, 10 * 512, -EBUSY},    // one sector over partition 2
        {2, 300 * 512, 10 * 512, -EBUSY},    // number in use
        {0, 400 * 512, 10 * 512, -EINVAL},
        {4, 400 * 512, 10 * 512, -EINVAL},   // equal to max_partitions
        {3, s64(1) << 40, 512, -EINVAL},     // start past 32 bits of sectors
        {3, -512, 512, -EINVAL},
    };
    for (const row& r : rows) KT_EXPECT_EQ(add(r.pno, r.start, r.length), r.want);
    KT_EXPECT_EQ(parts[2].start_sector, 100u);
    KT_EXPECT_EQ(parts[2].sector_count, 50u);
    // 50 sectors of 512 bytes are 25 KB.
    KT_EXPECT_EQ(sizes[2], 25);
    // Partition 1 already exists, yet neither call answers -EBUSY: the device is judged before the
    // partition number.
    KT_EXPECT_EQ(add(1, 500 * 512, 512, make_dev(TEST_MAJOR, 1)), -EINVAL);  // not a whole unit
    KT_EXPECT_EQ(add(1, 500 * 512, 512, make_dev(TEST_MAJOR, 4)), -ENXIO);   // no such unit

    blk_partition_desc desc = {};
    // A delete is given only the number; start and length stay 0. Repeating the same request finds
    // the partition gone and answers -ENXIO.
    desc.pno = 2;
    blk_partition_request request = {BLK_PART_DELETE, 0, int(sizeof desc), u32(uintptr_t(&desc))};
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_PARTITION, reinterpret_cast<unsigned long>(&request)), 0);
    KT_EXPECT_EQ(parts[2].sector_count, 0u);
    KT_EXPECT_EQ(sizes[2], 0);
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_PARTITION, reinterpret_cast<unsigned long>(&request)), -ENXIO);
    // Partition 2 is still absent, so -EINVAL in place of -ENXIO shows that the length is checked
    // before the partition is looked up.
    request.datalen = 151;
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_PARTITION, reinterpret_cast<unsigned long>(&request)), -EINVAL);
    // The length is right again, so this refusal is due to the operation code 3.
    request = {3, 0, int(sizeof desc), u32(uintptr_t(&desc))};
    KT_EXPECT_EQ(blk_ioctl(TEST_DEV, BLK_PARTITION, reinterpret_cast<unsigned long>(&request)), -EINVAL);
    del_gendisk(&disk);
}
