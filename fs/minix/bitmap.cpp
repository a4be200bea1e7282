// minix: the inode and zone bitmaps (bit k is bit k mod 8 of byte k / 8), and finding an
// inode's slot in the inode table.
#include <tavek/minix_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/kdev_t.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <asm/semaphore.h>

namespace {

constexpr u8 nibble_zeros[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};

// Taking the byte as two nibbles lets a table of 16 entries serve for all 256 values.
u32 byte_zeros(u8 b) { return nibble_zeros[b & 0xf] + nibble_zeros[b >> 4]; }

// The first clear bit of a bitmap block, or -1.
int first_zero(const buffer_head* bh) {
    const u8* p = reinterpret_cast<const u8*>(bh->b_data);
    for (u32 k = 0; k < MINIX_BLOCK; ++k)
        if (p[k] != 0xff) return int(k * 8 + u32(__builtin_ctz(~u32(p[k]))));
    return -1;
}

// Returns the old state of the bit, which lets the callers notice a bitmap that disagrees with
// them. Marking the buffer dirty is left to the caller.
bool test_and_set(buffer_head* bh, u32 bit) {
    u8* p = reinterpret_cast<u8*>(bh->b_data) + bit / 8;
    bool was = *p & (1u << (bit & 7));
    *p = u8(*p | (1u << (bit & 7)));
    return was;
}

bool test_and_clear(buffer_head* bh, u32 bit) {
    u8* p = reinterpret_cast<u8*>(bh->b_data) + bit / 8;
    bool was = *p & (1u << (bit & 7));
    *p = u8(*p & ~(1u << (bit & 7)));
    return was;
}

// Clears mode and link count of an inode's slot, so that a checker sees it free.
void clear_raw_inode(inode* i) {
    buffer_head* bh = nullptr;
    if (minix_sb(i->i_sb)->s_version == MINIX_V1) {
        minix_inode* raw = minix_V1_raw_inode(i->i_sb, i->i_ino, &bh);
        if (raw) raw->i_nlinks = 0, raw->i_mode = 0;
    } else {
        minix2_inode* raw = minix_V2_raw_inode(i->i_sb, i->i_ino, &bh);
        if (raw) raw->i_nlinks = 0, raw->i_mode = 0;
    }
    // bh stays null when the number is out of range or the block can't be read; there is then
    // nothing to write or release.
    if (bh) {
        mark_buffer_dirty(bh);
        brelse(bh);
    }
}

template <typename Raw>
Raw* raw_inode(super_block* sb, u32 ino, buffer_head** bh) {
    minix_sb_info* s = minix_sb(sb);
    constexpr u32 per_block = MINIX_BLOCK / sizeof(Raw);
    *bh = nullptr;
    if (!ino || ino > s->s_ninodes) {
        printk("Bad inode number on dev %s: %ld is out of range\n", kdevname(sb->sb_dev), long(ino));
        return nullptr;
    }
    // Inode numbers start at 1 but table slots at 0. The table follows two leading blocks and both
    // bitmaps: with 1 inode map block, 2 zone map blocks and 16 inodes per block, inode 20 becomes
    // 19 and lies in block 2 + 1 + 2 + 1 = 6, slot 3.
    ino--;
    u32 block = 2 + s->s_imap_blocks + s->s_zmap_blocks + ino / per_block;
    *bh = bread(sb->sb_dev, block, MINIX_BLOCK);
    if (!*bh) {
        printk("unable to read i-node block\n");
        return nullptr;
    }
    return reinterpret_cast<Raw*>((*bh)->b_data) + ino % per_block;
}

}  // namespace

