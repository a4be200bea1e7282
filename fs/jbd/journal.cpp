// The journal object: creation over a device or an inode, loading with recovery, the log
// super block, flushing and wiping, log block allocation, abort and error state.
#include <tavek/jbd.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/blkdev.h>
#include <tavek/kdev_t.h>
#include <tavek/writeback.h>
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <tavek/init.h>

namespace {

// A journal is built in two steps: journal_init_dev or journal_init_inode finds the buffer of the
// superblock, and journal_load or journal_create then sets up the ring and starts the commit
// thread. Head, tail and free count describe the ring in memory, and journal_update_superblock
// carries the tail and the error to disk. Commits are asked for by tid with log_start_commit and
// awaited with log_wait_commit. An abort sets a flag that the other routines test, and from then
// on the log is kept for recovery instead of being marked empty.
constexpr int REVOKE_BUCKETS = 256;

journal* journal_init_common() {
    auto* j = static_cast<journal*>(log_kmalloc("journal_init_common", sizeof(journal), gfp_kernel, 1));
    memset(j, 0, sizeof *j);
    init_waitqueue_head(&j->j_wait_locked);
    init_waitqueue_head(&j->j_wait_space);
    init_waitqueue_head(&j->j_wait_commit_done);
    init_waitqueue_head(&j->j_wait_spare);
    init_waitqueue_head(&j->j_wait_commit_request);
    init_waitqueue_head(&j->j_wait_updates_done);
    sema_init(&j->j_barrier_sem, 1);
    sema_init(&j->j_cp_sem, 1);
    sema_init(&j->j_lock_sem, 1);
    list_init(&j->j_list_link);
    j->j_commit_ticks = 500;
    // A new journal counts as aborted until journal_load or journal_create clears the flag. Until
    // then abort_journal_soft returns at once, so a failed mapping during setup writes no
    // superblock.
    j->j_flags = JFS_ABORTED;
    if (journal_init_revoke(j, REVOKE_BUCKETS)) {
        kfree(j);
        return nullptr;
    }
    return j;
}

void release_superblock(journal* j) {
    brelse(j->j_sb_bh);
    j->j_sb_bh = nullptr;
    j->j_sb = nullptr;
}

// Reads the superblock if it is not in memory yet and checks it before any field is used. Each
// failure path releases the buffer and leaves j_sb null, so callers must not go through j_sb after
// an error.
int journal_get_superblock(journal* j) {
    buffer_head* bh = j->j_sb_bh;
    if (!buffer_uptodate(bh)) {
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            printk(KERN_ERR "JBD: IO error reading journal superblock\n");
            release_superblock(j);
            return -EIO;
        }
    }
    journal_superblock* sb = j->j_sb;
    u32 first = be32_to_cpu(sb->js_first), length = be32_to_cpu(sb->js_length);
    u32 tail = be32_to_cpu(sb->js_tail);
    // The ring bounds and the tail come from the disk; recovery walks them, so they must
    // name a ring inside the log.
    if (be32_to_cpu(sb->js_header.lh_magic) != JFS_MAGIC_NUMBER ||
        be32_to_cpu(sb->js_block_size) != u32(j->j_block_size) || first < 1 || first >= length ||
        (tail && (tail < first || tail >= length))) {
        printk(KERN_WARNING "JBD: no valid journal superblock found\n");
        release_superblock(j);
        return -EINVAL;
    }
    switch (be32_to_cpu(sb->js_header.lh_type)) {
    case LOG_SB_V1: j->j_version = 1; break;
    case LOG_SB_V2: j->j_version = 2; break;
    default:
        printk(KERN_WARNING "JBD: unrecognised superblock format ID\n");
        release_superblock(j);
        return -EINVAL;
    }
    // The log may be shorter than its device or file, and j_maxlen shrinks to match. It may not be
    // longer, since its last blocks would have no place.
    if (length < j->j_maxlen) {
        j->j_maxlen = length;
    } else if (length > j->j_maxlen) {
        printk(KERN_WARNING "JBD: journal file too short\n");
        release_superblock(j);
        return -EINVAL;
    }
    // Creation refuses such logs: the largest transaction is a quarter of the log, and below
    // 1024 blocks that is fewer than a delete needs, so every delete would fail.
    if (j->j_maxlen < 1024) {
        printk(KERN_WARNING "JBD: journal too short\n");
        release_superblock(j);
        return -EINVAL;
    }
    // A ring that cannot hold one full transaction besides its reserve would make every
    // start wait for space that no checkpoint can free.
    u32 usable = length - first > 32 ? length - first - 32 : 0;
    // The same sum as in log_space_left. With first at 700 and a length of 1024, usable is 292 and
    // 292 - 36 = 256, just a quarter of the log; with first at 701 it is 255 and the log is
    // refused.
    if (usable - usable / 8 < j->j_maxlen / 4 || !(j->j_maxlen / 4)) {
        printk(KERN_WARNING "JBD: journal file too short\n");
        release_superblock(j);
        return -EINVAL;
    }
    return 0;
}

