// The AFFS free-space map: bitmap blocks named by the root and its extension chain, a free
// count per bitmap block, allocation near a goal with the free blocks after it kept for the
// same inode, and freeing.
#include "affs.h"
#include <tavek/kdev_t.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Tracks which blocks of the partition are free, hands them out near a goal and takes them back. A
// set bit means free; word 0 of a bitmap block is its checksum, and bit 0 of word 1 in the first
// one stands for the first block after the reserved area. affs_init_bitmap checks the map at mount
// and leaves s_bitmap null when it can't be used, which the other calls test for. Afterwards one
// bitmap block at a time is held in s_bmap_bh under s_bmlock, and a change updates the bit, the
// checksum and bm_free together.
constexpr u8 nibble_bits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

u32* bitmap_words(buffer_head* bh) { return reinterpret_cast<u32*>(bh->b_data); }

// Makes bitmap block index the cached one; false after a read error, reported.
bool cache_bitmap(super_block* sb, u32 index, const char* function) {
    affs_sb_info* s = AFFS_SB(sb);
    // The caller must hold s_bmlock, because the buffer held so far is released and replaced
    // below. A pointer taken from s_bmap_bh is good until the next call with another index.
    if (s->s_last_bmap == s32(index) && s->s_bmap_bh) return true;
    affs_brelse(s->s_bmap_bh);
    s->s_bmap_bh = affs_bread(sb, s->s_bitmap[index].bm_key);
    if (s->s_bmap_bh) {
        s->s_last_bmap = s32(index);
        return true;
    }
    // With no buffer held, the index must not name the old block either.
    s->s_last_bmap = -1;
    affs_error(sb, function, "Cannot read bitmap block %u", s->s_bitmap[index].bm_key);
    return false;
}

void read_only(super_block* sb) { sb->sb_flags |= SB_RDONLY; }

// A bitmap that calls the root or a bitmap block free would hand it to a new file, which
// then overwrites the volume's own structure: such a bit is marked used, with a warning.
void claim_volume_block(super_block* sb, u32 block) {
    affs_sb_info* s = AFFS_SB(sb);
    // A damaged key may point anywhere; a block outside the partition has no bit to claim.
    if (!affs_in_partition(sb, block)) return;
    u32 rel = block - s->s_reserved;
    u32 index = rel / s->s_bmap_bits;
    u32 bit = rel % s->s_bmap_bits;
    if (index >= s->s_bmap_count) return;
    semaphore_guard held(&s->s_bmlock);
    if (cache_bitmap(sb, index, "affs_init_bitmap")) {
        buffer_head* bh = s->s_bmap_bh;
        // The + 1 steps over the checksum word. With 2 reserved blocks, block 100 has rel 98,
        // which is bit 2 of data word 3, so words[4] is changed.
        u32* word = &bitmap_words(bh)[bit / 32 + 1];
        u32 mask = 1u << (bit % 32);
        u32 value = be32_to_cpu(*word);
        if (value & mask) {
            affs_warning(sb, "affs_init_bitmap", "Bitmap calls block %u free, but the volume uses it", block);
            *word = cpu_to_be32(value & ~mask);
            // Clearing the bit lowers the sum of the block by mask, so the delta is minus mask.
            affs_adjust_bitmap_checksum(bh, 0u - mask);
            mark_buffer_dirty(bh);
            sb->sb_dirt = 1;
            // The count is unsigned and must not go below 0.
            if (s->s_bitmap[index].bm_free) s->s_bitmap[index].bm_free--;
        }
    }
}

}  // namespace

// Counts set bits half a byte at a time, so the byte order of the words does not matter. bytes is
// rounded down to whole words.
extern "C" u32 affs_count_free_bits(u32 bytes, const u8* data) {
    u32 free = 0;
    for (u32 k = 0; k < bytes / 4 * 4; ++k) free += nibble_bits[data[k] & 0xf] + nibble_bits[data[k] >> 4];
    return free;
}

// Adds up the counts kept in memory and reads no bitmap block. A read-only volume reports 0
// because its map isn't loaded or can't be used for allocation.
extern "C" u32 affs_count_free_blocks(super_block* sb) {
    affs_sb_info* s = AFFS_SB(sb);
    if ((sb->sb_flags & SB_RDONLY) || !s->s_bitmap) return 0;
    semaphore_guard held(&s->s_bmlock);
    u32 free = 0;
    for (u32 k = 0; k < s->s_bmap_count; ++k) free += s->s_bitmap[k].bm_free;
    return free;
}

