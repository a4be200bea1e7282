// Wait queues: a list of sleeping tasks, and completions built on one. Wake-ups wake every
// non-exclusive waiter and a given number of exclusive ones.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>

struct task_struct;

enum : u32 { WQ_FLAG_EXCLUSIVE = 0x1 };

struct wait_queue_head {
    u32 lock;  // layout only on one processor
    list_link task_list;
};
static_assert(sizeof(wait_queue_head) == 12);

struct wait_queue_entry {
    u32 flags;
    task_struct* task;
    list_link task_list;
};
static_assert(sizeof(wait_queue_entry) == 16);

struct completion {
    u32 done;
    wait_queue_head wait;
};

#define WAIT_QUEUE_HEAD_INIT(name) {0, LIST_HEAD_INIT((name).task_list)}
#define COMPLETION_INIT(name) {0, WAIT_QUEUE_HEAD_INIT((name).wait)}

inline void init_waitqueue_head(wait_queue_head* q) {
    q->lock = 0;
    list_init(&q->task_list);
}
inline void init_waitqueue_entry(wait_queue_entry* e, task_struct* t) {
    e->flags = 0;
    e->task = t;
    e->task_list.next = e->task_list.prev = nullptr;
}
inline bool waitqueue_active(const wait_queue_head* q) { return !list_empty(&q->task_list); }
inline void init_completion(completion* c) {
    c->done = 0;
    init_waitqueue_head(&c->wait);
}

// Wake-up masks are task states: 1 interruptible, 2 uninterruptible.
asmlinkage void __wake_up(wait_queue_head* q, unsigned int mode, int nr_exclusive);
asmlinkage void __wake_up_sync(wait_queue_head* q, unsigned int mode, int nr_exclusive);
asmlinkage void add_wait_queue(wait_queue_head* q, wait_queue_entry* e);
asmlinkage void add_wait_queue_exclusive(wait_queue_head* q, wait_queue_entry* e);
asmlinkage void remove_wait_queue(wait_queue_head* q, wait_queue_entry* e);

asmlinkage void complete(completion* c);
asmlinkage void wait_for_completion(completion* c);

asmlinkage void sleep_on(wait_queue_head* q);
asmlinkage void interruptible_sleep_on(wait_queue_head* q);
asmlinkage long sleep_on_timeout(wait_queue_head* q, long timeout);
asmlinkage long interruptible_sleep_on_timeout(wait_queue_head* q, long timeout);

inline void wake_up(wait_queue_head* q) { __wake_up(q, 3, 1); }
inline void wake_up_all(wait_queue_head* q) { __wake_up(q, 3, 0); }
inline void wake_up_interruptible(wait_queue_head* q) { __wake_up(q, 1, 1); }
inline void wake_up_interruptible_all(wait_queue_head* q) { __wake_up(q, 1, 0); }
inline void wake_up_interruptible_sync(wait_queue_head* q) { __wake_up_sync(q, 1, 1); }
