// Mounting an ext2 volume: the super block and group descriptors, mount options, the on-disk
// state while mounted, statistics, remount and unmount.
#include "ext2.h"
#include <tavek/buffer_head.h>
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/slab.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Reads the on-disk super block for a block size; none when unreadable.
buffer_head* read_super_buffer(super_block* sb, u32 sb_block, u32 blocksize, ext2_super_block** es) {
    // sb_block counts 1024-byte units whatever the block size. Unit 1 is byte 1024: block 1 at
    // offset 0 with 1024-byte blocks, but block 0 at offset 1024 with 4096-byte ones.
    u32 byte = sb_block * EXT2_MIN_BLOCK_SIZE;
    buffer_head* bh = bread(sb->sb_dev, byte / blocksize, blocksize);
    if (bh) *es = reinterpret_cast<ext2_super_block*>(bh->b_data + byte % blocksize);
    return bh;
}


// Returns flags for the caller to act on, 0 or SB_RDONLY. A read-only mount leaves early, with its
// mount count and super block unchanged.
int ext2_mount_setup(super_block* sb, ext2_super_block* es, int read_only) {
    ext2_sb_info* s = EXT2_SB(sb);
    int result = 0;
    if (le32_to_cpu(es->s_rev_level) > 1) {
        printk("EXT2-fs warning: revision level too high, forcing read-only mode\n");
        result = SB_RDONLY;
    }
    if (read_only) return result;
    // Signed on purpose of the tests below: a negative limit turns the mount-count warning off,
    // and zero is replaced by the default.
    s16 max_mounts = s16(le16_to_cpu(u16(es->s_max_mnt_count)));
    if (!(s->s_mount_state & EXT2_VALID_FS))
        printk("EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
    else if (s->s_mount_state & EXT2_ERROR_FS)
        printk("EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n");
    else if (max_mounts >= 0 && le16_to_cpu(es->s_mnt_count) >= u16(max_mounts))
        printk("EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n");
    else if (le32_to_cpu(es->s_checkinterval) &&
             u64(le32_to_cpu(es->s_lastcheck)) + le32_to_cpu(es->s_checkinterval) <= u64(xtime.tv_sec))
        printk("EXT2-fs warning: checktime reached, running e2fsck is recommended\n");
    if (!max_mounts) es->s_max_mnt_count = s16(cpu_to_le16(EXT2_DFL_MAX_MNT_COUNT));
    le16_add(&es->s_mnt_count, 1);
    ext2_write_super(sb);
    if (s->s_mount_opt & EXT2_MOUNT_DEBUG)
        printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", "0.5b", "95/08/09",
               (unsigned long)sb->sb_blocksize, (unsigned long)s->s_frag_size, (unsigned long)s->s_groups_count,
               (unsigned long)s->s_blocks_per_group, (unsigned long)s->s_inodes_per_group,
               (unsigned long)s->s_mount_opt);
    return result;
}

// Leaves the write to the buffer cache, where ext2_write_super_now waits for the disk.
void ext2_stamp_super(super_block* sb, ext2_super_block* es) {
    es->s_wtime = cpu_to_le32(u32(xtime.tv_sec));
    mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
    sb->sb_dirt = 0;
}

// Shared by the error, panic and warning reports; longer messages are cut to fit.
char error_buf[1024];

void format_message(const char* fmt, va_list args) { vsnprintf(error_buf, sizeof(error_buf), fmt, args); }

// The mark goes into both copies of the state. ext2_put_super writes s_mount_state over the one in
// the super block, so a mark set only there would be lost at unmount.
void record_error(super_block* sb) {
    ext2_sb_info* s = EXT2_SB(sb);
    s->s_mount_state |= EXT2_ERROR_FS;
    s->s_es->s_state = cpu_to_le16(u16(le16_to_cpu(s->s_es->s_state) | EXT2_ERROR_FS));
}

// Reads a number in decimal, octal or hex; false when text follows it or none is there.
bool parse_number(char* value, unsigned long* out, char** rest) {
    *out = simple_strtoul(value, rest, 0);
    // Base 0 goes by the prefix: 010 is 8 and 0x10 is 16. On failure rest is at the first
    // character not understood, which the callers print.
    return **rest == 0;
}

}  // namespace

void ext2_write_super_now(super_block* sb, ext2_super_block* es) {
    buffer_head* bh = EXT2_SB(sb)->s_sbh;
    es->s_wtime = cpu_to_le32(u32(xtime.tv_sec));
    mark_buffer_dirty(bh);
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
    sb->sb_dirt = 0;
}