// Nothing is returned: a block that can't be freed is reported and left alone. Freeing a block
// twice gives a warning and changes neither bit nor count, so bm_free keeps matching the map.
extern "C" void affs_free_block(super_block* sb, u32 block) {
    affs_sb_info* s = AFFS_SB(sb);
    if (!s->s_bitmap) return;
    if (!affs_in_partition(sb, block)) {
        affs_error(sb, "affs_free_block", "Block %u outside partition", block);
        return;
    }
    u32 rel = block - s->s_reserved;
    u32 index = rel / s->s_bmap_bits;
    u32 bit = rel % s->s_bmap_bits;
    if (index >= s->s_bmap_count) {
        affs_error(sb, "affs_free_block", "Block %u outside partition", block);
        return;
    }
    // Only a damaged table names these: freed, they would be handed to the next new file.
    bool own = block == s->s_root_block;
    for (u32 k = 0; k < s->s_bmap_count && !own; ++k) own = block == s->s_bitmap[k].bm_key;
    if (own) {
        affs_error(sb, "affs_free_block", "Block %u is the root or a bitmap block, not freed", block);
        return;
    }
    // The checks above need no lock, as bm_key is filled in while the map is set up and not
    // changed by allocation. From here on the shared buffer and the counts are touched.
    semaphore_guard held(&s->s_bmlock);
    if (!cache_bitmap(sb, index, "affs_free_block")) return;
    buffer_head* bh = s->s_bmap_bh;
    u32* word = &bitmap_words(bh)[bit / 32 + 1];
    u32 mask = 1u << (bit % 32);
    u32 value = be32_to_cpu(*word);
    if (value & mask) {
        affs_warning(sb, "affs_free_block", "Trying to free block %u which is already free", block);
    } else {
        *word = cpu_to_be32(value | mask);
        affs_adjust_bitmap_checksum(bh, mask);
        mark_buffer_dirty(bh);
        sb->sb_dirt = 1;
        s->s_bitmap[index].bm_free++;
    }
}

// 1 is a sure answer, 0 is not: it also covers a block outside the partition, a volume without a
// loaded map and a bitmap block that can't be read. affs_truncate uses it to notice that a chain
// returns to a block already freed.
extern "C" int affs_block_is_free(super_block* sb, u32 block) {
    affs_sb_info* s = AFFS_SB(sb);
    if (!affs_in_partition(sb, block) || !s->s_bitmap) return 0;
    u32 rel = block - s->s_reserved;
    u32 index = rel / s->s_bmap_bits;
    if (index >= s->s_bmap_count) return 0;
    semaphore_guard held(&s->s_bmlock);
    int result = 0;
    if (cache_bitmap(sb, index, "affs_free_block")) {
        u32 bit = rel % s->s_bmap_bits;
        result = (be32_to_cpu(bitmap_words(s->s_bmap_bh)[bit / 32 + 1]) >> (bit % 32)) & 1;
    }
    return result;
}

