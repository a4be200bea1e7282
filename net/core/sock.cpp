// The sock record: its cache, the generic initialisation and default callbacks, the charging
// of buffers and option memory, send-buffer allocation with its wait for space, the user lock
// and backlog, and the simple sock lists.
#include <tavek/sock.h>
#include <tavek/net.h>
#include <tavek/skbuff.h>
#include <tavek/filter.h>
#include <tavek/fasync.h>
#include <tavek/fcntl.h>
#include <tavek/capability.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <asm/system.h>
#include "socket_internal.h"

namespace {

// Null until sk_boot_init has run; sk_alloc returns null until then.
constinit kmem_cache* sk_cachep = nullptr;

// Relaxed order is enough for the counters read here: they are plain tallies and publish no other
// data.
int atomic_read(const int* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
void atomic_add(int* v, int n) { __atomic_add_fetch(v, n, __ATOMIC_RELAXED); }

// Retry step of sklist_destroy_socket. The list is null because the first call has already
// unlinked the sock.
void sklist_destroy_timer(unsigned long data) {
    sklist_destroy_socket(nullptr, reinterpret_cast<sock*>(data));
}

// An orphan has no socket to mark.
void socket_flags_set(sock* sk, u32 bits) {
    if (sk->socket) __atomic_fetch_or(&sk->socket->sflags, bits, __ATOMIC_RELAXED);
}
void socket_flags_clear(sock* sk, u32 bits) {
    if (sk->socket) __atomic_fetch_and(&sk->socket->sflags, ~bits, __ATOMIC_RELAXED);
}

// Sleeps until there is send space, sending is shut down or an error is pending; the time
// left.
long sock_wait_for_wmem(sock* sk, long timeout) {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    socket_flags_clear(sk, SOCK_ASYNC_NOSPACE);
    // The task joins the queue before it tests for space, so space freed from here on finds it
    // there.
    add_wait_queue(sk->sleep_queue, &wait);
    while (timeout && !current->signal_pending) {
        socket_flags_set(sk, SOCK_NOSPACE);
        // The state is set before the conditions are read. A wake-up that falls between a test and
        // schedule_timeout makes the task runnable again, so the sleep ends instead of missing it.
        set_current_state(TASK_INTERRUPTIBLE);
        if (atomic_read(&sk->wmem_alloc) < sk->snd_limit) break;
        if (sk->shutdown_mask & SEND_SHUTDOWN) break;
        if (sk->error) break;
        timeout = schedule_timeout(timeout);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &wait);
    // Zero means the time ran out. sock_alloc_send_pskb tests everything once more and then fails
    // with -EAGAIN if there is still no space.
    return timeout;
}

}  // namespace

extern "C" {

// The two maxima cap what SO_SNDBUF and SO_RCVBUF accept before doubling; the two defaults are
// copied into a sock by sock_init_data, so changing them leaves existing socks as they are.
constinit int sysctl_wmem_max = 65535;
constinit int sysctl_rmem_max = 65535;
constinit int sysctl_wmem_default = 65535;
constinit int sysctl_rmem_default = 65535;
constinit int sysctl_optmem_max = 10240;

void sk_boot_init() {
    // A second call returns here and so also leaves the limits alone.
    if (sk_cachep) return;
    sk_cachep = kmem_cache_create("sock", sizeof(sock), 0, slab_hwcache_align, nullptr, nullptr);
    if (!sk_cachep) printk("<2>sk_init: Cannot create sock SLAB cache!");
    // Small machines get lower limits and defaults. Large ones get higher maxima only, so a sock
    // there still starts at 65535 unless it asks for more.
    if (num_physpages <= 4096) {
        sysctl_wmem_max = sysctl_rmem_max = 32767;
        sysctl_wmem_default = sysctl_rmem_default = 32767;
    } else if (num_physpages > 131071) {
        sysctl_wmem_max = sysctl_rmem_max = 131071;
    }
}

// With zero unset the record comes back uninitialised: family and the user lock's wait queue are
// then the caller's to set. The reference count is set later, by sock_init_data.
sock* sk_alloc(int family, u32 flags, int zero) {
    if (!sk_cachep) return nullptr;
    sock* sk = static_cast<sock*>(kmem_cache_alloc(sk_cachep, flags));
    if (sk && zero) {
        memset(sk, 0, sizeof *sk);
        sk->family = u16(family);
        init_waitqueue_head(&sk->user_lock.waiters);
    }
    return sk;
}

// The destructor runs first, while the filter and the other fields are still in place. The record
// goes back to the cache last, so nothing may hold a pointer to it by then.
void sk_free(sock* sk) {
    if (sk->on_destruct) sk->on_destruct(sk);
    if (sock_filter_prog* filter = sk->filter) {
        sock_release_filter(sk, filter);
        sk->filter = nullptr;
    }
    // Whatever sock_kmalloc charged should have been given back by now. A remainder is logged, and
    // the sock is freed all the same.
    if (int left = atomic_read(&sk->opt_mem))
        printk("<7>sk_free: optmem leakage (%d bytes) detected.\n", left);
    kmem_cache_free(sk_cachep, sk);
}

// Wakes the exclusive sleepers too, since a state change may concern every one of them; the other
// default callbacks use the plain wake-up.
void sock_def_wakeup(sock* sk) {
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue))
        wake_up_interruptible_all(sk->sleep_queue);
}

