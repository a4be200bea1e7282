// The Unix-domain collector: socket files that only reach each other through queued messages
// are found by marking from what processes hold open, and their messages freed.
#include "unix_internal.h"
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>

namespace {

// Marks the Unix-domain socks that processes can still reach and frees the file-carrying messages
// queued on the rest. A collection resets the marks, pushes the roots, pushes whatever the queues
// of popped socks lead to, then moves the unmarked socks' buffers to a private list and drains it.
// gc_link serves as both mark and stack link, so only one collection may run at a time; the lock
// count (1 free, 0 held) ensures that.
constinit int gc_lock_count = 1;
constinit sock* gc_stack = nullptr;

void push(sock* s) {
    unix_sock_part* u = unix_part(s);
    // Any value but the orphan mark means already pushed. pop leaves gc_link as it is, so a sock
    // is scanned once per collection and cycles end.
    if (u->gc_link != unix_gc_orphan()) return;
    sock_ref(s);
    u->gc_link = gc_stack;
    gc_stack = s;
}

sock* pop() {
    sock* s = gc_stack;
    gc_stack = unix_part(s)->gc_link;
    return s;
}

template <typename F> void for_each_sock(F&& f) {
    for (sock* chain : unix_name_table)
        for (sock* s = chain; s; s = s->hash_next) f(s);
}

void mark_passed(sk_buff* skb) {
    passed_file_list* fpl = unix_cb(skb)->fp;
    if (!fpl) return;
    for (int i = 0; i < fpl->count; i++)
        if (sock* s = unix_file_sock(fpl->files[i])) push(s);
}

}  // namespace

bool unix_gc_trylock() {
    int one = 1;
    return __atomic_compare_exchange_n(&gc_lock_count, &one, 0, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void unix_gc_unlock() { __atomic_store_n(&gc_lock_count, 1, __ATOMIC_RELEASE); }

extern "C" {

sock* unix_file_sock(file* f) {
    inode* i = f->f_dentry ? f->f_dentry->d_inode : nullptr;
    if (!i || !i->i_is_socket) return nullptr;
    struct socket* so = socki_lookup(i);
    if (!so || !so->sk || !so->ops || so->ops->family != AF_UNIX) return nullptr;
    return so->sk;
}

void unix_mark_in_flight(file* f) {
    if (sock* s = unix_file_sock(f)) {
        __atomic_add_fetch(&unix_part(s)->in_flight, 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&unix_files_in_flight, 1, __ATOMIC_SEQ_CST);
    }
}

void unix_mark_landed(file* f) {
    if (sock* s = unix_file_sock(f)) {
        __atomic_sub_fetch(&unix_part(s)->in_flight, 1, __ATOMIC_SEQ_CST);
        __atomic_sub_fetch(&unix_files_in_flight, 1, __ATOMIC_SEQ_CST);
    }
}

void unix_collect_garbage() {
    if (!unix_gc_trylock()) return;

    for_each_sock([](sock* s) { unix_part(s)->gc_link = unix_gc_orphan(); });
    gc_stack = unix_gc_bottom();

    // Held open by a process beyond what sits in messages: a root.
    for_each_sock([](sock* s) {
        int open = (s->socket && s->socket->file)
                       ? __atomic_load_n(&s->socket->file->f_count, __ATOMIC_SEQ_CST)
                       : 0;
        // A file open once and queued in one message has f_count 2 and in_flight 1, so 2 > 1 makes
        // it a root; after the close, 1 > 1 does not. A sock without a file counts 0 open and is a
        // root while in_flight is -1.
        if (open > __atomic_load_n(&unix_part(s)->in_flight, __ATOMIC_SEQ_CST)) push(s);
    });

    while (gc_stack != unix_gc_bottom()) {
        sock* s = pop();
        bool listening = s->state == TCP_LISTEN;
        skb_queue_walk(&s->rcv_queue, [&](sk_buff* skb) {
            mark_passed(skb);
            // Connections waiting for accept have no file yet; they are reached as the owners of
            // the listener's buffers.
            if (listening && skb->owner) push(skb->owner);
        });
        sock_unref(s);
    }

    sk_buff_queue hit;
    skb_queue_init(&hit);
    for_each_sock([&](sock* s) {
        if (unix_part(s)->gc_link != unix_gc_orphan()) return;
        sk_buff_queue* q = &s->rcv_queue;
        sk_buff* end = skb_queue_end(q);
        for (sk_buff* skb = end->next; skb != end;) {
            sk_buff* next = skb->next;
            if (unix_cb(skb)->fp) {
                skb_queue_remove(skb);
                skb_queue_append(&hit, skb);
            }
            skb = next;
        }
    });
    for_each_sock([](sock* s) { unix_part(s)->gc_link = unix_gc_orphan(); });
    gc_stack = unix_gc_bottom();

    // Drained after the walk, since freeing a message can drop socks and unlink them from the
    // chains. The lock is still held, so a collection started by such a drop returns at once.
    skb_queue_drain(&hit);
    unix_gc_unlock();
}
}