// Returns a block already marked used, or 0 when nothing is free or the bitmap can't be read. The
// goal is a wish: the search starts there and moves forward.
extern "C" u32 affs_balloc(inode* i, u32 goal) {
    super_block* sb = i->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    affs_inode_info* ai = AFFS_I(i);
    // Blocks kept for this inode were marked used when they were set aside, so no bitmap work is
    // needed. With i_lastalloc 500 and i_pa_cnt 2, the next two calls return 501 and 502.
    if (ai->i_pa_cnt) {
        ai->i_pa_cnt--;
        return ++ai->i_lastalloc;
    }
    if (!s->s_bitmap || (sb->sb_flags & SB_RDONLY)) return 0;
    if (!goal || goal >= s->s_partition_size) {
        if (goal) affs_warning(sb, "affs_balloc", "invalid goal %d", int(goal));
        goal = s->s_reserved;
    }
    if (goal < s->s_reserved) goal = s->s_reserved;
    semaphore_guard held(&s->s_bmlock);
    u32 rel = goal - s->s_reserved;
    u32 index = rel / s->s_bmap_bits;
    if (index >= s->s_bmap_count) index = 0, rel = 0;
    u32 bit = rel % s->s_bmap_bits;
    u32 tried = 0;
    for (;;) {
        if (s->s_bitmap[index].bm_free) {
            if (!cache_bitmap(sb, index, "affs_read_block")) break;
            buffer_head* bh = s->s_bmap_bh;
            u32* words = bitmap_words(bh);
            u32 nwords = (sb->sb_blocksize - 4) / 4;
            u32 w = bit / 32;
            // Hides the bits before the goal in the first word. The loop step sets the mask back
            // to all ones for the words after it.
            u32 mask = ~0u << (bit % 32);
            for (; w < nwords; ++w, mask = ~0u) {
                u32 value = be32_to_cpu(words[w + 1]) & mask;
                if (!value) continue;
                u32 b = __builtin_ctz(value);
                // Turns the position back into a block number. With 4064 bits per bitmap block and
                // 2 reserved blocks, index 1, word 2 and bit 5 give 4064 + 64 + 5 + 2 = 4135.
                u32 block = index * s->s_bmap_bits + w * 32 + b + s->s_reserved;
                // A bit beyond the partition stands for no block, and the bits after it lie
                // further out still, so this bitmap block is done.
                if (block >= s->s_partition_size) break;
                u32 taken = 1u << b;
                // If bits 4, 5, 6 and 8 are free, bit 4 is returned, 5 and 6 are kept with pa = 2,
                // and 8 stays free because 7 breaks the run.
                u32 pa = 0;
                // The free blocks that follow in the same word go to this inode as well.
                for (u32 k = b + 1; k < 32 && (value & (1u << k)) && block + 1 + pa < s->s_partition_size; ++k) {
                    taken |= 1u << k;
                    pa++;
                }
                // The word is read again because value lacks the free bits before the goal;
                // writing value back would mark those as used.
                words[w + 1] = cpu_to_be32(be32_to_cpu(words[w + 1]) & ~taken);
                affs_adjust_bitmap_checksum(bh, 0u - taken);
                u32 before = s->s_bitmap[index].bm_free;
                // One block is returned and pa are kept, so pa + 1 leave the count. If the count
                // was too low for that, it is held at 0.
                s->s_bitmap[index].bm_free = before > pa ? before - 1 - pa : 0;
                mark_buffer_dirty(bh);
                sb->sb_dirt = 1;
                ai->i_lastalloc = block;
                ai->i_pa_cnt = pa;
                return block;
            }
        }
        // On to the next bitmap block with room, from its first bit, wrapping once.
        if (++tried >= s->s_bmap_count + 1) break;
        index = index + 1 < s->s_bmap_count ? index + 1 : 0;
        bit = 0;
    }
    return 0;
}

// The kept blocks follow i_lastalloc directly, so counting up from it names each of them. They
// must go back when the inode stops writing, otherwise they stay marked used without belonging to
// a file.
extern "C" void affs_free_prealloc(inode* i) {
    affs_inode_info* ai = AFFS_I(i);
    while (ai->i_pa_cnt) {
        ai->i_pa_cnt--;
        affs_free_block(i->i_sb, ++ai->i_lastalloc);
    }
}

