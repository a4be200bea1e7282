// Journal heads: the journal state of one cached buffer, and the per-transaction lists that
// file them.
#include <tavek/jbd.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Ties a journal_head to a buffer_head while the journal has an interest in the buffer, and moves
// it between the lists of a transaction. Attaching takes one reference on the buffer, and b_jcount
// counts the users; the head is freed once that count is zero and no transaction pointer is left
// in it. Filing and unfiling keep b_jlist, the list links, t_nr_buffers and the two dirty bits in
// step, and refiling is built from those two steps. The slab cache must be created before the
// first head is allocated.
constinit kmem_cache* journal_head_cache = nullptr;
constinit unsigned long last_enomem_warning = 0;
constinit bool warned_once = false;

// The flag lets the first failure through: at jiffies = 2 * HZ the last warning time is still 0,
// so the five-second test alone would keep it quiet. The limit is shared by all callers.
void warn_enomem(const char* caller) {
    if (!warned_once || time_after(jiffies, last_enomem_warning + 5 * HZ)) {
        printk(KERN_NOTICE "ENOMEM in %s, retrying.\n", caller);
        last_enomem_warning = jiffies;
        warned_once = true;
    }
}

// Returns the address of the head pointer, so that the list helpers can change which entry comes
// first. JL_NONE has no list and gives null; filing and unfiling both return before looking it up.
journal_head** list_for(transaction* t, int kind) {
    switch (kind) {
    case JL_SYNC_DATA: return &t->t_sync_datalist;
    case JL_ASYNC_DATA: return &t->t_async_datalist;
    case JL_METADATA: return &t->t_buffers;
    case JL_FORGET: return &t->t_forget;
    case JL_IO: return &t->t_iobuf_list;
    case JL_SHADOW: return &t->t_shadow_list;
    case JL_LOG_CTL: return &t->t_log_list;
    case JL_RESERVED: return &t->t_reserved;
    default: return nullptr;
    }
}

// The list is a ring whose head is the oldest entry, so the tail is found at the head's
// b_list_prev without a walk. With A and B filed, adding C links B to C and C to A, and the head
// stays at A.
void blist_add(journal_head** list, journal_head* jh) {
    if (!*list) {
        jh->b_list_next = jh->b_list_prev = jh;
        *list = jh;
        return;
    }
    journal_head* first = *list;
    journal_head* last = first->b_list_prev;
    jh->b_list_prev = last;
    jh->b_list_next = first;
    last->b_list_next = first->b_list_prev = jh;
}

void blist_del(journal_head** list, journal_head* jh) {
    // Removing the first entry moves the head on. If that leads back to jh, it was alone, and the
    // head becomes null, the empty state that blist_add tests for.
    if (*list == jh) {
        *list = jh->b_list_next;
        if (*list == jh) *list = nullptr;
    }
    jh->b_list_prev->b_list_next = jh->b_list_next;
    jh->b_list_next->b_list_prev = jh->b_list_prev;
}

}  // namespace

// With retry set this never returns null: it yields and tries again until memory turns up, so the
// caller must be able to sleep. With retry zero, one failure goes straight back to the caller.
extern "C" void* log_kmalloc(const char* caller, size_t size, u32 flags, int retry) {
    for (;;) {
        void* p = kmalloc(size, flags);
        if (p || !retry) return p;
        warn_enomem(caller);
        yield();
    }
}

extern "C" journal_head* journal_alloc_journal_head() {
    for (;;) {
        // gfp_io is masked out so that reclaiming memory for a head does not start I/O, which
        // could itself have to wait for the journal.
        auto* jh = static_cast<journal_head*>(kmem_cache_alloc(journal_head_cache, gfp_kernel & ~gfp_io));
        if (jh) return jh;
        warn_enomem("journal_alloc_journal_head");
        yield();
    }
}

extern "C" void journal_head_free(journal_head* jh) { kmem_cache_free(journal_head_cache, jh); }

extern "C" journal_head* journal_add_journal_head(buffer_head* bh) {
    J_ASSERT(bh->b_count > 0 || (bh->b_page && bh->b_page->mapping));
    if (!buffer_jbd(bh)) {
        journal_head* jh = journal_alloc_journal_head();
        memset(jh, 0, sizeof *jh);
        // The allocation may have slept: another path can have attached a head meanwhile.
        if (buffer_jbd(bh)) {
            J_ASSERT(bh->b_private != nullptr);
            journal_head_free(jh);
        } else {
            buffer_set(bh, BH_Journalled);
            bh->b_private = jh;
            jh->b_owner_bh = bh;
            // This reference belongs to the attachment and is taken once, while b_jcount rises on
            // each call. Two calls on a fresh buffer leave b_jcount at 2 and b_count one higher.
            get_bh(bh);
        }
    }
    journal_head* jh = bh2jh(bh);
    ++jh->b_jcount;
    return jh;
}

