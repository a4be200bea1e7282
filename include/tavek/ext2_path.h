// Block lookups through the direct and indirect pointers, shared by ext2 and ext3. One level of
// a lookup: the slot holding a pointer, the value seen there, and the indirect block holding
// the slot (none for the inode's own array).
#pragma once
#include <tavek/types.h>
#include <tavek/ext2_fs.h>

struct buffer_head;
struct inode;
struct super_block;

struct ext2_indirect {
    u32* p;
    u32 key;
    buffer_head* bh;
};

inline void ext2_add_chain(ext2_indirect* p, buffer_head* bh, u32* v) {
    p->p = v;
    p->key = *v;
    p->bh = bh;
}

// True while every slot from `from` to `to` still holds what was seen.
inline bool ext2_verify_chain(ext2_indirect* from, ext2_indirect* to) {
    while (from <= to && from->key == *from->p) from++;
    return from > to;
}

// The path to a file block: its depth (0 for a block out of range, with what is wrong in
// *complaint) and the slot offsets at each level.
inline int ext2_path_of_block(u32 addr_bits, long block, int offsets[4], const char** complaint) {
    const long ptrs = 1l << addr_bits;
    const long double_blocks = 1l << (addr_bits * 2);
    int n = 0;
    if (block < 0) {
        *complaint = "block < 0";
    } else if (block < long(EXT2_NDIR_BLOCKS)) {
        offsets[n++] = int(block);
    } else if ((block -= EXT2_NDIR_BLOCKS) < ptrs) {
        offsets[n++] = EXT2_IND_BLOCK;
        offsets[n++] = int(block);
    } else if ((block -= ptrs) < double_blocks) {
        offsets[n++] = EXT2_DIND_BLOCK;
        offsets[n++] = int(block >> addr_bits);
        offsets[n++] = int(block & (ptrs - 1));
    } else if (((block -= double_blocks) >> (addr_bits * 2)) < ptrs) {
        offsets[n++] = EXT2_TIND_BLOCK;
        offsets[n++] = int(block >> (addr_bits * 2));
        offsets[n++] = int((block >> addr_bits) & (ptrs - 1));
        offsets[n++] = int(block & (ptrs - 1));
    } else {
        *complaint = "block > big";
    }
    return n;
}

// Reads a path to depth from the inode's slots; none when it exists completely, else the last
// element reached with err 0 (a hole), -EIO or -EAGAIN.
ext2_indirect* ext2_read_branch(super_block* sb, u32* slots, int depth, const int* offsets, ext2_indirect chain[4],
                                int* err);
ext2_indirect* ext2_get_branch(inode* i, int depth, const int* offsets, ext2_indirect chain[4], int* err);

// Detaches what a truncation point shares with the tail: the element where freeing starts, and
// in *top the pointer of a detached subtree (disk order), if any; its slot is cleared here when
// clear_top is set, else by the caller.
ext2_indirect* ext2_find_shared(super_block* sb, u32* slots, int depth, int offsets[4], ext2_indirect chain[4],
                                u32* top, bool clear_top);

// The whole trees behind a truncation point whose path starts at first_offset: each indirect
// slot of the inode's array past it that holds a tree, with the tree's depth (1 to 3). Whether
// the slot is cleared before or after its tree is freed is the caller's.
template <typename Free> void ext2_for_each_tree_past(u32* data, int first_offset, Free&& free) {
    for (int slot = EXT2_IND_BLOCK; slot <= int(EXT2_TIND_BLOCK); slot++) {
        if (first_offset >= slot || !data[slot]) continue;
        free(&data[slot], slot - int(EXT2_IND_BLOCK) + 1);
    }
}
