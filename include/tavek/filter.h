// Socket filters: programs a process attaches to a socket to choose the packets it receives.
#pragma once
#include <tavek/types.h>

struct sock;
struct sk_buff;
struct sk_filter;

// The program header a process passes with the attach option: count, then the instructions.
struct sock_filter_prog {
    u16 len;
    void* filter;
};
static_assert(sizeof(sock_filter_prog) == 8);

extern "C" {
int sock_attach_filter(sock_filter_prog* prog, sock* sk);
void sock_release_filter(sock* sk, sk_filter* filter);
int sock_apply_filter(sk_buff* skb, sk_filter* filter);
}
