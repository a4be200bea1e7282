// Handles, credits, log space, flushing and abort of a journal on its own device.
#include "jbd_fixture.h"
#include <tavek/failalloc.h>

using namespace jbd_test;

KTEST(jbd_handles, nesting_and_credit_limits) {
    journal* j = open_journal(kt);
    if (!j) return;
    KT_EXPECT_EQ(j->j_max_transaction_buffers, int(LOG_BLOCKS / 4));
    KT_EXPECT_EQ(PTR_ERR(journal_start(j, j->j_max_transaction_buffers + 1)), -ENOSPC);
    KT_EXPECT(journal_current_handle() == nullptr);
    handle* outer = journal_start(j, 3);
    KT_EXPECT(!IS_ERR(outer));
    int reserved = outer->h_transaction->t_outstanding_credits;
    handle* inner = journal_start(j, 50);
    KT_EXPECT(inner == outer);
    KT_EXPECT_EQ(outer->h_nesting, 2);
    KT_EXPECT_EQ(outer->h_transaction->t_outstanding_credits, reserved);
    KT_EXPECT_EQ(journal_extend(outer, 5), 0);
    KT_EXPECT_EQ(outer->h_buffer_credits, 8);
    KT_EXPECT_EQ(journal_extend(outer, j->j_max_transaction_buffers), 1);
    KT_EXPECT_EQ(journal_stop(inner), 0);
    KT_EXPECT(journal_current_handle() == outer);
    KT_EXPECT_EQ(journal_stop(outer), 0);
    KT_EXPECT(journal_current_handle() == nullptr);
    KT_EXPECT_EQ(j->j_running_transaction->t_outstanding_credits, 0);
    journal_destroy(j);
}

KTEST(jbd_handles, log_space_keeps_a_reserve) {
    journal* j = open_journal(kt);
    if (!j) return;
    u32 saved = j->j_free;
    static const struct { u32 free; int left; } cases[] = {{0, 0}, {32, 0}, {33, 1}, {40, 7}, {1023, 868}};
    for (auto& c : cases) {
        j->j_free = c.free;
        KT_EXPECT_EQ(log_space_left(j), c.left);
    }
    j->j_free = saved;
    journal_destroy(j);
}

KTEST(jbd_handles, flush_leaves_an_empty_log) {
    journal* j = open_journal(kt);
    if (!j) return;
    log_blocks(kt, j, 600, 3, 0x55);
    KT_EXPECT(j->j_checkpoint_transactions != nullptr);
    KT_EXPECT_EQ(journal_flush(j), 0);
    KT_EXPECT(j->j_checkpoint_transactions == nullptr);
    buffer_head* sb = log_block(0);
    KT_EXPECT_EQ(be_word(sb, 28), 0u);
    brelse(sb);
    // The blocks are home.
    buffer_head* home = bread(FS_DEV, 601, BS);
    KT_EXPECT_EQ(home->b_data[0], 1);
    KT_EXPECT(!buffer_dirty(home));
    brelse(home);
    journal_destroy(j);
}

KTEST(jbd_handles, abort_keeps_the_first_error) {
    journal* j = open_journal(kt);
    if (!j) return;
    journal_abort(j, -EIO);
    journal_abort(j, -ENOSPC);
    KT_EXPECT_EQ(j->j_error, -EIO);
    KT_EXPECT_EQ(journal_errno(j), -EROFS);
    KT_EXPECT_EQ(PTR_ERR(journal_start(j, 1)), -EROFS);
    KT_EXPECT_EQ(PTR_ERR(journal_try_start(j, 1)), -EIO);
    buffer_head* sb = log_block(0);
    KT_EXPECT_EQ(be_word(sb, 32), u32(-EIO));
    brelse(sb);
    journal_destroy(j);
}

KTEST(jbd_handles, unknown_incompat_bit_refuses_the_load) {
    layer_ready();
    write_log_superblock(0x10);
    journal* j = journal_init_dev(LOG_DEV, FS_DEV, 0, LOG_BLOCKS, int(BS));
    KT_EXPECT_EQ(journal_load(j), -EINVAL);
    KT_EXPECT(!(j->j_flags & JFS_LOADED));
    journal_destroy(j);
}

KTEST(jbd_handles, log_too_short_for_a_transaction_is_refused) {
    layer_ready();
    // 40 blocks leave 7 usable beside the reserve, fewer than the 10 a transaction may take:
    // every start would wait for space for ever.
    write_log_superblock(0, 40);
    journal* j = journal_init_dev(LOG_DEV, FS_DEV, 0, LOG_BLOCKS, int(BS));
    KT_EXPECT_EQ(journal_load(j), -EINVAL);
    journal_destroy(j);
}

KTEST(jbd_handles, log_that_never_commits_ends_after_one_round) {
    layer_ready();
    constexpr u32 LENGTH = LOG_BLOCKS;  // the shortest log a load takes
    write_log_superblock(0, LENGTH, 1);
    // Every block of the ring is a revoke block of the first transaction, which never
    // commits: the scan must stop after one round.
    for (u32 index = 1; index < LENGTH; index++) {
        buffer_head* bh = getblk(LOG_DEV, index, BS);
        memset(bh->b_data, 0, BS);
        auto* r = reinterpret_cast<revoke_header*>(bh->b_data);
        r->r_header.lh_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
        r->r_header.lh_type = cpu_to_be32(LOG_REVOKE);
        r->r_header.lh_tid = cpu_to_be32(1);
        r->lr_bytes = cpu_to_be32(16);
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh);
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
        brelse(bh);
    }
    journal* j = journal_init_dev(LOG_DEV, FS_DEV, 0, LOG_BLOCKS, int(BS));
    KT_EXPECT_EQ(journal_load(j), -EIO);
    journal_destroy(j);
}

// Recovery's revoke records are as many as the log names: without memory the record set
// fails, where waiting for memory would hold the mount for ever.
KTEST(jbd_handles, recovery_revoke_record_without_memory_fails) {
    journal* j = open_journal(kt);
    if (!j) return;
    failalloc_control("start 1,slab,from", 17);
    int without = revoke_record_set(j, 77, 5);
    failalloc_control("stop", 4);
    KT_EXPECT_EQ(without, -ENOMEM);
    KT_EXPECT(!revoke_test(j, 77, 5));
    KT_EXPECT_EQ(revoke_record_set(j, 77, 5), 0);
    KT_EXPECT(revoke_test(j, 77, 5));
    revoke_table_clear(j);
    journal_destroy(j);
}
