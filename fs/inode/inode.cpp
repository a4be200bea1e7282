// The inode cache: inodes found by (super block, number) through a hash sized to memory,
// kept on one list by their state, and freed at their last reference when nothing keeps them.
#include "inode_internal.h"
#include "fs/boot_hash.h"
#include <tavek/super.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/keventd.h>
#include <tavek/kernel.h>
#include <tavek/block_dev.h>
#include <tavek/chrdev.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <tavek/init.h>
#include <tavek/time.h>

extern "C" {
constinit inodes_stat_t inodes_stat = {};
constinit list_link inode_in_use = LIST_HEAD_INIT(inode_in_use);
// Holds unreferenced inodes that are neither dirty nor locked. nr_idle counts more than this list,
// since a dirty inode at zero references stays on its other list.
constinit list_link inode_idle = LIST_HEAD_INIT(inode_idle);
constinit list_link anon_inode_chain = LIST_HEAD_INIT(anon_inode_chain);
constinit kmem_cache* inode_cachep = nullptr;
}

namespace {

constinit list_link* inode_hashtable = nullptr;
constinit u32 i_hash_mask = 0;
constinit u32 i_hash_shift = 0;
constinit u32 last_anon_ino = 0;
// The next number iunique will try, shared by all super blocks.
constinit u32 last_unique_ino = 0;

constexpr address_space_operations empty_aops = {};
constexpr inode_operations empty_iops = {};
constexpr file_operations empty_fops = {};

// Runs when the slab object is first built, not at each allocation. An inode must therefore go
// back to the cache with its lists empty and its semaphores free, as the next user gets them as
// they are.
void inode_init_once(void* object, kmem_cache*, unsigned long flags) {
    if ((flags & (slab_ctor_constructor | 0x4)) != slab_ctor_constructor) return;
    auto* i = static_cast<inode*>(object);
    memset(i, 0, sizeof *i);
    list_init(&i->i_hash_link);
    list_init(&i->i_list_link);
    list_init(&i->i_dentries);
    list_init(&i->i_dirty_buffers);
    list_init(&i->i_dirty_data_buffers);
    list_init(&i->i_devices_link);
    list_init(&i->i_data.clean_pages);
    list_init(&i->i_data.dirty_pages);
    list_init(&i->i_data.io_pages);
    sema_init(&i->i_content_sem, 1);
    sema_init(&i->i_dirop_sem, 1);
    init_waitqueue_head(&i->i_wait);
}

// Resets what an earlier user of the slab object may have left. The empty tables let callers test
// a single operation without testing the table pointer, as bmap does. A link count of 1 keeps
// iput_final from treating a fresh inode as deleted.
void clean_inode(inode* i) {
    memset(&i->i_fs_info, 0, sizeof i->i_fs_info);
    i->i_is_socket = 0;
    i->i_ops = &empty_iops;
    i->i_fops = &empty_fops;
    i->i_nlink = 1;
    i->i_writecount = 0;
    i->i_size = 0;
    i->i_blocks = 0;
    i->i_generation = 0;
    i->i_dquot[0] = i->i_dquot[1] = nullptr;
    i->i_pipe = nullptr;
    i->i_bdev = nullptr;
    i->i_cdev = nullptr;
    i->i_data.a_ops = &empty_aops;
    i->i_data.host = i;
    i->i_data.gfp_mask = gfp_highuser;
    i->i_mapping = &i->i_data;
}

inode* alloc_inode() { return static_cast<inode*>(kmem_cache_alloc(inode_cachep, gfp_kernel)); }

inode* find_inode(super_block* sb, unsigned long ino, list_link* head, inode_match match,
                  void* opaque) {
    list_for_each(l, head) {
        inode* i = list_entry(l, inode, i_hash_link);
        if (i->i_ino != ino || i->i_sb != sb) continue;
        // Lets a file system tell apart inodes that share a number; a null match accepts the first
        // one.
        if (match && !match(i, ino, opaque)) continue;
        return i;
    }
    return nullptr;
}

void inode_get_ref(inode* i) {
    // The old count tells whether the inode was idle. Going from 0 to 1 takes it out of nr_idle in
    // every case, but a dirty or locked inode stays on the list it is on.
    if (__atomic_fetch_add(&i->i_count, 1, __ATOMIC_SEQ_CST) == 0) {
        if (!(i->i_state & (INODE_DIRTY | INODE_LOCKED))) list_move(&i->i_list_link, &inode_in_use);
        inodes_stat.nr_idle--;
    }
}

inode* get_new_inode(super_block* sb, unsigned long ino, list_link* head, inode_match match,
                     void* opaque) {
    inode* i = alloc_inode();
    if (!i) return nullptr;
    // The allocation may have slept: another task may have read the same inode meanwhile.
    if (inode* old = find_inode(sb, ino, head, match, opaque)) {
        inode_get_ref(old);
        // The spare was never filled in, so it goes back in its constructed state.
        kmem_cache_free(inode_cachep, i);
        wait_on_inode(old);
        return old;
    }
    inodes_stat.nr_inodes++;
    list_add(&i->i_list_link, &inode_in_use);
    // The inode is hashed before it is read, so a second iget4 for the same number finds it and
    // sleeps on INODE_LOCKED instead of reading it twice.
    list_add(&i->i_hash_link, head);
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_blkbits = sb->sb_blocksize_bits;
    i->i_ino = ino;
    i->i_flags = 0;
    i->i_count = 1;
    i->i_state = INODE_LOCKED;
    clean_inode(i);
    // read_inode2 wins when both exist, because only it receives opaque.
    if (sb->sb_op && sb->sb_op->read_inode2)
        sb->sb_op->read_inode2(i, opaque);
    else if (sb->sb_op && sb->sb_op->read_inode)
        sb->sb_op->read_inode(i);
    // Only the lock bit is cleared, so a dirty mark set while reading survives. The wake-up has to
    // come after it, or the sleepers would see the lock still held and sleep again.
    i->i_state &= ~INODE_LOCKED;
    wake_up_all(&i->i_wait);
    return i;
}

// Takes the inode off its list and frees it once it has no links or its file system goes.
void iput_final(inode* i) {
    // An inode from get_empty_inode has no super block, so op may be null.
    const super_operations* op = i->i_sb ? i->i_sb->sb_op : nullptr;
    if (!i->i_nlink) {
        // Unhashing comes before anything that can sleep, so no lookup can find an inode on its
        // way out.
        list_del(&i->i_hash_link);
        list_del(&i->i_list_link);
        i->i_state |= INODE_FREEING;
        inodes_stat.nr_inodes--;
        if (inode_has_pages(i)) truncate_inode_pages(&i->i_data, 0);
        if (op && op->delete_inode)
            op->delete_inode(i);
        else
            clear_inode(i);
        // delete_inode has to end in clear_inode, which leaves the state at exactly INODE_CLEARED;
        // one that skips it stops here.
        if (i->i_state != INODE_CLEARED) BUG();
        destroy_inode(i);
        return;
    }
    // A hashed inode with links stays cached while its file system is active, ready for the next
    // iget4. One that was never hashed cannot be found again and is freed below.
    if (!list_empty(&i->i_hash_link)) {
        if (!(i->i_state & (INODE_DIRTY | INODE_LOCKED))) list_move(&i->i_list_link, &inode_idle);
        inodes_stat.nr_idle++;
        if (!i->i_sb || (i->i_sb->sb_flags & SB_ACTIVE)) return;
        // The file system is going away: nothing will find this inode again.
        write_inode_now(i, 1);
        // Takes back the count added above, since this inode is freed rather than left idle.
        inodes_stat.nr_idle--;
        list_del(&i->i_hash_link);
    }
    list_del(&i->i_list_link);
    i->i_state |= INODE_FREEING;
    inodes_stat.nr_inodes--;
    if (inode_has_pages(i)) truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);
    destroy_inode(i);
}