void ext2_error(super_block* sb, const char* function, const char* fmt, ...) {
    ext2_sb_info* s = EXT2_SB(sb);
    // The error mark is written and waited for before the policy is looked at, so that it is sent
    // to disk even when a panic follows.
    if (!(sb->sb_flags & SB_RDONLY)) {
        record_error(sb);
        ext2_write_super_now(sb, s->s_es);
    }
    va_list args;
    va_start(args, fmt);
    format_message(fmt, args);
    va_end(args);
    u32 opt = s->s_mount_opt;
    u16 behaviour = le16_to_cpu(s->s_es->s_errors);
    // The errors= mount option outranks the policy stored in the super block, which counts only
    // when it is not overruled. A volume set to panic but mounted with errors=continue just prints
    // the message.
    if ((opt & EXT2_MOUNT_ERRORS_PANIC) ||
        (behaviour == EXT2_ERRORS_PANIC && !(opt & (EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO))))
        panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->sb_dev), function, error_buf);
    printk("<2>EXT2-fs error (device %s): %s: %s\n", bdevname(sb->sb_dev), function, error_buf);
    if ((opt & EXT2_MOUNT_ERRORS_RO) ||
        (behaviour == EXT2_ERRORS_RO && !(opt & (EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_PANIC)))) {
        printk("Remounting filesystem read-only\n");
        // From now on ext2_write_super leaves the super block alone.
        sb->sb_flags |= SB_RDONLY;
    }
}

// Unlike ext2_error, this heeds no policy and does not wait for the super block to be written; it
// dirties the buffer and panics.
void ext2_panic(super_block* sb, const char* function, const char* fmt, ...) {
    if (!(sb->sb_flags & SB_RDONLY)) {
        record_error(sb);
        mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
        sb->sb_dirt = 1;
    }
    va_list args;
    va_start(args, fmt);
    format_message(fmt, args);
    va_end(args);
    sb->sb_flags |= SB_RDONLY;
    panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->sb_dev), function, error_buf);
}

constinit const ext2_reports ext2_own_reports = {
    .error = ext2_error,
    .panic = ext2_panic,
    .group_desc = "ext2_get_group_desc",
};

void ext2_warning(super_block* sb, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_message(fmt, args);
    va_end(args);
    printk("<4>EXT2-fs warning (device %s): %s: %s\n", bdevname(sb->sb_dev), function, error_buf);
}

// Revision 0 implies the first inode number and the inode size, while revision 1 reads them from
// the super block. Both fields are therefore filled with the implied values before the revision
// changes. Writing the super block is left to the caller.
void ext2_update_dynamic_rev(super_block* sb) {
    ext2_super_block* es = EXT2_SB(sb)->s_es;
    if (le32_to_cpu(es->s_rev_level) > 0) return;
    ext2_warning(sb, "ext2_update_dynamic_rev", "updating to rev %d because of new feature flag, running e2fsck is recommended", 1);
    es->s_first_ino = cpu_to_le32(EXT2_GOOD_OLD_FIRST_INO);
    es->s_inode_size = cpu_to_le16(EXT2_GOOD_OLD_INODE_SIZE);
    es->s_rev_level = cpu_to_le32(1);
}

// Cuts the string in place and moves rest past the option. "errors=panic,,debug" gives errors with
// the value panic, then debug with a null value; the empty piece is skipped. "name=" gives an
// empty value, not a null one. A null rest means there are no options left.
char* ext2_next_option(char** rest, char** value) {
    while (*rest) {
        char* name = *rest;
        char* comma = strchr(name, ',');
        if (comma) {
            *comma = 0;
            *rest = comma + 1;
        } else {
            *rest = nullptr;
        }
        if (!*name) continue;
        *value = strchr(name, '=');
        if (*value) *(*value)++ = 0;
        return name;
    }
    return nullptr;
}

// Must succeed before ext2_setup_geometry, which divides by the inode size. Revision 0 ignores the
// on-disk fields and uses the fixed values; later ones must state that same size.
bool ext2_read_inode_size(super_block* sb, ext2_super_block* es, const char* fs) {
    ext2_sb_info* s = EXT2_SB(sb);
    if (le32_to_cpu(es->s_rev_level) == 0) {
        s->s_inode_size = EXT2_GOOD_OLD_INODE_SIZE;
        s->s_first_ino = EXT2_GOOD_OLD_FIRST_INO;
        return true;
    }
    s->s_inode_size = le16_to_cpu(es->s_inode_size);
    s->s_first_ino = le32_to_cpu(es->s_first_ino);
    if (s->s_inode_size == EXT2_GOOD_OLD_INODE_SIZE) return true;
    printk("%s: unsupported inode size: %d\n", fs, int(s->s_inode_size));
    return false;
}

