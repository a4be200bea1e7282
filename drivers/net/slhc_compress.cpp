// The sending half: finds the connection of an outgoing TCP segment and replaces its headers
// by the changes since the connection's last segment.
#include "drivers/net/slhc_internal.h"
#include <tavek/string.h>

using namespace slhc;

namespace {

// One field: 1-255 in one byte, anything else as a zero byte and two bytes.
u8* slhc_put_delta(u8* cp, u32 value) {
    // A zero byte marks the long form, so zero itself must use it too: 5 becomes 05, 256 becomes
    // 00 01 00, and 0 becomes 00 00 00.
    if (value >= 1 && value <= 255) {
        *cp++ = u8(value);
    } else {
        *cp++ = 0;
        put16(cp, u16(value));
        cp += 2;
    }
    return cp;
}

bool same_connection(const slhc_conn* cs, const u8* ip, const u8* th) {
    // The two addresses are adjacent, as are the two ports, so 8 and 4 bytes cover the whole
    // connection key.
    return memcmp(ip + IP_SADDR, cs->cs_ip + IP_SADDR, 8) == 0 &&
           memcmp(th + TCP_PORTS, cs->cs_tcp + TCP_PORTS, 4) == 0;
}

// The slot of the packet's connection, moved to the front of the ring; or the oldest slot,
// taken over, with *found false.
slhc_conn* find_slot(slhc_state* comp, const u8* ip, const u8* th, bool* found) {
    // xmit_oldest names the tail of the ring, and the tail's next is the most recently used slot.
    // The search therefore starts at the newest and ends at the oldest, with lcs trailing one slot
    // behind cs.
    slhc_conn* ocs = &comp->tstate[comp->xmit_oldest];
    slhc_conn* lcs = ocs;
    slhc_conn* cs = lcs->next;
    for (;;) {
        if (same_connection(cs, ip, th)) break;
        if (cs == ocs) {
            ++comp->sls_o_misses;
            // Moving the tail mark back by one makes the reused slot the newest without relinking.
            // With the order 2, 1, 0 and 0 the oldest, a miss takes 0 and marks 1 as the tail; 1
            // links to 0, so the order is now 0, 2, 1.
            comp->xmit_oldest = lcs->cs_this;
            *found = false;
            return cs;
        }
        lcs = cs;
        cs = cs->next;
        ++comp->sls_o_searches;
    }
    *found = true;
    if (cs == ocs) {
        comp->xmit_oldest = lcs->cs_this;
    } else if (cs != ocs->next) {
        // A slot from the middle is unlinked and put back right after the tail, which is the
        // newest position. A slot already there needs no move.
        lcs->next = cs->next;
        cs->next = ocs->next;
        ocs->next = cs;
    }
    return cs;
}

void save_headers(slhc_conn* cs, const u8* ip, const u8* th, bool with_options) {
    memcpy(cs->cs_ip, ip, 20);
    memcpy(cs->cs_tcp, th, 20);
    // The compressed path skips the options because headers_differ has just found them equal to
    // the saved ones.
    if (!with_options) return;
    if (ip_hlen(ip) > 20) memcpy(cs->cs_ipopt, ip + 20, unsigned(ip_hlen(ip) - 20));
    if (tcp_hlen(th) > 20) memcpy(cs->cs_tcpopt, th + 20, unsigned(tcp_hlen(th) - 20));
}

// Anything but the fields the compressed header can carry changed since the slot's last
// segment.
bool headers_differ(const slhc_conn* cs, const u8* ip, const u8* th) {
    const u8* oip = cs->cs_ip;
    const u8* oth = cs->cs_tcp;
    // These two bytes hold the version, the header length and the type of service. Equal header
    // lengths here are what allow the option comparison below to use the new packet's length for
    // both sides.
    if (get16(ip) != get16(oip)) return true;
    // Only the don't-fragment bit is compared; slhc_compress has already turned fragments away.
    if ((get16(ip + IP_FRAG) ^ get16(oip + IP_FRAG)) & 0x4000) return true;
    if (ip[IP_TTL] != oip[IP_TTL]) return true;
    // The data offsets must match before the TCP options are compared, since the length used there
    // comes from the new segment alone.
    if ((th[12] >> 4) != (oth[12] >> 4)) return true;
    if (ip_hlen(ip) > 20 && memcmp(ip + 20, cs->cs_ipopt, unsigned(ip_hlen(ip) - 20))) return true;
    if (tcp_hlen(th) > 20 && memcmp(th + 20, cs->cs_tcpopt, unsigned(tcp_hlen(th) - 20)))
        return true;
    return false;
}

int send_uncompressed(slhc_state* comp, slhc_conn* cs, u8* icp, int isize, u8* ocp, u8** cpp) {
    const u8* ip = icp;
    save_headers(cs, ip, ip + ip_hlen(ip), true);
    comp->xmit_current = cs->cs_this;
    ++comp->sls_o_uncompressed;
    memcpy(ocp, icp, unsigned(isize));
    *cpp = ocp;
    // The slot number travels in the protocol byte, and the IP checksum is left as it was.
    // slhc_remember puts TCP's number back before it verifies that checksum.
    ocp[IP_PROTO] = cs->cs_this;
    ocp[0] |= SL_TYPE_UNCOMPRESSED_TCP;
    return isize;
}

}  // namespace

