// Shared by the files of the Unix-domain family.
#pragma once
#include <tavek/af_unix.h>
#include <tavek/errno.h>
#include <tavek/sock.h>
#include <tavek/scm.h>

inline unix_sock_part* unix_part(sock* sk) { return sock_protinfo<unix_sock_part>(sk); }
inline unix_skb_parms* unix_cb(sk_buff* skb) {
    static_assert(sizeof(unix_skb_parms) <= sizeof(skb->control));
    return reinterpret_cast<unix_skb_parms*>(skb->control);
}

// The collector's marks in gc_link.
inline sock* unix_gc_orphan() { return reinterpret_cast<sock*>(-3L); }
inline sock* unix_gc_bottom() { return reinterpret_cast<sock*>(-1L); }

inline bool unix_our_peer(sock* sk, sock* other) { return other->peer_sock == sk; }
inline bool unix_may_send(sock* sk, sock* other) {
    return !other->peer_sock || unix_our_peer(sk, other);
}
// A wait ended by a signal: restart the call unless it had a time limit.
inline int unix_intr_errno(long timeo) {
    return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
}
inline bool unix_recvq_full(sock* sk) { return skb_queue_len(&sk->rcv_queue) > sk->max_backlog; }

// Table and life of socks.
void unix_table_init();
sock* unix_create_sock(struct socket* sock);
void unix_drop_sock(sock* sk, bool embryo);
void unix_insert_chain(sock** chain, sock* sk);
void unix_remove_chain(sock* sk);
void unix_move_chain(sock* sk, sock** chain);
void unix_release_name(unix_bound_name* name);

// Names.
int unix_check_addr(sockaddr_un* addr, int len, unsigned* hash);
int unix_autobind(struct socket* sock);
// The address check of a connect; a socket that passes credentials gets a name first.
int unix_connect_addr(struct socket* so, sockaddr_un* addr, int len, unsigned* hash);
// Whether a sock of the type holds the name; the automatic-name search asks it.
using unix_name_taken = bool (*)(const sockaddr_un* name, int len, int type, unsigned hash);
int unix_autobind_search(sockaddr_un* name, int type, unsigned* hash, u32* counter,
                         unix_name_taken taken);
int unix_bind(struct socket* sock, sockaddr* uaddr, int len);
sock* unix_find_other(sockaddr_un* addr, int len, int type, unsigned hash, int* error);
void unix_copy_name(msghdr* msg, sock* sk);
int unix_getname(struct socket* sock, sockaddr* uaddr, int* len, int peer);

// Waits and the common operations.
long unix_wait_for_peer(sock* other, long timeo);
void unix_write_space(sock* sk);
void unix_dgram_disconnected(sock* sk, sock* old_peer);
int unix_socketpair(struct socket* a, struct socket* b);
int unix_shutdown(struct socket* sock, int how);
int unix_ioctl(struct socket* sock, unsigned int cmd, unsigned long arg);
int unix_release(struct socket* sock);

// Passed files on a buffer.
void unix_attach_fds(scm_cookie* scm, sk_buff* skb);
void unix_detach_fds(scm_cookie* scm, sk_buff* skb);
void unix_put_creds(sk_buff* skb, const scm_cookie* scm);

extern const socket_ops unix_stream_socket_ops;
extern const socket_ops unix_datagram_socket_ops;

int unix_stream_connect(struct socket* sock, sockaddr* uaddr, int len, int flags);
int unix_accept(struct socket* sock, struct socket* newsock, int flags);
int unix_listen(struct socket* sock, int backlog);
unsigned int unix_poll(file* f, struct socket* sock, poll_wait_table* wait);
int unix_stream_sendmsg(struct socket* sock, msghdr* msg, int len, scm_cookie* scm);
int unix_stream_recvmsg(struct socket* sock, msghdr* msg, int size, int flags, scm_cookie* scm);
int unix_dgram_connect(struct socket* sock, sockaddr* uaddr, int len, int flags);
int unix_dgram_sendmsg(struct socket* sock, msghdr* msg, int len, scm_cookie* scm);
int unix_dgram_recvmsg(struct socket* sock, msghdr* msg, int size, int flags, scm_cookie* scm);

// The collector's lock, only ever tried.
bool unix_gc_trylock();
void unix_gc_unlock();
