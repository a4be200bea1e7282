// The RPC server core: the service record and its threads, registration with the local port
// mapper, and the processing of one call: header checks, authentication, dispatch, reply.
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/thread.h>
#include <asm/system.h>
#include <tavek/export.h>

namespace {

// Serves RPC calls for one program. svc_create builds the server record, svc_create_thread adds
// threads, and svc_process handles a received request: it reads the header, authenticates, finds
// the version and procedure, runs it and sends or drops the reply. The creator and the threads
// share the record through nrthreads, and the last one to leave tears it down. Reply words are
// written as the checks proceed, so later failures go back and overwrite a status word already in
// the buffer.
constexpr u32 NFS_PROGRAM = 100003, NFSACL_PROGRAM = 100227;

void* zalloc(size_t size) {
    void* p = kmalloc(size, gfp_kernel);
    if (p) memset(p, 0, size);
    return p;
}

void teardown(svc_server* server) {
    while (!list_empty(&server->temporary_sockets))
        svc_delete_socket(list_entry(server->temporary_sockets.next, svc_sock, list_link_));
    while (!list_empty(&server->permanent_sockets))
        svc_delete_socket(list_entry(server->permanent_sockets.next, svc_sock, list_link_));
    // Protocol 0 and port 0 remove the registrations. This comes before kfree because it still
    // reads the program from the server.
    svc_register(server, 0, 0);
    kfree(server);
}


// Ends a request without an answer; the 0 is what svc_process returns to its caller.
int drop(svc_request* rq) {
    rpc_dprintk(RPCDBG_SVCDSP, "svc: svc_process dropit\n");
    svc_drop(rq);
    return 0;
}

}  // namespace

