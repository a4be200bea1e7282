// TCP socket diagnostics over netlink: the records of requests and replies, and the filter
// bytecode a dump may carry.
#pragma once
#include <tavek/types.h>

struct sock;

// One filter instruction; the offsets count bytes from its start.
struct tcpdiag_filter_insn {
    u8 code;
    u8 yes;
    u16 no;
};
static_assert(sizeof(tcpdiag_filter_insn) == 4);

enum : u8 {
    TCPDIAG_BC_NOP = 0,
    TCPDIAG_BC_JMP = 1,
    TCPDIAG_BC_S_GE = 2,
    TCPDIAG_BC_S_LE = 3,
    TCPDIAG_BC_D_GE = 4,
    TCPDIAG_BC_D_LE = 5,
    TCPDIAG_BC_AUTO = 6,
    TCPDIAG_BC_S_COND = 7,
    TCPDIAG_BC_D_COND = 8,
};

// Follows a source or destination condition; the address words the prefix needs follow it.
struct tcpdiag_host_cond {
    u8 family;
    u8 prefix_len;
    u16 pad;
    s32 port;  // -1: any
};
static_assert(sizeof(tcpdiag_host_cond) == 8);

// One connection's identity; ports and addresses in network order.
struct tcpdiag_conn_id {
    u16 sport;
    u16 dport;
    u32 src[4];
    u32 dst[4];
    u32 ifindex;
    u32 cookie[2];  // both all ones: no cookie
};
static_assert(sizeof(tcpdiag_conn_id) == 48);

struct tcpdiag_request {
    u8 family;
    u8 src_len;
    u8 dst_len;
    u8 ext;  // bit 0 memory, bit 1 TCP information
    tcpdiag_conn_id id;
    u32 states;
    u32 reserved;
};
static_assert(sizeof(tcpdiag_request) == 60);

struct tcpdiag_reply {
    u8 family;
    u8 state;
    u8 timer;
    u8 retrans;
    tcpdiag_conn_id id;
    u32 expires;
    u32 rqueue;
    u32 wqueue;
    u32 uid;
    u32 inode;
};
static_assert(sizeof(tcpdiag_reply) == 72);

struct tcpdiag_mem_attr {
    u32 rmem, wmem, fmem, tmem;
};

struct tcpdiag_info_attr {
    u8 state, ca_state, retransmits, probes, backoff, options, wscale, pad;
    u32 rto, ato, snd_mss, rcv_mss;
    u32 unacked, sacked, lost, retrans, fackets;
    u32 last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
    u32 pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
};
static_assert(sizeof(tcpdiag_info_attr) == 92);

struct sk_buff;
struct netlink_header;
struct netlink_dump_state;

extern "C" {
extern sock* tcpdiag_socket;
void tcpdiag_input(sock* sk, int len);
int tcpdiag_lookup_one(sk_buff* in_skb, netlink_header* h);
// Bytes in the packet, or -1 without room (the packet unchanged).
int tcpdiag_build_reply(sk_buff* skb, sock* sk, int ext, u32 port, u32 seq);
int tcpdiag_walk(sk_buff* skb, netlink_dump_state* cb);
int tcpdiag_walk_done(netlink_dump_state* cb);
// 0, or -EINVAL for a program that could jump outside itself or read past its end.
int tcpdiag_filter_check(const u8* bc, int len);
// Whether an instruction starts where `cc` bytes of the program remain.
int tcpdiag_jump_ok(const u8* bc, int len, int cc);
// 1 when an audited program accepts the sock or TIME-WAIT bucket.
int tcpdiag_filter_run(const u8* bc, int len, sock* sk);
int tcpdiag_prefix_match(const u32* a, const u32* b, int bits);
}
