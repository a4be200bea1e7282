// Checkpointing: logged buffers are tracked until they are home, so that the log tail can
// move past their transaction and the log space be reused.
#include <tavek/jbd.h>
#include <tavek/blkdev.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

namespace {

// Two levels of ring drive this code: the journal links its finished transactions, oldest first,
// and each of them links the heads of buffers still to be written home. log_do_checkpoint takes
// the oldest transaction, sends its dirty buffers out in batches, waits for them and unlinks what
// is done. Unlinking a ring's final head in remove_from_checkpoint can free the transaction as
// well, so the walks save their next pointers first and start again after a wait.
// cleanup_journal_tail then turns transactions that are gone into free log space.
constexpr int BATCH = 64;

// The buffers come in from flush_buffer with an extra reference and BH_JWrite set. Both are
// dropped as soon as the writes are started, not when they end; a later pass meets the buffers
// still locked and waits for them in cleanup_checkpoint_transaction.
void write_checkpoint_batch(buffer_head** batch, int* count) {
    ll_rw_block(WRITE, *count, batch);
    run_task_queue(&tq_disk);
    for (int k = 0; k < *count; k++) {
        buffer_clear(batch[k], BH_JWrite);
        __brelse(batch[k]);
    }
    *count = 0;
}

// A logged buffer whose write home failed is no longer dirty but not up to date either: the
// log holds the only good copy. It stays on its ring, and the journal aborts, so that the log
// is never reused and recovery writes it home later.
bool home_write_failed(journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    if (!buffer_mapped(bh) || buffer_uptodate(bh)) return false;
    // The journal is reached through the checkpoint transaction, so the head must still be on its
    // ring here; remove_from_checkpoint clears that pointer.
    journal* j = jh->b_cp_transaction->t_journal;
    if (!is_journal_aborted(j)) {
        printk(KERN_ERR "JBD: I/O error writing block %lu home; the log is kept\n", (unsigned long)bh->b_block);
        abort_journal_soft(j, -EIO);
    }
    return true;
}

// A buffer that is filed on a transaction list, locked, dirty or failed stays, and the result is
// 0. After a 1 the head is gone and its transaction may be gone too, so the caller must touch
// neither.
int try_free_checkpoint_buffer(journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    if (jh->b_jlist == JL_NONE && !buffer_locked(bh) && !buffer_dirty(bh) && !home_write_failed(jh)) {
        remove_from_checkpoint(jh);
        __journal_remove_journal_head(bh);
        refile_buffer(bh);
        __brelse(bh);
        return 1;
    }
    return 0;
}

// 1 when the walk must start again.
int flush_buffer(journal_head* jh, buffer_head** batch, int* count, int* drop_count, bool last) {
    buffer_head* bh = jh2bh(jh);
    if (buffer_dirty(bh) && !buffer_locked(bh) && jh->b_jlist == JL_NONE) {
        J_ASSERT(jh->b_transaction == nullptr);
        get_bh(bh);
        J_ASSERT(!buffer_test(bh, BH_JWrite));
        buffer_set(bh, BH_JWrite);
        batch[(*count)++] = bh;
        if (*count == BATCH) {
            write_checkpoint_batch(batch, count);
            return 1;
        }
        return 0;
    }
    if (try_free_checkpoint_buffer(jh)) {
        ++*drop_count;
        // Freeing the walk's last head may have emptied the ring and freed its transaction. The 1
        // keeps log_do_checkpoint from reading that transaction again.
        return last;
    }
    return 0;
}

// Handles what flush_buffer could neither start nor drop: it waits for a locked buffer, or for the
// commit of a transaction that has taken the buffer again. After either wait it returns 1 at once,
// because the lock was released and t itself may be gone. A 0 means that nothing was gained.
int cleanup_checkpoint_transaction(journal* j, transaction* t) {
    journal_head* first = t->t_checkpoint_list;
    if (!first) return 0;
    int result = 0;
    journal_head* jh = first;
    journal_head* last = first->b_cp_prev;
    for (;;) {
        journal_head* next = jh->b_cp_next;
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            get_bh(bh);
            unlock_journal(j);
            wait_on_buffer(bh);
            __brelse(bh);
            lock_journal(j);
            return 1;
        }
        if (transaction* again = jh->b_transaction) {
            // The tid is copied while the lock is held, since the transaction may be freed once
            // its commit is over.
            tid_t tid = again->t_id;
            log_start_commit(j, again);
            unlock_journal(j);
            log_wait_commit(j, tid);
            lock_journal(j);
            return 1;
        }
        if (!buffer_dirty(bh) && !buffer_jdirty(bh) && !home_write_failed(jh)) {
            bool ring_of_one = next == jh;
            remove_from_checkpoint(jh);
            __journal_remove_journal_head(bh);
            refile_buffer(bh);
            __brelse(bh);
            result = 1;
            if (ring_of_one) break;
        }
        // The ring's last head is left for the checkpoint walk, unless it is alone.
        if (jh == last || next == last) break;
        jh = next;
    }
    return result;
}

}  // namespace

