// TCP over IPv4: the tables that find a connection (bind buckets, the listening, established
// and TIME-WAIT chains), the local-port allocator, and the TIME-WAIT bucket that stands in
// for a closed connection in them.
#pragma once
#include <tavek/types.h>
#include <tavek/sock.h>
#include <tavek/wait.h>

// One local port in use.
struct tcp_bind_bucket {
    u16 port;
    // 1: every owner reuses and none listens; 0: owners must be scanned; -1: made by an
    // active open's search and shared by connections only.
    s16 fastreuse;
    tcp_bind_bucket* next;
    sock* owners;
    tcp_bind_bucket** pprev;
};
static_assert(sizeof(tcp_bind_bucket) == 16);

struct tcp_bind_chain {
    u32 lock;  // layout only on one processor
    tcp_bind_bucket* chain;
};

struct tcp_est_chain {
    sock* chain;
};

constexpr int TCP_LHTABLE_SIZE = 32;

struct tcp_hash_tables {
    tcp_est_chain* tcp_est_hash;  // 2 x ehash_size: the TIME-WAIT half follows
    tcp_bind_chain* tcp_port_hash;
    int bhash_size;
    int ehash_size;
    sock* tcp_listen_hash[TCP_LHTABLE_SIZE];
    alignas(32) int tcp_listen_users;
    wait_queue_head tcp_listen_wait;
};

// A connection in TIME-WAIT. The fields up to the substate lie as in a sock, so that the
// lookups treat both alike.
struct tcp_tw_bucket {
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
    u8 substate;
    u16 src_port;
    u16 family;
    u8 reuse_addr;
    u8 rcv_wscale;
    int refs;
    s32 hash_slot;
    u32 timeout;
    u32 rcv_nxt;
    u32 snd_nxt;
    u32 rcv_wnd;
    u32 ts_recent;
    s32 ts_recent_time;
    u32 death_time;
    tcp_bind_bucket* bind_bucket;
    tcp_tw_bucket* death_next;
    tcp_tw_bucket** death_pprev;
};
static_assert(sizeof(tcp_tw_bucket) == 88);
static_assert(__builtin_offsetof(tcp_tw_bucket, substate) == __builtin_offsetof(sock, unlinked));
static_assert(__builtin_offsetof(tcp_tw_bucket, port_pprev) == __builtin_offsetof(sock, port_pprev));
static_assert(__builtin_offsetof(tcp_tw_bucket, reuse_addr) == __builtin_offsetof(sock, reuse_addr));
static_assert(__builtin_offsetof(tcp_tw_bucket, src_port) == __builtin_offsetof(sock, src_port));

// A lookup's answer that is in TIME-WAIT is a bucket, not a sock.
inline tcp_tw_bucket* tcp_as_tw(sock* sk) { return reinterpret_cast<tcp_tw_bucket*>(sk); }
inline sock* tcp_tw_as_sock(tcp_tw_bucket* tw) { return reinterpret_cast<sock*>(tw); }

struct kmem_cache;

extern "C" {
extern tcp_hash_tables tcp_hashinfo;
extern int tcp_port_rover;
extern int sysctl_local_port_range[2];
extern int sysctl_tcp_max_tw_buckets;
extern int sysctl_tcp_max_orphans;
extern int tcp_tw_reuse;
extern kmem_cache* tcp_openreq_cachep;
extern kmem_cache* tcp_bucket_cachep;
extern kmem_cache* tcp_timewait_cachep;

void tcp_init();
// The TCP entries of net.ipv4 (and the local port range), entered once at boot.
struct sysctl_entry;
extern sysctl_entry* const ipv4_sysctl_table;
void tcp_sysctl_register();
// Registers the socket-diagnostics netlink protocol.
void tcpdiag_init();
tcp_bind_bucket* tcp_bucket_create(tcp_bind_chain* head, unsigned short port);
int tcp_bind_port(sock* sk, unsigned short port);
void __tcp_put_port(sock* sk);
void tcp_inherit_port(sock* listener, sock* child);
void tcp_listen_wlock();
void tcp_sock_hash(sock* sk);
void tcp_unhash(sock* sk);
sock* tcp_v4_lookup_listener(u32 daddr, unsigned short hnum, int dif);
sock* tcp_listener_best(sock* chain, u32 daddr, unsigned short hnum, int dif);
// Bottom halves held off by the caller; a reference is taken on what is found.
sock* __tcp_v4_lookup_established(u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif);
sock* __tcp_v4_lookup(u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif);
sock* tcp_sock_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
int tcp_connect_hash(sock* sk);
// Puts a sock at the head of its established chain; bottom halves held off by the caller.
void tcp_hash_established(sock* sk);
int tcp_connect_unique(sock* sk, u16 lport, tcp_tw_bucket** twp);
// The chain a connection with these four values lives on.
int tcp_hashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);

