// The lock manager's wire layer: its records as the codecs fill and read them, the client
// program "lockd" and the client and server codecs of protocol versions 1, 3 and 4.
#pragma once
#include <tavek/types.h>
#include <tavek/file_lock.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_xdr.h>

struct svc_request;
struct rpc_request_slot;
struct rpc_program;

constexpr u32 NLM_PROGRAM = 100021;
// Peers may send cookies of any netobj size (a server's GRANTED_MSG often carries more than
// 8 bytes); the ones this system issues are 4 bytes.
constexpr unsigned NLM_MAXCOOKIELEN = 1024;
constexpr unsigned NLM_MAXSTRLEN = 1024;
constexpr unsigned NLM2_FHSIZE = 32;

enum : u32 {
    NLM_LCK_GRANTED = 0,
    NLM_LCK_DENIED = 1,
    NLM_LCK_DENIED_NOLOCKS = 2,
    NLM_LCK_BLOCKED = 3,
    NLM_LCK_DENIED_GRACE_PERIOD = 4,
    NLM_DEADLCK = 5,
    NLM_ROFS = 6,
    NLM_STALE_FH = 7,
    NLM_FBIG = 8,
    NLM_FAILED = 9,
};

struct nlm_cookie {
    u8 data[NLM_MAXCOOKIELEN];
    u32 len;
};

struct nlm_lock {
    char* caller;
    u32 len;
    nfs_handle fh;
    xdr_netobj oh;
    u32 svid;
    file_lock fl;
};

struct nlm_args {
    nlm_cookie cookie;
    nlm_lock lock;
    u32 block;
    u32 reclaim;
    u32 state;
    u32 monitor;
    u32 fsm_access;
    u32 fsm_mode;
};

struct nlm_res {
    nlm_cookie cookie;
    u32 status;
    nlm_lock lock;
};

struct nlm_reboot {
    char* mon;
    u32 len;
    u32 state;
    u32 addr;
};

using nlm_svc_decoder = int (*)(svc_request* rq, u32* p, void* args);
using nlm_svc_encoder = int (*)(svc_request* rq, u32* p, void* res);

// The server codecs of one protocol generation (versions 1 and 3, or version 4).
struct nlm_server_codecs {
    nlm_svc_decoder testargs, lockargs, cancargs, unlockargs, shareargs, notify, reboot, voidargs;
    nlm_svc_encoder testres, res, shareres, voidres;
};

extern "C" {
extern rpc_program nlm_program;
extern const nlm_server_codecs nlmsvc_codecs;
extern const nlm_server_codecs nlm4svc_codecs;
const char* nlm_procedure_name(u32 proc);
}