// Needs s_inode_size, s_frag_size and the block size to be set already. The values come from the
// disk unjudged; ext2_check_groups tests them before anything divides by them.
void ext2_setup_geometry(super_block* sb, ext2_super_block* es, uid_t resuid, gid_t resgid) {
    ext2_sb_info* s = EXT2_SB(sb);
    s->s_frags_per_block = s->s_frag_size ? sb->sb_blocksize / s->s_frag_size : 0;
    s->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
    s->s_frags_per_group = le32_to_cpu(es->s_frags_per_group);
    s->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
    s->s_inodes_per_block = sb->sb_blocksize / s->s_inode_size;
    s->s_itb_per_group = s->s_inodes_per_group / s->s_inodes_per_block;
    s->s_desc_per_block = sb->sb_blocksize / sizeof(ext2_group_desc);
    // Zero stands for "not given", so the default stored on the volume applies.
    s->s_resuid = resuid ? resuid : le16_to_cpu(es->s_def_resuid);
    s->s_resgid = resgid ? resgid : le16_to_cpu(es->s_def_resgid);
    s->s_mount_state = le16_to_cpu(es->s_state);
    // Pointers take 4 bytes and descriptors 32. For 4096-byte blocks, 12 bits become 10 for 1024
    // pointers and 7 for 128 descriptors.
    s->s_addr_per_block_bits = sb->sb_blocksize_bits - 2;
    s->s_desc_per_block_bits = sb->sb_blocksize_bits - 5;
}

bool ext2_check_groups(super_block* sb, const char* fs, const char* corrupt) {
    ext2_sb_info* s = EXT2_SB(sb);
    // Each group has one bitmap block with a bit per block, so 4096-byte blocks allow at most
    // 32768. The inode bitmap sets the same limit below.
    if (s->s_blocks_per_group > sb->sb_blocksize * 8) {
        printk("%s: #blocks per group too big: %lu\n", fs, (unsigned long)s->s_blocks_per_group);
        return false;
    }
    if (s->s_frags_per_group > sb->sb_blocksize * 8) {
        printk("%s: #fragments per group too big: %lu\n", fs, (unsigned long)s->s_frags_per_group);
        return false;
    }
    if (s->s_inodes_per_group > sb->sb_blocksize * 8) {
        printk("%s: #inodes per group too big: %lu\n", fs, (unsigned long)s->s_inodes_per_group);
        return false;
    }
    // Groups of no blocks or no inodes leave nothing to divide by; an inode table that does not
    // end on a block boundary, or an inode count beyond the groups, would put inodes outside
    // every table.
    if (!s->s_blocks_per_group || !s->s_inodes_per_group || !s->s_itb_per_group ||
        s->s_inodes_per_group % s->s_inodes_per_block || ext2_first_data_block(s) >= ext2_blocks_count(s)) {
        printk("%s", corrupt);
        return false;
    }
    // Rounds up so that a short last group counts. With first block 1, 8192 blocks per group and
    // 20000 blocks, 28190 / 8192 gives 3 groups. The 64-bit sum cannot wrap.
    s->s_groups_count = u32((u64(ext2_blocks_count(s)) - ext2_first_data_block(s) + s->s_blocks_per_group - 1) /
                            s->s_blocks_per_group);
    if (u64(ext2_inodes_count(s)) > u64(s->s_groups_count) * s->s_inodes_per_group) {
        printk("%s", corrupt);
        return false;
    }
    return true;
}

