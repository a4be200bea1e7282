// The RPC server: a service record with its threads and their per-request context, the
// sockets it serves over UDP and TCP, and the authentication flavours it accepts.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/rpc_stats.h>
#include <tavek/rpc_xdr.h>

// Carries an RPC call from socket to reply. A service keeps its idle threads and ready sockets on
// two lists, and a thread takes a request through svc_recv and svc_process, then ends it with
// svc_send_reply or svc_drop. Arguments are read from argbuf and results written to resbuf as
// big-endian 32-bit words, with the inline helpers keeping position and length in step. Sockets
// are shared between threads and network callbacks, so their flags change only by atomic bit
// operations.
struct socket;
struct sock;
struct sk_buff;
struct svc_sock;

constexpr unsigned SVC_MAXGROUPS = 32;
constexpr unsigned SVC_DEFAULT_BUFSIZE = 4096;

struct svc_server {
    // Requests join this list through svc_request::idle_link, and sockets join ready_sockets
    // through svc_sock::ready_link.
    list_link idle_threads;
    list_link ready_sockets;
    svc_program* program;
    svc_stats* stats;
    u32 lock;
    unsigned nrthreads;
    unsigned bufsize;
    unsigned xdrsize;
    list_link permanent_sockets;
    list_link temporary_sockets;
    int temporary_count;
    const char* name;
};

struct svc_iovec {
    void* base;
    size_t length;
};

struct svc_msgbuf {
    u32* area;
    u32* base;
    // Counted in 32-bit words, unlike the server's bufsize: 4096 bytes make 1024 words.
    unsigned capacity;  // words
    u32* pos;
    unsigned len;       // words unread (arguments) or written (results)
    svc_iovec iov[5];
    unsigned nriov;
};

struct svc_cred {
    u32 flavor;
    u32 uid;
    u32 gid;
    u32 groups[SVC_MAXGROUPS];
};

struct svc_peer {
    u16 family;
    u16 port;  // network order
    u32 addr;  // network order
    u8 zero[8];
};
// 2 + 2 + 4 + 8 bytes, the size of an IPv4 socket address; the padding in zero keeps the layout
// interchangeable with one.
static_assert(sizeof(svc_peer) == 16);

enum : u32 { RQ_VERIFIER_SENT = 0x1, RQ_SECOND = 0x2, RQ_SECURE = 0x4 };

struct svc_request {
    list_link idle_link;
    svc_sock* rq_sock;
    svc_peer peer;
    int peerlen;
    svc_cred cred;
    svc_server* server;
    svc_procedure* procedure;
    sk_buff* skb;
    svc_msgbuf defbuf;
    svc_msgbuf argbuf;
    svc_msgbuf resbuf;
    u32 xid;
    u32 prog;
    u32 vers;
    u32 proc;
    int protocol;
    u32 flags;
    void* argp;
    void* resp;
    int reserved;
    void* client;
    wait_queue_head wait;
};

enum : u32 {
    SVCSOCK_BUSY = 0x01,
    SVCSOCK_CONN = 0x02,
    SVCSOCK_CLOSE = 0x04,
    SVCSOCK_DATA = 0x08,
    SVCSOCK_TEMP = 0x10,
    SVCSOCK_QUEUED = 0x20,
    SVCSOCK_DEAD = 0x40,
    SVCSOCK_RESIZE = 0x80,
};

struct svc_sock {
    list_link ready_link;
    // The single link for the server's permanent and temporary lists, so a socket can be on only
    // one of them at a time.
    list_link list_link_;
    socket* sk_sock;
    sock* sk_sk;
    svc_server* server;
    int inuse;
    u32 flags;  // atomic bit operations only
    int reserved;
    int (*recvfrom)(svc_request* rq);
    int (*sendto)(svc_request* rq);
    // These three match the signatures of the sock's on_state_change, on_data_ready and
    // on_write_space, and hold the callbacks that were there before the service's own.
    void (*old_state_change)(sock* sk);
    void (*old_data_ready)(sock* sk, int bytes);
    void (*old_write_space)(sock* sk);
    // A TCP record marker can arrive in pieces, so its bytes stay with the socket between
    // receives. It is big-endian with the top bit marking the last fragment: 80 00 00 64 is a
    // final fragment of 100 bytes.
    u8 reclen_bytes[4];
    unsigned tcplen;  // marker bytes read so far, 0-4
    long lastrecv;
};

using svc_thread_fn = int (*)(void* request);
using svc_flavor_handler = int (*)(svc_request* rq, u32* accept_status, u32* auth_status);

