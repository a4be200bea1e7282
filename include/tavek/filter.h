// Socket filters: programs a process attaches to a socket to choose the packets it receives.
#pragma once
#include <tavek/types.h>

struct sock;
struct sk_buff;

// One instruction, as the program's owner writes it.
struct sock_filter_insn {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(sock_filter_insn) == 8);

// The program header a process passes with the attach option: count, then the instructions.
struct sock_filter_header {
    u16 len;
    void* filter;
};
static_assert(sizeof(sock_filter_header) == 8);

// A program attached to a sock: charged as option memory, shared while a run holds it.
struct sock_filter_prog {
    s32 refs;  // atomic
    u32 len;
    sock_filter_insn insns[];
};
static_assert(sizeof(sock_filter_prog) == 8);

constexpr unsigned BPF_MAXINSNS = 4096;
constexpr unsigned BPF_MEMWORDS = 16;

// Offsets below zero reach what is not in the packet bytes.
constexpr s32 SKF_AD_OFF = -4096;
constexpr s32 SKF_AD_PROTOCOL = 0;
constexpr s32 SKF_AD_PKTTYPE = 4;
constexpr s32 SKF_AD_IFINDEX = 8;
constexpr s32 SKF_NET_OFF = -1048576;
constexpr s32 SKF_LL_OFF = -2097152;

extern "C" {
int sk_chk_filter(const sock_filter_insn* program, unsigned count);
unsigned sk_run_filter(const sk_buff* skb, const sock_filter_insn* program, unsigned count);
int sock_attach_filter(sock_filter_header* prog, sock* sk);
void sock_release_filter(sock* sk, sock_filter_prog* filter);
int sock_apply_filter(sk_buff* skb, sock_filter_prog* filter);
}