// Copies the state on disk into the journal. A j_tail of 0 afterwards means that the log is empty,
// which is what journal_wipe tests.
int load_superblock(journal* j) {
    int error = journal_get_superblock(j);
    if (error) return error;
    journal_superblock* sb = j->j_sb;
    j->j_tail_sequence = be32_to_cpu(sb->js_tail_tid);
    j->j_tail = be32_to_cpu(sb->js_tail);
    j->j_first_block = be32_to_cpu(sb->js_first);
    j->j_end_block = be32_to_cpu(sb->js_length);
    j->j_error = s32(be32_to_cpu(sb->js_error));
    return 0;
}

// Makes the ring empty and starts the commit thread. j_transaction_sequence must be set before the
// call, because the tail and the committed tid are derived from it.
int journal_reset_log(journal* j) {
    journal_superblock* sb = j->j_sb;
    u32 first = be32_to_cpu(sb->js_first), last = be32_to_cpu(sb->js_length);
    j->j_first_block = first;
    j->j_end_block = last;
    // The end is not part of the ring: first 1 and last 1024 give 1023 blocks, 1 to 1023.
    j->j_free = last - first;
    j->j_head = j->j_tail = first;
    j->j_tail_sequence = j->j_transaction_sequence;
    // The tid before the next one counts as committed. After journal_create that is 0, so a wait
    // for transaction 1 does block until it is done.
    j->j_committed_tid = j->j_requested_tid = j->j_transaction_sequence - 1;
    j->j_max_transaction_buffers = int(j->j_maxlen / 4);
    journal_update_superblock(j, 1);
    lock_journal(j);
    int error = kjournald_start(j);
    unlock_journal(j);
    return error;
}

const char* log_device_name(journal* j) {
    return kdevname(j->j_log_inode ? j->j_log_inode->i_dev : j->j_log_dev);
}

}  // namespace

extern "C" journal* journal_init_dev(dev_t log_dev, dev_t fs_dev, u32 start, u32 length, int block_size) {
    journal* j = journal_init_common();
    if (!j) return nullptr;
    j->j_fs_device = fs_dev;
    j->j_log_dev = log_dev;
    j->j_dev_offset = start;
    j->j_maxlen = length;
    j->j_block_size = block_size;
    buffer_head* bh = getblk(log_dev, start, u32(block_size));
    J_ASSERT(bh != nullptr);
    j->j_sb_bh = bh;
    j->j_sb = reinterpret_cast<journal_superblock*>(bh->b_data);
    return j;
}

extern "C" journal* journal_init_inode(inode* i) {
    journal* j = journal_init_common();
    if (!j) return nullptr;
    j->j_log_dev = j->j_fs_device = i->i_dev;
    j->j_log_inode = i;
    j->j_block_size = int(i->i_sb->sb_blocksize);
    // A partial block at the end does not count: 1050000 bytes in blocks of 1024 give 1025.
    j->j_maxlen = u32(u64(i->i_size) >> i->i_sb->sb_blocksize_bits);
    u32 block;
    if (journal_bmap(j, 0, &block)) {
        printk(KERN_ERR "%s: Cannnot locate journal superblock\n", "journal_init_inode");
        // The inode is not put on this path and stays with the caller. After a success
        // journal_destroy puts it.
        journal_destroy_revoke(j);
        kfree(j);
        return nullptr;
    }
    buffer_head* bh = getblk(j->j_log_dev, block, u32(j->j_block_size));
    J_ASSERT(bh != nullptr);
    j->j_sb_bh = bh;
    j->j_sb = reinterpret_cast<journal_superblock*>(bh->b_data);
    return j;
}

