// Hand-made streams for what gzip itself never writes: the boundaries of back-references,
// empty and broken stored blocks, codes no image may use, bad code-length sets, and codes long
// enough to need sub-tables.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include "tests/gzip/ktest/gzip_fixture.h"

namespace {

constexpr u32 END_OF_BLOCK = 256;

// The code-length code of the dynamic blocks below: complete, with every repeat code.
constexpr u8 code_length_lengths[19] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 2, 3, 3};
constexpr u8 code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct expected_output {
    u8 bytes[600];
    u32 len;
    void put(u8 b) {
        if (len < sizeof bytes) bytes[len++] = b;
    }
    void put(const char* text) {
        while (*text) put(u8(*text++));
    }
};

// A code-length sequence, with runs of zeros and repeats folded into codes 16 to 18.
void write_code_lengths(gzip_stream& s, const u8* lengths, unsigned n) {
    u16 codes[19];
    gzip_canonical_codes(code_length_lengths, 19, codes);
    auto emit = [&](u32 symbol) { s.code(codes[symbol], code_length_lengths[symbol]); };
    for (unsigned i = 0; i < n;) {
        unsigned run = 1;
        while (i + run < n && lengths[i + run] == lengths[i]) ++run;
        if (lengths[i] == 0 && run >= 11) {
            if (run > 138) run = 138;
            emit(18);
            s.bits(run - 11, 7);
        } else if (lengths[i] == 0 && run >= 3) {
            if (run > 10) run = 10;
            emit(17);
            s.bits(run - 3, 3);
        } else if (run >= 4) {
            emit(lengths[i]);
            run = run - 1 > 6 ? 6 : run - 1;
            emit(16);
            s.bits(run - 3, 2);
            ++run;
        } else {
            emit(lengths[i]);
            run = 1;
        }
        i += run;
    }
}

// A dynamic block's header and code lengths. Lengths are for 286 literal/length and 30
// distance codes; nlit and ndist say how many go into the stream.
void dynamic_header(gzip_stream& s, const u8* lit, unsigned nlit, const u8* dist, unsigned ndist) {
    s.bits(1, 1);
    s.bits(2, 2);
    s.bits(nlit - 257, 5);
    s.bits(ndist - 1, 5);
    s.bits(19 - 4, 4);
    for (u8 symbol : code_length_order) s.bits(code_length_lengths[symbol], 3);
    u8 all[286 + 30];
    memcpy(all, lit, nlit);
    memcpy(all + nlit, dist, ndist);
    write_code_lengths(s, all, nlit + ndist);
}

struct dynamic_code {
    u8 lit[286];
    u8 dist[30];
    u16 lit_codes[286];
    u16 dist_codes[30];

    void finish() {
        gzip_canonical_codes(lit, 286, lit_codes);
        gzip_canonical_codes(dist, 30, dist_codes);
    }
    void literal(gzip_stream& s, u32 symbol) const { s.code(lit_codes[symbol], lit[symbol]); }
    void distance(gzip_stream& s, u32 code) const { s.code(dist_codes[code], dist[code]); }
};
constinit dynamic_code dyn = {};

void fixed_block_start(gzip_stream& s) {
    s.bits(1, 1);
    s.bits(1, 2);
}

void fixed_text(gzip_stream& s, expected_output& out, const char* text) {
    for (const char* p = text; *p; ++p) s.fixed_literal(u8(*p));
    out.put(text);
}

void build_stored_empty(gzip_stream& s, expected_output& out) {
    s.bits(0, 1);
    s.bits(0, 2);
    s.align();
    s.bits(0x0000, 16);
    s.bits(0xffff, 16);
    fixed_block_start(s);
    fixed_text(s, out, "ok");
    s.fixed_literal(END_OF_BLOCK);
}

void build_stored_bad_complement(gzip_stream& s, expected_output&) {
    s.bits(1, 1);
    s.bits(0, 2);
    s.align();
    s.bits(5, 16);
    s.bits(0xfffb, 16);  // the complement of 4
    for (int i = 0; i < 5; ++i) s.byte('x');
}

void build_distance_one(gzip_stream& s, expected_output& out) {
    fixed_block_start(s);
    fixed_text(s, out, "x");
    s.fixed_copy(258, 1);
    for (int i = 0; i < 258; ++i) out.put('x');
    s.fixed_literal(END_OF_BLOCK);
}

void build_distance_all_of_output(gzip_stream& s, expected_output& out) {
    fixed_block_start(s);
    fixed_text(s, out, "ab");
    s.fixed_copy(5, 2);
    out.put("ababa");
    s.fixed_literal(END_OF_BLOCK);
}

void build_distance_too_far(gzip_stream& s, expected_output& out) {
    fixed_block_start(s);
    fixed_text(s, out, "ab");
    s.fixed_copy(3, 3);
    s.fixed_literal(END_OF_BLOCK);
}

void build_block_type_3(gzip_stream& s, expected_output&) {
    s.bits(1, 1);
    s.bits(3, 2);
    s.bits(0, 16);
}

