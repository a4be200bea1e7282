// The TCP socket calls: sending, receiving, close, shutdown, disconnect, accept and the
// level-6 options, with the records and numbers they share with user space.
#pragma once
#include <tavek/tcp.h>
#include <tavek/net.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/abi/tcp.h>

constexpr int SOL_TCP = 6;

// Level-6 options.
enum : int {
    TCP_NODELAY = 1,
    TCP_MAXSEG = 2,
    TCP_CORK = 3,
    TCP_KEEPIDLE = 4,
    TCP_KEEPINTVL = 5,
    TCP_KEEPCNT = 6,
    TCP_SYNCNT = 7,
    TCP_LINGER2 = 8,
    TCP_DEFER_ACCEPT = 9,
    TCP_WINDOW_CLAMP = 10,
    TCP_INFO = 11,
    TCP_QUICKACK = 12,
};

// What an in-kernel reader of a stream is handed: the bytes it still wants (it lowers the
// count itself) and whatever its owner keeps beside them.
struct tcp_read_descriptor {
    size_t count;
    void* owner_data;
    int error;
};
// Consumes up to `length` bytes of the buffer from `offset`; the bytes it used.
using tcp_reader = int (*)(tcp_read_descriptor* desc, sk_buff* skb, unsigned offset, size_t length);

// A signal ends a wait with a restart when the wait had no time limit.
inline int tcp_signal_errno(long timeout) {
    return timeout == MAX_SCHEDULE_TIMEOUT ? -ERESTART_IF_ALLOWED : -EINTR;
}

extern "C" {
extern sock_prot tcp_prot;

// Sending.
int tcp_sendmsg(sock* sk, msghdr* m, int size);
ssize_t tcp_sendpage(socket* s, page* p, int offset, size_t size, int flags);
ssize_t tcp_send_pages(sock* sk, page** pages, int offset, size_t size, int flags);
int tcp_wait_connected(sock* sk, u32 flags, long* timeout);
int tcp_wait_send_space(sock* sk, long* timeout);
int tcp_send_error(sock* sk, u32 flags, int error);

// Receiving.
int tcp_recvmsg(sock* sk, msghdr* m, int length, int nonblock, int flags, int* address_length);
int tcp_read_sock(sock* sk, tcp_read_descriptor* desc, tcp_reader reader);
int tcp_read_urgent_byte(sock* sk, long timeout, msghdr* m, int length, int flags, int* address_length);
void tcp_read_done(sock* sk, int copied);
long tcp_wait_for_data(sock* sk, long timeout);
void tcp_run_prequeue(sock* sk);

// Close, shutdown, accept.
void tcp_close(sock* sk, long timeout);
void tcp_shutdown(sock* sk, int how);
int tcp_close_step(sock* sk);
sock* tcp_accept(sock* sk, int flags, int* error);
int tcp_wait_accept(sock* sk, long timeout);

// Level-6 options; other levels go to the family's option calls.
int tcp_setsockopt(sock* sk, int level, int name, char* value, int length);
int tcp_getsockopt(sock* sk, int level, int name, char* value, int* length);
// Fills the 92-byte record for the sock as it stands at `now`.
void tcp_fill_conn_info(sock* sk, tcp_conn_info* record, u32 now);
}
