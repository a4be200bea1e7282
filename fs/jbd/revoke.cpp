// The revoke table: blocks freed by a transaction whose older logged copies must not be
// replayed; written at commit, and rebuilt from the log during recovery.
#include <tavek/jbd.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/string.h>
#include <tavek/blkdev.h>

// Keeps, for each journal, a chained hash table from block number to the id of the transaction
// that revoked the block, and uses it in two phases. In normal running journal_revoke adds
// records, revoke_cancel removes one when its block is journalled again, and write_revoke_blocks
// drains the rest into log blocks. In recovery revoke_record_set fills the same table, revoke_test
// compares a logged copy's transaction with it, and revoke_table_clear empties it. The slab caches
// must exist before a table is made, and the table must be empty before it is destroyed.
struct revoke_table {
    // A power of two, so that bucket_of can mask the hash; rt_shift is its base-2 logarithm.
    int rt_size;
    int rt_shift;
    list_link* rt_buckets;
};
// Two 4-byte ints and a pointer make 12 only where pointers take 4 bytes.
static_assert(sizeof(revoke_table) == 12);

struct revoke_record {
    list_link r_hash;
    tid_t r_tid;
    u32 r_block;
};
static_assert(sizeof(revoke_record) == 16);

namespace {

constinit kmem_cache* revoke_record_cache = nullptr;
constinit kmem_cache* revoke_table_cache = nullptr;

// Shifting by a negative count or by 32 and more is undefined in C++, and small tables do give
// bucket_of negative counts; such terms become 0.
u32 shifted(u32 b, int by) {
    if (by >= 0) return by < 32 ? b << by : 0;
    return 0;
}

// With 256 buckets (shift 8), block 100 gives 100 << 2 = 400, and the other two terms are 0; 400 &
// 255 selects bucket 144.
list_link* bucket_of(journal* j, u32 block) {
    revoke_table* t = j->j_revoke;
    int s = t->rt_shift;
    u32 h = shifted(block, s - 6) ^ (block >> 13) ^ shifted(block, s - 12);
    return &t->rt_buckets[h & u32(t->rt_size - 1)];
}

// Yields and retries until the slab delivers, so it cannot fail. Masking out gfp_io keeps the
// allocation from starting disk I/O while journal_revoke holds the journal lock. It does not look
// for an existing record of the block.
int revoke_insert(journal* j, u32 block, tid_t tid) {
    revoke_record* r;
    while (!(r = static_cast<revoke_record*>(kmem_cache_alloc(revoke_record_cache, gfp_kernel & ~gfp_io)))) yield();
    r->r_tid = tid;
    r->r_block = block;
    list_add(&r->r_hash, bucket_of(j, block));
    return 0;
}

revoke_record* revoke_find(journal* j, u32 block) {
    list_link* bucket = bucket_of(j, block);
    list_for_each(pos, bucket) {
        revoke_record* r = list_entry(pos, revoke_record, r_hash);
        if (r->r_block == block) return r;
    }
    return nullptr;
}

void revoke_free(revoke_record* r) {
    list_del(&r->r_hash);
    kmem_cache_free(revoke_record_cache, r);
}

// Takes over the locked descriptor: on an aborted journal its lock and reference are dropped here,
// otherwise log_io_done finishes the write. The stored length counts the header as well as the 4
// bytes per block.
void submit_revoke_block(journal* j, journal_head* descriptor, u32 offset) {
    buffer_head* bh = jh2bh(descriptor);
    if (is_journal_aborted(j)) {
        unlock_buffer(bh);
        __brelse(bh);
        return;
    }
    reinterpret_cast<revoke_header*>(bh->b_data)->lr_bytes = cpu_to_be32(offset);
    buffer_set(bh, BH_JWrite);
    buffer_clear(bh, BH_DIRTY);
    bh->b_end_io = log_io_done;
    submit_bh(WRITE, bh);
}

// The caller keeps open and offset between calls, so successive records fill one block. If no
// descriptor can be had the record is skipped without an error.
void write_revoke_entry(journal* j, transaction* t, revoke_record* r, journal_head** open, u32* offset) {
    if (is_journal_aborted(j)) return;
    // The offset moves in steps of 4, so testing for equality needs a header size and block size
    // that are multiples of 4.
    if (*open && *offset == u32(j->j_block_size)) {
        submit_revoke_block(j, *open, *offset);
        *open = nullptr;
    }
    if (!*open) {
        journal_head* d = get_log_descriptor(j);
        if (!d) return;
        buffer_head* bh = jh2bh(d);
        auto* header = reinterpret_cast<log_header*>(bh->b_data);
        header->lh_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
        header->lh_type = cpu_to_be32(LOG_REVOKE);
        header->lh_tid = cpu_to_be32(t->t_id);
        __journal_file_buffer(d, t, JL_LOG_CTL);
        *open = d;
        *offset = sizeof(revoke_header);
    }
    *reinterpret_cast<u32*>(jh2bh(*open)->b_data + *offset) = cpu_to_be32(r->r_block);
    *offset += 4;
}

}  // namespace

