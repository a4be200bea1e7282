// Transactions and handles: how an operation reserves log space in the running transaction,
// claims buffers before changing them and hands them back as journalled metadata.
#include <tavek/jbd.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/timer.h>
#include <tavek/kdev_t.h>
#include <tavek/blkdev.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Binds a task's handle to the journal's single running transaction, created on demand, and moves
// buffers between transaction lists as they are claimed, dirtied, forgotten or freed. A handle
// reserves credits at journal_start, spends them when claiming buffers before changing them, and
// returns the unspent ones at journal_stop, which may start a commit. Changes to the credit and
// update counts are made under the journal lock. A buffer may belong to two transactions at once:
// b_transaction is then the committing one and b_next_transaction the running one, with a frozen
// copy where the commit still needs the old contents.
void get_transaction(journal* j) {
    auto* t = static_cast<transaction*>(log_kmalloc("get_transaction", sizeof(transaction), gfp_kernel, 1));
    memset(t, 0, sizeof *t);
    t->t_journal = j;
    t->t_id = j->j_transaction_sequence++;
    t->t_state = T_RUNNING;
    t->t_deadline = jiffies + unsigned(j->j_commit_ticks);
    list_init(&t->t_jcb);
    // The timer is armed once per transaction, so the previous one must have been disarmed before
    // a new transaction starts.
    J_ASSERT(!j->j_commit_timer_active);
    if (j->j_timer) {
        j->j_timer->expires = t->t_deadline;
        add_timer(j->j_timer);
        j->j_commit_timer_active = 1;
    }
    J_ASSERT(j->j_running_transaction == nullptr);
    j->j_running_transaction = t;
}

// Sleeps on q with the journal lock released.
void wait_unlocked(journal* j, wait_queue_head* q) {
    // Other tasks can replace the running transaction while the lock is released, so callers must
    // test everything again afterwards.
    unlock_journal(j);
    sleep_on(q);
    lock_journal(j);
}

// Makes all its checks in one pass under the journal lock and goes back to the top after any wait,
// because a passed check says nothing once the lock has been dropped.
int start_this_handle(journal* j, handle* h) {
    int needed = h->h_buffer_credits;
    // Such a request would not fit even an empty transaction, and the loop below would wait for
    // ever.
    if (needed > j->j_max_transaction_buffers) return -ENOSPC;
    lock_journal(j);
    for (;;) {
        // A recorded error blocks new handles until it is acknowledged; an abort blocks them
        // regardless.
        if ((j->j_flags & JFS_ABORTED) || (j->j_error && !(j->j_flags & JFS_ERR_ACKED))) {
            unlock_journal(j);
            return -EROFS;
        }
        if (j->j_barrier_count) {
            wait_unlocked(j, &j->j_wait_locked);
            continue;
        }
        if (!j->j_running_transaction) get_transaction(j);
        transaction* t = j->j_running_transaction;
        J_ASSERT(t != nullptr);
        // A closed transaction accepts no further handles; the wait ends when the commit lets a
        // new one start.
        if (t->t_state == T_CLOSED) {
            wait_unlocked(j, &j->j_wait_locked);
            continue;
        }
        // With a limit of 1000 and 990 credits outstanding, a request for 20 would reach 1010, so
        // this transaction is committed and the request waits for the next.
        if (t->t_outstanding_credits + needed > j->j_max_transaction_buffers) {
            log_start_commit(j, t);
            wait_unlocked(j, &j->j_wait_locked);
            continue;
        }
        int space = j->j_max_transaction_buffers;
        // The log must hold a full running transaction plus what the committing one may still
        // write: a limit of 1000 and 300 committing credits need 1300 free blocks.
        if (j->j_committing_transaction) space += j->j_committing_transaction->t_outstanding_credits;
        if (log_space_left(j) < space) {
            wait_for_log_space(j, space);
            continue;
        }
        // From here the transaction counts this handle in t_updates, which release_updates must
        // later undo.
        h->h_transaction = t;
        t->t_outstanding_credits += needed;
        ++t->t_updates;
        ++t->t_handles_started;
        unlock_journal(j);
        return 0;
    }
}

