// cramfs: the two 16 KB read windows through which every byte of every cramfs image is read.
#include <tavek/cramfs_fs.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/string.h>
#include <asm/semaphore.h>

namespace {

constexpr u32 blocks_per_window = CRAMFS_WINDOW / CRAMFS_PAGE;
constexpr u32 empty = 0xffffffffu;

u8 window_data[2][CRAMFS_WINDOW];
u32 window_block[2] = {empty, empty};
super_block* window_sb[2];
int next_window;
semaphore read_lock = SEMAPHORE_INIT(read_lock, 1);

// The device's size in 4 KB blocks, or no limit when its driver keeps no size table.
u32 device_blocks(dev_t dev) {
    int* sizes = blk_size[dev >> 8];
    if (!sizes) return empty;
    return u32(sizes[dev & 0xff]) / 4;
}

}  // namespace

// The read lock's own take and release; their callers pair them.
void cramfs_lock() __no_lock_analysis { down(&read_lock); }
void cramfs_unlock() __no_lock_analysis { up(&read_lock); }

void cramfs_forget(super_block* sb) {
    for (int w = 0; w < 2; ++w)
        if (!sb || window_sb[w] == sb) window_block[w] = empty;
}

bool cramfs_in_image(super_block* sb, u32 offset, u32 length) {
    u32 size = cramfs_sb(sb)->size;
    return offset <= size && length <= size - offset;
}

cramfs_inode cramfs_unpack(const void* record) {
    u32 w[3];
    memcpy(w, record, sizeof w);
    for (u32& x : w) x = be32_to_cpu(x);
    return {w[0] >> 16, w[0] & 0xffff, w[1] >> 8, w[1] & 0xff, w[2] >> 26, w[2] & 0x3ffffff};
}

// A request longer than a window from its offset has no window to answer it: it gets none,
// never bytes from past the window.
extern "C" const void* cramfs_read(super_block* sb, u32 offset, u32 length) {
    if (!length) return nullptr;
    u32 in = offset & (CRAMFS_PAGE - 1);
    if (length > CRAMFS_WINDOW - in) return nullptr;
    u32 block = offset >> 12;
    for (int w = 0; w < 2; ++w) {
        if (window_sb[w] != sb || window_block[w] == empty || window_block[w] > block) continue;
        u32 from = window_block[w];
        if (u64(block - from) * CRAMFS_PAGE + in + length <= CRAMFS_WINDOW)
            return window_data[w] + (block - from) * CRAMFS_PAGE + in;
    }
    u32 limit = device_blocks(sb->sb_dev);
    buffer_head* bhs[blocks_per_window] = {};
    buffer_head* unread[blocks_per_window];
    int n = 0;
    for (u32 k = 0; k < blocks_per_window; ++k) {
        if (block + k < block || block + k >= limit) continue;
        bhs[k] = getblk(sb->sb_dev, block + k, sb->sb_blocksize);
        if (bhs[k] && !buffer_uptodate(bhs[k])) unread[n++] = bhs[k];
    }
    if (n) ll_rw_block(READ, n, unread);
    int w = next_window;
    next_window ^= 1;
    for (u32 k = 0; k < blocks_per_window; ++k) {
        u8* to = window_data[w] + k * CRAMFS_PAGE;
        buffer_head* bh = bhs[k];
        if (bh) wait_on_buffer(bh);
        // A block that could not be had or read is seen as zeros.
        if (bh && buffer_uptodate(bh))
            memcpy(to, bh->b_data, CRAMFS_PAGE);
        else
            memset(to, 0, CRAMFS_PAGE);
        brelse(bh);
    }
    window_block[w] = block;
    window_sb[w] = sb;
    return window_data[w] + in;
}
