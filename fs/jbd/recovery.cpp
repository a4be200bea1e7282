// Recovery: the log is read in three passes (find the end, collect the revokes, replay the
// copies) before the journal takes any handle.
#include <tavek/jbd.h>
#include <tavek/blkdev.h>
#include <tavek/kdev_t.h>
#include <tavek/writeback.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

// Replays committed transactions from the log to their home blocks, or skips over the log without
// replaying it. do_one_pass walks the log from the superblock's tail and is run up to three times,
// in the order of these constants: the scan sets the end transaction that bounds the other two
// passes, and the revoke table must be filled before the replay consults it. The passes share a
// recovery_tally and must step over descriptors by the same number of blocks, or they would lose
// their place. Log blocks are read through jread, which starts read-ahead, and the block numbers
// in tags and revokes are checked against the size of the file-system device.
enum : int { SCAN_PASS = 0, REVOKE_PASS = 1, REPLAY_PASS = 2 };
constexpr int READAHEAD_BATCH = 8;

// Carried from pass to pass. end_transaction is exclusive: it is the first id for which the scan
// found no commit block.
struct recovery_tally {
    tid_t start_transaction;
    tid_t end_transaction;
    int nr_replays;
    int nr_revokes;
    int nr_revoke_hits;
    u32 nr_revokes_outside;
};

// Brings an index that ran off the end back into the ring. With first block 1 and end block 1025
// the ring is 1024 long, so 1025 becomes 1 and 1030 becomes 6.
u32 wrap(journal* j, u32 index) {
    u32 ring = j->j_end_block - j->j_first_block;
    while (index >= j->j_end_block) index -= ring;
    return index;
}

// Blocks of the file-system device; a tag past them would reach past the file system.
u32 fs_device_blocks(journal* j) {
    // blk_size is looked up by major, then minor number, and holds KiB. A device without a
    // recorded size gets the largest u32, so that in effect nothing is refused.
    int* sizes = blk_size[j->j_fs_device >> 8];
    if (!sizes) return 0xffffffffu;
    u32 kb = u32(sizes[j->j_fs_device & 0xff]);
    if (!kb) return 0xffffffffu;
    // Widened first, as kb * 1024 overflows 32 bits from 4 GiB on. For example, 8192 KiB with
    // 4096-byte blocks gives 2048 blocks.
    return u32((u64(kb) * 1024) / u32(j->j_block_size));
}

// Takes over the references in the batch: they are dropped once the reads are started, and the
// count returns to zero so that the array can be filled again.
void submit_batch(buffer_head** batch, int* n) {
    if (!*n) return;
    ll_rw_block(READ, *n, batch);
    for (int k = 0; k < *n; k++) __brelse(batch[k]);
    *n = 0;
}

int log_readahead(journal* j, u32 start) {
    buffer_head* batch[READAHEAD_BATCH];
    int n = 0, error = 0;
    // The window is 128 KiB: 32 blocks of 4096 bytes or 128 of 1024. It is cut off at j_maxlen and
    // does not wrap to the start of the log.
    u32 end = start + 131072 / u32(j->j_block_size);
    if (end > j->j_maxlen) end = j->j_maxlen;
    for (u32 index = start; index < end; index++) {
        u32 block;
        error = journal_bmap(j, index, &block);
        if (error) {
            printk(KERN_ERR "JBD: bad block at offset %u\n", index);
            break;
        }
        buffer_head* bh = getblk(j->j_log_dev, block, u32(j->j_block_size));
        if (!bh) {
            error = -ENOMEM;
            break;
        }
        // Buffers that are already valid or under I/O need no new read, so their reference is
        // dropped at once.
        if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
            batch[n++] = bh;
            if (n == READAHEAD_BATCH) submit_batch(batch, &n);
        } else {
            __brelse(bh);
        }
    }
    submit_batch(batch, &n);
    return error;
}

