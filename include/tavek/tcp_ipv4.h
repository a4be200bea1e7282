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
    tcp_est_chain* est_hash;  // 2 x ehash_size: the TIME-WAIT half follows
    tcp_bind_chain* port_hash;
    int bhash_size;
    int ehash_size;
    sock* listen_hash[TCP_LHTABLE_SIZE];
    alignas(32) int listen_users;
    wait_queue_head listen_wait;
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
extern int sysctl_tcp_tw_reuse;
extern kmem_cache* tcp_openreq_cachep;
extern kmem_cache* tcp_bucket_cachep;
extern kmem_cache* tcp_timewait_cachep;

void tcp_init();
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
int tcp_connect_unique(sock* sk, u16 lport, tcp_tw_bucket** twp);
// The chain a connection with these four values lives on.
int tcp_hashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);

// Drops one reference on a TIME-WAIT bucket; the last returns it to its cache.
void tcp_tw_put(tcp_tw_bucket* tw);
// Takes a bucket off its wheel, and out of the tables.
void tcp_tw_deschedule(tcp_tw_bucket* tw);
void tcp_timewait_kill(tcp_tw_bucket* tw);
// Drops the reference a lookup took, on a sock or a TIME-WAIT bucket.
void tcp_lookup_put(sock* sk);
}
