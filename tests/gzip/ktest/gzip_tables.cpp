// Decoding tables from code lengths: every code of a set must lead, through however many
// sub-tables, to its own symbol after exactly its own number of bits, whatever bits follow it.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include "core/gzip/inflate_internal.h"
#include "tests/gzip/ktest/gzip_fixture.h"

namespace {

// Expands each row's runs into a flat array of code lengths, has gz_table_build turn them into
// linked tables, and looks up codes in the result. The codes come from gzip_canonical_codes, apart
// from the builder, so a wrong table cannot vouch for itself. walk does the lookup and reports how
// many bits it used. Sets that are refused must leave no table; the rest are looked up, freed, and
// checked against the live table count taken before the build.
struct length_run {
    u16 count;
    u8 length;
};

struct table_case {
    const char* name;
    // Entries a row leaves out have count 0 and add no lengths.
    length_run runs[17];
    unsigned s;          // symbols below s stand for themselves
    bool length_codes;   // the rest are the length codes 257 and up; else distance codes
    // The index width asked for in the first table; bits_out is the width the builder settles on,
    // so 1 becomes 3 when the shortest code has three bits.
    int bits_in;
    int result;
    int bits_out;
    // Written as a code, first bit highest. Lengths 1 and 2 take 0 and 10, which leaves 11: hole
    // 0x3 of 2 bits.
    u32 hole;            // with hole_bits: bits that no code begins with
    u32 hole_bits;
};

constexpr table_case table_cases[] = {
    {"fixed-literals", {{144, 8}, {112, 9}, {24, 7}, {8, 8}}, 257, true, 7, GZ_OK, 7, 0, 0},
    {"fixed-distances", {{30, 5}}, 0, false, 5, GZ_BAD_DATA, 5, 0x1f, 5},
    {"over-subscribed", {{3, 1}}, 19, false, 7, GZ_BAD_CODES, 0, 0, 0},
    {"incomplete", {{1, 1}, {1, 2}}, 19, false, 7, GZ_BAD_DATA, 2, 0x3, 2},
    {"one-code-of-one-bit", {{1, 1}}, 0, false, 6, GZ_OK, 1, 0x1, 1},
    {"one-code-of-three-bits", {{1, 3}}, 0, false, 6, GZ_OK, 3, 0x4, 3},
    {"no-codes", {{30, 0}}, 0, false, 6, GZ_OK, 0, 0, 0},
    {"lookup-raised-to-shortest", {{8, 3}}, 19, false, 1, GZ_OK, 3, 0, 0},
    {"lookup-cut-to-longest", {{8, 3}}, 19, false, 9, GZ_OK, 3, 0, 0},
    {"length-above-16", {{1, 17}}, 19, false, 7, GZ_BAD_CODES, 0, 0, 0},
    {"lengths-1-to-15",
     {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10},
      {1, 11}, {1, 12}, {1, 13}, {1, 14}, {2, 15}},
     257, true, 9, GZ_OK, 9, 0, 0},
    {"lengths-1-to-15-two-bit-lookup",
     {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10},
      {1, 11}, {1, 12}, {1, 13}, {1, 14}, {2, 15}},
     257, true, 2, GZ_OK, 2, 0, 0},
    {"sixteen-bit-codes",
     {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10},
      {1, 11}, {1, 12}, {1, 13}, {1, 14}, {1, 15}, {2, 16}},
     0, false, 6, GZ_OK, 6, 0, 0},
    {"mixed-depths", {{2, 2}, {1, 3}, {6, 5}, {10, 7}, {24, 9}, {128, 11}}, 288, false, 4, GZ_OK,
     4, 0, 0},
};

