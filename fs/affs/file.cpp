// AFFS files: the chain of block tables (the header and its extension blocks) with two caches
// that find an extension block quickly, the mapping of file blocks with allocation, the page
// operations of FFS (plain blocks) and OFS (blocks with a header, chained), and truncation.
#include "affs.h"
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/file_table.h>
#include <tavek/mm.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Finds and allocates the blocks behind a file, moves page data to and from them, and gives them
// back on truncation. Block numbers sit in tables of s_hashsize entries, first the header and then
// its extension blocks; affs_get_extblock finds the table and affs_get_block the entry. FFS pages
// use that mapping through the kernel's generic helpers, while OFS pages are copied through
// ofs_block, because an OFS data block begins with a header. affs_get_block and affs_truncate hold
// i_hash_lock over tables and caches. i_mmu_private is the length already backed by blocks, and a
// write beyond it fills the gap first.
constexpr u32 LC_SIZE = 512;   // linear cache entries, the first half of the page
constexpr u32 AC_SIZE = 256;   // associative cache entries, the second half

// A table block of the file (its header or an extension block), checked before use: a
// number from a damaged table must not be taken for one.
buffer_head* read_table(inode* i, u32 key) {
    super_block* sb = i->i_sb;
    buffer_head* bh = affs_bread(sb, key);
    if (!bh) {
        affs_error(sb, "get_extblock", "Cannot read extension block %u", key);
        return nullptr;
    }
    // The header of the file is a T_SHORT block and its extension blocks are T_LIST. Checking the
    // type as well as the checksum catches a number that leads to an intact block of another kind.
    u32 want = key == i->i_ino ? u32(T_SHORT) : u32(T_LIST);
    if (be32_to_cpu(AFFS_HEAD(bh)->ptype) != want || affs_checksum_block(sb, bh)) {
        affs_error(sb, "get_extblock", "Bad extension block %u", key);
        affs_brelse(bh);
        return nullptr;
    }
    return bh;
}

// The block reached from key by following n next-extension words.
int follow_extensions(inode* i, u32* key, u32 n) {
    // On an error key stays at the last block reached. n = 0 reads nothing and leaves it
    // unchanged.
    for (; n; --n) {
        buffer_head* bh = read_table(i, *key);
        if (!bh) return -EIO;
        *key = be32_to_cpu(AFFS_TAIL(i->i_sb, bh)->extension);
        affs_brelse(bh);
    }
    return 0;
}

// Prepares the linear cache to answer for table ext. Entry k holds the block number of table k <<
// i_lc_shift, so when the file outgrows 512 entries the cache is thinned out rather than enlarged.
// Entries are filled in order, each found by walking on from the one before.
int grow_extcache(inode* i, u32 ext) {
    affs_inode_info* ai = AFFS_I(i);
    if (!ai->i_lc) {
        unsigned long p = get_zeroed_page(gfp_kernel);
        if (!p) return -ENOMEM;
        ai->i_lc = reinterpret_cast<u32*>(p);
        // One page holds both caches: 512 numbers of 4 bytes fill the first 2048 bytes and the
        // associative entries begin right after.
        ai->i_ac = reinterpret_cast<affs_ext_key*>(p + LC_SIZE * 4);
    }
    if (ai->i_extcnt > (LC_SIZE << ai->i_lc_shift)) {
        // Works out how many more bits of shift the file needs. With 513 tables and shift 0, q is
        // 1 and d is 1, so entries then stand 2 tables apart and reach 1024; with 2048 tables, q
        // is 4, d is 3, and they reach 4096.
        u32 q = (ai->i_extcnt / LC_SIZE) >> ai->i_lc_shift;
        u32 d = q ? 32 - __builtin_clz(q) : 1;
        ai->i_lc_size >>= d;
        // Keeps each entry that still falls on the wider spacing. With d = 1, old entry 2 becomes
        // entry 1 and old entry 4 becomes entry 2; entry 0 is the header and stays.
        for (u32 k = 1; k <= (LC_SIZE - 1) >> d; ++k) ai->i_lc[k] = ai->i_lc[k << d];
        ai->i_lc_shift += d;
        ai->i_lc_mask = (1u << ai->i_lc_shift) - 1;
    }
    u32 index = ext >> ai->i_lc_shift;
    if (index >= LC_SIZE) return -EIO;
    for (u32 k = ai->i_lc_size; k <= index; ++k) {
        u32 key = i->i_ino;
        if (k) {
            key = ai->i_lc[k - 1];
            // Neighbouring entries are i_lc_mask + 1 tables apart, so that many links lead from
            // one to the next.
            int error = follow_extensions(i, &key, ai->i_lc_mask + 1);
            if (error) return error;
        }
        ai->i_lc[k] = key;
        // The size grows with each entry filled, so a read error halfway leaves a shorter but
        // correct cache.
        ai->i_lc_size = k + 1;
    }
    return 0;
}