// Returns 1 when the descriptors hold up and 0 after reporting the first bad one. The first pass
// checks that bitmaps and inode tables lie in their own group, the second that they stay off the
// super-block and descriptor copies. The descriptor blocks must already be loaded.
int ext2_check_group_descs(super_block* sb, ext2_report report, const char* function) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 bpg = s->s_blocks_per_group;
    auto desc = [s](u32 g) {
        return reinterpret_cast<ext2_group_desc*>(s->s_group_desc[g >> s->s_desc_per_block_bits]->b_data) +
               (g & (s->s_desc_per_block - 1));
    };
    u32 block = ext2_first_data_block(s);
    for (u32 g = 0; g < s->s_groups_count; g++) {
        ext2_group_desc* gdp = desc(g);
        u32 block_bitmap = le32_to_cpu(gdp->bg_block_bitmap);
        u32 inode_bitmap = le32_to_cpu(gdp->bg_inode_bitmap);
        u32 table = le32_to_cpu(gdp->bg_inode_table);
        const char* what = nullptr;
        u32 at = 0;
        // The lower bound is tested first, so the unsigned difference is a true offset within the
        // group.
        if (block_bitmap < block || block_bitmap - block >= bpg) what = "Block bitmap", at = block_bitmap;
        else if (inode_bitmap < block || inode_bitmap - block >= bpg) what = "Inode bitmap", at = inode_bitmap;
        else if (table < block || u64(table) + s->s_itb_per_group >= u64(block) + bpg) what = "Inode table", at = table;
        if (what) {
            report(sb, function, "%s for group %d not in group (block %lu)!", what, int(g), (unsigned long)at);
            return 0;
        }
        block += bpg;
    }
    // Records laid over the group's super-block or descriptor copy would be written over it;
    // and copies longer than the group would reach into the next one's free blocks.
    block = ext2_first_data_block(s);
    for (u32 g = 0; g < s->s_groups_count; g++, block += bpg) {
        // A group without a copy has nothing to protect, and 0 lets every position pass. With a
        // super block and two descriptor blocks, the group's first 3 blocks are barred.
        u32 copies = ext2_group_has_super_copy(sb, g) ? 1 + ext2_group_desc_copy_blocks(sb, g) : 0;
        ext2_group_desc* gdp = desc(g);
        const char* what = nullptr;
        u32 at = 0;
        // The first pass showed that these blocks are not below the group's start, so the
        // subtraction cannot wrap.
        if (u32 b = le32_to_cpu(gdp->bg_block_bitmap); b - block < copies) what = "Block bitmap", at = b;
        else if (u32 b = le32_to_cpu(gdp->bg_inode_bitmap); b - block < copies) what = "Inode bitmap", at = b;
        else if (u32 b = le32_to_cpu(gdp->bg_inode_table); b - block < copies) what = "Inode table", at = b;
        if (what) {
            report(sb, function, "%s for group %d inside its super-block copy (block %lu)!", what, int(g),
                   (unsigned long)at);
            return 0;
        }
    }
    return 1;
}

// Takes the count of buffers really held, since a mount that fails part-way has loaded only the
// first few.
void ext2_release_descriptors(ext2_sb_info* s, u32 count) {
    for (u32 k = 0; k < count; k++) brelse(s->s_group_desc[k]);
    kfree(s->s_group_desc);
    s->s_group_desc = nullptr;
}

void ext2_release_bitmaps(ext2_sb_info* s) {
    for (int k = 0; k < EXT2_MAX_GROUP_LOADED; k++) {
        brelse(s->s_inode_bitmap[k]);
        brelse(s->s_block_bitmap[k]);
        s->s_inode_bitmap[k] = s->s_block_bitmap[k] = nullptr;
    }
}

