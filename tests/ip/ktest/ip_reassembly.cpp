// IPv4 reassembly: every arrival order, the overlap rules, inconsistent last fragments,
// oversized datagrams and the memory thresholds.
#include "ip_fixture.h"
#include <tavek/ktest.h>
#include <tavek/slab.h>

using namespace ip_fixture;

namespace {

u16 next_ident = 0x4000;

// Sends bytes [offset, offset + length) of a datagram as one fragment.
int send_fragment(u16 ident, unsigned offset, const u8* bytes, unsigned length, bool more) {
    static u8 packet[1600];
    u16 word = u16((offset / 8) | (more ? IP_MF : 0));
    unsigned h = build_header(packet, nullptr, 0, length, word, ident);
    memcpy(packet + h, bytes, length);
    sk_buff* skb = received(packet, h + length);
    return ip_rcv(skb, skb->device, nullptr);
}

// The payload the protocol was given, flattened.
bool payload_is(const sk_buff* skb, const u8* want, unsigned length) {
    if (skb->length != length) return false;
    u8* got = static_cast<u8*>(kmalloc(length, gfp_kernel));
    bool same = skb_copy_bits(skb, 0, got, int(length)) == 0 && memcmp(got, want, length) == 0;
    kfree(got);
    return same;
}

struct piece {
    unsigned offset, length;
    char fill;
    bool more;
};

// Sends the pieces in order and returns the single datagram delivered, or null.
sk_buff* reassemble(const piece* pieces, int n) {
    u16 ident = next_ident++;
    for (int i = 0; i < n; ++i) {
        u8 bytes[1480];
        memset(bytes, pieces[i].fill, pieces[i].length);
        send_fragment(ident, pieces[i].offset, bytes, pieces[i].length, pieces[i].more);
    }
    return caught().count == 1 ? caught().got[0] : nullptr;
}

bool looks_like(const sk_buff* skb, const char* pattern) {
    u8 want[64];
    unsigned n = unsigned(strlen(pattern));
    for (unsigned i = 0; i < n; ++i) want[i] = u8(pattern[i]);
    return skb && payload_is(skb, want, n);
}

}  // namespace

KTEST(ip, every_order_of_four_fragments_reassembles) {
    u8 data[32];
    for (int i = 0; i < 32; ++i) data[i] = u8(i * 7 + 1);
    int order[4] = {0, 1, 2, 3};
    u32 ok = ip_counter(&ip_mib::ReasmOKs), queues = u32(ip_frag_nqueues);
    int perms = 0;
    // Heap's algorithm over the 24 orders.
    int c[4] = {};
    auto run = [&] {
        registered_catcher catcher;
        u16 ident = next_ident++;
        for (int k = 0; k < 4; ++k) {
            int f = order[k];
            send_fragment(ident, unsigned(f) * 8, data + f * 8, 8, f != 3);
            // Nothing is delivered before the last missing byte.
            KT_EXPECT_EQ(caught().count, k == 3 ? 1 : 0);
        }
        if (caught().count == 1) {
            KT_EXPECT(payload_is(caught().got[0], data, 32));
            KT_EXPECT_EQ(ntohs(skb_ip_header(caught().got[0])->total_length), 52);
            KT_EXPECT_EQ(skb_ip_header(caught().got[0])->frag_word, 0);
        }
        ++perms;
    };
    run();
    for (int i = 0; i < 4;) {
        if (c[i] < i) {
            int j = (i % 2) ? c[i] : 0;
            int t = order[j];
            order[j] = order[i];
            order[i] = t;
            run();
            ++c[i];
            i = 0;
        } else {
            c[i++] = 0;
        }
    }
    KT_EXPECT_EQ(perms, 24);
    KT_EXPECT_EQ(ip_counter(&ip_mib::ReasmOKs), ok + 24);
    KT_EXPECT_EQ(u32(ip_frag_nqueues), queues);
}