// Holds back 32 blocks and then an eighth of the rest: 1000 free blocks give 968 - 121 = 847.
extern "C" int log_space_left(journal* j) {
    if (j->j_free <= 32) return 0;
    int free = int(j->j_free) - 32;
    return free - free / 8;
}

// Entered and left with the journal lock held. An abort ends the wait without the space, so a
// return does not promise it.
extern "C" void wait_for_log_space(journal* j, int blocks) {
    while (log_space_left(j) < blocks) {
        if (j->j_flags & JFS_ABORTED) return;
        unlock_journal(j);
        // The lock is released first, so that the holder of j_cp_sem can go on with its
        // checkpoint. The space is measured again afterwards, as that holder may have freed
        // enough.
        down(&j->j_cp_sem);
        lock_journal(j);
        if (log_space_left(j) < blocks) log_do_checkpoint(j, blocks);
        up(&j->j_cp_sem);
    }
}

// The tail may move up to the oldest transaction that still needs the log: one being checkpointed,
// else the committing one, else the running one, else the next tid at the head. Returns 1 if the
// tail stands there already and 0 if it moved.
extern "C" int cleanup_journal_tail(journal* j) {
    tid_t first_tid;
    u32 blocknr;
    if (transaction* t = j->j_checkpoint_transactions) {
        first_tid = t->t_id;
        blocknr = t->t_first_log_block;
    } else if (transaction* c = j->j_committing_transaction) {
        first_tid = c->t_id;
        blocknr = c->t_first_log_block;
    } else if (transaction* r = j->j_running_transaction) {
        first_tid = r->t_id;
        blocknr = j->j_head;
    } else {
        first_tid = j->j_transaction_sequence;
        blocknr = j->j_head;
    }
    J_ASSERT(blocknr != 0);
    if (j->j_tail_sequence == first_tid) return 1;
    // The unsigned difference wraps when the new tail lies before the old one. In a ring of blocks
    // 1 to 1023, going from 1000 to 10 gives -990 + 1023 = 33: 24 blocks up to the end and 9 from
    // the start.
    u32 freed = blocknr - j->j_tail;
    if (blocknr < j->j_tail) freed += j->j_end_block - j->j_first_block;
    j->j_free += freed;
    j->j_tail_sequence = first_tid;
    j->j_tail = blocknr;
    if (!(j->j_flags & JFS_ABORTED)) journal_update_superblock(j, 1);
    return 0;
}

extern "C" int log_do_checkpoint(journal* j, int) {
    int result = cleanup_journal_tail(j);
    if (result <= 0) return result;
    buffer_head* batch[BATCH];
    int count = 0;
    while (transaction* t = j->j_checkpoint_transactions) {
        int drop_count = 0;
        bool rescan = false;
        journal_head* jh = t->t_checkpoint_list;
        journal_head* last = jh->b_cp_prev;
        for (;;) {
            journal_head* next = jh->b_cp_next;
            bool was_last = jh == last;
            if (flush_buffer(jh, batch, &count, &drop_count, was_last)) {
                rescan = true;
                break;
            }
            if (was_last || j->j_checkpoint_transactions != t) break;
            jh = next;
        }
        if (count) {
            write_checkpoint_batch(batch, &count);
            continue;
        }
        if (rescan || j->j_checkpoint_transactions != t) continue;
        int cleanup_ret = cleanup_checkpoint_transaction(j, t);
        // No progress after a failed home write: the ring is held for recovery.
        if (!drop_count && !cleanup_ret && is_journal_aborted(j)) return -EIO;
        // A pass that started no write must have dropped a head or waited for something; otherwise
        // the loop would repeat the same pass for good.
        J_ASSERT(drop_count != 0 || cleanup_ret != 0);
    }
    result = cleanup_journal_tail(j);
    return result < 0 ? result : 0;
}