// Returns 1 on success and 0 at the first bad option. Results are stored as the options are met,
// so a failed parse may leave some changed; ext2_remount passes local copies for that reason. What
// no option names keeps the caller's value.
int ext2_parse_options(char* options, u32* sb_block, uid_t* resuid, gid_t* resgid, u32* mount_opt) {
    char* value;
    for (char* rest = options; char* name = ext2_next_option(&rest, &value);) {
        unsigned long number;
        char* end;
        if (!strcmp(name, "bsddf")) {
            *mount_opt &= ~EXT2_MOUNT_MINIX_DF;
        } else if (!strcmp(name, "nouid32")) {
            *mount_opt |= EXT2_MOUNT_NO_UID32;
        } else if (!strcmp(name, "check")) {
            // Turning the check off is accepted; other values print a message and do not stop the
            // mount.
            if (!value || !*value || !strcmp(value, "none")) *mount_opt &= ~EXT2_MOUNT_CHECK;
            else printk("EXT2 Check option not supported\n");
        } else if (!strcmp(name, "debug")) {
            *mount_opt |= EXT2_MOUNT_DEBUG;
        } else if (!strcmp(name, "errors")) {
            if (!value || !*value) {
                printk("EXT2-fs: the errors option requires an argument\n");
                return 0;
            }
            // The three policies exclude each other. The old bits are cleared before the new one
            // is set, so the last errors= option wins.
            u32 policy;
            if (!strcmp(value, "continue")) policy = EXT2_MOUNT_ERRORS_CONT;
            else if (!strcmp(value, "remount-ro")) policy = EXT2_MOUNT_ERRORS_RO;
            else if (!strcmp(value, "panic")) policy = EXT2_MOUNT_ERRORS_PANIC;
            else {
                printk("EXT2-fs: Invalid errors option: %s\n", value);
                return 0;
            }
            *mount_opt &= ~(EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO | EXT2_MOUNT_ERRORS_PANIC);
            *mount_opt |= policy;
        } else if (!strcmp(name, "grpid") || !strcmp(name, "bsdgroups")) {
            *mount_opt |= EXT2_MOUNT_GRPID;
        } else if (!strcmp(name, "minixdf")) {
            *mount_opt |= EXT2_MOUNT_MINIX_DF;
        } else if (!strcmp(name, "nocheck")) {
            *mount_opt &= ~EXT2_MOUNT_CHECK;
        } else if (!strcmp(name, "nogrpid") || !strcmp(name, "sysvgroups")) {
            *mount_opt &= ~EXT2_MOUNT_GRPID;
        } else if (!strcmp(name, "resgid")) {
            if (!value || !*value) {
                printk("EXT2-fs: the resgid option requires an argument\n");
                return 0;
            }
            if (!parse_number(value, &number, &end)) {
                printk("EXT2-fs: Invalid resgid option: %s\n", end);
                return 0;
            }
            *resgid = gid_t(number);
        } else if (!strcmp(name, "resuid")) {
            if (!value || !*value) {
                printk("EXT2-fs: the resuid option requires an argument");
                return 0;
            }
            if (!parse_number(value, &number, &end)) {
                printk("EXT2-fs: Invalid resuid option: %s\n", end);
                return 0;
            }
            *resuid = uid_t(number);
        } else if (!strcmp(name, "sb")) {
            if (!value || !*value) {
                printk("EXT2-fs: the sb option requires an argument");
                return 0;
            }
            if (!parse_number(value, &number, &end)) {
                printk("EXT2-fs: Invalid sb option: %s\n", end);
                return 0;
            }
            *sb_block = u32(number);
        } else if (!strcmp(name, "grpquota") || !strcmp(name, "noquota") || !strcmp(name, "quota") ||
                   !strcmp(name, "usrquota")) {
        } else {
            // The quota names just above are accepted without effect; a name matched by no branch
            // fails the whole string.
            printk("EXT2-fs: Unrecognized mount option %s\n", name);
            return 0;
        }
    }
    return 1;
}

// Adds up what direct, single, double and triple indirect pointers reach. With 10 bits that is 12
// + 256 + 65536 + 16777216 blocks, or 17247252480 bytes. With 12 bits the sum passes 4 TiB, and
// the limit of 2 TiB less one block applies, since the inode counts its 512-byte sectors in 32
// bits.
u64 ext2_max_file_size(int bits) {
    u64 ptrs = 1ull << (bits - 2);
    u64 blocks = EXT2_NDIR_BLOCKS + ptrs + ptrs * ptrs + ptrs * ptrs * ptrs;
    u64 result = blocks << bits;
    u64 limit = (512ull << 32) - (1ull << bits);
    return result > limit ? limit : result;
}

int ext2_check_descriptors(super_block* sb) {
    return ext2_check_group_descs(sb, ext2_error, "ext2_check_descriptors");
}

int ext2_fill_statfs(super_block* sb, statfs* buf, bool count_overhead, u32 free_blocks, u32 free_inodes) {
    ext2_sb_info* s = EXT2_SB(sb);
    ext2_super_block* es = s->s_es;
    u32 overhead = 0;
    // Overhead is what files can never use: the blocks before the first group, the super-block and
    // descriptor copies, and two bitmaps plus the inode table for each group. The minixdf option
    // leaves it in the total.
    if (count_overhead) {
        overhead = ext2_first_data_block(s);
        for (u32 g = 0; g < s->s_groups_count; g++)
            overhead += u32(ext2_group_has_super_copy(sb, g)) + ext2_group_desc_copy_blocks(sb, g);
        overhead += s->s_groups_count * (2 + s->s_itb_per_group);
    }
    buf->f_type = EXT2_SUPER_MAGIC;
    buf->f_bsize = sb->sb_blocksize;
    buf->f_blocks = ext2_blocks_count(s) - overhead;
    buf->f_bfree = free_blocks;
    // Signed because free blocks can drop below the reserve: 100 free with 250 reserved gives
    // -150, which is shown as 0.
    s64 available = s64(buf->f_bfree) - s64(le32_to_cpu(es->s_r_blocks_count));
    buf->f_bavail = available < 0 ? 0 : u32(available);
    buf->f_files = ext2_inodes_count(s);
    buf->f_ffree = free_inodes;
    buf->f_namelen = EXT2_NAME_LEN;
    return 0;
}

