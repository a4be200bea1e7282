// Forks as runs of allocation blocks: the three runs of the fork's own record, further runs in
// the extents tree, mapping a fork's sectors to device blocks, and growing and shrinking forks.
#include "hfs.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Translates fork sectors to device blocks and changes how many allocation blocks a fork owns. The
// runs live in a list headed by fork->first and ordered by starting fork block; find_extent adds
// extents-tree records to it on demand and remembers the last hit in fork->cache. hfs_extent_map
// reads through that list and may call grow, while hfs_extent_adj brings the allocation in line
// with lsize through grow or shrink. psize counts 512-byte sectors and alloc_blksz is the sectors
// in an allocation block, so their quotient is the number of blocks owned. hfs_extent_in must set
// a fork up before the rest is used.
hfs_mdb* mdb_of(hfs_fork* fork) { return fork->entry->mdb; }

void build_key(hfs_fork* fork, u16 start, hfs_ext_key* key) {
    // The length leaves out its own byte: one byte of fork type, four of file id and two of
    // starting block make 7.
    key->KeyLen = 7;
    key->FkType = fork->fork;
    hfs_put_hl(fork->entry->cnid, key->FNum);
    hfs_put_hs(start, key->FABN);
}

void runs_in(hfs_extent* ext, const u8* rec) {
    u32 total = 0;
    for (int i = 0; i < 3; i++) {
        // Each run is four bytes on disk, the volume block and then the length, so three runs fill
        // a 12-byte record.
        ext->block[i] = hfs_get_hs(rec + 4 * i);
        ext->length[i] = hfs_get_hs(rec + 4 * i + 2);
        total += ext->length[i];
    }
    // A run list longer than a fork can be is cut: fork blocks count in 16 bits.
    if (ext->start + total > 0x10000) total = 0x10000 - ext->start;
    // The end is inclusive. An empty list gives start - 1, which wraps to 0xffff when start is 0,
    // so end means nothing without a block count.
    ext->end = u16(ext->start + total - 1);
}

void runs_out(const hfs_extent* ext, u8* rec) {
    for (int i = 0; i < 3; i++) {
        hfs_put_hs(ext->block[i], rec + 4 * i);
        hfs_put_hs(ext->length[i], rec + 4 * i + 2);
    }
}

u32 extent_blocks(const hfs_extent* ext) { return u32(ext->length[0]) + ext->length[1] + ext->length[2]; }

bool covers(const hfs_extent* ext, u32 ablock) {
    // The block count is tested first because an empty extent at 0 has end 0xffff and would
    // otherwise seem to cover everything.
    return extent_blocks(ext) && ablock >= ext->start && ablock <= ext->end;
}

// The volume block of fork block ablock inside ext, or -1.
int position(const hfs_extent* ext, u32 ablock) {
    if (!covers(ext, ablock)) return -1;
    // With start 10, lengths 4 and 6 and blocks 100 and 200, fork block 15 has index 5; passing
    // the first run leaves 1, which gives volume block 201.
    u32 index = ablock - ext->start;
    for (int i = 0; i < 3; i++) {
        if (index < ext->length[i]) return int(ext->block[i] + index);
        index -= ext->length[i];
    }
    return -1;
}

hfs_extent* find_extent(hfs_fork* fork, u32 ablock) {
    // The walk only goes forward, so the cached extent is a usable start only if it begins at or
    // before ablock; otherwise the search starts from the head.
    hfs_extent* ext = fork->cache && fork->cache->start <= ablock ? fork->cache : &fork->first;
    while (ext->next && ext->end < ablock && ext->next->start <= ablock) ext = ext->next;
    if (covers(ext, ablock)) {
        fork->cache = ext;
        return ext;
    }
    hfs_mdb* mdb = mdb_of(fork);
    // The extents tree cannot hold runs of its own file, since reading them would need the very
    // tree being mapped. That fork has its first three runs only.
    if (fork->entry->cnid == HFS_EXT_CNID || !mdb->ext_tree) return nullptr;
    hfs_ext_key key;
    build_key(fork, u16(ablock), &key);
    hfs_brec brec;
    // Records are keyed by the first block they cover, so the one wanted has the greatest key not
    // above ablock rather than an exact match.
    int r = hfs_bfind(&brec, mdb->ext_tree, reinterpret_cast<hfs_bkey*>(&key), HFS_BFIND_READ_LE);
    if (r < 0) return nullptr;
    hfs_ext_key* found = reinterpret_cast<hfs_ext_key*>(brec.key);
    hfs_extent* made = nullptr;
    // The nearest lower key may belong to another file or to the other fork, so id and type are
    // compared before the data is used.
    if (found && brec.dsize >= 12 && hfs_get_hl(found->FNum) == fork->entry->cnid && found->FkType == fork->fork) {
        made = static_cast<hfs_extent*>(kmalloc(sizeof(hfs_extent), gfp_kernel));
        if (made) {
            memset(made, 0, sizeof *made);
            made->start = hfs_get_hs(found->FABN);
            runs_in(made, brec.data);
            // The right fork's record may still end before ablock, in which case the block is not
            // mapped.
            if (!covers(made, ablock)) {
                kfree(made);
                made = nullptr;
            }
        }
    }
    // The record is released only after its key and data have been copied into made.
    hfs_brec_relse(&brec, nullptr);
    if (!made) return nullptr;
    // Keep the list ordered by first block; one already there wins.
    hfs_extent* at = &fork->first;
    while (at->next && at->next->start <= made->start) at = at->next;
    if (at->start == made->start) {
        kfree(made);
        made = at;
    } else if (at->end >= made->start || (at->next && made->end >= at->next->start)) {
        // Runs that overlap ones already known: the tree is inconsistent.
        kfree(made);
        return nullptr;
    } else {
        made->next = at->next;
        made->prev = at;
        if (at->next) at->next->prev = made;
        at->next = made;
        made->count = 1;
    }
    fork->cache = made;
    return made;
}

