// Writing inodes back: the dirty marks, one inode at a time, and the passes over a super
// block's dirty and locked lists.
#include "inode_internal.h"
#include <tavek/super.h>
#include <tavek/pagemap.h>
#include <tavek/buffer_head.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

namespace {

bool inode_hashed(const inode* i) { return !list_empty(&i->i_hash_link); }

// A reference held across a sleep on the inode's lock.
void wait_held(inode* i) {
    __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    wait_on_inode(i);
    iput(i);
}

}  // namespace

void sync_one_inode(inode* i, int sync) {
    super_block* sb = i->i_sb;
    list_move(&i->i_list_link, &sb->sb_locked_inodes);
    if (i->i_state & INODE_LOCKED) BUG();
    u32 dirty = i->i_state & INODE_DIRTY;
    i->i_state = (i->i_state & ~INODE_DIRTY) | INODE_LOCKED;
    filemap_fdatasync(i->i_mapping);
    if ((dirty & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC)) && sb->sb_op && sb->sb_op->write_inode)
        sb->sb_op->write_inode(i, sync);
    // Kept for the next sync call of the file: the write-back threads report to no one.
    if (filemap_fdatawait(i->i_mapping)) i->i_state |= INODE_WRITE_ERROR;
    i->i_state &= ~INODE_LOCKED;
    if (!(i->i_state & INODE_FREEING)) {
        if (i->i_state & INODE_DIRTY)
            list_move(&i->i_list_link, &sb->sb_dirty);
        else if (i->i_count)
            list_move(&i->i_list_link, &inode_in_use);
        else
            list_move(&i->i_list_link, &inode_idle);
    }
    __wake_up(&i->i_wait, 3, 1);
}

extern "C" {

void __mark_inode_dirty(inode* i, u32 bits) {
    super_block* sb = i->i_sb;
    if (!sb) return;
    if ((bits & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC)) && sb->sb_op && sb->sb_op->dirty_inode)
        sb->sb_op->dirty_inode(i);
    if ((i->i_state & bits) == bits) return;
    i->i_state |= bits;
    if (i->i_state & INODE_LOCKED) return;
    if (!inode_hashed(i)) return;
    list_move(&i->i_list_link, &sb->sb_dirty);
}

void write_inode_now(inode* i, int sync) {
    if (!i->i_sb) {
        printk("<3>write_inode_now: no super block\n");
        return;
    }
    while (i->i_state & INODE_DIRTY) {
        while (i->i_state & INODE_LOCKED) wait_held(i);
        sync_one_inode(i, sync);
    }
    if (sync) wait_on_inode(i);
}

int sync_inode_osync(inode* i, int what) {
    int error = 0;
    if (what & OSYNC_METADATA) error = fsync_buffers_list(&i->i_dirty_buffers);
    if (what & OSYNC_DATA) {
        int e = fsync_buffers_list(&i->i_dirty_data_buffers);
        if (!error) error = e;
    }
    if ((i->i_state & INODE_DIRTY) && ((what & OSYNC_INODE) || (i->i_state & INODE_DIRTY_DATASYNC)))
        write_inode_now(i, 1);
    else
        wait_on_inode(i);
    int e = inode_take_write_error(i);
    return error ? error : e;
}

int inode_take_write_error(inode* i) {
    // A device file's data lives in its device's own inode, and is blamed there.
    inode* host = i->i_mapping ? i->i_mapping->host : nullptr;
    u32 marks = i->i_state | (host ? host->i_state : 0);
    if (!(marks & INODE_WRITE_ERROR)) return 0;
    i->i_state &= ~INODE_WRITE_ERROR;
    if (host) host->i_state &= ~INODE_WRITE_ERROR;
    return -EIO;
}

void sync_inodes_sb(super_block* sb) {
    while (!list_empty(&sb->sb_dirty) || !list_empty(&sb->sb_locked_inodes)) {
        while (!list_empty(&sb->sb_dirty))
            sync_one_inode(list_entry(sb->sb_dirty.prev, inode, i_list_link), 0);
        while (!list_empty(&sb->sb_locked_inodes))
            wait_held(list_entry(sb->sb_locked_inodes.prev, inode, i_list_link));
    }
}

void sync_unlocked_inodes() {
    list_for_each(l, &super_blocks) {
        super_block* sb = list_entry(l, super_block, sb_list);
        while (!list_empty(&sb->sb_dirty))
            sync_one_inode(list_entry(sb->sb_dirty.prev, inode, i_list_link), 0);
    }
}

void sync_inodes(dev_t dev) {
    if (dev) {
        if (super_block* sb = get_super(dev)) {
            sync_inodes_sb(sb);
            drop_super(sb);
        }
        return;
    }
    // Restart after each super block: the list may change while one is written.
    for (;;) {
        super_block* found = nullptr;
        list_for_each(l, &super_blocks) {
            super_block* sb = list_entry(l, super_block, sb_list);
            if (!sb->sb_root) continue;  // being killed: its own kill writes it
            if (list_empty(&sb->sb_dirty) && list_empty(&sb->sb_locked_inodes)) continue;
            found = sb;
            break;
        }
        if (!found) return;
        found->sb_count++;
        down_read(&found->sb_umount);
        if (found->sb_root) sync_inodes_sb(found);
        drop_super(found);
    }
}

}  // extern "C"

EXPORT_SYMBOL(__mark_inode_dirty);
EXPORT_SYMBOL(write_inode_now);