extern "C" int slhc_compress(slhc_state* comp, u8* icp, int isize, u8* ocp, u8** cpp,
                             int compress_cid) {
    *cpp = icp;
    if (isize < 20 || !comp || !comp->tstate) return isize;
    const u8* ip = icp;
    if (ip[IP_PROTO] != IPPROTO_TCP_NUMBER) {
        ++comp->sls_o_nontcp;
        return isize;
    }
    const int iphl = ip_hlen(ip);
    // The fixed TCP header must be in the packet before its data offset can be read.
    if (iphl < 20 || (get16(ip + IP_FRAG) & 0x3fff) || iphl + 20 > isize) {
        ++comp->sls_o_tcp;
        return isize;
    }
    const u8* th = ip + iphl;
    const int hlen = iphl + tcp_hlen(th);
    // Segments that open, close or reset a connection, or carry no acknowledgement, go out
    // unchanged and take no slot.
    if (tcp_hlen(th) < 20 || hlen > isize ||
        (th[TCP_FLAGS] & (TCP_SYN | TCP_FIN | TCP_RST | TCP_ACK)) != TCP_ACK) {
        ++comp->sls_o_tcp;
        return isize;
    }

    bool found;
    slhc_conn* cs = find_slot(comp, ip, th, &found);
    // On a miss the slot still holds another connection's headers, so they must be replaced by a
    // full send before any difference is taken.
    if (!found || headers_differ(cs, ip, th)) return send_uncompressed(comp, cs, icp, isize, ocp, cpp);

    const u8* oip = cs->cs_ip;
    const u8* oth = cs->cs_tcp;
    u8 deltas[16];
    u8* cp = deltas;
    u8 changes = 0;

    // The order of the deltas is part of the format: urgent pointer, window, acknowledgement,
    // sequence, then IP id. slhc_uncompress reads them in the same order.
    if (th[TCP_FLAGS] & TCP_URG) {
        cp = slhc_put_delta(cp, get16(th + TCP_URGPTR));
        changes |= SLHC_NEW_U;
    } else if (get16(th + TCP_URGPTR) != get16(oth + TCP_URGPTR)) {
        return send_uncompressed(comp, cs, icp, isize, ocp, cpp);
    }
    // The difference is taken modulo 65536, so a shrinking window works too: 1000 to 900 sends
    // 65436, and adding that in 16 bits gives 900 again.
    if (u16 w = u16(get16(th + TCP_WINDOW) - get16(oth + TCP_WINDOW))) {
        cp = slhc_put_delta(cp, w);
        changes |= SLHC_NEW_W;
    }
    const u32 delta_ack = get32(th + TCP_ACKSEQ) - get32(oth + TCP_ACKSEQ);
    if (delta_ack) {
        // A number that moves backwards wraps to a huge difference (-1 is 0xffffffff), so it also
        // lands here and goes out in full.
        if (delta_ack > 0xffff) return send_uncompressed(comp, cs, icp, isize, ocp, cpp);
        cp = slhc_put_delta(cp, delta_ack);
        changes |= SLHC_NEW_A;
    }
    const u32 delta_seq = get32(th + TCP_SEQ) - get32(oth + TCP_SEQ);
    if (delta_seq) {
        if (delta_seq > 0xffff) return send_uncompressed(comp, cs, icp, isize, ocp, cpp);
        cp = slhc_put_delta(cp, delta_seq);
        changes |= SLHC_NEW_S;
    }

    const u32 saved_len = get16(oip + IP_TOTLEN);
    // This is the data length of the previous segment: 140 bytes in total with 40 of headers gives
    // 100.
    const u32 saved_data = saved_len - u32(hlen);
    switch (changes & SLHC_SPECIALS_MASK) {
    case 0:
        // Only a data segment after a bare acknowledgement may change nothing else.
        if (get16(ip + IP_TOTLEN) != saved_len && saved_len == u32(hlen)) break;
        return send_uncompressed(comp, cs, icp, isize, ocp, cpp);
    case SLHC_SPECIAL_I:
    case SLHC_SPECIAL_D:
        // These bit patterns are reserved for the two shorthand forms below. Real changes that
        // happen to produce one would be misread by the receiver.
        return send_uncompressed(comp, cs, icp, isize, ocp, cpp);
    case SLHC_NEW_S | SLHC_NEW_A:
        // When both numbers advance by exactly the previous data length, the receiver can work the
        // step out from its saved headers. Resetting cp drops the deltas already written.
        if (delta_seq == delta_ack && delta_seq == saved_data) {
            changes = SLHC_SPECIAL_I;
            cp = deltas;
        }
        break;
    case SLHC_NEW_S:
        if (delta_seq == saved_data) {
            changes = SLHC_SPECIAL_D;
            cp = deltas;
        }
        break;
    }

    const u16 delta_id = u16(get16(ip + IP_ID) - get16(oip + IP_ID));
    // A step of one is the receiver's default, so only another step is sent; a repeated id gives 0
    // and takes the three-byte form.
    if (delta_id != 1) {
        cp = slhc_put_delta(cp, delta_id);
        changes |= SLHC_NEW_I;
    }
    if (th[TCP_FLAGS] & TCP_PSH) changes |= SLHC_TCP_PUSH_BIT;

    // The saved headers must follow every compressed segment, because the receiver updates its
    // copy too and the next deltas are relative to this one.
    save_headers(cs, ip, th, false);
    const int delta_size = int(cp - deltas);
    const int data_len = isize - hlen;
    u8* out = ocp;
    if (!compress_cid || comp->xmit_current != cs->cs_this) {
        *out++ = changes | SLHC_NEW_C;
        *out++ = cs->cs_this;
        comp->xmit_current = cs->cs_this;
    } else {
        *out++ = changes;
    }
    // The TCP checksum is sent as it stands, so the far end can still check the rebuilt segment
    // against it.
    memcpy(out, th + TCP_CSUM, 2);
    out += 2;
    memcpy(out, deltas, unsigned(delta_size));
    out += delta_size;
    memcpy(out, icp + hlen, unsigned(data_len));
    ocp[0] |= SL_TYPE_COMPRESSED_TCP;
    *cpp = ocp;
    ++comp->sls_o_compressed;
    return int(out - ocp) + data_len;
}
