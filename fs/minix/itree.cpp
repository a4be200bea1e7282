// minix: the zone tree of an inode (7 direct zones, then single, double and on V2 triple
// indirect ones), with one copy of the code for each zone width.
#include <tavek/minix_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/page_io.h>
#include <tavek/string.h>
#include <tavek/time.h>

namespace {

template <typename Zone>
struct tree {
    // Zone numbers held by one indirect block.
    static constexpr u32 fan = MINIX_BLOCK / sizeof(Zone);
    // The longest path, counting the slot in the inode: 3 links with 16-bit zones, 4 with 32-bit
    // ones. slots is then 7 + 3 - 1 = 9 or 7 + 4 - 1 = 10.
    static constexpr int levels = sizeof(Zone) == 2 ? 3 : 4;
    static constexpr int slots = 7 + levels - 1;

    // One step of a path: p is where the zone number is stored, key the value read from there, and
    // bh the held buffer that p points into. bh is null for the first link, whose slot is in the
    // inode.
    struct link {
        Zone* p;
        Zone key;
        buffer_head* bh;
    };

    static Zone* data(inode* i) {
        if constexpr (sizeof(Zone) == 2) return minix_i(i)->u.i1_data;
        else return minix_i(i)->u.i2_data;
    }

    // Turns a block number into the slot to follow at each level and returns how many there are,
    // or 0 if the block can't exist. With fan 256, block 1000 gives 1000 - 7 - 256 = 737, so the
    // path is 8, 2, 225: the double indirect slot, then 737 / 256 and 737 % 256.
    static int path(inode* i, long block, int offsets[4]) {
        if (block < 0) {
            printk("minix_bmap: block<0");
            return 0;
        }
        if (u64(block) >= minix_sb(i->i_sb)->s_max_size / MINIX_BLOCK) {
            printk("minix_bmap: block>big");
            return 0;
        }
        u64 b = u64(block);
        if (b < 7) {
            offsets[0] = int(b);
            return 1;
        }
        b -= 7;
        if (b < fan) {
            offsets[0] = 7;
            offsets[1] = int(b);
            return 2;
        }
        b -= fan;
        if (b < u64(fan) * fan) {
            offsets[0] = 8;
            offsets[1] = int(b / fan);
            offsets[2] = int(b % fan);
            return 3;
        }
        b -= u64(fan) * fan;
        if (levels == 3 || b >= u64(fan) * fan * fan) {
            printk("minix_bmap: block>big");
            return 0;
        }
        offsets[0] = 9;
        offsets[1] = int(b / (fan * fan));
        offsets[2] = int((b / fan) % fan);
        offsets[3] = int(b % fan);
        return 4;
    }

    // A zone number outside the data zones names the volume's own records, or nothing.
    static bool zone_ok(inode* i, u32 zone) {
        minix_sb_info* s = minix_sb(i->i_sb);
        return zone >= s->s_firstdatazone && zone < s->s_nzones;
    }

    // Tells whether each slot still holds the number read from it. Needed after anything that can
    // sleep, as a truncate may have cut the path meanwhile. With from past to it is true, which
    // splice uses when the branch hangs directly from the inode.
    static bool verify(link* from, link* to) {
        for (; from <= to; ++from)
            if (from->key != *from->p) return false;
        return true;
    }

    // Leaves from itself alone; called with chain, it skips the first link, which has no buffer.
    static void release(link* from, link* to) {
        for (; to > from; --to) brelse(to->bh);
    }

    // Walks as far as the tree goes; null when the whole path exists, else the link that
    // holds a 0. err: -EIO (unreadable or damaged) or -EAGAIN (changed while asleep).
    static link* walk(inode* i, int depth, const int* offsets, link chain[4], int* err) {
        super_block* sb = i->i_sb;
        link* p = chain;
        *err = 0;
        p->p = data(i) + offsets[0];
        p->key = *p->p;
        p->bh = nullptr;
        if (!p->key) return p;
        while (--depth) {
            if (!zone_ok(i, p->key)) {
                printk("minix: inode %lu: zone %u out of range\n", (unsigned long)i->i_ino, unsigned(p->key));
                *err = -EIO;
                return p;
            }
            buffer_head* bh = bread(sb->sb_dev, p->key, MINIX_BLOCK);
            if (!bh) {
                *err = -EIO;
                return p;
            }
            // bread may have slept, so the path is checked again before the block just read is
            // trusted as part of it.
            if (!verify(chain, p)) {
                brelse(bh);
                *err = -EAGAIN;
                return p;
            }
            ++p;
            ++offsets;
            p->bh = bh;
            p->p = reinterpret_cast<Zone*>(bh->b_data) + *offsets;
            p->key = *p->p;
            if (!p->key) return p;
        }
        // The loop tests a zone before reading it, which leaves the last one, the data zone, to be
        // tested here.
        if (!zone_ok(i, p->key)) {
            printk("minix: inode %lu: zone %u out of range\n", (unsigned long)i->i_ino, unsigned(p->key));
            *err = -EIO;
            return p;
        }
        return nullptr;
    }