// The attach step of a start that must not sleep: -1 when it would have to.
int start_handle_nowait(journal* j, handle* h) {
    int needed = h->h_buffer_credits;
    lock_journal(j);
    int result = 0;
    if ((j->j_flags & JFS_ABORTED) || (j->j_error && !(j->j_flags & JFS_ERR_ACKED))) {
        // An unusable journal is a real error, whereas -1 reports that the start would wait; an
        // oversized request also gives -1 here, not -ENOSPC.
        result = -EROFS;
    } else if (j->j_barrier_count || needed > j->j_max_transaction_buffers) {
        result = -1;
    } else {
        // A transaction created here stays running even if the space check below then turns the
        // handle away.
        if (!j->j_running_transaction) get_transaction(j);
        transaction* t = j->j_running_transaction;
        int space = j->j_max_transaction_buffers;
        if (j->j_committing_transaction) space += j->j_committing_transaction->t_outstanding_credits;
        if (t->t_state == T_CLOSED || t->t_outstanding_credits + needed > j->j_max_transaction_buffers ||
            log_space_left(j) < space) {
            result = -1;
        } else {
            h->h_transaction = t;
            t->t_outstanding_credits += needed;
            ++t->t_updates;
        }
    }
    unlock_journal(j);
    return result;
}

// The handle has its credits and one nesting level but no transaction until a start function
// attaches it.
handle* new_handle(int credits) {
    auto* h = static_cast<handle*>(log_kmalloc("new_handle", sizeof(handle), gfp_kernel, 1));
    if (!h) return nullptr;
    memset(h, 0, sizeof *h);
    h->h_buffer_credits = credits;
    h->h_nesting = 1;
    list_init(&h->h_callbacks);
    return h;
}

// Packs a negative errno into the pointer, so callers must test with IS_ERR before using it.
handle* error_handle(long error) { return reinterpret_cast<handle*>(error); }

// Needs the journal lock. When the last handle leaves, it wakes those waiting for the updates to
// drain, and also the barrier's waiters if a barrier is up.
void release_updates(journal* j, transaction* t) {
    --t->t_updates;
    if (!t->t_updates) {
        wake_up(&j->j_wait_updates_done);
        if (j->j_barrier_count) wake_up(&j->j_wait_locked);
    }
}