// Leaves the caller one extra buffer reference whether or not the head is freed, to be dropped
// with __brelse. If only the attachment holds the buffer, b_count goes from 1 to 2, back to 1 at
// put_bh, and to 0 at the caller's release, so the buffer outlives the head.
extern "C" void __journal_remove_journal_head(buffer_head* bh) {
    journal_head* jh = bh2jh(bh);
    get_bh(bh);
    J_ASSERT(jh->b_jcount >= 0);
    if (jh->b_jcount == 0 && !jh->b_transaction && !jh->b_next_transaction && !jh->b_cp_transaction) {
        J_ASSERT(buffer_jbd(bh));
        J_ASSERT(jh2bh(jh) == bh);
        buffer_clear(bh, BH_Journalled);
        bh->b_private = nullptr;
        jh->b_owner_bh = nullptr;
        journal_head_free(jh);
        put_bh(bh);
    }
}

extern "C" void journal_unlock_journal_head(journal_head* jh) {
    J_ASSERT(jh->b_jcount > 0);
    --jh->b_jcount;
    if (!jh->b_jcount && !jh->b_transaction) {
        // Fetched before the call, which may free jh. A head still wanted by a checkpoint survives
        // the call, and __brelse then only undoes its get_bh.
        buffer_head* bh = jh2bh(jh);
        __journal_remove_journal_head(bh);
        __brelse(bh);
    }
}

extern "C" void __journal_unfile_buffer(journal_head* jh) {
    transaction* t = jh->b_transaction;
    J_ASSERT(jh->b_jlist < JL_KINDS);
    if (jh->b_jlist != JL_NONE) J_ASSERT(t != nullptr);
    if (jh->b_jlist == JL_NONE) return;
    blist_del(list_for(t, jh->b_jlist), jh);
    if (jh->b_jlist == JL_METADATA) {
        --t->t_nr_buffers;
        J_ASSERT(t->t_nr_buffers >= 0);
    }
    jh->b_jlist = JL_NONE;
    buffer_head* bh = jh2bh(jh);
    // Off the lists, the block is no longer held back for a commit, so its dirtiness returns to
    // the bit that ordinary write-back looks at. b_transaction stays set for the caller to clear
    // or replace.
    if (buffer_test_clear(bh, BH_JournalDirty)) buffer_set(bh, BH_DIRTY);
}

extern "C" void __journal_file_buffer(journal_head* jh, transaction* t, int kind) {
    J_ASSERT(jh->b_jlist < JL_KINDS);
    J_ASSERT(jh->b_transaction == t || jh->b_transaction == nullptr);
    if (jh->b_transaction && jh->b_jlist == kind) return;
    buffer_head* bh = jh2bh(jh);
    bool was_dirty = false;
    // The dirtiness moves to the journal, so that write-back leaves the block alone until
    // the commit.
    if (kind == JL_METADATA || kind == JL_FORGET || kind == JL_SHADOW || kind == JL_RESERVED) {
        if (buffer_test_clear(bh, BH_DIRTY)) was_dirty = true;
        else if (buffer_test_clear(bh, BH_JournalDirty)) was_dirty = true;
    }
    // The journal dirty bit had to be taken off above, because unfiling would turn it into
    // BH_DIRTY and open the block to write-back too early.
    if (jh->b_transaction) __journal_unfile_buffer(jh);
    else jh->b_transaction = t;
    if (kind == JL_NONE) {
        J_ASSERT(!jh->b_committed_data);
        J_ASSERT(!jh->b_frozen_data);
        return;
    }
    blist_add(list_for(t, kind), jh);
    if (kind == JL_METADATA) ++t->t_nr_buffers;
    jh->b_jlist = kind;
    if (was_dirty) buffer_set(bh, BH_JournalDirty);
}

extern "C" void __journal_refile_buffer(journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    if (!jh->b_next_transaction) {
        __journal_unfile_buffer(jh);
        jh->b_transaction = nullptr;
        refile_buffer(bh);
        return;
    }
    // Saved before unfiling for the same reason, and put back once the buffer is on the metadata
    // list of its next transaction.
    bool was_dirty = buffer_test_clear(bh, BH_JournalDirty);
    __journal_unfile_buffer(jh);
    jh->b_transaction = jh->b_next_transaction;
    jh->b_next_transaction = nullptr;
    __journal_file_buffer(jh, jh->b_transaction, JL_METADATA);
    J_ASSERT(jh->b_transaction->t_state == T_RUNNING);
    if (was_dirty) buffer_set(bh, BH_JournalDirty);
}

extern "C" void journal_refile_and_release(journal_head* jh) {
    // Read first, since jh may be gone by the time the buffer is released.
    buffer_head* bh = jh2bh(jh);
    __journal_refile_buffer(jh);
    __journal_remove_journal_head(bh);
    __brelse(bh);
}

extern "C" int journal_init_journal_head_cache() {
    J_ASSERT(journal_head_cache == nullptr);
    journal_head_cache = kmem_cache_create("journal_head", sizeof(journal_head), 0, 0, nullptr, nullptr);
    if (!journal_head_cache) {
        printk(KERN_EMERG "JBD: no memory for journal_head cache\n");
        return -ENOMEM;
    }
    return 0;
}

extern "C" void journal_destroy_journal_head_cache() {
    J_ASSERT(journal_head_cache != nullptr);
    kmem_cache_destroy(journal_head_cache);
    // Back to null, which journal_init_journal_head_cache asserts before it creates a cache.
    journal_head_cache = nullptr;
}
