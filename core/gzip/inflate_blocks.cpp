// The deflate stream, block by block: stored blocks, blocks in the fixed code and blocks that
// carry their own code.
#include "core/gzip/inflate_internal.h"

namespace {

// Decodes a deflate stream into the output window. gz_inflate resets the shared gz_state and calls
// gz_block_decode until a block is marked last; that function reads the three header bits and
// picks the routine for the block type. Bits are read through a local gz_bits copy, which must be
// stored back before other code reads the stream and loaded again afterwards. The two coded block
// types build a literal and a distance table, pass them to gz_codes_decode and free them.
constexpr unsigned MAX_LITERAL_CODES = 286;
constexpr unsigned MAX_DISTANCE_CODES = 30;
constexpr int FIXED_LITERAL_BITS = 7;
constexpr int FIXED_DISTANCE_BITS = 5;
constexpr int CODE_LENGTH_BITS = 7;
constexpr int DYNAMIC_LITERAL_BITS = 9;
constexpr int DYNAMIC_DISTANCE_BITS = 6;

// Table memory is kmalloc's, so there is no heap mark to take or return around a block.
inline void gz_mark() {}
inline void gz_release() {}

}

extern "C" int gz_block_stored() {
    gz_bits in = gz_bits::load();
    // Stored data starts on a byte boundary: with 13 bits buffered, 5 are left of the current byte
    // and are dropped.
    in.drop(in.count & 7);
    u32 length = in.take(16);
    u32 check = in.take(16);
    // The second field is the complement of the first: length 5 must come with 0xfffa.
    if (length != (~check & 0xffff)) {
        in.store();
        return GZ_BAD_DATA;
    }
    u32 pos = gz_state.window_pos;
    int result = GZ_OK;
    while (length--) {
        u32 byte = in.take(8);
        // Tested after the read, so that a filler byte from past the end is never put into the
        // window.
        if (gz_state.input_ended) {
            result = GZ_BAD_DATA;
            break;
        }
        gz_window_put(pos, u8(byte));
    }
    gz_state.window_pos = pos;
    in.store();
    return result;
}

extern "C" int gz_block_fixed() {
    u8 lengths[GZ_MAX_CODES];
    unsigned i = 0;
    for (; i < 144; ++i) lengths[i] = 8;
    for (; i < 256; ++i) lengths[i] = 9;
    for (; i < 280; ++i) lengths[i] = 7;
    for (; i < 288; ++i) lengths[i] = 8;
    gz_table_entry* literals;
    int literal_bits = FIXED_LITERAL_BITS;
    int r = gz_table_build(lengths, 288, 257, gz_length_base, gz_length_extra, &literals,
                           &literal_bits);
    if (r != GZ_OK) {
        gz_table_free(literals);
        return r;
    }

    // The array is reused, as the literal table has already been built from it.
    for (i = 0; i < MAX_DISTANCE_CODES; ++i) lengths[i] = 5;
    gz_table_entry* distances;
    int distance_bits = FIXED_DISTANCE_BITS;
    // Codes 30 and 31 are never used, so the distance code is incomplete by design.
    r = gz_table_build(lengths, MAX_DISTANCE_CODES, 0, gz_distance_base, gz_distance_extra,
                       &distances, &distance_bits);
    // GZ_BAD_DATA, the answer for an incomplete code, is let through; only results numbered above
    // it stop the block, so the order of the GZ_ values matters.
    if (r > GZ_BAD_DATA) {
        gz_table_free(literals);
        return r;
    }

    r = gz_codes_decode(literals, distances, literal_bits, distance_bits) ? GZ_BAD_DATA : GZ_OK;
    gz_table_free(literals);
    gz_table_free(distances);
    return r;
}

