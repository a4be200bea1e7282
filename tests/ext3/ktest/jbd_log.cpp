// What a commit writes into the log: descriptor groups, tags, escaped copies, revoke blocks
// and commit blocks, read back from the log device.
#include "jbd_fixture.h"

using namespace jbd_test;

// The log is fresh, so its first block in use is index 1: descriptor at 1, copies at 2 to 64,
// second descriptor at 65, its single copy at 66 and the commit block at 67.
KTEST(jbd_log, descriptor_groups_close_at_64_blocks) {
    journal* j = open_journal(kt);
    if (!j) return;
    // 64 buffers: the first group holds the descriptor and 63 copies, the 64th buffer opens a
    // second descriptor; the commit block follows.
    tid_t tid = log_blocks(kt, j, 100, 64, 0x11);
    buffer_head* d1 = log_block(1);
    KT_EXPECT_EQ(be_word(d1, 0), JFS_MAGIC_NUMBER);
    KT_EXPECT_EQ(be_word(d1, 4), LOG_DESCRIPTOR);
    KT_EXPECT_EQ(be_word(d1, 8), tid);
    // Tags start after the 12-byte header of magic, type and tid. Each takes 8 bytes, block number
    // then flags, and the first is followed by a 16-byte UUID, so the tags sit at 12, 36, 44 and
    // so on.
    u32 tags = 0, at = 12, last_flags = 0;
    bool uuid_zero = true;
    for (;;) {
        u32 flags = be_word(d1, at + 4);
        if (!tags) {
            KT_EXPECT_EQ(flags & TAG_SAME_UUID, 0u);
            for (u32 k = 0; k < 16; k++) uuid_zero &= d1->b_data[at + 8 + k] == 0;
        } else {
            KT_EXPECT_EQ(flags & TAG_SAME_UUID, u32(TAG_SAME_UUID));
        }
        KT_EXPECT_EQ(be_word(d1, at), 100 + tags);
        ++tags;
        last_flags = flags;
        at += 8 + (tags == 1 ? 16 : 0);
        if (flags & TAG_LAST) break;
        // Ends the walk if no tag carries TAG_LAST: after 71 tags the offset is 596, still inside
        // the 1024-byte block.
        if (tags > 70) break;
    }
    KT_EXPECT(uuid_zero);
    KT_EXPECT_EQ(tags, 63u);
    KT_EXPECT(last_flags & TAG_LAST);
    // The copies follow the descriptor in tag order.
    buffer_head* copy = log_block(1 + 5);
    // Index 6 is the fifth copy, for block 104. log_blocks put k, here 4, in its first byte and
    // left the fill in the rest.
    KT_EXPECT_EQ(copy->b_data[0], 4);
    KT_EXPECT_EQ(u8(copy->b_data[1]), 0x11);
    brelse(copy);
    buffer_head* d2 = log_block(65);
    KT_EXPECT_EQ(be_word(d2, 4), LOG_DESCRIPTOR);
    // The 64th block is 100 + 63. Its tag is the first of its descriptor, so it has TAG_LAST
    // without TAG_SAME_UUID.
    KT_EXPECT_EQ(be_word(d2, 12), 163u);
    KT_EXPECT_EQ(be_word(d2, 16), u32(TAG_LAST));
    buffer_head* commit = log_block(67);
    KT_EXPECT_EQ(be_word(commit, 0), JFS_MAGIC_NUMBER);
    KT_EXPECT_EQ(be_word(commit, 4), LOG_COMMIT);
    KT_EXPECT_EQ(be_word(commit, 8), tid);
    brelse(d1);
    brelse(d2);
    brelse(commit);
    journal_destroy(j);
}

KTEST(jbd_log, escaped_copy_keeps_the_live_block) {
    journal* j = open_journal(kt);
    if (!j) return;
    handle* h = journal_start(j, 1);
    buffer_head* bh = fs_block(300, 0x22);
    KT_EXPECT_EQ(journal_get_write_access(h, bh), 0);
    *reinterpret_cast<u32*>(bh->b_data) = cpu_to_be32(JFS_MAGIC_NUMBER);
    KT_EXPECT_EQ(journal_dirty_metadata(h, bh), 0);
    KT_EXPECT_EQ(journal_stop(h), 0);
    commit_now(j);
    buffer_head* d = log_block(1);
    KT_EXPECT_EQ(be_word(d, 12), 300u);
    KT_EXPECT_EQ(be_word(d, 16), u32(TAG_ESCAPED | TAG_LAST));
    buffer_head* copy = log_block(2);
    // The copy's magic is zeroed so that recovery can't take the data for a log header; the
    // escaped flag tells replay to put it back. The live buffer, checked below, must keep the real
    // word.
    KT_EXPECT_EQ(be_word(copy, 0), 0u);
    KT_EXPECT_EQ(u8(copy->b_data[4]), 0x22);
    KT_EXPECT_EQ(be_word(bh, 0), JFS_MAGIC_NUMBER);
    brelse(copy);
    brelse(d);
    brelse(bh);
    journal_destroy(j);
}