// Relaxed ordering makes the bit operations atomic but orders no other memory, so a flag alone
// does not publish data written before it.
inline bool svc_sock_test(const svc_sock* s, u32 bit) {
    return __atomic_load_n(&s->flags, __ATOMIC_RELAXED) & bit;
}
inline void svc_sock_set(svc_sock* s, u32 bit) { __atomic_or_fetch(&s->flags, bit, __ATOMIC_RELAXED); }
inline void svc_sock_clear(svc_sock* s, u32 bit) { __atomic_and_fetch(&s->flags, ~bit, __ATOMIC_RELAXED); }
// Returns the bit's old state, so of several callers racing for one event only one gets true. With
// flags 0x09, clearing SVCSOCK_DATA leaves 0x01 and returns true; a second call returns false.
inline bool svc_sock_test_and_clear(svc_sock* s, u32 bit) {
    return __atomic_fetch_and(&s->flags, ~bit, __ATOMIC_RELAXED) & bit;
}
// False means this caller set the bit and true that it was already set, so a claim on a bit
// succeeds on false.
inline bool svc_sock_test_and_set(svc_sock* s, u32 bit) {
    return __atomic_fetch_or(&s->flags, bit, __ATOMIC_RELAXED) & bit;
}

// The argument buffer's end: decoders must not read at or past it.
inline const u32* svc_arg_end(const svc_request* rq) { return rq->argbuf.pos + rq->argbuf.len; }
// Consumes n words of the arguments when they are there.
inline bool svc_getwords(svc_request* rq, unsigned n) {
    // A short buffer is left untouched. On success pos + len stays the same, so svc_arg_end does
    // not move: 10 words less 3 leaves 7, counted from 3 words further on. A caller that wants the
    // skipped words must save pos first.
    if (rq->argbuf.len < n) return false;
    rq->argbuf.pos += n;
    rq->argbuf.len -= n;
    return true;
}
// The caller must know that a word is left: at len 0 the unsigned count would wrap to 4294967295
// and later svc_getwords checks would pass.
inline u32 svc_getu32(svc_request* rq) {
    u32 v = be32_to_cpu(*rq->argbuf.pos++);
    rq->argbuf.len--;
    return v;
}
// Does not check for space; the caller makes sure that svc_res_room is at least 1 beforehand.
inline void svc_putu32(svc_request* rq, u32 v) {
    *rq->resbuf.pos++ = cpu_to_be32(v);
    rq->resbuf.len++;
}
// Room left in the reply, in words.
inline unsigned svc_res_room(const svc_request* rq) { return rq->resbuf.capacity - rq->resbuf.len; }

extern "C" {
// Indexed by flavour number, so only flavours 0 to 7 have a slot, and a number taken from a
// request needs a range check before use.
extern svc_flavor_handler svc_flavor_table[8];

svc_server* svc_create(svc_program* program, unsigned bufsize, unsigned xdrsize);
void svc_destroy(svc_server* server);
int svc_create_thread(svc_thread_fn fn, svc_server* server);
void svc_exit_thread(svc_request* rq);
int svc_register(svc_server* server, int protocol, u16 port);
int svc_process(svc_server* server, svc_request* rq);
int svc_authenticate(svc_request* rq, u32* accept_status, u32* auth_status);
int svc_flavor_register(u32 flavor, svc_flavor_handler handler);
void svc_flavor_unregister(u32 flavor);
int svc_flavor_null(svc_request* rq, u32* accept_status, u32* auth_status);
int svc_flavor_unix(svc_request* rq, u32* accept_status, u32* auth_status);

int svc_makesock(svc_server* server, int protocol, u16 port);
int svc_create_socket(svc_server* server, int protocol, const svc_peer* address);
svc_sock* svc_setup_socket(svc_server* server, socket* sock, int* error, int do_register);
void svc_delete_socket(svc_sock* svsk);
int svc_recv(svc_server* server, svc_request* rq, long timeout);
int svc_send_reply(svc_request* rq);
void svc_drop(svc_request* rq);
void svc_reserve(svc_request* rq, int space);
void svc_sock_release(svc_request* rq);
void svc_wake_up(svc_server* server);
void svc_sock_enqueue(svc_sock* svsk);
void svc_sock_mark_resize(svc_server* server);
}

// Debug classes of the server's lines in rpc_debug.
enum : u32 { RPCDBG_SVCAUTH = 0x0010, RPCDBG_SVCSOCK = 0x0100, RPCDBG_SVCDSP = 0x0200 };
