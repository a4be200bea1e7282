// The caller's face of the RPC client: programs, versions and procedures, the client record,
// synchronous and asynchronous calls, the port-mapper client and the statistics files.
#pragma once
#include <tavek/types.h>
#include <tavek/rpc_xdr.h>
#include <tavek/rpc_sched.h>
#include <tavek/rpc_xprt.h>
#include <tavek/rpc_auth.h>
#include <tavek/sched.h>

struct rpc_stats;
struct rpc_request_slot;

using kxdrproc = int (*)(rpc_request_slot* slot, u32* p, void* object);

struct rpc_procedure {
    const char* name;
    kxdrproc encode;
    kxdrproc decode;
    unsigned bufsize;
    unsigned count;
    unsigned timer;
};

struct rpc_version {
    u32 number;
    unsigned nprocs;
    rpc_procedure* procs;
};

struct rpc_program {
    const char* name;
    u32 number;
    unsigned nrvers;
    rpc_version** version;
    rpc_stats* stats;
};

struct rpc_stats {
    rpc_program* program;
    int netcnt, netudpcnt, nettcpcnt, nettcpconn, netreconn;
    int rpccnt, rpcretrans, rpcauthrefresh, rpcgarbage;
};

struct rpc_port_mapping {
    u32 program;
    u32 version;
    u32 protocol;
    u16 port;
};

struct rpc_clnt {
    int users;  // atomic
    rpc_xprt* transport;
    rpc_procedure* procs;
    unsigned nprocs;
    const char* server;
    const char* protname;
    rpc_auth* auth;
    rpc_stats* stats;
    u8 soft_timeout, interruptible, verbose, auto_bind, binding_in_progress, drop_privilege,
        one_shot, dead;
    rpc_rtt_state rtt;
    rpc_port_mapping pmap;
    rpc_wait_queue bindwait;
    int nodelen;
    char nodename[32];
};

constexpr u32 RPC_VERSION = 2;
enum : u32 { RPC_CALL = 0, RPC_REPLY = 1 };
enum : u32 { RPC_MSG_ACCEPTED = 0, RPC_MSG_DENIED = 1 };
enum : u32 { RPC_SUCCESS = 0, RPC_PROG_UNAVAIL = 1, RPC_PROG_MISMATCH = 2, RPC_PROC_UNAVAIL = 3,
             RPC_GARBAGE_ARGS = 4, RPC_SYSTEM_ERR = 5 };
enum : u32 { RPC_MISMATCH = 0, RPC_AUTH_ERROR = 1 };
enum : u32 { RPC_AUTH_OK = 0, RPC_AUTH_BADCRED = 1, RPC_AUTH_REJECTEDCRED = 2, RPC_AUTH_BADVERF = 3,
             RPC_AUTH_REJECTEDVERF = 4, RPC_AUTH_TOOWEAK = 5 };

extern "C" {
rpc_clnt* rpc_create_client(rpc_xprt* xprt, const char* server, rpc_program* program, u32 vers,
                            u32 flavor);
int rpc_shutdown_client(rpc_clnt* clnt);
int rpc_destroy_client(rpc_clnt* clnt);
void rpc_release_client(rpc_clnt* clnt);
void rpc_clnt_sigmask(rpc_clnt* clnt, sigset_t* oldset);
void rpc_clnt_sigunmask(rpc_clnt* clnt, sigset_t* oldset);
int rpc_call_sync(rpc_clnt* clnt, rpc_message* msg, int flags);
// 0 once the task is started: from then on the exit callback, which may already have run
// when the call ended at once, alone owns the call data. A negative error means the task
// never started and the callback will not run.
int rpc_call_async(rpc_clnt* clnt, rpc_message* msg, int flags, rpc_action callback, void* data);
void rpc_call_setup(rpc_task* task, rpc_message* msg, int flags);
void rpc_restart_call(rpc_task* task);
void rpc_setbufsize(rpc_clnt* clnt, unsigned sndsize, unsigned rcvsize);
// The end of the reply bytes that arrived in the receive buffer's head: decoders stop there.
const u32* rpc_reply_end(const rpc_request_slot* slot);

// The port mapper.
void rpc_getport(rpc_task* task, rpc_clnt* clnt);
int pmap_register(u32 prog, u32 vers, int prot, u16 port, int* okay);
rpc_clnt* pmap_client_create(const char* hostname, const rpc_inet_addr* srvaddr, int proto);
int xdr_encode_mapping(rpc_request_slot* slot, u32* p, void* mapping);
int pmap_decode_port(rpc_request_slot* slot, u32* p, void* port);
int pmap_decode_bool(rpc_request_slot* slot, u32* p, void* boolean);
int pmap_xdr_error(rpc_request_slot* slot, u32* p, void* object);
}

// Ends an encoder whose arguments all sit in the head: the message is the bytes up to p.
inline int rpc_end_arguments(rpc_request_slot* slot, u32* p) {
    u32 len = u32(reinterpret_cast<u8*>(p) - static_cast<u8*>(slot->send_buf.head.base));
    slot->send_buf.head.length = len;
    slot->send_buf.len = len;
    return 0;
}

constexpr u32 RPC_PMAP_PROGRAM = 100000;
constexpr u32 RPC_PMAP_VERSION = 2;
constexpr u16 RPC_PMAP_PORT = 111;