extern "C" int gz_block_dynamic() {
    gz_bits in = gz_bits::load();
    unsigned literal_codes = 257 + in.take(5);
    unsigned distance_codes = 1 + in.take(5);
    unsigned length_codes = 4 + in.take(4);
    // The fields can encode up to 288 and 32, more than the lengths array is sized for, so this
    // check must come before it is filled.
    if (literal_codes > MAX_LITERAL_CODES || distance_codes > MAX_DISTANCE_CODES) {
        in.store();
        return GZ_BAD_DATA;
    }

    u8 lengths[MAX_LITERAL_CODES + MAX_DISTANCE_CODES];
    unsigned i = 0;
    // The lengths arrive in the order of gz_code_length_order, and those not sent count as 0. At
    // most 4 + 15 = 19 are sent, so the index stays within the order table.
    for (; i < length_codes; ++i) lengths[gz_code_length_order[i]] = u8(in.take(3));
    for (; i < 19; ++i) lengths[gz_code_length_order[i]] = 0;
    in.store();

    gz_table_entry* table;
    int bits = CODE_LENGTH_BITS;
    int r = gz_table_build(lengths, 19, 19, nullptr, nullptr, &table, &bits);
    if (r != GZ_OK) {
        // An incomplete code still leaves a table to free.
        if (r == GZ_BAD_DATA) gz_table_free(table);
        return r;
    }
    if (!table) return GZ_BAD_DATA;

    in = gz_bits::load();
    unsigned total = literal_codes + distance_codes;
    u32 previous = 0;
    // Literal and distance lengths form one sequence, so a repeat may run from the first set into
    // the second. Writing over the 19 lengths at the front does no harm, as their table is already
    // built.
    for (i = 0; i < total;) {
        // The code's length is known only after the lookup, so a full index is peeked and just
        // t.bits are consumed.
        in.need(u32(bits));
        const gz_table_entry& t = table[in.peek(u32(bits))];
        if (t.op != GZ_OP_LITERAL) {
            r = GZ_BAD_DATA;
            break;
        }
        in.drop(t.bits);
        u32 symbol = t.value;
        u32 repeat, value;
        if (symbol < 16) {
            lengths[i++] = u8(symbol);
            previous = symbol;
            continue;
        } else if (symbol == 16) {
            // Extra bits of 2 give 5 copies of the previous length; a 16 at the very start repeats
            // 0.
            repeat = 3 + in.take(2);
            value = previous;
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
            value = previous = 0;
        } else {
            repeat = 11 + in.take(7);
            value = previous = 0;
        }
        // Checked before copying, or a long repeat near the end would write beyond the declared
        // lengths.
        if (i + repeat > total) {
            r = GZ_BAD_DATA;
            break;
        }
        while (repeat--) lengths[i++] = u8(value);
    }
    in.store();
    gz_table_free(table);
    if (r != GZ_OK) return r;

    gz_table_entry* literals;
    int literal_bits = DYNAMIC_LITERAL_BITS;
    r = gz_table_build(lengths, literal_codes, 257, gz_length_base, gz_length_extra, &literals,
                       &literal_bits);
    if (r != GZ_OK) {
        if (r == GZ_BAD_DATA) {
            gzip_error(" incomplete literal tree\n");
            gz_table_free(literals);
        }
        return r;
    }
    gz_table_entry* distances;
    int distance_bits = DYNAMIC_DISTANCE_BITS;
    // The distance lengths follow directly after the literal ones: with 257 literal codes they
    // start at index 257.
    r = gz_table_build(lengths + literal_codes, distance_codes, 0, gz_distance_base,
                       gz_distance_extra, &distances, &distance_bits);
    if (r != GZ_OK) {
        if (r == GZ_BAD_DATA) {
            gzip_error(" incomplete distance tree\n");
            gz_table_free(distances);
        }
        gz_table_free(literals);
        return r;
    }

    r = gz_codes_decode(literals, distances, literal_bits, distance_bits) ? GZ_BAD_DATA : GZ_OK;
    gz_table_free(literals);
    gz_table_free(distances);
    return r;
}

extern "C" int gz_block_decode(int* last) {
    gz_bits in = gz_bits::load();
    *last = int(in.take(1));
    u32 type = in.take(2);
    // Stored before the dispatch, because the block routines continue from gz_state.
    in.store();
    switch (type) {
    case 0: return gz_block_stored();
    case 1: return gz_block_fixed();
    case 2: return gz_block_dynamic();
    default: return GZ_BAD_CODES;
    }
}

extern "C" int gz_inflate() {
    gz_state.window_pos = 0;
    gz_state.bit_buffer = 0;
    gz_state.bit_count = 0;

    int last;
    do {
        // Without this test, filler bits could be taken for further block headers after the input
        // has run out.
        if (gz_state.input_ended) return GZ_BAD_DATA;
        gz_mark();
        int r = gz_block_decode(&last);
        gz_release();
        if (r) return r;
    } while (!last);

    // Whole bytes read ahead belong to the trailer. Filler bytes from past the end have no
    // place in the buffer to go back to.
    while (gz_state.bit_count >= 8) {
        // With 19 bits left, two bytes go back to the input and 3 bits stay behind.
        gz_state.bit_count -= 8;
        gz_state.bit_buffer >>= 8;
        if (!gz_state.input_ended && gz_state.input_pos > 0) --gz_state.input_pos;
    }
    gzip_flush_window();
    return GZ_OK;
}
