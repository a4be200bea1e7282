// The lists of dirty buffers an inode keeps for fsync: metadata and data.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/inode.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

buffer_head* inode_link_owner(list_link* l) { return container_of(l, buffer_head, b_inode_link); }

// Off its list without blaming the inode: the caller reports the buffer's state itself.
void unlist(buffer_head* bh) {
    list_del(&bh->b_inode_link);
    bh->b_inode = nullptr;
}

// Mapped but no longer up to date: its last write failed.
bool write_lost(const buffer_head* bh) { return buffer_mapped(bh) && !buffer_uptodate(bh); }

void queue_on(buffer_head* bh, inode* i, list_link* list) {
    buffer_inode_unqueue(bh);
    list_add(&bh->b_inode_link, list);
    bh->b_inode = i;
}

// Walking backwards, wait for the first locked buffer met and start over, until none is.
int wait_buffers_list(list_link* list) {
    int error = 0;
    for (;;) {
        buffer_head* found = nullptr;
        for (list_link* l = list->prev; l != list; l = l->prev) {
            buffer_head* bh = inode_link_owner(l);
            if (buffer_locked(bh)) {
                found = bh;
                break;
            }
        }
        if (!found) return error;
        get_bh(found);
        wait_on_buffer(found);
        if (!buffer_uptodate(found)) {
            error = -EIO;
            // Told here: a later refile must not tell it again.
            if (found->b_inode && !buffer_test(found, BH_DIRTY | BH_LOCKED)) unlist(found);
        }
        put_bh(found);
    }
}

}  // namespace

// A buffer whose write failed with nobody waiting (the flusher's, sync's) leaves the list
// here: the inode keeps the failure for the file's next sync call.
extern "C" void buffer_inode_unqueue(buffer_head* bh) {
    inode* i = bh->b_inode;
    if (!i) return;
    unlist(bh);
    if (write_lost(bh)) i->i_state |= INODE_WRITE_ERROR;
}

extern "C" void buffer_insert_inode_queue(buffer_head* bh, inode* i) {
    queue_on(bh, i, &i->i_dirty_buffers);
}

extern "C" void buffer_insert_inode_data_queue(buffer_head* bh, inode* i) {
    queue_on(bh, i, &i->i_dirty_data_buffers);
}

extern "C" void drop_inode_buffer_lists(inode* i) {
    while (!list_empty(&i->i_dirty_buffers)) unlist(inode_link_owner(i->i_dirty_buffers.next));
    while (!list_empty(&i->i_dirty_data_buffers)) unlist(inode_link_owner(i->i_dirty_data_buffers.next));
}

extern "C" int inode_buffers_present(inode* i) {
    return !list_empty(&i->i_dirty_buffers) || !list_empty(&i->i_dirty_data_buffers);
}

extern "C" int fsync_buffers_list(list_link* list) {
    list_link private_list = LIST_HEAD_INIT(private_list);
    int error = 0;
    while (!list_empty(list)) {
        buffer_head* bh = inode_link_owner(list->next);
        inode* owner = bh->b_inode;
        unlist(bh);
        if (!buffer_test(bh, BH_DIRTY | BH_LOCKED)) {
            // Written by the flusher, and the write failed.
            if (write_lost(bh)) error = -EIO;
            continue;
        }
        // The buffer stays listed, and owned, while it sits on this private list, which only
        // this walk sees: whoever takes it off there blames the owner for a failed write.
        list_add(&bh->b_inode_link, &private_list);
        bh->b_inode = owner;
        if (buffer_dirty(bh)) {
            get_bh(bh);
            wait_on_buffer(bh);
            ll_rw_block(WRITE, 1, &bh);
            put_bh(bh);
        }
    }
    while (!list_empty(&private_list)) {
        buffer_head* bh = inode_link_owner(private_list.prev);
        unlist(bh);
        get_bh(bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) error = -EIO;
        put_bh(bh);
    }
    int later = wait_buffers_list(list);
    return error ? error : later;
}

EXPORT_SYMBOL(buffer_insert_inode_queue);
EXPORT_SYMBOL(buffer_insert_inode_data_queue);
EXPORT_SYMBOL(fsync_buffers_list);