void sync_idle_inodes_run(void*);
constinit task_queue_entry sync_idle_entry = {{nullptr, nullptr}, 0, sync_idle_inodes_run, nullptr};


}  // namespace

list_link* inode_hash_chain(super_block* sb, unsigned long ino) {
    // The address is divided by 32 to drop low bits that vary little, and the high bits are folded
    // in before masking. With ino 100, sb/32 at 5000, shift 10 and mask 1023: 5100 + 4 = 5104,
    // which gives chain 1008.
    u32 h = u32(ino) + u32((unsigned long)sb / 32);
    return &inode_hashtable[(h + (h >> i_hash_shift)) & i_hash_mask];
}

void wait_on_inode(inode* i) {
    if (!(i->i_state & INODE_LOCKED)) return;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&i->i_wait, &wait);
    for (;;) {
        // The state is set before the test. A wake-up between the test and schedule then makes the
        // task runnable again instead of being lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!(i->i_state & INODE_LOCKED)) break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&i->i_wait, &wait);
}

void destroy_inode(inode* i) {
    // The constructor does not run again on reuse, so a leftover buffer would turn up in another
    // file's list.
    if (inode_buffers_present(i)) BUG();
    kmem_cache_free(inode_cachep, i);
}

// The caller has already unhashed the inodes, set INODE_FREEING, which clear_inode insists on, and
// corrected nr_idle. Pages go first because clear_inode stops on any that remain.
void dispose_inode_list(list_link* head) {
    while (!list_empty(head)) {
        inode* i = list_entry(head->next, inode, i_list_link);
        list_del(&i->i_list_link);
        if (inode_has_pages(i)) truncate_inode_pages(&i->i_data, 0);
        clear_inode(i);
        destroy_inode(i);
        inodes_stat.nr_inodes--;
    }
}

