// The protocol side of a socket: queues and their byte accounting, the user lock and its
// backlog, the callbacks that wake the socket's users, and the generic level-1 options.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <tavek/timer.h>
#include <tavek/skbuff.h>
#include <tavek/net.h>
#include <tavek/interrupt.h>

struct dst_cache_entry;
struct sock_prot;
struct sock_filter_prog;

// sock.state
enum : u8 {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT,
    TCP_SYN_RECV,
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_TIME_WAIT,
    TCP_CLOSE,
    TCP_CLOSE_WAIT,
    TCP_LAST_ACK,
    TCP_LISTEN,
    TCP_CLOSING,
};

// sock.shutdown_mask
enum : u8 { RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2, SHUTDOWN_MASK = 3 };

// sock.user_set
enum : u8 {
    SOCK_SNDBUF_LOCK = 1,
    SOCK_RCVBUF_LOCK = 2,
    SOCK_BINDADDR_LOCK = 4,
    SOCK_BINDPORT_LOCK = 8,
};

// Level 1 (SOL_SOCKET) options.
constexpr int SOL_SOCKET = 1;
enum : int {
    SO_DEBUG = 1,
    SO_REUSEADDR = 2,
    SO_TYPE = 3,
    SO_ERROR = 4,
    SO_DONTROUTE = 5,
    SO_BROADCAST = 6,
    SO_SNDBUF = 7,
    SO_RCVBUF = 8,
    SO_KEEPALIVE = 9,
    SO_OOBINLINE = 10,
    SO_NO_CHECK = 11,
    SO_PRIORITY = 12,
    SO_LINGER = 13,
    SO_BSDCOMPAT = 14,
    SO_RCVLOWAT = 16,
    SO_SNDLOWAT = 17,
    SO_RCVTIMEO = 18,
    SO_SNDTIMEO = 19,
    SO_PASSCRED = 20,
    SO_PEERCRED = 21,
    SO_BINDTODEVICE = 25,
    SO_ATTACH_FILTER = 26,
    SO_DETACH_FILTER = 27,
    SO_PEERNAME = 28,
    SO_TIMESTAMP = 29,
    SO_ACCEPTCONN = 30,
};

// Room for the family's and the transport's own state inside every sock.
constexpr size_t SOCK_PROTINFO_SIZE = 160;
constexpr size_t SOCK_TRANSPORT_SIZE = 16;

struct sock_user_lock {
    u32 lock;  // layout only on one processor
    int users;
    wait_queue_head waiters;
};

struct sock {
    u32 peer_addr;
    u32 bound_addr;
    u16 peer_port;
    u16 num;
    s32 bound_ifindex;
    sock* hash_next;
    sock** pprev;
    sock* port_next;
    sock** port_pprev;
    u8 state;
    u8 unlinked;
    u16 src_port;
    u16 family;
    u8 reuse_addr;
    u8 shutdown_mask;
    int refs;  // atomic
    sock_user_lock user_lock;
    int rcv_limit;
    wait_queue_head* sleep_queue;
    dst_cache_entry* dst_cached;
    int rmem_alloc;  // atomic
    sk_buff_queue rcv_queue;
    int wmem_alloc;  // atomic
    sk_buff_queue write_queue;
    int opt_mem;  // atomic
    int wmem_queued;
    int forward_alloc;
    u32 saddr;
    u32 alloc_flags;
    int snd_limit;
    sock* prev;
    u8 dead;
    u8 done;
    u8 oob_inline;
    u8 keepalive;
    u8 linger_on;
    u8 destroying;
    u8 no_csum;
    u8 broadcast;
    u8 bsd_compat;
    u8 debug;
    u8 want_stamp;
    u8 uses_write_queue;
    u8 user_set;
    s32 route_features;
    s32 sig_owner;
    u32 linger_ticks;
    s32 hash_slot;
    sock* peer_sock;
    sk_buff* backlog_head;
    sk_buff* backlog_tail;
    sk_buff_queue err_queue;
    sock_prot* prot_ops;
    union {
        u8 bytes[SOCK_TRANSPORT_SIZE];
        void* pointer;
    } transport_area;
    s32 error;
    s32 soft_error;
    u16 ack_backlog;
    u16 max_backlog;
    u32 priority;
    u16 sock_type;
    u8 local_route;
    u8 proto;
    ucred peer_cred;
    s32 rcv_lowat;
    s32 rcv_timeout;
    s32 snd_timeout;
    sock_filter_prog* filter;
    union {
        u8 bytes[SOCK_PROTINFO_SIZE];
        void* destruct_hook;
    } protinfo;
    kernel_timer timer;
    u32 last_stamp[2];
    struct socket* socket;
    void* user_data;
    void (*on_state_change)(sock* sk);
    void (*on_data_ready)(sock* sk, int bytes);
    void (*on_write_space)(sock* sk);
    void (*on_error_report)(sock* sk);
    int (*on_backlog_rcv)(sock* sk, sk_buff* skb);
    void (*on_destruct)(sock* sk);
};