int write_extent(hfs_fork* fork, hfs_extent* ext) {
    // The first three runs belong to the fork's own record, which hfs_extent_out fills, and have
    // no record in the tree.
    if (ext == &fork->first) return 0;
    hfs_ext_key key;
    build_key(fork, ext->start, &key);
    hfs_brec brec;
    int r = hfs_bfind(&brec, mdb_of(fork)->ext_tree, reinterpret_cast<hfs_bkey*>(&key), HFS_BFIND_WRITE);
    // Writing needs the exact record; a positive result means it was not found and becomes -EIO.
    if (r) return r < 0 ? r : -EIO;
    if (brec.dsize >= 12) runs_out(ext, brec.data);
    hfs_brec_relse(&brec, nullptr);
    return 0;
}

void zero_blocks(hfs_mdb* mdb, u16 start, u16 count) {
    // Allocation blocks are counted from fs_start. With fs_start 20 and 2 sectors a block, block 5
    // covers device blocks 30 and 31.
    u32 first = mdb->fs_start + u32(start) * mdb->alloc_blksz;
    for (u32 k = 0; k < u32(count) * mdb->alloc_blksz; k++) {
        buffer_head* bh = hfs_buffer_get(mdb->sys_mdb, first + k, 0);
        if (!bh) continue;
        // Newly allocated blocks may still hold data of a deleted file, which would show up in
        // this fork if they were not cleared.
        memset(bh->b_data, 0, HFS_SECTOR_SIZE);
        mark_buffer_dirty(bh);
        brelse(bh);
    }
}

hfs_extent* last_extent(hfs_fork* fork) {
    hfs_extent* e = &fork->first;
    // A fork without blocks ends in its first extent. Otherwise the extent holding the last owned
    // block is searched, and null means it could not be found.
    u32 have = fork->psize / mdb_of(fork)->alloc_blksz;
    if (!have) return e;
    hfs_extent* f = find_extent(fork, have - 1);
    return f ? f : nullptr;
}

// Adds count blocks from start to the end of the fork's runs; 0 or a negative error.
int add_run(hfs_fork* fork, hfs_extent** cur, u16 start, u16 count) {
    hfs_extent* ext = *cur;
    int used = 3;
    while (used > 0 && !ext->length[used - 1]) used--;
    // A run that begins right where the last one stops is merged, saving a slot: blocks 100 to 103
    // followed by a start of 104 just become longer.
    if (used > 0 && ext->block[used - 1] + ext->length[used - 1] == start) {
        ext->length[used - 1] = u16(ext->length[used - 1] + count);
    } else if (used < 3) {
        ext->block[used] = start;
        ext->length[used] = count;
    } else {
        // A new extents-tree record, keyed by the fork block where it begins.
        if (fork->entry->cnid == HFS_EXT_CNID) return -ENOSPC;
        hfs_extent* made = static_cast<hfs_extent*>(kmalloc(sizeof(hfs_extent), gfp_kernel));
        if (!made) return -ENOMEM;
        memset(made, 0, sizeof *made);
        made->start = u16(ext->end + 1);
        made->block[0] = start;
        made->length[0] = count;
        made->end = u16(made->start + count - 1);
        hfs_ext_key key;
        build_key(fork, made->start, &key);
        u8 rec[12];
        runs_out(made, rec);
        // The tree is updated before the list, so a failed insert leaves the list as it was and
        // only made has to be freed.
        int r = hfs_binsert(mdb_of(fork)->ext_tree, reinterpret_cast<hfs_bkey*>(&key), rec, 12);
        if (r) {
            kfree(made);
            return r;
        }
        made->next = ext->next;
        made->prev = ext;
        if (ext->next) ext->next->prev = made;
        ext->next = made;
        made->count = 1;
        *cur = made;
        // The caller's pointer now names the new tail, so the next run in grow is added there. The
        // insert has already stored the record, so write_extent is not needed.
        return 0;
    }
    ext->end = u16(ext->start + extent_blocks(ext) - 1);
    return write_extent(fork, ext);
}

