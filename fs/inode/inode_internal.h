// Shared by the files of the inode cache: the hash, the lists and the waits on a locked inode.
#pragma once
#include <tavek/inode.h>
#include <tavek/slab.h>

extern "C" {
extern kmem_cache* inode_cachep;
extern list_link anon_inode_chain;
}

// The chain of (super block, number).
list_link* inode_hash_chain(super_block* sb, unsigned long ino);
// Sleeps until INODE_LOCKED is clear.
void wait_on_inode(inode* i);
// Writes one dirty inode and its pages; the inode is moved by its state afterwards.
void sync_one_inode(inode* i, int sync);
// Frees each inode of a private disposal list: pages, clear_inode, the record.
void dispose_inode_list(list_link* head);
void destroy_inode(inode* i);
// Pages and buffers of an inode; the page cache and the buffer cache own them.
inline bool inode_has_pages(const inode* i) { return i->i_data.nr_pages != 0; }
inline bool inode_buffers_present(const inode* i) {
    return !list_empty(&i->i_dirty_buffers) || !list_empty(&i->i_dirty_data_buffers);
}
