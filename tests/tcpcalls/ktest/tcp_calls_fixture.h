// What the socket-call suites share on top of the TCP harness: messages over kernel buffers,
// the peer's data segments, and a protocol record whose destroy does what the family's does.
#pragma once
#include "tests/tcp/ktest/tcp_fixture.h"
#include <tavek/tcp_calls.h>
#include <tavek/af_inet.h>
#include <tavek/uio.h>
#include <tavek/string.h>

namespace tcp_fixture {

// One message over up to four vectors.
struct message {
    iovec vec[4];
    msghdr m;
    message(void* base, size_t len, u32 flags = MSG_DONTWAIT) {
        memset(&m, 0, sizeof m);
        vec[0] = {base, len};
        m.msg_iov = vec;
        m.msg_iovlen = 1;
        m.msg_flags = flags;
    }
    void add(void* base, size_t len) { vec[m.msg_iovlen++] = {base, len}; }
};

inline int send_bytes(rig& r, const void* data, size_t len, u32 flags = MSG_DONTWAIT) {
    message msg(const_cast<void*>(data), len, flags);
    return tcp_sendmsg(r.sk, &msg.m, int(len));
}

inline int recv_bytes(rig& r, void* into, int len, int flags = 0) {
    message msg(into, size_t(len), 0);
    int address_length = 0;
    return tcp_recvmsg(r.sk, &msg.m, len, 1, flags, &address_length);
}

// The family's destroy as far as these suites need it: timers off, the write queue purged.
inline int test_destroy(sock* sk) {
    tcp_clear_xmit_timers(sk);
    while (sk_buff* skb = __skb_queue_take(&sk->write_queue)) tcp_free_queued(sk, skb);
    return 0;
}
inline sock_prot& test_prot() {
    static sock_prot prot = [] {
        sock_prot p = {};
        p.destroy = test_destroy;
        p.disconnect = tcp_disconnect;
        return p;
    }();
    return prot;
}

// Gives the rig's sock the protocol record above and takes the reference and orphan count that
// a close may hand back; settle() undoes what the close left. The sock then holds no port, as
// the doubles keep no port table.
struct close_watch {
    rig& r;
    int orphans_before;
    explicit close_watch(rig& rig_) : r(rig_), orphans_before(tcp_orphan_total) {
        r.sk->prot_ops = &test_prot();
        r.sk->num = 0;
        sock_ref(r.sk);
    }
    bool destroyed() const { return r.sk->unlinked; }
    // The sock's orphan count and reference after the close, as a test leaves it for rig_close.
    void settle() {
        if (!r.sk->unlinked) {
            test_destroy(r.sk);
            sock_unref(r.sk);
            tcp_orphan_total = orphans_before;
        }
        r.sk->unlinked = 0;
        r.sk->prot_ops = nullptr;
        r.sk->state = TCP_CLOSE;
    }
};

}  // namespace tcp_fixture