extern "C" int journal_load(journal* j) {
    int error = load_superblock(j);
    if (error) return error;
    journal_superblock* sb = j->j_sb;
    // Unknown read-only-compatible or incompatible features are refused before recovery reads the
    // log, while unknown compatible ones are let through. The masks are converted instead of the
    // fields, so both sides are big-endian.
    if (j->j_version >= 2 && (sb->js_ro_compat & ~cpu_to_be32(LOG_KNOWN_ROCOMPAT) ||
                              sb->js_incompat & ~cpu_to_be32(LOG_KNOWN_INCOMPAT))) {
        printk(KERN_WARNING "JBD: Unrecognised features on journal\n");
        return -EINVAL;
    }
    // Recovery has to come first, since the reset empties the ring and would discard whatever was
    // not replayed. If recovery fails, the reset does not run.
    if (journal_recover(j) || journal_reset_log(j)) {
        printk(KERN_WARNING "JBD: recovery failed\n");
        return -EIO;
    }
    j->j_flags &= ~JFS_ABORTED;
    j->j_flags |= JFS_LOADED;
    return 0;
}

extern "C" int journal_create(journal* j) {
    if (j->j_maxlen < 1024) {
        printk(KERN_ERR "Journal length (%d blocks) too short.\n", int(j->j_maxlen));
        release_superblock(j);
        return -EINVAL;
    }
    if (!j->j_log_inode) {
        printk(KERN_EMERG "%s: creation of journal on external device!\n", "journal_create");
        BUG();
    }
    // Zeroing removes old log blocks that a later recovery could take for current ones. The loop
    // includes index 0, the superblock's own block, so the superblock fields have to be filled in
    // after it.
    for (u32 index = 0; index < j->j_maxlen; index++) {
        u32 block;
        int error = journal_bmap(j, index, &block);
        if (error) return error;
        buffer_head* bh = getblk(j->j_log_dev, block, u32(j->j_block_size));
        if (!bh) return -ENOMEM;
        wait_on_buffer(bh);
        memset(bh->b_data, 0, u32(j->j_block_size));
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh);
        __brelse(bh);
    }
    // The zeros are pushed out before a superblock that declares the log valid is written.
    fsync_no_super(j->j_log_dev);
    journal_superblock* sb = j->j_sb;
    sb->js_header.lh_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
    sb->js_header.lh_type = cpu_to_be32(LOG_SB_V2);
    sb->js_block_size = cpu_to_be32(u32(j->j_block_size));
    sb->js_length = cpu_to_be32(j->j_maxlen);
    sb->js_first = cpu_to_be32(1);
    j->j_transaction_sequence = 1;
    j->j_flags &= ~JFS_ABORTED;
    j->j_version = 2;
    int error = journal_reset_log(j);
    // Live from now on: its unmount must leave the log empty for the checker.
    if (!error) j->j_flags |= JFS_LOADED;
    return error;
}

// Stores the tail, its tid and the error in the superblock and starts the write. With wait at 0 it
// returns while the write may still be in flight.
extern "C" void journal_update_superblock(journal* j, int wait) {
    journal_superblock* sb = j->j_sb;
    buffer_head* bh = j->j_sb_bh;
    sb->js_tail_tid = cpu_to_be32(j->j_tail_sequence);
    sb->js_tail = cpu_to_be32(j->j_tail);
    sb->js_error = cpu_to_be32(u32(j->j_error));
    mark_buffer_dirty(bh);
    ll_rw_block(WRITE, 1, &bh);
    if (wait) wait_on_buffer(bh);
    // JFS_LOG_EMPTY mirrors what was written: a tail of 0 stands for an empty log. Zero looks the
    // same in either byte order, so the raw field can be tested.
    if (sb->js_tail) j->j_flags &= ~JFS_LOG_EMPTY;
    else j->j_flags |= JFS_LOG_EMPTY;
}