void grow(hfs_fork* fork, u32 want) {
    hfs_mdb* mdb = mdb_of(fork);
    u32 have = fork->psize / mdb->alloc_blksz;
    // Fork blocks count in 16 bits, so a larger request is ignored. Nothing is returned; callers
    // compare psize afterwards to see what was gained.
    if (want <= have || want > 0xffff) return;
    u32 clump = fork->entry->type == HFS_CDR_FIL && fork->entry->u.file.clumpablks ? fork->entry->u.file.clumpablks
                                                                                      : mdb->clumpablks;
    if (!clump) clump = 1;
    // Rounds the missing blocks up to whole clumps: have 10, want 13 and clump 4 ask for 4, giving
    // 14 blocks.
    u32 ask = (want - have + clump - 1) / clump * clump;
    if (have + ask > 0xffff) ask = 0xffff - have;
    hfs_extent* ext = last_extent(fork);
    if (!ext) return;
    while (ask) {
        u16 start, count;
        int used = 3;
        while (used > 0 && !ext->length[used - 1]) used--;
        // The block right after the last run is tried first, as blocks taken there lengthen that
        // run instead of using another slot.
        u16 after = used ? u16(ext->block[used - 1] + ext->length[used - 1]) : 0;
        // Only as far as needed: the rest of an empty volume is no business of this growth.
        u16 free_after = used && after < mdb->fs_ablocks ? hfs_vbm_count_free_upto(mdb, after, u16(ask)) : 0;
        if (free_after) {
            start = after;
            count = u16(free_after < ask ? free_after : ask);
        } else {
            u16 n = u16(ask);
            // n carries the wanted count in and the found count out; zero means no free block is
            // left. A shorter find is accepted and the loop goes on for the rest.
            start = hfs_vbm_search_free(mdb, &n);
            if (!n) break;
            count = u16(n < ask ? n : ask);
        }
        // The bits are claimed before the run is recorded, and given back if recording fails, so
        // the blocks do not stay marked without an owner.
        if (hfs_set_vbm_bits(mdb, start, count)) break;
        if (add_run(fork, &ext, start, count)) {
            hfs_clear_vbm_bits(mdb, start, count);
            break;
        }
        zero_blocks(mdb, start, count);
        // psize rises only once the run is recorded and cleared, so a loop that stops early leaves
        // it counting the blocks really gained.
        fork->psize += u32(count) * mdb->alloc_blksz;
        ask -= count;
    }
}

void free_run(hfs_mdb* mdb, u16 start, u16 count) {
    int r = hfs_clear_vbm_bits(mdb, start, count);
    // A failure is logged and the truncation goes on.
    if (r) printk("<4>hfs_truncate: error %d freeing blocks.\n", r);
}

void shrink(hfs_fork* fork, u32 want) {
    hfs_mdb* mdb = mdb_of(fork);
    u32 have = fork->psize / mdb->alloc_blksz;
    if (want >= have) return;
    hfs_extent* ext = last_extent(fork);
    // Extents lying wholly beyond the new size go first, from the tail backwards. The head is
    // never freed, as it is part of the fork itself.
    while (ext && ext != &fork->first && ext->start >= want) {
        if (ext->count != 1) printk("<4>hfs_truncate: extent has count %d.\n", ext->count);
        for (int i = 2; i >= 0; i--)
            if (ext->length[i]) free_run(mdb, ext->block[i], ext->length[i]);
        hfs_ext_key key;
        build_key(fork, ext->start, &key);
        int r = hfs_bdelete(mdb->ext_tree, reinterpret_cast<hfs_bkey*>(&key));
        if (r) printk("<4>hfs_truncate: error %d deleting an extent.\n", r);
        hfs_extent* prev = ext->prev;
        prev->next = ext->next;
        if (ext->next) ext->next->prev = prev;
        // The cache must be moved before the kfree, or the next find_extent would start from freed
        // memory.
        if (fork->cache == ext) fork->cache = prev;
        kfree(ext);
        ext = prev;
    }
    if (ext) {
        u32 run_start = ext->start;
        u32 starts[3];
        // Fork block where each run starts. With lengths 4, 6 and 2 from block 0 these are 0, 4
        // and 10; for want 7 the last run is freed, the middle one keeps 3 blocks and the first is
        // untouched.
        for (int i = 0; i < 3; i++) {
            starts[i] = run_start;
            run_start += ext->length[i];
        }
        for (int i = 2; i >= 0; i--) {
            if (!ext->length[i]) continue;
            if (starts[i] >= want) {
                free_run(mdb, ext->block[i], ext->length[i]);
                ext->length[i] = 0;
                ext->block[i] = 0;
            } else if (starts[i] + ext->length[i] > want) {
                u16 keep = u16(want - starts[i]);
                free_run(mdb, u16(ext->block[i] + keep), u16(ext->length[i] - keep));
                ext->length[i] = keep;
            }
        }
        // The shortened lengths must be in place before end is worked out and the record written.
        // With want 0 the end wraps, which covers() allows for.
        ext->end = u16(ext->start + extent_blocks(ext) - 1);
        write_extent(fork, ext);
    }
    fork->psize = want * mdb->alloc_blksz;
}

}  // namespace