// Codes arrive highest bit first, while tables are indexed by the low bits of the input. Code 110
// becomes 011: the loop gives 0, 1, then 3.
u32 reverse_bits(u32 code, u32 len) {
    u32 r = 0;
    for (u32 i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// Follows the bits through the tables as the decoder does; null where no code leads.
const gz_table_entry* walk(const gz_table_entry* table, int bits, u32 input, u32* used) {
    *used = 0;
    const gz_table_entry* t = table + (input & gz_bit_mask[bits]);
    while (t->op > GZ_OP_LITERAL) {
        if (t->op == GZ_OP_INVALID) return nullptr;
        *used += t->bits;
        // For a link, op carries the index width of the next table above GZ_OP_LITERAL: a surplus
        // of 3 means eight entries.
        u32 more = t->op - GZ_OP_LITERAL;
        // Shifting by the bits used so far leaves each sub-table only the part of the code not yet
        // consumed.
        t = t->next + ((input >> *used) & gz_bit_mask[more]);
    }
    *used += t->bits;
    return t;
}

}

KTEST(gzip, table_build) {
    for (const table_case& c : table_cases) {
        u8 lengths[GZ_MAX_CODES];
        unsigned n = 0;
        for (const length_run& r : c.runs)
            for (unsigned i = 0; i < r.count && n < GZ_MAX_CODES; ++i) lengths[n++] = r.length;
        const u16* base = c.length_codes ? gz_length_base : gz_distance_base;
        const u8* extra = c.length_codes ? gz_length_extra : gz_distance_extra;

        u32 live = gz_state.tables_live;
        gz_table_entry* table = nullptr;
        int bits = c.bits_in;
        int result = gz_table_build(lengths, n, c.s, base, extra, &table, &bits);
        if (result != c.result || (table && bits != c.bits_out)) printk("gzip: table %s\n", c.name);
        KT_EXPECT_EQ(result, c.result);
        // An incomplete set reports GZ_BAD_DATA but still yields a table, so it goes on to the
        // lookups.
        if (result > GZ_BAD_DATA) {
            KT_EXPECT(!table);
            continue;
        }
        KT_EXPECT_EQ(bits, c.bits_out);
        // With all lengths zero the build succeeds with a null table, and the symbol loop below is
        // skipped.
        bool any_code = false;
        for (unsigned i = 0; i < n; ++i) any_code |= lengths[i] != 0;
        KT_EXPECT_EQ(table != nullptr, any_code);

        u16 codes[GZ_MAX_CODES];
        gzip_canonical_codes(lengths, n, codes);
        for (unsigned sym = 0; table && sym < n; ++sym) {
            if (!lengths[sym]) continue;
            u32 arrival = reverse_bits(codes[sym], lengths[sym]);
            u32 want_op, want_value;
            if (sym < c.s) {
                // Symbol 256 ends a block only in rows where s is 257; other literals stand for
                // themselves.
                want_op = (sym == 256 && c.s == 257) ? GZ_OP_END_OF_BLOCK : GZ_OP_LITERAL;
                want_value = sym;
            } else {
                // For lengths and distances op is the count of extra bits, indexed from s: symbol
                // 257 uses entry 0.
                want_op = extra[sym - c.s];
                want_value = base[sym - c.s];
            }
            // What follows the code must not matter.
            constexpr u32 following[] = {0, 0xffff, 0x5a5a};
            for (u32 after : following) {
                u32 used;
                const gz_table_entry* t = walk(table, bits, arrival | (after << lengths[sym]), &used);
                // Length codes 286 and 287 have a place in the code but no meaning.
                if (want_op == GZ_OP_INVALID) {
                    KT_EXPECT(!t);
                    continue;
                }
                if (!t || used != lengths[sym])
                    printk("gzip: table %s, symbol %u of %u bits\n", c.name, sym, lengths[sym]);
                KT_EXPECT(t);
                if (!t) break;
                KT_EXPECT_EQ(used, lengths[sym]);
                KT_EXPECT_EQ(t->op, want_op);
                KT_EXPECT_EQ(t->value, want_value);
            }
        }
        if (table && c.hole_bits) {
            u32 used;
            KT_EXPECT(!walk(table, bits, reverse_bits(c.hole, c.hole_bits), &used));
        }
        gz_table_free(table);
        KT_EXPECT_EQ(gz_state.tables_live, live);
    }
}
