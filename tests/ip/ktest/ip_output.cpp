// IPv4 output: where the datagram builder and the forwarding fragmenter cut, for every
// payload length, and what ip_fragment leaves on the wire.
#include "ip_fixture.h"
#include <tavek/ktest.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

using namespace ip_fixture;

namespace {

// With 40 option bytes the header is 60, so an MTU of 68 leaves exactly one eight-byte unit for
// data.
constexpr int MTUS[] = {68, 576, 1000, 1500};
constexpr int OPTLENS[] = {0, 4, 40};
// 48 and 1480 exactly fill MTUs of 68 and 1500 behind a plain header, and 1481 is the first length
// that needs a second piece at 1500.
constexpr unsigned PAYLOADS[] = {1, 48, 1472, 1480, 1481, 4000};

struct captured {
    // The most pieces come from 4000 bytes at MTU 68: 48 bytes each, so 84, which fits.
    static constexpr int MAX = 128;
    sk_buff* got[MAX];
    int count;
};
captured capture;
// Takes ownership of each buffer it is given: kept ones are freed by release_capture, those beyond
// the array at once.
int capture_output(sk_buff* skb) {
    if (capture.count < captured::MAX)
        capture.got[capture.count++] = skb;
    else
        kfree_skb(skb);
    return 0;
}
void release_capture() {
    for (int i = 0; i < capture.count; ++i) kfree_skb(capture.got[i]);
    capture.count = 0;
}

}  // namespace

KTEST(ip, datagram_fragments_cover_every_payload_length) {
    int bad = 0;
    for (int mtu : MTUS) {
        for (int optlen : OPTLENS) {
            int header = 20 + optlen;
            // The upper bound is the largest payload a 16-bit total length allows: 65535 less the
            // 20 fixed bytes and the options.
            for (int payload = 0; payload <= 65515 - optlen; ++payload) {
                ip_frag_plan plan;
                if (ip_slow_plan(payload, mtu, optlen, &plan)) {
                    ++bad;
                    continue;
                }
                // The last fragment is built first, then the others down to offset 0.
                int covered = plan.last_length;
                // Full fragments must be multiples of eight because offsets count in eights; only
                // the last may be uneven. At MTU 1000 without options the step is 976, so 1000
                // bytes split into one full fragment and a last one of 24 at offset 976.
                bool ok = plan.last_offset >= 0 && plan.last_offset % plan.step == 0 &&
                          plan.last_length + header <= mtu && plan.step % 8 == 0 &&
                          plan.step + header <= mtu && (plan.last_length > 0 || payload == 0);
                covered += plan.last_offset;  // the full fragments before it
                if (!ok || covered != payload || plan.last_offset + plan.last_length != payload) ++bad;
            }
        }
    }
    KT_EXPECT_EQ(bad, 0);
    ip_frag_plan plan;
    // Both calls leave 7 bytes behind the header, 27 - 20 and 67 - 60, one short of the smallest
    // step.
    KT_EXPECT_EQ(ip_slow_plan(100, 27, 0, &plan), -EMSGSIZE);
    KT_EXPECT_EQ(ip_slow_plan(100, 67, 40, &plan), -EMSGSIZE);
}

KTEST(ip, forwarding_fragments_cover_every_payload_length) {
    int bad = 0;
    for (int mtu : MTUS) {
        int room = mtu - 20;
        for (int payload = 1; payload <= 65515; ++payload) {
            int left = payload, pieces = 0;
            while (left > 0) {
                int len = ip_fragment_piece(left, room);
                // A piece of zero or less would keep this loop running forever, so it ends the
                // count as a failure.
                if (len <= 0 || len > room || (len < left && len % 8)) {
                    ++bad;
                    break;
                }
                left -= len;
                ++pieces;
            }
            int step = room & ~7;
            // The last piece may use the whole room, the earlier ones only the rounded step. At
            // MTU 1000 the room is 980 and the step 976: 1956 bytes take two pieces, 1957 take
            // three.
            int want = payload <= room ? 1 : 1 + (payload - room + step - 1) / step;
            if (pieces != want) ++bad;
        }
    }
    KT_EXPECT_EQ(bad, 0);
}