// Adds one extension block after prev, the last table of the file. The new block has its type,
// parent and checksum before prev is made to point at it, and both are queued on the inode so that
// a sync of the file writes them.
buffer_head* alloc_extblock(inode* i, buffer_head* prev) {
    super_block* sb = i->i_sb;
    u32 block = affs_balloc(i, prev->b_block);
    if (!block) return ERR_PTR<buffer_head>(-ENOSPC);
    buffer_head* bh = affs_getzeroblk(sb, block);
    if (!bh) {
        // The block is already marked used in the bitmap and has to go back there.
        affs_free_block(sb, block);
        return ERR_PTR<buffer_head>(-EIO);
    }
    AFFS_HEAD(bh)->ptype = cpu_to_be32(T_LIST);
    AFFS_HEAD(bh)->key = cpu_to_be32(block);
    AFFS_TAIL(sb, bh)->stype = cpu_to_be32(u32(ST_FILE));
    AFFS_TAIL(sb, bh)->parent = cpu_to_be32(i->i_ino);
    affs_fix_checksum(sb, bh);
    mark_buffer_dirty(bh);
    buffer_insert_inode_queue(bh, i);
    u32 old = be32_to_cpu(AFFS_TAIL(sb, prev)->extension);
    if (old) affs_warning(sb, "alloc_ext", "previous extension set (%x)", old);
    AFFS_TAIL(sb, prev)->extension = cpu_to_be32(block);
    // The extension word changes from old to block, so the sum moves by the difference, also when
    // an old value was overwritten.
    affs_adjust_checksum(prev, block - old);
    mark_buffer_dirty(prev);
    buffer_insert_inode_queue(prev, i);
    AFFS_I(i)->i_extcnt++;
    mark_inode_dirty(i);
    return bh;
}

// Finds the block number of table ext with as few reads as possible: directly from the linear
// cache, then from the associative cache, then by walking on from the nearest earlier table known.
// The caller makes sure that ext is not 0 and lies below i_extcnt.
u32 cached_key(inode* i, u32 ext, int* error) {
    affs_inode_info* ai = AFFS_I(i);
    *error = 0;
    if (!ai->i_lc || (ext >> ai->i_lc_shift) >= ai->i_lc_size ||
        ai->i_extcnt > (LC_SIZE << ai->i_lc_shift)) {
        *error = grow_extcache(i, ext);
        if (*error) return 0;
    }
    u32 lc_idx = ext >> ai->i_lc_shift;
    u32 lc_off = ext & ai->i_lc_mask;
    if (!lc_off) return ai->i_lc[lc_idx];
    // Tables in the linear cache need no slot here, so they are counted out and the rest lie next
    // to each other. With a spacing of 4, tables 5, 6, 7 and 9 use slots 3, 4, 5 and 6.
    u32 ac_idx = (ext - lc_idx - 1) & (AC_SIZE - 1);
    // A slot counts just when its ext agrees, so an entry left from an older spacing is a miss,
    // not a wrong answer. Cleared slots hold ext 0, which can't match because table 0 is answered
    // by the linear cache.
    if (ai->i_ac[ac_idx].ext == ext) return ai->i_ac[ac_idx].key;
    u32 from = ext - lc_off;
    u32 key = ai->i_lc[lc_idx];
    // Goes back one table at a time, but not past the linear entry, which already gives a start.
    // In a sequential read that missed the held table, the previous one is usually found at once.
    for (u32 k = 1; k < lc_off; ++k) {
        affs_ext_key& e = ai->i_ac[(ac_idx - k) & (AC_SIZE - 1)];
        if (e.ext == ext - k) {
            from = ext - k;
            key = e.key;
            break;
        }
    }
    *error = follow_extensions(i, &key, ext - from);
    if (*error) return 0;
    ai->i_ac[ac_idx] = {ext, key};
    return key;
}

}  // namespace

