// The Huffman-coded body of a block: literals and back-references into the sliding window.
#include "core/gzip/inflate_internal.h"
#include <tavek/string.h>

namespace {

// Follows sub-tables until a leaf; null for a code no table entry reaches.
const gz_table_entry* code_lookup(gz_bits& in, const gz_table_entry* table, u32 bits) {
    in.need(bits);
    const gz_table_entry* t = table + in.peek(bits);
    while (t->op > GZ_OP_LITERAL) {
        if (t->op == GZ_OP_INVALID) return nullptr;
        u32 more = t->op - GZ_OP_LITERAL;
        in.drop(t->bits);
        in.need(more);
        t = t->next + in.peek(more);
    }
    in.drop(t->bits);
    return t;
}

// A source piece clear of its target is a block copy; one that overlaps it must go byte by
// byte, so that a source just behind the target repeats the bytes it has just written.
void window_copy(u32& pos, u32 distance, u32 length) {
    u8* window = gz_state.window;
    u32 from = (pos - distance) & (GZIP_WINDOW_SIZE - 1);
    while (length) {
        u32 piece = GZIP_WINDOW_SIZE - (from > pos ? from : pos);
        if (piece > length) piece = length;
        length -= piece;
        u32 gap = from < pos ? pos - from : from - pos;
        if (gap >= piece) {
            memcpy(window + pos, window + from, piece);
            pos += piece;
            from += piece;
        } else {
            for (u32 i = 0; i < piece; ++i) window[pos++] = window[from++];
        }
        from &= GZIP_WINDOW_SIZE - 1;
        if (pos == GZIP_WINDOW_SIZE) {
            gz_state.window_pos = pos;
            gzip_flush_window();
            pos = 0;
        }
    }
}

}

extern "C" int gz_codes_decode(gz_table_entry* literals, gz_table_entry* distances,
                               int literal_bits, int distance_bits) {
    if (!literals) return GZ_BAD_DATA;
    gz_bits in = gz_bits::load();
    u32 pos = gz_state.window_pos;
    int result = GZ_BAD_DATA;

    for (;;) {
        // An image cut short would otherwise decode its 0xff filler forever.
        if (gz_state.input_ended) break;
        const gz_table_entry* t = code_lookup(in, literals, u32(literal_bits));
        if (!t) break;
        if (t->op == GZ_OP_LITERAL) {
            gz_window_put(pos, u8(t->value));
            continue;
        }
        if (t->op == GZ_OP_END_OF_BLOCK) {
            result = GZ_OK;
            break;
        }
        if (t->op > GZ_OP_END_OF_BLOCK) break;
        u32 length = t->value + in.take(t->op);

        if (!distances) break;
        t = code_lookup(in, distances, u32(distance_bits));
        if (!t || t->op >= GZ_OP_END_OF_BLOCK) break;
        u32 distance = t->value + in.take(t->op);
        // Before the first flush the window holds only what this image wrote.
        if (distance == 0 || (gz_state.output_count == 0 && distance > pos)) break;
        window_copy(pos, distance, length);
    }

    in.store();
    gz_state.window_pos = pos;
    return result;
}
