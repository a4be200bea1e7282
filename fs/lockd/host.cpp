// The lock manager's peers: one host per (address or file-server client, protocol, version),
// counted references, the RPC client to the peer's lock manager made on first use, the
// periodic port lookup again, and the collection of hosts that nobody used for a while.
#include <tavek/lockd.h>
#include <tavek/rpc_clnt.h>
#include <tavek/svc.h>
#include <tavek/rpc_debug.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/kernel.h>
#include <tavek/ip.h>

namespace {

// Changes to the chains, to nrhosts and to next_gc belong under nlm_host_sema.
nlm_host* nlm_hosts[NLM_HOST_NRHASH];
int nrhosts;
unsigned long next_gc;
semaphore nlm_host_sema = SEMAPHORE_INIT(nlm_host_sema, 1);

// The mask stands for a modulo only while NLM_HOST_NRHASH is a power of two.
u32 addr_hash(const rpc_inet_addr* a) { return a->addr & (NLM_HOST_NRHASH - 1); }
u32 handle_hash(const void* h) { return (reinterpret_cast<unsigned long>(h) >> 5) & (NLM_HOST_NRHASH - 1); }

unsigned long expiry_span() { return nrhosts > NLM_HOST_MAX ? NLM_HOST_ADDR_EXPIRE : NLM_HOST_EXPIRE; }

// Marks and sweeps, with nlm_host_sema held by the caller. The inuse marks are cleared,
// nlmsvc_mark_resources then sets those of hosts still needed, and a host without mark or
// reference goes once its time is up.
void gc_locked() {
    nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: host garbage collection\n");
    for (auto* chain : nlm_hosts)
        for (nlm_host* h = chain; h; h = h->next) h->inuse = 0;
    nlmsvc_mark_resources();
    for (auto& chain : nlm_hosts) {
        for (nlm_host** q = &chain; *q;) {
            nlm_host* h = *q;
            // The signed difference stays right when jiffies wraps. An expiry of 130 at jiffies
            // 100 gives -30 and the host stays; at 130 it gives 0 and the host may go.
            if (h->count || h->inuse || long(jiffies - h->expires) < 0) {
                q = &h->next;
                continue;
            }
            nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: delete host %s\n", h->name);
            *q = h->next;
            if (h->monitored && !h->killed) nsm_unmonitor(h);
            if (rpc_clnt* clnt = h->rpc) {
                // A client that still has users is only marked dead, as destroying it would take
                // it from under them.
                if (__atomic_load_n(&clnt->users, __ATOMIC_ACQUIRE)) {
                    printk("<4>lockd: active RPC handle\n");
                    clnt->dead = 1;
                } else {
                    rpc_destroy_client(clnt);
                }
            }
            kfree(h);
            nrhosts--;
        }
    }
    next_gc = jiffies + (nrhosts > NLM_HOST_MAX ? NLM_HOST_ADDR_COLLECT : NLM_HOST_COLLECT);
}

// The transport binds a reserved port only for a caller that may: the lock manager's calls
// always come from one, whoever started them.
struct privileged_scope {
    // The destructor puts both values back at the end of the block, so the raised rights cover
    // just the creation of the transport in nlm_bind_host.
    uid_t fsuid;
    unsigned long caps;
    privileged_scope() : fsuid(current->fsuid), caps(current->caps_effective) {
        current->fsuid = 0;
        current->caps_effective |= 1ul << CAP_NET_BIND_SERVICE;
    }
    ~privileged_scope() {
        current->fsuid = fsuid;
        current->caps_effective = caps;
    }
};

}  // namespace

extern "C" {

// Finds or makes a host and returns it with a reference that the caller must release. A protocol
// or version of 0 matches any. The client handle is the key if given, otherwise the address
// without its port. A new host needs an address; without one, or without memory, a miss returns
// null.
nlm_host* nlm_lookup_host(void* client_handle, const rpc_inet_addr* addr, int protocol, int version) {
    nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: nlm_lookup_host(%08x, p=%d, v=%d)\n", addr ? ntohl(addr->addr) : 0u,
                protocol, version);
    if (!client_handle && !addr) {
        printk("<5>lockd: no clnt or addr in lookup_host!\n");
        return nullptr;
    }
    u32 hash = client_handle ? handle_hash(client_handle) : addr_hash(addr);
    down(&nlm_host_sema);
    // Done before the search, so that a host found below cannot be freed by the same call.
    if (long(jiffies - next_gc) >= 0) gc_locked();
    for (nlm_host** q = &nlm_hosts[hash]; *q; q = &(*q)->next) {
        nlm_host* h = *q;
        if (protocol && h->protocol != protocol) continue;
        if (version && h->version != u32(version)) continue;
        if (client_handle ? h->client_handle != client_handle : h->addr.addr != addr->addr) continue;
        // A hit moves to the head of its chain, so busy peers are found sooner.
        if (q != &nlm_hosts[hash]) {
            *q = h->next;
            h->next = nlm_hosts[hash];
            nlm_hosts[hash] = h;
        }
        nlm_get_host(h);
        up(&nlm_host_sema);
        return h;
    }
    nlm_host* host = nullptr;
    if (addr) {
        nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: creating host entry\n");
        host = static_cast<nlm_host*>(kmalloc(sizeof(nlm_host), gfp_kernel));
        if (host) {
            memset(host, 0, sizeof *host);
            u32 a = ntohl(addr->addr);
            snprintf(host->name, sizeof host->name, "%d.%d.%d.%d", int(a >> 24), int(a >> 16 & 255),
                     int(a >> 8 & 255), int(a & 255));
            host->addr = *addr;
            // Zero stands for unknown; the RPC client then looks the port up itself.
            host->addr.port = 0;
            host->version = u32(version);
            host->protocol = u16(protocol);
            host->authflavor = 1;
            host->client_handle = client_handle;
            // The caller's reference, set before the host can be seen on its chain.
            host->count = 1;
            sema_init(&host->sema, 1);
            init_waitqueue_head(&host->graceq);
            host->nextrebind = jiffies + NLM_HOST_REBIND;
            host->expires = jiffies + expiry_span();
            host->next = nlm_hosts[hash];
            nlm_hosts[hash] = host;
            // Above the limit the next lookup is made to collect at once instead of waiting for
            // the interval.
            if (++nrhosts > NLM_HOST_MAX) next_gc = 0;
        }
    }
    up(&nlm_host_sema);
    return host;
}