// Counts the clear bits among the first bits positions of the map. A missing map buffer makes the
// whole count 0 instead of a partial sum.
extern "C" u32 minix_count_free(buffer_head** map, u32 blocks, u32 bits) {
    u32 sum = 0;
    if (!blocks) return 0;
    for (u32 k = 0; k + 1 < blocks; ++k) {
        if (!map[k]) return 0;
        for (u32 j = 0; j < MINIX_BLOCK; ++j) sum += byte_zeros(u8(map[k]->b_data[j]));
    }
    if (!map[blocks - 1]) return 0;
    // Bits of the last block past the count stand for nothing and never count as free.
    u32 last = bits - (blocks - 1) * MINIX_BITS_PER_BLOCK;
    // Here the subtraction above has wrapped, because the count ends before the last block begins;
    // last must not be used.
    if (bits < (blocks - 1) * MINIX_BITS_PER_BLOCK) return sum;
    if (last > MINIX_BITS_PER_BLOCK) last = MINIX_BITS_PER_BLOCK;
    const u8* p = reinterpret_cast<const u8*>(map[blocks - 1]->b_data);
    // The tail is counted in 16-bit units. For last = 37, whole is 4 bytes, and the remaining 5
    // bits are in the next pair; or-ing in 0xffff << 5 sets the bits above them so that they add
    // nothing.
    u32 whole = last / 16 * 2;
    for (u32 j = 0; j < whole; ++j) sum += byte_zeros(p[j]);
    if (last % 16) {
        u16 pair = u16(p[whole] | p[whole + 1] << 8);
        pair = u16(pair | (0xffffu << (last % 16)));
        sum += byte_zeros(u8(pair)) + byte_zeros(u8(pair >> 8));
    }
    return sum;
}

extern "C" u32 minix_count_free_blocks(super_block* sb) {
    minix_sb_info* s = minix_sb(sb);
    // The bit count is one more than the number of data zones because bit 0 stands for no zone:
    // bit 1 is s_firstdatazone. The shift turns zones into blocks.
    return minix_count_free(s->s_zmap, s->s_zmap_blocks, s->s_nzones - s->s_firstdatazone + 1) << s->s_log_zone_size;
}

extern "C" u32 minix_count_free_inodes(super_block* sb) {
    minix_sb_info* s = minix_sb(sb);
    return minix_count_free(s->s_imap, s->s_imap_blocks, s->s_ninodes + 1);
}

// Returns the number of a newly claimed zone, or 0 for failure; 0 can serve because it is also
// what an empty slot in the zone tree holds. The zone's contents are not cleared here.
extern "C" u32 minix_new_block(inode* i) {
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("trying to get new block from nonexistent device\n");
        return 0;
    }
    minix_sb_info* s = minix_sb(sb);
    for (;;) {
        u32 k = 0;
        int bit = -1;
        for (; k < s->s_zmap_blocks; ++k)
            if ((bit = first_zero(s->s_zmap[k])) >= 0) break;
        if (bit < 0) return 0;
        if (test_and_set(s->s_zmap[k], u32(bit))) {
            printk("new_block: bit already set");
            continue;
        }
        mark_buffer_dirty(s->s_zmap[k]);
        // With s_firstdatazone 20, bit 5 of the first map block is zone 24. Bit 0 would give 19,
        // which the range test refuses. minix_free_block applies the inverse: 24 - 20 + 1 = 5.
        u32 zone = u32(bit) + k * MINIX_BITS_PER_BLOCK + s->s_firstdatazone - 1;
        if (zone < s->s_firstdatazone || zone >= s->s_nzones) return 0;
        return zone;
    }
}

extern "C" void minix_free_block(inode* i, u32 zone) {
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("trying to free block on nonexistent device\n");
        return;
    }
    minix_sb_info* s = minix_sb(sb);
    if (zone < s->s_firstdatazone || zone >= s->s_nzones) {
        printk("trying to free block not in datazone\n");
        return;
    }
    u32 k = zone - s->s_firstdatazone + 1;
    // The zone can be within the volume's range and still have no bitmap block loaded for it; the
    // index is checked before s_zmap is read.
    if (k / MINIX_BITS_PER_BLOCK >= s->s_zmap_blocks) {
        printk("minix_free_block: nonexistent bitmap buffer\n");
        return;
    }
    buffer_head* bh = s->s_zmap[k / MINIX_BITS_PER_BLOCK];
    if (!test_and_clear(bh, k % MINIX_BITS_PER_BLOCK))
        printk("free_block (%s:%d): bit already cleared\n", kdevname(sb->sb_dev), int(zone));
    mark_buffer_dirty(bh);
}

