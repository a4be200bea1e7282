// Waiting on several files: the poll event bits and the table through which poll operations
// put the caller on their wait queues.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <tavek/abi/poll.h>

struct file;

enum : unsigned {
    POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10, POLLNVAL = 0x20,
    POLLRDNORM = 0x40, POLLRDBAND = 0x80, POLLWRNORM = 0x100, POLLWRBAND = 0x200,
    POLLMSG = 0x400,
};
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

struct poll_table_entry {
    file* filp;
    wait_queue_entry wait;
    wait_queue_head* wait_address;
};
static_assert(sizeof(poll_table_entry) == 24);

struct poll_table_page {
    poll_table_page* next;
    poll_table_entry* entry;
    poll_table_entry entries[1];
};
constexpr int POLL_TABLE_ENTRIES_PER_PAGE = (4096 - 8) / sizeof(poll_table_entry);
static_assert(POLL_TABLE_ENTRIES_PER_PAGE == 170);

struct poll_wait_table {
    int pt_error;
    poll_table_page* pt_pages;
};

extern "C" {
void __pollwait(file* f, wait_queue_head* queue, poll_wait_table* table);
void poll_freewait(poll_wait_table* table);
long sys_select(int n, u32* inp, u32* outp, u32* exp, void* tvp);
// The ticks poll waits for a timeout in milliseconds: 0 none, negative for ever.
long poll_timeout_ticks(long timeout_msecs);

}

inline void poll_wait(file* f, wait_queue_head* queue, poll_wait_table* table) {
    if (table && queue) __pollwait(f, queue, table);
}
inline void poll_initwait(poll_wait_table* table) {
    table->pt_error = 0;
    table->pt_pages = nullptr;
}
