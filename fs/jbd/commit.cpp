// Commit: the running transaction is closed, its data written, copies of its metadata logged
// behind descriptor blocks, and a commit block written; then each buffer is settled.
#include <tavek/jbd.h>
#include <tavek/blkdev.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// journal_commit_transaction takes one transaction through a fixed order: open handles end, data
// goes home, metadata copies go to the log, the commit block follows, and the buffers are settled.
// The lists of the transaction carry the work: a stage empties its list and waits for the I/O, so
// that a commit block on disk vouches for what was written before it. The journal lock is released
// around waits, so the loops read the list heads afresh after each one. Failed writes are gathered
// in one flag that aborts the journal; after an abort the lists are still emptied, but no commit
// block is started.
constexpr int BATCH = 64;

// Waits for a buffer with the journal lock released.
void wait_unlocked(journal* j, buffer_head* bh) {
    // The extra reference keeps bh in place while the lock is released and its head might be
    // dropped. The lists may have changed on return, so callers start again from a list head.
    get_bh(bh);
    unlock_journal(j);
    wait_on_buffer(bh);
    __brelse(bh);
    lock_journal(j);
}

// A data or log buffer that is mapped yet not up to date after its write: the write failed.
bool write_failed(buffer_head* bh) { return buffer_mapped(bh) && !buffer_uptodate(bh); }

void release_data_buffer(journal_head* jh, bool* failed) {
    buffer_head* bh = jh2bh(jh);
    // The result is read before the buffer is unfiled and released; the buffer is neither locked
    // nor dirty here, so its write is over.
    if (write_failed(bh)) *failed = true;
    __journal_unfile_buffer(jh);
    jh->b_transaction = nullptr;
    __journal_remove_journal_head(bh);
    refile_buffer(bh);
    __brelse(bh);
}

// Works in rounds: each starts up to 64 dirty buffers and releases those that are done. When a
// round has nothing to start, it waits for a buffer in flight and goes round again. It returns
// once the list is empty, so the data has been dealt with before any metadata is logged.
void write_sync_data(journal* j, transaction* t, bool* failed) {
    buffer_head* batch[BATCH];
restart:
    for (;;) {
        int count = 0;
        if (journal_head* first = t->t_sync_datalist) {
            journal_head* last = first->b_list_prev;
            journal_head* jh = first;
            for (;;) {
                journal_head* next = jh->b_list_next;
                bool at_last = jh == last;
                buffer_head* bh = jh2bh(jh);
                if (buffer_locked(bh)) {
                    // Under write already: waited for below.
                } else if (buffer_dirty(bh)) {
                    get_bh(bh);
                    batch[count++] = bh;
                    if (count == BATCH) {
                        J_ASSERT(t->t_sync_datalist != nullptr);
                        // The list is a ring, so moving its head loses nothing. The next round
                        // begins behind the buffers just taken instead of stepping over them again
                        // while they are locked.
                        t->t_sync_datalist = next;
                        break;
                    }
                } else {
                    release_data_buffer(jh, failed);
                }
                if (at_last || !t->t_sync_datalist) break;
                jh = next;
            }
        }
        if (count || current->resched_needed) {
            unlock_journal(j);
            if (count) ll_rw_block(WRITE, count, batch);
            cond_resched();
            for (int k = 0; k < count; k++) __brelse(batch[k]);
            lock_journal(j);
            if (count) continue;
        }
        // Nothing to start: wait for what is in flight, from the newest back.
        journal_head* first = t->t_sync_datalist;
        if (!first) return;
        journal_head* jh = first->b_list_prev;
        for (;;) {
            buffer_head* bh = jh2bh(jh);
            if (buffer_locked(bh)) {
                wait_unlocked(j, bh);
                goto restart;
            }
            // Dirtied again since its write began: it needs another write before it can be
            // released.
            if (buffer_dirty(bh)) goto restart;
            if (jh == first) break;
            jh = jh->b_list_prev;
        }
    }
}

