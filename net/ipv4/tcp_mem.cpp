// TCP's share of memory, the readiness that poll reports, writer wake-ups, the ioctls and the
// start and end of listening.
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/poll.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/uaccess.h>
#include <tavek/interrupt.h>

extern "C" {
constinit int tcp_pages_allocated = 0;
constinit int tcp_memory_pressure_on = 0;
constinit int tcp_sockets_allocated = 0;
constinit int tcp_orphan_total = 0;
}

void tcp_note_memory_pressure() {
    if (!tcp_memory_pressure_on) {
        NET_INC_STATS(TCPMemoryPressures);
        tcp_memory_pressure_on = 1;
    }
}

void tcp_shrink_send_limit(sock* sk) {
    if (sk->user_set & SOCK_SNDBUF_LOCK) return;
    int limit = sk->snd_limit < sk->wmem_queued / 2 ? sk->snd_limit : sk->wmem_queued / 2;
    sk->snd_limit = limit > 2048 ? limit : 2048;
}

static int pages_of(int bytes) { return (bytes + TCP_MEM_QUANTUM - 1) / TCP_MEM_QUANTUM; }

int tcp_memory_grant(sock* sk, int size, int kind) {
    int pages = pages_of(size);
    sk->forward_alloc += pages * TCP_MEM_QUANTUM;
    int count = __atomic_add_fetch(&tcp_pages_allocated, pages, __ATOMIC_SEQ_CST);

    if (count < sysctl_tcp_mem[0]) {
        tcp_memory_pressure_on = 0;
        return 1;
    }
    if (count > sysctl_tcp_mem[2]) {
        tcp_note_memory_pressure();
    } else {
        if (count > sysctl_tcp_mem[1]) tcp_note_memory_pressure();
        if (kind == 1 ? sk->rmem_alloc < sysctl_tcp_rmem[0] : sk->wmem_queued < sysctl_tcp_wmem[0])
            return 1;
        int held = pages_of(sk->wmem_queued + sk->rmem_alloc + sk->forward_alloc);
        if (!tcp_memory_pressure_on || sysctl_tcp_mem[2] > tcp_sockets_allocated * held) return 1;
    }
    if (kind == 0) {
        tcp_shrink_send_limit(sk);
        if (sk->wmem_queued + size >= sk->snd_limit) return 1;
    }
    sk->forward_alloc -= pages * TCP_MEM_QUANTUM;
    __atomic_sub_fetch(&tcp_pages_allocated, pages, __ATOMIC_SEQ_CST);
    return 0;
}

void __tcp_mem_reclaim(sock* sk) {
    if (sk->forward_alloc < TCP_MEM_QUANTUM) return;
    int count = __atomic_sub_fetch(&tcp_pages_allocated, sk->forward_alloc / TCP_MEM_QUANTUM,
                                   __ATOMIC_SEQ_CST);
    sk->forward_alloc %= TCP_MEM_QUANTUM;
    if (tcp_memory_pressure_on && count < sysctl_tcp_mem[0]) tcp_memory_pressure_on = 0;
}

void tcp_receive_uncharge(sk_buff* skb) {
    sock* sk = skb->owner;
    sk->rmem_alloc -= int(skb->truesize_charge);
    sk->forward_alloc += int(skb->truesize_charge);
}

static bool write_room(const sock* sk) { return sk->snd_limit - sk->wmem_queued >= sk->wmem_queued / 2; }

unsigned tcp_poll(file* f, socket* s, poll_wait_table* table) {
    sock* sk = s->sk;
    tcp_conn* tp = tcp_sk(sk);
    if (sk->sleep_queue && table) poll_wait(f, sk->sleep_queue, table);
    if (sk->state == TCP_LISTEN) return tp->accept_head ? POLLIN | POLLRDNORM : 0;

    unsigned mask = 0;
    if (sk->error) mask |= POLLERR;
    if (sk->shutdown_mask == SHUTDOWN_MASK || sk->state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->shutdown_mask & RCV_SHUTDOWN) mask |= POLLIN | POLLRDNORM;
    if (sk->state != TCP_SYN_SENT && sk->state != TCP_SYN_RECV) {
        bool only_urgent = tp->urgent_seq == tp->copied_seq && tp->rcv_nxt == tp->copied_seq + 1 &&
                           !sk->oob_inline && tp->urgent_state;
        if (tp->rcv_nxt != tp->copied_seq && !only_urgent) mask |= POLLIN | POLLRDNORM;
        if (!(sk->shutdown_mask & SEND_SHUTDOWN)) {
            if (write_room(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                s->sflags |= SOCK_ASYNC_NOSPACE | SOCK_NOSPACE;
                if (write_room(sk)) mask |= POLLOUT | POLLWRNORM;
            }
        }
        if (tp->urgent_state & TCP_URG_VALID) mask |= POLLPRI;
    }
    return mask;
}

void tcp_write_space(sock* sk) {
    socket* s = sk->socket;
    if (!write_room(sk) || !s) return;
    s->sflags &= ~SOCK_NOSPACE;
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) wake_up_interruptible(sk->sleep_queue);
    if (s->async_list && !(sk->shutdown_mask & SEND_SHUTDOWN)) sock_wake_async(s, SOCK_WAKE_SPACE, 0x20002);
}