// On success the caller owns a reference to an up-to-date buffer and must release it; on failure
// *out is null and there is nothing to release.
int jread(buffer_head** out, journal* j, u32 index) {
    *out = nullptr;
    J_ASSERT(index < j->j_maxlen);
    u32 block;
    int error = journal_bmap(j, index, &block);
    if (error) {
        printk(KERN_ERR "JBD: bad block at offset %u\n", index);
        return error;
    }
    buffer_head* bh = getblk(j->j_log_dev, block, u32(j->j_block_size));
    if (!bh) return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        // Read-ahead starts only from a block that was never requested, so blocks covered by an
        // earlier window do not start another. Its result is ignored, because the state of this
        // buffer is checked afterwards.
        if (!buffer_req(bh) && !buffer_locked(bh)) log_readahead(j, index);
        // The read-ahead leaves blocks it could not start alone: read this one ourselves.
        if (!buffer_uptodate(bh) && !buffer_locked(bh)) ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
    }
    if (!buffer_uptodate(bh)) {
        printk(KERN_ERR "JBD: Failed to read block at offset %u\n", index);
        __brelse(bh);
        return -EIO;
    }
    *out = bh;
    return 0;
}

// Walks the tags of a descriptor: fn(tag) for each whole tag, up to the last.
template <typename F> int for_each_tag(buffer_head* bh, u32 size, F fn) {
    u32 at = sizeof(log_header);
    int n = 0;
    // Only a tag that fits whole is read, so a descriptor that lacks TAG_LAST still ends at the
    // block's edge.
    while (at + sizeof(log_tag) <= size) {
        auto* tag = reinterpret_cast<log_tag*>(bh->b_data + at);
        u32 flags = be32_to_cpu(tag->lt_flags);
        ++n;
        if (!fn(tag, flags)) break;
        at += sizeof(log_tag);
        // A tag without TAG_SAME_UUID is followed by 16 more bytes, which have to be stepped over
        // to reach the next tag.
        if (!(flags & TAG_SAME_UUID)) at += 16;
        if (flags & TAG_LAST) break;
    }
    return n;
}

int count_descriptor_tags(buffer_head* bh, u32 size) {
    return for_each_tag(bh, size, [](log_tag*, u32) { return true; });
}

int read_revoke_block(journal* j, buffer_head* bh, tid_t tid, recovery_tally* tally) {
    auto* header = reinterpret_cast<revoke_header*>(bh->b_data);
    u32 bytes = be32_to_cpu(header->lr_bytes);
    // The count comes from the disk: entries past the block are not read.
    if (bytes > u32(j->j_block_size)) {
        printk(KERN_WARNING "JBD: revoke block of transaction %u claims %u bytes in a %d-byte block\n", tid,
               bytes, j->j_block_size);
        bytes = u32(j->j_block_size);
    }
    // No tag past the file system is replayed, so a revoke of such a block guards nothing:
    // left out, the table holds at most one record per block of the volume.
    u32 limit = fs_device_blocks(j);
    // The byte count includes the header, so a count no larger than the header gives no entries,
    // and a remainder of under four bytes is ignored.
    for (u32 at = sizeof(revoke_header); at + 4 <= bytes; at += 4) {
        u32 block = be32_to_cpu(*reinterpret_cast<u32*>(bh->b_data + at));
        if (block >= limit) {
            ++tally->nr_revokes_outside;
            continue;
        }
        int error = revoke_record_set(j, block, tid);
        if (error) {
            printk(KERN_ERR "JBD: Out of memory during recovery.\n");
            return error;
        }
        ++tally->nr_revokes;
    }
    return 0;
}

