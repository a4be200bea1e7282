// IPv4 receive fed from a host-made capture: the initial RAM disk is a pcap file whose packets
// go through ip_rcv one by one. Every datagram handed to a protocol is printed whole, with
// its options record and reply options when it has options, for the host to compare with
// its own reading of the same capture.
#include "ip_fixture.h"
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <asm/setup.h>

using namespace ip_fixture;

// Needs the host's capture as the initial RAM disk.
KTEST_OWN_BOOT(ip_pcap);

namespace {

// Assembles the bytes most significant first whatever the machine's order, so swapped means only
// that the file was written little-endian.
u32 read32(const u8* p, bool swapped) {
    u32 v = u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
    return swapped ? __builtin_bswap32(v) : v;
}

// Clips at 1500 bytes, which become 3000 digits and the terminator in line. The buffer is static
// to keep it off the kernel stack.
void print_hex(const char* label, const u8* bytes, unsigned length) {
    static char line[2 * 1500 + 1];
    if (length > 1500) length = 1500;
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        line[2 * i] = digits[bytes[i] >> 4];
        line[2 * i + 1] = digits[bytes[i] & 15];
    }
    line[2 * length] = 0;
    printk("%s %s\n", label, line);
}

void report(sk_buff* skb) {
    ip_header* iph = skb_ip_header(skb);
    unsigned ihl = iph->ihl() * 4;
    // A protocol handler receives the buffer with data already past the IP header, so length
    // covers the payload alone and the header is fetched through network_hdr.
    unsigned total = ihl + skb->length;
    u8* whole = static_cast<u8*>(kmalloc(total, gfp_kernel));
    memcpy(whole, skb->network_hdr, ihl);
    // The payload of a reassembled datagram can be spread over several buffers, so it is gathered
    // with skb_copy_bits instead of one memcpy.
    if (skb_copy_bits(skb, 0, whole + ihl, int(skb->length))) printk("ip-pcap: copy failed\n");
    print_hex("ip-datagram", whole, total);
    kfree(whole);
    const ip_options_record& o = skb_ip_cb(skb)->opt;
    if (!o.optlen) return;
    printk("ip-record optlen=%u srr=%u rr=%u ts=%u ra=%u strict=%u hit=%u rrw=%u tst=%u tsa=%u\n",
           o.optlen, o.srr_pos, o.rr_pos, o.ts_pos, o.alert_pos, o.strict_route, o.srr_hit,
           o.rr_wants_addr, o.ts_wants_time, o.ts_wants_addr);
    struct {
        ip_options_record r;
        u8 data[MAX_IPOPTLEN];
    } reply;
    if (ip_options_reply(&reply.r, skb)) {
        printk("ip-reply refused\n");
        return;
    }
    printk("ip-reply first_hop=%08x srr=%u rr=%u ts=%u\n", reply.r.first_hop, reply.r.srr_pos,
           reply.r.rr_pos, reply.r.ts_pos);
    print_hex("ip-reply-bytes", reply.data, reply.r.optlen);
}

// The handler owns the buffer, so it frees it once printed.
int report_handler(sk_buff* skb) {
    report(skb);
    kfree_skb(skb);
    return 0;
}

}  // namespace

KTEST(ip_pcap, capture_through_receive) {
    const u8* file = reinterpret_cast<const u8*>(initrd_image_start);
    unsigned size = unsigned(initrd_image_end - initrd_image_start);
    // A pcap file opens with a 24-byte header, which is read before any packet.
    KT_EXPECT(file && size >= 24);
    if (!file || size < 24) return;
    bool swapped = read32(file, false) == 0xd4c3b2a1;
    KT_EXPECT(swapped || read32(file, false) == 0xa1b2c3d4);
    u32 linktype = read32(file + 20, swapped);
    // Link type 1 is Ethernet, whose 14-byte header is skipped; any other type is taken to start
    // directly with the IP header.
    unsigned link = linktype == 1 ? 14 : 0;

    ready();
    // These live on the stack, so both must be unregistered before the function returns.
    inet_protocol udp{}, test{};
    udp.handler = test.handler = report_handler;
    udp.protocol = IPPROTO_UDP;
    test.protocol = TEST_PROTO;
    inet_add_protocol(&udp);
    inet_add_protocol(&test);
    u32 errors = ip_counter(&ip_mib::InHdrErrors), oks = ip_counter(&ip_mib::ReasmOKs);
    u32 fails = ip_counter(&ip_mib::ReasmFails), reqds = ip_counter(&ip_mib::ReasmReqds);
    int packets = 0;
    // Each packet has a 16-byte record header with the captured length at offset 8. One 60-byte
    // packet takes at from 24 to 40 and then to 100.
    for (unsigned at = 24; at + 16 <= size;) {
        unsigned caplen = read32(file + at + 8, swapped);
        at += 16;
        // The loop condition guarantees that at has not passed size, so the subtraction cannot
        // wrap. A record cut off by the end of the file stops the walk.
        if (caplen > size - at) break;
        // A frame with nothing behind its link header is not fed in, but it still counts as a
        // packet.
        if (caplen > link) {
            sk_buff* skb = received(file + at + link, caplen - link);
            ip_rcv(skb, skb->device, nullptr);
        }
        at += caplen;
        ++packets;
    }
    // Printed as differences from the values taken before the loop, so earlier traffic does not
    // show.
    printk("ip-counters packets=%d InHdrErrors=%u ReasmReqds=%u ReasmOKs=%u ReasmFails=%u\n",
           packets, ip_counter(&ip_mib::InHdrErrors) - errors,
           ip_counter(&ip_mib::ReasmReqds) - reqds, ip_counter(&ip_mib::ReasmOKs) - oks,
           ip_counter(&ip_mib::ReasmFails) - fails);
    inet_del_protocol(&test);
    inet_del_protocol(&udp);
    KT_EXPECT(packets > 0);
}