// Called with the journal lock held, but may drop and retake it, so callers cannot rely on journal
// state read earlier. A buffer costs one credit the first time a transaction claims it. With
// force_copy the old contents are frozen even for a buffer on the forget list.
int do_get_write_access(handle* h, journal_head* jh, bool force_copy) {
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    buffer_head* bh = jh2bh(jh);
    char* frozen = nullptr;
    int error = 0;
repeat:
    // Taking the buffer lock keeps a write from starting while the dirty bit is examined. The wait
    // happens without the journal lock, and the state is then read again.
    if (buffer_test_set(bh, BH_LOCKED)) {
        unlock_journal(j);
        wait_on_buffer(bh);
        lock_journal(j);
        goto repeat;
    }
    if (buffer_dirty(bh) && jh->b_transaction) {
        J_ASSERT(jh->b_transaction == t || jh->b_transaction == j->j_committing_transaction);
        if (jh->b_next_transaction) J_ASSERT(jh->b_next_transaction == t);
        printk(KERN_WARNING "%sUnexpected dirty buffer encountered at %s:%d (%s blocknr %lu)\n", "",
               "do_get_write_access", __LINE__, kdevname(bh->b_dev), static_cast<unsigned long>(bh->b_block));
        int kind = jh->b_jlist;
        // On these lists an ordinary dirty bit could let writeback put the block in place before
        // its log copy, so the mark moves to BH_JournalDirty.
        if (kind == JL_METADATA || kind == JL_FORGET || kind == JL_SHADOW || kind == JL_RESERVED) {
            buffer_clear(bh, BH_DIRTY);
            buffer_set(bh, BH_JournalDirty);
        }
    }
    unlock_buffer(bh);
    if (is_handle_aborted(h)) {
        error = -EROFS;
        goto out;
    }
    // Already claimed by this transaction, so no second credit is taken.
    if (jh->b_transaction == t || jh->b_next_transaction == t) goto done;
    // The committing transaction already has its own copy, so the live data may change and only
    // the next owner needs recording.
    if (jh->b_frozen_data) {
        J_ASSERT(jh->b_next_transaction == nullptr);
        jh->b_next_transaction = t;
        J_ASSERT(h->h_buffer_credits > 0);
        --h->h_buffer_credits;
        goto done;
    }
    if (jh->b_transaction && jh->b_transaction != t) {
        J_ASSERT(jh->b_next_transaction == nullptr);
        J_ASSERT(jh->b_transaction == j->j_committing_transaction);
        // The commit is using the buffer's own data for its log write, so changing it now would
        // alter what is logged. After the wake-up the list may differ, hence the restart.
        if (jh->b_jlist == JL_SHADOW) {
            unlock_journal(j);
            sleep_on(&bh->b_wait);
            lock_journal(j);
            goto repeat;
        }
        if (jh->b_jlist != JL_FORGET || force_copy) {
            // The allocation may sleep, so it runs unlocked and the checks are repeated. The first
            // pass obtains the memory, the second installs it if a copy is still needed.
            if (!frozen) {
                unlock_journal(j);
                frozen = static_cast<char*>(log_kmalloc("do_get_write_access", bh->b_size, gfp_kernel, 1));
                lock_journal(j);
                if (!frozen) {
                    printk(KERN_EMERG "%s: OOM for frozen_buffer\n", "do_get_write_access");
                    error = -ENOMEM;
                    goto out;
                }
                goto repeat;
            }
            jh->b_frozen_data = frozen;
            frozen = nullptr;
            jh->b_next_transaction = t;
            J_ASSERT(h->h_buffer_credits > 0);
            --h->h_buffer_credits;
            J_ASSERT(buffer_uptodate(bh));
            // Copied before the journal lock is released and before the caller may change the
            // data, so the commit keeps the old version.
            memcpy(jh->b_frozen_data, bh->b_data, bh->b_size);
            goto done;
        }
        // On the forget list the commit no longer needs the contents, so the buffer is queued for
        // this transaction without a copy.
        jh->b_next_transaction = t;
    }
    J_ASSERT(h->h_buffer_credits > 0);
    --h->h_buffer_credits;
    // A buffer without an owner waits on the reserved list until journal_dirty_metadata moves it
    // to the metadata list.
    if (!jh->b_transaction) {
        J_ASSERT(!jh->b_next_transaction);
        jh->b_transaction = t;
        __journal_file_buffer(jh, t, JL_RESERVED);
    }
done:
    // The block is about to be logged again; an earlier revoke left in the table would stop this
    // new copy from being replayed.
    revoke_cancel(h, jh);
out:
    // Still set only when a repeated pass no longer needed the copy.
    if (frozen) kfree(frozen);
    return error;
}

// Hands a checkpointed head over to a transaction's forget list: 0, or removes it: 1.
int hand_over_buffer(journal_head* jh, transaction* t) {
    buffer_head* bh = jh2bh(jh);
    __journal_unfile_buffer(jh);
    jh->b_transaction = nullptr;
    // A checkpoint still refers to the head, so it must stay attached, and the 0 tells
    // journal_flushpage that the page cannot be freed yet.
    if (jh->b_cp_transaction) {
        __journal_file_buffer(jh, t, JL_FORGET);
        buffer_clear(bh, BH_JournalDirty);
        return 0;
    }
    __journal_remove_journal_head(bh);
    __brelse(bh);
    return 1;
}