    // Allocates num zones and links them to each other, but not to the tree: branch[0].key is the
    // zone that splice will store. For a depth of 3 with the gap at the second link, num is 2: one
    // indirect block and the data zone.
    static int minix_alloc_branch(inode* i, int num, const int* offsets, link* branch) {
        super_block* sb = i->i_sb;
        int n = 0;
        u32 parent = minix_new_block(i);
        branch[0].key = Zone(parent);
        if (parent) {
            for (n = 1; n < num; n++) {
                u32 nr = minix_new_block(i);
                if (!nr) break;
                branch[n].key = Zone(nr);
                buffer_head* bh = getblk(sb->sb_dev, parent, MINIX_BLOCK);
                lock_buffer(bh);
                // The block is zeroed before its one entry is set and before it is marked up to
                // date, because old disk contents would otherwise be read as zone numbers.
                memset(bh->b_data, 0, MINIX_BLOCK);
                branch[n].bh = bh;
                branch[n].p = reinterpret_cast<Zone*>(bh->b_data) + offsets[n];
                *branch[n].p = branch[n].key;
                mark_buffer_uptodate(bh, 1);
                unlock_buffer(bh);
                mark_buffer_dirty(bh);
                buffer_insert_inode_queue(bh, i);
                parent = nr;
            }
            if (n == num) return 0;
        }
        // n zones were claimed before the failure, and links 1 to n - 1 have buffers. If the very
        // first allocation failed, n is 0 and both loops do nothing.
        for (int k = 1; k < n; k++) bforget(branch[k].bh);
        for (int k = 0; k < n; k++) minix_free_block(i, branch[k].key);
        return -ENOSPC;
    }

    static bool splice(inode* i, link chain[4], link* where, int num) {
        // The allocation may have slept. If the path changed or someone else filled the slot, the
        // new branch is given back and get_block starts again from the top.
        if (!verify(chain, where - 1) || *where->p) {
            for (int k = 1; k < num; k++) bforget(where[k].bh);
            for (int k = 0; k < num; k++) minix_free_block(i, where[k].key);
            return false;
        }
        *where->p = where->key;
        i->i_ctime = xtime.tv_sec;
        if (where->bh) {
            mark_buffer_dirty(where->bh);
            buffer_insert_inode_queue(where->bh, i);
        }
        mark_inode_dirty(i);
        return true;
    }

    // Maps a file block to a disk block in bh. With create 0, a hole returns 0 and leaves bh as it
    // was; with create set, the missing zones are added.
    static int get_block(inode* i, long block, buffer_head* bh, int create) {
        int offsets[4];
        link chain[4];
        int depth = path(i, block, offsets);
        if (!depth) return -EIO;
        for (;;) {
            int err;
            link* partial = walk(i, depth, offsets, chain, &err);
            bool fresh = false;
            if (partial) {
                if (!create || err == -EIO) {
                    release(chain, partial);
                    return err;
                }
                if (err == -EAGAIN) {
                    release(chain, partial);
                    continue;
                }
                // The links still to be made, counted from the empty slot to the data zone.
                int left = int((chain + depth) - partial);
                err = minix_alloc_branch(i, left, offsets + (partial - chain), partial);
                if (err) {
                    release(chain, partial);
                    return err;
                }
                if (!splice(i, chain, partial, left)) {
                    release(chain, partial);
                    continue;
                }
                fresh = true;
            }
            bh->b_dev = i->i_dev;
            bh->b_block = chain[depth - 1].key;
            // BH_NEW tells the caller that the block was just allocated and holds no file data
            // yet.
            buffer_set(bh, fresh ? BH_MAPPED | BH_NEW : BH_MAPPED);
            release(chain, chain + depth - 1);
            return 0;
        }
    }

    static bool all_zeroes(const Zone* p, const Zone* q) {
        for (; p < q; ++p)
            if (*p) return false;
        return true;
    }

