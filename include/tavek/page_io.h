// Block-mapped page I/O: file pages read and written through buffers that a file system's
// get_block routine maps to disk blocks.
#pragma once
#include <tavek/types.h>

struct page;
struct inode;
struct file;
struct buffer_head;
struct address_space;
struct kiobuf;

// Maps one file block: 0 or an error; leaves the buffer unmapped for a hole.
using get_block_fn = int (*)(inode* i, long block, buffer_head* bh, int create);

extern "C" {
void create_empty_buffers(page* p, dev_t dev, unsigned long block_size);
void end_buffer_io_page(buffer_head* bh, int uptodate);
void set_buffer_async_io(buffer_head* bh);
void unmap_old_metadata(buffer_head* bh);
void lock_buffer(buffer_head* bh);

int block_read_full_page(page* p, get_block_fn get_block);
int block_write_full_page(page* p, get_block_fn get_block);
int block_prepare_write(page* p, unsigned from, unsigned to, get_block_fn get_block);
int cont_prepare_write(page* p, unsigned offset, unsigned to, get_block_fn get_block,
                       unsigned long* bytes);
int commit_page_write(page* p, unsigned from, unsigned to);
int generic_commit_write(file* f, page* p, unsigned from, unsigned to);
int generic_cont_expand(inode* i, loff_t size);
int block_truncate_page(address_space* mapping, loff_t from, get_block_fn get_block);
int generic_block_bmap(address_space* mapping, long block, get_block_fn get_block);
int brw_page(int rw, page* p, dev_t dev, u32* blocks, int size);
int generic_direct_IO(int rw, inode* i, kiobuf* iobuf, unsigned long block, int size,
                      get_block_fn get_block);
int brw_kiovec(int rw, int nr, kiobuf* iovec[], dev_t dev, u32* blocks, int size);
}
