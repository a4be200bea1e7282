// The PPP Deflate compression method: CCP options 26 and its older number 24.
#pragma once
#include <tavek/ppp_ccp.h>

struct z_stream_s;

enum : u8 {
    CI_DEFLATE = 26,
    CI_DEFLATE_DRAFT = 24,
    CILEN_DEFLATE = 4,
};
constexpr int DEFLATE_MIN_SIZE = 8;
constexpr int DEFLATE_MAX_SIZE = 15;
constexpr u8 DEFLATE_METHOD_VAL = 8;
constexpr u8 DEFLATE_CHK_SEQUENCE = 0;

extern "C" {
void* z_compressor_alloc(const u8* options, int opt_len);
void* z_decompressor_alloc(const u8* options, int opt_len);
void z_compressor_free(void* arg);
void z_decompressor_free(void* arg);
int z_compressor_init(void* arg, const u8* options, int opt_len, int unit, int hdrlen, int debug);
int z_decompressor_init(void* arg, const u8* options, int opt_len, int unit, int hdrlen, int mru,
                        int debug);
void z_compressor_reset(void* arg);
void z_decompressor_reset(void* arg);
int z_compress(void* arg, const u8* rptr, u8* obuf, int isize, int osize);
int z_decompress(void* arg, const u8* ibuf, int isize, u8* obuf, int osize);
void z_incomp(void* arg, const u8* ibuf, int icnt);
void z_stats(void* arg, compression_stats* st);
// Takes the stream's pending input into its inflate history as if inflate had produced it.
int zlib_inflateIncomp(z_stream_s* strm);

extern compressor ppp_deflate;
extern compressor ppp_deflate_draft;
int deflate_boot_init();
void deflate_exit();
}