namespace {
void sync_idle_inodes_run(void*) {
    // The idle count at the start is the budget for all super blocks together, so inodes dirtied
    // again meanwhile cannot keep this running.
    int n = inodes_stat.nr_idle;
    list_for_each(l, &super_blocks) {
        super_block* sb = list_entry(l, super_block, sb_list);
        bool again = true;
        while (n && again) {
            again = false;
            for (list_link* p = sb->sb_dirty.prev; p != &sb->sb_dirty; p = p->prev) {
                inode* i = list_entry(p, inode, i_list_link);
                if (i->i_count) continue;
                // Writing moves the inode to another list and may sleep, so p is no longer good;
                // the scan starts again from the tail.
                sync_one_inode(i, 0);
                --n;
                again = true;
                break;
            }
        }
    }
}
}  // namespace

extern "C" {

void __init inode_init(unsigned long mempages) {
    boot_hash h = boot_hash_alloc((mempages / 4) * 8, "Failed to allocate inode hash table\n");
    // The mask and the shift both need a power of two: 16384 entries give mask 16383 and shift 14.
    i_hash_mask = h.entries - 1;
    i_hash_shift = __builtin_ctz(h.entries);
    printk("<6>Inode cache hash table entries: %d (order: %ld, %ld bytes)\n", int(h.entries),
           long(h.order), long(4096u << h.order));
    inode_hashtable = h.table;
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, slab_hwcache_align,
                                     inode_init_once, nullptr);
    if (!inode_cachep) panic("cannot create inode slab cache");
}

// Gives an inode with no super block and no hash entry, so the last iput frees it unless
// insert_inode_hash is called. Nothing has to be read, so it starts unlocked. Returns null when
// memory is short.
inode* get_empty_inode() {
    inode* i = alloc_inode();
    if (!i) return nullptr;
    inodes_stat.nr_inodes++;
    list_add(&i->i_list_link, &inode_in_use);
    i->i_sb = nullptr;
    i->i_dev = 0;
    i->i_blkbits = 0;
    i->i_ino = ++last_anon_ino;
    i->i_flags = 0;
    i->i_count = 1;
    i->i_state = 0;
    clean_inode(i);
    return i;
}

