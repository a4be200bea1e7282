// The RPC client: creation and destruction, synchronous and asynchronous calls, and the call
// steps from slot reservation to the decoded result.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/string.h>
#include <tavek/utsname.h>
#include <tavek/errno.h>
#include <asm/system.h>

namespace {

// One queue serves all clients, so a wake-up may concern another client and a sleeper has to look
// at its own user count again.
constinit wait_queue_head destroy_wait = WAIT_QUEUE_HEAD_INIT(destroy_wait);

// Each step names its successor in task->step or ends the task with rpc_exit; a null step also
// ends it. The plain path is reserve, reserveresult, allocate, encode, bind, transmit, status,
// decode, with call_reconnect between bind and transmit for a stream that is down or a port not
// yet known. Errors gather in call_status, which sends the task back to an earlier step.
void call_reserve(rpc_task*);
void call_reserveresult(rpc_task*);
void call_allocate(rpc_task*);
void call_encode(rpc_task*);
void call_bind(rpc_task*);
void call_reconnect(rpc_task*);
void call_transmit(rpc_task*);
void call_status(rpc_task*);
void call_timeout(rpc_task*);
void call_decode(rpc_task*);
void call_refresh(rpc_task*);
void call_refreshresult(rpc_task*);
void call_child_reconnect(rpc_task*);
void call_child_reconnect_status(rpc_task*);
bool spend_try(rpc_task*);

void count_retransmission(rpc_task* task) { task->client->stats->rpcretrans++; }

void call_reserve(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_reserve\n", task->id);
    // Later steps index clnt->procs with this number unchecked, so a bad one has to end the call
    // here.
    if (task->message.procedure >= clnt->nprocs) {
        printk("<4>%s (vers %d): bad procedure number %d\n", clnt->protname, int(clnt->pmap.version),
               int(task->message.procedure));
        rpc_exit(task, -EIO);
        return;
    }
    // The credential is renewed before a slot is taken, and call_refreshresult then leads back
    // here.
    if (!rpcauth_cred_fresh(task)) {
        task->step = call_refresh;
        return;
    }
    // Status, next step and time-out are set before xprt_reserve, which reports through the task
    // and may leave it waiting. Each new attempt at a slot counts in rpccnt again.
    task->status = 0;
    task->step = call_reserveresult;
    task->timeout = clnt->transport->timeout.to_reserve_wait;
    clnt->stats->rpccnt++;
    xprt_reserve(task);
}

void call_reserveresult(rpc_task* task) {
    int status = task->status;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_reserveresult (status %d)\n", task->id, status);
    // Both are required, because the following steps use the slot without testing it.
    if (status >= 0 && task->slot) {
        task->step = call_allocate;
        return;
    }
    // A task without a slot waiting on the backlog is ordinary; a slot that came with an error,
    // or no slot and no error, is not.
    if ((status < 0) == (task->slot != nullptr))
        printk("<3>call_reserveresult: status=%d, request=%p??\n", status, task->slot);
    if (status < 0) {
        task->status = 0;
        // Shortages go back for another slot, and a time-out goes through call_timeout, which
        // finds no slot and also returns to call_reserve unless the client is soft. Other errors
        // reach the caller unchanged only if a slot came with them; without one the call ends in
        // -EIO below.
        switch (status) {
        case -EAGAIN:
        case -ENOBUFS:
            task->timeout = task->client->transport->timeout.to_reserve_wait;
            task->step = call_reserve;
            return;
        case -ETIMEDOUT:
            rpc_dprintk(RPCDBG_CALL, "RPC: task timed out\n");
            task->step = call_timeout;
            return;
        default:
            if (task->slot) {
                rpc_exit(task, status);
                return;
            }
        }
    }
    printk("<6>RPC: task has no request, exit EIO\n");
    rpc_exit(task, -EIO);
}

void call_allocate(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_allocate (status %d)\n", task->id, task->status);
    task->step = call_encode;
    // The buffer belongs to the task, not to the slot, so a call that was sent back for a new slot
    // keeps the one it has.
    if (task->buffer) return;
    // One allocation holds both directions, the call in the first half and the reply in the
    // second. For pmap_set, with a bufsize of 4, each half is 516 bytes and the whole 1032.
    unsigned size = clnt->procs[task->message.procedure].bufsize + 512;
    task->buffer = rpc_allocate(task->flags, size * 2);
    if (task->buffer) return;
    printk("<6>RPC: buffer allocation failed for task %p\n", task);
    // Only a synchronous caller has a signal of its own to answer; an asynchronous task may be
    // running in some other process's context, where current says nothing about it.
    if (!rpc_task_async(task) && clnt->interruptible && current->signal_pending) {
        rpc_exit(task, -ERESTARTSYS);
        return;
    }
    // The slot is given up before the delay so that other calls can use it meanwhile; the task
    // then starts over at call_reserve.
    xprt_release_slot(task);
    task->step = call_reserve;
    rpc_delay(task, 6);
}

u32* call_header(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_request_slot* req = task->slot;
    u32* p = static_cast<u32*>(req->send_buf.head.base);
    // A stream carries a record mark ahead of each message; this word keeps its place. The reply
    // buffer has no such word, so call_verify finds the XID at its very start.
    if (clnt->transport->stream) *p++ = 0;
    *p++ = req->xid;
    *p++ = cpu_to_be32(RPC_CALL);
    *p++ = cpu_to_be32(RPC_VERSION);
    *p++ = cpu_to_be32(clnt->pmap.program);
    *p++ = cpu_to_be32(clnt->pmap.version);
    *p++ = cpu_to_be32(task->message.procedure);
    return rpcauth_marshal_cred(task, p);
}

// Builds the whole message from the start, so call_verify and call_decode can come back here to
// send the call again with a changed credential. The slot's buffers are described anew each time,
// as the task may hold another slot than before.
void call_encode(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_request_slot* req = task->slot;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_encode (status %d)\n", task->id, task->status);
    // Set before anything can fail, so that rpc_exit below has the last word on the next step.
    task->step = call_bind;
    unsigned bufsiz = clnt->procs[task->message.procedure].bufsize + 512;
    u8* base = static_cast<u8*>(task->buffer);
    req->send_buf = {};
    req->send_buf.head = {base, bufsiz};
    req->recv_buf = {};
    req->recv_buf.head = {base + bufsiz, bufsiz};
    req->recv_buf.len = bufsiz;
    // Only the sending half is cleared, which removes what an earlier encoding left there.
    memset(base, 0, bufsiz);
    u32* p = call_header(task);
    if (!p) {
        printk("<6>RPC: call_header failed, exit EIO\n");
        rpc_exit(task, -EIO);
        return;
    }
    kxdrproc encode = clnt->procs[task->message.procedure].encode;
    if (!encode) return;
    // The encoder continues at p, directly after the credential and verifier; a negative return is
    // the call's final status.
    int status = encode(req, p, task->message.argument);
    if (status < 0) {
        printk("<4>%s: can't encode arguments: %d\n", clnt->protname, -status);
        rpc_exit(task, status);
    }
}

// Chooses between connecting and sending. An unknown port overrides that choice: the task goes to
// call_reconnect after the lookup, whatever the transport, and a datagram transport passes
// straight through there.
void call_bind(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_xprt* xprt = clnt->transport;
    task->step = (xprt->stream && !xprt_connected(xprt)) ? call_reconnect : call_transmit;
    if (!clnt->pmap.port) {
        // Set before rpc_getport, which either puts the task to sleep with this as its next step
        // or ends it.
        task->step = call_reconnect;
        task->timeout = xprt->timeout.to_max;
        rpc_getport(task, clnt);
    }
}

void call_reconnect(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_reconnect status %d\n", task->id, task->status);
    task->step = call_transmit;
    // A failed lookup is not handled here: call_transmit passes the negative status on to
    // call_status. A datagram transport has nothing to connect.
    if (task->status < 0 || !clnt->transport->stream) return;
    // The write lock may still be this task's from a send that waited for room; the child
    // needs it to connect, and a record cut there is begun again on the new connection.
    xprt_release_write(clnt->transport, task);
    // The connection is made by a child task while this one waits, and this task carries on at
    // call_transmit.
    rpc_task* child = rpc_new_child(clnt, task);
    if (child) {
        child->step = call_child_reconnect;
        rpc_run_child(task, child, nullptr);
    }
}

void call_child_reconnect(rpc_task* task) {
    task->client->stats->netreconn++;
    // Cleared on each round, since the status may still hold the -EAGAIN that led back here.
    task->status = 0;
    task->step = call_child_reconnect_status;
    xprt_reconnect(task);
}

// Repeats the attempt for as long as it yields -EAGAIN; any other outcome, good or bad, ends the
// child with its status in place.
void call_child_reconnect_status(rpc_task* task) {
    if (task->status == -EAGAIN)
        task->step = call_child_reconnect;
    else
        task->step = nullptr;
}

void call_transmit(rpc_task* task) {
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_transmit (status %d)\n", task->id, task->status);
    task->step = call_status;
    // An error from binding or connecting skips the send and is sorted out in call_status.
    if (task->status < 0) return;
    xprt_transmit(task);
    // Without a decoder no reply is wanted, so the call is complete once sent. The task is woken
    // because it would otherwise go on waiting for an answer nobody will read.
    if (!task->client->procs[task->message.procedure].decode && task->status >= 0) {
        task->step = nullptr;
        rpc_wake_up_task(task);
    }
}

void call_status(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_xprt* xprt = clnt->transport;
    rpc_request_slot* req = task->slot;
    // A reply that has arrived outranks whatever status the wait ended with, even a time-out; from
    // here on status is its length in bytes.
    if (req && req->received) task->status = req->received;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_status (status %d)\n", task->id, task->status);
    int status = task->status;
    if (status >= 0) {
        task->step = call_decode;
        return;
    }
    // The error is kept in the local copy, since call_transmit would refuse to send with a
    // negative status still in the task.
    task->status = 0;
    switch (status) {
    case -ETIMEDOUT:
        task->step = call_timeout;
        break;
    case -ECONNREFUSED:
    case -ENOTCONN:
        // Whatever part of the message went out is lost with the connection, so the next send
        // starts at its first byte.
        if (req) req->bytes_sent = 0;
        if (xprt->stream) xprt_release_write(xprt, task);
        // A lost connection or a refusal costs the call a try, as a timeout would: a server
        // that breaks every call, or refuses it, would otherwise hold a soft call for ever.
        // The datagram path without a bind ends its wait in call_timeout and counts there.
        if (xprt->stream || clnt->auto_bind || !clnt->pmap.port) {
            // The task has been ended already; choosing a step here would bring it back to life.
            if (!spend_try(task)) break;
            count_retransmission(task);
        }
        // The server may have come back on another port, so the old one is forgotten and call_bind
        // asks the port mapper again.
        if (clnt->auto_bind || !clnt->pmap.port) {
            clnt->pmap.port = 0;
            task->step = call_bind;
            break;
        }
        if (xprt->stream) {
            task->step = call_reconnect;
            break;
        }
        // A datagram call with a fixed port has only the wait to space out its tries. If that wait
        // times out, call_transmit sends nothing and call_status moves on to call_timeout.
        task->timeout = 500;
        rpc_sleep_on(&xprt->sending, task, nullptr, nullptr);
        [[fallthrough]];
    case -ENOMEM:
    case -EAGAIN:
        task->step = call_transmit;
        count_retransmission(task);
        break;
    // An error with no way to recover becomes the result of the call as it is.
    default:
        if (clnt->verbose) printk("%s: RPC call returned error %d\n", clnt->protname, -status);
        rpc_exit(task, status);
    }
}

// Spends one try of the slot's time-out: false when that ended a soft call.
bool spend_try(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_xprt* xprt = clnt->transport;
    rpc_request_slot* req = task->slot;
    // A minor time-out: tries remain in this round and the caller just sends again. Without a slot
    // there are no tries to count, so every time-out is a major one.
    if (req && xprt_adjust_timeout(&req->timeout)) {
        rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_timeout (minor timeo)\n", task->id);
        return true;
    }
    // The round is used up; a hard call starts the next with a full set of tries.
    if (req) req->timeout.to_tries_left = xprt->timeout.to_tries_left;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_timeout (major timeo)\n", task->id);
    if (clnt->soft_timeout) {
        if (clnt->verbose && !task->exit_callback)
            printk("<5>%s: server %s not responding, timed out\n", clnt->protname, clnt->server);
        rpc_exit(task, -EIO);
        return false;
    }
    // The flag limits the message to one per outage: it stays set until call_decode sees a reply,
    // reports the server as OK and clears it.
    if (clnt->verbose && !(task->flags & rpc_task::major_timeout_seen) && clnt->rtt.ntimeouts > 7) {
        task->flags |= rpc_task::major_timeout_seen;
        if (req)
            printk("<5>%s: server %s not responding, still trying\n", clnt->protname, clnt->server);
        else
            printk("<5>%s: task %d can't get a request slot\n", clnt->protname, task->id);
    }
    // With the port at zero, call_timeout picks call_bind and the lookup is done anew.
    if (clnt->auto_bind) clnt->pmap.port = 0;
    return true;
}

// Goes back only as far as needed: without a slot to call_reserve, without a port to call_bind,
// without a connection to call_reconnect, and otherwise straight to sending the message already
// encoded.
void call_timeout(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_xprt* xprt = clnt->transport;
    rpc_request_slot* req = task->slot;
    if (!spend_try(task)) return;
    if (!req)
        task->step = call_reserve;
    else if (!clnt->pmap.port)
        task->step = call_bind;
    else if (xprt->stream && !xprt_connected(xprt))
        task->step = call_reconnect;
    else
        task->step = call_transmit;
    if (req) count_retransmission(task);
    // Otherwise the -ETIMEDOUT of a failed reservation or some older error could stop the next
    // step from doing its work.
    task->status = 0;
}

// Encodes and sends the call again while garbage_retry lasts, then ends it with -EIO. The counter
// is shared with the garbled credential case in call_verify, so both draw on the same few retries.
void garbage(rpc_task* task) {
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_verify: server saw garbage\n", task->id);
    task->client->stats->rpcgarbage++;
    if (task->garbage_retry) {
        task->garbage_retry--;
        rpc_dprintk(RPCDBG_CALL, "<4>RPC: garbage, retrying %4d\n", task->id);
        task->step = call_encode;
        return;
    }
    printk("<4>RPC: garbage, exit EIO\n");
    rpc_exit(task, -EIO);
}

// The reply header after the XID; the position of the results, or none when the next step
// has been chosen here. A reply that ends inside the header is garbage.
u32* call_verify(rpc_task* task, const u32* end) {
    // Starts one word in, past the XID. Every further read is checked against end, as the reply
    // may stop at any word.
    u32* p = static_cast<u32*>(task->slot->recv_buf.head.base) + 1;
    u32 n;
    int error = -EACCES;
    if (!(p = xdr_decode_word(p, end, &n))) goto garbage_out;
    if (n != RPC_REPLY) {
        printk("<4>call_verify: not an RPC reply: %x\n", n);
        goto garbage_out;
    }
    if (!(p = xdr_decode_word(p, end, &n))) goto garbage_out;
    // A rejected call carries a reason, and for an authentication error a second word that says
    // which. Cases that break out of the switch end the call with the value in error.
    if (n != RPC_MSG_ACCEPTED) {
        if (!(p = xdr_decode_word(p, end, &n))) goto garbage_out;
        if (n != RPC_AUTH_ERROR) {
            printk("<4>call_verify: RPC call rejected: %x\n", n);
        } else {
            if (!(p = xdr_decode_word(p, end, &n))) goto garbage_out;
            switch (n) {
            case RPC_AUTH_REJECTEDCRED:
            case RPC_AUTH_REJECTEDVERF:
                // The server no longer accepts the credential: it is marked stale and the call
                // goes through call_refresh. With no retries left the call ends with -EACCES.
                if (!task->credential_retry) break;
                task->credential_retry--;
                rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_verify: retry stale creds\n", task->id);
                rpcauth_stale_cred(task);
                task->step = call_refresh;
                return nullptr;
            case RPC_AUTH_BADCRED:
            case RPC_AUTH_BADVERF:
                // The credential may have been damaged on the way, so the same one is encoded
                // again without a refresh.
                if (!task->garbage_retry) break;
                task->garbage_retry--;
                rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_verify: retry garbled creds\n", task->id);
                task->step = call_encode;
                return nullptr;
            case RPC_AUTH_TOOWEAK:
                printk("<5>call_verify: server requires stronger authentication.\n");
                break;
            default:
                printk("<4>call_verify: unknown auth error: %x\n", n);
                error = -EIO;
            }
        }
        rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_verify: call rejected %d\n", task->id, int(n));
        rpc_exit(task, error);
        return nullptr;
    }
    // The flavor's own check moves p past the verifier; a null result sends the call the way of a
    // garbage reply.
    if (!(p = rpcauth_validate_verf(task, p, end))) {
        printk("<4>call_verify: auth check failed\n");
        goto garbage_out;
    }
    if (!(p = xdr_decode_word(p, end, &n))) goto garbage_out;
    if (n == RPC_SUCCESS) return p;
    // Any accept status but success is retried as garbage; only RPC_GARBAGE_ARGS is expected
    // enough to go unlogged.
    if (n != RPC_GARBAGE_ARGS) printk("<4>call_verify: server accept status: %x\n", n);
garbage_out:
    garbage(task);
    return nullptr;
}

void call_decode(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_request_slot* req = task->slot;
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_decode (status %d)\n", task->id, task->status);
    if (clnt->verbose && (task->flags & rpc_task::major_timeout_seen)) {
        printk("<5>%s: server %s OK\n", clnt->protname, clnt->server);
        task->flags &= ~rpc_task::major_timeout_seen;
    }
    // Twelve bytes are three words: the XID and the two that call_verify reads first. A shorter
    // reply makes a hard call send again and ends a soft one.
    if (task->status < 12) {
        if (!clnt->soft_timeout) {
            task->step = call_transmit;
            count_retransmission(task);
            return;
        }
        printk("<4>%s: too small RPC reply size (%d bytes)\n", clnt->protname, task->status);
        rpc_exit(task, -EIO);
        return;
    }
    const u32* end = rpc_reply_end(req);
    u32* p = call_verify(task, end);
    // call_verify has chosen the next step or ended the task, so nothing may be changed here.
    if (!p) return;
    // The results may be empty, so there must be a whole word left before it is looked at.
    if (clnt->drop_privilege && xdr_room(p, end, 1)) {
        u32 first = be32_to_cpu(*p);
        if ((first == 1 || first == 13) && (task->flags & rpc_task::identity_changed) && task->identity_retry) {
            rpc_dprintk(RPCDBG_CALL, "RPC: %4d retry squashed uid\n", task->id);
            // Switches to the other identity and encodes the call again, since the credential is
            // part of the message. identity_retry bounds this, or two refused identities would
            // alternate for ever.
            task->flags ^= rpc_task::use_real_identity;
            task->identity_retry--;
            task->step = call_encode;
            return;
        }
    }
    task->step = nullptr;
    if (kxdrproc decode = clnt->procs[task->message.procedure].decode)
        task->status = decode(req, p, task->message.result);
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_decode result %d\n", task->id, task->status);
}

// Gives the slot back for the length of the refresh, which is why call_refreshresult leads to
// call_reserve and not to call_encode.
void call_refresh(rpc_task* task) {
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_refresh\n", task->id);
    xprt_release_slot(task);
    task->step = call_refreshresult;
    task->status = 0;
    task->client->stats->rpcauthrefresh++;
    rpcauth_refresh_cred(task);
}

// Whatever the refresh failed with, the caller sees -EACCES.
void call_refreshresult(rpc_task* task) {
    rpc_dprintk(RPCDBG_CALL, "RPC: %4d call_refreshresult (status %d)\n", task->id, task->status);
    if (task->status < 0)
        rpc_exit(task, -EACCES);
    else
        task->step = call_reserve;
}

// Stands in for a missing callback in rpc_call_async, so that the task has an exit function to
// run.
void null_exit(rpc_task*) {}

}  // namespace

