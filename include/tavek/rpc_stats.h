// /proc/net/rpc: one file per client or served program with its call statistics, and the
// start-up of the RPC layer.
#pragma once
#include <tavek/types.h>

struct rpc_stats;
struct svc_program;
struct proc_entry;
struct sysctl_entry;
struct file;

// A served program's counters (filled by the RPC server).
struct svc_stats {
    svc_program* program;
    int netcnt, netudpcnt, nettcpcnt, nettcpconn;
    int rpccnt, rpcbadfmt, rpcbadauth, rpcbadclnt;
};

extern "C" {
extern proc_entry* proc_net_rpc;
void rpc_proc_register(rpc_stats* stats);
void rpc_proc_unregister(const char* name);
void svc_proc_register(svc_stats* stats);
void svc_proc_unregister(const char* name);
int rpc_proc_read(char* page, char** start, long offset, int count, int* eof, void* data);
int svc_proc_read(char* page, char** start, long offset, int count, int* eof, void* data);
int rpc_debug_handler(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length);
int rpc_layer_init();
void rpc_layer_exit();
}

// The served-program records as the statistics read them; the RPC server fills them.
struct svc_request;
struct svc_procedure {
    u32 (*func)(svc_request* rqst, void* argp, void* resp);
    int (*decode)(svc_request* rqst, u32* p, void* argp);
    int (*encode)(svc_request* rqst, u32* p, void* resp);
    int (*release)(svc_request* rqst, u32* p, void* resp);
    unsigned argsize;
    unsigned ressize;
    unsigned count;
    unsigned cachetype;
    unsigned xdrressize;
};

struct svc_version {
    u32 number;
    unsigned nprocs;
    svc_procedure* procs;
    int (*dispatch)(svc_request* rqst, u32* statp);
};

struct svc_program {
    u32 number;
    u32 lowest;
    u32 highest;
    unsigned nrvers;
    svc_version** versions;
    const char* name;
    svc_stats* stats;
};