// The IPv4 side of one TCP sock.
struct tcp_af_ops;
struct tcp_header;
struct sockaddr;
extern const tcp_af_ops ipv4_specific;
extern int sysctl_tcp_tw_recycle;
extern int sysctl_ip_dynaddr;
int tcp_v4_connect(sock* sk, sockaddr* address, int length);
void tcp_v4_send_check(sock* sk, tcp_header* th, int length, sk_buff* skb);
int tcp_v4_rebuild_header(sock* sk);
int tcp_switch_saddr(sock* sk);
void tcp_sock_rehash(sock* sk);
void tcp_peer_sockaddr(sock* sk, void* address);
int tcp_v4_remember_stamp(sock* sk);
int tcp_tw_save_stamp(tcp_tw_bucket* tw);
int tcp_sock_setup(sock* sk);
int tcp_sock_teardown(sock* sk);
// The passive open: a SYN on a listener, and the child of a completed handshake.
struct tcp_open_request;
struct tcp_open_request_ops;
struct dst_cache_entry;
int tcp_v4_conn_request(sock* sk, sk_buff* skb);
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, tcp_open_request* req, dst_cache_entry* dst);
// The text of /proc/net/tcp.
int tcp_proc_info(char* buffer, char** start, long offset, int length);

// The receive entry and the replies sent without a sock.
struct socket;
struct socket_family;
struct inet_protocol;
struct listen_state;
extern inet_protocol tcp_protocol;
extern socket* tcp_reply_socket;
int tcp_receive(sk_buff* skb);
int tcp_v4_do_rcv(sock* sk, sk_buff* skb);
// 0, or -1 for a segment whose checksum is already known to be bad.
int tcp_csum_setup(sk_buff* skb);
void tcp_icmp_error(sk_buff* skb, u32 info);
void tcp_reply_reset(sk_buff* skb);
void tcp_reply_ack(sk_buff* skb, u32 seq, u32 ack, u32 window, u32 ts);
void tcp_tw_reply_ack(tcp_tw_bucket* tw, sk_buff* skb);
void tcp_openreq_reply_ack(sk_buff* skb, tcp_open_request* req);
void tcp_reply_socket_init(const socket_family* family);

// What a TIME-WAIT bucket makes of a segment.
enum : int { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
int tcp_timewait_state_process(tcp_tw_bucket* tw, sk_buff* skb, tcp_header* th, unsigned length);
// A segment on a listener: an open request's outcome, an established sock, the listener, or null.
sock* tcp_listen_demux(sock* sk, sk_buff* skb);
int tcp_child_process(sock* parent, sock* child, sk_buff* skb);
tcp_open_request* tcp_synq_find(listen_state* lopt, tcp_open_request*** prevp, u16 rport, u32 raddr,
                                u32 laddr);

// The passive open.
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_abort_on_overflow;
extern const tcp_open_request_ops tcp_openreq_ops_ipv4;
struct ip_options_record;
void tcp_synq_insert(sock* sk, tcp_open_request* req);
// The SYN's IP options turned round for the replies, or null.
ip_options_record* tcp_save_reply_options(sk_buff* skb);
// The route key's type of service for a listener's replies.
u8 tcp_listener_route_tos(sock* sk);
// A request with its child joins the tail of the listener's accept queue.
void tcp_accept_queue_append(sock* sk, tcp_open_request* req);
dst_cache_entry* tcp_openreq_route(sock* sk, tcp_open_request* req);
int tcp_openreq_send_synack(sock* sk, tcp_open_request* req, dst_cache_entry* dst);
void tcp_openreq_free_opts(tcp_open_request* req);
sock* tcp_check_req(sock* sk, sk_buff* skb, tcp_open_request* req, tcp_open_request** link);
sock* tcp_create_openreq_child(sock* sk, tcp_open_request* req, sk_buff* skb);
// SYN cookies: the ISN of a cookie SYN-ACK (the MSS may be lowered), and the child of an ACK
// that carries a valid one, else the listener.
u32 syn_cookie_issue(sock* sk, sk_buff* skb, u16* mss);
sock* syn_cookie_accept(sock* sk, sk_buff* skb);

// The checks a TIME-WAIT bucket and an open request make of a segment.
bool tcp_find_timestamp(const tcp_header* th, u32* value);
// An old timestamp: the segment is a duplicate from an earlier incarnation.
bool tcp_paws_reject(u32 recent, s32 recent_time, u32 value, bool rst);
bool tcp_seq_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win);

// Drops one reference on a TIME-WAIT bucket; the last returns it to its cache.
void tcp_tw_put(tcp_tw_bucket* tw);
// Takes a bucket off its wheel, and out of the tables.
void tcp_tw_deschedule(tcp_tw_bucket* tw);
void tcp_timewait_kill(tcp_tw_bucket* tw);
// Puts a bucket on the wheel that serves `timeo` ticks, taking it off any other.
void tcp_tw_arm(tcp_tw_bucket* tw, int timeo);
// The bucket takes the sock's place in the established chain and joins its port's owners.
void tcp_tw_hash_swap(sock* sk, tcp_tw_bucket* tw);
extern int sysctl_tcp_rfc1337;
// Drops the reference a lookup took, on a sock or a TIME-WAIT bucket.
void tcp_lookup_put(sock* sk);
}
