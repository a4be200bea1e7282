// The journal layer: the log's on-disk records, the journal, transaction, handle and journal
// head records, and the operations its client file system calls.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/buffer_head.h>
#include <tavek/kernel.h>
#include <tavek/byteorder.h>
#include <tavek/errno.h>
#include <tavek/page_io.h>
#include <asm/semaphore.h>

// Defines a write-ahead log that groups buffer changes into transactions, both as laid out on disk
// and as tracked in memory. A client opens a handle with a credit count, asks for access to a
// buffer, changes it, marks it dirty and stops the handle. The handle leads to its transaction and
// that to the journal, which separates running, committing and checkpointed transactions. A
// journal_head hangs off each journalled buffer and records which transaction and list hold it.
struct inode;
struct page;
struct task_struct;
struct kernel_timer;

// ---- The log on disk: every field big-endian. ----
constexpr u32 JFS_MAGIC_NUMBER = 0xc03b3998;

// These values are stored in lh_type on disk, so renumbering one makes existing logs unreadable.
enum : u32 {
    LOG_DESCRIPTOR = 1,
    LOG_COMMIT = 2,
    LOG_SB_V1 = 3,
    LOG_SB_V2 = 4,
    LOG_REVOKE = 5,
};

struct log_header {
    u32 lh_magic;
    u32 lh_type;
    u32 lh_tid;
};
static_assert(sizeof(log_header) == 12);

// TAG_ESCAPED marks a block whose data began with JFS_MAGIC_NUMBER: the log copy has that word
// cleared so it can't pass for a log header, and replay puts it back. TAG_LAST ends the tags of a
// descriptor block.
enum : u32 {
    TAG_ESCAPED = 0x1,
    TAG_SAME_UUID = 0x2,
    TAG_DELETED = 0x4,
    TAG_LAST = 0x8,
};

// Tags don't form a plain array: one without TAG_SAME_UUID is followed by a 16-byte uuid, so a
// walk steps by 8 or 24 bytes.
struct log_tag {
    u32 lt_block;
    u32 lt_flags;
};
static_assert(sizeof(log_tag) == 8);

// lr_bytes counts the used bytes with this header included: three revoked 4-byte block numbers
// give 16 + 12 = 28.
struct revoke_header {
    log_header r_header;
    u32 lr_bytes;
};
static_assert(sizeof(revoke_header) == 16);

constexpr u32 LOG_INCOMPAT_REVOKE = 0x1;
constexpr u32 LOG_KNOWN_COMPAT = 0, LOG_KNOWN_ROCOMPAT = 0, LOG_KNOWN_INCOMPAT = LOG_INCOMPAT_REVOKE;

struct journal_superblock {
    log_header js_header;
    u32 js_block_size;
    u32 js_length;
    u32 js_first;
    u32 js_tail_tid;
    u32 js_tail;
    u32 js_error;
    u32 js_compat;
    u32 js_incompat;
    u32 js_ro_compat;
    u8 js_uuid[16];
    u32 js_users;
};
// The offsets are disk format: 12 bytes of header and five words put js_error at 32, it and three
// feature words put js_uuid at 48, and 16 bytes more put js_users at 64.
static_assert(__builtin_offsetof(journal_superblock, js_error) == 32);
static_assert(__builtin_offsetof(journal_superblock, js_uuid) == 48);
static_assert(__builtin_offsetof(journal_superblock, js_users) == 64);

// ---- Buffer states the layer adds to the buffer cache's. ----
constexpr u32 BH_Journalled = 0x200;
constexpr u32 BH_JWrite = 0x400;
constexpr u32 BH_FreedInCommit = 0x800;
constexpr u32 BH_Revoked = 0x1000;
constexpr u32 BH_RevokeKnown = 0x2000;
// Kept apart from the buffer cache's own dirty state, so a buffer can be dirty for the journal
// without ordinary write-back sending it home before its commit.
constexpr u32 BH_JournalDirty = 0x4000;

// ---- In memory. ----
typedef u32 tid_t;