void sock_def_readable(sock* sk, int) {
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue))
        wake_up_interruptible(sk->sleep_queue);
    sock_notify_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

void sock_def_error_report(sock* sk) {
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue))
        wake_up_interruptible(sk->sleep_queue);
    sock_notify_async(sk, SOCK_WAKE_IO, POLL_ERR);
}

void sock_def_write_space(sock* sk) {
    // Writers are woken once no more than half the limit is in use, which spares a wake-up for
    // each small buffer freed. With a limit of 65535, a charge of 32767 wakes them (65534) and
    // 32768 does not (65536).
    if (atomic_read(&sk->wmem_alloc) * 2 > sk->snd_limit) return;
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue))
        wake_up_interruptible(sk->sleep_queue);
    if (sock_has_space(sk)) sock_notify_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
}

void sock_def_destruct(sock* sk) {
    if (sk->protinfo.destruct_hook) kfree(sk->protinfo.destruct_hook);
}

// Sets the fields listed here and leaves the others alone, so the record should come zeroed from
// sk_alloc. The callbacks are defaults that a family may replace afterwards.
void sock_init_data(socket* s, sock* sk) {
    skb_queue_init(&sk->rcv_queue);
    skb_queue_init(&sk->write_queue);
    skb_queue_init(&sk->err_queue);
    init_timer(&sk->timer);
    sk->alloc_flags = gfp_kernel;
    sk->rcv_limit = sysctl_rmem_default;
    sk->snd_limit = sysctl_wmem_default;
    sk->state = TCP_CLOSE;
    sk->unlinked = 1;
    sk->socket = s;
    // The socket and the sock point at each other, and sleepers wait on the socket's queue.
    // Without a socket the queue is null, which the default callbacks test for.
    if (s) {
        sk->sock_type = u16(s->type);
        sk->sleep_queue = &s->wait;
        s->sk = sk;
    } else {
        sk->sleep_queue = nullptr;
    }
    // This first reference belongs to the creator; sklist_destroy_socket drops it at the end.
    sk->refs = 1;
    sk->on_state_change = sock_def_wakeup;
    sk->on_data_ready = sock_def_readable;
    sk->on_write_space = sock_def_write_space;
    sk->on_error_report = sock_def_error_report;
    sk->on_destruct = sock_def_destruct;
    sk->peer_cred = {0, -1, -1};
    sk->rcv_lowat = 1;
    // MAX_SCHEDULE_TIMEOUT stands for waiting without limit; get_timeout reports it to the user as
    // zero.
    sk->rcv_timeout = sk->snd_timeout = MAX_SCHEDULE_TIMEOUT;
}