extern "C" int journal_update_format(journal* j) {
    int error = journal_get_superblock(j);
    if (error) return error;
    if (j->j_version == 2) return 0;
    if (j->j_version != 1) return -EINVAL;
    printk(KERN_WARNING "JBD: Converting superblock from version 1 to 2.\n");
    journal_superblock* sb = j->j_sb;
    // The first 36 bytes stay as they are, and the rest of the block is cleared so that no
    // leftovers are read as version 2 fields.
    memset(reinterpret_cast<u8*>(sb) + 36, 0, u32(j->j_block_size) - 36);
    sb->js_users = cpu_to_be32(1);
    sb->js_header.lh_type = cpu_to_be32(LOG_SB_V2);
    j->j_version = 2;
    buffer_head* bh = j->j_sb_bh;
    mark_buffer_dirty(bh);
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
    return 0;
}

// Answers whether all the requested bits are set: a request for 0x3 fails if the superblock has
// 0x1. An empty request succeeds, and version 1 fails any other because it has no feature fields.
extern "C" int journal_check_used_features(journal* j, u32 compat, u32 ro, u32 incompat) {
    if (!compat && !ro && !incompat) return 1;
    if (j->j_version == 1) return 0;
    journal_superblock* sb = j->j_sb;
    return (be32_to_cpu(sb->js_compat) & compat) == compat && (be32_to_cpu(sb->js_ro_compat) & ro) == ro &&
           (be32_to_cpu(sb->js_incompat) & incompat) == incompat;
}

extern "C" int journal_check_available_features(journal* j, u32 compat, u32 ro, u32 incompat) {
    if (!compat && !ro && !incompat) return 1;
    if (j->j_version != 2) return 0;
    return !(compat & ~LOG_KNOWN_COMPAT) && !(ro & ~LOG_KNOWN_ROCOMPAT) && !(incompat & ~LOG_KNOWN_INCOMPAT);
}

// Either all the bits are set, or 0 comes back and nothing is changed. They are set in memory
// alone and reach the disk with the next write of the superblock.
extern "C" int journal_set_features(journal* j, u32 compat, u32 ro, u32 incompat) {
    if (journal_check_used_features(j, compat, ro, incompat)) return 1;
    if (!journal_check_available_features(j, compat, ro, incompat)) return 0;
    journal_superblock* sb = j->j_sb;
    sb->js_compat |= cpu_to_be32(compat);
    sb->js_ro_compat |= cpu_to_be32(ro);
    sb->js_incompat |= cpu_to_be32(incompat);
    return 1;
}

extern "C" void journal_destroy(journal* j) {
    // With the commit thread stopped, the last commit is made right here. It comes before
    // lock_journal because journal_commit_transaction takes that lock itself.
    kjournald_stop(j);
    if (j->j_running_transaction) journal_commit_transaction(j);
    lock_journal(j);
    while (j->j_checkpoint_transactions) {
        // Failed home writes would keep the ring from ever emptying, so after an abort the
        // remaining heads are forgotten and the loop can end.
        if (log_do_checkpoint(j, 1) < 0 && is_journal_aborted(j)) journal_forget_checkpoints(j);
    }
    J_ASSERT(j->j_running_transaction == nullptr);
    J_ASSERT(j->j_committing_transaction == nullptr);
    J_ASSERT(j->j_checkpoint_transactions == nullptr);
    unlock_journal(j);
    // A tail of 0 will mark the log empty on disk, and the tid stored with it is moved past the
    // current one.
    j->j_tail = 0;
    j->j_tail_sequence = ++j->j_transaction_sequence;
    // A journal that never loaded still holds what its recovery could not replay, and an
    // aborted one what it could not write home: the log stays as it is for recovery.
    if (j->j_sb_bh && (j->j_flags & JFS_LOADED) && !is_journal_aborted(j)) journal_update_superblock(j, 1);
    release_superblock(j);
    if (j->j_log_inode) iput(j->j_log_inode);
    if (j->j_revoke) journal_destroy_revoke(j);
    kfree(j);
}

