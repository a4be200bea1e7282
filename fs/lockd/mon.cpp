// The status monitor of the local host, asked to watch a peer (SM_MON) or to stop (SM_UNMON):
// a one-shot UDP client to 127.0.0.1 per call, the port found through the local port mapper.
#include <tavek/lockd.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/utsname.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/ip.h>

namespace {

constexpr u32 SM_PROGRAM = 100024, SM_VERSION = 1, SM_MON = 2, SM_UNMON = 3;

struct nsm_args {
    u32 addr;  // network order
    u32 prog, vers, proc;
};
// An SM_UNMON reply carries only the state, so status then keeps the zero that nsm_mon_unmon put
// there.
struct nsm_res {
    u32 status;
    u32 state;
};

// Returns the place after the stored word, so that calls can be chained.
u32* put(u32* p, u32 v) {
    *p++ = cpu_to_be32(v);
    return p;
}

// mon_id: the monitored host's dotted address and this host's callback.
u32* encode_mon_id(u32* p, const nsm_args* a) {
    // Room for the 15 characters of the longest dotted address and the final zero.
    char name[16];
    u32 addr = ntohl(a->addr);
    snprintf(name, sizeof name, "%d.%d.%d.%d", int(addr >> 24), int(addr >> 16 & 255), int(addr >> 8 & 255),
             int(addr & 255));
    nlm_dprintk(NLMDBG_MONITOR, "nsm: xdr_encode_mon(%08x, %d, %d, %d)\n", addr, int(a->prog), int(a->vers),
                int(a->proc));
    p = xdr_encode_string(p, name);
    size_t len = strnlen(system_utsname.nodename, sizeof system_utsname.nodename);
    // The protocol limits names to 1024 bytes. Null makes encode_mon and encode_unmon fail with
    // -EIO.
    if (len > 1024) return nullptr;
    p = xdr_encode_array(p, system_utsname.nodename, u32(len));
    p = put(p, a->prog);
    p = put(p, a->vers);
    return put(p, a->proc);
}

int encode_mon(rpc_request_slot* slot, u32* p, void* obj) {
    auto* a = static_cast<nsm_args*>(obj);
    if (!(p = encode_mon_id(p, a))) return -EIO;
    // The private bytes: the address, as the lock manager will want it back.
    *p++ = a->addr;
    // The private part is 16 bytes: the address word, stored without put because it is in network
    // order already, and these three zero words.
    for (int i = 0; i < 3; i++) *p++ = 0;
    return rpc_end_arguments(slot, p);
}

int encode_unmon(rpc_request_slot* slot, u32* p, void* obj) {
    auto* a = static_cast<nsm_args*>(obj);
    if (!(p = encode_mon_id(p, a))) return -EIO;
    return rpc_end_arguments(slot, p);
}

int decode_stat_res(rpc_request_slot* slot, u32* p, void* obj) {
    auto* r = static_cast<nsm_res*>(obj);
    const u32* end = rpc_reply_end(slot);
    // Each word is checked against the end of the reply, so a short reply gives -EIO.
    if (!(p = xdr_decode_word(p, end, &r->status)) || !xdr_decode_word(p, end, &r->state)) return -EIO;
    nlm_dprintk(NLMDBG_MONITOR, "nsm: xdr_decode_stat_res status %d state %d\n", int(r->status), int(r->state));
    return 0;
}

int decode_stat(rpc_request_slot* slot, u32* p, void* obj) {
    auto* r = static_cast<nsm_res*>(obj);
    return xdr_decode_word(p, rpc_reply_end(slot), &r->state) ? 0 : -EIO;
}

// Fills the table slots of procedures that are not used here; a call to one of them fails with
// -EACCES while its arguments are being encoded.
int refuse(rpc_request_slot*, u32*, void*) { return -EACCES; }

// The position is the procedure number: SM_MON, 2, is the third entry and SM_UNMON, 3, the fourth.
// Their sizes differ by 16, the private bytes that encode_unmon leaves out.
rpc_procedure nsm_procedures[7] = {
    {"sm_null", refuse, refuse, 0, 0, 0},
    {"sm_stat", refuse, refuse, 0, 0, 0},
    {"sm_mon", encode_mon, decode_stat_res, 1084, 0, 0},
    {"sm_unmon", encode_unmon, decode_stat, 1068, 0, 0},
    {"sm_unmon_all", refuse, refuse, 0, 0, 0},
    {"sm_simu_crash", refuse, refuse, 0, 0, 0},
    {"sm_notify", refuse, refuse, 0, 0, 0},
};
rpc_version nsm_version1 = {SM_VERSION, 7, nsm_procedures};
// Indexed by version number. There is no version 0, hence the null and the count of 2 in
// nsm_program.
rpc_version* nsm_versions[2] = {nullptr, &nsm_version1};
rpc_stats nsm_stats;

rpc_clnt* nsm_create() {
    rpc_inet_addr a = {AF_INET, 0, htonl(0x7f000001), {}};
    rpc_xprt* xprt;
    {
        // The monitor takes requests from privileged local ports only.
        unsigned long caps = current->caps_effective;
        current->caps_effective |= 1ul << CAP_NET_BIND_SERVICE;
        xprt = xprt_create_proto(IPPROTO_UDP, &a, nullptr);
        current->caps_effective = caps;
    }
    if (!xprt) return nullptr;
    rpc_clnt* clnt = rpc_create_client(xprt, system_utsname.nodename, &nsm_program, SM_VERSION, 0);
    if (!clnt) {
        xprt_destroy(xprt);
        return nullptr;
    }
    // Without a running monitor the call gives up after its timeouts instead of holding up the
    // lock request for good.
    clnt->soft_timeout = 1;
    clnt->verbose = 1;
    // The client goes away by itself after its one call, which is why nsm_mon_unmon does not
    // destroy it. It must not be kept for a second call.
    clnt->one_shot = 1;
    return clnt;
}

int nsm_mon_unmon(nlm_host* host, u32 proc, nsm_res* res) {
    rpc_clnt* clnt = nsm_create();
    if (!clnt) return -EACCES;
    // The last three values name the procedure of our own lock manager that the monitor is to call
    // when the peer reboots.
    nsm_args args = {host->addr.addr, NLM_PROGRAM, host->version, NLMPROC_NSM_NOTIFY};
    memset(res, 0, sizeof *res);
    rpc_message msg = {proc, &args, res, nullptr};
    int status = rpc_call_sync(clnt, &msg, 0);
    if (status < 0) {
        printk("<7>nsm_mon_unmon: rpc failed, status=%d\n", status);
        return status;
    }
    return 0;
}

}  // namespace

extern "C" {

rpc_program nsm_program = {"statd", SM_PROGRAM, 2, nsm_versions, &nsm_stats};

int nsm_monitor(nlm_host* host) {
    nlm_dprintk(NLMDBG_MONITOR, "lockd: nsm_monitor(%s)\n", host->name);
    nsm_res res;
    int status = nsm_mon_unmon(host, SM_MON, &res);
    // A monitor that answers can still refuse with a nonzero status. The host then stays
    // unmonitored, and the next lock request asks again.
    if (status < 0 || res.status != 0)
        printk("<5>lockd: cannot monitor %s\n", host->name);
    else
        host->monitored = 1;
    return status;
}

// gc_locked calls this with nlm_host_sema held, so host lookups wait until the monitor has
// answered or the call has timed out.
int nsm_unmonitor(nlm_host* host) {
    nlm_dprintk(NLMDBG_MONITOR, "lockd: nsm_unmonitor(%s)\n", host->name);
    nsm_res res;
    int status = nsm_mon_unmon(host, SM_UNMON, &res);
    if (status < 0)
        printk("<5>lockd: cannot unmonitor %s\n", host->name);
    else
        host->monitored = 0;
    return status;
}

}
