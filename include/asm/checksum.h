// Internet checksums: 32-bit one's-complement partial sums, folded to 16 bits only at the end.
#pragma once
#include <tavek/types.h>

extern "C" {
// Complemented, folded sum of `words` 32-bit words (an IPv4 header).
u16 ip_fast_csum(const void* header, unsigned int words);
// Adds the pseudo-header to `sum`, folded and complemented.
u16 csum_tcpudp_magic(u32 source, u32 destination, u32 length, u32 protocol, u32 sum);
// New partial sum, not folded.
u32 csum_partial(const void* buffer, int length, u32 sum);
// Copies while summing the source; a fault stores -14 through the error pointer of its side
// (either may be null) and returns the sum so far.
u32 csum_partial_copy_generic(const void* source, void* destination, int length, u32 sum,
                              int* source_error, int* destination_error);
}

// A partial sum folded to 16 bits with end-around carry and complemented.
inline u16 checksum_fold(u32 sum) {
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}
// Two partial sums added with end-around carry.
inline u32 csum_add(u32 sum, u32 addend) {
    sum += addend;
    return sum + (sum < addend);
}
// Adds the sum of a piece that starts `offset` bytes into the range: a piece at an odd
// distance has its bytes in the other halves of the 16-bit words.
inline u32 csum_block_add(u32 sum, u32 piece, int offset) {
    if (offset & 1) piece = ((piece & 0x00ff00ff) << 8) | ((piece >> 8) & 0x00ff00ff);
    return csum_add(sum, piece);
}
