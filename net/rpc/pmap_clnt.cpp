// The port-mapper client: GETPORT for a client whose server port is not known yet, and SET
// and UNSET with the local host's port mapper for the RPC server.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/utsname.h>
#include <tavek/errno.h>

namespace {

// Indexed by procedure number, so the order must agree with PMAP_SET, PMAP_UNSET and PMAP_GETPORT.
// The null procedure's encoder returns an error, so calling it ends in call_encode.
rpc_procedure pmap_procedures[] = {
    {"pmap_null", pmap_xdr_error, pmap_xdr_error, 0, 0, 0},
    {"pmap_set", xdr_encode_mapping, pmap_decode_bool, 4, 1, 0},
    {"pmap_unset", xdr_encode_mapping, pmap_decode_bool, 4, 1, 0},
    {"pmap_get", xdr_encode_mapping, pmap_decode_port, 4, 1, 0},
};

rpc_version pmap_version2 = {2, 4, pmap_procedures};
// Indexed by version number; the null entries make rpc_create_client turn down versions 0 and 1.
rpc_version* pmap_versions[] = {nullptr, nullptr, &pmap_version2};
rpc_stats pmap_stats;
rpc_program pmap_program = {"portmap", RPC_PMAP_PROGRAM, 3, pmap_versions, &pmap_stats};

constexpr u32 PMAP_SET = 1, PMAP_UNSET = 2, PMAP_GETPORT = 3;

// Runs for the task that waited on the lookup, so its client is the one being bound, not the port
// mapper's. On success the step stays as call_bind left it and the call goes on.
void pmap_getport_done(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_dprintk(RPCDBG_PMAP, "RPC: %4d pmap_getport_done(status %d, port %d)\n", task->id, task->status,
                clnt->pmap.port);
    if (task->status < 0) {
        task->step = nullptr;
    } else if (clnt->pmap.port == 0) {
        rpc_exit(task, -EACCES);
    } else {
        // The decoder filled in only the client's port; the transport needs it too, in network
        // order, before anything is sent.
        clnt->transport->addr.port = htons(clnt->pmap.port);
    }
    // Cleared on success and failure alike, and before the wake-up, so a task that has to look
    // again is not put back to sleep.
    clnt->binding_in_progress = 0;
    rpc_wake_up_all(&clnt->bindwait);
}

const u32* slot_end(rpc_request_slot* slot) { return rpc_reply_end(slot); }

}  // namespace