static bool last_carries_fin(sock* sk) {
    sk_buff* last = skb_queue_last(&sk->rcv_queue);
    return last && (reinterpret_cast<tcp_header*>(last->transport_hdr)->flags & TCPF_FIN);
}

int tcp_ioctl(sock* sk, unsigned command, unsigned long argument) {
    tcp_conn* tp = tcp_sk(sk);
    int answer;
    switch (command) {
    case TCP_IOC_INQ:
        if (sk->state == TCP_LISTEN) return -EINVAL;
        sock_lock_user(sk);
        if (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV) {
            answer = 0;
        } else if (tp->urgent_state && !sk->oob_inline && !before(tp->urgent_seq, tp->copied_seq) &&
                   before(tp->urgent_seq, tp->rcv_nxt)) {
            answer = int(tp->urgent_seq - tp->copied_seq);
        } else {
            answer = int(tp->rcv_nxt - tp->copied_seq);
            if (answer && last_carries_fin(sk)) answer--;
        }
        sock_unlock_user(sk);
        break;
    case TCP_IOC_ATMARK:
        answer = tp->urgent_state && tp->urgent_seq == tp->copied_seq;
        break;
    case TCP_IOC_OUTQ:
        if (sk->state == TCP_LISTEN) return -EINVAL;
        if (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV)
            answer = 0;
        else
            answer = int(tp->queued_end_seq - tp->snd_una);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return user_write_value(answer, reinterpret_cast<int*>(argument)) ? -EFAULT : 0;
}

int tcp_begin_listening(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    sk->max_backlog = 0;
    sk->ack_backlog = 0;
    tp->accept_head = tp->accept_tail = nullptr;
    memset(&tp->delack, 0, sizeof(tp->delack));

    auto* lopt = static_cast<listen_state*>(kmalloc(sizeof(listen_state), gfp_kernel));
    if (!lopt) return -ENOMEM;
    memset(lopt, 0, sizeof(*lopt));
    for (lopt->queue_log = 6; (1ll << lopt->queue_log) < sysctl_tcp_max_syn_backlog; lopt->queue_log++) {
    }
    local_bh_disable();
    tp->listen_table = lopt;
    local_bh_enable();
    sk->state = TCP_LISTEN;
    if (!tcp_bind_port(sk, sk->num)) {
        sk->src_port = sk->num;
        dst_release(sk->dst_cached);
        sk->dst_cached = nullptr;
        tcp_sock_hash(sk);
        return 0;
    }
    sk->state = TCP_CLOSE;
    local_bh_disable();
    tp->listen_table = nullptr;
    local_bh_enable();
    kfree(lopt);
    return -EADDRINUSE;
}

void tcp_end_listening(sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    tcp_delete_keepalive_timer(sk);
    local_bh_disable();
    listen_state* lopt = tp->listen_table;
    tp->listen_table = nullptr;
    tcp_open_request* acc = tp->accept_head;
    tp->accept_head = tp->accept_tail = nullptr;
    local_bh_enable();

    if (lopt) {
        if (lopt->qlen) {
            for (int i = 0; i < TCP_SYNQ_HSIZE; i++) {
                while (tcp_open_request* req = lopt->request_hash[i]) {
                    lopt->request_hash[i] = req->next;
                    lopt->qlen--;
                    tcp_openreq_release(req);
                }
            }
        }
        if (lopt->qlen != 0) printk("KERNEL: assertion (lopt->qlen == 0) failed at tcp(%d)\n", __LINE__);
        kfree(lopt);
    }
    while (tcp_open_request* req = acc) {
        acc = req->next;
        sock* child = req->child;
        local_bh_disable();
        if (child->user_lock.users)
            printk("KERNEL: assertion (child->lock.users==0) failed at tcp(%d)\n", __LINE__);
        sock_ref(child);
        tcp_disconnect(child, 2048);
        sock_detach(child);
        tcp_orphan_total++;
        tcp_destroy_sock(child);
        local_bh_enable();
        sock_unref(child);
        sk->ack_backlog--;
        tcp_openreq_release(req);
    }
    if (sk->ack_backlog != 0) printk("KERNEL: assertion (sk->ack_backlog == 0) failed at tcp(%d)\n", __LINE__);
}
