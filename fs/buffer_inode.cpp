// The lists of dirty buffers an inode keeps for fsync.
#include "buffer_internal.h"

extern "C" void buffer_inode_unqueue(buffer_head* bh) {
    if (!bh->b_inode) return;
    list_del(&bh->b_inode_link);
    bh->b_inode = nullptr;
}
