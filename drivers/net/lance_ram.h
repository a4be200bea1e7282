// What the LANCE-family boards share: CSR0's bits, and board RAM that the chip shares with the
// host, reached as 16-bit words (the boards decode no wider access).
#pragma once
#include <tavek/types.h>
#include <amiga/amigahw.h>

// The bits of CSR0, the same on every chip of the family.
namespace lance_csr0 {
enum : u16 {
    INIT = 0x0001, STRT = 0x0002, STOP = 0x0004, TDMD = 0x0008, INEA = 0x0040, INTR = 0x0080,
    IDON = 0x0100, TINT = 0x0200, RINT = 0x0400, MERR = 0x0800, MISS = 0x1000, CERR = 0x2000,
    BABL = 0x4000, ERR = 0x8000,
};
}  // namespace lance_csr0

inline u16 board_read16(u32 addr) { return zorro_read16(addr); }
inline void board_write16(u32 addr, u16 v) { zorro_write16(addr, v); }

// Copies n bytes from board RAM at an even address; an odd last byte comes with its word.
inline void copy_from_board(u8* to, u32 from, unsigned n) {
    for (unsigned i = 0; i < n; i += 2) {
        u16 w = zorro_read16(from + i);
        to[i] = u8(w >> 8);
        if (i + 1 < n) to[i + 1] = u8(w);
    }
}

// Copies n bytes to board RAM at an even address as words; an odd last byte goes as the high
// byte of a last word whose low byte is 0.
inline void copy_to_board(u32 to, const u8* from, unsigned n) {
    for (unsigned i = 0; i < n; i += 2) zorro_write16(to + i, u16(from[i] << 8 | (i + 1 < n ? from[i + 1] : 0)));
}
