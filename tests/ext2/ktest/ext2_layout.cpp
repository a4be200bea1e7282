// ext2's layout rules on records the case builds itself: which groups hold super-block
// copies, how file blocks map onto the pointer tree, record lengths and the largest file.
#include <tavek/ktest.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "fs/ext2/ext2.h"

namespace {

// The three records are allocated by the member initialisers, zeroed and linked in the
// constructor, and freed together in the destructor. No device is involved: every field the
// constructor doesn't set reads as zero.
struct volume {
    super_block* sb = static_cast<super_block*>(kmalloc(sizeof(super_block), gfp_kernel));
    ext2_super_block* es = static_cast<ext2_super_block*>(kmalloc(sizeof(ext2_super_block), gfp_kernel));
    inode* node = static_cast<inode*>(kmalloc(sizeof(inode), gfp_kernel));
    explicit volume(u32 block_bits, u32 ro_compat) {
        memset(sb, 0, sizeof *sb);
        memset(es, 0, sizeof *es);
        memset(node, 0, sizeof *node);
        es->s_feature_ro_compat = cpu_to_le32(ro_compat);
        EXT2_SB(sb)->s_es = es;
        EXT2_SB(sb)->s_gdb_count = 3;
        // A block pointer takes 4 bytes, so a 1024-byte block (10 bits) holds 2^8 = 256 of them.
        EXT2_SB(sb)->s_addr_per_block_bits = block_bits - 2;
        sb->sb_blocksize_bits = u8(block_bits);
        node->i_sb = sb;
    }
    ~volume() {
        kfree(sb);
        kfree(es);
        kfree(node);
    }
};

}  // namespace

KTEST(ext2_layout, sparse_groups_hold_copies) {
    volume sparse(10, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER), full(10, 0);
    // With the sparse feature, copies sit in groups 0 and 1 and in powers of 3, 5 and 7; 2187 is
    // 3^7. Mixed products such as 15 and 21 belong in the other list.
    static const u32 with[] = {0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 343, 2187};
    static const u32 without[] = {2, 4, 6, 8, 10, 15, 21, 35, 45, 100};
    for (u32 g : with) {
        KT_EXPECT_EQ(ext2_group_has_super_copy(sparse.sb, g), 1);
        KT_EXPECT_EQ(ext2_group_desc_copy_blocks(sparse.sb, g), 3u);
    }
    for (u32 g : without) {
        KT_EXPECT_EQ(ext2_group_has_super_copy(sparse.sb, g), 0);
        KT_EXPECT_EQ(ext2_group_desc_copy_blocks(sparse.sb, g), 0u);
        KT_EXPECT_EQ(ext2_group_has_super_copy(full.sb, g), 1);
    }
}

KTEST(ext2_layout, file_blocks_map_through_the_pointer_tree) {
    volume v(10, 0);
    // With 256 pointers per block, 12 direct blocks are followed by ranges of 256, 65536 and
    // 16777216. Depth 0 marks a block outside the tree.
    struct {
        long block;
        int depth;
        int offsets[4];
    } cases[] = {
        {0, 1, {0}},
        {11, 1, {11}},
        {12, 2, {12, 0}},
        {12 + 255, 2, {12, 255}},
        {12 + 256, 3, {13, 0, 0}},
        {12 + 256 + 65535, 3, {13, 255, 255}},
        {12 + 256 + 65536, 4, {14, 0, 0, 0}},
        {12 + 256 + 65536 + 65536 * 256 - 1, 4, {14, 255, 255, 255}},
        {12 + 256 + 65536 + 65536 * 256, 0, {}},
        {-1, 0, {}},
    };
    for (auto& c : cases) {
        // No expected offset is -1, so a slot left unwritten within the depth fails the
        // comparison.
        int offsets[4] = {-1, -1, -1, -1};
        KT_EXPECT_EQ(ext2_block_to_path(v.node, c.block, offsets), c.depth);
        for (int k = 0; k < c.depth; k++) KT_EXPECT_EQ(offsets[k], c.offsets[k]);
    }
    volume big(12, 0);
    int offsets[4];
    // With 1024 pointers per block, the single-indirect range ends at block 1035, so 1036 is the
    // first double-indirect one.
    KT_EXPECT_EQ(ext2_block_to_path(big.node, 12 + 1024, offsets), 3);
    KT_EXPECT_EQ(offsets[0], 13);
}

KTEST(ext2_layout, record_lengths_and_largest_files) {
    // Eight header bytes plus the name, rounded up to 4: 5 gives 13, hence 16.
    KT_EXPECT_EQ(ext2_dir_rec_len(1), 12u);
    KT_EXPECT_EQ(ext2_dir_rec_len(4), 12u);
    KT_EXPECT_EQ(ext2_dir_rec_len(5), 16u);
    KT_EXPECT_EQ(ext2_dir_rec_len(255), 264u);
    KT_EXPECT_EQ(ext2_max_file_size(10), (12ull + 256 + 65536 + 16777216) * 1024);
    // Here the limit is 2^32 sectors of 512 bytes, less one block, since the pointer tree would
    // reach further.
    KT_EXPECT_EQ(ext2_max_file_size(12), (512ull << 32) - 4096);
    KT_EXPECT_EQ(ext2_max_file_size(11), (12ull + 512 + 512 * 512 + 512ull * 512 * 512) * 2048);
}