void sock_wfree(sk_buff* skb) {
    sock* sk = skb->owner;
    // The charge is returned before the callback runs, because sock_def_write_space reads
    // wmem_alloc to decide whether to wake anyone.
    atomic_add(&sk->wmem_alloc, -int(skb->truesize_charge));
    if (!sk->uses_write_queue) sk->on_write_space(sk);
    // Must come last: this drops the reference held for the buffer, and the sock may be gone
    // afterwards.
    sock_unref(sk);
}

// No reference is dropped here, unlike in sock_wfree. The sock must outlive its receive charges,
// which is why sklist_destroy_socket waits for rmem_alloc to reach zero.
void sock_rfree(sk_buff* skb) {
    atomic_add(&skb->owner->rmem_alloc, -int(skb->truesize_charge));
}

sk_buff* sock_wmalloc(sock* sk, unsigned long size, int force, u32 flags) {
    // The test looks at what is charged already, not at the new size, so one buffer may carry the
    // total past the limit. With force set even that test is skipped.
    if (!force && atomic_read(&sk->wmem_alloc) >= sk->snd_limit) return nullptr;
    sk_buff* skb = alloc_skb(unsigned(size), flags);
    if (skb) skb_charge_send(skb, sk);
    return skb;
}

sk_buff* sock_rmalloc(sock* sk, unsigned long size, int force, u32 flags) {
    if (!force && atomic_read(&sk->rmem_alloc) >= sk->rcv_limit) return nullptr;
    sk_buff* skb = alloc_skb(unsigned(size), flags);
    if (skb) skb_charge_recv(skb, sk);
    return skb;
}

void* sock_kmalloc(sock* sk, int size, u32 flags) {
    // Bounding size first also keeps the sum in the next test from overflowing.
    if (size < 0 || size > sysctl_optmem_max) return nullptr;
    // Reaching the maximum counts as too much: with 10240 allowed and 10000 charged, 239 bytes
    // pass and 240 are refused.
    if (atomic_read(&sk->opt_mem) + size >= sysctl_optmem_max) return nullptr;
    // Charged first, so that a sleeping allocation cannot let others pass the limit.
    atomic_add(&sk->opt_mem, size);
    void* block = kmalloc(size_t(size), flags);
    if (!block) atomic_add(&sk->opt_mem, -size);
    return block;
}

// The size must be the one given to sock_kmalloc. Nothing checks it, and a different value leaves
// opt_mem wrong until sk_free reports it.
void sock_kfree_s(sock* sk, void* block, int size) {
    kfree(block);
    atomic_add(&sk->opt_mem, -size);
}