// Each tag stands for one log block after the descriptor, in order. *index moves on before the
// read, so a copy that is unreadable, refused or revoked still uses up its place and the next tag
// meets its own copy. Such errors are kept in the result while the remaining tags go on; only a
// failed getblk for the home block stops the walk.
int replay_descriptor(journal* j, buffer_head* descriptor, tid_t tid, u32* index, recovery_tally* tally) {
    int result = 0;
    u32 limit = fs_device_blocks(j);
    for_each_tag(descriptor, u32(j->j_block_size), [&](log_tag* tag, u32 flags) {
        u32 at = *index;
        *index = wrap(j, *index + 1);
        buffer_head* copy;
        int error = jread(&copy, j, at);
        if (error) {
            result = error;
            printk(KERN_ERR "JBD: IO error %d recovering block %ld in log\n", error, long(at));
            return true;
        }
        J_ASSERT(copy != nullptr);
        u32 home = be32_to_cpu(tag->lt_block);
        if (home >= limit) {
            // A tag that names a block past the device would be written there: refuse it.
            printk(KERN_ERR "JBD: transaction %u logs block %u past the end of the file system (%u blocks)\n",
                   tid, home, limit);
            __brelse(copy);
            if (!result) result = -EIO;
            return true;
        }
        // The transaction id goes along because a revoke concerns copies up to a certain
        // transaction; one logged later must still be replayed.
        if (revoke_test(j, home, tid)) {
            __brelse(copy);
            ++tally->nr_revoke_hits;
            return true;
        }
        buffer_head* target = getblk(j->j_fs_device, home, u32(j->j_block_size));
        if (!target) {
            printk(KERN_ERR "JBD: Out of memory during recovery.\n");
            __brelse(copy);
            result = -ENOMEM;
            return false;
        }
        lock_buffer(target);
        memcpy(target->b_data, copy->b_data, u32(j->j_block_size));
        // A data block that began with the log's magic number was altered in the log so that it
        // could not pass for a log header; the word is restored here.
        if (flags & TAG_ESCAPED) *reinterpret_cast<u32*>(target->b_data) = cpu_to_be32(JFS_MAGIC_NUMBER);
        mark_buffer_uptodate(target, 1);
        // The copy is now only in the cache; journal_recover flushes the device after the last
        // pass.
        mark_buffer_dirty(target);
        unlock_buffer(target);
        __brelse(target);
        __brelse(copy);
        ++tally->nr_replays;
        return true;
    });
    return result;
}

