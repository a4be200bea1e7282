// The buffer layer: disk blocks cached as buffer heads inside pages, and the generic page I/O
// that file systems storing data in blocks put into their address-space operations.
#pragma once
#include <tavek/types.h>

struct page;
struct list_link;

extern "C" {
// 1 when the page's buffers were freed, else 0.
int try_to_free_buffers(page* p, u32 gfp_mask);
// The default flushpage: drops the buffers from offset on; 1 when done.
int discard_bh_page(page* p, unsigned long offset);
// Writes and waits for every buffer of an inode's buffer list; 0 or -EIO.
int fsync_buffers_list(list_link* list);
int writeout_one_page(page* p);
int waitfor_one_page(page* p);
}
