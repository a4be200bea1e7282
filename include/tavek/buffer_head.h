// One block of one device held in memory, inside a page: the buffer cache's record, which the
// request layer also carries through its request chains.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/fs.h>

// Describes a cached block and the state bits by which its users coordinate. The small inline
// helpers change b_state and b_count atomically, while the declared functions find, read, dirty,
// write and drop buffers. One record can be linked into a hash chain, an LRU list, its page's
// ring, a request and an inode's list at once, each through its own field. A user takes a
// reference, waits out BH_LOCKED, checks BH_UPTODATE and gives the reference back with brelse.
struct page;
struct inode;

enum : u32 {
    BH_UPTODATE = 0x1,
    BH_DIRTY = 0x2,
    BH_LOCKED = 0x4,
    BH_REQ = 0x8,
    BH_MAPPED = 0x10,
    BH_NEW = 0x20,
    BH_ASYNC = 0x40,
    BH_WAIT_IO = 0x80,
    BH_LAUNDER = 0x100,  // also "submitted": set by submit_bh on every submission
};
// Values for b_list. NR_LRU_LISTS is the number of lists, not a list, so a new list has to go
// before it.
enum : u16 { LRU_CLEAN = 0, LRU_LOCKED = 1, LRU_DIRTY = 2, NR_LRU_LISTS = 3 };

// Marks a buffer head that sits on the reserve list.
constexpr dev_t BH_RESERVE_DEV = 0xffff;

struct buffer_head {
    buffer_head* b_hash_next;
    u32 b_block;
    u16 b_size;
    u16 b_list;
    dev_t b_dev;
    int b_count;  // atomic
    dev_t b_real_dev;
    u32 b_state;  // atomic bits
    u32 b_flush_time;
    buffer_head* b_lru_next;
    buffer_head* b_lru_prev;
    buffer_head* b_page_next;
    // A single link, so a buffer can belong to one request chain at a time.
    buffer_head* b_req_next;
    // Address of the pointer that points at this buffer, either the bucket head or the previous
    // b_hash_next. It allows unhashing without finding the bucket or walking the chain.
    buffer_head** b_hash_pprev;
    char* b_data;
    page* b_page;
    void (*b_end_io)(buffer_head* bh, int uptodate);
    void* b_private;
    u32 b_real_sector;
    wait_queue_head b_wait;
    inode* b_inode;
    // Shared by the inode's buffer and data queues, so a buffer is on at most one of them.
    list_link b_inode_link;
};
// These three checks pin the layout: a field added, widened or moved in a way that shifts b_state
// or b_wait, or changes the total, stops the build.
static_assert(sizeof(buffer_head) == 96);
static_assert(__builtin_offsetof(buffer_head, b_state) == 24);
static_assert(__builtin_offsetof(buffer_head, b_wait) == 72);

inline bool buffer_test(const buffer_head* bh, u32 bits) {
    // With several bits in the mask, one set bit is enough for true. The relaxed load orders no
    // other memory access, so seeing a flag does not by itself order later reads of the data.
    return __atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) & bits;
}
inline bool buffer_uptodate(const buffer_head* bh) { return buffer_test(bh, BH_UPTODATE); }
inline bool buffer_dirty(const buffer_head* bh) { return buffer_test(bh, BH_DIRTY); }
inline bool buffer_locked(const buffer_head* bh) { return buffer_test(bh, BH_LOCKED); }
inline bool buffer_mapped(const buffer_head* bh) { return buffer_test(bh, BH_MAPPED); }
inline bool buffer_new(const buffer_head* bh) { return buffer_test(bh, BH_NEW); }
inline bool buffer_req(const buffer_head* bh) { return buffer_test(bh, BH_REQ); }
inline void buffer_set(buffer_head* bh, u32 bits) { __atomic_fetch_or(&bh->b_state, bits, __ATOMIC_SEQ_CST); }
inline void buffer_clear(buffer_head* bh, u32 bits) { __atomic_fetch_and(&bh->b_state, ~bits, __ATOMIC_SEQ_CST); }
// Set or clear and report whether the bit was set before.
inline bool buffer_test_set(buffer_head* bh, u32 bit) {
    // The old value decides who wins: with state 0x11, the first caller setting BH_LOCKED leaves
    // 0x15 and gets false, so it owns the lock; the next gets true. Testing and setting in two
    // steps would let both win.
    return __atomic_fetch_or(&bh->b_state, bit, __ATOMIC_SEQ_CST) & bit;
}
inline bool buffer_test_clear(buffer_head* bh, u32 bit) {
    // True goes to just one of several racing callers, the one whose call really cleared the bit.
    return __atomic_fetch_and(&bh->b_state, ~bit, __ATOMIC_SEQ_CST) & bit;
}
inline void get_bh(buffer_head* bh) { __atomic_add_fetch(&bh->b_count, 1, __ATOMIC_SEQ_CST); }
// Only lowers the count: no check for zero and no release work, so each call has to match an
// earlier reference.
inline void put_bh(buffer_head* bh) { __atomic_sub_fetch(&bh->b_count, 1, __ATOMIC_SEQ_CST); }
inline void mark_buffer_uptodate(buffer_head* bh, int on) {
    if (on) buffer_set(bh, BH_UPTODATE);
    else buffer_clear(bh, BH_UPTODATE);
}

struct kmem_cache;
struct bdev;

extern "C" {
extern kmem_cache* bh_cachep;
buffer_head* get_hash_table(dev_t dev, u32 block, u32 size);
buffer_head* getblk(dev_t dev, u32 block, u32 size);
buffer_head* bread(dev_t dev, u32 block, u32 size);
void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);
void __mark_buffer_dirty(buffer_head* bh);
void mark_buffer_dirty(buffer_head* bh);
void set_buffer_flushtime(buffer_head* bh);
// end_io has the type of b_end_io, which end_buffer_io_done also fits.
void init_buffer(buffer_head* bh, void (*end_io)(buffer_head*, int), void* private_data);
buffer_head* get_unused_buffer_head(int async);
void put_unused_buffer_head(buffer_head* bh);
void set_bh_page(buffer_head* bh, page* p, unsigned long offset);
void buffer_insert_inode_queue(buffer_head* bh, inode* i);
void buffer_insert_inode_data_queue(buffer_head* bh, inode* i);
int fsync_buffers_list(list_link* list);
void drop_inode_buffer_lists(inode* i);
int inode_buffers_present(inode* i);
void invalidate_bdev(bdev* b, int destroy_dirty);
void __invalidate_buffers(dev_t dev, int destroy_dirty);
int try_to_free_buffers(page* p, u32 gfp_mask);
// The mapping's releasepage first, then the buffers; 1 when the page has none left.
int release_page_buffers(page* p, u32 gfp_mask);
// The default flushpage: drops the buffers from offset on; 1 when done.
int discard_bh_page(page* p, unsigned long offset);
int writeout_one_page(page* p);
int waitfor_one_page(page* p);
int write_dirty_batch(dev_t dev);
void balance_dirty_buffers();
void refile_buffer(buffer_head* bh);
void end_buffer_io_done(buffer_head* bh, int uptodate);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
}

inline void wait_on_buffer(buffer_head* bh) {
    // Skips the call when the lock is already free. Returning gives no claim on the buffer, which
    // another user may lock at once.
    if (buffer_locked(bh)) __wait_on_buffer(bh);
}
inline void brelse(buffer_head* bh) {
    // Accepting null lets error paths release a buffer they may never have obtained.
    if (bh) __brelse(bh);
}
inline void bforget(buffer_head* bh) {
    if (bh) __bforget(bh);
}