// A family's view of its share of the sock.
template <typename T> inline T* sock_protinfo(sock* sk) {
    static_assert(sizeof(T) <= SOCK_PROTINFO_SIZE, "the family area is full");
    return reinterpret_cast<T*>(sk->protinfo.bytes);
}

// The net.core limits, in bytes.
extern "C" {
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;

sock* sk_alloc(int family, u32 flags, int zero);
void sk_free(sock* sk);
void sock_init_data(struct socket* s, sock* sk);
int sock_setsockopt(struct socket* s, int level, int name, char* value, int length);
int sock_getsockopt(struct socket* s, int level, int name, char* value, int* length);
sk_buff* sock_wmalloc(sock* sk, unsigned long size, int force, u32 flags);
sk_buff* sock_rmalloc(sock* sk, unsigned long size, int force, u32 flags);
void sock_wfree(sk_buff* skb);
void sock_rfree(sk_buff* skb);
void* sock_kmalloc(sock* sk, int size, u32 flags);
void sock_kfree_s(sock* sk, void* block, int size);
sk_buff* sock_alloc_send_pskb(sock* sk, unsigned long size, unsigned long paged_size,
                              int noblock, int* error);
sk_buff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* error);
void __lock_sock(sock* sk);
void __release_sock(sock* sk);
void sklist_insert_socket(sock** list, sock* sk);
void sklist_remove_socket(sock** list, sock* sk);
void sklist_destroy_socket(sock** list, sock* sk);
long sock_owner_fcntl(struct socket* s, unsigned int cmd, unsigned long arg);
// Wakes the sleepers of a sock whose receive side or state changed: the default callbacks.
void sock_def_wakeup(sock* sk);
void sock_def_readable(sock* sk, int bytes);
void sock_def_error_report(sock* sk);
void sock_def_write_space(sock* sk);
void sock_def_destruct(sock* sk);

int sock_no_release(struct socket*);
int sock_no_bind(struct socket*, sockaddr*, int);
int sock_no_connect(struct socket*, sockaddr*, int, int);
int sock_no_socketpair(struct socket*, struct socket*);
int sock_no_accept(struct socket*, struct socket*, int);
int sock_no_getname(struct socket*, sockaddr*, int*, int);
unsigned int sock_no_poll(file*, struct socket*, poll_wait_table*);
int sock_no_ioctl(struct socket*, unsigned int, unsigned long);
int sock_no_listen(struct socket*, int);
int sock_no_shutdown(struct socket*, int);
int sock_no_setsockopt(struct socket*, int, int, char*, int);
int sock_no_getsockopt(struct socket*, int, int, char*, int*);
int sock_no_sendmsg(struct socket*, msghdr*, int, scm_cookie*);
int sock_no_recvmsg(struct socket*, msghdr*, int, int, scm_cookie*);
int sock_no_mmap(file*, struct socket*, vm_area_struct*);
ssize_t sock_no_sendpage(struct socket* s, page* p, int offset, size_t size, int flags);