inode* iget4(super_block* sb, unsigned long ino, inode_match match, void* opaque) {
    list_link* head = inode_hash_chain(sb, ino);
    if (inode* i = find_inode(sb, ino, head, match, opaque)) {
        // The reference is taken before the wait, so the inode cannot be freed while this task
        // sleeps.
        inode_get_ref(i);
        wait_on_inode(i);
        return i;
    }
    return get_new_inode(sb, ino, head, match, opaque);
}

inode* igrab(inode* i) {
    // An inode being freed cannot be revived, so the caller has to handle null.
    if (i->i_state & INODE_FREEING) return nullptr;
    inode_get_ref(i);
    wait_on_inode(i);
    return i;
}

u32 iunique(super_block* sb, u32 max_reserved) {
    for (;;) {
        // Also handles wrap-around: with max_reserved 16 the first candidate is 17, and after
        // 0xffffffff the counter returns to 0 and is lifted to 17 again. Only inodes in the cache
        // are checked, not numbers in use on disk.
        if (last_unique_ino <= max_reserved) last_unique_ino = max_reserved + 1;
        u32 candidate = last_unique_ino++;
        if (!find_inode(sb, candidate, inode_hash_chain(sb, candidate), nullptr, nullptr))
            return candidate;
    }
}

void insert_inode_hash(inode* i) {
    // Inodes without a super block share one chain. Being hashed, they then go idle at their last
    // iput instead of being freed.
    list_link* head = i->i_sb ? inode_hash_chain(i->i_sb, i->i_ino) : &anon_inode_chain;
    list_add(&i->i_hash_link, head);
}

void remove_inode_hash(inode* i) { list_del(&i->i_hash_link); }

void iput(inode* i) {
    if (!i) return;
    if (i->i_state == INODE_CLEARED) BUG();
    // put_inode runs on every iput, not just the last, and before the count drops, so the file
    // system still sees a referenced inode.
    if (i->i_sb && i->i_sb->sb_op && i->i_sb->sb_op->put_inode) i->i_sb->sb_op->put_inode(i);
    if (__atomic_sub_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST)) return;
    iput_final(i);
}

void clear_inode(inode* i) {
    if (inode_buffers_present(i)) BUG();  // the buffer cache would drop them here
    // These checks hold callers to the order: mark INODE_FREEING, drop the pages, then clear once.
    if (i->i_data.nr_pages) BUG();
    if (!(i->i_state & INODE_FREEING)) BUG();
    if (i->i_state & INODE_CLEARED) BUG();
    wait_on_inode(i);
    if (i->i_sb && i->i_sb->sb_op && i->i_sb->sb_op->clear_inode) i->i_sb->sb_op->clear_inode(i);
    // A device node still bound to its block device leaves the record's list; the record
    // belongs to its openers, not to the node.
    if (i->i_bdev) bdev_detach_inode(i);
    if (i->i_cdev) {
        cdput(i->i_cdev);
        i->i_cdev = nullptr;
    }
    // Assigned rather than or-ed in, because iput and iput_final compare the whole state with
    // INODE_CLEARED.
    i->i_state = INODE_CLEARED;
}

void force_delete(inode* i) {
    // With a single reference left, a zero link count sends the coming iput down the deleting
    // path. Other holders make this a no-op.
    if (i->i_count == 1) i->i_nlink = 0;
}

int bmap(inode* i, int block) {
    // Goes through i_mapping, which need not be the inode's own i_data. Without an operation the
    // answer is 0.
    if (i->i_mapping->a_ops->bmap) return i->i_mapping->a_ops->bmap(i->i_mapping, block);
    return 0;
}

