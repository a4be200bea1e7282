// Compression control of a PPP unit: what the generic layer calls when CCP frames pass, when
// the daemon sets a compressor and when compression ends.
#pragma once
#include <tavek/types.h>

struct ppp_unit;
struct sk_buff;

// The 40-byte statistics record of one compressor direction.
struct compression_stats {
    u32 unc_bytes, unc_packets, comp_bytes, comp_packets;
    u32 inc_bytes, inc_packets, in_count, bytes_out;
    u8 ratio[8];
};
static_assert(sizeof(compression_stats) == 40);

extern "C" {
void ppp_ccp_snoop(ppp_unit* ppp, sk_buff* skb, int inbound);
void ppp_ccp_down(ppp_unit* ppp);
int ppp_set_compressor(ppp_unit* ppp, unsigned long arg);
sk_buff* ppp_decompress(ppp_unit* ppp, sk_buff* skb);
// Fills the transmit and receive halves from the compressors in use.
void ppp_comp_stats(ppp_unit* ppp, compression_stats st[2]);
}