extern "C" {

svc_server* svc_create(svc_program* program, unsigned bufsize, unsigned xdrsize) {
    auto* server = static_cast<svc_server*>(zalloc(sizeof(svc_server)));
    if (!server) return nullptr;
    // This first count belongs to the creator, who gives it back with svc_destroy.
    server->nrthreads = 1;
    server->program = program;
    server->stats = program->stats;
    server->name = program->name;
    server->bufsize = bufsize ? bufsize : SVC_DEFAULT_BUFSIZE;
    server->xdrsize = xdrsize;
    list_init(&server->idle_threads);
    list_init(&server->ready_sockets);
    list_init(&server->permanent_sockets);
    list_init(&server->temporary_sockets);
    // Registrations of an earlier instance would send clients to dead ports.
    svc_register(server, 0, 0);
    return server;
}

// Drops one count, the creator's or a thread's. Teardown happens when the last one goes.
void svc_destroy(svc_server* server) {
    rpc_dprintk(RPCDBG_SVCDSP, "RPC: svc_destroy(%s, %d)\n", server->name, int(server->nrthreads));
    if (server->nrthreads) {
        if (--server->nrthreads != 0) {
            svc_sock_mark_resize(server);
            return;
        }
    } else {
        printk("svc_destroy: no threads for serv=%p!\n", server);
    }
    teardown(server);
}

int svc_create_thread(svc_thread_fn fn, svc_server* server) {
    auto* rq = static_cast<svc_request*>(zalloc(sizeof(svc_request)));
    if (!rq) return -ENOMEM;
    init_waitqueue_head(&rq->wait);
    int error = -ENOMEM;
    rq->argp = zalloc(server->xdrsize ? server->xdrsize : 4);
    rq->resp = zalloc(server->xdrsize ? server->xdrsize : 4);
    rq->defbuf.area = static_cast<u32*>(zalloc(server->bufsize));
    // Counted before the allocations are checked, because the failure path runs svc_exit_thread,
    // whose svc_destroy takes the count back.
    server->nrthreads++;
    rq->server = server;
    if (rq->argp && rq->resp && rq->defbuf.area) {
        svc_msgbuf& b = rq->defbuf;
        b.base = b.pos = b.area;
        // The capacity is in 32-bit words: a bufsize of 8192 gives 2048.
        b.capacity = server->bufsize / 4;
        b.len = 0;
        b.iov[0] = {b.area, server->bufsize};
        b.nriov = 1;
        error = kernel_thread(fn, rq, 0);
        if (error >= 0) {
            svc_sock_mark_resize(server);
            return 0;
        }
    }
    svc_exit_thread(rq);
    return error;
}

// Frees the thread's request and gives up its count. The server pointer is read first, since rq is
// gone by the time svc_destroy runs.
void svc_exit_thread(svc_request* rq) {
    svc_server* server = rq->server;
    kfree(rq->defbuf.area);
    kfree(rq->resp);
    kfree(rq->argp);
    kfree(rq);
    if (server) svc_destroy(server);
}

// Registers the program's versions with the port mapper, using the table index as version number
// and skipping gaps. Port 0 unregisters instead, in which case a refusal is not treated as an
// error.
int svc_register(svc_server* server, int protocol, u16 port) {
    svc_program* prog = server->program;
    // A thread being killed must still be able to take its registrations back.
    if (!port) current->signal_pending = 0;
    int error = 0;
    for (unsigned i = 0; i < prog->nrvers; i++) {
        if (!prog->versions[i]) continue;
        rpc_dprintk(RPCDBG_SVCDSP, "RPC: svc_register(%s, %s, %d)\n", prog->name,
                    protocol == IPPROTO_UDP ? "udp" : "tcp", int(port));
        int okay = 0;
        error = pmap_register(prog->number, i, protocol, port, &okay);
        if (error < 0) break;
        // The call went through but the port mapper said no.
        if (port && !okay) {
            error = -EACCES;
            break;
        }
    }
    if (!port) {
        irq_save_guard masked;
        recalc_sigpending(current);
    }
    return error;
}

// Reports through the two out values: accept_status for a request that cannot be decoded,
// auth_status for rejected credentials, both 0 on success.
int svc_authenticate(svc_request* rq, u32* accept_status, u32* auth_status) {
    *accept_status = 0;
    *auth_status = 0;
    if (rq->argbuf.len < 1) {
        *accept_status = RPC_GARBAGE_ARGS;
        return 0;
    }
    u32 flavor = svc_getu32(rq);
    rpc_dprintk(RPCDBG_SVCAUTH, "svc: svc_authenticate (%d)\n", int(flavor));
    // The bound keeps a flavor from the network inside the table: flavor 9 gets no handler and
    // ends as RPC_AUTH_BADCRED.
    svc_flavor_handler handler = flavor < 8 ? svc_flavor_table[flavor] : nullptr;
    if (!handler) {
        *auth_status = RPC_AUTH_BADCRED;
        return 0;
    }
    rq->cred.flavor = flavor;
    return handler(rq, accept_status, auth_status);
}

int svc_process(svc_server* server, svc_request* rq) {
    svc_program* prog = server->program;
    svc_stats* stats = server->stats;
    svc_msgbuf& arg = rq->argbuf;
    auto bad_format = [&] {
        if (stats) stats->rpcbadfmt++;
    };

    // The length is in 32-bit words. Five are read before authentication: direction, RPC version,
    // program, program version and procedure.
    if (arg.len <= 4) {
        printk("svc: short len %d, dropping request\n", int(arg.len));
        return drop(rq);
    }
    u32 dir = svc_getu32(rq);
    u32 vers = svc_getu32(rq);
    svc_putu32(rq, RPC_REPLY);
    // Remembered so that deny can turn the accepted reply into a denied one after the word has
    // been written.
    u32* reply_stat = rq->resbuf.pos;
    svc_putu32(rq, RPC_MSG_ACCEPTED);
    auto deny = [reply_stat](svc_request*) { *reply_stat = cpu_to_be32(RPC_MSG_DENIED); };
    if (dir != RPC_CALL) {
        printk("svc: bad direction %d, dropping request\n", int(dir));
        bad_format();
        return drop(rq);
    }
    if (vers != RPC_VERSION) {
        bad_format();
        deny(rq);
        svc_putu32(rq, RPC_MISMATCH);
        // Lowest and highest RPC version supported, both 2.
        svc_putu32(rq, 2);
        svc_putu32(rq, 2);
        return svc_send_reply(rq);
    }
    rq->prog = svc_getu32(rq);
    rq->vers = svc_getu32(rq);
    rq->proc = svc_getu32(rq);

    u32 accept = 0, auth = 0;
    svc_authenticate(rq, &accept, &auth);
    if (accept) {
        printk("svc: failed to decode args\n");
        bad_format();
        // An accepted reply carries a verifier before its status, or the caller cannot read it.
        if (!(rq->flags & RQ_VERIFIER_SENT)) {
            svc_putu32(rq, RPC_AUTH_NULL);
            svc_putu32(rq, 0);
        }
        svc_putu32(rq, RPC_GARBAGE_ARGS);
        return svc_send_reply(rq);
    }
    if (auth) {
        rpc_dprintk(RPCDBG_SVCDSP, "svc: authentication failed (%d)\n", int(auth));
        if (stats) stats->rpcbadauth++;
        deny(rq);
        svc_putu32(rq, RPC_AUTH_ERROR);
        svc_putu32(rq, auth);
        return svc_send_reply(rq);
    }
    if (rq->prog != prog->number) {
        // An NFSACL call to an NFS server gets the same refusal but no log line.
        if (!(rq->prog == NFSACL_PROGRAM && prog->number == NFS_PROGRAM))
            printk("svc: unknown program %d (me %d)\n", int(rq->prog), int(prog->number));
        bad_format();
        svc_putu32(rq, RPC_PROG_UNAVAIL);
        return svc_send_reply(rq);
    }
    // The version comes from the caller, so it is checked against the table size before use; an
    // empty slot counts as unknown too.
    svc_version* version = rq->vers < prog->nrvers ? prog->versions[rq->vers] : nullptr;
    if (!version) {
        printk("svc: unknown version (%d)\n", int(rq->vers));
        bad_format();
        svc_putu32(rq, RPC_PROG_MISMATCH);
        svc_putu32(rq, prog->lowest);
        svc_putu32(rq, prog->highest);
        return svc_send_reply(rq);
    }
    svc_procedure* procp = rq->proc < version->nprocs ? &version->procs[rq->proc] : nullptr;
    if (!procp || !procp->func) {
        printk("svc: unknown procedure (%d)\n", int(rq->proc));
        bad_format();
        svc_putu32(rq, RPC_PROC_UNAVAIL);
        return svc_send_reply(rq);
    }

    rq->server = server;
    rq->procedure = procp;
    if (stats) stats->rpccnt++;
    // Success is written in advance and its position kept, so that the dispatcher or a later
    // failure can replace it in place.
    u32* statp = rq->resbuf.pos;
    svc_putu32(rq, RPC_SUCCESS);
    procp->count++;
    // The argument and result areas are reused from call to call, so old contents are cleared.
    // They were allocated with the server's xdrsize, which must cover the largest argsize and
    // ressize.
    memset(rq->argp, 0, procp->argsize);
    memset(rq->resp, 0, procp->ressize);
    // Converts words to bytes: 30 words reserve 120 bytes.
    if (procp->xdrressize) svc_reserve(rq, int(procp->xdrressize * 4));

    if (version->dispatch) {
        rpc_dprintk(RPCDBG_SVCDSP, "svc: calling dispatcher\n");
        // A dispatcher takes over decoding, the call and encoding; returning 0 asks for no reply.
        if (!version->dispatch(rq, statp)) return drop(rq);
    } else if (procp->decode && !procp->decode(rq, arg.pos, rq->argp)) {
        printk("svc: failed to decode args\n");
        bad_format();
        *statp = cpu_to_be32(RPC_GARBAGE_ARGS);
    } else {
        *statp = cpu_to_be32(procp->func(rq, rq->argp, rq->resp));
        if (*statp == cpu_to_be32(RPC_SUCCESS) && procp->encode &&
            !procp->encode(rq, rq->resbuf.pos, rq->resp)) {
            rpc_dprintk(RPCDBG_SVCDSP, "svc: failed to encode reply\n");
            *statp = cpu_to_be32(RPC_SYSTEM_ERR);
        }
    }
    // On failure, whatever follows the status is cut off. With the status at word 5 of the buffer,
    // the length becomes 6.
    if (*statp != cpu_to_be32(RPC_SUCCESS)) {
        rq->resbuf.len = unsigned(statp + 1 - rq->resbuf.base);
        rq->resbuf.pos = statp + 1;
    }
    // Runs after encoding, which still needs the result.
    if (procp->release) procp->release(rq, nullptr, rq->resp);
    // A procedure without an encode function sends no reply.
    if (!procp->encode) return drop(rq);
    return svc_send_reply(rq);
}

}

EXPORT_SYMBOL(svc_create);
EXPORT_SYMBOL(svc_destroy);
EXPORT_SYMBOL(svc_create_thread);
EXPORT_SYMBOL(svc_exit_thread);
EXPORT_SYMBOL(svc_process);