// Strips the buffer's state so that stale contents are neither written nor taken for valid data,
// and passes result through unchanged.
int discard_buffer(buffer_head* bh, int result) {
    if (buffer_test_clear(bh, BH_DIRTY)) refile_buffer(bh);
    J_ASSERT(!buffer_jdirty(bh));
    buffer_clear(bh, BH_UPTODATE | BH_MAPPED | BH_REQ | BH_NEW);
    return result;
}

// Returns 1 when the journal no longer holds the buffer back and 0 when the page must keep it. The
// caller holds both the journal lock and the buffer lock.
int journal_unmap_buffer(journal* j, buffer_head* bh) {
    if (!buffer_mapped(bh)) return 1;
    if (!buffer_jbd(bh)) return discard_buffer(bh, 1);
    journal_head* jh = bh2jh(bh);
    transaction* t = jh->b_transaction;
    if (!t) {
        if (!jh->b_cp_transaction) return discard_buffer(bh, 1);
        // A clean checkpointed buffer has nothing left to write, so it needs no transaction to
        // carry it.
        if (!buffer_dirty(bh)) {
            buffer_clear(bh, BH_UPTODATE | BH_MAPPED | BH_REQ | BH_NEW);
            return 1;
        }
        // The argument is evaluated first: the buffer is handed over before discard_buffer checks
        // that it is not journal-dirty.
        if (j->j_running_transaction) return discard_buffer(bh, hand_over_buffer(jh, j->j_running_transaction));
        if (j->j_committing_transaction)
            return discard_buffer(bh, hand_over_buffer(jh, j->j_committing_transaction));
        buffer_clear(bh, BH_JournalDirty);
        return discard_buffer(bh, 1);
    }
    if (t == j->j_committing_transaction) {
        // The commit is still using this buffer, so it is only flagged. The running transaction's
        // claim is dropped, as the block's new contents are no longer wanted.
        buffer_set(bh, BH_FreedInCommit);
        if (jh->b_next_transaction) {
            J_ASSERT(jh->b_next_transaction == j->j_running_transaction);
            jh->b_next_transaction = nullptr;
        }
        return 0;
    }
    J_ASSERT(t == j->j_running_transaction);
    return discard_buffer(bh, hand_over_buffer(jh, t));
}

}  // namespace

extern "C" handle* journal_current_handle() { return static_cast<handle*>(current->journal_handle); }

extern "C" handle* journal_start(journal* j, int credits) {
    if (!j) return error_handle(-EROFS);
    // A nested start shares the outer handle and ignores its own credits, so the outermost
    // reservation must cover the nested work too.
    if (handle* h = journal_current_handle()) {
        J_ASSERT(h->h_transaction->t_journal == j);
        ++h->h_nesting;
        return h;
    }
    handle* h = new_handle(credits);
    if (!h) return error_handle(-ENOMEM);
    current->journal_handle = h;
    int error = start_this_handle(j, h);
    if (error) {
        kfree(h);
        // The task must not keep pointing at the freed handle, or its next start would nest on it.
        current->journal_handle = nullptr;
        return error_handle(error);
    }
    return h;
}

extern "C" handle* journal_try_start(journal* j, int credits) {
    if (!j) return error_handle(-EROFS);
    if (handle* h = journal_current_handle()) {
        J_ASSERT(h->h_transaction->t_journal == j);
        // Unlike journal_start, this refuses to nest on an aborted handle.
        if (is_handle_aborted(h)) return error_handle(-EIO);
        ++h->h_nesting;
        return h;
    }
    if (is_journal_aborted(j)) return error_handle(-EIO);
    handle* h = new_handle(credits);
    if (!h) return error_handle(-ENOMEM);
    current->journal_handle = h;
    int error = start_handle_nowait(j, h);
    if (error) {
        kfree(h);
        current->journal_handle = nullptr;
        return error_handle(error);
    }
    return h;
}