// Returns table ext with a reference that the caller must release, or an error pointer. The inode
// keeps its own reference to the last table used. Both callers here hold i_hash_lock, which
// protects that held table and the caches.
extern "C" buffer_head* affs_get_extblock(inode* i, u32 ext) {
    affs_inode_info* ai = AFFS_I(i);
    if (ext == ai->i_ext_last && ai->i_ext_bh) {
        get_bh(ai->i_ext_bh);
        return ai->i_ext_bh;
    }
    if (ext > ai->i_extcnt) return ERR_PTR<buffer_head>(-EIO);
    buffer_head* bh;
    // Asking for the table just past the last one allocates it. The call for ext - 1 lies below
    // i_extcnt, so it can't allocate and the recursion goes one level deep. Table 0 is the file's
    // header and is not created here.
    if (ext == ai->i_extcnt) {
        if (!ext) return ERR_PTR<buffer_head>(-EIO);
        buffer_head* prev = affs_get_extblock(i, ext - 1);
        if (IS_ERR(prev)) return prev;
        bh = alloc_extblock(i, prev);
        affs_brelse(prev);
        if (IS_ERR(bh)) return bh;
    } else {
        u32 key = i->i_ino;
        // When reading forward, the held table already names the next one, so no cache is needed.
        if (ext && ext == ai->i_ext_last + 1 && ai->i_ext_bh) {
            key = be32_to_cpu(AFFS_TAIL(i->i_sb, ai->i_ext_bh)->extension);
        } else if (ext) {
            int error;
            key = cached_key(i, ext, &error);
            if (error) return ERR_PTR<buffer_head>(error);
        }
        bh = read_table(i, key);
        if (!bh) return ERR_PTR<buffer_head>(-EIO);
    }
    // The old table is released and the inode takes a second reference on the new one; the first
    // goes to the caller.
    affs_brelse(ai->i_ext_bh);
    get_bh(bh);
    ai->i_ext_bh = bh;
    ai->i_ext_last = ext;
    return bh;
}

// Maps a file block to a disk block and, with create, adds one at the end of the file. AFFS files
// have no holes, so the one new block allowed is number i_blkcnt. Takes i_hash_lock itself, so a
// caller must not hold it.
extern "C" int affs_get_block(inode* i, long block, buffer_head* result, int create) {
    super_block* sb = i->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    affs_inode_info* ai = AFFS_I(i);
    if (block < 0) {
        affs_error(sb, "get_block", "Block < 0");
        return -EIO;
    }
    if (u64(block) >= ai->i_blkcnt) {
        if (u64(block) > ai->i_blkcnt || !create) {
            affs_error(sb, "get_block", "strange block request %d", int(block));
            return -EIO;
        }
    } else {
        // The block exists already, so it is looked up and BH_NEW stays unset, whatever the caller
        // asked for.
        create = 0;
    }
    semaphore_guard held(&ai->i_hash_lock);
    // With 72 entries per table, block 100 is entry 28 of table 1.
    u32 ext = u32(block) / s->s_hashsize;
    u32 pos = u32(block) % s->s_hashsize;
    buffer_head* ext_bh = affs_get_extblock(i, ext);
    if (IS_ERR(ext_bh)) return int(PTR_ERR(ext_bh));
    result->b_dev = i->i_dev;
    u32 blk = be32_to_cpu(AFFS_BLOCK(sb, ext_bh, pos));
    int error = 0;
    if (create) {
        // The table block is the goal, which places data close to the table that names it. The
        // bitmap lock is taken inside i_hash_lock, so that order must hold elsewhere too.
        u32 fresh = affs_balloc(i, ext_bh->b_block);
        if (!fresh) {
            buffer_clear(result, BH_MAPPED);
            error = -ENOSPC;
            goto out;
        }
        buffer_set(result, BH_NEW);
        // Grows by a whole data block, even if less of it is used; the OFS code that extends a
        // file sets the exact length afterwards.
        ai->i_mmu_private += s->s_data_blksize;
        ai->i_blkcnt++;
        if (blk) affs_warning(sb, "get_block", "block already set (%x)", blk);
        AFFS_BLOCK(sb, ext_bh, pos) = cpu_to_be32(fresh);
        u32 old_count = be32_to_cpu(AFFS_HEAD(ext_bh)->block_count);
        AFFS_HEAD(ext_bh)->block_count = cpu_to_be32(pos + 1);
        // Two words changed, the entry and block_count, and one delta covers both. A first entry
        // in an empty table with fresh = 900 adds 900 + 1.
        affs_adjust_checksum(ext_bh, fresh - blk + (pos + 1) - old_count);
        // The first entry of a table is also recorded in first_data, another word that must be
        // carried into the checksum.
        if (!pos) {
            u32 first = be32_to_cpu(AFFS_HEAD(ext_bh)->first_data);
            if (first) affs_warning(sb, "get_block", "first block already set (%d)", int(first));
            AFFS_HEAD(ext_bh)->first_data = cpu_to_be32(fresh);
            affs_adjust_checksum(ext_bh, fresh - first);
        }
        mark_buffer_dirty(ext_bh);
        buffer_insert_inode_queue(ext_bh, i);
        blk = fresh;
    } else if (!affs_in_partition(sb, blk)) {
        // A table entry outside the partition would send the page's I/O there.
        affs_error(sb, "get_block", "Block %u of inode %lu outside partition", blk,
                   static_cast<unsigned long>(i->i_ino));
        error = -EIO;
        goto out;
    }
    result->b_block = blk;
    buffer_set(result, BH_MAPPED);
out:
    affs_brelse(ext_bh);
    return error;
}