void build_fixed_code_286(gzip_stream& s, expected_output& out) {
    fixed_block_start(s);
    fixed_text(s, out, "a");
    s.fixed_literal(286);
    s.fixed_literal(END_OF_BLOCK);
}

void build_fixed_distance_30(gzip_stream& s, expected_output& out) {
    fixed_block_start(s);
    fixed_text(s, out, "abc");
    s.fixed_literal(257);
    s.fixed_distance_code(30);
    s.fixed_literal(END_OF_BLOCK);
}

void build_code_length_oversubscribed(gzip_stream& s, expected_output&) {
    s.bits(1, 1);
    s.bits(2, 2);
    s.bits(0, 5);
    s.bits(0, 5);
    s.bits(0, 4);                        // four code-length codes: 16, 17, 18 and 0
    for (int i = 0; i < 4; ++i) s.bits(1, 3);  // four codes of one bit
    s.bits(0, 16);
}

void build_too_many_literal_codes(gzip_stream& s, expected_output&) {
    s.bits(1, 1);
    s.bits(2, 2);
    s.bits(30, 5);  // 287 literal/length codes
    s.bits(0, 5);
    s.bits(15, 4);
    s.bits(0, 16);
}

// Literal codes 'a' to 'm' of 1 to 13 bits, and 'n', 'o', end of block and length 3 of 15
// bits: a complete code whose longest codes go through sub-tables of sub-tables' size. One
// distance code of one bit, which a complete set cannot have but a single code may.
void long_codes(dynamic_code& d) {
    memset(&d, 0, sizeof d);
    for (int i = 0; i < 13; ++i) d.lit[u8('a' + i)] = u8(1 + i);
    d.lit[u8('n')] = d.lit[u8('o')] = d.lit[END_OF_BLOCK] = d.lit[257] = 15;
    d.dist[0] = 1;
    d.finish();
}

void build_long_codes(gzip_stream& s, expected_output& out) {
    long_codes(dyn);
    dynamic_header(s, dyn.lit, 258, dyn.dist, 1);
    for (char c = 'a'; c <= 'o'; ++c) dyn.literal(s, u8(c));
    out.put("abcdefghijklmno");
    dyn.literal(s, 257);  // length 3
    dyn.distance(s, 0);   // distance 1
    out.put("ooo");
    dyn.literal(s, 'a');
    out.put('a');
    dyn.literal(s, END_OF_BLOCK);
}

void build_incomplete_literals(gzip_stream& s, expected_output&) {
    memset(&dyn, 0, sizeof dyn);
    dyn.lit[u8('a')] = 1;
    dyn.lit[END_OF_BLOCK] = 2;
    dyn.dist[0] = 1;
    dyn.dist[1] = 1;
    dyn.finish();
    dynamic_header(s, dyn.lit, 257, dyn.dist, 2);
    dyn.literal(s, END_OF_BLOCK);
}

void build_incomplete_distances(gzip_stream& s, expected_output&) {
    memset(&dyn, 0, sizeof dyn);
    dyn.lit[u8('a')] = 1;
    dyn.lit[END_OF_BLOCK] = 2;
    dyn.lit[257] = 2;
    dyn.dist[0] = 1;
    dyn.dist[1] = 2;
    dyn.finish();
    dynamic_header(s, dyn.lit, 258, dyn.dist, 2);
    dyn.literal(s, END_OF_BLOCK);
}

void build_oversubscribed_literals(gzip_stream& s, expected_output&) {
    memset(&dyn, 0, sizeof dyn);
    dyn.lit[u8('a')] = 1;
    dyn.lit[u8('b')] = 1;
    dyn.lit[END_OF_BLOCK] = 1;
    dyn.dist[0] = 1;
    dyn.dist[1] = 1;
    dyn.finish();
    dynamic_header(s, dyn.lit, 257, dyn.dist, 2);
    s.bits(0, 16);
}

// No distance code at all, yet a length code: the copy has nowhere to come from.
void build_length_without_distances(gzip_stream& s, expected_output& out) {
    memset(&dyn, 0, sizeof dyn);
    dyn.lit[u8('a')] = 1;
    dyn.lit[END_OF_BLOCK] = 2;
    dyn.lit[257] = 2;
    dyn.finish();
    dynamic_header(s, dyn.lit, 258, dyn.dist, 1);
    dyn.literal(s, 'a');
    out.put('a');
    dyn.literal(s, 257);
    s.bits(0, 16);
}

// A run of zeros longer than the code lengths still to come.
void build_repeat_past_end(gzip_stream& s, expected_output&) {
    s.bits(1, 1);
    s.bits(2, 2);
    s.bits(0, 5);
    s.bits(0, 5);
    s.bits(15, 4);
    for (u8 symbol : code_length_order) s.bits(code_length_lengths[symbol], 3);
    u16 codes[19];
    gzip_canonical_codes(code_length_lengths, 19, codes);
    s.code(codes[18], code_length_lengths[18]);
    s.bits(127, 7);  // 138 zeros
    s.code(codes[18], code_length_lengths[18]);
    s.bits(127, 7);  // 138 more: 276 of 258
    s.bits(0, 16);
}