// Starts no writes of its own; it waits for those in flight and takes the head of the list until
// none is left.
void finish_async_data(journal* j, transaction* t, bool* failed) {
    while (journal_head* jh = t->t_async_datalist) {
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            wait_unlocked(j, bh);
            continue;
        }
        if (jh->b_next_transaction) {
            __journal_refile_buffer(jh);
            continue;
        }
        if (write_failed(bh)) *failed = true;
        __journal_unfile_buffer(jh);
        jh->b_transaction = nullptr;
        __journal_remove_journal_head(bh);
        if (bh->b_list != LRU_CLEAN) refile_buffer(bh);
        __brelse(bh);
    }
}

// The buffers arrive locked, either by get_log_descriptor or by the BH_LOCKED set on each copy,
// since submit_bh needs a locked buffer and log_io_done unlocks it. The dirty bit is cleared
// first, so that ordinary write-back does not pick up the same buffer.
void submit_log_batch(buffer_head** batch, int* count) {
    for (int k = 0; k < *count; k++) {
        buffer_head* bh = batch[k];
        buffer_clear(bh, BH_DIRTY);
        bh->b_end_io = log_io_done;
        submit_bh(WRITE, bh);
    }
    *count = 0;
}

// The temporary buffer that carries the copy of jh_in's block to log block `block`;
// returns 0x1 when the copy was escaped, 0x2 when it is a private copy.
int journal_write_metadata_buffer(transaction* t, journal_head* jh_in, journal_head** out, u32 block) {
    journal* j = t->t_journal;
    buffer_head* bh_in = jh2bh(jh_in);
    J_ASSERT(buffer_jdirty(bh_in));
    int flags = 0;
    char* source;
    // The frozen copy holds the block as this transaction left it, while b_data may already carry
    // changes made for the next one.
    if (jh_in->b_frozen_data) {
        source = jh_in->b_frozen_data;
        flags |= 0x2;
    } else {
        source = bh_in->b_data;
    }
    // A logged block that begins with the journal's magic number could be taken for a control
    // block at recovery. Its first word is zeroed in the log copy, and TAG_ESCAPED in its tag
    // tells recovery to put the number back.
    if (be32_to_cpu(*reinterpret_cast<u32*>(source)) == JFS_MAGIC_NUMBER) {
        // Without a frozen copy one is made now, so that the zero does not land in the live block
        // that others read. It hangs on b_frozen_data until the settling loop of the commit takes
        // care of it.
        if (!(flags & 0x2)) {
            char* copy = static_cast<char*>(log_kmalloc("journal_write_metadata_buffer", bh_in->b_size, gfp_kernel, 1));
            memcpy(copy, bh_in->b_data, bh_in->b_size);
            jh_in->b_frozen_data = copy;
            source = copy;
            flags |= 0x2;
        }
        *reinterpret_cast<u32*>(source) = 0;
        flags |= 0x1;
    }
    buffer_head* bh;
    // The commit cannot be backed out here for want of a buffer head, so this yields and tries
    // again until it gets one.
    while (!(bh = get_unused_buffer_head(0))) {
        printk(KERN_NOTICE "%s: ENOMEM at get_unused_buffer_head, trying again.\n", "journal_write_metadata_buffer");
        yield();
    }
    // A zero state means not up to date. log_io_done sets that bit when the write succeeds, and
    // this is how write_failed later tells the two outcomes apart.
    bh->b_state = 0;
    init_buffer(bh, nullptr, nullptr);
    bh->b_count = 1;
    bh->b_hash_next = nullptr;
    bh->b_hash_pprev = nullptr;
    bh->b_lru_next = bh->b_lru_prev = nullptr;
    bh->b_page_next = nullptr;
    bh->b_req_next = nullptr;
    bh->b_inode = nullptr;
    init_waitqueue_head(&bh->b_wait);
    set_bh_page(bh, virt_to_page(source), reinterpret_cast<unsigned long>(source) & (PAGE_SIZE - 1));
    bh->b_size = bh_in->b_size;
    bh->b_dev = j->j_log_dev;
    bh->b_real_dev = j->j_log_dev;
    bh->b_block = block;
    buffer_set(bh, BH_MAPPED | BH_DIRTY);
    journal_head* new_jh = journal_add_journal_head(bh);
    // The real buffer and its copy are filed together, one on each list. The wait loop of the
    // commit takes one from the tail of each and relies on the two orders matching.
    __journal_file_buffer(jh_in, t, JL_SHADOW);
    __journal_file_buffer(new_jh, t, JL_IO);
    *out = new_jh;
    return flags;
}

}  // namespace