extern "C" {

rpc_clnt* pmap_client_create(const char* hostname, const rpc_inet_addr* srvaddr, int proto) {
    rpc_inet_addr addr = *srvaddr;
    // A known port keeps this client from being set to auto_bind, so a lookup never needs a lookup
    // of its own. The caller's address is left unchanged, as addr is a copy.
    addr.port = htons(RPC_PMAP_PORT);
    rpc_xprt* xprt = xprt_create_proto(proto, &addr, nullptr);
    if (!xprt) return nullptr;
    rpc_clnt* clnt = rpc_create_client(xprt, hostname, &pmap_program, RPC_PMAP_VERSION, RPC_AUTH_NULL);
    if (!clnt) {
        // rpc_create_client does not take over the transport when it fails.
        xprt_destroy(xprt);
        return nullptr;
    }
    // Soft, so that a silent port mapper ends the lookup with an error; one-shot, so that the
    // client goes away with its last user and callers need not destroy it.
    clnt->soft_timeout = 1;
    clnt->verbose = 1;
    clnt->one_shot = 1;
    return clnt;
}

// Looks up the port for clnt while the task sleeps. One lookup runs at a time for a client; other
// tasks wait on bindwait and are woken with its result.
void rpc_getport(rpc_task* task, rpc_clnt* clnt) {
    rpc_port_mapping* map = &clnt->pmap;
    rpc_dprintk(RPCDBG_PMAP, "RPC: %4d rpc_getport(%s, %d, %d, %d)\n", task->id, clnt->server, int(map->program),
                int(map->version), int(map->protocol));
    if (clnt->binding_in_progress) {
        rpc_sleep_on(&clnt->bindwait, task, nullptr, nullptr);
        return;
    }
    clnt->binding_in_progress = 1;
    task->status = -EACCES;
    rpc_clnt* pmap = pmap_client_create(clnt->server, &clnt->transport->addr, int(map->protocol));
    if (pmap) {
        task->status = 0;
        if (rpc_task* child = rpc_new_child(pmap, task)) {
            // The answer is written into clnt even after the task has ended (killed, or its
            // own timer): the child keeps clnt from being freed under it.
            __atomic_add_fetch(&clnt->users, 1, __ATOMIC_RELAXED);
            child->lookup_client = clnt;
            // The answer goes directly into the client's port, which is why pmap_getport_done can
            // test it there. The message itself may be local, since rpc_call_setup copies it.
            rpc_message msg = {PMAP_GETPORT, map, &clnt->pmap.port, nullptr};
            rpc_call_setup(child, &msg, 0);
            rpc_run_child(task, child, pmap_getport_done);
            return;
        }
    }
    clnt->binding_in_progress = 0;
    rpc_wake_up_all(&clnt->bindwait);
    rpc_exit(task, -EIO);
}

// Registers a port with the local port mapper, or removes the registration when port is 0. The
// return value tells only whether the call went through; the mapper's own yes or no is in *okay.
int pmap_register(u32 prog, u32 vers, int prot, u16 port, int* okay) {
    rpc_dprintk(RPCDBG_PMAP, "RPC: registering (%d, %d, %d, %d) with portmapper.\n", int(prog), int(vers), prot,
                int(port));
    rpc_inet_addr sin = {AF_INET, 0, htonl(0x7f000001), {}};
    rpc_clnt* pmap = pmap_client_create(system_utsname.nodename, &sin, IPPROTO_UDP);
    if (!pmap) {
        rpc_dprintk(RPCDBG_PMAP, "RPC: couldn't create pmap client\n");
        return -EACCES;
    }
    rpc_port_mapping map = {prog, vers, u32(prot), port};
    rpc_message msg = {port ? PMAP_SET : PMAP_UNSET, &map, okay, nullptr};
    // The client is one-shot and may be gone when this returns, so it is not used again.
    int error = rpc_call_sync(pmap, &msg, 0);
    rpc_dprintk(RPCDBG_PMAP, "RPC: registration status %d/%d\n", error, *okay);
    return error;
}

int xdr_encode_mapping(rpc_request_slot* slot, u32* p, void* object) {
    auto* map = static_cast<rpc_port_mapping*>(object);
    rpc_dprintk(RPCDBG_PMAP, "RPC: xdr_encode_mapping(%d, %d, %d, %d)\n", int(map->program), int(map->version),
                int(map->protocol), int(map->port));
    *p++ = cpu_to_be32(map->program);
    *p++ = cpu_to_be32(map->version);
    *p++ = cpu_to_be32(map->protocol);
    *p++ = cpu_to_be32(map->port);
    // Ends the argument list at p, four words after where it began.
    return rpc_end_arguments(slot, p);
}

// Stores 16 bits, so the result pointer must lead to a u16 such as the client's port.
int pmap_decode_port(rpc_request_slot* slot, u32* p, void* port) {
    u32 v;
    if (!xdr_decode_word(p, slot_end(slot), &v)) return -EIO;
    *static_cast<u16*>(port) = u16(v);
    return 0;
}

// Stores a full word, and leaves the target untouched when the reply has none.
int pmap_decode_bool(rpc_request_slot* slot, u32* p, void* boolean) {
    u32 v;
    if (!xdr_decode_word(p, slot_end(slot), &v)) return -EIO;
    *static_cast<u32*>(boolean) = v;
    return 0;
}

int pmap_xdr_error(rpc_request_slot*, u32*, void*) { return -EIO; }

}