// Commits what is open, checkpoints all of it and then marks the log empty on disk. The caller
// must keep new handles out meanwhile, as the asserts at the end demand that no transaction is
// left.
extern "C" int journal_flush(journal* j) {
    tid_t wait_for = 0;
    bool waiting = false;
    lock_journal(j);
    if (transaction* t = j->j_running_transaction) {
        wait_for = log_start_commit(j, t);
        waiting = true;
    } else if (j->j_committing_transaction) {
        wait_for = j->j_committing_transaction->t_id;
        waiting = true;
    }
    unlock_journal(j);
    // The wait is made with the lock released, since the commit needs it.
    if (waiting) log_wait_commit(j, wait_for);
    lock_journal(j);
    int error = 0;
    while (j->j_checkpoint_transactions && !error) error = log_do_checkpoint(j, int(j->j_maxlen));
    cleanup_journal_tail(j);
    // The log is empty on disk; the in-memory tail still marks where the next commit goes.
    // After a failed home write it is not empty, and stays as it is.
    if (!is_journal_aborted(j)) {
        u32 old_tail = j->j_tail;
        j->j_tail = 0;
        // This write also sets JFS_LOG_EMPTY, so the next commit puts the restored tail on disk
        // before it relies on the log.
        journal_update_superblock(j, 1);
        j->j_tail = old_tail;
    }
    unlock_journal(j);
    if (!error && !is_journal_aborted(j)) {
        J_ASSERT(!j->j_running_transaction);
        J_ASSERT(!j->j_committing_transaction);
        J_ASSERT(!j->j_checkpoint_transactions);
        J_ASSERT(j->j_head == j->j_tail);
        J_ASSERT(j->j_tail_sequence == j->j_transaction_sequence);
    }
    return error;
}

