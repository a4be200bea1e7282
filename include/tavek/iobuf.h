// A kernel I/O buffer: a piece of memory described by its pages, usually pinned user pages,
// so that block I/O can go straight between a device and user memory.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>

struct page;
struct buffer_head;

constexpr u32 KIO_STATIC_PAGES = 129;
constexpr u32 KIO_MAX_SECTORS = 1024;

struct kiobuf {
    u32 nr_pages;
    u32 array_len;
    u32 offset;
    u32 length;
    u32 locked : 1;  // the top bit of its word: the pages are locked by this kiobuf
    page** maplist;
    buffer_head** kio_bh;
    u32* kio_blocks;
    int io_count;  // atomic
    int io_error;
    void (*end_io)(kiobuf* iobuf);
    wait_queue_head wait_queue;
};
static_assert(sizeof(kiobuf) == 56);

extern "C" {
int alloc_kiovec(int count, kiobuf** array);
void free_kiovec(int count, kiobuf** array);
int expand_kiobuf(kiobuf* iobuf, int wanted);
void kiobuf_end_io(kiobuf* iobuf, int uptodate);
void kiobuf_wait_for_io(kiobuf* iobuf);
void kiobuf_boot_init();
// Pinning the pages of user memory (the page tables' side).
int map_user_kiobuf(int direction, kiobuf* iobuf, unsigned long address, unsigned long length);
void unmap_kiobuf(kiobuf* iobuf);
int lock_kiovec(int count, kiobuf** iovec, int wait);
int unlock_kiovec(int count, kiobuf** iovec);
void dirty_kiobuf_pages(kiobuf* iobuf, unsigned long bytes);
}
