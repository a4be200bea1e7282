// The name table of Unix-domain socks, their birth, their release and their destruction.
#include "unix_internal.h"
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/kernel.h>
#include <tavek/mount.h>
#include <tavek/mm.h>
#include <tavek/slab.h>

extern "C" {
// Files socks on the chains of a table and takes them apart when they are released.
// unix_create_sock puts a sock on the last chain, for those without a name; naming moves it, and
// unix_drop_sock takes it off and gives back the table's reference. Dropping cuts the sock off
// from its peer and its queue, and unix_sock_destructor does the rest at the last reference.
// unix_table_init must run before the first drop, which uses dropped_buffers.
constinit sock* unix_name_table[UNIX_HASH_SIZE + 1];
constinit int unix_sock_count;
constinit int unix_files_in_flight;
constinit int sysctl_unix_max_dgram_qlen = 10;
}

namespace {

// Buffers of dropped socks waiting to be freed, and whether a drop is freeing them.
sk_buff_queue dropped_buffers;
constinit int drop_depth;

void warn_on_chain(sock* sk, int line) {
    if (unix_part(sk)->list)
        printk("KERNEL: assertion (sk->protinfo.af_unix.list==NULL) failed at af_unix(%d)\n",
               line);
}

void link_chain(sock** chain, sock* sk) {
    unix_sock_part* u = unix_part(sk);
    sk->prev = nullptr;
    sk->hash_next = *chain;
    if (*chain) (*chain)->prev = sk;
    *chain = sk;
    u->list = chain;
}

void unlink_chain(sock* sk) {
    unix_sock_part* u = unix_part(sk);
    // The first sock of a chain has no prev, so the chain's head is changed through list.
    if (sk->prev)
        sk->prev->hash_next = sk->hash_next;
    else
        *u->list = sk->hash_next;
    if (sk->hash_next) sk->hash_next->prev = sk->prev;
    sk->hash_next = sk->prev = nullptr;
    u->list = nullptr;
}

void unix_sock_destructor(sock* sk) {
    skb_queue_drain(&sk->rcv_queue);
    if (__atomic_load_n(&sk->wmem_alloc, __ATOMIC_SEQ_CST) != 0)
        printk("KERNEL: assertion (atomic_read(&sk->wmem_alloc) == 0) failed at af_unix(%d)\n",
               __LINE__);
    warn_on_chain(sk, __LINE__);
    if (sk->socket)
        printk("KERNEL: assertion (sk->socket==NULL) failed at af_unix(%d)\n", __LINE__);
    if (!sk->dead) {
        printk("Attempt to release alive unix socket: %p\n", static_cast<void*>(sk));
        return;
    }
    unix_sock_part* u = unix_part(sk);
    if (u->local_addr) unix_release_name(u->local_addr);
    u->local_addr = nullptr;
    unix_sock_count--;
}

}  // namespace

void unix_release_name(unix_bound_name* name) {
    if (__atomic_sub_fetch(&name->refs, 1, __ATOMIC_ACQ_REL) == 0) kfree(name);
}

void unix_insert_chain(sock** chain, sock* sk) {
    warn_on_chain(sk, __LINE__);
    link_chain(chain, sk);
    sock_ref(sk);
}

void unix_remove_chain(sock* sk) {
    if (!unix_part(sk)->list) return;
    unlink_chain(sk);
    sock_unref(sk);
}

void unix_move_chain(sock* sk, sock** chain) {
    if (unix_part(sk)->list) unlink_chain(sk);
    // The table's reference stays with the sock as it moves, so no count changes here.
    link_chain(chain, sk);
}

void unix_table_init() { skb_queue_init(&dropped_buffers); }

sock* unix_create_sock(struct socket* so) {
    if (unix_sock_count >= 2 * files_stat.max_files) return nullptr;
    sock* sk = sk_alloc(AF_UNIX, gfp_kernel, 1);
    if (!sk) return nullptr;
    unix_sock_count++;
    sock_init_data(so, sk);
    sk->on_write_space = unix_write_space;
    sk->max_backlog = u16(sysctl_unix_max_dgram_qlen);
    sk->on_destruct = unix_sock_destructor;
    unix_sock_part* u = unix_part(sk);
    u->local_addr = nullptr;
    u->name_dentry = nullptr;
    u->name_mount = nullptr;
    sema_init(&u->read_sem, 1);
    u->list = nullptr;
    u->gc_link = nullptr;
    // A sock made for connect has no file, which the collector counts as 0 open; -1 is below that
    // and keeps it a root until it is queued on the listener.
    u->in_flight = so ? 0 : -1;
    init_waitqueue_head(&u->peer_waiters);
    unix_insert_chain(&unix_name_table[UNIX_HASH_SIZE], sk);
    return sk;
}

void unix_drop_sock(sock* sk, bool embryo) {
    drop_depth++;
    unix_sock_part* u = unix_part(sk);
    // Comes first, so that no new lookup finds a sock being torn down.
    unix_remove_chain(sk);
    sock_detach(sk);
    sk->shutdown_mask = SHUTDOWN_MASK;
    dentry* d = u->name_dentry;
    vfsmount* mnt = u->name_mount;
    u->name_dentry = nullptr;
    u->name_mount = nullptr;
    // Saved because the queue loop below must still know whether sk was listening.
    u8 state = sk->state;
    sk->state = TCP_CLOSE;

    wake_up_interruptible_all(&u->peer_waiters);

    if (sock* peer = sk->peer_sock) {
        if (sk->sock_type == SOCK_STREAM) {
            peer->shutdown_mask = SHUTDOWN_MASK;
            // Unread data, or a connection that was never accepted, is a reset for the peer and
            // not a plain end.
            if (!skb_queue_empty(&sk->rcv_queue) || embryo) peer->error = ECONNRESET;
            peer->on_state_change(peer);
            sock_notify_async(peer, SOCK_WAKE_WAITD, 6);
        }
        sock_unref(peer);
        sk->peer_sock = nullptr;
    }

    // Freeing a buffer can release a passed socket and so drop it in turn: the outermost
    // drop frees them all in a loop, which keeps a long chain of sockets off the stack.
    while (sk_buff* skb = skb_queue_take(&sk->rcv_queue)) {
        // A buffer on a listener's queue stands for a connection nobody accepted, and its owner is
        // the sock to drop.
        if (state == TCP_LISTEN) unix_drop_sock(skb->owner, true);
        skb_queue_append(&dropped_buffers, skb);
    }

    if (d) dput(d);
    if (mnt) mount_put(mnt);
    sock_unref(sk);

    // If A's queue holds the last reference to B's file, freeing that buffer drops B at depth 2: B
    // leaves its own buffers to the outermost loop and returns.
    if (drop_depth > 1) {
        drop_depth--;
        return;
    }
    while (sk_buff* skb = skb_queue_take(&dropped_buffers)) kfree_skb(skb);
    drop_depth--;
    if (__atomic_load_n(&unix_files_in_flight, __ATOMIC_SEQ_CST)) unix_collect_garbage();
}

int unix_release(struct socket* so) {
    sock* sk = so->sk;
    if (!sk) return 0;
    // Cleared first, so unix_file_sock no longer finds the sock and a second release does nothing.
    so->sk = nullptr;
    unix_drop_sock(sk, false);
    return 0;
}