// For a journal that is set up but not loaded. The log is discarded whether write is set or not;
// write decides if the superblock on disk is updated too.
extern "C" int journal_wipe(journal* j, int write) {
    J_ASSERT(!(j->j_flags & JFS_LOADED));
    int error = load_superblock(j);
    if (error) return error;
    if (!j->j_tail) return 0;
    printk(KERN_WARNING "JBD: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
    error = journal_discard_log(j);
    if (write) journal_update_superblock(j, 1);
    return error;
}

// This only asks for the commit; the tid it returns is what log_wait_commit takes. A null t stands
// for the running transaction, and if there is none the last requested tid comes back. Asking
// again for the same tid wakes nobody.
extern "C" tid_t log_start_commit(journal* j, transaction* t) {
    if (!t) t = j->j_running_transaction;
    if (!t) return j->j_requested_tid;
    if (tid_gt(t->t_id, j->j_requested_tid)) {
        j->j_requested_tid = t->t_id;
        wake_up(&j->j_wait_commit_request);
    }
    return t->t_id;
}

// Call this with the journal lock released, or the commit could not go on. The tid is compared
// again after each wake-up, because the end of an earlier commit wakes the same queue.
extern "C" void log_wait_commit(journal* j, tid_t tid) {
    while (tid_gt(tid, j->j_committed_tid)) {
        wake_up(&j->j_wait_commit_request);
        sleep_on(&j->j_wait_commit_done);
    }
}

extern "C" int journal_bmap(journal* j, u32 index, u32* block) {
    if (!j->j_log_inode) {
        *block = index;
        return 0;
    }
    // bmap takes an int, so an index of 0x80000000 or more counts as not found, as does the 0 that
    // bmap gives for a hole. Both abort the journal.
    int found = index < 0x80000000u ? bmap(j->j_log_inode, int(index)) : 0;
    if (found <= 0) {
        printk(KERN_ALERT "%s: journal block not found at offset %lu on %s\n", "journal_bmap",
               static_cast<unsigned long>(index), kdevname(j->j_log_dev));
        abort_journal_soft(j, -EIO);
        return -EIO;
    }
    *block = u32(found);
    return 0;
}

// For 1024-byte blocks this is 1 << (12 - 10) = 4, and for 4096-byte blocks 1.
extern "C" int journal_blocks_per_page(inode* i) { return 1 << (12 - i->i_sb->sb_blocksize_bits); }

// The caller must have made sure of the space; running short trips the assert. In a ring with
// first 1 and end 1024, taking block 1023 moves the head back to 1. The block is used up even if
// its mapping fails, but that aborts the journal anyway.
extern "C" int journal_next_log_block(journal* j, u32* block) {
    J_ASSERT(j->j_free > 1);
    u32 index = j->j_head++;
    --j->j_free;
    if (j->j_head == j->j_end_block) j->j_head = j->j_first_block;
    return journal_bmap(j, index, block);
}

// Changes memory alone and leaves the superblock on disk as it is. The running transaction is
// still sent through a commit, which releases its buffers and wakes those who wait for it.
extern "C" void abort_journal_hard(journal* j) {
    if (j->j_flags & JFS_ABORTED) return;
    printk(KERN_ERR "Aborting journal on device %s.\n", log_device_name(j));
    j->j_flags |= JFS_ABORTED;
    if (transaction* t = j->j_running_transaction) log_start_commit(j, t);
}

extern "C" void abort_journal_soft(journal* j, int error) {
    // The first abort wins: later ones return here, so the cause in j_error is not overwritten and
    // the superblock is not written again.
    if (j->j_flags & JFS_ABORTED) return;
    if (!j->j_error) j->j_error = error;
    abort_journal_hard(j);
    if (error && j->j_sb_bh) journal_update_superblock(j, 1);
}

// Takes the journal lock itself, so code that holds it already calls abort_journal_soft instead.
extern "C" void journal_abort(journal* j, int error) {
    lock_journal(j);
    abort_journal_soft(j, error);
    unlock_journal(j);
}

// An aborted journal reports -EROFS whatever the cause; the cause itself stays in j_error.
extern "C" int journal_errno(journal* j) { return (j->j_flags & JFS_ABORTED) ? -EROFS : j->j_error; }

extern "C" int journal_clear_err(journal* j) {
    if (j->j_flags & JFS_ABORTED) return -EROFS;
    // The error is cleared in memory; the copy on disk follows with the next
    // journal_update_superblock.
    j->j_error = 0;
    return 0;
}

extern "C" void journal_ack_err(journal* j) {
    if (j->j_error) j->j_flags |= JFS_ERR_ACKED;
}

extern "C" int __init journal_boot_init() {
    printk(KERN_INFO "Journalled Block Device driver loaded\n");
    int error = revoke_caches_init();
    if (error) return error;
    error = journal_init_journal_head_cache();
    // If the second cache fails the first is taken down again, so a failed start leaves neither
    // behind.
    if (error) revoke_caches_destroy();
    return error;
}

extern "C" void journal_exit() {
    revoke_caches_destroy();
    journal_destroy_journal_head_cache();
}

EXPORT_SYMBOL(journal_init_dev);
EXPORT_SYMBOL(journal_init_inode);
EXPORT_SYMBOL(journal_load);
EXPORT_SYMBOL(journal_create);
EXPORT_SYMBOL(journal_destroy);
EXPORT_SYMBOL(journal_flush);
EXPORT_SYMBOL(journal_wipe);
EXPORT_SYMBOL(journal_update_superblock);
EXPORT_SYMBOL(journal_update_format);
EXPORT_SYMBOL(journal_check_used_features);
EXPORT_SYMBOL(journal_check_available_features);
EXPORT_SYMBOL(journal_set_features);
EXPORT_SYMBOL(journal_abort);
EXPORT_SYMBOL(journal_errno);
EXPORT_SYMBOL(journal_clear_err);
EXPORT_SYMBOL(journal_ack_err);
EXPORT_SYMBOL(log_start_commit);
EXPORT_SYMBOL(log_wait_commit);
EXPORT_SYMBOL(journal_bmap);
EXPORT_SYMBOL(journal_blocks_per_page);