extern "C" void log_io_done(buffer_head* bh, int uptodate) {
    // The outcome is recorded before the unlock, because the unlock lets the waiter go on and read
    // it through write_failed.
    mark_buffer_uptodate(bh, uptodate);
    unlock_buffer(bh);
}

// The buffer comes back locked and zeroed: zeroing removes what an earlier turn of the ring left
// in the block, and the lock is kept until log_io_done. A null result means that the block could
// not be mapped or no buffer was had; the commit answers with an abort.
extern "C" journal_head* get_log_descriptor(journal* j) {
    u32 block;
    if (journal_next_log_block(j, &block)) return nullptr;
    buffer_head* bh = getblk(j->j_log_dev, block, u32(j->j_block_size));
    if (!bh) return nullptr;
    lock_buffer(bh);
    memset(bh->b_data, 0, u32(j->j_block_size));
    mark_buffer_uptodate(bh, 1);
    return journal_add_journal_head(bh);
}

extern "C" void journal_commit_transaction(journal* j) {
    lock_journal(j);
    J_ASSERT(j->j_running_transaction != nullptr);
    J_ASSERT(j->j_committing_transaction == nullptr);
    transaction* t = j->j_running_transaction;
    J_ASSERT(t->t_state == T_RUNNING);
    t->t_state = T_CLOSED;
    // Handles still open can go on adding buffers, so the lists are not taken up until t_updates
    // is zero. The lock is released around the sleep so that those handles can finish.
    while (t->t_updates) {
        unlock_journal(j);
        sleep_on(&j->j_wait_updates_done);
        lock_journal(j);
    }
    J_ASSERT(t->t_outstanding_credits <= j->j_max_transaction_buffers);
    // The superblock on disk still says that the log is empty, as journal_flush leaves it. It must
    // show the real tail before this commit counts on the log, or recovery would find nothing to
    // replay.
    if (j->j_flags & JFS_LOG_EMPTY) journal_update_superblock(j, 1);
    while (journal_head* jh = t->t_reserved) {
        // A reservation the handle never dirtied: any frozen copy it took is of no use.
        if (jh->b_committed_data && !jh->b_next_transaction) {
            kfree(jh->b_committed_data);
            jh->b_committed_data = nullptr;
        }
        journal_refile_and_release(jh);
    }
    clean_checkpoint_lists(j);
    write_revoke_blocks(j, t);
    t->t_state = T_FLUSHING;
    wake_up(&j->j_wait_locked);
    j->j_committing_transaction = t;
    // With the running slot empty, a new transaction can be opened while this one is being
    // written.
    j->j_running_transaction = nullptr;
    t->t_first_log_block = j->j_head;

    // A write that fails on the way makes this commit a lie: the journal aborts before the
    // commit block, so the transaction is never replayed, and the waiters hear of it.
    bool failed = false;
    write_sync_data(j, t, &failed);
    finish_async_data(j, t, &failed);
    if (failed) abort_journal_soft(j, -EIO);
    J_ASSERT(t->t_sync_datalist == nullptr);
    J_ASSERT(t->t_async_datalist == nullptr);
    t->t_state = T_COMMIT;

    buffer_head* batch[BATCH];
    int count = 0;
    journal_head* descriptor = nullptr;
    char* tag_at = nullptr;
    int space_left = 0;
    bool first_tag = false;
    log_tag* last_tag = nullptr;
    while (journal_head* jh = t->t_buffers) {
        // After an abort the remaining metadata is given back without being logged. The jump to
        // submit still sends a batch begun earlier: its buffers are locked, and the waits further
        // down would not end if nobody wrote them.
        if (is_journal_aborted(j)) {
            journal_refile_and_release(jh);
            if (!t->t_buffers) goto submit;
            continue;
        }
        if (!descriptor) {
            J_ASSERT(count == 0);
            descriptor = get_log_descriptor(j);
            if (!descriptor) {
                abort_journal_hard(j);
                continue;
            }
            buffer_head* dbh = jh2bh(descriptor);
            auto* header = reinterpret_cast<log_header*>(dbh->b_data);
            header->lh_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
            header->lh_type = cpu_to_be32(LOG_DESCRIPTOR);
            header->lh_tid = cpu_to_be32(t->t_id);
            tag_at = dbh->b_data + sizeof(log_header);
            space_left = j->j_block_size - int(sizeof(log_header));
            first_tag = true;
            buffer_set(dbh, BH_JWrite);
            batch[count++] = dbh;
            __journal_file_buffer(descriptor, t, JL_LOG_CTL);
        }
        {
            u32 block;
            if (journal_next_log_block(j, &block)) {
                abort_journal_hard(j);
                continue;
            }
            buffer_head* bh = jh2bh(jh);
            // This reference and BH_JWrite stay on the real buffer while it is shadowed; both are
            // dropped once its copy has been written.
            get_bh(bh);
            buffer_set(bh, BH_JWrite);
            journal_head* copy;
            int flags = journal_write_metadata_buffer(t, jh, &copy, block);
            buffer_head* cbh = jh2bh(copy);
            buffer_set(cbh, BH_JWrite | BH_LOCKED);
            batch[count++] = cbh;
            auto* tag = reinterpret_cast<log_tag*>(tag_at);
            u32 tag_flags = (flags & 0x1) ? TAG_ESCAPED : 0;
            // The first tag of a descriptor is followed by the 16-byte UUID of the filesystem.
            // Later tags say that it is the same and take no room for it.
            if (!first_tag) tag_flags |= TAG_SAME_UUID;
            tag->lt_block = cpu_to_be32(bh->b_block);
            tag->lt_flags = cpu_to_be32(tag_flags);
            last_tag = tag;
            tag_at += sizeof(log_tag);
            space_left -= int(sizeof(log_tag));
            if (first_tag) {
                memcpy(tag_at, j->j_fs_uuid, 16);
                tag_at += 16;
                space_left -= 16;
                first_tag = false;
            }
        }
        // A batch ends when the array is full, no metadata is left, or the block might not hold
        // one more tag with a UUID. A full batch is one descriptor and 63 copies, so if the block
        // has room for that many tags, 100 buffers take two descriptors, with 63 tags and 37.
        if (count == BATCH || !t->t_buffers || space_left < int(sizeof(log_tag)) + 16) {
            last_tag->lt_flags |= cpu_to_be32(TAG_LAST);
        submit:
            unlock_journal(j);
            submit_log_batch(batch, &count);
            cond_resched();
            lock_journal(j);
            descriptor = nullptr;
        }
    }

    // Wait for the copies; each settles its shadowed buffer.
    while (journal_head* first = t->t_iobuf_list) {
        journal_head* jh = first->b_list_prev;
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            wait_unlocked(j, bh);
            continue;
        }
        buffer_clear(bh, BH_JWrite);
        if (write_failed(bh)) failed = true;
        J_ASSERT(jh->b_transaction != nullptr);
        __journal_unfile_buffer(jh);
        jh->b_transaction = nullptr;
        journal_unlock_journal_head(jh);
        --bh->b_count;
        J_ASSERT(bh->b_count == 0);
        put_unused_buffer_head(bh);

        journal_head* shadow = t->t_shadow_list->b_list_prev;
        buffer_head* sbh = jh2bh(shadow);
        buffer_clear(sbh, BH_JWrite);
        J_ASSERT(buffer_jdirty(sbh));
        __journal_file_buffer(shadow, t, JL_FORGET);
        wake_up(&sbh->b_wait);
        __brelse(sbh);
    }
    J_ASSERT(t->t_shadow_list == nullptr);
    while (journal_head* first = t->t_log_list) {
        journal_head* jh = first->b_list_prev;
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            wait_unlocked(j, bh);
            continue;
        }
        buffer_clear(bh, BH_JWrite);
        if (write_failed(bh)) failed = true;
        __journal_unfile_buffer(jh);
        jh->b_transaction = nullptr;
        journal_unlock_journal_head(jh);
        __brelse(bh);
    }
    // This has to precede the commit block: with one in place, recovery would replay a transaction
    // whose log blocks did not all arrive.
    if (failed) abort_journal_soft(j, -EIO);

    if (!is_journal_aborted(j)) {
        journal_head* commit = get_log_descriptor(j);
        if (!commit) {
            abort_journal_hard(j);
        } else {
            buffer_head* bh = jh2bh(commit);
            auto* header = reinterpret_cast<log_header*>(bh->b_data);
            header->lh_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
            header->lh_type = cpu_to_be32(LOG_COMMIT);
            header->lh_tid = cpu_to_be32(t->t_id);
            unlock_journal(j);
            buffer_clear(bh, BH_DIRTY);
            bh->b_end_io = log_io_done;
            // Sent alone, after the waits for the other log blocks, because its presence on disk
            // is what makes recovery accept the transaction.
            submit_bh(WRITE, bh);
            wait_on_buffer(bh);
            lock_journal(j);
            if (write_failed(bh)) abort_journal_soft(j, -EIO);
            journal_unlock_journal_head(commit);
            __brelse(bh);
        }
    }
    unlock_journal(j);

    int aborted = is_journal_aborted(j) ? 1 : 0;
    // The callbacks run without the journal lock and learn from aborted whether the commit failed.
    // Each is unlinked before its call and not touched afterwards.
    while (!list_empty(&t->t_jcb)) {
        journal_cb* cb = list_entry(t->t_jcb.next, journal_cb, jcb_list);
        list_del(&cb->jcb_list);
        cb->jcb_func(cb, aborted);
    }

    lock_journal(j);
    J_ASSERT(t->t_sync_datalist == nullptr);
    J_ASSERT(t->t_async_datalist == nullptr);
    J_ASSERT(t->t_buffers == nullptr);
    J_ASSERT(t->t_checkpoint_list == nullptr);
    J_ASSERT(t->t_iobuf_list == nullptr);
    J_ASSERT(t->t_shadow_list == nullptr);
    J_ASSERT(t->t_log_list == nullptr);
    while (journal_head* jh = t->t_forget) {
        J_ASSERT(jh->b_transaction == t || jh->b_transaction == j->j_running_transaction);
        buffer_head* bh = jh2bh(jh);
        if (jh->b_committed_data) {
            kfree(jh->b_committed_data);
            jh->b_committed_data = jh->b_frozen_data;
            jh->b_frozen_data = nullptr;
        } else if (jh->b_frozen_data) {
            kfree(jh->b_frozen_data);
            jh->b_frozen_data = nullptr;
        }
        // The head moves from the ring of an older transaction to that of this one. Unlinking it
        // may free the older transaction and so let the log tail move on.
        if (transaction* cp = jh->b_cp_transaction) {
            J_ASSERT(t != cp);
            remove_from_checkpoint(jh);
        }
        // Clearing the journal's dirty bit sends the buffer to the releasing branch below, so it
        // gets no checkpoint entry and is not written home on behalf of this transaction.
        if (buffer_test_clear(bh, BH_FreedInCommit)) buffer_clear(bh, BH_JournalDirty);
        if (buffer_jdirty(bh)) {
            __journal_insert_checkpoint(jh, t);
            __journal_refile_buffer(jh);
        } else {
            J_ASSERT(!buffer_dirty(bh));
            J_ASSERT(jh->b_next_transaction == nullptr);
            __journal_unfile_buffer(jh);
            jh->b_transaction = nullptr;
            __journal_remove_journal_head(bh);
            __brelse(bh);
        }
    }
    J_ASSERT(t->t_state == T_COMMIT);
    t->t_state = T_DONE;
    J_ASSERT(t == j->j_committing_transaction);
    // log_wait_commit compares against this tid, so it is set after the writing and settling are
    // done.
    j->j_committed_tid = t->t_id;
    j->j_committing_transaction = nullptr;
    // With nothing left to write home, the transaction has no further claim on the log and is
    // freed at once. Otherwise it joins the end of the ring, so that j_checkpoint_transactions
    // stays at the oldest one, as cleanup_journal_tail expects.
    if (!t->t_checkpoint_list) {
        __journal_drop_transaction(j, t);
    } else if (!j->j_checkpoint_transactions) {
        t->t_cp_next = t->t_cp_prev = t;
        j->j_checkpoint_transactions = t;
    } else {
        transaction* first = j->j_checkpoint_transactions;
        t->t_cp_next = first;
        t->t_cp_prev = first->t_cp_prev;
        t->t_cp_prev->t_cp_next = t;
        first->t_cp_prev = t;
    }
    unlock_journal(j);
    wake_up(&j->j_wait_commit_done);
}