KTEST(ip, older_data_wins_on_the_left_newer_on_the_right) {
    {
        registered_catcher catcher;
        piece left[] = {{0, 16, 'a', true}, {8, 16, 'b', false}};
        KT_EXPECT(looks_like(reassemble(left, 2), "aaaaaaaaaaaaaaaabbbbbbbb"));
    }
    {
        registered_catcher catcher;
        piece right[] = {{8, 8, 'c', true}, {16, 8, 'd', false}, {0, 16, 'a', true}};
        KT_EXPECT(looks_like(reassemble(right, 3), "aaaaaaaaaaaaaaaadddddddd"));
    }
    {
        registered_catcher catcher;
        piece partial[] = {{8, 16, 'c', true}, {24, 8, 'd', false}, {0, 16, 'a', true}};
        KT_EXPECT(looks_like(reassemble(partial, 3), "aaaaaaaaaaaaaaaaccccccccdddddddd"));
    }
    {
        registered_catcher catcher;
        piece cover[] = {{0, 8, 'a', true}, {8, 8, 'b', true}, {8, 8, 'B', true},
                         {16, 8, 'c', false}};
        KT_EXPECT(looks_like(reassemble(cover, 4), "aaaaaaaaBBBBBBBBcccccccc"));
    }
    {
        // Wholly inside what came before: nothing new.
        registered_catcher catcher;
        piece inside[] = {{0, 24, 'a', true}, {8, 8, 'x', true}, {24, 8, 'z', false}};
        KT_EXPECT(looks_like(reassemble(inside, 3), "aaaaaaaaaaaaaaaaaaaaaaaazzzzzzzz"));
    }
}

KTEST(ip, inconsistent_fragments_are_dropped) {
    {
        registered_catcher catcher;
        piece two_ends[] = {{16, 8, 'c', false}, {16, 16, 'x', false}, {0, 16, 'a', true}};
        KT_EXPECT(looks_like(reassemble(two_ends, 3), "aaaaaaaaaaaaaaaacccccccc"));
    }
    {
        // Beyond a known end, empty, or cut to nothing by the rule of eight.
        registered_catcher catcher;
        piece odd[] = {{8, 8, 'b', false}, {16, 8, 'x', true}, {0, 0, 'y', true},
                       {0, 5, 'y', true},  {0, 8, 'a', true}};
        KT_EXPECT(looks_like(reassemble(odd, 5), "aaaaaaaabbbbbbbb"));
    }
    {
        registered_catcher catcher;
        // An odd-length fragment keeps its whole eights only.
        piece odd[] = {{0, 13, 'a', true}, {8, 8, 'b', false}};
        KT_EXPECT(looks_like(reassemble(odd, 2), "aaaaaaaabbbbbbbb"));
    }
}

KTEST(ip, datagrams_over_65535_bytes_are_never_delivered) {
    registered_catcher catcher;
    u32 fails = ip_counter(&ip_mib::ReasmFails), queues = u32(ip_frag_nqueues);
    u16 ident = next_ident++;
    static u8 bytes[1480];
    unsigned offset = 0;
    // 45 fragments of 1480 bytes end past 65515 bytes of payload.
    for (int k = 0; k < 45; ++k, offset += 1480)
        send_fragment(ident, offset, bytes, 1480, k != 44);
    KT_EXPECT_EQ(caught().count, 0);
    KT_EXPECT_EQ(ip_counter(&ip_mib::ReasmFails), fails + 1);
    KT_EXPECT_EQ(u32(ip_frag_nqueues), queues);
    // The highest offset there is, with a full payload, is kept waiting harmlessly.
    send_fragment(next_ident++, 8191 * 8, bytes, 1480, false);
    KT_EXPECT_EQ(caught().count, 0);
}

KTEST(ip, fragment_memory_is_brought_back_under_the_low_mark) {
    registered_catcher catcher;
    int high = sysctl_ipfrag_high_thresh, low = sysctl_ipfrag_low_thresh;
    sysctl_ipfrag_high_thresh = ip_frag_mem + 40000;
    sysctl_ipfrag_low_thresh = ip_frag_mem + 20000;
    u32 fails = ip_counter(&ip_mib::ReasmFails);
    static u8 bytes[1480];
    int peak = 0;
    for (int k = 0; k < 100; ++k) {
        send_fragment(next_ident++, 0, bytes, 1480, true);
        if (ip_frag_mem > peak) peak = ip_frag_mem;
    }
    // One fragment and its queue at most above the mark before the evictor runs.
    KT_EXPECT(peak <= sysctl_ipfrag_high_thresh + 4096 + 72);
    KT_EXPECT(ip_counter(&ip_mib::ReasmFails) > fails);
    sysctl_ipfrag_high_thresh = -1;
    sysctl_ipfrag_low_thresh = 0;
    send_fragment(next_ident++, 0, bytes, 8, true);
    KT_EXPECT_EQ(ip_frag_nqueues, 1);
    sysctl_ipfrag_high_thresh = high;
    sysctl_ipfrag_low_thresh = low;
    KT_EXPECT_EQ(caught().count, 0);
}