KTEST(jbd_log, empty_transaction_still_commits) {
    journal* j = open_journal(kt);
    if (!j) return;
    // No handle has changed a block, so the commit block comes first in the log, with no
    // descriptor before it.
    KT_EXPECT_EQ(journal_force_commit(j), 0);
    buffer_head* commit = log_block(1);
    KT_EXPECT_EQ(be_word(commit, 4), LOG_COMMIT);
    KT_EXPECT_EQ(be_word(commit, 8), j->j_committed_tid);
    brelse(commit);
    journal_destroy(j);
}

KTEST(jbd_log, revoke_records_and_their_cancel) {
    journal* j = open_journal(kt);
    if (!j) return;
    // One block revoked while not cached, one revoked and claimed again in the same
    // transaction: only the first reaches the log.
    handle* h = journal_start(j, 4);
    KT_EXPECT_EQ(journal_revoke(h, 5000, nullptr), 0);
    buffer_head* again = fs_block(400, 0x33);
    // One reference goes with the revoke; the other keeps the buffer for the checks and ends with
    // the brelse below.
    get_bh(again);
    KT_EXPECT_EQ(journal_revoke(h, 400, again), 0);
    KT_EXPECT(buffer_test(again, BH_Revoked));
    // Claiming the block again must cancel its revoke, or recovery would skip the copy this same
    // transaction logs.
    KT_EXPECT_EQ(journal_get_write_access(h, again), 0);
    KT_EXPECT(!buffer_test(again, BH_Revoked));
    KT_EXPECT_EQ(journal_dirty_metadata(h, again), 0);
    tid_t tid = h->h_transaction->t_id;
    KT_EXPECT_EQ(journal_stop(h), 0);
    commit_now(j);
    KT_EXPECT(journal_check_used_features(j, 0, 0, LOG_INCOMPAT_REVOKE));
    buffer_head* r = log_block(1);
    KT_EXPECT_EQ(be_word(r, 4), LOG_REVOKE);
    KT_EXPECT_EQ(be_word(r, 8), tid);
    // The length counts the 16-byte revoke header and one 4-byte record; a surviving record for
    // block 400 would make it 24.
    KT_EXPECT_EQ(be_word(r, 12), 20u);
    KT_EXPECT_EQ(be_word(r, 16), 5000u);
    buffer_head* d = log_block(2);
    KT_EXPECT_EQ(be_word(d, 4), LOG_DESCRIPTOR);
    KT_EXPECT_EQ(be_word(d, 12), 400u);
    brelse(r);
    brelse(d);
    brelse(again);
    journal_destroy(j);
}

KTEST(jbd_log, forgotten_buffer_leaves_only_the_commit) {
    journal* j = open_journal(kt);
    if (!j) return;
    handle* h = journal_start(j, 1);
    buffer_head* bh = fs_block(500, 0x44);
    KT_EXPECT_EQ(journal_get_write_access(h, bh), 0);
    KT_EXPECT_EQ(journal_dirty_metadata(h, bh), 0);
    // The forget takes over the caller's reference to bh, so no brelse follows.
    journal_forget(h, bh);
    KT_EXPECT_EQ(journal_stop(h), 0);
    commit_now(j);
    buffer_head* commit = log_block(1);
    KT_EXPECT_EQ(be_word(commit, 4), LOG_COMMIT);
    brelse(commit);
    journal_destroy(j);
}

KTEST(jbd_log, commits_hand_back_their_log_buffers) {
    journal* j = open_journal(kt);
    if (!j) return;
    // Enough commits, with a revoke in some, to wrap the log: every descriptor, revoke and
    // commit block must be free for reuse once its commit is done.
    for (u32 round = 0; round < 300; round++) {
        if (round % 7 == 0) {
            handle* h = journal_start(j, 2);
            KT_EXPECT_EQ(journal_revoke(h, 6000 + round, nullptr), 0);
            KT_EXPECT_EQ(journal_stop(h), 0);
            commit_now(j);
        } else {
            log_blocks(kt, j, 500 + round % 20, 2, u8(round));
        }
    }
    u32 held = 0;
    for (u32 index = 1; index < LOG_BLOCKS; index++) {
        buffer_head* bh = get_hash_table(LOG_DEV, index, BS);
        if (!bh) continue;
        // The lookup itself takes one reference, so a count above 1 means someone else still holds
        // the buffer.
        if (bh->b_count > 1) ++held;
        brelse(bh);
    }
    KT_EXPECT_EQ(held, 0u);
    journal_destroy(j);
}