extern "C" {

// The end of the words actually received, never beyond the buffer. A reply of 30 bytes gives 7
// words, the odd 2 bytes being left out; a length of 600 against a 516-byte buffer gives 129
// words; an error or zero gives the start of the buffer.
const u32* rpc_reply_end(const rpc_request_slot* slot) {
    u32 have = slot->received > 0 ? u32(slot->received) : 0;
    if (have > slot->recv_buf.head.length) have = u32(slot->recv_buf.head.length);
    return static_cast<const u32*>(slot->recv_buf.head.base) + have / 4;
}

rpc_clnt* rpc_create_client(rpc_xprt* xprt, const char* server, rpc_program* program, u32 vers,
                            u32 flavor) {
    // Versions index the table directly and it may have holes: the port mapper's holds null at 0
    // and 1, so only version 2 passes.
    if (!xprt || vers >= program->nrvers || !program->version[vers]) return nullptr;
    rpc_version* version = program->version[vers];
    rpc_dprintk(RPCDBG_CALL, "RPC: creating %s client for %s (xprt %p)\n", program->name, server, xprt);
    auto* clnt = static_cast<rpc_clnt*>(rpc_allocate(0, sizeof(rpc_clnt)));
    if (!clnt) {
        printk("<6>RPC: out of memory in rpc_create_client\n");
        return nullptr;
    }
    // Leaves the user count, the flags and the auth pointer at zero; the code below sets only what
    // differs.
    memset(clnt, 0, sizeof *clnt);
    clnt->transport = xprt;
    clnt->procs = version->procs;
    clnt->nprocs = version->nprocs;
    // Only the pointer is kept, so the name must outlive the client.
    clnt->server = server;
    clnt->protname = program->name;
    // Kept in host order, unlike the transport's address; pmap_getport_done converts it back.
    clnt->pmap.port = ntohs(xprt->addr.port);
    clnt->pmap.program = program->number;
    clnt->pmap.version = version->number;
    clnt->pmap.protocol = u32(xprt->protocol);
    clnt->stats = program->stats;
    // A list head has to point at itself when empty, which the zero fill does not give.
    clnt->bindwait.tasks = LIST_HEAD_INIT(clnt->bindwait.tasks);
    clnt->bindwait.name = "bindwait";
    // Port zero means the server's port is to be looked up, and looked up again after failures.
    if (!clnt->pmap.port) clnt->auto_bind = 1;
    rpc_rtt_init(&clnt->rtt, xprt->timeout.to_initial);
    // On failure the transport is left alone and still belongs to the caller, which has to destroy
    // it.
    if (!rpcauth_make_auth(flavor, clnt)) {
        printk("<6>RPC: Couldn't create auth handle (flavor %d)\n", int(flavor));
        rpc_free(clnt);
        return nullptr;
    }
    size_t len = strlen(system_utsname.nodename);
    // The name is cut to the field and not terminated when it fills it, so readers must go by
    // nodelen.
    if (len > sizeof clnt->nodename) len = sizeof clnt->nodename;
    clnt->nodelen = int(len);
    memcpy(clnt->nodename, system_utsname.nodename, len);
    return clnt;
}

// Frees the client along with its authenticator and transport, so neither may be used by the
// caller afterwards.
int rpc_destroy_client(rpc_clnt* clnt) {
    rpc_dprintk(RPCDBG_CALL, "RPC: destroying %s client for %s\n", clnt->protname, clnt->server);
    if (clnt->auth) {
        rpcauth_free_auth(clnt->auth);
        clnt->auth = nullptr;
    }
    if (clnt->transport) {
        xprt_destroy(clnt->transport);
        clnt->transport = nullptr;
    }
    rpc_free(clnt);
    return 0;
}

// The last user of a one-shot or dead client frees it here; other clients stay until
// rpc_shutdown_client.
void rpc_release_client(rpc_clnt* clnt) {
    rpc_dprintk(RPCDBG_CALL, "RPC:      rpc_release_client(%p, %d)\n", clnt, clnt->users);
    if (__atomic_sub_fetch(&clnt->users, 1, __ATOMIC_ACQ_REL) == 0) {
        wake_up(&destroy_wait);
        if (clnt->one_shot || clnt->dead) rpc_destroy_client(clnt);
    }
}

int rpc_shutdown_client(rpc_clnt* clnt) {
    rpc_dprintk(RPCDBG_CALL, "RPC: shutting down %s client for %s\n", clnt->protname, clnt->server);
    while (__atomic_load_n(&clnt->users, __ATOMIC_ACQUIRE)) {
        rpc_dprintk(RPCDBG_CALL, "RPC: rpc_shutdown_client: client %s, tasks=%d\n", clnt->protname, clnt->users);
        // Cleared so that the last task's release does not free the client this loop is still
        // reading; rpc_destroy_client below does it instead.
        clnt->one_shot = 0;
        clnt->dead = 0;
        rpc_killall_tasks(clnt);
        // Sleeps for at most a second, then counts and kills again, so a missed wake-up or a task
        // started meanwhile only costs time.
        sleep_on_timeout(&destroy_wait, HZ);
    }
    return rpc_destroy_client(clnt);
}

// Blocks every signal but SIGKILL for the length of a call. An interruptible client also lets
// SIGINT and SIGQUIT through, but only where their action is the default: a process that handles
// or ignores SIGINT is not interrupted by it. The old mask goes to oldset for rpc_clnt_sigunmask.
void rpc_clnt_sigmask(rpc_clnt* clnt, sigset_t* oldset) {
    unsigned long allowed = sigmask_bit(SIGKILL);
    if (clnt->interruptible) {
        signal_act* acts = current->signal_actions;
        if (acts && acts->action[SIGINT - 1].handler == 0) allowed |= sigmask_bit(SIGINT);
        if (acts && acts->action[SIGQUIT - 1].handler == 0) allowed |= sigmask_bit(SIGQUIT);
    }
    irq_save_guard masked;
    *oldset = current->blocked;
    // Signals the caller had blocked stay blocked, even those allowed above.
    current->blocked.sig[0] = oldset->sig[0] | ~allowed;
    current->blocked.sig[1] = ~0ul;
    recalc_sigpending(current);
}

// Makes no use of the client, and has to stay that way: a one-shot client may have been freed by
// the end of the call this follows.
void rpc_clnt_sigunmask(rpc_clnt*, sigset_t* oldset) {
    irq_save_guard masked;
    current->blocked = *oldset;
    recalc_sigpending(current);
}

// Copies the message, so the caller's may go out of scope, but what it points to must last until
// the call ends. Without a credential in the message, one is bound for the task.
void rpc_call_setup(rpc_task* task, rpc_message* msg, int flags) {
    task->message = *msg;
    task->flags |= u16(flags);
    if (task->message.credential)
        rpcauth_take_cred(task);
    else
        rpcauth_bindcred(task);
    // Getting the credential may have failed; the null step and the status tell the caller to
    // release the task instead of running it.
    task->step = task->status == 0 ? call_reserve : nullptr;
    // The number is not checked until call_reserve, so the counter must be guarded here.
    if (task->message.procedure < task->client->nprocs) task->client->procs[task->message.procedure].count++;
}

int rpc_call_sync(rpc_clnt* clnt, rpc_message* msg, int flags) {
    if (clnt->dead) return -EIO;
    if (flags & rpc_task::async) {
        printk("rpc_call_sync: Illegal flag combination for synchronous task\n");
        // The task lives on this stack frame, so it must not go on running after the return.
        flags &= ~rpc_task::async;
    }
    sigset_t oldset;
    rpc_clnt_sigmask(clnt, &oldset);
    rpc_task task;
    rpc_init_task(&task, clnt, nullptr, flags);
    rpc_call_setup(&task, msg, 0);
    int status;
    // A task that never runs must be released here; one that runs is not touched again after
    // rpc_execute.
    if (task.status) {
        status = task.status;
        rpc_release_task(&task);
    } else {
        status = rpc_execute(&task);
    }
    rpc_clnt_sigunmask(clnt, &oldset);
    return status;
}

// Starts the call and returns without its result. A negative return means that it never started;
// after 0 the outcome is known only to the callback.
int rpc_call_async(rpc_clnt* clnt, rpc_message* msg, int flags, rpc_action callback, void* data) {
    if (clnt->dead) return -EIO;
    sigset_t oldset;
    rpc_clnt_sigmask(clnt, &oldset);
    int status;
    rpc_task* task = rpc_new_task(clnt, callback ? callback : null_exit, flags | rpc_task::async);
    if (!task) {
        status = -ENOMEM;
    } else {
        // Stored before the task starts, as the callback may run before rpc_execute returns.
        task->call_data = data;
        rpc_call_setup(task, msg, 0);
        if (task->status) {
            status = task->status;
            rpc_release_task(task);
        } else {
            // A call that ends before its first sleep has been through its exit callback
            // by the time this returns: its status is the callback's to see, and a caller
            // told of it would release again what the callback already released.
            rpc_execute(task);
            status = 0;
        }
    }
    rpc_clnt_sigunmask(clnt, &oldset);
    return status;
}

// Sends a task through the whole call again from slot reservation, with the same message; a killed
// task is left to end.
void rpc_restart_call(rpc_task* task) {
    if (task->flags & rpc_task::killed) return;
    task->step = call_reserve;
    task->client->procs[task->message.procedure].count++;
}

// Adds the same 512 bytes for headers as call_allocate does, so 8192 becomes 8704. Zero stays zero
// instead of turning into a tiny limit.
void rpc_setbufsize(rpc_clnt* clnt, unsigned sndsize, unsigned rcvsize) {
    rpc_xprt* xprt = clnt->transport;
    xprt->sndsize = sndsize ? sndsize + 512 : 0;
    xprt->rcvsize = rcvsize ? rcvsize + 512 : 0;
    xprt_apply_bufsize(xprt);
}

}