extern "C" void hfs_extent_in(hfs_fork* fork, const u8* ext) {
    // Clears the list pointer without freeing anything, so a fork that already has loaded extents
    // must go through hfs_extent_free first.
    memset(&fork->first, 0, sizeof fork->first);
    runs_in(&fork->first, ext);
    fork->first.count = 1;
    fork->cache = &fork->first;
}

// Covers the fork's own three runs only; later extents are stored in the tree as they change.
extern "C" void hfs_extent_out(const hfs_fork* fork, u8* ext) { runs_out(&fork->first, ext); }

extern "C" void hfs_extent_free(hfs_fork* fork) {
    // The cache may point into the list about to be freed, so it returns to the head first. The
    // head's runs stay valid and find_extent can load the others again.
    fork->cache = &fork->first;
    for (hfs_extent* e = fork->first.next; e;) {
        hfs_extent* next = e->next;
        kfree(e);
        e = next;
    }
    fork->first.next = nullptr;
}

extern "C" u32 hfs_extent_map(hfs_fork* fork, int block, int create) {
    if (block < 0) {
        printk("<4>hfs_extent_map: block < 0\n");
        return 0;
    }
    // The largest accepted number is the last 512-byte sector below 2 GiB, since 0x400000 sectors
    // make exactly that. As in the other failures, 0 stands for "no block".
    if (block > 0x3fffff) {
        printk("<4>hfs_extent_map: block(0x%08x) > big; cnid=%d fork=%d\n", block, int(fork->entry->cnid),
               int(fork->fork));
        return 0;
    }
    hfs_mdb* mdb = mdb_of(fork);
    u32 ablock = u32(block) / mdb->alloc_blksz;
    if (u32(block) >= fork->psize) {
        if (!create) return 0;
        grow(fork, ablock + 1);
        // grow may have fallen short, so the size is checked again before mapping. lsize is not
        // touched here.
        if (u32(block) >= fork->psize) return 0;
    }
    hfs_extent* ext = find_extent(fork, ablock);
    int pos = ext ? position(ext, ablock) : -1;
    // Runs outside the allocation area come from a damaged volume.
    if (pos < 0 || u32(pos) >= mdb->fs_ablocks) return 0;
    // With 4 sectors a block and fs_start 20, sector 13 is fork block 3 with remainder 1; if that
    // lies in volume block 50 the result is 20 + 200 + 1 = 221.
    return mdb->fs_start + u32(pos) * mdb->alloc_blksz + u32(block) % mdb->alloc_blksz;
}

extern "C" void hfs_extent_adj(hfs_fork* fork) {
    hfs_mdb* mdb = mdb_of(fork);
    // A length above 0x7fffffff is negative as a signed value and is capped there, which also
    // keeps the rounding below from wrapping.
    if (s32(fork->lsize) < 0) fork->lsize = 0x7fffffff;
    u32 sectors = (fork->lsize + 511) / 512;
    // Both steps round up: 1300 bytes are 3 sectors, and with 2 sectors a block that takes 2
    // blocks. A length of 0 needs none, so shrink frees everything.
    u32 blocks = (sectors + mdb->alloc_blksz - 1) / mdb->alloc_blksz;
    u32 have = fork->psize / mdb->alloc_blksz;
    if (blocks > have) {
        grow(fork, blocks);
        // When the volume cannot supply enough blocks, the length is cut to what was allocated, so
        // the fork does not claim bytes without blocks behind them.
        if (fork->lsize > fork->psize * 512) fork->lsize = fork->psize * 512;
    } else if (blocks < have) {
        shrink(fork, blocks);
    }
}
