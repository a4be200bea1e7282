// The fixed tables of the deflate format and the CRC-32 table of the gzip trailer.
#include "core/gzip/inflate_internal.h"

// Codes 257..285; 286 and 287 exist in the fixed code but mean nothing.
constinit const u16 gz_length_base[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,
                                          17, 19, 23, 27, 31, 35, 43, 51, 59,  67,  83,
                                          99, 115, 131, 163, 195, 227, 258, 0, 0};
constinit const u8 gz_length_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                          3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};

constinit const u16 gz_distance_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constinit const u8 gz_distance_extra[30] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constinit const u8 gz_code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

constinit const u16 gz_bit_mask[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f,
                                       0x003f, 0x007f, 0x00ff, 0x01ff, 0x03ff, 0x07ff,
                                       0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

namespace {
// The terms of the IEEE 802.3 polynomial.
constexpr u8 crc_poly_terms[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
}

// gzip runs the CRC least significant bit first, so the polynomial is used bit-reflected.
extern "C" void gz_crc_table_make() {
    u32 poly = 0;
    for (u8 term : crc_poly_terms) poly |= 1u << (31 - term);
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
        gz_state.crc_table[n] = c;
    }
    gz_state.crc = 0xffffffff;
}
