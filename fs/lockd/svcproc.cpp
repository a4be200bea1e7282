// The lock manager's procedures for versions 1, 3 and 4: GRANTED callbacks for this system's
// blocked requests, the status monitor's reboot notices, and, with a file server's hook,
// other machines' locks and shares; the _MSG forms answer through _RES calls.
#include <tavek/lockd.h>
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/file_table.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/ip.h>

namespace {

// Answers the lock manager's remote procedures. A lock or share procedure copies the cookie,
// checks the grace period, has retrieve find the host and file, calls the matching nlmsvc function
// and gives both back through release. The V4 parameter makes two forms of these procedures, which
// differ in the statuses they may send. proc_msg wraps the same procedures for the _MSG numbers
// and sends the result as a call of its own. row ties each number to its function, codecs and
// sizes, and nlmsvc_init_procedures must have filled the tables before a service uses them.
enum : u32 {
    NLMPROC_NULL = 0, NLMPROC_TEST, NLMPROC_LOCK, NLMPROC_CANCEL, NLMPROC_UNLOCK, NLMPROC_GRANTED,
    NLMPROC_TEST_MSG, NLMPROC_LOCK_MSG, NLMPROC_CANCEL_MSG, NLMPROC_UNLOCK_MSG, NLMPROC_GRANTED_MSG,
    NLMPROC_TEST_RES, NLMPROC_LOCK_RES, NLMPROC_CANCEL_RES, NLMPROC_UNLOCK_RES, NLMPROC_GRANTED_RES,
    // SM_NOTIFY is 16 and the numbering jumps to 20, so 17 to 19 have no name and get row's
    // defaults. FREE_ALL lands on 23, the last of the 24 rows.
    NLMPROC_SM_NOTIFY, NLMPROC_SHARE = 20, NLMPROC_UNSHARE, NLMPROC_NM_LOCK, NLMPROC_FREE_ALL,
};

// nlmsvc_callback copies a whole nlm_res over the nlm_args of a call; a larger result would run
// past it.
static_assert(sizeof(nlm_res) <= sizeof(nlm_args));

// Versions 1 and 3 know no statuses past denied_grace_period.
template <bool V4> u32 cast_status(u32 status) {
    // For the older versions a deadlock becomes a plain denial, and any other late status becomes
    // a lack of locks.
    if (V4 || status <= NLM_LCK_DENIED_GRACE_PERIOD) return status;
    return status == NLM_DEADLCK ? NLM_LCK_DENIED : NLM_LCK_DENIED_NOLOCKS;
}

// Finds the host and, if filp is given, the file of a request. On 0 the caller owns both and must
// pass them to release. On any other value nothing is held, so the caller just returns the status.
u32 retrieve_args(svc_request* rq, nlm_args* argp, nlm_host** hostp, nlm_server_file** filp, bool v4) {
    if (!nlmsvc_ops) return NLM_LCK_DENIED_NOLOCKS;
    if (!rq->client) {
        printk("<5>lockd: unauthenticated request from (%08x:%d)\n", ntohl(rq->peer.addr), int(ntohs(rq->peer.port)));
        return NLM_LCK_DENIED_NOLOCKS;
    }
    nlm_host* host = nlmsvc_lookup_host(rq);
    if (!host) return NLM_LCK_DENIED_NOLOCKS;
    // Monitoring is set up before a lock is taken, and only for a host not yet monitored. If it
    // fails the request is refused, since a restart of that client would go unnoticed and its
    // locks would stay.
    if (argp->monitor && !host->monitored && nsm_monitor(host) < 0) {
        nlm_release_host(host);
        return NLM_LCK_DENIED_NOLOCKS;
    }
    *hostp = host;
    if (filp) {
        nlm_server_file* f = nullptr;
        u32 error = nlm_file_lookup(rq, &f, &argp->lock.fh);
        if (error) {
            nlm_release_host(host);
            *hostp = nullptr;
            return v4 ? error : NLM_LCK_DENIED_NOLOCKS;
        }
        *filp = f;
        argp->lock.fl.file = nlm_server_file_open(f);
        // The host serves as the lock's owner, so locks of different clients are told apart even
        // when their pids are equal.
        argp->lock.fl.owner = host;
    }
    return 0;
}

// Versions 1 and 3 have no status for a bad handle: their failed lookups are a lack of locks.
u32 nlmsvc_retrieve_args(svc_request* rq, nlm_args* argp, nlm_host** hostp, nlm_server_file** filp) {
    return retrieve_args(rq, argp, hostp, filp, false);
}
u32 nlm4svc_retrieve_args(svc_request* rq, nlm_args* argp, nlm_host** hostp, nlm_server_file** filp) {
    return retrieve_args(rq, argp, hostp, filp, true);
}
template <bool V4> u32 retrieve(svc_request* rq, nlm_args* argp, nlm_host** hostp, nlm_server_file** filp) {
    return V4 ? nlm4svc_retrieve_args(rq, argp, hostp, filp) : nlmsvc_retrieve_args(rq, argp, hostp, filp);
}

// f may be null, for a request that named no file.
void release(nlm_host* host, nlm_server_file* f) {
    nlm_release_host(host);
    if (f) nlm_release_file(f);
}

// Also stands in for the numbers that row gives no function of their own, among them the _RES
// answers.
u32 proc_null(svc_request*, void*, void*) {
    nlm_dprintk(NLMDBG_CLIENT, "lockd: NULL          called\n");
    return RPC_SUCCESS;
}

// Sets no lock. On a conflict nlmsvc_testlock describes the holder in resp->lock, which the TEST
// reply carries besides the status.
template <bool V4> u32 proc_test(svc_request* rq, void* a, void* r) {
    auto* argp = static_cast<nlm_args*>(a);
    auto* resp = static_cast<nlm_res*>(r);
    nlm_dprintk(NLMDBG_CLIENT, V4 ? "lockd: TEST4        called\n" : "lockd: TEST          called\n");
    resp->cookie = argp->cookie;
    if (nlmsvc_grace_period) {
        resp->status = NLM_LCK_DENIED_GRACE_PERIOD;
        return RPC_SUCCESS;
    }
    nlm_host* host = nullptr;
    nlm_server_file* f = nullptr;
    // A refusal is still RPC_SUCCESS: the call itself worked and the status in the reply tells the
    // client why. The other lock and share procedures do the same.
    if ((resp->status = retrieve<V4>(rq, argp, &host, &f))) return RPC_SUCCESS;
    resp->status = cast_status<V4>(nlmsvc_testlock(f, &argp->lock, &resp->lock));
    if (V4)
        nlm_dprintk(NLMDBG_CLIENT, "lockd: TEST4          status %d\n", int(resp->status));
    else
        nlm_dprintk(NLMDBG_CLIENT, "lockd: TEST          status %d vers %d\n", int(resp->status), int(rq->vers));
    release(host, f);
    return RPC_SUCCESS;
}

// Denied, blocked and deadlock all come back as the status. After a blocked answer the grant
// follows later as a separate call, for which nlmsvc_lock keeps the cookie.
template <bool V4> u32 proc_lock(svc_request* rq, void* a, void* r) {
    auto* argp = static_cast<nlm_args*>(a);
    auto* resp = static_cast<nlm_res*>(r);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: LOCK          called\n");
    resp->cookie = argp->cookie;
    // Reclaims pass during the grace period, so clients can take back the locks they held before
    // the restart; new locks wait until it is over, as they might conflict with one not yet
    // reclaimed.
    if (nlmsvc_grace_period && !argp->reclaim) {
        resp->status = NLM_LCK_DENIED_GRACE_PERIOD;
        return RPC_SUCCESS;
    }
    nlm_host* host = nullptr;
    nlm_server_file* f = nullptr;
    if ((resp->status = retrieve<V4>(rq, argp, &host, &f))) return RPC_SUCCESS;
    resp->status = cast_status<V4>(nlmsvc_lock(rq, f, &argp->lock, int(argp->block), &argp->cookie));
    nlm_dprintk(NLMDBG_CLIENT, "lockd: LOCK          status %d\n", int(resp->status));
    release(host, f);
    return RPC_SUCCESS;
}

// Unlike LOCK it has no exception for reclaims: during the grace period each cancel is refused.
template <bool V4> u32 proc_cancel(svc_request* rq, void* a, void* r) {
    auto* argp = static_cast<nlm_args*>(a);
    auto* resp = static_cast<nlm_res*>(r);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: CANCEL        called\n");
    resp->cookie = argp->cookie;
    if (nlmsvc_grace_period) {
        resp->status = NLM_LCK_DENIED_GRACE_PERIOD;
        return RPC_SUCCESS;
    }
    nlm_host* host = nullptr;
    nlm_server_file* f = nullptr;
    if ((resp->status = retrieve<V4>(rq, argp, &host, &f))) return RPC_SUCCESS;
    resp->status = cast_status<V4>(nlmsvc_cancel(f, &argp->lock));
    nlm_dprintk(NLMDBG_CLIENT, "lockd: CANCEL        status %d\n", int(resp->status));
    release(host, f);
    return RPC_SUCCESS;
}

// Refused during the grace period like CANCEL. nlmsvc_unlock also drops a request still waiting
// for the same range, so no separate cancel is needed.
template <bool V4> u32 proc_unlock(svc_request* rq, void* a, void* r) {
    auto* argp = static_cast<nlm_args*>(a);
    auto* resp = static_cast<nlm_res*>(r);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: UNLOCK        called\n");
    resp->cookie = argp->cookie;
    if (nlmsvc_grace_period) {
        resp->status = NLM_LCK_DENIED_GRACE_PERIOD;
        return RPC_SUCCESS;
    }
    nlm_host* host = nullptr;
    nlm_server_file* f = nullptr;
    if ((resp->status = retrieve<V4>(rq, argp, &host, &f))) return RPC_SUCCESS;
    resp->status = cast_status<V4>(nlmsvc_unlock(f, &argp->lock));
    nlm_dprintk(NLMDBG_CLIENT, "lockd: UNLOCK        status %d\n", int(resp->status));
    release(host, f);
    return RPC_SUCCESS;
}

// Here this system is the client: another server grants a lock that one of our processes waits
// for. So it needs neither the hook nor the end of our grace period, and nlmclnt_grant finds the
// waiter by the peer and the lock.
u32 proc_granted(svc_request* rq, void* a, void* r) {
    auto* argp = static_cast<nlm_args*>(a);
    auto* resp = static_cast<nlm_res*>(r);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: GRANTED       called\n");
    resp->cookie = argp->cookie;
    rpc_inet_addr peer = {AF_INET, rq->peer.port, rq->peer.addr, {}};
    resp->status = nlmclnt_grant(&peer, &argp->lock);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: GRANTED       status %d\n", int(resp->status));
    return RPC_SUCCESS;
}

// Runs when the _RES call has ended, well or badly. It drops the host and the call that
// nlmsvc_callback handed over; a failure is only logged, and the answer is not sent again.
void nlmsvc_callback_exit(rpc_task* task) {
    auto* call = static_cast<nlm_request*>(task->call_data);
    if (task->status < 0)
        nlm_dprintk(NLMDBG_CLIENT, "lockd: %4d callback failed (errno = %d)\n", int(task->id), -task->status);
    nlm_release_host(call->host);
    nlmclnt_free_call(call);
}

// The result of a _MSG procedure, sent back as the matching _RES call.
u32 nlmsvc_callback(svc_request* rq, u32 proc, nlm_res* resp) {
    nlm_request* call = nlmclnt_alloc_call();
    if (!call) return RPC_SYSTEM_ERR;
    rpc_inet_addr peer = {AF_INET, rq->peer.port, rq->peer.addr, {}};
    nlm_host* host = nlmclnt_lookup_host(&peer, rq->protocol, int(rq->vers));
    if (!host) {
        nlmclnt_free_call(call);
        return RPC_SYSTEM_ERR;
    }
    call->flags = RPC_TASK_NLM_ASYNC;
    call->host = host;
    memcpy(&call->args, resp, sizeof *resp);
    // Once this succeeds, host and call belong to nlmsvc_callback_exit and must not be touched
    // here. On failure they are still ours, so both are given back.
    if (nlmsvc_async_call(call, proc, nlmsvc_callback_exit) < 0) {
        nlm_release_host(host);
        nlmclnt_free_call(call);
        return RPC_SYSTEM_ERR;
    }
    return RPC_SUCCESS;
}
// The host of a version-4 request speaks version 4: the same call goes out in its codecs.
u32 nlm4svc_callback(svc_request* rq, u32 proc, nlm_res* resp) { return nlmsvc_callback(rq, proc, resp); }

// Base is the plain procedure and Res the number its answer goes out under, so a _MSG request gets
// the same checks and locks as the direct one. The direct reply is empty; if the answer cannot be
// sent, it is a system error instead.
template <bool V4, u32 (*Base)(svc_request*, void*, void*), u32 Res> u32 proc_msg(svc_request* rq, void* a, void* r) {
    static const char* const called[] = {"lockd: TEST_MSG      called\n", "lockd: LOCK_MSG      called\n",
                                         "lockd: CANCEL_MSG    called\n", "lockd: UNLOCK_MSG    called\n",
                                         "lockd: GRANTED_MSG   called\n"};
    // The _RES numbers run from 11 to 15, so the subtraction gives 0 to 4: UNLOCK_RES, 14, picks
    // the fourth string.
    nlm_dprintk(NLMDBG_CLIENT, "%s", called[Res - NLMPROC_TEST_RES]);
    // The result goes out as a call, not a reply: the request's result record, which has
    // room for one (see the assertion on the sizes), holds it in the meantime.
    auto* res = static_cast<nlm_res*>(r);
    // Cleared because the whole record is sent on, while Base may fill in no more than cookie and
    // status.
    memset(res, 0, sizeof *res);
    locks_init_lock(&res->lock.fl);
    u32 stat = Base(rq, a, res);
    if (stat == RPC_SUCCESS) stat = V4 ? nlm4svc_callback(rq, Res, res) : nlmsvc_callback(rq, Res, res);
    return stat;
}

// Takes reclaims during the grace period as LOCK does. The share functions get the host and the
// full arguments, not just the lock.
template <bool V4> u32 proc_share(svc_request* rq, void* a, void* r) {
    auto* argp = static_cast<nlm_args*>(a);
    auto* resp = static_cast<nlm_res*>(r);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: SHARE         called\n");
    resp->cookie = argp->cookie;
    if (nlmsvc_grace_period && !argp->reclaim) {
        resp->status = NLM_LCK_DENIED_GRACE_PERIOD;
        return RPC_SUCCESS;
    }
    nlm_host* host = nullptr;
    nlm_server_file* f = nullptr;
    if ((resp->status = retrieve<V4>(rq, argp, &host, &f))) return RPC_SUCCESS;
    resp->status = cast_status<V4>(nlmsvc_share_file(host, f, argp));
    nlm_dprintk(NLMDBG_CLIENT, "lockd: SHARE         status %d\n", int(resp->status));
    release(host, f);
    return RPC_SUCCESS;
}

// Has no exception for reclaims, so during the grace period it is refused where a reclaiming SHARE
// passes.
template <bool V4> u32 proc_unshare(svc_request* rq, void* a, void* r) {
    auto* argp = static_cast<nlm_args*>(a);
    auto* resp = static_cast<nlm_res*>(r);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: UNSHARE       called\n");
    resp->cookie = argp->cookie;
    if (nlmsvc_grace_period) {
        resp->status = NLM_LCK_DENIED_GRACE_PERIOD;
        return RPC_SUCCESS;
    }
    nlm_host* host = nullptr;
    nlm_server_file* f = nullptr;
    if ((resp->status = retrieve<V4>(rq, argp, &host, &f))) return RPC_SUCCESS;
    resp->status = cast_status<V4>(nlmsvc_unshare_file(host, f, argp));
    nlm_dprintk(NLMDBG_CLIENT, "lockd: UNSHARE       status %d\n", int(resp->status));
    release(host, f);
    return RPC_SUCCESS;
}

template <bool V4> u32 proc_nm_lock(svc_request* rq, void* a, void* r) {
    nlm_dprintk(NLMDBG_CLIENT, "lockd: NM_LOCK       called\n");
    // With monitor at 0 retrieve_args skips the status monitor; apart from that this is an
    // ordinary LOCK.
    static_cast<nlm_args*>(a)->monitor = 0;
    return proc_lock<V4>(rq, a, r);
}

// Has no status to return: a host that cannot be found and one whose resources were freed both
// give RPC_SUCCESS. It does not look at the grace period.
template <bool V4> u32 proc_free_all(svc_request* rq, void* a, void*) {
    auto* argp = static_cast<nlm_args*>(a);
    nlm_host* host = nullptr;
    // The null file pointer makes retrieve_args stop after the host, so no handle is looked up and
    // only the host has to be released.
    if (retrieve<V4>(rq, argp, &host, nullptr)) return RPC_SUCCESS;
    nlmsvc_free_host_resources(host);
    nlm_release_host(host);
    return RPC_SUCCESS;
}

// A rebooted machine may have been our server, our client or both. The first half has the client
// side recover the locks we held there; the second frees what that machine held here. Neither
// depends on the other finding a host.
u32 proc_sm_notify(svc_request* rq, void* a, void*) {
    auto* argp = static_cast<nlm_reboot*>(a);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: SM_NOTIFY     called\n");
    // The notice must come from this machine's own loopback address and from a port below 1024,
    // which ordinary processes cannot bind. Others get a system error and change nothing, since a
    // false notice would drop a client's locks.
    if (rq->peer.addr != htonl(0x7f000001) || ntohs(rq->peer.port) >= 1024) {
        printk("<4>lockd: rejected NSM callback from %08x:%d\n", ntohl(rq->peer.addr), int(ntohs(rq->peer.port)));
        return RPC_SYSTEM_ERR;
    }
    rpc_inet_addr saddr = {AF_INET, 0, argp->addr, {}};
    // The notice arrives over UDP whatever transport the locks went over.
    if (nlm_host* host = nlmclnt_lookup_host(&saddr, 0, int(rq->vers))) {
        nlmclnt_recovery(host, argp->state);
        nlm_release_host(host);
    }
    if (nlmsvc_ops) {
        // The export lock covers the client lookup and the use of its result, and is released
        // whether or not a client or host was found.
        nlmsvc_ops->exp_readlock();
        svc_peer peer = {AF_INET, 0, argp->addr, {}};
        if (void* clnt = nlmsvc_ops->exp_getclient(&peer)) {
            if (nlm_host* host = nlm_lookup_host(clnt, &saddr, 0, 0)) {
                nlmsvc_free_host_resources(host);
                nlm_release_host(host);
            }
        }
        nlmsvc_ops->exp_unlock();
    }
    return RPC_SUCCESS;
}

constexpr unsigned ARGS = sizeof(nlm_args), RES = sizeof(nlm_res), REBOOT = sizeof(nlm_reboot);
// Reply words at most: header and verifier are the server core's; cookie, status and a
// holder with a full owner handle are ours.
constexpr unsigned COOKIE_WORDS = 1 + XDR_QUADLEN(NLM_MAXCOOKIELEN);
// A TEST reply may carry a holder and so adds 266 words to the cookie; a plain result adds 1 and a
// share result 2.
constexpr unsigned TEST_WORDS = COOKIE_WORDS + 1 + 3 + 256 + 4 + 2, RES_WORDS = COOKIE_WORDS + 1,
                   SHARE_WORDS = COOKIE_WORDS + 2;

// Builds one table row. It starts as a NULL procedure with empty codecs, and a case overrides what
// differs. A new procedure needs its case here, or its number is answered with an empty success.
template <bool V4> constexpr svc_procedure row(u32 proc, const nlm_server_codecs& c) {
    using fn = u32 (*)(svc_request*, void*, void*);
    fn f = proc_null;
    decltype(c.testargs) dec = c.voidargs;
    decltype(c.testres) enc = c.voidres;
    unsigned argsize = 4, ressize = 4, words = 1;
    switch (proc) {
    case NLMPROC_TEST: f = proc_test<V4>, dec = c.testargs, enc = c.testres, argsize = ARGS, ressize = RES, words = TEST_WORDS; break;
    case NLMPROC_LOCK: f = proc_lock<V4>, dec = c.lockargs, enc = c.res, argsize = ARGS, ressize = RES, words = RES_WORDS; break;
    case NLMPROC_CANCEL: f = proc_cancel<V4>, dec = c.cancargs, enc = c.res, argsize = ARGS, ressize = RES, words = RES_WORDS; break;
    case NLMPROC_UNLOCK: f = proc_unlock<V4>, dec = c.unlockargs, enc = c.res, argsize = ARGS, ressize = RES, words = RES_WORDS; break;
    case NLMPROC_GRANTED: f = proc_granted, dec = c.testargs, enc = c.res, argsize = ARGS, ressize = RES, words = RES_WORDS; break;
    // The _MSG rows keep the empty encoder and the one-word reply, because their result leaves
    // through proc_msg.
    case NLMPROC_TEST_MSG: f = proc_msg<V4, proc_test<V4>, NLMPROC_TEST_RES>, dec = c.testargs, argsize = ARGS; break;
    case NLMPROC_LOCK_MSG: f = proc_msg<V4, proc_lock<V4>, NLMPROC_LOCK_RES>, dec = c.lockargs, argsize = ARGS; break;
    case NLMPROC_CANCEL_MSG: f = proc_msg<V4, proc_cancel<V4>, NLMPROC_CANCEL_RES>, dec = c.cancargs, argsize = ARGS; break;
    case NLMPROC_UNLOCK_MSG: f = proc_msg<V4, proc_unlock<V4>, NLMPROC_UNLOCK_RES>, dec = c.unlockargs, argsize = ARGS; break;
    case NLMPROC_GRANTED_MSG: f = proc_msg<V4, proc_granted, NLMPROC_GRANTED_RES>, dec = c.testargs, argsize = ARGS; break;
    // These are answers to calls this system sent. They keep proc_null and the empty decoder, so
    // they are accepted and their content ignored.
    case NLMPROC_TEST_RES: case NLMPROC_LOCK_RES: case NLMPROC_CANCEL_RES: case NLMPROC_UNLOCK_RES:
    case NLMPROC_GRANTED_RES: argsize = 200; break;
    case NLMPROC_SM_NOTIFY: f = proc_sm_notify, dec = c.reboot, argsize = REBOOT; break;
    case NLMPROC_SHARE: f = proc_share<V4>, dec = c.shareargs, enc = c.shareres, argsize = ARGS, ressize = RES, words = SHARE_WORDS; break;
    case NLMPROC_UNSHARE: f = proc_unshare<V4>, dec = c.shareargs, enc = c.shareres, argsize = ARGS, ressize = RES, words = SHARE_WORDS; break;
    case NLMPROC_NM_LOCK: f = proc_nm_lock<V4>, dec = c.lockargs, enc = c.res, argsize = ARGS, ressize = RES, words = RES_WORDS; break;
    case NLMPROC_FREE_ALL: f = proc_free_all<V4>, dec = c.notify, argsize = ARGS; break;
    default: break;
    }
    return {f, dec, enc, nullptr, argsize, ressize, 0, 0, words};
}

svc_procedure nlmsvc_procedures[24];
svc_procedure nlm4svc_procedures[24];

// Versions 1 and 3 share a table, but version 1 ends after 17 rows, with SM_NOTIFY at 16 as its
// last; the share procedures and those after them need version 3.
svc_version nlmsvc_version1 = {1, 17, nlmsvc_procedures, nullptr};
svc_version nlmsvc_version3 = {3, 24, nlmsvc_procedures, nullptr};
svc_version nlmsvc_version4 = {4, 24, nlm4svc_procedures, nullptr};
// Indexed by version number, so 0 and 2 are null.
svc_version* nlmsvc_versions[5] = {nullptr, &nlmsvc_version1, nullptr, &nlmsvc_version3, &nlmsvc_version4};
svc_stats nlmsvc_stats;

}  // namespace

extern "C" {
svc_program nlmsvc_program = {NLM_PROGRAM, 1, 4, 5, nlmsvc_versions, "lockd", &nlmsvc_stats};

// The codecs live in another file: the rows are filled before the first service starts.
void nlmsvc_init_procedures() {
    // Row 0 gets proc_null, which is never null, so a filled table is recognised by it and later
    // starts skip the work. lockd_up calls this under its semaphore, so two fills cannot overlap.
    if (nlmsvc_procedures[0].func) return;
    for (u32 i = 0; i < 24; i++) {
        nlmsvc_procedures[i] = row<false>(i, nlmsvc_codecs);
        nlm4svc_procedures[i] = row<true>(i, nlm4svc_codecs);
    }
    nlmsvc_stats.program = &nlmsvc_program;
}
}