// Transaction numbers wrap: a is later than b when their signed difference is positive.
inline bool tid_gt(tid_t a, tid_t b) { return s32(a - b) > 0; }
// With a = 2 and b = 0xfffffffe the difference is 4, so a counts as later although it is the
// smaller number. This holds only while the two lie less than 2^31 apart.
inline bool tid_geq(tid_t a, tid_t b) { return s32(a - b) >= 0; }

enum : u32 {
    JFS_STOPPING = 0x1,
    JFS_ABORTED = 0x2,
    JFS_ERR_ACKED = 0x4,
    JFS_LOG_EMPTY = 0x8,
    JFS_LOADED = 0x10,
};

// Values of b_jlist. Kinds 1 to 8 each have a list head in the transaction, JL_METADATA's being
// t_buffers; JL_KINDS is a bound, not a list. The checkpoint list has no kind because it uses
// separate links.
enum : int {
    JL_NONE = 0,
    JL_SYNC_DATA = 1,
    JL_ASYNC_DATA = 2,
    JL_METADATA = 3,
    JL_FORGET = 4,
    JL_IO = 5,
    JL_SHADOW = 6,
    JL_LOG_CTL = 7,
    JL_RESERVED = 8,
    JL_KINDS = 9,
};

enum : int {
    T_RUNNING = 0,
    T_CLOSED = 1,
    T_FLUSHING = 3,
    T_COMMIT = 4,
    T_DONE = 5,
};

struct transaction;
struct revoke_table;

// Two independent pairs of links let a buffer wait on an old transaction's checkpoint list while
// it is also filed in a newer transaction.
struct journal_head {
    buffer_head* b_owner_bh;
    int b_jcount;
    int b_jlist;
    // A copy of the contents as the committing transaction must log them, taken so that a newer
    // transaction can go on changing the buffer.
    char* b_frozen_data;
    char* b_committed_data;
    transaction* b_transaction;
    // Set when the running transaction claims a buffer that the committing one still holds;
    // refiling then moves the buffer over.
    transaction* b_next_transaction;
    journal_head* b_list_next;
    journal_head* b_list_prev;
    transaction* b_cp_transaction;
    journal_head* b_cp_next;
    journal_head* b_cp_prev;
};
static_assert(sizeof(journal_head) == 48);

struct journal {
    u32 j_flags;
    int j_error;
    buffer_head* j_sb_bh;
    journal_superblock* j_sb;
    int j_version;
    int j_barrier_count;
    semaphore j_barrier_sem;
    transaction* j_running_transaction;
    transaction* j_committing_transaction;
    transaction* j_checkpoint_transactions;
    wait_queue_head j_wait_locked;
    wait_queue_head j_wait_space;
    wait_queue_head j_wait_commit_done;
    wait_queue_head j_wait_spare;
    wait_queue_head j_wait_commit_request;
    wait_queue_head j_wait_updates_done;
    semaphore j_cp_sem;
    semaphore j_lock_sem;
    // The log is used as a ring from j_first_block to j_end_block. j_free is counted separately
    // because equal head and tail could mean either empty or full.
    u32 j_head;
    u32 j_tail;
    u32 j_free;
    u32 j_first_block;
    u32 j_end_block;
    dev_t j_log_dev;
    int j_block_size;
    u32 j_dev_offset;
    dev_t j_fs_device;
    u32 j_maxlen;
    inode* j_log_inode;
    // These numbers wrap, so compare them with tid_gt or tid_geq and not with plain operators.
    tid_t j_tail_sequence;
    tid_t j_transaction_sequence;
    tid_t j_committed_tid;
    tid_t j_requested_tid;
    u8 j_fs_uuid[16];
    task_struct* j_thread;
    int j_max_transaction_buffers;
    int j_commit_ticks;
    kernel_timer* j_timer;
    int j_commit_timer_active;
    list_link j_list_link;
    revoke_table* j_revoke;
};
// The total includes the embedded semaphores and wait queue heads, so a change in the size of
// either type trips this check too.
static_assert(sizeof(journal) == 264);