// Returns 0 on success, 1 when the transaction or the log has no room, and -EIO on an aborted
// handle. It never waits, and on refusal changes nothing.
extern "C" int journal_extend(handle* h, int credits) {
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    lock_journal(j);
    int result = 0;
    if (is_handle_aborted(h)) result = -EIO;
    else if (t->t_state != T_RUNNING || t->t_outstanding_credits + credits > j->j_max_transaction_buffers ||
             t->t_outstanding_credits + credits > log_space_left(j))
        result = 1;
    else {
        h->h_buffer_credits += credits;
        t->t_outstanding_credits += credits;
    }
    unlock_journal(j);
    return result;
}

// Ends this handle's part in the current transaction and joins another with fresh credits, so
// changes made before and after the call may commit separately. An aborted handle returns 0
// untouched.
extern "C" int journal_restart(handle* h, int credits) {
    if (is_handle_aborted(h)) return 0;
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    J_ASSERT(t->t_updates > 0);
    J_ASSERT(journal_current_handle() == h);
    lock_journal(j);
    t->t_outstanding_credits -= h->h_buffer_credits;
    // The update must be given up before waiting for a new transaction, since the old one cannot
    // finish while this handle counts in it.
    release_updates(j, t);
    log_start_commit(j, t);
    unlock_journal(j);
    h->h_buffer_credits = credits;
    return start_this_handle(j, h);
}

extern "C" int journal_stop(handle* h) {
    if (!h) return 0;
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    J_ASSERT(t->t_updates > 0);
    J_ASSERT(journal_current_handle() == h);
    int result = is_handle_aborted(h) ? -EIO : 0;
    // Inner stops only lower the nesting count; the outermost one does the rest.
    if (--h->h_nesting > 0) return result;
    // A synchronous stop lets the handles that are still joining finish first, so that one
    // commit serves them all.
    while (h->h_flags & H_SYNC) {
        int started = t->t_handles_started;
        yield();
        // Ends once a whole turn has passed without a new handle joining.
        if (started == t->t_handles_started) break;
    }
    current->journal_handle = nullptr;
    lock_journal(j);
    // Returns unspent credits only: a handle that reserved 10 and claimed 7 buffers gives back 3,
    // and 7 stay charged to the transaction.
    t->t_outstanding_credits -= h->h_buffer_credits;
    release_updates(j, t);
    // The callbacks must outlive the handle, so they move to the transaction before the handle is
    // freed.
    list_splice_tail_init(&h->h_callbacks, &t->t_jcb);
    bool sync = h->h_flags & H_SYNC;
    // A commit starts on request, when the credits exceed the limit, or when the transaction has
    // reached its deadline.
    if (sync || t->t_outstanding_credits > j->j_max_transaction_buffers ||
        time_after_eq(jiffies, t->t_deadline)) {
        // The id is kept because the transaction itself may be gone once the lock is released.
        tid_t tid = log_start_commit(j, t);
        unlock_journal(j);
        // A task that is reclaiming memory does not wait, since the commit may need memory itself.
        if (sync && !(current->flags & PF_MEMALLOC)) {
            log_wait_commit(j, tid);
            // The commit this caller waited for did not reach the log.
            if (is_journal_aborted(j)) result = -EIO;
        }
    } else {
        unlock_journal(j);
    }
    kfree(h);
    return result;
}

// Opens a one-credit handle that changes nothing and relies on the synchronous stop to commit.
extern "C" int journal_force_commit(journal* j) {
    handle* h = journal_start(j, 1);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    h->h_flags |= H_SYNC;
    return journal_stop(h);
}

extern "C" void journal_lock_updates(journal* j) {
    lock_journal(j);
    // The count is raised before draining so that no new handle can join; otherwise the wait might
    // not end.
    ++j->j_barrier_count;
    while (j->j_running_transaction && j->j_running_transaction->t_updates)
        wait_unlocked(j, &j->j_wait_updates_done);
    unlock_journal(j);
    // Taken after the journal lock is released, because the present holder needs that lock in
    // journal_unlock_updates to give the semaphore up.
    down(&j->j_barrier_sem);
}

