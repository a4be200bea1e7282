// The gzip tests' harness: original data generators, a memory source and a checking sink in
// place of the two descriptors, and a writer of hand-made streams.
#include "tests/gzip/ktest/gzip_fixture.h"
#include "core/gzip/inflate_internal.h"
#include "core/printk/log_ring.h"
#include <tavek/kernel.h>
#include <tavek/string.h>

namespace {

constexpr const char* plain_words[16] = {"the",  "disk",  "image", "of",     "a",      "root",
                                         "file", "system", "loaded", "into", "memory", "at",
                                         "boot", "time",  "and",   "kernel"};
constexpr u32 MIXED_SEGMENT = 16384;

// Overflow is intended: the sequence runs modulo 2^32. Its low bits repeat after short cycles, so
// callers take their values from the high bits.
u32 lcg(u32 x) { return x * 1103515245u + 12345u; }

struct memory_io {
    const gzip_request* request;
    u32 pos;
    gzip_plain* plain;
    gzip_run* run;
};
// The two callbacks receive no context pointer, so the current decode is reached through this one
// object. It points at locals of gzip_decode, which fills it before the load and clears it after,
// so decodes cannot nest or overlap.
constinit memory_io io = {};

long source_read(int, void* buffer, u32 count) {
    const gzip_request& r = *io.request;
    ++io.run->reads;
    // pos never passes len, so this cannot wrap; at the end of the image it gives 0, which the
    // decoder sees as end of file.
    u32 n = r.len - io.pos;
    if (n > count) n = count;
    if (n > r.chunk) n = r.chunk;
    memcpy(buffer, r.image + io.pos, n);
    io.pos += n;
    return long(n);
}

long sink_write(int, const void* buffer, u32 count) {
    const gzip_request& r = *io.request;
    gzip_run& run = *io.run;
    ++run.writes;
    if (count > run.largest_write) run.largest_write = count;
    // A full sink returns a short count, like a full device: with a limit of 1000, a first write
    // of 32768 bytes returns 1000.
    u32 room = r.write_limit - run.output;
    u32 n = count < room ? count : room;
    const u8* p = static_cast<const u8*>(buffer);
    for (u32 i = 0; i < n; ++i, ++run.output) {
        if (run.mismatch_at != GZIP_NO_MISMATCH) continue;
        // No byte equals -1, so output beyond the expected data counts as a mismatch at its first
        // extra byte.
        int want = -1;
        if (io.plain && run.output < r.fixture->size) want = io.plain->next();
        else if (r.expected && run.output < r.expected_len) want = r.expected[run.output];
        if (want != p[i]) run.mismatch_at = run.output;
    }
    return long(n);
}

constinit const gzip_descriptor_ops memory_ops = {source_read, sink_write};

constinit gzip_stream scratch[2] = {};

}

// The first word is drawn from the state one step past the seed: seed 0 gives 12345, whose top
// byte is 0, so the text starts with "the".
gzip_plain::gzip_plain(u32 k, u32 seed)
    : kind(k), text_state(lcg(seed)), random_state(seed), word(plain_words[(lcg(seed) >> 24) & 15]),
      word_pos(0), run_left(0), run_byte(0), produced(0) {}

u8 gzip_plain::next() {
    u32 k = kind;
    // Bytes 0 to 16383 are text, the next 16384 random, and so on. Each kind keeps its own state,
    // so text resumes in mid-word after a random segment.
    if (k == GZIP_PLAIN_MIXED) k = (produced / MIXED_SEGMENT) & 1 ? GZIP_PLAIN_RANDOM : GZIP_PLAIN_TEXT;
    ++produced;
    if (k == GZIP_PLAIN_RANDOM) {
        random_state = lcg(random_state);
        return u8(random_state >> 24);
    }
    if (k == GZIP_PLAIN_RUNS) {
        // A new run takes two steps, first for its byte and then for its length of 1 to 600;
        // swapping them would change the data.
        if (!run_left) {
            random_state = lcg(random_state);
            run_byte = u8(random_state >> 24);
            random_state = lcg(random_state);
            run_left = 1 + (random_state >> 16) % 600;
        }
        --run_left;
        return run_byte;
    }
    if (word[word_pos]) return u8(word[word_pos++]);
    text_state = lcg(text_state);
    u8 separator = ((text_state >> 24) & 7) == 0 ? '\n' : ' ';
    text_state = lcg(text_state);
    word = plain_words[(text_state >> 24) & 15];
    word_pos = 0;
    return separator;
}

bool gzip_run::logged(const char* text) const {
    unsigned n = strlen(text);
    for (const char* p = log; *p; ++p)
        if (!strncmp(p, text, n)) return true;
    return false;
}

