// The page-cache mapping of an inode or block device, and the operations its file system
// gives the page cache.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>

struct page;
struct file;
struct inode;
struct kiobuf;
struct vm_area_struct;
struct address_space;

struct address_space_operations {
    int (*writepage)(page* p);
    int (*readpage)(file* f, page* p);
    int (*sync_page)(page* p);
    int (*prepare_write)(file* f, page* p, unsigned from, unsigned to);
    int (*commit_write)(file* f, page* p, unsigned from, unsigned to);
    int (*bmap)(address_space* mapping, long block);
    int (*flushpage)(page* p, unsigned long offset);
    int (*releasepage)(page* p, int gfp_mask);
    int (*direct_IO)(int rw, inode* host, kiobuf* iobuf, unsigned long blocknr, int blocksize);
};

struct address_space {
    list_link clean_pages;
    list_link dirty_pages;
    list_link io_pages;
    u32 nr_pages;
    const address_space_operations* a_ops;
    inode* host;
    vm_area_struct* private_areas;
    vm_area_struct* shared_areas;
    u32 share_lock;
    u32 gfp_mask;
};
static_assert(sizeof(address_space) == 52);