extern "C" void journal_unlock_updates(journal* j) {
    lock_journal(j);
    J_ASSERT(j->j_barrier_count != 0);
    up(&j->j_barrier_sem);
    --j->j_barrier_count;
    // Sleeping starters test the barrier again, so they go on waiting if another holder still
    // counts.
    wake_up(&j->j_wait_locked);
    unlock_journal(j);
}

// Must come before the caller changes the buffer. The journal head is attached first and its hold
// dropped at the end, even when access is refused.
extern "C" int journal_get_write_access(handle* h, buffer_head* bh) {
    journal* j = h->h_transaction->t_journal;
    journal_head* jh = journal_add_journal_head(bh);
    lock_journal(j);
    int result = do_get_write_access(h, jh, false);
    journal_unlock_journal_head(jh);
    unlock_journal(j);
    return result;
}

// For a newly allocated block, whose old contents do not matter: no copy is frozen. The caller
// holds the buffer lock.
extern "C" int journal_get_create_access(handle* h, buffer_head* bh) {
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    journal_head* jh = journal_add_journal_head(bh);
    lock_journal(j);
    int result = 0;
    if (is_handle_aborted(h)) {
        result = -EROFS;
    } else {
        // The forget list is allowed because a block freed in the committing transaction may
        // already be allocated again.
        J_ASSERT(jh->b_transaction == t || jh->b_transaction == nullptr ||
                 (jh->b_transaction == j->j_committing_transaction && jh->b_jlist == JL_FORGET));
        J_ASSERT(jh->b_next_transaction == nullptr);
        J_ASSERT(buffer_locked(bh));
        J_ASSERT(h->h_buffer_credits > 0);
        --h->h_buffer_credits;
        if (!jh->b_transaction) {
            jh->b_transaction = t;
            __journal_file_buffer(jh, t, JL_RESERVED);
            refile_buffer(bh);
        } else if (jh->b_transaction == j->j_committing_transaction) {
            jh->b_next_transaction = t;
        }
        // The block may have been revoked when it was freed, and that record must not outlive its
        // reuse.
        revoke_cancel(h, jh);
    }
    journal_unlock_journal_head(jh);
    unlock_journal(j);
    return result;
}

// Keeps a second copy of the contents as they were before the change, besides what the commit
// needs. Passing true forces freezing even on the forget list.
extern "C" int journal_get_undo_access(handle* h, buffer_head* bh) {
    journal* j = h->h_transaction->t_journal;
    journal_head* jh = journal_add_journal_head(bh);
    lock_journal(j);
    int result = do_get_write_access(h, jh, true);
    // An existing copy is kept, so repeated calls do not overwrite the older contents with changed
    // ones.
    if (!result && !jh->b_committed_data) {
        jh->b_committed_data = static_cast<char*>(log_kmalloc("journal_get_undo_access", bh->b_size, gfp_kernel, 1));
        if (!jh->b_committed_data) {
            printk(KERN_EMERG "%s: No memory for committed data!\n", "journal_get_undo_access");
            result = -ENOMEM;
        } else {
            memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
        }
    }
    if (!result) J_ASSERT(jh->b_committed_data);
    journal_unlock_journal_head(jh);
    unlock_journal(j);
    return result;
}

// Called after the change, on a buffer already claimed through one of the access functions. It
// returns 0 even on an aborted handle, where nothing is marked.
extern "C" int journal_dirty_metadata(handle* h, buffer_head* bh) {
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    lock_journal(j);
    if (!is_handle_aborted(h)) {
        journal_head* jh = bh2jh(bh);
        buffer_set(bh, BH_JournalDirty);
        set_buffer_flushtime(bh);
        J_ASSERT(jh->b_transaction != nullptr);
        // While the older transaction is committing, the buffer stays on its list;
        // b_next_transaction already records the claim of this one.
        if (jh->b_transaction != t) {
            J_ASSERT(jh->b_transaction == j->j_committing_transaction);
            J_ASSERT(jh->b_next_transaction == t);
            J_ASSERT(jh->b_jlist != JL_SYNC_DATA);
        } else {
            J_ASSERT(jh->b_frozen_data == nullptr);
            __journal_file_buffer(jh, t, JL_METADATA);
        }
    }
    unlock_journal(j);
    return 0;
}