nlm_host* nlmclnt_lookup_host(const rpc_inet_addr* addr, int protocol, int version) {
    return nlm_lookup_host(nullptr, addr, protocol, version);
}

nlm_host* nlmsvc_lookup_host(svc_request* rq) {
    rpc_inet_addr a = {AF_INET, rq->peer.port, rq->peer.addr, {}};
    return nlm_lookup_host(rq->client, &a, rq->protocol, int(rq->vers));
}

// Returns the host's single RPC client, made on first use; host->sema keeps two callers from each
// making one. After a failure host->rpc stays null, so the next call tries again.
rpc_clnt* nlm_bind_host(nlm_host* host) {
    nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: nlm_bind_host(%08x)\n", ntohl(host->addr.addr));
    down(&host->sema);
    rpc_clnt* clnt = host->rpc;
    if (clnt) {
        // A datagram transport has no connection whose loss would show a restarted peer, so the
        // port is forgotten at intervals and looked up again.
        if (!clnt->transport->stream && long(jiffies - host->nextrebind) >= 0) {
            clnt->pmap.port = 0;
            host->nextrebind = jiffies + NLM_HOST_REBIND;
            nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: next rebind in %ld jiffies\n", long(host->nextrebind - jiffies));
        }
        up(&host->sema);
        return clnt;
    }
    rpc_xprt* xprt;
    {
        privileged_scope root;
        xprt = xprt_create_proto(host->protocol, &host->addr, nullptr);
    }
    if (xprt) {
        xprt_set_timeout(&xprt->timeout, 5, nlmsvc_timeout);
        xprt->timeout.to_current = xprt->timeout.to_initial;
        clnt = rpc_create_client(xprt, host->name, &nlm_program, host->version, host->authflavor);
        if (clnt) {
            clnt->auto_bind = 1;
            xprt->no_congestion_control = 1;
            host->rpc = clnt;
        } else {
            // Only in this case is the transport still ours; a created client has taken it over.
            xprt_destroy(xprt);
        }
    }
    up(&host->sema);
    if (!clnt) printk("lockd: couldn't create RPC handle for %s\n", host->name);
    return clnt;
}

// Forgets the port, but not again before NLM_HOST_REBIND has passed, so that failing calls do not
// flood the peer's port mapper. nlmclnt_recovery zeroes nextrebind to get past this limit.
void nlm_rebind_host(nlm_host* host) {
    nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: rebind host %s\n", host->name);
    if (host->rpc && long(jiffies - host->nextrebind) >= 0) {
        host->rpc->pmap.port = 0;
        host->nextrebind = jiffies + NLM_HOST_REBIND;
    }
}

nlm_host* nlm_get_host(nlm_host* host) {
    if (host) {
        nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: get host %s\n", host->name);
        host->count++;
        // The time to live runs from the last get; a release does not renew it.
        host->expires = jiffies + expiry_span();
    }
    return host;
}

// Frees nothing: a host whose count falls to 0 stays cached until gc_locked finds it expired.
void nlm_release_host(nlm_host* host) {
    if (host && host->count) {
        nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: release host %s\n", host->name);
        host->count--;
    }
}

void nlm_gc_hosts() { gc_locked(); }

void nlm_collect_hosts_now() {
    down(&nlm_host_sema);
    gc_locked();
    up(&nlm_host_sema);
}

void nlm_shutdown_hosts() {
    nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: shutting down host module\n");
    down(&nlm_host_sema);
    nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: nuking all hosts...\n");
    // The backdated expiry lets gc_locked take each host now, except those with references or in
    // use, which are reported below.
    for (auto* chain : nlm_hosts)
        for (nlm_host* h = chain; h; h = h->next) h->expires = jiffies - 1;
    gc_locked();
    up(&nlm_host_sema);
    if (nrhosts) {
        printk("<4>lockd: couldn't shutdown host module!\n");
        nlm_dprintk(NLMDBG_HOSTCACHE, "lockd: %d hosts left:\n", nrhosts);
        for (auto* chain : nlm_hosts)
            for (nlm_host* h = chain; h; h = h->next)
                nlm_dprintk(NLMDBG_HOSTCACHE, "       %s (cnt %d use %d exp %ld)\n", h->name, h->count,
                            int(h->inuse), long(h->expires));
    }
}

int nlm_host_count() { return nrhosts; }

}
