// Compression control of a PPP unit: the registry of compression methods, and what the
// generic layer calls when CCP frames pass, when the daemon sets a compressor and when
// compression ends.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>

struct ppp_unit;
struct sk_buff;

// The 40-byte statistics record of one compressor direction.
struct compression_stats {
    u32 unc_bytes, unc_packets, comp_bytes, comp_packets;
    u32 inc_bytes, inc_packets, in_count, bytes_out;
    u8 ratio[8];
};
static_assert(sizeof(compression_stats) == 40);

// One compression method, selected by its CCP option number. Frames handed to compress,
// decompress and incomp begin with 2 bytes where address and control would stand, then the
// 2-byte protocol; compress and decompress write 2 such bytes first as well.
struct compressor {
    s32 compress_proto;
    void* (*comp_alloc)(const u8* options, int opt_len);
    void (*comp_free)(void* state);
    int (*comp_init)(void* state, const u8* options, int opt_len, int unit, int hdrlen, int debug);
    void (*comp_reset)(void* state);
    int (*compress)(void* state, const u8* in, u8* out, int in_len, int out_size);
    void (*comp_stats)(void* state, compression_stats* st);
    void* (*decomp_alloc)(const u8* options, int opt_len);
    void (*decomp_free)(void* state);
    int (*decomp_init)(void* state, const u8* options, int opt_len, int unit, int hdrlen, int mru,
                       int debug);
    void (*decomp_reset)(void* state);
    // The rebuilt length, DECOMP_ERROR (a CCP reset repairs it) or DECOMP_FATAL.
    int (*decompress)(void* state, const u8* in, int in_len, u8* out, int out_size);
    void (*incomp)(void* state, const u8* in, int in_len);
    void (*decomp_stats)(void* state, compression_stats* st);
};

constexpr int DECOMP_ERROR = -1;
constexpr int DECOMP_FATAL = -2;
// The option bytes a daemon may hand over at most.
constexpr int CCP_MAX_OPTION_LENGTH = 32;

struct compressor_entry {
    list_link list;
    compressor* comp;
};

// The argument of PPPIOCWRCOMP.
struct ccp_option_request {
    u8* ptr;
    u32 length;
    s32 transmit;
};
static_assert(sizeof(ccp_option_request) == 12);

// CCP codes the layer watches.
enum : u8 {
    CCP_CONFREQ = 1,
    CCP_CONFACK = 2,
    CCP_TERMREQ = 5,
    CCP_TERMACK = 6,
    CCP_RESETREQ = 14,
    CCP_RESETACK = 15,
};

extern "C" {
extern list_link compressor_registry;

int ppp_register_compressor(compressor* cp);
void ppp_unregister_compressor(compressor* cp);
compressor* compressor_find(int proto);

void ppp_ccp_snoop(ppp_unit* ppp, sk_buff* skb, int inbound);
void ppp_ccp_down(ppp_unit* ppp);
int ppp_set_compressor(ppp_unit* ppp, unsigned long arg);
sk_buff* ppp_decompress(ppp_unit* ppp, sk_buff* skb);
// Fills the transmit and receive halves from the compressors in use.
void ppp_comp_stats(ppp_unit* ppp, compression_stats st[2]);
}