extern "C" int revoke_caches_init() {
    revoke_record_cache = kmem_cache_create("revoke_record", sizeof(revoke_record), 0, 0, nullptr, nullptr);
    if (!revoke_record_cache) return -ENOMEM;
    revoke_table_cache = kmem_cache_create("revoke_table", sizeof(revoke_table), 0, 0, nullptr, nullptr);
    if (!revoke_table_cache) {
        // Undoing the first cache means that a failure leaves neither behind.
        kmem_cache_destroy(revoke_record_cache);
        revoke_record_cache = nullptr;
        return -ENOMEM;
    }
    return 0;
}

extern "C" void revoke_caches_destroy() {
    if (revoke_record_cache) kmem_cache_destroy(revoke_record_cache);
    if (revoke_table_cache) kmem_cache_destroy(revoke_table_cache);
    revoke_record_cache = revoke_table_cache = nullptr;
}

extern "C" int journal_init_revoke(journal* j, int hash_size) {
    J_ASSERT(j->j_revoke == nullptr);
    J_ASSERT((hash_size & (hash_size - 1)) == 0);
    auto* t = static_cast<revoke_table*>(kmem_cache_alloc(revoke_table_cache, gfp_kernel));
    if (!t) return -ENOMEM;
    // Counts up to the logarithm: a size of 256 ends with a shift of 8.
    int shift = 0;
    while ((1 << shift) < hash_size) ++shift;
    t->rt_size = hash_size;
    t->rt_shift = shift;
    t->rt_buckets = static_cast<list_link*>(kmalloc(size_t(hash_size) * sizeof(list_link), gfp_kernel));
    if (!t->rt_buckets) {
        kmem_cache_free(revoke_table_cache, t);
        return -ENOMEM;
    }
    for (int k = 0; k < hash_size; k++) list_init(&t->rt_buckets[k]);
    // The journal sees the table only once all buckets are initialised; after a failure j_revoke
    // is still null.
    j->j_revoke = t;
    return 0;
}

extern "C" void journal_destroy_revoke(journal* j) {
    revoke_table* t = j->j_revoke;
    if (!t) return;
    // A record still chained here would be lost with its bucket array.
    for (int k = 0; k < t->rt_size; k++) J_ASSERT(list_empty(&t->rt_buckets[k]));
    kfree(t->rt_buckets);
    kmem_cache_free(revoke_table_cache, t);
    j->j_revoke = nullptr;
}

extern "C" int journal_revoke(handle* h, u32 block, buffer_head* passed) {
    journal* j = h->h_transaction->t_journal;
    // The feature must be recorded before any revoke record exists, since recovery code that does
    // not know such records must refuse the log.
    if (!journal_set_features(j, 0, 0, LOG_INCOMPAT_REVOKE)) return -EINVAL;
    buffer_head* bh = passed ? passed : get_hash_table(j->j_fs_device, block, u32(j->j_block_size));
    if (bh) {
        if (buffer_test(bh, BH_Revoked)) {
            __brelse(bh);
            printk("<3>JBD: block %u revoked twice\n", block);
            return -EIO;
        }
        // BH_RevokeKnown says that BH_Revoked can be believed, which lets revoke_cancel skip the
        // hash search for a block known not to be revoked.
        buffer_set(bh, BH_Revoked | BH_RevokeKnown);
        if (passed) journal_forget(h, bh);
        else __brelse(bh);
    }
    lock_journal(j);
    revoke_insert(j, block, h->h_transaction->t_id);
    unlock_journal(j);
    return 0;
}

