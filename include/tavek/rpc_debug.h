// The debug masks of the RPC layer and its users ("sunrpc" under /proc/sys). A debug line is
// printed only while its class bit is set.
#pragma once
#include <tavek/types.h>
#include <tavek/kernel.h>

enum : u32 {
    RPCDBG_XPRT = 0x0001,
    RPCDBG_CALL = 0x0002,
    RPCDBG_AUTH = 0x0010,
    RPCDBG_PMAP = 0x0020,
    RPCDBG_SCHED = 0x0040,
    RPCDBG_STATS = 0x0400,
};

extern "C" {
extern u32 rpc_debug;
extern u32 nfs_debug;
extern u32 nfsd_debug;
extern u32 nlm_debug;
}

#define rpc_dprintk(bit, ...)                                                                \
    do {                                                                                     \
        if (unlikely(rpc_debug & (bit))) printk(__VA_ARGS__);                                \
    } while (0)
