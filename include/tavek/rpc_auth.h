// Credentials and verifiers of RPC calls: the flavour table, one authenticator per client
// with a small credential cache, and the two flavours AUTH_NULL and AUTH_UNIX.
#pragma once
#include <tavek/types.h>

// Splits authentication into per-flavour behaviour and shared bookkeeping. A flavour's create
// makes the authenticator for a client and its create_cred makes credentials, each carrying its
// own table of operations. The rpcauth calls take a task or an authenticator and reach the
// flavour's code through those pointers, so callers need not know which flavour is in use.
struct rpc_clnt;
struct rpc_task;
struct rpc_auth;
struct rpc_cred;

enum : u32 { RPC_AUTH_NULL = 0, RPC_AUTH_UNIX = 1, RPC_AUTH_SHORT = 2, RPC_AUTH_MAXFLAVOR = 8 };

struct rpc_auth_flavor {
    u32 number;
    const char* name;
    rpc_auth* (*create)(rpc_clnt* client);
    void (*destroy)(rpc_auth* auth);
    rpc_cred* (*create_cred)(int task_flags);
};

struct rpc_cred_ops {
    void (*destroy)(rpc_cred* cred);
    int (*match)(rpc_cred* cred, int task_flags);
    // No credential is passed here: the task carries it in message.credential.
    u32* (*marshal)(rpc_task* task, u32* p, int use_real_identity);
    int (*refresh)(rpc_task* task);
    // The reply's end bounds the verifier.
    u32* (*validate)(rpc_task* task, u32* p, const u32* end);
};

constexpr int RPC_CREDCACHE_NR = 8;

struct rpc_auth {
    // Heads of eight chains, linked through rpc_cred::next.
    rpc_cred* cache[RPC_CREDCACHE_NR];
    unsigned long expire;
    unsigned long next_gc;
    unsigned call_slack;
    unsigned reply_slack;
    const rpc_auth_flavor* flavor;
};

// Separate bits, so a credential can carry both at once (2 | 4 = 6).
enum : u16 { RPCAUTH_CRED_UPTODATE = 2, RPCAUTH_CRED_DEAD = 4 };
constexpr u32 RPCAUTH_CRED_MAGIC = 0x0f4aa4f0;

struct rpc_cred {
    rpc_cred* next;
    rpc_auth* auth;
    const rpc_cred_ops* ops;
    unsigned long expire;
    int count;  // atomic
    u16 flags;
    u32 magic;
    u32 uid;
};

// The AUTH_UNIX wire format allows at most 16 groups, while a task may hold 32 (NGROUPS), so a
// full task list does not fit.
constexpr int UNX_NGROUPS = 16;
struct unx_cred {
    // Must stay first: the shared code handles only rpc_cred pointers, and a cast back to unx_cred
    // relies on both having the same address.
    rpc_cred base;
    u32 fsuid;
    u32 gid;
    u32 fsgid;
    u32 groups[UNX_NGROUPS];
};

extern "C" {
extern const rpc_auth_flavor authnull_flavor;
extern const rpc_auth_flavor authunix_flavor;
int rpcauth_register(const rpc_auth_flavor* flavor);
int rpcauth_unregister(const rpc_auth_flavor* flavor);
rpc_auth* rpcauth_make_auth(u32 flavor, rpc_clnt* client);
void rpcauth_free_auth(rpc_auth* auth);
void rpcauth_init_credcache(rpc_auth* auth);
void rpcauth_free_credcache(rpc_auth* auth);
void rpcauth_insert_credcache(rpc_auth* auth, rpc_cred* cred);
rpc_cred* rpcauth_lookupcred(rpc_auth* auth, int task_flags);
rpc_cred* rpcauth_bindcred(rpc_task* task);
int rpcauth_matchcred(rpc_auth* auth, rpc_cred* cred, int task_flags);
void put_rpccred(rpc_cred* cred);
void rpcauth_take_cred(rpc_task* task);
void rpcauth_drop_cred(rpc_task* task);
u32* rpcauth_marshal_cred(rpc_task* task, u32* p);
u32* rpcauth_validate_verf(rpc_task* task, u32* p, const u32* end);
int rpcauth_refresh_cred(rpc_task* task);
void rpcauth_stale_cred(rpc_task* task);
int rpcauth_cred_fresh(rpc_task* task);
}