// Waits for send space, then builds a buffer with size linear bytes and paged_size bytes of page
// fragments. On failure it returns null with the reason in *error; on success *error is not
// written.
sk_buff* sock_alloc_send_pskb(sock* sk, unsigned long size, unsigned long paged_size,
                              int noblock, int* error) {
    long timeout = noblock ? 0 : sk->snd_timeout;
    int err;
    for (;;) {
        // A pending error comes before a shutdown, and both come before the space test, so they
        // are reported even when there is room. Both are looked at again after each sleep.
        err = sock_take_error(sk);
        if (err) goto failure;
        err = -EPIPE;
        if (sk->shutdown_mask & SEND_SHUTDOWN) goto failure;
        if (atomic_read(&sk->wmem_alloc) < sk->snd_limit) break;
        // Set before the non-blocking return as well, so that the sock is marked as short of space
        // when the caller gets -EAGAIN.
        socket_flags_set(sk, SOCK_ASYNC_NOSPACE | SOCK_NOSPACE);
        err = -EAGAIN;
        if (timeout <= 0) goto failure;
        if (current->signal_pending) {
            // A call without a time limit can simply be restarted after the signal. Restarting one
            // with a limit would begin its full timeout again, so it ends with -EINTR.
            err = timeout == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
            goto failure;
        }
        timeout = sock_wait_for_wmem(sk, timeout);
    }
    {
        sk_buff* skb = alloc_skb(unsigned(size), sk->alloc_flags);
        err = -ENOBUFS;
        if (!skb) goto failure;
        if (paged_size) {
            // Rounded up to whole pages. With 4096-byte pages, 5000 bytes take two pages, holding
            // 4096 and 904.
            unsigned pages = unsigned((paged_size + PAGE_SIZE - 1) / PAGE_SIZE);
            if (pages > MAX_SKB_FRAGS) {
                kfree_skb(skb);
                err = -EMSGSIZE;
                goto failure;
            }
            // Added before skb_charge_send, so that the sock is charged for the pages too.
            skb->truesize_charge += u32(paged_size);
            skb_shared_trailer* t = skb_trailer(skb);
            unsigned long left = paged_size;
            for (unsigned k = 0; k < pages; ++k) {
                page* p = alloc_page(sk->alloc_flags);
                if (!p) {
                    // The error is still -ENOBUFS from above. The sock has not been charged yet,
                    // so freeing the buffer is the whole clean-up.
                    kfree_skb(skb);
                    goto failure;
                }
                unsigned piece = left < PAGE_SIZE ? unsigned(left) : unsigned(PAGE_SIZE);
                t->frags[k] = {p, 0, u16(piece)};
                // Raised page by page, so after a failed allocation the count covers just the
                // slots that have been filled.
                t->frag_count = k + 1;
                left -= piece;
            }
        }
        skb_charge_send(skb, sk);
        return skb;
    }
failure:
    *error = err;
    return nullptr;
}

sk_buff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* error) {
    return sock_alloc_send_pskb(sk, size, 0, noblock, error);
}

int sock_queue_rcv(sock* sk, sk_buff* skb) {
    // Here the new buffer is counted in, and a total equal to the limit is refused. On this return
    // the buffer is neither queued nor freed.
    if (unsigned(atomic_read(&sk->rmem_alloc)) + skb->truesize_charge >= unsigned(sk->rcv_limit))
        return -ENOMEM;
    if (sk->filter) {
        int error = sock_apply_filter(skb, sk->filter);
        if (error) return error;
    }
    // The buffer may sit in the queue longer than the device exists, so the pointer must not stay
    // in it.
    skb->device = nullptr;
    // Charged before it is queued: a reader may take and free it as soon as it is on the queue,
    // and freeing gives the charge back.
    skb_charge_recv(skb, sk);
    skb_queue_append(&sk->rcv_queue, skb);
    if (!sk->dead) sk->on_data_ready(sk, int(skb->length));
    return 0;
}

// Entered with bottom halves off and the lock seen in use, and left in the same state with users
// at zero. The caller then marks the lock as its own before turning bottom halves on.
void __lock_sock(sock* sk) {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue_exclusive(&sk->user_lock.waiters, &wait);
    for (;;) {
        // Set while bottom halves are still off, so a wake-up that arrives once they are on is not
        // lost. The sleep ignores signals, so the call cannot fail.
        set_current_state(TASK_UNINTERRUPTIBLE);
        local_bh_enable();
        schedule();
        local_bh_disable();
        // Someone else may have taken the lock between the wake-up and this test; then the task
        // sleeps again.
        if (!sk->user_lock.users) break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&sk->user_lock.waiters, &wait);
}

void __release_sock(sock* sk) {
    sk_buff* skb = sk->backlog_head;
    do {
        // The whole chain is detached first, so the handlers can run with bottom halves on.
        // Buffers that arrive meanwhile start a new chain, which the next round takes; this keeps
        // the order of arrival.
        sk->backlog_head = sk->backlog_tail = nullptr;
        local_bh_enable();
        while (skb) {
            // Read before the call, because the handler takes over the buffer and may free it.
            sk_buff* next = skb->next;
            skb->next = nullptr;
            sk->on_backlog_rcv(sk, skb);
            skb = next;
        }
        local_bh_disable();
        skb = sk->backlog_head;
    } while (skb);
}