// Returns 1 when memory or a bitmap read fails. A map marked invalid or with a bad checksum is no
// failure: the volume becomes read-only and 0 is returned.
extern "C" int affs_init_bitmap(super_block* sb) {
    affs_sb_info* s = AFFS_SB(sb);
    if (sb->sb_flags & SB_RDONLY) return 0;
    affs_root_tail* root = AFFS_ROOT_TAIL(sb, s->s_root_bh);
    if (!root->bm_flag) {
        printk("<5>AFFS: Bitmap invalid - mounting %s read only\n", kdevname(sb->sb_dev));
        read_only(sb);
        return 0;
    }
    s->s_last_bmap = -1;
    s->s_bmap_bh = nullptr;
    // The first 32 bits of a bitmap block are its checksum, so a 512-byte block describes 512 * 8
    // - 32 = 4064 blocks. The count below rounds up: 4998 blocks need 2 bitmap blocks.
    s->s_bmap_bits = sb->sb_blocksize * 8 - 32;
    s->s_bmap_count = (s->s_partition_size - s->s_reserved + s->s_bmap_bits - 1) / s->s_bmap_bits;
    u32 bytes = s->s_bmap_count * sizeof(affs_bm_info);
    s->s_bitmap = static_cast<affs_bm_info*>(kmalloc(bytes ? bytes : 1, gfp_kernel));
    if (!s->s_bitmap) {
        printk("<3>AFFS: Bitmap allocation failed\n");
        return 1;
    }
    memset(s->s_bitmap, 0, bytes);
    int result = 0;
    const u32* keys = root->bm_blk;
    // The root block names the first 25 bitmap blocks. Further keys come from extension blocks,
    // whose last word names the next one; at 512 bytes that leaves 127 keys in each.
    u32 slots = 25;
    buffer_head* ext_bh = nullptr;
    buffer_head* bh = nullptr;
    u32 ext_steps = 0;
    for (u32 k = 0; k < s->s_bmap_count; ++k) {
        if (!slots) {
            u32 ext = be32_to_cpu(ext_bh ? reinterpret_cast<u32*>(ext_bh->b_data)[sb->sb_blocksize / 4 - 1] : root->bm_ext);
            affs_brelse(ext_bh);
            // No sound chain needs more extension blocks than there are bitmap blocks, so this
            // bound stops a chain that loops.
            ext_bh = ext_steps++ < s->s_bmap_count ? affs_bread(sb, ext) : nullptr;
            if (!ext_bh) {
                printk("<3>AFFS: Cannot read bitmap extension\n");
                result = 1;
                goto out;
            }
            keys = reinterpret_cast<const u32*>(ext_bh->b_data);
            slots = sb->sb_blocksize / 4 - 1;
        }
        u32 key = be32_to_cpu(*keys++);
        slots--;
        s->s_bitmap[k].bm_key = key;
        bh = affs_bread(sb, key);
        if (!bh) {
            printk("<3>AFFS: Cannot read bitmap\n");
            result = 1;
            goto out;
        }
        if (affs_checksum_block(sb, bh)) {
            printk("<4>AFFS: Bitmap %u invalid - mounting %s read only.\n", key, kdevname(sb->sb_dev));
            read_only(sb);
            goto out;
        }
        s->s_bitmap[k].bm_free = affs_count_free_bits(sb->sb_blocksize - 4, reinterpret_cast<u8*>(bh->b_data + 4));
        // The last bitmap block stays held, since its unused end is trimmed after the loop.
        if (k + 1 < s->s_bmap_count) {
            affs_brelse(bh);
            bh = nullptr;
        }
    }
    {
        // The bits past the end of the partition stand for no block: they are used. When the
        // last bitmap block is filled exactly, every bit is a real block and stays.
        u32 r = (s->s_partition_size - s->s_reserved) % s->s_bmap_bits;
        if (bh && r) {
            u32* words = bitmap_words(bh);
            u32 nwords = (sb->sb_blocksize - 4) / 4;
            u32 w = r / 32;
            // With 1760 blocks, 2 of them reserved, r is 1758: data word 54 keeps its low 30 bits
            // and the words after it are cleared. When r is a multiple of 32, keep is 0 and the
            // whole word goes.
            u32 keep = (1u << (r % 32)) - 1;
            words[w + 1] = cpu_to_be32(be32_to_cpu(words[w + 1]) & keep);
            for (u32 k = w + 1; k < nwords; ++k) words[k + 1] = 0;
            words[0] = 0;
            words[0] = cpu_to_be32(-affs_checksum_block(sb, bh));
            mark_buffer_dirty(bh);
            // The trimmed bits may have been counted as free, so the count is taken again.
            s->s_bitmap[s->s_bmap_count - 1].bm_free =
                affs_count_free_bits(sb->sb_blocksize - 4, reinterpret_cast<u8*>(bh->b_data + 4));
        }
    }
out:
    affs_brelse(bh);
    affs_brelse(ext_bh);
    // Claiming writes to the map, so it waits until the whole map has been read and the volume is
    // known to stay writable.
    if (!result && !(sb->sb_flags & SB_RDONLY)) {
        claim_volume_block(sb, s->s_root_block);
        for (u32 k = 0; k < s->s_bmap_count; ++k) claim_volume_block(sb, s->s_bitmap[k].bm_key);
        // The extension chain was read whole above, so it is walked again the same length.
        u32 ext = be32_to_cpu(root->bm_ext);
        for (u32 k = 0; k < ext_steps; ++k) {
            claim_volume_block(sb, ext);
            buffer_head* eb = affs_bread(sb, ext);
            if (!eb) break;
            ext = be32_to_cpu(reinterpret_cast<u32*>(eb->b_data)[sb->sb_blocksize / 4 - 1]);
            affs_brelse(eb);
        }
    }
    // A null s_bitmap is how the other functions know there is no usable map.
    if (result || (sb->sb_flags & SB_RDONLY)) {
        kfree(s->s_bitmap);
        s->s_bitmap = nullptr;
    }
    return result;
}
