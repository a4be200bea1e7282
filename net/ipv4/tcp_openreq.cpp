// Open requests: the embryonic connections a listener keeps until their handshake completes.
#include <tavek/tcp.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_doubles.h>
#include <tavek/slab.h>
#include <tavek/kernel.h>

extern "C" void tcp_openreq_release(tcp_open_request* req) {
    TCP_DOUBLE(openreq_release, req);
    if (req->ops && req->ops->destructor) req->ops->destructor(req);
    kmem_cache_free(tcp_openreq_cachep, req);
}

namespace {
unsigned synq_slot(u32 raddr, u16 rport) {
    u32 h = raddr ^ rport;
    h ^= h >> 16;
    h ^= h >> 8;
    return h & (TCP_SYNQ_HSIZE - 1);
}
}  // namespace

extern "C" tcp_open_request* tcp_synq_find(listen_state* lopt, tcp_open_request*** prevp, u16 rport,
                                           u32 raddr, u32 laddr) {
    if (!lopt) return nullptr;
    for (tcp_open_request** link = &lopt->request_hash[synq_slot(raddr, rport)]; *link; link = &(*link)->next) {
        tcp_open_request* req = *link;
        if (req->rmt_port == rport && req->rmt_addr == raddr && req->loc_addr == laddr) {
            if (req->child) printk("KERNEL: assertion (req->sk == NULL) failed at tcp_ipv4(%d)\n", 883);
            *prevp = link;
            return req;
        }
    }
    return nullptr;
}
