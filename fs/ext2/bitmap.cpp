// Bit operations on on-disk bitmaps: bit i is bit (i mod 8) of byte (i / 8), whatever the
// processor's order.
#include "ext2.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>

// Tests, changes, searches and counts bits a byte at a time, so the layout on disk does not depend
// on the processor. The set and clear calls return the bit's old value, by which the allocator
// notices a bit already in the wanted state.
int ext2_test_bit(u32 nr, const void* addr) {
    return (static_cast<const u8*>(addr)[nr >> 3] >> (nr & 7)) & 1;
}

int ext2_set_bit(u32 nr, void* addr) {
    u8* byte = static_cast<u8*>(addr) + (nr >> 3);
    int old = (*byte >> (nr & 7)) & 1;
    *byte = u8(*byte | (1u << (nr & 7)));
    return old;
}

int ext2_clear_bit(u32 nr, void* addr) {
    u8* byte = static_cast<u8*>(addr) + (nr >> 3);
    int old = (*byte >> (nr & 7)) & 1;
    *byte = u8(*byte & ~(1u << (nr & 7)));
    return old;
}

u32 ext2_find_next_zero_bit(const void* addr, u32 size, u32 offset) {
    const u8* bytes = static_cast<const u8*>(addr);
    while (offset < size) {
        // Skips a full byte only when all 8 of its bits lie below size, so bits past the end are
        // not considered. A result equal to size means none is free.
        if ((offset & 7) == 0 && size - offset >= 8 && bytes[offset >> 3] == 0xff) {
            offset += 8;
            continue;
        }
        if (!ext2_test_bit(offset, addr)) return offset;
        offset++;
    }
    return size;
}

u32 ext2_count_zero_bits(buffer_head* bh, u32 bytes) {
    const u8* data = reinterpret_cast<const u8*>(bh->b_data);
    static constexpr u8 nibble_zeros[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};
    u32 sum = 0;
    for (u32 i = 0; i < bytes; i++) sum += nibble_zeros[data[i] & 0xf] + nibble_zeros[data[i] >> 4];
    return sum;
}

void ext2_sync_bitmap(super_block* sb, buffer_head* bh) {
    if (!(sb->sb_flags & SB_SYNCHRONOUS)) return;
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
}