namespace {

// The OFS data block of file block index, read, with create allowed for the one past the end.
buffer_head* ofs_block(inode* i, u32 index, int create, bool* fresh, bool zeroed) {
    // affs_get_block fills in a buffer_head; this one lives on the stack just to carry the block
    // number and the BH_NEW flag back.
    buffer_head tmp = {};
    int error = affs_get_block(i, long(index), &tmp, create);
    if (error) return ERR_PTR<buffer_head>(error);
    *fresh = buffer_new(&tmp);
    buffer_head* bh;
    // A fresh block has no contents worth reading. zeroed may be false just when the caller
    // overwrites the whole data area, since otherwise old disk bytes would end up in the file.
    if (*fresh)
        bh = zeroed ? affs_getzeroblk(i->i_sb, tmp.b_block) : affs_getemptyblk(i->i_sb, tmp.b_block);
    else
        bh = affs_bread(i->i_sb, tmp.b_block);
    return bh ? bh : ERR_PTR<buffer_head>(-EIO);
}

void ofs_header(inode* i, buffer_head* bh, u32 index, u32 size) {
    affs_data_head* h = AFFS_DATA_HEAD(bh);
    h->ptype = cpu_to_be32(T_DATA);
    h->key = cpu_to_be32(i->i_ino);
    h->sequence = cpu_to_be32(index);
    h->size = cpu_to_be32(size);
    // The block ends the chain for now; ofs_link fills this in when a following block is added.
    h->next = 0;
}

// OFS data blocks form a chain of their own next to the tables. prev is null for the first block
// of the file, which first_data in the header names instead.
void ofs_link(inode* i, buffer_head* prev, buffer_head* bh, u32 index, const char* function) {
    if (!prev) return;
    affs_data_head* p = AFFS_DATA_HEAD(prev);
    u32 old = be32_to_cpu(p->next);
    if (old) affs_warning(i->i_sb, function, "next block already set for %d (%d)", int(index), int(old));
    p->next = cpu_to_be32(bh->b_block);
    affs_adjust_checksum(prev, bh->b_block - old);
    mark_buffer_dirty(prev);
}

// Data bytes count towards the checksum too, so it is worked out afresh after a copy and must come
// after the last change to the block.
void ofs_dirty(inode* i, buffer_head* bh) {
    affs_fix_checksum(i->i_sb, bh);
    mark_buffer_dirty(bh);
    buffer_insert_inode_queue(bh, i);
}

// Copies bytes from up to to of the page out of the data blocks. With 488 data bytes per block,
// page 1 starts at 4096, which is offset 192 in block 8, so the first copy takes 296 bytes and the
// next ones start at offset 0. An empty range reads nothing.
int do_readpage_ofs(inode* i, page* p, unsigned from, unsigned to) {
    u32 data = AFFS_SB(i->i_sb)->s_data_blksize;
    char* kaddr = static_cast<char*>(page_address(p));
    u64 pos = (u64(p->index) << PAGE_SHIFT) + from;
    u32 index = u32(pos / data);
    u32 offset = u32(pos % data);
    while (from < to) {
        bool fresh;
        buffer_head* bh = ofs_block(i, index, 0, &fresh, false);
        if (IS_ERR(bh)) return int(PTR_ERR(bh));
        u32 n = data - offset < to - from ? data - offset : to - from;
        memcpy(kaddr + from, AFFS_DATA_HEAD(bh)->data + offset, n);
        affs_brelse(bh);
        from += n;
        index++;
        offset = 0;
    }
    return 0;
}

int affs_readpage_ofs(file*, page* p) {
    inode* i = p->mapping->host;
    unsigned to = PAGE_SIZE;
    u64 start = u64(p->index) << PAGE_SHIFT;
    if (start + PAGE_SIZE > u64(i->i_size)) {
        // The part of the page past the end of the file is cleared, not read. A file of 5000 bytes
        // gives to = 904 for page 1, and a page wholly past the end gives 0.
        to = u64(i->i_size) > start ? unsigned(u64(i->i_size) - start) : 0;
        memset(static_cast<char*>(page_address(p)) + to, 0, PAGE_SIZE - to);
    }
    int error = do_readpage_ofs(i, p, 0, to);
    if (!error) page_set(p, pg_uptodate);
    else page_set(p, pg_error);
    // The page is unlocked after a failure as well, or those waiting for it would hang.
    unlock_page(p);
    return error;
}

// Fills the file with zeros from i_mmu_private up to newsize, which must be larger. From 100 to
// 1000 bytes with 488 per block it adds 388 to block 0, a full block 1 and 24 bytes in block 2.
int extend_file_ofs(inode* i, u32 newsize) {
    super_block* sb = i->i_sb;
    affs_inode_info* ai = AFFS_I(i);
    u32 data = AFFS_SB(sb)->s_data_blksize;
    u32 size = u32(ai->i_mmu_private);
    u32 index = size / data;
    u32 offset = size % data;
    buffer_head* prev = nullptr;
    bool fresh;
    if (offset) {
        prev = ofs_block(i, index, 0, &fresh, false);
        if (IS_ERR(prev)) return int(PTR_ERR(prev));
        u32 n = newsize - size < data - offset ? newsize - size : data - offset;
        memset(AFFS_DATA_HEAD(prev)->data + offset, 0, n);
        AFFS_DATA_HEAD(prev)->size = cpu_to_be32(be32_to_cpu(AFFS_DATA_HEAD(prev)->size) + n);
        ofs_dirty(i, prev);
        size += n;
        index++;
    } else if (index) {
        // The last block is full, but it is still needed, because its next field must point at the
        // first new block.
        prev = ofs_block(i, index - 1, 0, &fresh, false);
        if (IS_ERR(prev)) return int(PTR_ERR(prev));
    }
    while (size < newsize) {
        buffer_head* bh = ofs_block(i, index, 1, &fresh, true);
        if (IS_ERR(bh)) {
            affs_brelse(prev);
            // The blocks finished so far are valid, so the file ends after them instead of keeping
            // a length with nothing behind it.
            ai->i_mmu_private = i->i_size = size;
            return int(PTR_ERR(bh));
        }
        u32 n = newsize - size < data ? newsize - size : data;
        ofs_header(i, bh, index, n);
        ofs_dirty(i, bh);
        ofs_link(i, prev, bh, index, "extent_file_ofs");
        affs_brelse(prev);
        prev = bh;
        size += n;
        index++;
    }
    affs_brelse(prev);
    // affs_get_block has added whole blocks to i_mmu_private; this brings it back to the exact
    // byte.
    ai->i_mmu_private = i->i_size = newsize;
    return 0;
}

int affs_prepare_write_ofs(file*, page* p, unsigned from, unsigned to) {
    inode* i = p->mapping->host;
    u64 pos = (u64(p->index) << PAGE_SHIFT) + from;
    if (pos > AFFS_I(i)->i_mmu_private) {
        // The length is handled as a u32 from here on, so a gap ending past 4 GB is refused.
        if (pos > 0xffffffffu) return -EFBIG;
        int error = extend_file_ofs(i, u32(pos));
        if (error) return error;
    }
    if (page_test(p, pg_uptodate)) return 0;
    int error = 0;
    // The page isn't up to date, so the bytes around the range about to be written have to be
    // right before the commit: those in front are read, those behind are cleared and then read as
    // far as the file reaches.
    if (from) error = do_readpage_ofs(i, p, 0, from);
    if (!error && to < PAGE_SIZE) {
        memset(static_cast<char*>(page_address(p)) + to, 0, PAGE_SIZE - to);
        u64 start = u64(p->index) << PAGE_SHIFT;
        if (u64(i->i_size) > start + to) {
            u64 end = u64(i->i_size) - start < PAGE_SIZE ? u64(i->i_size) - start : PAGE_SIZE;
            error = do_readpage_ofs(i, p, to, unsigned(end));
        }
    }
    return error;
}

// Copies the page range into data blocks, one piece at a time, and dirties them directly. Returns
// the bytes written if there were any, even when a later block failed, and otherwise the error.
int affs_commit_write_ofs(file*, page* p, unsigned from, unsigned to) {
    inode* i = p->mapping->host;
    u32 data = AFFS_SB(i->i_sb)->s_data_blksize;
    const char* kaddr = static_cast<const char*>(page_address(p));
    u64 pos = (u64(p->index) << PAGE_SHIFT) + from;
    u32 index = u32(pos / data);
    u32 offset = u32(pos % data);
    buffer_head* prev = nullptr;
    bool fresh;
    int written = 0;
    int error = 0;
    // A start inside a block means the block exists, because affs_prepare_write_ofs has filled the
    // file up to that point. Its size field grows if the write reaches further and is not reduced.
    if (offset) {
        buffer_head* bh = ofs_block(i, index, 0, &fresh, false);
        if (IS_ERR(bh)) return int(PTR_ERR(bh));
        u32 n = data - offset < to - from ? data - offset : to - from;
        memcpy(AFFS_DATA_HEAD(bh)->data + offset, kaddr + from, n);
        u32 used = be32_to_cpu(AFFS_DATA_HEAD(bh)->size);
        if (used < offset + n) AFFS_DATA_HEAD(bh)->size = cpu_to_be32(offset + n);
        ofs_dirty(i, bh);
        prev = bh;
        written += int(n);
        from += n;
        index++;
    } else if (index) {
        // The block before the range is fetched in case the first block written turns out to be
        // new and has to be linked to it.
        prev = ofs_block(i, index - 1, 0, &fresh, false);
        if (IS_ERR(prev)) return int(PTR_ERR(prev));
    }
    while (from < to) {
        u32 n = to - from < data ? to - from : data;
        // A full block is overwritten completely and needs no clearing; a short last piece gets a
        // zeroed block so the rest holds no old data.
        bool whole = n == data;
        buffer_head* bh = ofs_block(i, index, 1, &fresh, !whole);
        if (IS_ERR(bh)) {
            error = int(PTR_ERR(bh));
            break;
        }
        memcpy(AFFS_DATA_HEAD(bh)->data, kaddr + from, n);
        // Header and link are written just for a new block. An existing one already has its place
        // in the chain, and resetting its next field would cut off the blocks after it.
        if (fresh) {
            ofs_header(i, bh, index, n);
            ofs_link(i, prev, bh, index, "commit_write_ofs");
        } else if (be32_to_cpu(AFFS_DATA_HEAD(bh)->size) < n) {
            AFFS_DATA_HEAD(bh)->size = cpu_to_be32(n);
        }
        ofs_dirty(i, bh);
        affs_brelse(prev);
        prev = bh;
        written += int(n);
        from += n;
        index++;
    }
    affs_brelse(prev);
    if (written) {
        page_set(p, pg_uptodate);
        u64 end = (u64(p->index) << PAGE_SHIFT) + from;
        if (end > u64(i->i_size)) {
            i->i_size = s64(end);
            mark_inode_dirty(i);
        }
        if (end > AFFS_I(i)->i_mmu_private) AFFS_I(i)->i_mmu_private = end;
    }
    return written ? written : error;
}

int affs_writepage(page* p) { return block_write_full_page(p, affs_get_block); }
int affs_readpage(file*, page* p) { return block_read_full_page(p, affs_get_block); }
int affs_prepare_write(file*, page* p, unsigned from, unsigned to) {
    // cont_prepare_write zeroes the range between i_mmu_private and the write, which AFFS needs
    // because its files can't have holes.
    return cont_prepare_write(p, from, to, affs_get_block, &AFFS_I(p->mapping->host)->i_mmu_private);
}
int affs_bmap(address_space* mapping, long block) { return generic_block_bmap(mapping, block, affs_get_block); }

ssize_t affs_file_write(file* f, const char* buffer, size_t count, loff_t* pos) {
    inode* i = f->f_dentry->d_inode;
    ssize_t written = generic_file_write(f, buffer, count, pos);
    if (written > 0) {
        i->i_mtime = i->i_ctime = xtime.tv_sec;
        mark_inode_dirty(i);
    }
    return written;
}

}  // namespace