extern "C" int journal_dirty_data(handle* h, buffer_head* bh, int async) {
    if (is_handle_aborted(h)) return 0;
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    int wanted = async ? JL_ASYNC_DATA : JL_SYNC_DATA;
    journal_head* jh = journal_add_journal_head(bh);
    if (jh->b_transaction && jh->b_transaction != t) {
        J_ASSERT(jh->b_transaction == j->j_committing_transaction);
        // The committing transaction holds it as something other than data, so its list is left
        // alone.
        if (jh->b_jlist != JL_NONE && jh->b_jlist != JL_SYNC_DATA && jh->b_jlist != JL_ASYNC_DATA) goto out;
        // The older transaction's data must reach the disk before the buffer leaves it. The extra
        // reference holds the buffer during the wait.
        if (!async && buffer_dirty(bh)) {
            get_bh(bh);
            ll_rw_block(WRITE, 1, &bh);
            wait_on_buffer(bh);
            __brelse(bh);
        }
        // Tested again because the commit may have unfiled the buffer during the wait.
        if (jh->b_transaction) {
            __journal_unfile_buffer(jh);
            jh->b_transaction = nullptr;
        }
    }
    // Refiles only when the list or the owner differs, so repeated calls do no work.
    if (jh->b_jlist != wanted || jh->b_transaction != t) {
        J_ASSERT(jh->b_jlist != JL_SHADOW);
        if (jh->b_transaction) {
            __journal_unfile_buffer(jh);
            jh->b_transaction = nullptr;
        }
        __journal_file_buffer(jh, t, wanted);
    }
out:
    journal_unlock_journal_head(jh);
    return 0;
}

// Uses up the caller's reference on all paths. A buffer of the running transaction loses its dirty
// marks, so its contents are not written.
extern "C" void journal_forget(handle* h, buffer_head* bh) {
    transaction* t = h->h_transaction;
    journal* j = t->t_journal;
    lock_journal(j);
    if (!buffer_jbd(bh)) {
        __brelse(bh);
        unlock_journal(j);
        return;
    }
    journal_head* jh = bh2jh(bh);
    if (jh->b_transaction == t) {
        J_ASSERT(!jh->b_frozen_data);
        buffer_clear(bh, BH_DIRTY | BH_JournalDirty);
        J_ASSERT(!jh->b_committed_data);
        __journal_unfile_buffer(jh);
        jh->b_transaction = nullptr;
        // An older transaction's checkpoint still needs the head, so the buffer goes on the forget
        // list and is not detached.
        if (jh->b_cp_transaction) {
            __journal_file_buffer(jh, t, JL_FORGET);
            __brelse(bh);
        } else {
            // The removal leaves a reference of its own; the caller's goes last, with the
            // block itself once nothing journals it any more.
            __journal_remove_journal_head(bh);
            __brelse(bh);
            if (!buffer_jbd(bh)) {
                unlock_journal(j);
                __bforget(bh);
                return;
            }
            __brelse(bh);
        }
    } else {
        if (jh->b_transaction) {
            J_ASSERT(jh->b_transaction == j->j_committing_transaction);
            if (jh->b_next_transaction) {
                J_ASSERT(jh->b_next_transaction == t);
                // Only this transaction's claim is withdrawn; the committing one goes on with the
                // buffer.
                jh->b_next_transaction = nullptr;
            }
        }
        __brelse(bh);
    }
    unlock_journal(j);
}

// The record is linked, not copied, so it must stay valid until its callback has run. journal_stop
// passes the list on to the transaction.
extern "C" void journal_callback_set(handle* h, void (*func)(journal_cb*, int), journal_cb* record) {
    list_add_tail(&record->jcb_list, &h->h_callbacks);
    record->jcb_func = func;
}