KTEST(ip, fragments_carry_offsets_flags_and_valid_checksums) {
    static rt_cache_entry rt;
    rt = local_route();
    static u8 bytes[4020];
    for (int mtu : MTUS) {
        for (unsigned payload : PAYLOADS) {
            rt.dst.metrics[RTAX_MTU - 1] = u32(mtu);
            unsigned h = build_header(bytes, nullptr, 0, payload);
            // The pattern repeats only every 256 bytes, so data taken from a wrong offset shows up
            // unless the shift is a multiple of 256.
            for (unsigned i = 0; i < payload; ++i) bytes[h + i] = u8(i * 13 + 5);
            sk_buff* skb = received(bytes, h + payload, false);
            skb->dst = dst_hold(&rt.dst);
            capture.count = 0;
            u32 ok = ip_counter(&ip_mib::FragOKs);
            KT_EXPECT_EQ(ip_fragment(skb, capture_output), 0);
            // Counted once per datagram however many pieces leave, even when there is just one.
            KT_EXPECT_EQ(ip_counter(&ip_mib::FragOKs), ok + 1);
            unsigned expect_offset = 0;
            // Pieces must arrive in rising offset order without gaps, since each expected offset
            // is the sum of the lengths before it.
            for (int i = 0; i < capture.count; ++i) {
                sk_buff* f = capture.got[i];
                auto* iph = skb_ip_header(f);
                unsigned len = ntohs(iph->total_length) - 20;
                KT_EXPECT(ntohs(iph->total_length) <= unsigned(mtu));
                KT_EXPECT_EQ(f->length, len + 20);
                KT_EXPECT_EQ((ntohs(iph->frag_word) & IP_OFFSET) * 8u, expect_offset);
                KT_EXPECT_EQ((ntohs(iph->frag_word) & IP_MF) != 0, i + 1 < capture.count);
                // Summing a header together with its own valid checksum gives zero.
                KT_EXPECT_EQ(ip_fast_csum(iph, 5), 0);
                KT_EXPECT_EQ(memcmp(f->network_hdr + 20, bytes + h + expect_offset, len), 0);
                expect_offset += len;
            }
            KT_EXPECT_EQ(expect_offset, payload);
            release_capture();
        }
    }
    // No room for eight bytes: refused, never looped on.
    rt.dst.metrics[RTAX_MTU - 1] = 27;
    build_header(bytes, nullptr, 0, 100);
    sk_buff* skb = received(bytes, 120, false);
    skb->dst = dst_hold(&rt.dst);
    u32 fails = ip_counter(&ip_mib::FragFails);
    KT_EXPECT_EQ(ip_fragment(skb, capture_output), -EMSGSIZE);
    KT_EXPECT_EQ(ip_counter(&ip_mib::FragFails), fails + 1);
    KT_EXPECT_EQ(capture.count, 0);
    // A forwarded fragment that ends past 65535: later pieces' offsets would not fit in
    // thirteen bits and would spill into the flags.
    rt.dst.metrics[RTAX_MTU - 1] = 576;
    // Offset 8191 is byte 65528. At MTU 576 the first piece would carry 552 bytes, or 69 units, so
    // the second would need offset 8260, which sets the bit of IP_MF.
    build_header(bytes, nullptr, 0, 1000, 8191);
    skb = received(bytes, 1020, false);
    skb->dst = dst_hold(&rt.dst);
    fails = ip_counter(&ip_mib::FragFails);
    KT_EXPECT_EQ(ip_fragment(skb, capture_output), -EINVAL);
    KT_EXPECT_EQ(ip_counter(&ip_mib::FragFails), fails + 1);
    KT_EXPECT_EQ(capture.count, 0);
    release_capture();
}
