// Decoding tables for canonical Huffman codes: a first-level table indexed by the next few
// bits of input, with sub-tables for the codes that are longer than its index.
#include "core/gzip/inflate_internal.h"

namespace {

// A code's bits in the order they arrive: least significant first.
u32 reverse_bits(u32 code, u32 len) {
    u32 r = 0;
    for (u32 i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// One table block with its link record in front; every index starts out unreachable.
gz_table_entry* table_block_new(u32 bits, gz_table_entry** chain_tail) {
    u32 entries = 1u << bits;
    auto* block = static_cast<gz_table_entry*>(gzip_alloc((entries + 1) * sizeof(gz_table_entry)));
    if (!block) return nullptr;
    block->op = 0;
    block->bits = 0;
    block->next = nullptr;
    for (u32 i = 1; i <= entries; ++i) {
        block[i].op = GZ_OP_INVALID;
        block[i].bits = 0;
        block[i].next = nullptr;
    }
    if (*chain_tail) (*chain_tail - 1)->next = block + 1;
    *chain_tail = block + 1;
    return block + 1;
}

struct table_level {
    gz_table_entry* table;
    u32 shift;  // bits decoded before this table
    u32 bits;   // bits that index it
    u32 end;    // end of its prefix among the codes, left-aligned to 16 bits
};

}

extern "C" void gz_table_free(gz_table_entry* table) {
    while (table) {
        gz_table_entry* next = (table - 1)->next;
        gzip_free(table - 1);
        table = next;
    }
}

// Codes are handed out in canonical order (by length, then symbol). Left-aligned to 16 bits,
// the codes that share a prefix form one run, which is what lets a single pass fill a sub-table
// before moving on to the next.
extern "C" int gz_table_build(const u8* lengths, unsigned n, unsigned s, const u16* base,
                              const u8* extra, gz_table_entry** table, int* bits) {
    *table = nullptr;
    if (n > GZ_MAX_CODES) return GZ_BAD_CODES;

    u32 count[GZ_MAX_CODE_BITS + 1] = {};
    for (unsigned i = 0; i < n; ++i) {
        if (lengths[i] > GZ_MAX_CODE_BITS) return GZ_BAD_CODES;
        ++count[lengths[i]];
    }
    if (count[0] == n) {
        *bits = 0;
        return GZ_OK;
    }

    u32 shortest = 1, longest = GZ_MAX_CODE_BITS;
    while (!count[shortest]) ++shortest;
    while (!count[longest]) --longest;
    u32 root_bits = u32(*bits);
    if (root_bits < shortest) root_bits = shortest;
    if (root_bits > longest) root_bits = longest;
    *bits = int(root_bits);

    // Where the first code of each length starts, left-aligned; past 1 << 16 is over-subscribed.
    u32 start[GZ_MAX_CODE_BITS + 2] = {};
    u32 used = 0;
    for (u32 len = 1; len <= GZ_MAX_CODE_BITS; ++len) {
        start[len] = used;
        used += count[len] << (GZ_MAX_CODE_BITS - len);
        if (used > (1u << GZ_MAX_CODE_BITS)) return GZ_BAD_CODES;
    }
    bool incomplete = used < (1u << GZ_MAX_CODE_BITS);

    gz_table_entry* chain = nullptr;
    gz_table_entry* root = table_block_new(root_bits, &chain);
    if (!root) return GZ_NO_MEMORY;

    table_level level[GZ_MAX_CODE_BITS + 1];
    level[0] = {root, 0, root_bits, 1u << GZ_MAX_CODE_BITS};
    u32 depth = 0;

    for (u32 len = 1; len <= longest; ++len) {
        u32 code = start[len] >> (GZ_MAX_CODE_BITS - len);  // most significant bit first
        for (unsigned sym = 0; sym < n; ++sym) {
            if (lengths[sym] != len) continue;
            u32 aligned = code << (GZ_MAX_CODE_BITS - len);
            u32 arrival = reverse_bits(code, len);
            ++code;

            while (aligned >= level[depth].end) --depth;

            while (len - level[depth].shift > level[depth].bits) {
                table_level& up = level[depth];
                u32 shift = up.shift + up.bits;
                u32 span = 1u << (GZ_MAX_CODE_BITS - shift);
                u32 end = (aligned & ~(span - 1)) + span;
                // The longest code of this prefix decides the sub-table's size.
                u32 reach = len;
                for (u32 l = len + 1; l <= longest; ++l)
                    if (count[l] && start[l] < end) reach = l;
                u32 sub_bits = reach - shift;
                if (sub_bits > root_bits) sub_bits = root_bits;
                gz_table_entry* sub = table_block_new(sub_bits, &chain);
                if (!sub) {
                    gz_table_free(root);
                    return GZ_NO_MEMORY;
                }
                gz_table_entry& link = up.table[(arrival >> up.shift) & gz_bit_mask[up.bits]];
                link.op = u8(GZ_OP_LITERAL + sub_bits);
                link.bits = u8(up.bits);
                link.next = sub;
                level[++depth] = {sub, shift, sub_bits, end};
            }

            gz_table_entry leaf;
            if (sym < s) {
                leaf.op = (sym == 256 && s == 257) ? GZ_OP_END_OF_BLOCK : GZ_OP_LITERAL;
                leaf.value = u16(sym);
            } else {
                leaf.op = extra[sym - s];
                leaf.value = base[sym - s];
            }
            table_level& at = level[depth];
            u32 drop = len - at.shift;
            leaf.bits = u8(drop);
            for (u32 i = (arrival >> at.shift); i < (1u << at.bits); i += 1u << drop)
                at.table[i] = leaf;
        }
    }

    *table = root;
    unsigned codes_used = n - count[0];
    return (incomplete && codes_used > 1) ? GZ_BAD_DATA : GZ_OK;
}