// Walks the page's buffer ring and detaches journal heads that are no longer needed. It returns 1
// when the caller may try to free the buffers, but frees none itself.
extern "C" int journal_try_to_free_buffers(journal* j, page* p, u32 gfp_mask) {
    J_ASSERT(page_test(p, pg_locked));
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    bool busy = false, all_gone = true;
    do {
        buffer_head* next = bh->b_page_next;
        if (buffer_jbd(bh)) {
            journal_head* jh = bh2jh(bh);
            if (buffer_locked(bh) || buffer_dirty(bh)) {
                busy = true;
                // A busy buffer is left attached but remembered, since the result below depends on
                // it.
                all_gone = false;
            } else if (!buffer_uptodate(bh) || jh->b_next_transaction) {
                all_gone = false;
            } else if (jh->b_transaction && !jh->b_cp_transaction &&
                       (jh->b_jlist == JL_SYNC_DATA || jh->b_jlist == JL_ASYNC_DATA)) {
                // Clean, valid data has already been written, so the transaction need not track it
                // any longer.
                __journal_unfile_buffer(jh);
                jh->b_transaction = nullptr;
                __journal_remove_journal_head(bh);
                __brelse(bh);
            } else if (!jh->b_transaction && jh->b_cp_transaction && jh->b_jlist == JL_NONE) {
                // Clean and held only by a checkpoint: the block is in place, so its log copy is
                // no longer needed for it.
                remove_from_checkpoint(jh);
                __journal_remove_journal_head(bh);
                __brelse(bh);
            } else {
                all_gone = false;
            }
            if (buffer_jbd(bh)) all_gone = false;
        }
        bh = next;
    } while (bh != head);
    (void)j;
    if (all_gone) return 1;
    // A caller that may wait or do I/O gets 1 even with journalled buffers left, so that it can
    // deal with the locked or dirty ones.
    return busy && (gfp_mask & (gfp_wait | gfp_io)) ? 1 : 0;
}

// Drops the buffers that begin at or after offset. With 1024-byte buffers and offset 1500, those
// at 0 and 1024 stay, and those at 2048 and 3072 are unmapped.
extern "C" int journal_flushpage(journal* j, page* p, unsigned long offset) {
    J_ASSERT(page_test(p, pg_locked));
    if (!p->buffers) return 1;
    lock_journal(j);
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    unsigned long start = 0;
    bool may_free = true;
    do {
        buffer_head* next = bh->b_page_next;
        unsigned long end = start + bh->b_size;
        if (start >= offset) {
            lock_buffer(bh);
            if (!journal_unmap_buffer(j, bh)) may_free = false;
            unlock_buffer(bh);
        }
        start = end;
        bh = next;
    } while (bh != head);
    unlock_journal(j);
    // Freeing is tried only when the whole page goes; 0 then means that the journal or another
    // user still holds a buffer. A partial flush returns 1.
    if (!offset) {
        if (!may_free || !try_to_free_buffers(p, 0)) return 0;
        J_ASSERT(p->buffers == nullptr);
    }
    return 1;
}

EXPORT_SYMBOL(journal_start);
EXPORT_SYMBOL(journal_try_start);
EXPORT_SYMBOL(journal_extend);
EXPORT_SYMBOL(journal_restart);
EXPORT_SYMBOL(journal_stop);
EXPORT_SYMBOL(journal_force_commit);
EXPORT_SYMBOL(journal_lock_updates);
EXPORT_SYMBOL(journal_unlock_updates);
EXPORT_SYMBOL(journal_get_write_access);
EXPORT_SYMBOL(journal_get_create_access);
EXPORT_SYMBOL(journal_get_undo_access);
EXPORT_SYMBOL(journal_dirty_data);
EXPORT_SYMBOL(journal_dirty_metadata);
EXPORT_SYMBOL(journal_forget);
EXPORT_SYMBOL(journal_callback_set);
EXPORT_SYMBOL(journal_try_to_free_buffers);
EXPORT_SYMBOL(journal_flushpage);