void update_atime(inode* i) {
    time_t now = xtime.tv_sec;
    // Repeated reads within one second stop here and do not dirty the inode again.
    if (i->i_atime == now) return;
    if (i->i_flags & INODE_FLAG_NOATIME) return;
    if (super_block* sb = i->i_sb) {
        if (sb->sb_flags & (SB_NOATIME | SB_RDONLY)) return;
        if ((sb->sb_flags & SB_NODIRATIME) && S_ISDIR(i->i_mode)) return;
    }
    i->i_atime = now;
    __mark_inode_dirty(i, INODE_DIRTY_SYNC);
}

// Takes up to count inodes from the tail of the idle list; a count of 0 never equals taken, so the
// whole list is scanned.
void prune_icache(int count) {
    list_link freeable = LIST_HEAD_INIT(freeable);
    int taken = 0;
    for (list_link* p = inode_idle.prev; p != &inode_idle;) {
        inode* i = list_entry(p, inode, i_list_link);
        // The step comes before the move, which would otherwise carry the walk over to freeable.
        p = p->prev;
        // A failed write-back nobody opened the file to hear of does not pin the inode.
        if ((i->i_state & ~INODE_WRITE_ERROR) || inode_has_pages(i) || inode_buffers_present(i) ||
            i->i_count)
            continue;
        list_del(&i->i_hash_link);
        list_move(&i->i_list_link, &freeable);
        i->i_state |= INODE_FREEING;
        if (++taken == count) break;
    }
    inodes_stat.nr_idle -= taken;
    dispose_inode_list(&freeable);
    // Falling short means the other idle inodes were dirty or still had pages. Their write-back is
    // left to a queued task, not done inside reclaim.
    if (count && taken < count) schedule_task(&sync_idle_entry);
}

int icache_reclaim(int priority, u32 gfp_mask) {
    // Freeing an inode calls into its file system, which must not happen for an allocation made
    // without gfp_fs: it may hold that file system's locks.
    if (!(gfp_mask & gfp_fs)) return 0;
    // With 600 idle inodes, priority 6 asks for 100.
    prune_icache(priority ? inodes_stat.nr_idle / priority : 0);
    return kmem_cache_shrink(inode_cachep);
}

// Frees the unreferenced inodes of sb and returns 1 if any are still in use; those are left alone.
// Nothing is written, so a dirty inode loses its changes unless it was synced before.
int invalidate_inodes(super_block* sb) {
    list_link freeable = LIST_HEAD_INIT(freeable);
    int busy = 0, moved = 0;
    // Between them these lists cover every state an inode of sb can be in, so dirty and locked
    // ones are visited too.
    list_link* lists[] = {&inode_in_use, &inode_idle, &sb->sb_dirty, &sb->sb_locked_inodes};
    for (list_link* head : lists) {
        for (list_link* p = head->next; p != head;) {
            inode* i = list_entry(p, inode, i_list_link);
            p = p->next;
            if (i->i_sb != sb) continue;
            if (i->i_count) {
                busy = 1;
                continue;
            }
            list_del(&i->i_hash_link);
            list_move(&i->i_list_link, &freeable);
            i->i_state |= INODE_FREEING;
            ++moved;
        }
    }
    inodes_stat.nr_idle -= moved;
    dispose_inode_list(&freeable);
    return busy;
}

int invalidate_device(dev_t dev, int do_sync) {
    int busy = 0;
    if (super_block* sb = get_super(dev)) {
        // Cached dentries hold inode references, so they go first; otherwise their inodes would
        // count as busy.
        shrink_dcache_sb(sb);
        busy = invalidate_inodes(sb);
        drop_super(sb);
    }
    return busy;
}

}  // extern "C"

EXPORT_SYMBOL(iget4);
EXPORT_SYMBOL(iput);
EXPORT_SYMBOL(get_empty_inode);
EXPORT_SYMBOL(force_delete);
EXPORT_SYMBOL(update_atime);