// Returns an inode already hashed and marked dirty, with its number, owner, group and times set,
// or null with the reason in *error. Mode is not set here, so minix_set_inode can't be used on it
// until the caller has chosen one.
extern "C" inode* minix_new_inode(inode* dir, int* error) {
    super_block* sb = dir->i_sb;
    minix_sb_info* s = minix_sb(sb);
    inode* i = get_empty_inode();
    if (!i) {
        *error = -ENOMEM;
        return nullptr;
    }
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    // The error is set before the search, so the failing exits below share it; success overwrites
    // it with 0 at the end.
    i->i_blkbits = sb->sb_blocksize_bits;
    *error = -ENOSPC;
    // Held until return, so that finding a clear bit and setting it are one step against others
    // taking the same semaphore.
    semaphore_guard held(&sb->sb_lock);
    u32 k = 0;
    int bit = -1;
    for (; k < s->s_imap_blocks; ++k)
        if ((bit = first_zero(s->s_imap[k])) >= 0) break;
    if (bit < 0) {
        iput(i);
        return nullptr;
    }
    if (test_and_set(s->s_imap[k], u32(bit))) {
        printk("new_inode: bit already set");
        iput(i);
        return nullptr;
    }
    mark_buffer_dirty(s->s_imap[k]);
    u32 ino = u32(bit) + k * MINIX_BITS_PER_BLOCK;
    // Number 0 is refused because it marks a free directory entry, and bits past s_ninodes have no
    // slot in the inode table.
    if (!ino || ino > s->s_ninodes) {
        iput(i);
        return nullptr;
    }
    i->i_uid = current->fsuid;
    // In a directory with the set-group-ID bit, new inodes take the directory's group instead of
    // the creator's.
    i->i_gid = (dir->i_mode & 02000) ? dir->i_gid : current->fsgid;
    i->i_ino = ino;
    i->i_mtime = i->i_atime = i->i_ctime = xtime.tv_sec;
    i->i_blocks = 0;
    i->i_blksize = 0;
    // Zeroes the zone slots too: a 0 means no zone, so the new inode starts with an empty tree.
    memset(minix_i(i), 0, sizeof(minix_inode_info));
    insert_inode_hash(i);
    mark_inode_dirty(i);
    *error = 0;
    return i;
}

extern "C" void minix_free_inode(inode* i) {
    super_block* sb = i->i_sb;
    minix_sb_info* s = minix_sb(sb);
    u32 ino = i->i_ino;
    if (!ino || ino > s->s_ninodes) {
        printk("free_inode: inode 0 or nonexistent inode\n");
        return;
    }
    if (ino / MINIX_BITS_PER_BLOCK >= s->s_imap_blocks) {
        printk("free_inode: nonexistent imap in superblock\n");
        return;
    }
    // The bitmap bit is cleared last. Until then the number can't be handed out again, so the slot
    // being wiped can't already belong to a new inode. ino was read beforehand and is not taken
    // from the inode after clear_inode.
    clear_raw_inode(i);
    clear_inode(i);
    buffer_head* bh = s->s_imap[ino / MINIX_BITS_PER_BLOCK];
    if (!test_and_clear(bh, ino % MINIX_BITS_PER_BLOCK))
        printk("free_inode: bit %lu already cleared.\n", (unsigned long)ino);
    mark_buffer_dirty(bh);
}

extern "C" minix_inode* minix_V1_raw_inode(super_block* sb, u32 ino, buffer_head** bh) {
    return raw_inode<minix_inode>(sb, ino, bh);
}

extern "C" minix2_inode* minix_V2_raw_inode(super_block* sb, u32 ino, buffer_head** bh) {
    return raw_inode<minix2_inode>(sb, ino, bh);
}