namespace {

void ext2_put_super(super_block* sb) {
    ext2_sb_info* s = EXT2_SB(sb);
    if (!(sb->sb_flags & SB_RDONLY)) {
        // Puts back the state saved at mount, along with any error mark added since. This is what
        // sets the valid bit again after a volume that was clean at mount. It must be written
        // before the buffer behind s_es is released.
        s->s_es->s_state = cpu_to_le16(s->s_mount_state);
        ext2_write_super_now(sb, s->s_es);
    }
    ext2_release_descriptors(s, s->s_gdb_count);
    ext2_release_bitmaps(s);
    brelse(s->s_sbh);
    s->s_sbh = nullptr;
}

int ext2_statfs(super_block* sb, statfs* buf) {
    return ext2_fill_statfs(sb, buf, !(EXT2_SB(sb)->s_mount_opt & EXT2_MOUNT_MINIX_DF), ext2_total_free_blocks(sb),
                            ext2_total_free_inodes(sb));
}

int ext2_remount(super_block* sb, int* flags, char* data) {
    ext2_sb_info* s = EXT2_SB(sb);
    ext2_super_block* es = s->s_es;
    // The options are parsed into copies, so a bad string leaves the mount as it was. A new sb=
    // value is read but not used.
    u32 mount_opt = s->s_mount_opt;
    uid_t resuid = s->s_resuid;
    gid_t resgid = s->s_resgid;
    u32 ignored_sb = 0;
    if (!ext2_parse_options(data, &ignored_sb, &resuid, &resgid, &mount_opt)) return -EINVAL;
    s->s_mount_opt = mount_opt;
    s->s_resuid = resuid;
    s->s_resgid = resgid;
    if ((u32(*flags) & SB_RDONLY) == (sb->sb_flags & SB_RDONLY)) return 0;
    if (u32(*flags) & SB_RDONLY) {
        // Nothing needs restoring when the super block already says valid, or when the volume was
        // not clean to begin with.
        if ((le16_to_cpu(es->s_state) & EXT2_VALID_FS) || !(s->s_mount_state & EXT2_VALID_FS)) return 0;
        es->s_state = cpu_to_le16(s->s_mount_state);
        es->s_mtime = cpu_to_le32(u32(xtime.tv_sec));
    } else {
        // Features in this set allow reading but not writing by code that does not know them, so
        // they matter only on the way to a writable mount.
        u32 unknown = le32_to_cpu(es->s_feature_ro_compat) & ~EXT2_FEATURE_RO_COMPAT_SUPP;
        if (unknown) {
            printk("EXT2-fs: %s: couldn't remount RDWR because of unsupported optional features (%x).\n",
                   bdevname(sb->sb_dev), unknown);
            return -EROFS;
        }
        // A new writable period begins, and this is the state that unmounting will put back.
        s->s_mount_state = le16_to_cpu(es->s_state);
        // A nonzero answer means the volume has to stay read-only, and the caller learns that
        // through flags.
        if (!ext2_mount_setup(sb, es, 0)) sb->sb_flags &= ~SB_RDONLY;
        else *flags |= SB_RDONLY;
    }
    ext2_write_super_now(sb, es);
    return 0;
}

constexpr super_operations ext2_sops = {
    .read_inode = ext2_read_inode,
    .write_inode = ext2_write_inode_op,
    .put_inode = ext2_release_prealloc,
    .delete_inode = ext2_delete_inode,
    .put_super = ext2_put_super,
    .write_super = ext2_write_super,
    .statfs = ext2_statfs,
    .remount_fs = ext2_remount,
};

}  // namespace

// While the volume is mounted writable, its valid bit is kept clear on disk, so a mount after a
// crash finds it unclean. The first call clears the bit and waits for the write; later ones find
// it clear and just stamp and dirty the buffer.
void ext2_write_super(super_block* sb) {
    if (!(sb->sb_flags & SB_RDONLY)) {
        ext2_super_block* es = EXT2_SB(sb)->s_es;
        if (le16_to_cpu(es->s_state) & EXT2_VALID_FS) {
            es->s_state = cpu_to_le16(u16(le16_to_cpu(es->s_state) & ~EXT2_VALID_FS));
            es->s_mtime = cpu_to_le32(u32(xtime.tv_sec));
            ext2_write_super_now(sb, es);
        } else {
            ext2_stamp_super(sb, es);
        }
    }
    sb->sb_dirt = 0;
}

