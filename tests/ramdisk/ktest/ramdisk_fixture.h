// RAM disks for tests: the driver started once, and direct transfers through a private
// buffer whose page is not the disk's storage, so they read what the disk really holds.
#pragma once
#include <tavek/ktest.h>
#include <tavek/ramdisk.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/mm.h>

namespace ramdisk_test {

inline void ready() {
    if (!blk_size[RAMDISK_MAJOR]) ramdisk_init();
}

inline int last_result;
inline void note_end(buffer_head* bh, int uptodate) {
    last_result = uptodate;
    buffer_clear(bh, BH_LOCKED);
}

// Moves `bytes` at byte `offset` of RAM disk `minor` to or from `data`; the completion flag.
inline int transfer(int direction, int minor, u64 offset, char* data, u32 bytes) {
    buffer_head bh = {};
    init_waitqueue_head(&bh.b_wait);
    bh.b_dev = bh.b_real_dev = make_dev(RAMDISK_MAJOR, minor);
    bh.b_real_sector = u32(offset >> 9);
    bh.b_size = u16(bytes);
    bh.b_data = data;
    bh.b_page = virt_to_page(data);
    bh.b_state = BH_LOCKED | BH_MAPPED | (direction == WRITE ? BH_DIRTY : 0);
    bh.b_end_io = note_end;
    last_result = -1;
    generic_make_request(direction, &bh);
    return last_result;
}

}  // namespace ramdisk_test