void sklist_insert_socket(sock** list, sock* sk) {
    local_bh_disable();
    sk->hash_next = *list;
    *list = sk;
    // The list holds its own reference; sklist_remove_socket drops it.
    sock_ref(sk);
    local_bh_enable();
}

void sklist_remove_socket(sock** list, sock* sk) {
    local_bh_disable();
    // Walking the links rather than the socks lets the head be unlinked like any other entry. A
    // sock that is not found loses no reference.
    for (sock** link = list; *link; link = &(*link)->hash_next) {
        if (*link != sk) continue;
        *link = sk->hash_next;
        local_bh_enable();
        sock_unref(sk);
        return;
    }
    local_bh_enable();
}

// Unlinks the sock, frees what is queued, and drops the last owner's reference once no buffer is
// charged and the sock is dead. Otherwise the timer repeats the attempt every 1000 ticks, and the
// reference stays until one succeeds.
void sklist_destroy_socket(sock** list, sock* sk) {
    if (list) sklist_remove_socket(list, sk);
    skb_queue_drain(&sk->rcv_queue);
    if (!atomic_read(&sk->wmem_alloc) && !atomic_read(&sk->rmem_alloc) && sk->dead) {
        sock_unref(sk);
        return;
    }
    // Buffers still in flight hold charges on the sock: try again later.
    init_timer(&sk->timer);
    sk->timer.expires = jiffies + 1000;
    sk->timer.function = sklist_destroy_timer;
    sk->timer.data = reinterpret_cast<unsigned long>(sk);
    add_timer(&sk->timer);
}

long sock_owner_fcntl(socket* s, unsigned int cmd, unsigned long arg) {
    sock* sk = s->sk;
    switch (cmd) {
    case F_SETOWN: {
        int owner = int(arg);
        // A positive owner is a process and a negative one a process group. A task in group 300
        // may set its own pid or -300; other targets need CAP_KILL.
        if (current->pid != owner && current->process_group != -owner && !capable(CAP_KILL))
            return -EPERM;
        sk->sig_owner = owner;
        return 0;
    }
    case F_GETOWN:
        return sk->sig_owner;
    default:
        return -EINVAL;
    }
}

// ---- Stubs for the operations a family does not support ----

int sock_no_release(socket*) { return 0; }
// These stubs let a family fill its operation table completely, so callers need no null test for
// operations the family lacks.
int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int*, int) { return -EOPNOTSUPP; }
unsigned int sock_no_poll(file*, socket*, poll_wait_table*) { return 0; }
int sock_no_ioctl(socket*, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, char*, int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, char*, int*) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket*, msghdr*, int, scm_cookie*) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket*, msghdr*, int, int, scm_cookie*) { return -EOPNOTSUPP; }
int sock_no_mmap(file*, socket*, vm_area_struct*) { return -ENODEV; }

// Sends a page through the ordinary sendmsg path for families without a page operation of their
// own. The result may be an error or a count below size.
ssize_t sock_no_sendpage(socket* s, page* p, int offset, size_t size, int flags) {
    msghdr m;
    iovec entry;
    sock_single_msg(&m, &entry, static_cast<u8*>(page_address(p)) + offset, size);
    m.msg_flags = u32(flags);
    unsigned long saved = current->thread.address_limit;
    current->thread.address_limit = 0;  // the page is kernel memory
    int result = sock_sendmsg(s, &m, int(size));
    // Put back whatever the result, since the limit belongs to the task and would otherwise stay
    // lifted for its later calls.
    current->thread.address_limit = saved;
    return result;
}

}  // extern "C"
