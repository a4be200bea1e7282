// What the gzip decoder's tests share: the images made by the host's gzip, the generators of
// their original data, a decode from memory into a checking sink, and a writer of hand-made
// deflate streams.
#pragma once
#include <tavek/types.h>

struct gzip_fixture {
    const char* name;
    u32 kind;
    u32 seed;
    u32 size;  // of the original data
    const u8* data;
    u32 len;
};

enum : u32 { GZIP_PLAIN_TEXT, GZIP_PLAIN_RANDOM, GZIP_PLAIN_MIXED, GZIP_PLAIN_RUNS };

const gzip_fixture* gzip_fixture_find(const char* name);
extern const gzip_fixture* const gzip_fixture_list;
extern const unsigned gzip_fixture_count;

// The original data of a fixture, byte by byte, as tests/gzip/make-fixtures.py makes it.
struct gzip_plain {
    u32 kind;
    u32 text_state;
    u32 random_state;
    const char* word;
    u32 word_pos;
    u32 run_left;
    u8 run_byte;
    u32 produced;

    gzip_plain(u32 kind, u32 seed);
    u8 next();
};

// What one decode did.
struct gzip_run {
    int result;
    u32 output;       // bytes the sink took
    u32 mismatch_at;  // first byte that differs from the expected data; ~0 for none
    u32 writes;       // write calls
    u32 largest_write;
    u32 reads;
    int tables_left;  // table blocks not given back
    char log[512];    // what the decoder printed

    bool logged(const char* text) const;
};

constexpr u32 GZIP_NO_MISMATCH = ~0u;

struct gzip_request {
    const u8* image;
    u32 len;
    u32 chunk = 4096;  // bytes per read at most
    // The output expected: a fixture's data or a byte string (expected_len bytes).
    const gzip_fixture* fixture = nullptr;
    const u8* expected = nullptr;
    u32 expected_len = 0;
    u32 write_limit = ~0u;  // the sink takes no more than this in all
};

gzip_run gzip_decode(const gzip_request& request);

// A deflate or gzip stream built bit by bit, least significant bit first. Too big for the
// kernel stack: tests take one of the two scratch streams.
struct gzip_stream {
    u8 bytes[4096];
    u32 len;
    u32 bit_buffer;
    u32 bit_count;
    bool overflow;

    void reset();
    void bits(u32 value, u32 count);
    void code(u32 code, u32 length);  // a Huffman code, its first bit most significant
    void align();
    void byte(u8 b);
    void le32(u32 v);

    void gzip_header(u8 flags = 0);
    // The trailer for the given output: its CRC-32 and length.
    void gzip_trailer(const u8* data, u32 len);
    void fixed_literal(u32 symbol);  // 0..287 in the fixed literal/length code
    void fixed_copy(u32 length, u32 distance);
    void fixed_distance_code(u32 code);
};

gzip_stream& gzip_scratch_stream(int which);

// Canonical codes of a set of code lengths, most significant bit first.
void gzip_canonical_codes(const u8* lengths, unsigned n, u16* codes);
u32 gzip_crc32(const u8* data, u32 len);
