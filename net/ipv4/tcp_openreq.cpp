// Open requests: the embryonic connections a listener keeps until their handshake completes.
#include <tavek/tcp.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_doubles.h>
#include <tavek/slab.h>

extern "C" void tcp_openreq_release(tcp_open_request* req) {
    TCP_DOUBLE(openreq_release, req);
    if (req->ops && req->ops->destructor) req->ops->destructor(req);
    kmem_cache_free(tcp_openreq_cachep, req);
}