// Datagram helpers.
sk_buff* skb_recv_datagram(sock* sk, unsigned flags, int noblock, int* error);
void skb_free_datagram(sock* sk, sk_buff* skb);
int skb_copy_datagram(const sk_buff* skb, int offset, char* to, int size);
int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int length);
int skb_copy_and_csum_datagram_iovec(const sk_buff* skb, int header_length, iovec* to);
// Waits for a packet on an empty receive queue: 0 to look again, else the error to report
// (1 for a receive side shut down, reported as end of file).
int wait_for_packet(sock* sk, int* error, long* timeout);

// The owner (0x8901-0x8904) and time-stamp (0x8906) ioctls; -ENOIOCTLCMD for any other.
int sock_owner_stamp_ioctl(sock* sk, unsigned cmd, void* user);

// Charges a received buffer and queues it, or refuses it with -ENOMEM or the filter's -EPERM.
int sock_queue_rcv(sock* sk, sk_buff* skb);

// Named by the socket layer, built with IPv4 and TCP.
void tcp_switch_keepalive(sock* sk, int on);
}

// ---- Inline operations every family uses ----

inline void sock_ref(sock* sk) { __atomic_add_fetch(&sk->refs, 1, __ATOMIC_RELAXED); }
inline void sock_unref(sock* sk) {
    if (__atomic_sub_fetch(&sk->refs, 1, __ATOMIC_ACQ_REL) == 0) sk_free(sk);
}

inline void sock_lock_user(sock* sk) {
    local_bh_disable();
    if (sk->user_lock.users) __lock_sock(sk);
    sk->user_lock.users = 1;
    local_bh_enable();
}

inline void sock_unlock_user(sock* sk) {
    local_bh_disable();
    if (sk->backlog_tail) __release_sock(sk);
    sk->user_lock.users = 0;
    if (waitqueue_active(&sk->user_lock.waiters)) wake_up(&sk->user_lock.waiters);
    local_bh_enable();
}

// Protocol input, bottom halves held off, while a process owns the sock.
inline void sock_backlog_add(sock* sk, sk_buff* skb) {
    skb->next = nullptr;
    if (!sk->backlog_tail)
        sk->backlog_head = skb;
    else
        sk->backlog_tail->next = skb;
    sk->backlog_tail = skb;
}

inline int sock_take_error(sock* sk) {
    return -__atomic_exchange_n(&sk->error, 0, __ATOMIC_ACQ_REL);
}

inline void skb_charge_send(sk_buff* skb, sock* sk) {
    sock_ref(sk);
    skb->owner = sk;
    skb->destructor = sock_wfree;
    __atomic_add_fetch(&sk->wmem_alloc, int(skb->truesize_charge), __ATOMIC_RELAXED);
}

inline void skb_charge_recv(sk_buff* skb, sock* sk) {
    skb->owner = sk;
    skb->destructor = sock_rfree;
    __atomic_add_fetch(&sk->rmem_alloc, int(skb->truesize_charge), __ATOMIC_RELAXED);
}

inline bool sock_has_space(const sock* sk) { return sk->wmem_alloc < sk->snd_limit / 2; }

inline void sock_notify_async(sock* sk, int kind, int band) {
    if (sk->socket && sk->socket->async_list) sock_wake_async(sk->socket, kind, band);
}

inline void sock_detach(sock* sk) {
    sk->dead = 1;
    sk->socket = nullptr;
    sk->sleep_queue = nullptr;
}

inline void sock_attach(sock* sk, struct socket* parent) {
    sk->sleep_queue = &parent->wait;
    parent->sk = sk;
    sk->socket = parent;
}
