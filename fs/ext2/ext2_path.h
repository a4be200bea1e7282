// One level of a block lookup: the slot holding a pointer, the value seen there, and the
// indirect block holding the slot (none for the inode's own array).
#pragma once
#include <tavek/types.h>

struct buffer_head;
struct inode;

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

// Reads a path to depth; none when it exists completely, else the last element reached with
// err 0 (a hole), -EIO or -EAGAIN.
ext2_indirect* ext2_get_branch(inode* i, int depth, const int* offsets, ext2_indirect chain[4], int* err);