gzip_run gzip_decode(const gzip_request& request) {
    gzip_run run = {};
    run.mismatch_at = GZIP_NO_MISMATCH;
    gzip_plain plain(request.fixture ? request.fixture->kind : 0,
                     request.fixture ? request.fixture->seed : 0);
    io = {&request, 0, request.fixture ? &plain : nullptr, &run};

    u32 log_from = log_write_pos;
    // Only the difference counts, so tables that were live before this decode are not charged to
    // it.
    int tables_before = int(gz_state.tables_live);
    const gzip_descriptor_ops* saved = gz_state.io;
    gz_state.io = &memory_ops;
    run.result = ramdisk_gzip_load(3, 4);
    gz_state.io = saved;
    run.tables_left = int(gz_state.tables_live) - tables_before;
    io = {};

    u32 n = 0;
    for (u32 i = log_from; i != log_write_pos && n < sizeof run.log - 1; ++i)
        run.log[n++] = log_ring[i & LOG_RING_MASK];
    // The copy is closed before the newline below is printed, so run.log keeps a message such as
    // "crc error" exactly as the decoder left it.
    run.log[n] = 0;
    // Some of the decoder's messages leave their line open.
    if (n && run.log[n - 1] != '\n') printk("\n");

    // The sink cannot notice bytes that never arrive. If 59 of 60 expected bytes came and all
    // matched, mismatch_at becomes 59.
    u32 want = request.fixture ? request.fixture->size : request.expected_len;
    if (run.result == 0 && run.mismatch_at == GZIP_NO_MISMATCH && run.output != want)
        run.mismatch_at = run.output < want ? run.output : want;
    return run;
}

const gzip_fixture* gzip_fixture_find(const char* name) {
    for (unsigned i = 0; i < gzip_fixture_count; ++i)
        if (!strcmp(gzip_fixture_list[i].name, name)) return &gzip_fixture_list[i];
    return nullptr;
}

// Asking for the same stream again discards what was built in it.
gzip_stream& gzip_scratch_stream(int which) {
    gzip_stream& s = scratch[which & 1];
    s.reset();
    return s;
}

void gzip_stream::reset() {
    len = 0;
    bit_buffer = 0;
    bit_count = 0;
    overflow = false;
}

void gzip_stream::byte(u8 b) {
    if (len < sizeof bytes) bytes[len++] = b;
    else overflow = true;
}

// An unfinished byte waits in bit_buffer, and byte() does not look there, so call align() before
// writing whole bytes. For example, bits(1, 1), bits(1, 2) and align() store the byte 3.
void gzip_stream::bits(u32 value, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        bit_buffer |= ((value >> i) & 1) << bit_count;
        if (++bit_count == 8) {
            byte(u8(bit_buffer));
            bit_buffer = 0;
            bit_count = 0;
        }
    }
}

// Huffman codes enter the stream from their top bit, the reverse of bits(), so each bit is sent on
// its own.
void gzip_stream::code(u32 c, u32 length) {
    for (u32 i = length; i-- > 0;) bits((c >> i) & 1, 1);
}

void gzip_stream::align() {
    if (bit_count) bits(0, 8 - bit_count);
}

void gzip_stream::le32(u32 v) {
    for (int i = 0; i < 4; ++i) byte(u8(v >> (8 * i)));
}

void gzip_stream::gzip_header(u8 flags) {
    const u8 header[10] = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
    for (u8 b : header) byte(b);
}

void gzip_stream::gzip_trailer(const u8* data, u32 n) {
    align();
    le32(gzip_crc32(data, n));
    le32(n);
}

// Code lengths depend on the symbol's range: 'A' (65) becomes 0x71 in 8 bits, and the end-of-block
// symbol 256 becomes seven zero bits.
void gzip_stream::fixed_literal(u32 symbol) {
    if (symbol < 144) code(0x30 + symbol, 8);
    else if (symbol < 256) code(0x190 + symbol - 144, 9);
    else if (symbol < 280) code(symbol - 256, 7);
    else code(0xc0 + symbol - 280, 8);
}

// Also takes 30 and 31, which fit in five bits but stand for no distance in deflate.
void gzip_stream::fixed_distance_code(u32 c) { code(c, 5); }

// Takes the first length and distance code whose range holds the value.
void gzip_stream::fixed_copy(u32 length, u32 distance) {
    // Searching down from the top gives length 258 its own last code. Length 12 becomes symbol 265
    // with extra bit 1. The loops stop only at a base that fits, so length must be at least 3 and
    // distance at least 1.
    unsigned i = 28;
    while (gz_length_base[i] > length) --i;
    fixed_literal(257 + i);
    bits(length - gz_length_base[i], gz_length_extra[i]);
    unsigned d = 29;
    while (gz_distance_base[d] > distance) --d;
    fixed_distance_code(d);
    bits(distance - gz_distance_base[d], gz_distance_extra[d]);
}

// Lengths may be 0 to 16. Each length's first code follows from the shorter ones, then symbols
// take codes in order: lengths 2, 1, 3, 3 give 10, 0, 110, 111 in binary.
void gzip_canonical_codes(const u8* lengths, unsigned n, u16* codes) {
    u32 count[17] = {}, next[17] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    // Symbols of length 0 have no code; counting them would shift all the codes that follow.
    count[0] = 0;
    u32 code = 0;
    for (int len = 1; len <= 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (unsigned i = 0; i < n; ++i)
        codes[i] = lengths[i] ? u16(next[lengths[i]]++) : 0;
}

// Bit by bit, so that it shares nothing with the decoder's table.
u32 gzip_crc32(const u8* data, u32 n) {
    u32 crc = 0xffffffff;
    for (u32 i = 0; i < n; ++i) {
        crc ^= data[i];
        // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}
