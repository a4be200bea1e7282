// Packet-filter hooks: numbered points in a protocol's packet paths where registered
// functions decide a packet's fate, queue handlers that decide elsewhere and re-inject, and
// the registry of socket-option ranges that filter extensions claim.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>

struct sk_buff;
struct netdevice;
struct sock;
struct task_struct;
struct nf_queue_record;

constexpr int NPROTO_NF = 32;
constexpr int NF_MAX_HOOKS = 8;

// Verdicts.
enum : int { NF_DROP = 0, NF_ACCEPT = 1, NF_STOLEN = 2, NF_QUEUE = 3, NF_REPEAT = 4 };

// The IPv4 hook points.
enum : int {
    NF_IP_PRE_ROUTING = 0,
    NF_IP_LOCAL_IN = 1,
    NF_IP_FORWARD = 2,
    NF_IP_LOCAL_OUT = 3,
    NF_IP_POST_ROUTING = 4,
};

using nf_continuation = int (*)(sk_buff*);
using nf_hook_fn = unsigned (*)(unsigned hook, sk_buff** pskb, const netdevice* in,
                                const netdevice* out, nf_continuation okfn);

struct nf_hook_entry {
    list_link list;
    nf_hook_fn hook;
    int family;
    int hooknum;
    int priority;  // lower runs first
};

struct nf_sockopt_entry {
    list_link list;
    int family;
    int set_optmin;  // the range includes the minimum and excludes the maximum
    int set_optmax;
    int (*set)(sock* sk, int optval, void* user, unsigned length);
    int get_optmin;
    int get_optmax;
    int (*get)(sock* sk, int optval, void* user, int* length);
    unsigned use;  // calls in progress
    task_struct* cleanup_task;
};

using nf_queue_handler = int (*)(sk_buff* skb, nf_queue_record* info, void* data);

struct nf_queue_record {
    nf_hook_entry* elem;
    int family;
    unsigned hook;
    netdevice* indev;
    netdevice* outdev;
    nf_continuation okfn;
};

extern "C" {
extern list_link nf_hooks[NPROTO_NF][NF_MAX_HOOKS];

int nf_register_hook(nf_hook_entry* entry);
void nf_unregister_hook(nf_hook_entry* entry);
int nf_hook_slow(int family, unsigned hook, sk_buff* skb, netdevice* in, netdevice* out,
                 nf_continuation okfn);
int nf_register_queue_handler(int family, nf_queue_handler handler, void* data);
int nf_unregister_queue_handler(int family);
void nf_reinject(sk_buff* skb, nf_queue_record* info, unsigned verdict);
int nf_register_sockopt(nf_sockopt_entry* entry);
void nf_unregister_sockopt(nf_sockopt_entry* entry);
int nf_setsockopt(sock* sk, int family, int optval, void* user, int length);
int nf_getsockopt(sock* sk, int family, int optval, void* user, int* length);
// Re-routes an IPv4 packet whose addresses a filter changed.
int ip_route_me_harder(sk_buff** pskb);
// Empties the hook lists; run by the socket layer's set-up.
void netfilter_boot_init();
}

// What a hook point does: go straight on when nothing is registered there.
inline int nf_hook(int family, unsigned hook, sk_buff* skb, netdevice* in, netdevice* out,
                   nf_continuation okfn) {
    if (list_empty(&nf_hooks[family][hook])) return okfn(skb);
    return nf_hook_slow(family, hook, skb, in, out, okfn);
}