// Returns 1 if a record was removed. After journal_revoke both bits are set, so the first call
// searches the table; a second finds BH_Revoked clear and does not.
extern "C" int revoke_cancel(handle* h, journal_head* jh) {
    journal* j = h->h_transaction->t_journal;
    buffer_head* bh = jh2bh(jh);
    bool need_cancel;
    if (buffer_test_set(bh, BH_RevokeKnown)) need_cancel = buffer_test_clear(bh, BH_Revoked);
    else {
        // With no known state the buffer says nothing about the table, so the record must be
        // looked for.
        need_cancel = true;
        buffer_clear(bh, BH_Revoked);
    }
    int did = 0;
    if (need_cancel) {
        if (revoke_record* r = revoke_find(j, bh->b_block)) {
            revoke_free(r);
            did = 1;
        }
        // An alias of the cached buffer must not keep a stale revoke mark either.
        if (buffer_head* hashed = get_hash_table(bh->b_dev, bh->b_block, bh->b_size)) {
            if (hashed != bh) buffer_clear(hashed, BH_Revoked);
            __brelse(hashed);
        }
    }
    return did;
}

extern "C" void write_revoke_blocks(journal* j, transaction* t) {
    revoke_table* table = j->j_revoke;
    journal_head* open = nullptr;
    u32 offset = 0;
    for (int k = 0; k < table->rt_size; k++) {
        list_link* bucket = &table->rt_buckets[k];
        while (!list_empty(bucket)) {
            // The head is read afresh each time because revoke_free unlinks the record. Records
            // are freed even when the journal has aborted, so the table ends empty.
            revoke_record* r = list_entry(bucket->next, revoke_record, r_hash);
            write_revoke_entry(j, t, r, &open, &offset);
            revoke_free(r);
        }
    }
    // The last block is usually only partly filled and has not been submitted by
    // write_revoke_entry.
    if (open) submit_revoke_block(j, open, offset);
}

// Recovery's records come from the disk, as many as the log names: when memory runs out the
// recovery fails, instead of waiting for memory that will never come back.
extern "C" int revoke_record_set(journal* j, u32 block, tid_t tid) {
    if (revoke_record* r = revoke_find(j, block)) {
        // The newest revoke wins whatever the order: 5 then 9 stores 9, and 5 after 9 leaves 9.
        if (tid_gt(tid, r->r_tid)) r->r_tid = tid;
        return 0;
    }
    constexpr u32 no_wait = gfp_kernel & ~(gfp_wait | gfp_high);
    revoke_record* r;
    for (int tries = 0; !(r = static_cast<revoke_record*>(kmem_cache_alloc(revoke_record_cache, no_wait)));) {
        // Allows 51 attempts with 50 one-tick sleeps between them.
        if (++tries > 50) return -ENOMEM;
        // A turn for the reclaim thread, which may find memory this allocation may not wait for.
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(1);
    }
    r->r_tid = tid;
    r->r_block = block;
    list_add(&r->r_hash, bucket_of(j, block));
    return 0;
}

// A block revoked by transaction 9 gives 1 for copies from 8 or 9 and 0 for one from 10, which was
// written after the revoke. Without a record the answer is 0.
extern "C" int revoke_test(journal* j, u32 block, tid_t tid) {
    revoke_record* r = revoke_find(j, block);
    return r && !tid_gt(tid, r->r_tid);
}

// Frees the records but leaves the buckets initialised, so the table can be filled again.
extern "C" void revoke_table_clear(journal* j) {
    revoke_table* t = j->j_revoke;
    for (int k = 0; k < t->rt_size; k++)
        while (!list_empty(&t->rt_buckets[k])) revoke_free(list_entry(t->rt_buckets[k].next, revoke_record, r_hash));
}

EXPORT_SYMBOL(journal_revoke);