// The journal is going away with buffers whose home writes failed: their heads go, and the
// log, never emptied, keeps what they held.
extern "C" void journal_forget_checkpoints(journal* j) {
    while (transaction* t = j->j_checkpoint_transactions) {
        journal_head* jh = t->t_checkpoint_list;
        buffer_head* bh = jh2bh(jh);
        remove_from_checkpoint(jh);
        __journal_remove_journal_head(bh);
        refile_buffer(bh);
        __brelse(bh);
    }
}

extern "C" int clean_checkpoint_lists(journal* j) {
    int freed = 0;
    transaction* t = j->j_checkpoint_transactions;
    if (!t) return 0;
    transaction* last_transaction = t->t_cp_prev;
    for (;;) {
        // Freeing a ring's last head drops its transaction: the next one is taken first.
        transaction* next_transaction = t->t_cp_next;
        bool was_last = t == last_transaction;
        if (journal_head* jh = t->t_checkpoint_list) {
            journal_head* last = jh->b_cp_prev;
            for (;;) {
                journal_head* next = jh->b_cp_next;
                bool at_end = jh == last;
                freed += try_free_checkpoint_buffer(jh);
                if (at_end) break;
                jh = next;
            }
        }
        if (was_last) break;
        t = next_transaction;
    }
    return freed;
}

extern "C" void __journal_insert_checkpoint(journal_head* jh, transaction* t) {
    J_ASSERT(buffer_dirty(jh2bh(jh)) || buffer_jdirty(jh2bh(jh)));
    // A head has one pair of checkpoint links, so it must be off any older ring first; the commit
    // calls remove_from_checkpoint before this.
    J_ASSERT(jh->b_cp_transaction == nullptr);
    jh->b_cp_transaction = t;
    if (!t->t_checkpoint_list) {
        jh->b_cp_next = jh->b_cp_prev = jh;
    } else {
        journal_head* first = t->t_checkpoint_list;
        jh->b_cp_next = first;
        jh->b_cp_prev = first->b_cp_prev;
        jh->b_cp_prev->b_cp_next = jh;
        first->b_cp_prev = jh;
    }
    t->t_checkpoint_list = jh;
}

extern "C" void remove_from_checkpoint(journal_head* jh) {
    transaction* t = jh->b_cp_transaction;
    if (!t) return;
    journal* j = t->t_journal;
    if (t->t_checkpoint_list == jh) {
        t->t_checkpoint_list = jh->b_cp_next;
        // If the pointer comes back to jh after moving on, jh was alone and the ring is now empty.
        if (t->t_checkpoint_list == jh) t->t_checkpoint_list = nullptr;
    }
    jh->b_cp_prev->b_cp_next = jh->b_cp_next;
    jh->b_cp_next->b_cp_prev = jh->b_cp_prev;
    jh->b_cp_transaction = nullptr;
    // A committing transaction stays even with an empty ring, as its commit may still add heads.
    // Once one is dropped the tail may be able to move, hence the wake-up.
    if (!t->t_checkpoint_list && t != j->j_committing_transaction && t->t_state == T_DONE) {
        __journal_drop_transaction(j, t);
        wake_up(&j->j_wait_space);
    }
}

extern "C" void __journal_drop_transaction(journal* j, transaction* t) {
    if (t->t_cp_next) {
        if (j->j_checkpoint_transactions == t) {
            j->j_checkpoint_transactions = t->t_cp_next;
            if (j->j_checkpoint_transactions == t) j->j_checkpoint_transactions = nullptr;
        }
        t->t_cp_prev->t_cp_next = t->t_cp_next;
        t->t_cp_next->t_cp_prev = t->t_cp_prev;
    }
    J_ASSERT(t->t_ilist == nullptr);
    J_ASSERT(t->t_buffers == nullptr);
    J_ASSERT(t->t_sync_datalist == nullptr);
    J_ASSERT(t->t_async_datalist == nullptr);
    J_ASSERT(t->t_forget == nullptr);
    J_ASSERT(t->t_iobuf_list == nullptr);
    J_ASSERT(t->t_shadow_list == nullptr);
    J_ASSERT(t->t_log_list == nullptr);
    J_ASSERT(t->t_checkpoint_list == nullptr);
    J_ASSERT(t->t_updates == 0);
    J_ASSERT(list_empty(&t->t_jcb));
    J_ASSERT(t->t_journal->j_committing_transaction != t);
    kfree(t);
}