    // Finds where the tree splits between what stays and what goes. The largest subtree that goes
    // entirely is detached and its root returned in *top; the returned link is the lowest one that
    // still has something to keep, with its buffers held for the caller.
    static link* minix_find_shared(inode* i, int depth, int offsets[4], link chain[4], Zone* top) {
        *top = 0;
        int k = depth;
        while (k > 1 && !offsets[k - 1]) k--;
        int err;
        link* partial = walk(i, k, offsets, chain, &err);
        if (!partial) partial = chain + k - 1;
        if (!partial->key && *partial->p) return partial;
        link* p = partial;
        while (p > chain && all_zeroes(reinterpret_cast<Zone*>(p->bh->b_data), p->p)) p--;
        if (p == chain + k - 1 && p > chain) {
            // The caller frees from p + 1 on, so stepping back one makes it include the slot at
            // the cut.
            p->p--;
        } else {
            *top = *p->p;
            *p->p = 0;
        }
        while (partial > p) {
            brelse(partial->bh);
            partial--;
        }
        return partial;
    }

    // Frees the zones named in [p, q). depth is the number of indirect levels below them: 0 for
    // data zones, 1 for blocks that list data zones, and so on.
    static void minix_free_branches(inode* i, Zone* p, Zone* q, int depth) {
        super_block* sb = i->i_sb;
        for (; p < q; ++p) {
            u32 nr = *p;
            if (!nr) continue;
            *p = 0;
            // An out-of-range number is not read as an indirect block; minix_free_block then
            // refuses it with a message.
            if (depth && zone_ok(i, nr)) {
                buffer_head* bh = bread(sb->sb_dev, nr, MINIX_BLOCK);
                if (!bh) continue;
                auto* zones = reinterpret_cast<Zone*>(bh->b_data);
                minix_free_branches(i, zones, zones + fan, depth - 1);
                bforget(bh);
            }
            minix_free_block(i, nr);
            mark_inode_dirty(i);
        }
    }

    static void truncate(inode* i) {
        // A device inode has its device number in the first zone slot, which would be freed here
        // as if it were a zone.
        if (!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))) return;
        Zone* idata = data(i);
        // The first block wholly past the new size: sizes 0, 1 and MINIX_BLOCK give 0, 1 and 1.
        // The cut-off part of the last kept block is handled by block_truncate_page.
        long iblock = long((u64(i->i_size) + MINIX_BLOCK - 1) / MINIX_BLOCK);
        block_truncate_page(i->i_mapping, i->i_size, minix_get_block);
        int offsets[4];
        int n = path(i, iblock, offsets);
        if (!n) return;
        int first_root;
        if (n == 1) {
            minix_free_branches(i, idata + offsets[0], idata + 7, 0);
            first_root = 7;
        } else {
            first_root = offsets[0] + 1;
            link chain[4];
            Zone top;
            link* partial = minix_find_shared(i, n, offsets, chain, &top);
            if (top) {
                if (partial == chain) mark_inode_dirty(i);
                else {
                    mark_buffer_dirty(partial->bh);
                    buffer_insert_inode_queue(partial->bh, i);
                }
                // top was copied out of the tree, so the block or inode that held it is marked
                // dirty separately above. The last argument is how many indirect levels lie below
                // it.
                minix_free_branches(i, &top, &top + 1, int((chain + n - 1) - partial));
            }
            // Climbs from the cut to the inode and at each level frees the entries to the right of
            // the path. With fan 256 and a new size of 10 blocks, the path is 7, 3: entries 3 to
            // 255 of the single indirect block go.
            while (partial > chain) {
                auto* zones = reinterpret_cast<Zone*>(partial->bh->b_data);
                minix_free_branches(i, partial->p + 1, zones + fan, int((chain + n - 1) - partial));
                mark_buffer_dirty(partial->bh);
                buffer_insert_inode_queue(partial->bh, i);
                brelse(partial->bh);
                partial--;
            }
        }
        // Whole trees after the one that was cut. slot - 6 is their depth: 1 for slot 7, 2 for
        // slot 8, 3 for slot 9. The slot is cleared first and the freeing works on the copy in nr.
        for (int slot = first_root; slot < slots; ++slot) {
            Zone nr = idata[slot];
            if (!nr) continue;
            idata[slot] = 0;
            mark_inode_dirty(i);
            minix_free_branches(i, &nr, &nr + 1, slot - 6);
        }
        i->i_mtime = i->i_ctime = xtime.tv_sec;
        mark_inode_dirty(i);
    }
};

}  // namespace

// The version decides the zone width, and with it the fan and number of levels; using the wrong
// one would misread the zone slots, which share a union.
extern "C" int minix_get_block(inode* i, long block, buffer_head* bh, int create) {
    if (minix_sb(i->i_sb)->s_version == MINIX_V1) return tree<u16>::get_block(i, block, bh, create);
    return tree<u32>::get_block(i, block, bh, create);
}

extern "C" void minix_truncate(inode* i) {
    if (minix_sb(i->i_sb)->s_version == MINIX_V1) tree<u16>::truncate(i);
    else tree<u32>::truncate(i);
}