int do_one_pass(journal* j, recovery_tally* tally, int pass) {
    journal_superblock* sb = j->j_sb;
    tid_t expected = be32_to_cpu(sb->js_tail_tid);
    u32 index = be32_to_cpu(sb->js_tail);
    int result = 0;
    // Every block of a log is read once at most: a crafted log that never ends its
    // transactions would otherwise be walked round the ring for ever.
    u32 walked = 0, ring = j->j_end_block - j->j_first_block;
    if (pass == SCAN_PASS) tally->start_transaction = expected;
    for (;;) {
        // Tagged blocks are added to walked as well, so the limit counts blocks of the log and not
        // turns of this loop.
        if (walked++ >= ring) {
            printk(KERN_ERR "JBD: log of transaction %u runs round the whole ring\n", expected);
            if (!result) result = -EIO;
            break;
        }
        // The scan has no end to go by yet. The later passes stop before the first uncommitted
        // transaction, so its blocks are never replayed.
        if (pass != SCAN_PASS && tid_geq(expected, tally->end_transaction)) break;
        buffer_head* bh;
        int error = jread(&bh, j, index);
        if (error) {
            if (!result) result = error;
            // Nothing more can be read in order; the pass ends where it stands.
            if (pass == SCAN_PASS) return result;
            break;
        }
        index = wrap(j, index + 1);
        auto* header = reinterpret_cast<log_header*>(bh->b_data);
        // For the scan this is the normal end of the log: a block that is no header, or one left
        // from an older trip round the ring, whose id does not match.
        if (be32_to_cpu(header->lh_magic) != JFS_MAGIC_NUMBER || be32_to_cpu(header->lh_tid) != expected) {
            __brelse(bh);
            break;
        }
        u32 type = be32_to_cpu(header->lh_type);
        if (type == LOG_DESCRIPTOR) {
            if (pass != REPLAY_PASS) {
                // The copies carry no header to check, so they are jumped over by count. A
                // descriptor at index 10 with 3 tags leaves index at 14, just where a replay that
                // reads 11, 12 and 13 ends up.
                u32 tags = u32(count_descriptor_tags(bh, u32(j->j_block_size)));
                walked += tags;
                index = wrap(j, index + tags);
                __brelse(bh);
                continue;
            }
            walked += u32(count_descriptor_tags(bh, u32(j->j_block_size)));
            int e = replay_descriptor(j, bh, expected, &index, tally);
            __brelse(bh);
            // Running out of memory ends the pass at once; other errors are remembered, the first
            // one winning, and the replay saves what it can.
            if (e == -ENOMEM) return e;
            if (e && !result) result = e;
            continue;
        }
        if (type == LOG_COMMIT) {
            __brelse(bh);
            // Only a commit block moves the id on. With a tail id of 7, commits for 7 and 8 and a
            // descriptor of 9 without one, the scan ends at 9, and 7 and 8 are replayed.
            ++expected;
            continue;
        }
        if (type == LOG_REVOKE) {
            if (pass == REVOKE_PASS) {
                int e = read_revoke_block(j, bh, expected, tally);
                __brelse(bh);
                if (e) return e;
            } else {
                __brelse(bh);
            }
            continue;
        }
        __brelse(bh);
        break;
    }
    if (pass == SCAN_PASS) {
        // A later pass that stops at any other id did not see the same log as the scan, which is
        // reported as an I/O error.
        tally->end_transaction = expected;
    } else if (expected != tally->end_transaction) {
        printk(KERN_ERR "JBD: recovery pass %d ended at transaction %u, expected %u\n", pass, expected,
               tally->end_transaction);
        if (!result) result = -EIO;
    }
    return result;
}

}  // namespace

extern "C" int journal_recover(journal* j) {
    journal_superblock* sb = j->j_sb;
    // A zero tail marks an empty log. Zero reads the same in either byte order, so the test needs
    // no conversion.
    if (!sb->js_tail) {
        j->j_transaction_sequence = be32_to_cpu(sb->js_tail_tid) + 1;
        return 0;
    }
    recovery_tally tally = {};
    int error = do_one_pass(j, &tally, SCAN_PASS);
    if (!error) error = do_one_pass(j, &tally, REVOKE_PASS);
    if (tally.nr_revokes_outside)
        printk(KERN_WARNING "JBD: %u revoked blocks past the end of the file system skipped\n",
               tally.nr_revokes_outside);
    if (!error) error = do_one_pass(j, &tally, REPLAY_PASS);
    // One id is left out after a completed scan. If it ended at 9, new transactions start at 10,
    // so leftover blocks of the unfinished 9 cannot match the id a later recovery expects.
    j->j_transaction_sequence = ++tally.end_transaction;
    revoke_table_clear(j);
    // Runs after errors too, so that whatever was replayed is sent to the device.
    sync_device_buffers(j->j_fs_device, 1);
    return error;
}

// Scans only to learn which ids are in use, then sets j_tail to 0 without replaying anything. If
// the scan fails, the id cannot be taken from the log, and the journal's own sequence is moved on
// by one instead.
extern "C" int journal_discard_log(journal* j) {
    recovery_tally tally = {};
    int error = do_one_pass(j, &tally, SCAN_PASS);
    if (error) {
        printk(KERN_ERR "JBD: error %d scanning journal\n", error);
        ++j->j_transaction_sequence;
    } else {
        j->j_transaction_sequence = tally.end_transaction + 1;
    }
    j->j_tail = 0;
    return error;
}

EXPORT_SYMBOL(journal_recover);