struct stream_case {
    const char* name;
    void (*build)(gzip_stream&, expected_output&);
    int result;
    const char* log;  // what the decoder prints
};

constexpr const char* format_1 = "<3>invalid compressed format (err=1)";
constexpr const char* format_2 = "<3>invalid compressed format (err=2)";

constexpr stream_case stream_cases[] = {
    {"stored-block-of-length-0", build_stored_empty, 0, ""},
    {"distance-1-length-258", build_distance_one, 0, ""},
    {"distance-back-to-the-first-byte", build_distance_all_of_output, 0, ""},
    {"long-codes-in-sub-tables", build_long_codes, 0, ""},
    {"distance-before-the-first-byte", build_distance_too_far, -1, format_1},
    {"stored-length-not-complemented", build_stored_bad_complement, -1, format_1},
    {"block-type-3", build_block_type_3, -1, format_2},
    {"fixed-length-code-286", build_fixed_code_286, -1, format_1},
    {"fixed-distance-code-30", build_fixed_distance_30, -1, format_1},
    {"code-length-code-over-subscribed", build_code_length_oversubscribed, -1, format_2},
    {"more-than-286-literal-codes", build_too_many_literal_codes, -1, format_1},
    {"literal-lengths-over-subscribed", build_oversubscribed_literals, -1, format_2},
    {"incomplete-literal-tree", build_incomplete_literals, -1,
     "<3> incomplete literal tree\n<3>invalid compressed format (err=1)"},
    {"incomplete-distance-tree", build_incomplete_distances, -1,
     "<3> incomplete distance tree\n<3>invalid compressed format (err=1)"},
    {"length-code-without-distance-codes", build_length_without_distances, -1, format_1},
    {"code-length-repeat-past-the-end", build_repeat_past_end, -1, format_1},
};

constinit expected_output expected = {};

}

KTEST(gzip, hand_made_streams) {
    for (const stream_case& c : stream_cases) {
        gzip_stream& s = gzip_scratch_stream(0);
        expected.len = 0;
        s.gzip_header();
        c.build(s, expected);
        s.gzip_trailer(expected.bytes, expected.len);
        KT_EXPECT(!s.overflow);

        gzip_request req;
        req.image = s.bytes;
        req.len = s.len;
        req.expected = expected.bytes;
        req.expected_len = expected.len;
        gzip_run run = gzip_decode(req);
        if (run.result != c.result || !ktest_streq(run.log, c.log))
            printk("gzip: stream %s\n", c.name);
        KT_EXPECT_EQ(run.result, c.result);
        KT_EXPECT_STREQ(run.log, c.log);
        KT_EXPECT_EQ(run.tables_left, 0);
        if (c.result == 0) {
            KT_EXPECT_EQ(run.mismatch_at, GZIP_NO_MISMATCH);
            KT_EXPECT_EQ(run.output, expected.len);
        }
    }
}

// The optional header fields are skipped, whatever their contents; one that runs to the end
// of the image fails instead of reading filler for ever.
KTEST(gzip, header_fields) {
    struct {
        u8 flags;
        const char* fields;  // the bytes after the fixed header, up to the deflate stream
        u32 fields_len;
        bool complete;       // the image goes on after the fields
        int result;
    } cases[] = {
        {0x08 | 0x10, "rootdisk.img\0made by hand\0", 26, true, 0},
        {0x04, "\x05\x00" "ab\0cd", 7, true, 0},
        {0x04 | 0x08 | 0x10, "\x00\x00" "n\0" "\0", 5, true, 0},
        {0x08, "rootdisk.img", 12, false, -1},
        {0x10, "no end", 6, false, -1},
        {0x04, "\xff\xff" "abc", 5, false, -1},
    };
    for (auto& c : cases) {
        gzip_stream& s = gzip_scratch_stream(0);
        expected.len = 0;
        s.gzip_header(c.flags);
        for (u32 i = 0; i < c.fields_len; ++i) s.byte(u8(c.fields[i]));
        if (c.complete) {
            fixed_block_start(s);
            fixed_text(s, expected, "root");
            s.fixed_literal(END_OF_BLOCK);
            s.gzip_trailer(expected.bytes, expected.len);
        }
        gzip_request req;
        req.image = s.bytes;
        req.len = s.len;
        req.expected = expected.bytes;
        req.expected_len = expected.len;
        gzip_run run = gzip_decode(req);
        KT_EXPECT_EQ(run.result, c.result);
        if (c.result == 0) {
            KT_EXPECT_EQ(run.mismatch_at, GZIP_NO_MISMATCH);
            KT_EXPECT_STREQ(run.log, "");
        } else {
            KT_EXPECT_STREQ(run.log, format_1);
        }
    }
}
