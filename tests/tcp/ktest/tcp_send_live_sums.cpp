// Segments the engine builds without data on buffer heads that held a sum before: a head
// comes back from the spare list with its last running sum, and the checksum must not start
// from it (the host's stack drops such a FIN, and the close never ends).
#include "tcp_fixture.h"
#include <tavek/tcp_calls.h>
#include <tavek/tcp_ipv4.h>

using namespace tcp_fixture;

namespace {
void soil_spare_heads() {
    sk_buff* held[16];
    for (auto& skb : held) {
        skb = alloc_skb(64, gfp_kernel);
        if (skb) skb->csum = 0x5a5a1234;
    }
    for (sk_buff* skb : held)
        if (skb) kfree_skb(skb);
}
}  // namespace

KTEST(tcp_send, control_segments_on_used_heads) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r, true));
    // The family's own checksum, which starts from the head's running sum.
    tcp_af_ops ops = *r.tp->af_ops;
    ops.send_check = tcp_v4_send_check;
    r.tp->af_ops = &ops;
    soil_spare_heads();
    tcp_ack_now(r.sk);
    soil_spare_heads();
    r.sk->shutdown_mask |= SEND_SHUTDOWN;
    tcp_shutdown(r.sk, SEND_SHUTDOWN);
    KT_EXPECT_EQ(r.sent_count, 2);
    for (int i = 0; i < r.sent_count; i++) KT_EXPECT(r.sent[i].checksum_ok);
    KT_EXPECT(r.sent_count == 2 && (r.sent[1].flags & TCPF_FIN));
    rig_close(kt, r);
}