// Returns sb, or null with the buffers and descriptors taken so far given back. The block size is
// a guess until the super block has been read, so that block may be read twice. The geometry is
// checked before descriptors are loaded, and descriptors before the root inode is.
super_block* ext2_read_super(super_block* sb, void* data, int silent) {
    ext2_sb_info* s = EXT2_SB(sb);
    memset(s, 0, sizeof(*s));
    dev_t dev = sb->sb_dev;
    const char* name = bdevname(dev);
    u32 blocksize = u32(blk_hardsect_size(dev));
    if (blocksize < EXT2_MIN_BLOCK_SIZE) blocksize = EXT2_MIN_BLOCK_SIZE;
    // In 1024-byte units, so the default is byte 1024 of the device for any block size.
    u32 sb_block = 1;
    uid_t resuid = 0;
    gid_t resgid = 0;
    if (!ext2_parse_options(static_cast<char*>(data), &sb_block, &resuid, &resgid, &s->s_mount_opt)) return nullptr;
    if (set_blocksize(dev, int(blocksize)) < 0) {
        printk("EXT2-fs: unable to set blocksize %d\n", int(blocksize));
        return nullptr;
    }
    // A super block beyond 32-bit bytes cannot be addressed in 1024-byte units.
    if (sb_block > 0xffffffffu / EXT2_MIN_BLOCK_SIZE) {
        printk("EXT2-fs: Invalid sb option: %lu\n", (unsigned long)sb_block);
        return nullptr;
    }
    ext2_super_block* es;
    buffer_head* bh = read_super_buffer(sb, sb_block, blocksize, &es);
    if (!bh) {
        printk("EXT2-fs: unable to read superblock\n");
        return nullptr;
    }
    s->s_es = es;
    sb->sb_magic = le16_to_cpu(es->s_magic);
    if (sb->sb_magic != EXT2_SUPER_MAGIC) {
        if (!silent) printk("VFS: Can't find ext2 filesystem on dev %s.\n", name);
        goto failed_mount;
    }
    if (le32_to_cpu(es->s_rev_level) == 0 &&
        (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
        printk("EXT2-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
    {
        // Unknown incompatible features stop any mount, while unknown read-only-compatible ones
        // stop only a writable one.
        u32 unknown = le32_to_cpu(es->s_feature_incompat) & ~EXT2_FEATURE_INCOMPAT_SUPP;
        if (unknown) {
            printk("EXT2-fs: %s: couldn't mount because of unsupported optional features (%x).\n", name, unknown);
            goto failed_mount;
        }
        unknown = le32_to_cpu(es->s_feature_ro_compat) & ~EXT2_FEATURE_RO_COMPAT_SUPP;
        if (!(sb->sb_flags & SB_RDONLY) && unknown) {
            printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features (%x).\n", name,
                   unknown);
            goto failed_mount;
        }
    }
    if (le32_to_cpu(es->s_feature_compat) & EXT3_FEATURE_COMPAT_HAS_JOURNAL)
        ext2_warning(sb, "ext2_read_super", "mounting ext3 filesystem as ext2\n");
    {
        u32 log = le32_to_cpu(es->s_log_block_size) & 0xff;
        // Past 1024 << 22 the size no longer fits a 32-bit word; set_blocksize refuses it anyway.
        if (log > 2) {
            if (!silent) printk("VFS: Unsupported blocksize on dev %s.\n", name);
            goto failed_mount;
        }
        sb->sb_blocksize_bits = u8(log + 10);
        sb->sb_blocksize = EXT2_MIN_BLOCK_SIZE << log;
    }
    sb->sb_maxbytes = ext2_max_file_size(sb->sb_blocksize_bits);
    if (sb->sb_blocksize != blocksize) {
        blocksize = sb->sb_blocksize;
        // The buffer has the old size and must go before the device changes its block size. That
        // leaves es pointing into released memory until the second read sets it again.
        brelse(bh);
        if (set_blocksize(dev, int(blocksize)) < 0) {
            printk("<3>EXT2-fs: blocksize too small for device.\n");
            // Returns directly because bh is already released; failed_mount would release it a
            // second time.
            return nullptr;
        }
        bh = read_super_buffer(sb, sb_block, blocksize, &es);
        if (!bh) {
            printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
            return nullptr;
        }
        s->s_es = es;
        if (le16_to_cpu(es->s_magic) != EXT2_SUPER_MAGIC) {
            printk("EXT2-fs: Magic mismatch, very weird !\n");
            goto failed_mount;
        }
    }
    if (!ext2_read_inode_size(sb, es, "EXT2-fs")) goto failed_mount;
    {
        u32 log = le32_to_cpu(es->s_log_frag_size) & 0xff;
        // The bound keeps the shift within 32 bits. An impossible fragment size becomes 0, and
        // clearing the magic makes the check after the geometry setup refuse the volume.
        s->s_frag_size = log < 22 ? EXT2_MIN_BLOCK_SIZE << log : 0;
        if (!s->s_frag_size) sb->sb_magic = 0;
    }
    ext2_setup_geometry(sb, es, resuid, resgid);
    // Set before the descriptor checks, because ext2_error writes the super block through this
    // buffer.
    s->s_sbh = bh;
    if (sb->sb_magic != EXT2_SUPER_MAGIC) {
        if (!silent) printk("VFS: Can't find an ext2 filesystem on dev %s.\n", name);
        goto failed_mount;
    }
    if (sb->sb_blocksize != bh->b_size) {
        if (!silent) printk("VFS: Unsupported blocksize on dev %s.\n", name);
        goto failed_mount;
    }
    if (sb->sb_blocksize != s->s_frag_size) {
        printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n", (unsigned long)s->s_frag_size,
               (unsigned long)sb->sb_blocksize);
        goto failed_mount;
    }
    if (!ext2_check_groups(sb, "EXT2-fs", "EXT2-fs: group descriptors corrupted!\n")) goto failed_mount;
    // Rounds up: 130 groups at 128 descriptors per block need 2 blocks.
    s->s_gdb_count = (s->s_groups_count + s->s_desc_per_block - 1) / s->s_desc_per_block;
    s->s_group_desc = static_cast<buffer_head**>(kmalloc(s->s_gdb_count * sizeof(buffer_head*), gfp_kernel));
    if (!s->s_group_desc) {
        printk("EXT2-fs: not enough memory\n");
        goto failed_mount;
    }
    for (u32 k = 0; k < s->s_gdb_count; k++) {
        // The descriptors start in the block after the super block. For sb_block 1 that is block 2
        // with 1024-byte blocks and block 1 with 4096-byte ones.
        u32 block = sb_block * EXT2_MIN_BLOCK_SIZE / sb->sb_blocksize + 1 + k;
        s->s_group_desc[k] = bread(dev, block, sb->sb_blocksize);
        if (!s->s_group_desc[k]) {
            // Only the k blocks before the failed one were read, so just those are released.
            ext2_release_descriptors(s, k);
            printk("EXT2-fs: unable to read group descriptors\n");
            goto failed_mount;
        }
    }
    if (!ext2_check_descriptors(sb)) {
        ext2_release_descriptors(s, s->s_gdb_count);
        printk("EXT2-fs: group descriptors corrupted!\n");
        goto failed_mount;
    }
    s->s_loaded_inode_bitmaps = 0;
    s->s_loaded_block_bitmaps = 0;
    // iget reads the root inode through these operations, so they must be in place first.
    sb->sb_op = &ext2_sops;
    {
        inode* root = iget(sb, EXT2_ROOT_INO);
        sb->sb_root = root ? d_alloc_root(root) : nullptr;
        if (!sb->sb_root) {
            if (root) iput(root);
            invalidate_inodes(sb);
            ext2_release_descriptors(s, s->s_gdb_count);
            printk("<3>EXT2-fs: get root inode failed\n");
            goto failed_mount;
        }
        // The root has to be a directory with blocks and a size. A bad inode from ext2_read_inode
        // is also expected to fail here.
        if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
            dput(sb->sb_root);
            sb->sb_root = nullptr;
            // No cached inode may outlive the super block it names.
            invalidate_inodes(sb);
            ext2_release_descriptors(s, s->s_gdb_count);
            printk("<3>EXT2-fs: corrupt root inode, run e2fsck\n");
            goto failed_mount;
        }
    }
    // Comes last because it raises the mount count and writes the super block, which a refused
    // volume should not undergo.
    sb->sb_flags |= u32(ext2_mount_setup(sb, es, int(sb->sb_flags & SB_RDONLY)));
    return sb;
// Reached with bh still held. Descriptors are not released here, so each jump made after loading
// them has to do that first.
failed_mount:
    s->s_sbh = nullptr;
    brelse(bh);
    return nullptr;
}

namespace {
constinit file_system_type ext2_fs_type = {"ext2", FSTYPE_REQUIRES_DEV, ext2_read_super, nullptr, nullptr,
                                           {nullptr, nullptr}};
}

// Once registered, mounting a device as "ext2" leads to ext2_read_super.
extern "C" int __init ext2_boot_init() { return register_filesystem(&ext2_fs_type); }
extern "C" void ext2_exit() { unregister_filesystem(&ext2_fs_type); }