struct transaction {
    journal* t_journal;
    tid_t t_id;
    int t_state;
    u32 t_first_log_block;
    void* t_ilist;
    int t_nr_buffers;
    journal_head* t_reserved;
    journal_head* t_buffers;
    journal_head* t_sync_datalist;
    journal_head* t_async_datalist;
    journal_head* t_forget;
    journal_head* t_checkpoint_list;
    journal_head* t_iobuf_list;
    journal_head* t_shadow_list;
    journal_head* t_log_list;
    // Counts the handles still open on the transaction; a commit has to wait for it to reach zero
    // before the buffer lists are final.
    int t_updates;
    int t_outstanding_credits;
    transaction* t_cp_next;
    transaction* t_cp_prev;
    unsigned long t_deadline;
    int t_handles_started;
    list_link t_jcb;
};
static_assert(sizeof(transaction) == 92);

enum : u32 {
    H_SYNC = 0x80000000,
    H_ABORTED = 0x20000000,
};

// A nested journal_start in the same task gets the same handle back and raises h_nesting, and only
// the outermost journal_stop ends the update.
struct handle {
    transaction* h_transaction;
    int h_buffer_credits;
    int h_nesting;
    int h_error;
    list_link h_callbacks;
    u32 h_flags;
};
static_assert(sizeof(handle) == 28);

// The link is embedded in the record, so queueing a callback needs no allocation, but the record
// must stay alive until jcb_func has run.
struct journal_cb {
    list_link jcb_list;
    void (*jcb_func)(journal_cb* record, int error);
};

// An unchecked cast of b_private: the result is a journal_head only while BH_Journalled is set, so
// test buffer_jbd first or hold a reference.
inline journal_head* bh2jh(buffer_head* bh) { return static_cast<journal_head*>(bh->b_private); }
inline buffer_head* jh2bh(journal_head* jh) { return jh->b_owner_bh; }
inline bool buffer_jbd(const buffer_head* bh) { return buffer_test(bh, BH_Journalled); }
// Both bits must be set: a state of 0x4200 passes, while 0x4000 alone doesn't.
inline bool buffer_jdirty(const buffer_head* bh) {
    return (bh->b_state & (BH_Journalled | BH_JournalDirty)) == (BH_Journalled | BH_JournalDirty);
}
// An aborted journal aborts its handles too. The handle's own flag is tested first, so
// h_transaction is followed only when that flag is clear.
inline bool is_handle_aborted(handle* h) {
    return (h->h_flags & H_ABORTED) || (h->h_transaction->t_journal->j_flags & JFS_ABORTED);
}
inline bool is_journal_aborted(journal* j) { return j->j_flags & JFS_ABORTED; }