// Counts opens rather than descriptors: f_count is 1 just when the file is first opened, so a
// shared file object isn't counted again.
extern "C" int affs_file_open(inode* i, file* f) {
    if (f->f_count == 1) AFFS_I(i)->i_opencnt++;
    return 0;
}

extern "C" int affs_file_release(inode* i, file* f) {
    affs_inode_info* ai = AFFS_I(i);
    if (f->f_count == 0 && ai->i_opencnt) {
        // When the last opener leaves, the blocks kept ahead for this inode go back to the bitmap.
        if (ai->i_opencnt-- == 1) affs_free_prealloc(i);
    }
    return 0;
}

// Brings the blocks of the file in line with i_size, which the caller has already set;
// i_mmu_private still tells the old length. Shrinking cuts the last kept table first, then walks
// the old chain behind it and frees what it names. Errors are reported, not returned.
extern "C" void affs_truncate(inode* i) {
    super_block* sb = i->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    affs_inode_info* ai = AFFS_I(i);
    u32 data = s->s_data_blksize;
    u32 H = s->s_hashsize;
    u32 size = u32(i->i_size);
    u32 last_blk = size ? (size - 1) / data : 0;
    u32 ext = last_blk / H;
    if (u64(i->i_size) > ai->i_mmu_private) {
        // Growing: a write of nothing at the new end fills in the blocks before it.
        address_space* mapping = i->i_mapping;
        page* p = grab_cache_page(mapping, u32((u64(i->i_size) - 1) >> PAGE_SHIFT));
        if (!p) return;
        // The offset lies one past the last byte within its page, from 1 to PAGE_SIZE. A size of
        // 8192 gives page 1 and offset 4096, not page 2 and offset 0, so no page beyond the file
        // is touched.
        unsigned offset = unsigned((u64(i->i_size) - 1) & (PAGE_SIZE - 1)) + 1;
        int error = mapping->a_ops->prepare_write(nullptr, p, offset, offset);
        if (!error) mapping->a_ops->commit_write(nullptr, p, offset, offset);
        unlock_page(p);
        __free_page(p);
        mark_inode_dirty(i);
        return;
    }
    if (u64(i->i_size) == ai->i_mmu_private) return;

    semaphore_guard held(&ai->i_hash_lock);
    buffer_head* ext_bh = affs_get_extblock(i, ext);
    if (IS_ERR(ext_bh)) {
        affs_warning(sb, "truncate", "unexpected read error for ext block %u (%d)", ext, int(PTR_ERR(ext_bh)));
        return;
    }
    if (ai->i_lc) {
        // Keeps the linear entries for tables up to ext. With ext = 5 and a spacing of 2, entries
        // 0 to 2 remain, for tables 0, 2 and 4; later ones may name blocks that are freed below.
        u32 keep = (ext + 1) >> ai->i_lc_shift;
        if (ai->i_lc_size > keep) ai->i_lc_size = keep;
        for (u32 k = ai->i_lc_size; k < LC_SIZE; ++k) ai->i_lc[k] = 0;
        for (u32 k = 0; k < AC_SIZE; ++k)
            if (ai->i_ac[k].ext >= ext) ai->i_ac[k] = {0, 0};
    }
    // The old counts bound the freeing below, after the inode's fields have been set to the new
    // ones.
    u32 old_blkcnt = ai->i_blkcnt;
    u32 old_extcnt = ai->i_extcnt;
    u32 first, p;
    if (size) {
        first = last_blk + 1;
        p = last_blk % H + 1;
    } else {
        first = 0;
        p = 0;
        u32 old = be32_to_cpu(AFFS_HEAD(ext_bh)->first_data);
        AFFS_HEAD(ext_bh)->first_data = 0;
        affs_adjust_checksum(ext_bh, 0u - old);
    }
    // Frees from the first dropped entry to the end of this table or of the file, whichever comes
    // first. With 72 entries per table, 200 blocks and last_blk 9, entries 10 to 71 go here and
    // the rest with the later tables.
    u32 end = old_blkcnt > first ? (p + (old_blkcnt - first) < H ? p + (old_blkcnt - first) : H) : p;
    for (u32 k = p; k < end; ++k) {
        u32 blk = be32_to_cpu(AFFS_BLOCK(sb, ext_bh, k));
        if (blk) affs_free_block(sb, blk);
        AFFS_BLOCK(sb, ext_bh, k) = 0;
    }
    AFFS_HEAD(ext_bh)->block_count = cpu_to_be32(p);
    // The rest of the chain is remembered before the link is cut, as nothing else leads to it.
    u32 next_ext = be32_to_cpu(AFFS_TAIL(sb, ext_bh)->extension);
    AFFS_TAIL(sb, ext_bh)->extension = 0;
    affs_fix_checksum(sb, ext_bh);
    mark_buffer_dirty(ext_bh);
    buffer_insert_inode_queue(ext_bh, i);
    affs_brelse(ext_bh);

    // Counts the file blocks covered by the tables dealt with so far, kept ones included.
    u32 passed = (ext + 1) * H;
    if (size) {
        ai->i_blkcnt = last_blk + 1;
        ai->i_extcnt = ext + 1;
    } else {
        ai->i_blkcnt = 0;
        // Even an empty file has one table, its header.
        ai->i_extcnt = 1;
    }
    ai->i_mmu_private = size;

    // The old chain past the new end: every table and its blocks, as far as it reads, and
    // no further than the file's size says it reaches. A longer chain is a loop or damage,
    // and what it names may belong to others.
    u32 walked = 0;
    while (next_ext) {
        if (ext + 1 + walked >= old_extcnt) {
            affs_error(sb, "truncate", "Extension chain of inode %lu longer than its file",
                       static_cast<unsigned long>(i->i_ino));
            break;
        }
        walked++;
        // A block already given back is one this walk freed before: the chain loops.
        if (affs_block_is_free(sb, next_ext)) {
            affs_error(sb, "truncate", "Extension chain of inode %lu runs into a free block %u",
                       static_cast<unsigned long>(i->i_ino), next_ext);
            break;
        }
        buffer_head* bh = read_table(i, next_ext);
        if (!bh) break;
        // The last table may be partly filled: with 200 old blocks and 72 per table, the tables
        // after the first free 72 and then 56.
        u32 n = old_blkcnt > passed ? (old_blkcnt - passed < H ? old_blkcnt - passed : H) : 0;
        for (u32 k = 0; k < n; ++k) {
            u32 blk = be32_to_cpu(AFFS_BLOCK(sb, bh, k));
            if (blk) affs_free_block(sb, blk);
        }
        passed += n;
        // The table is freed while its buffer is still held, so its extension word can be read
        // afterwards. bforget then drops the buffer without writing it, since the block may soon
        // belong to another file.
        affs_free_block(sb, next_ext);
        next_ext = be32_to_cpu(AFFS_TAIL(sb, bh)->extension);
        bforget(bh);
    }
    // The held table block may be one just freed.
    if (ai->i_ext_last > ext && ai->i_ext_last != ~0u - 1) {
        affs_brelse(ai->i_ext_bh);
        ai->i_ext_bh = nullptr;
        ai->i_ext_last = ~0u - 1;
    }
    held.release();
    // The last OFS block now ends the file: no next block, and its byte count too. Read
    // through get_block, which takes the lock itself.
    if (size && (s->s_flags & SF_OFS)) {
        bool fresh;
        buffer_head* bh = ofs_block(i, last_blk, 0, &fresh, false);
        if (IS_ERR(bh)) {
            affs_warning(sb, "truncate", "unexpected read error for last block %u (%d)", last_blk, int(PTR_ERR(bh)));
        } else {
            AFFS_DATA_HEAD(bh)->next = 0;
            // With 488 data bytes per block, a size of 1000 gives last_blk 2 and leaves 1000 - 976
            // = 24 bytes in it.
            AFFS_DATA_HEAD(bh)->size = cpu_to_be32(size - last_blk * data);
            ofs_dirty(i, bh);
            affs_brelse(bh);
        }
    }
    affs_free_prealloc(i);
}

// A const object at namespace scope is private to its file unless declared extern, so the keyword
// is needed for other files to link to it.
extern constinit const address_space_operations affs_aops = {
    .writepage = affs_writepage,
    .readpage = affs_readpage,
    .sync_page = block_sync_page,
    .prepare_write = affs_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = affs_bmap,
};

// An OFS data block has a header in front of its data, so a page can't be mapped straight onto
// disk blocks. That is why the block-mapped helpers of the table above have no place here and
// commit_write puts the data into the buffers itself.
extern constinit const address_space_operations affs_aops_ofs = {
    .readpage = affs_readpage_ofs,
    .prepare_write = affs_prepare_write_ofs,
    .commit_write = affs_commit_write_ofs,
};

extern "C" constinit const file_operations affs_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_file_read,
    .write = affs_file_write,
    .mmap = generic_file_mmap,
    .open = affs_file_open,
    .release = affs_file_release,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations affs_file_inode_operations = {
    .truncate = affs_truncate,
    .setattr = affs_notify_change,
};
