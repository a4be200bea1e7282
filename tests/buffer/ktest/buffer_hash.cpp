// The buffer hash: its size from memory, and the bucket of a block with the terms whose
// shifts would be negative left out.
#include <tavek/ktest.h>
#include <tavek/buffer_head.h>
#include <tavek/mm.h>
#include "fs/buffer/buffer_internal.h"

KTEST(buffer_hash, sized_from_memory) {
    // One 4 KB page of chain heads per 64 MB, rounded up to a power of two.
    u32 m = (num_physpages >> 14) * 4;
    u32 order = 0;
    while ((1u << order) < m) ++order;
    KT_EXPECT_EQ(buffer_hash_mask + 1, (4096u << order) / 4);
    KT_EXPECT_EQ(1u << buffer_hash_bits, buffer_hash_mask + 1);
}

KTEST(buffer_hash, bucket_formula) {
    u32 saved_bits = buffer_hash_bits, saved_mask = buffer_hash_mask;
    // 1024 entries: the block term shifted by s - 12 = -2 contributes nothing.
    buffer_hash_bits = 10;
    buffer_hash_mask = 1023;
    KT_EXPECT_EQ(buffer_hash_bucket(0x0301, 5), ((0x301u << 4) ^ (0x301u << 1) ^ (5u << 4)) & 1023);
    KT_EXPECT_EQ(buffer_hash_bucket(0, 1u << 13), 1u);
    // 4096 entries: every term counts.
    buffer_hash_bits = 12;
    buffer_hash_mask = 4095;
    KT_EXPECT_EQ(buffer_hash_bucket(0x0100, 3),
                 ((0x100u << 6) ^ (0x100u << 3) ^ (3u << 6) ^ 3u) & 4095);
    buffer_hash_bits = saved_bits;
    buffer_hash_mask = saved_mask;
}