// A fatal consistency check of the layer: the report names the function, the file and the
// expression before the kernel's own report.
#define J_ASSERT(expr)                                                                       \
    do {                                                                                     \
        if (unlikely(!(expr))) {                                                             \
            printk(KERN_EMERG "Assertion failure in %s() at %s:%d: \"%s\"\n", __func__,      \
                   __kernel_file_stem(__FILE__), __LINE__, #expr);                           \
            BUG();                                                                           \
        }                                                                                    \
    } while (0)

extern "C" {
// Journal object (journal.cpp, kjournald.cpp).
journal* journal_init_dev(dev_t log_dev, dev_t fs_dev, u32 start, u32 length, int block_size);
// A log kept in a file may have scattered blocks, so journal_bmap translates a log index to a
// device block.
journal* journal_init_inode(inode* i);
int journal_load(journal* j);
int journal_create(journal* j);
void journal_destroy(journal* j);
int journal_flush(journal* j);
int journal_wipe(journal* j, int write);
void journal_update_superblock(journal* j, int wait);
int journal_update_format(journal* j);
int journal_check_used_features(journal* j, u32 compat, u32 ro, u32 incompat);
int journal_check_available_features(journal* j, u32 compat, u32 ro, u32 incompat);
int journal_set_features(journal* j, u32 compat, u32 ro, u32 incompat);
void journal_abort(journal* j, int error);
int journal_errno(journal* j);
int journal_clear_err(journal* j);
void journal_ack_err(journal* j);
// Returns a number to pass to log_wait_commit; unlike the transaction pointer, it stays usable
// after the transaction is freed.
tid_t log_start_commit(journal* j, transaction* t);
void log_wait_commit(journal* j, tid_t tid);
int journal_bmap(journal* j, u32 index, u32* block);
int journal_blocks_per_page(inode* i);
int journal_next_log_block(journal* j, u32* block);
void abort_journal_hard(journal* j);
void abort_journal_soft(journal* j, int error);
void journal_exit();
int kjournald_start(journal* j);
void kjournald_stop(journal* j);

// Journal heads (journal_head.cpp).
journal_head* journal_add_journal_head(buffer_head* bh);
void journal_unlock_journal_head(journal_head* jh);
void __journal_remove_journal_head(buffer_head* bh);
journal_head* journal_alloc_journal_head();
void journal_head_free(journal_head* jh);
void* log_kmalloc(const char* caller, size_t size, u32 flags, int retry);
void __journal_file_buffer(journal_head* jh, transaction* t, int kind);
void __journal_unfile_buffer(journal_head* jh);
void __journal_refile_buffer(journal_head* jh);
void journal_refile_and_release(journal_head* jh);
int journal_init_journal_head_cache();
void journal_destroy_journal_head_cache();

// Transactions and handles (transaction.cpp, handle.cpp).
handle* journal_start(journal* j, int credits);
handle* journal_try_start(journal* j, int credits);
int journal_extend(handle* h, int credits);
int journal_restart(handle* h, int credits);
int journal_stop(handle* h);
int journal_force_commit(journal* j);
void journal_lock_updates(journal* j);
void journal_unlock_updates(journal* j);
// Call one of the three access functions before changing the buffer, and journal_dirty_metadata
// after it. Otherwise a commit in progress could log contents that belong to the next transaction.
int journal_get_write_access(handle* h, buffer_head* bh);
int journal_get_create_access(handle* h, buffer_head* bh);
int journal_get_undo_access(handle* h, buffer_head* bh);
int journal_dirty_data(handle* h, buffer_head* bh, int async);
int journal_dirty_metadata(handle* h, buffer_head* bh);
void journal_forget(handle* h, buffer_head* bh);
void journal_callback_set(handle* h, void (*func)(journal_cb*, int), journal_cb* record);
int journal_try_to_free_buffers(journal* j, page* p, u32 gfp_mask);
int journal_flushpage(journal* j, page* p, unsigned long offset);
handle* journal_current_handle();

// Commit (commit.cpp).
void journal_commit_transaction(journal* j);
void log_io_done(buffer_head* bh, int uptodate);
journal_head* get_log_descriptor(journal* j);

// Checkpoint (checkpoint.cpp).
int log_space_left(journal* j);
void wait_for_log_space(journal* j, int blocks);
int log_do_checkpoint(journal* j, int blocks);
int cleanup_journal_tail(journal* j);
int clean_checkpoint_lists(journal* j);
// Drops the checkpoint rings of an aborted journal without writing anything home.
void journal_forget_checkpoints(journal* j);
void __journal_insert_checkpoint(journal_head* jh, transaction* t);
void remove_from_checkpoint(journal_head* jh);
void __journal_drop_transaction(journal* j, transaction* t);

// Revoke table (revoke.cpp).
int journal_init_revoke(journal* j, int size);
void journal_destroy_revoke(journal* j);
int journal_revoke(handle* h, u32 block, buffer_head* bh);
int revoke_cancel(handle* h, journal_head* jh);
void write_revoke_blocks(journal* j, transaction* t);
// Recovery records the revokes, then tests each logged block. If block 50 is revoked in
// transaction 7, its copies from 6 and 7 are skipped and one from 8 is replayed.
int revoke_record_set(journal* j, u32 block, tid_t tid);
int revoke_test(journal* j, u32 block, tid_t tid);
void revoke_table_clear(journal* j);
int revoke_caches_init();
void revoke_caches_destroy();

// Recovery (recovery.cpp).
int journal_recover(journal* j);
int journal_discard_log(journal* j);
}

// The journal lock.
inline void lock_journal(journal* j) { down(&j->j_lock_sem); }
// The lock is a semaphore, so taking it may sleep and is ruled out in interrupt context; a holder
// that takes it again waits for itself.
inline void unlock_journal(journal* j) { up(&j->j_lock_sem); }
