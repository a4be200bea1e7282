// An RPC transport: one kernel UDP or TCP socket to one server, sixteen request slots with
// their XIDs, the retransmission timeouts, the UDP congestion window and the write lock.
#pragma once
#include <tavek/types.h>
#include <tavek/rpc_xdr.h>
#include <tavek/rpc_sched.h>
#include <tavek/ip.h>

struct socket;
struct sock;
struct rpc_xprt;

struct rpc_timeout_set {
    unsigned long to_current;
    unsigned long to_initial;
    unsigned long to_max;
    unsigned long to_step;
    unsigned long to_reserve_wait;
    s16 to_tries_left;
    u8 to_doubling;
};

struct rpc_request_slot {
    rpc_xprt* transport;
    rpc_timeout_set timeout;
    xdr_buf send_buf;
    xdr_buf recv_buf;
    rpc_task* task;
    u32 xid;
    rpc_request_slot* next_free;
    u8 congestion;
    int received;
    list_link recv_link;
    u32 bytes_sent;
    unsigned long transmit_time;
    u32 backoff;
    u32 resend;
};

constexpr int RPC_MAX_SLOTS = 16;
constexpr long RPC_CWND_SCALE = 256;
constexpr long RPC_MAX_CWND = RPC_CWND_SCALE * RPC_MAX_SLOTS;

// Record-reader flags (Part of the TCP receive path).
enum : u32 { XPRT_LAST_FRAG = 1, XPRT_COPY_RECM = 2, XPRT_COPY_XID = 4, XPRT_COPY_DATA = 8 };

struct rpc_inet_addr {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
static_assert(sizeof(rpc_inet_addr) == 16);

struct rpc_xprt {
    socket* sock_file;
    sock* inet;
    rpc_timeout_set timeout;
    rpc_inet_addr addr;
    int protocol;
    long congestion;
    long cwnd;
    unsigned rcvsize;
    unsigned sndsize;
    rpc_wait_queue sending;
    rpc_wait_queue resend;
    rpc_wait_queue pending;
    rpc_wait_queue backlog;
    rpc_request_slot* free_slots;
    rpc_request_slot slots[RPC_MAX_SLOTS];
    unsigned long sockstate;
    u8 shutting_down;
    u8 no_congestion_control;
    u8 stream;
    u32 tcp_recm;
    u32 tcp_xid;
    u32 tcp_reclen;
    u32 tcp_offset;
    u32 tcp_copied;
    u32 tcp_flags;
    rpc_task* snd_task;
    list_link recv;
    void (*old_data_ready)(sock*, int);
    void (*old_state_change)(sock*);
    void (*old_write_space)(sock*);
    void (*old_error_report)(sock*);
    wait_queue_head cong_wait;
};

// No reply any call asks for comes near this (a head of a few KB and at most 32 pages): a
// fragment that says it is longer is a broken stream, not a reply whose tail is dropped.
constexpr u32 RPC_MAX_TCP_FRAGMENT = 1u << 20;

enum : unsigned long { XPRT_CONNECTED = 1 };
inline bool xprt_connected(const rpc_xprt* x) { return __atomic_load_n(&x->sockstate, __ATOMIC_RELAXED) & XPRT_CONNECTED; }

struct rpc_rtt_state {
    unsigned long timeo;
    long srtt[5];
    long sdrtt[5];
    int ntimeouts;
};

extern "C" {
rpc_xprt* xprt_create_proto(int protocol, const rpc_inet_addr* addr, const rpc_timeout_set* to);
int xprt_destroy(rpc_xprt* xprt);
void xprt_set_timeout(rpc_timeout_set* to, unsigned retries, unsigned long increment);
socket* xprt_create_socket(int protocol, const rpc_timeout_set* to);
int xprt_reserve(rpc_task* task);
void xprt_release_slot(rpc_task* task);
void xprt_transmit(rpc_task* task);
// Gives the write lock back when the task holds it, and hands it to the next sender.
void xprt_release_write(rpc_xprt* xprt, rpc_task* task);
void xprt_reconnect(rpc_task* task);
int xprt_adjust_timeout(rpc_timeout_set* to);
void xprt_apply_bufsize(rpc_xprt* xprt);
void rpc_rtt_init(rpc_rtt_state* rtt, unsigned long timeo);
void rpc_rtt_update(rpc_rtt_state* rtt, unsigned timer, long measured);
unsigned long rpc_rtt_timeout(const rpc_rtt_state* rtt, unsigned timer);
// Shared with the receive path.
void xprt_update_cwnd(rpc_xprt* xprt, int result);
void xprt_release_cong(rpc_xprt* xprt, rpc_request_slot* slot);
void xprt_mark_disconnected(rpc_xprt* xprt);
rpc_request_slot* xprt_lookup_rqst(rpc_xprt* xprt, u32 xid);
void xprt_reply_arrived(rpc_xprt* xprt, rpc_request_slot* slot, int copied);
// The socket callbacks and the stream reader.
void udp_data_ready(sock* sk, int length);
void tcp_data_ready(sock* sk, int length);
void tcp_state_change(sock* sk);
void xprt_space_available(sock* sk);
void udp_error_report(sock* sk);
size_t xprt_copy_bits(xdr_skb_reader* reader, void* to, size_t length);
size_t xprt_copy_and_sum_bits(xdr_skb_reader* reader, void* to, size_t length);
int xprt_copy_datagram(xdr_buf* buf, sk_buff* skb);
// The seeded XID counter, for the tests.
extern u32 xprt_xid_counter;
}
