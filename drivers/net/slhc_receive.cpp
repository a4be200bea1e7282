// The receiving half: takes in uncompressed-TCP packets and rebuilds compressed ones from the
// saved headers of their connection. Every field is read within the packet's length; a packet
// that runs short is refused and makes the line toss until the sender resynchronises.
#include "drivers/net/slhc_internal.h"
#include <tavek/string.h>
#include <asm/checksum.h>

using namespace slhc;

namespace {

// A reader over the received bytes that fails, rather than reads on, at the packet's end.
struct reader {
    const u8* cp;
    const u8* end;
    bool ok = true;

    u8 byte() {
        if (cp >= end) {
            ok = false;
            return 0;
        }
        return *cp++;
    }
    u16 slhc_read16() {
        u8 hi = byte();
        return u16((hi << 8) | byte());
    }
    // A non-zero byte is the value; a zero byte is followed by the 16-bit value.
    u16 slhc_get_delta() {
        u8 b = byte();
        return b ? b : slhc_read16();
    }
};

int refuse(slhc_state* comp) {
    ++comp->sls_i_error;
    comp->flags |= SLF_TOSS;
    return 0;
}

}  // namespace

extern "C" {

int slhc_uncompress(slhc_state* comp, u8* icp, int isize) {
    ++comp->sls_i_compressed;
    if (isize < 3 || !comp->rstate) return refuse(comp);
    reader in{icp, icp + isize};
    const u8 changes = in.byte();
    if (changes & SLHC_NEW_C) {
        const u8 x = in.byte();
        if (x > comp->rslot_limit) return refuse(comp);
        comp->recv_current = x;
        comp->flags &= u8(~SLF_TOSS);
    } else if (comp->flags & SLF_TOSS) {
        ++comp->sls_i_tossed;
        return 0;
    }
    slhc_conn* cs = &comp->rstate[comp->recv_current];
    // A slot that never took in a packet has no headers to rebuild from.
    if (ip_hlen(cs->cs_ip) < 20 || tcp_hlen(cs->cs_tcp) < 20) return refuse(comp);

    // Work on copies, so that a packet refused half-way leaves the slot as it was.
    u8 ip[20], th[20];
    memcpy(ip, cs->cs_ip, 20);
    memcpy(th, cs->cs_tcp, 20);
    put16(th + TCP_CSUM, in.slhc_read16());
    if (changes & SLHC_TCP_PUSH_BIT)
        th[TCP_FLAGS] |= TCP_PSH;
    else
        th[TCP_FLAGS] &= u8(~TCP_PSH);
    const int hdrlen = ip_hlen(ip) + tcp_hlen(th);

    switch (changes & SLHC_SPECIALS_MASK) {
    case SLHC_SPECIAL_I: {
        const int i = s16(u16(get16(ip + IP_TOTLEN) - hdrlen));
        put32(th + TCP_ACKSEQ, get32(th + TCP_ACKSEQ) + u32(i));
        put32(th + TCP_SEQ, get32(th + TCP_SEQ) + u32(i));
        break;
    }
    case SLHC_SPECIAL_D:
        put32(th + TCP_SEQ, get32(th + TCP_SEQ) + u32(get16(ip + IP_TOTLEN) - hdrlen));
        break;
    default:
        if (changes & SLHC_NEW_U) {
            th[TCP_FLAGS] |= TCP_URG;
            put16(th + TCP_URGPTR, in.slhc_get_delta());
        } else {
            th[TCP_FLAGS] &= u8(~TCP_URG);
        }
        if (changes & SLHC_NEW_W) put16(th + TCP_WINDOW, u16(get16(th + TCP_WINDOW) + in.slhc_get_delta()));
        if (changes & SLHC_NEW_A) put32(th + TCP_ACKSEQ, get32(th + TCP_ACKSEQ) + in.slhc_get_delta());
        if (changes & SLHC_NEW_S) put32(th + TCP_SEQ, get32(th + TCP_SEQ) + in.slhc_get_delta());
        break;
    }
    if (changes & SLHC_NEW_I)
        put16(ip + IP_ID, u16(get16(ip + IP_ID) + in.slhc_get_delta()));
    else
        put16(ip + IP_ID, u16(get16(ip + IP_ID) + 1));
    if (!in.ok) return refuse(comp);

    const int len = int(in.end - in.cp);
    if (len + hdrlen > 0xffff) return refuse(comp);
    put16(ip + IP_TOTLEN, u16(len + hdrlen));
    put16(ip + IP_CSUM, 0);
    memcpy(cs->cs_ip, ip, 20);
    memcpy(cs->cs_tcp, th, 20);

    memmove(icp + hdrlen, in.cp, unsigned(len));
    u8* cp = icp;
    memcpy(cp, ip, 20);
    cp += 20;
    if (ip_hlen(ip) > 20) {
        memcpy(cp, cs->cs_ipopt, unsigned(ip_hlen(ip) - 20));
        cp += ip_hlen(ip) - 20;
    }
    put16(icp + IP_CSUM, ip_fast_csum(icp, unsigned(ip_hlen(ip) / 4)));
    memcpy(cp, th, 20);
    cp += 20;
    if (tcp_hlen(th) > 20) memcpy(cp, cs->cs_tcpopt, unsigned(tcp_hlen(th) - 20));
    return len + hdrlen;
}

int slhc_remember(slhc_state* comp, u8* icp, int isize) {
    // The IP header, then the fixed TCP header, then its options must all lie in the packet.
    const int iphl = isize >= 20 ? ip_hlen(icp) : 0;
    if (isize < 20 || iphl < 20 || iphl + 20 > isize || iphl + tcp_hlen(icp + iphl) > isize) {
        ++comp->sls_i_runt;
        comp->flags |= SLF_TOSS;
        return 0;
    }
    const u8* th = icp + iphl;
    const u8 index = icp[IP_PROTO];
    icp[IP_PROTO] = IPPROTO_TCP_NUMBER;
    if (ip_fast_csum(icp, unsigned(iphl / 4))) {
        ++comp->sls_i_badcheck;
        comp->flags |= SLF_TOSS;
        return 0;
    }
    if (!comp->rstate || index > comp->rslot_limit || tcp_hlen(th) < 20) return refuse(comp);
    comp->flags &= u8(~SLF_TOSS);
    comp->recv_current = index;
    slhc_conn* cs = &comp->rstate[index];
    memcpy(cs->cs_ip, icp, 20);
    memcpy(cs->cs_tcp, th, 20);
    if (iphl > 20) memcpy(cs->cs_ipopt, icp + 20, unsigned(iphl - 20));
    if (tcp_hlen(th) > 20) memcpy(cs->cs_tcpopt, th + 20, unsigned(tcp_hlen(th) - 20));
    ++comp->sls_i_uncompressed;
    return isize;
}

}  // extern "C"
