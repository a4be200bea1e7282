// The PPP BSD-Compress method: CCP option 21, an LZW code whose dictionary lasts across
// packets.
#pragma once
#include <tavek/ppp_ccp.h>

enum : u8 {
    CI_BSD_COMPRESS = 21,
    CILEN_BSD_COMPRESS = 3,
};
constexpr int BSD_MIN_BITS = 9;
constexpr int BSD_MAX_BITS = 15;
constexpr u8 BSD_CURRENT_VERSION = 1;
constexpr u32 BSD_CLEAR = 256;
inline u8 bsd_version(u8 x) { return x >> 5; }
inline u8 bsd_nbits(u8 x) { return x & 0x1f; }

struct bsd_dict_entry {
    u32 pair_key;    // as a hash slot: suffix << 16 | prefix
    u16 slot_code;   // as a hash slot: its code minus 1; 0x7fff when empty
    u16 code_slot;   // as a code entry: the hash slot that holds the code's string
};
static_assert(sizeof(bsd_dict_entry) == 8);

struct bsd_comp_state {
    u32 hsize;
    u8 hshift;
    u8 code_width;
    u8 maxbits;
    u8 debug;
    u8 unit;
    u16 seqno;
    u32 maxmaxcode;
    u32 max_ent;
    u32 input_bytes;
    u32 output_bytes;
    u32 last_ratio;
    u32 next_check;
    u32 incomp_count, incomp_bytes;
    u32 uncomp_count, uncomp_bytes;
    u32 comp_count, comp_bytes;
    u16* string_lengths;
    bsd_dict_entry* dict;
};

extern "C" {
void* bsd_state_alloc(const u8* options, int opt_len, int decomp);
void* bsd_compressor_alloc(const u8* options, int opt_len);
void* bsd_decompressor_alloc(const u8* options, int opt_len);
void bsd_state_free(void* state);
int bsd_state_init(bsd_comp_state* db, const u8* options, int opt_len, int unit, int debug,
                   int decomp);
int bsd_compressor_init(void* state, const u8* options, int opt_len, int unit, int hdrlen,
                        int debug);
int bsd_decompressor_init(void* state, const u8* options, int opt_len, int unit, int hdrlen,
                          int mru, int debug);
void bsd_state_reset(void* state);
void bsd_dict_clear(bsd_comp_state* db);
int bsd_ratio_check(bsd_comp_state* db);
void bsd_get_stats(void* state, compression_stats* st);
int bsd_compress_packet(void* state, const u8* rptr, u8* obuf, int isize, int osize);
void bsd_incomp_packet(void* state, const u8* ibuf, int icnt);
int bsd_decomp(void* state, const u8* ibuf, int isize, u8* obuf, int osize);

extern compressor ppp_bsd_compress;
int bsd_boot_init();
void bsd_exit();
}
