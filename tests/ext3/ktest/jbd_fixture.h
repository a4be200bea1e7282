// A journal on its own device: RAM disk 1 holds a freshly made log of 1024 blocks of 1024
// bytes, RAM disk 2 the blocks the cases journal. Each case gets a new log and journal.
#pragma once
#include <tavek/ktest.h>
#include <tavek/jbd.h>
#include <tavek/blkdev.h>
#include <tavek/ramdisk.h>
#include <tavek/buffer_head.h>
#include <tavek/fork.h>
#include <tavek/initcalls.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace jbd_test {

inline constexpr dev_t LOG_DEV = make_dev(RAMDISK_MAJOR, 1);
inline constexpr dev_t FS_DEV = make_dev(RAMDISK_MAJOR, 2);
inline constexpr u32 LOG_BLOCKS = 1024;
inline constexpr u32 BS = 1024;

// The journal layer's boot-time start, once for every suite that needs it: a second start
// would make its caches again.
inline void journal_started() {
    // Pid 1 is the init thread's, which has not started yet: kjournald must not take it.
    if (pid_cursor < 1) pid_cursor = 1;
    static bool started = false;
    if (!started) journal_boot_init();
    started = true;
}

inline void layer_ready() {
    if (!blk_size[RAMDISK_MAJOR]) ramdisk_init();
    journal_started();
}

// Log index `index` as it is on the device now.
inline buffer_head* log_block(u32 index) {
    buffer_head* bh = getblk(LOG_DEV, index, BS);
    if (!buffer_uptodate(bh)) {
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
    }
    return bh;
}

inline u32 be_word(buffer_head* bh, u32 offset) {
    return be32_to_cpu(*reinterpret_cast<u32*>(bh->b_data + offset));
}

// A new version-2 log, empty unless a tail is given.
inline void write_log_superblock(u32 incompat = 0, u32 length = LOG_BLOCKS, u32 tail = 0) {
    for (u32 index = 0; index < 16; index++) {
        buffer_head* bh = getblk(LOG_DEV, index, BS);
        memset(bh->b_data, 0, BS);
        if (!index) {
            auto* sb = reinterpret_cast<journal_superblock*>(bh->b_data);
            sb->js_header.lh_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
            sb->js_header.lh_type = cpu_to_be32(LOG_SB_V2);
            sb->js_block_size = cpu_to_be32(BS);
            sb->js_length = cpu_to_be32(length);
            sb->js_tail = cpu_to_be32(tail);
            sb->js_first = cpu_to_be32(1);
            sb->js_tail_tid = cpu_to_be32(1);
            sb->js_incompat = cpu_to_be32(incompat);
        }
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh);
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
        brelse(bh);
    }
}

inline journal* open_journal(ktest_context* kt) {
    layer_ready();
    write_log_superblock();
    journal* j = journal_init_dev(LOG_DEV, FS_DEV, 0, LOG_BLOCKS, int(BS));
    KT_EXPECT(j != nullptr);
    if (j) KT_EXPECT_EQ(journal_load(j), 0);
    return j;
}

// A block of the journalled device, up to date, filled with a byte.
inline buffer_head* fs_block(u32 block, u8 fill) {
    buffer_head* bh = getblk(FS_DEV, block, BS);
    memset(bh->b_data, fill, BS);
    mark_buffer_uptodate(bh, 1);
    return bh;
}

inline void commit_now(journal* j) { log_wait_commit(j, log_start_commit(j, nullptr)); }

// Changes `count` blocks from `first` in one handle and commits.
inline tid_t log_blocks(ktest_context* kt, journal* j, u32 first, u32 count, u8 fill) {
    handle* h = journal_start(j, int(count));
    KT_EXPECT(!IS_ERR(h));
    if (IS_ERR(h)) return 0;
    tid_t tid = h->h_transaction->t_id;
    for (u32 k = 0; k < count; k++) {
        buffer_head* bh = fs_block(first + k, fill);
        KT_EXPECT_EQ(journal_get_write_access(h, bh), 0);
        bh->b_data[0] = char(k);
        KT_EXPECT_EQ(journal_dirty_metadata(h, bh), 0);
        brelse(bh);
    }
    KT_EXPECT_EQ(journal_stop(h), 0);
    commit_now(j);
    return tid;
}

}  // namespace jbd_test
