// Mounting an AFFS volume: the root-block search over the block sizes, the boot block's DOS
// type, the mount options, the reports that turn a damaged volume read-only, unmount,
// remount, statfs and the registration of the type.
#include "affs.h"
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/kdev_t.h>
#include <tavek/statfs.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/stdarg.h>
#include <tavek/time.h>
#include <tavek/init.h>
#include <tavek/errno.h>

namespace {

// Builds a mounted volume in affs_read_super in a fixed order: options, device size, root block,
// DOS type, bitmap, root inode. Later steps read what earlier ones left in affs_sb_info and the
// superblock, so the order matters. Once the options are taken over, a failed mount is undone by
// release_mount, which unmount uses too. Two flags carry the read-only state: SB_RDONLY stops the
// root block from being stamped, and SF_READONLY makes affs_remount refuse to go back to
// read-write. affs_error sets both, so a damaged volume stays read-only until it is unmounted.
constexpr u32 MOUNT_NOSUID = 0x2, MOUNT_NODEV = 0x4, MOUNT_NOEXEC = 0x8;

// One buffer for all reports: they are short fixed formats, printed at once.
char report_text[256];

// Filled by parse_options and then copied into affs_sb_info. A negative root means the position is
// computed, a blocksize of -1 means the sizes are tried in turn, and prefix is a heap copy owned
// here until take_names moves it out.
struct mount_options {
    u32 flags;
    uid_t uid;
    gid_t gid;
    u16 mode;
    s32 reserved;
    s32 root;
    s32 blocksize;
    char* prefix;
    char volume[32];
};

bool no_argument(const char* key, const char* value) {
    if (!value) return true;
    printk("AFFS: Option %s does not take an argument\n", key);
    return false;
}

bool needs_argument(const char* key, const char* value) {
    if (value && *value) return true;
    printk("AFFS: The %s option requires an argument\n", key);
    return false;
}

// The text counts as a number if the conversion stopped at its final zero byte, so "12" passes and
// "12k" fails. Empty text would pass too, which is why callers rule it out first.
bool number(const char* value, unsigned base, long* out) {
    char* end;
    *out = simple_strtol(value, &end, base);
    return !*end;
}

bool parse_one(char* key, char* value, mount_options* o) {
    long n;
    if (!strcmp(key, "protect")) {
        if (!no_argument(key, value)) return false;
        o->flags |= SF_PROTECT;
    } else if (!strcmp(key, "verbose")) {
        if (!no_argument(key, value)) return false;
        o->flags |= SF_VERBOSE;
    } else if (!strcmp(key, "mufs")) {
        if (!no_argument(key, value)) return false;
        o->flags |= SF_MUFS;
    } else if (!strcmp(key, "setuid") || !strcmp(key, "setgid")) {
        bool user = key[4] == 'u';
        if (!value) return true;
        if (!*value) {
            printk("AFFS: Argument for set%cid option missing\n", user ? 'u' : 'g');
            return false;
        }
        if (!number(value, 0, &n)) {
            printk("AFFS: Bad set%cid argument\n", user ? 'u' : 'g');
            return false;
        }
        if (user) {
            o->uid = uid_t(n);
            o->flags |= SF_SETUID;
        } else {
            o->gid = gid_t(n);
            o->flags |= SF_SETGID;
        }
    } else if (!strcmp(key, "prefix")) {
        if (!needs_argument(key, value)) return false;
        size_t len = strlen(value);
        char* copy = static_cast<char*>(kmalloc(len + 1, gfp_kernel));
        if (!copy) return false;
        memcpy(copy, value, len + 1);
        // The option may appear twice in one string; the earlier copy is freed so that the last
        // one wins without a leak.
        kfree(o->prefix);
        o->prefix = copy;
        o->flags |= SF_PREFIX;
    } else if (!strcmp(key, "volume")) {
        if (!needs_argument(key, value)) return false;
        strncpy(o->volume, value, AFFS_NAME_MAX);
        // strncpy writes no zero byte when the value fills the whole length, so the end is set by
        // hand.
        o->volume[AFFS_NAME_MAX] = 0;
    } else if (!strcmp(key, "mode")) {
        // Read as octal, so "mode=755" gives 0755; bits outside 0777 are dropped below.
        if (!needs_argument(key, value) || !number(value, 8, &n)) return false;
        o->mode = u16(n & 0777);
        o->flags |= SF_SETMODE;
    } else if (!strcmp(key, "reserved")) {
        if (!needs_argument(key, value) || !number(value, 0, &n)) return false;
        o->reserved = s32(n);
    } else if (!strcmp(key, "root")) {
        if (!needs_argument(key, value) || !number(value, 0, &n)) return false;
        o->root = s32(n);
    } else if (!strcmp(key, "bs")) {
        if (!needs_argument(key, value) || !number(value, 0, &n)) return false;
        if (n != 512 && n != 1024 && n != 2048 && n != 4096) {
            printk("AFFS: Invalid blocksize (512, 1024, 2048, 4096 allowed)\n");
            return false;
        }
        o->blocksize = s32(n);
    } else if (!strcmp(key, "grpquota") || !strcmp(key, "noquota") || !strcmp(key, "quota") ||
               !strcmp(key, "usrquota")) {
    } else {
        printk("AFFS: Unrecognized mount option %s\n", key);
        return false;
    }
    return true;
}

// Cuts the string in place: the comma and the equals sign of an item become zero bytes while
// parse_one looks at it, and are put back before the result is tested, so the caller's string is
// unchanged even on failure. A null string leaves the defaults.
bool parse_options(char* options, mount_options* o) {
    memset(o, 0, sizeof *o);
    o->uid = current->uid;
    o->gid = current->gid;
    o->reserved = 2;
    o->root = -1;
    o->blocksize = -1;
    strcpy(o->volume, ":");
    if (!options) return true;
    for (char* item = options; item;) {
        char* comma = strchr(item, ',');
        if (comma) *comma = 0;
        char* equals = strchr(item, '=');
        if (equals) *equals = 0;
        // An empty item, as in "verbose,,bs=512", is skipped and not reported as unknown.
        bool ok = !*item || parse_one(item, equals ? equals + 1 : nullptr, o);
        if (equals) *equals = '=';
        if (comma) *comma = ',';
        if (!ok) {
            // The prefix may come from an earlier, valid item. Freeing it here means a caller that
            // gets false has nothing to release.
            kfree(o->prefix);
            o->prefix = nullptr;
            return false;
        }
        item = comma ? comma + 1 : nullptr;
    }
    return true;
}

// Writes the flag and the current time into the root block's tail. The checksum covers both, so it
// is recomputed after them and before the buffer is marked dirty; otherwise find_root would reject
// the block at the next mount.
void stamp_root(super_block* sb, u32 flag) {
    affs_sb_info* s = AFFS_SB(sb);
    affs_root_tail* t = AFFS_ROOT_TAIL(sb, s->s_root_bh);
    t->bm_flag = cpu_to_be32(flag);
    affs_secs_to_datestamp(xtime.tv_sec, &t->disk_change);
    affs_fix_checksum(sb, s->s_root_bh);
    mark_buffer_dirty(s->s_root_bh);
}

// Works at any stage after the memset in affs_read_super, because what has not been set up yet is
// still null. Pointers are cleared after release so that none is left dangling.
void release_mount(super_block* sb) {
    affs_sb_info* s = AFFS_SB(sb);
    affs_brelse(s->s_bmap_bh);
    s->s_bmap_bh = nullptr;
    kfree(s->s_prefix);
    s->s_prefix = nullptr;
    kfree(s->s_bitmap);
    s->s_bitmap = nullptr;
    affs_brelse(s->s_root_bh);
    s->s_root_bh = nullptr;
}

void affs_put_super(super_block* sb) {
    // The stamp writes through s_root_bh, so it has to come before release_mount gives that buffer
    // up.
    if (!(sb->sb_flags & SB_RDONLY)) stamp_root(sb, 1);
    release_mount(sb);
}

void affs_write_super(super_block* sb) {
    if (!(sb->sb_flags & SB_RDONLY)) stamp_root(sb, 2);
    sb->sb_dirt = 0;
}

int affs_statfs(super_block* sb, statfs* buf) {
    affs_sb_info* s = AFFS_SB(sb);
    u32 free = affs_count_free_blocks(sb);
    buf->f_type = AFFS_SUPER_MAGIC;
    buf->f_bsize = sb->sb_blocksize;
    // The reserved blocks at the start of the partition are not counted as part of the volume's
    // capacity.
    buf->f_blocks = s->s_partition_size - s->s_reserved;
    buf->f_bfree = free;
    buf->f_bavail = free;
    return 0;
}

// Moves the prefix instead of copying it: the old one is freed, and the source is nulled so that
// the string has a single owner.
void take_names(affs_sb_info* s, mount_options* o) {
    kfree(s->s_prefix);
    s->s_prefix = o->prefix;
    o->prefix = nullptr;
    memcpy(s->s_volume, o->volume, sizeof s->s_volume);
}

// Options missing from the new string fall back to their defaults, including ids, mode, prefix and
// volume name. The root, bs and reserved values are parsed but not applied here. A parse error
// returns before anything in the mount has changed.
int affs_remount(super_block* sb, int* flags, char* data) {
    affs_sb_info* s = AFFS_SB(sb);
    mount_options o;
    if (!parse_options(data, &o)) return -EINVAL;
    s->s_uid = o.uid;
    s->s_gid = o.gid;
    s->s_mode = o.mode;
    // A remount never forgets that the volume was found damaged, nor its own format bits.
    s->s_flags = o.flags | (s->s_flags & (SF_READONLY | SF_INTL | SF_OFS | SF_MUFS));
    take_names(s, &o);
    if (bool(*flags & SB_RDONLY) == bool(sb->sb_flags & SB_RDONLY)) return 0;
    if (*flags & SB_RDONLY) {
        // Has to run before SB_RDONLY is set, since affs_write_super leaves the root block alone
        // on a read-only mount.
        affs_write_super(sb);
        sb->sb_flags |= SB_RDONLY;
        return 0;
    }
    if (s->s_flags & SF_READONLY) {
        affs_warning(sb, "remount", "Cannot remount fs read/write because of errors");
        return -EINVAL;
    }
    // Going read-write needs the bitmap, which a read-only mount never loaded.
    sb->sb_flags &= ~SB_RDONLY;
    if (!s->s_bitmap && affs_init_bitmap(sb)) {
        sb->sb_flags |= SB_RDONLY;
        return -EINVAL;
    }
    // Loading the bitmap can succeed by its return value and still leave the mount read-only, for
    // instance if affs_error was called on the way, so the flag is tested again.
    if (sb->sb_flags & SB_RDONLY) return -EINVAL;
    return 0;
}

const super_operations affs_sops = {
    .read_inode = affs_read_inode,
    .write_inode = affs_write_inode,
    .put_inode = affs_put_inode,
    .delete_inode = affs_delete_inode,
    .put_super = affs_put_super,
    .write_super = affs_write_super,
    .statfs = affs_statfs,
    .remount_fs = affs_remount,
    .clear_inode = affs_clear_inode,
};

// The root block at this block size, or none.
buffer_head* find_root(super_block* sb, u32 candidate) {
    affs_sb_info* s = AFFS_SB(sb);
    // Tries the candidate and the block after it. The second test ends the loop if key wraps round
    // to 0.
    for (u32 key = candidate; key <= candidate + 1 && key >= candidate; ++key) {
        if (!affs_in_partition(sb, key)) continue;
        buffer_head* bh = affs_bread(sb, key);
        if (!bh) continue;
        affs_head* h = AFFS_HEAD(bh);
        // Checksum, primary type and secondary type must all match, so ordinary data in the middle
        // of a device is not taken for a root block. The matching buffer is returned still held,
        // and the caller owns it.
        if (!affs_checksum_block(sb, bh) && be32_to_cpu(h->ptype) == u32(T_SHORT) &&
            s32(be32_to_cpu(AFFS_ROOT_TAIL(sb, bh)->stype)) == ST_ROOT) {
            s->s_root_block = key;
            return bh;
        }
        affs_brelse(bh);
    }
    return nullptr;
}

// What a DOS type implies: flags go into s_flags, noexec adds MOUNT_NOEXEC to the mount, and
// dircache forces it read-only.
struct dos_type {
    u32 type;
    u32 flags;
    bool noexec;
    bool dircache;
};

constexpr dos_type dos_types[] = {
    {0x444f5300, SF_OFS, true, false},
    {0x444f5301, 0, false, false},
    {0x444f5302, SF_OFS | SF_INTL, true, false},
    {0x444f5303, SF_INTL, false, false},
    {0x444f5304, SF_OFS | SF_INTL, true, true},
    {0x444f5305, SF_INTL, false, true},
    {0x6d754600, SF_MUFS | SF_OFS, true, false},
    {0x6d754601, SF_MUFS, false, false},
    {0x6d754602, SF_MUFS | SF_OFS | SF_INTL, true, false},
    {0x6d754603, SF_MUFS | SF_INTL, false, false},
    {0x6d754604, SF_MUFS | SF_OFS | SF_INTL, true, true},
    {0x6d754605, SF_MUFS | SF_INTL, false, true},
    {0x6d754653, SF_MUFS | SF_INTL, false, false},
};

super_block* affs_read_super(super_block* sb, void* data, int silent) {
    affs_sb_info* s = AFFS_SB(sb);
    dev_t dev = sb->sb_dev;
    sb->sb_magic = AFFS_SUPER_MAGIC;
    sb->sb_op = &affs_sops;
    memset(s, 0, sizeof *s);
    sema_init(&s->s_bmlock, 1);
    s->s_last_bmap = -1;

    mount_options o;
    if (!parse_options(static_cast<char*>(data), &o)) {
        printk("<3>AFFS: Error parsing options\n");
        return nullptr;
    }
    s->s_flags = o.flags;
    s->s_uid = o.uid;
    s->s_gid = o.gid;
    s->s_mode = o.mode;
    // From here the prefix belongs to the superblock info, so later failures must go through
    // release_mount.
    take_names(s, &o);
    if (o.reserved < 0) o.reserved = 0;
    u32 reserved = u32(o.reserved);
    s->s_reserved = reserved;

    int* table = blk_table_row(blk_size, dev);
    // The table holds sizes in KiB; a missing row or a zero entry both mean the size is unknown.
    u32 kib = table ? u32(table[minor_of(dev)]) : 0;
    if (!kib) {
        printk("<3>AFFS: Could not determine device size\n");
        release_mount(sb);
        return nullptr;
    }
    // In 512-byte units; a device past 2^31 sectors is used up to there.
    u32 size = kib > 0x3fffffff ? 0x7fffffff : kib * 2;
    set_blocksize(dev, 4096);

    u32 first = 512, last = 4096;
    // A given block size limits the search to one pass, so size is converted at once: 1760 sectors
    // with bs=1024 become 880 blocks.
    if (o.blocksize > 0) {
        first = last = u32(o.blocksize);
        size /= first / 512;
    }
    buffer_head* root_bh = nullptr;
    // Block size doubles as the block count halves, also after continue, so size is in units of bs
    // on every pass.
    for (u32 bs = first; bs <= last && !root_bh; bs <<= 1, size >>= 1) {
        // The root is expected in the middle. With 1760 blocks of 512 bytes and 2 reserved, (1760
        // + 2 - 1) / 2 is 880; at 1024 bytes, (880 + 2 - 1) / 2 is 440.
        u32 candidate = o.root >= 0 ? u32(o.root) : u32((u64(size) + reserved - 1) / 2);
        if (set_blocksize(dev, int(bs)) < 0) continue;
        sb->sb_blocksize = bs;
        sb->sb_blocksize_bits = u8(__builtin_ctz(bs));
        s->s_partition_size = size;
        // Set before find_root, because the root tail is located through the superblock. A
        // 512-byte block gives 512 / 4 - 56 = 72 table entries.
        s->s_hashsize = bs / 4 - 56;
        root_bh = find_root(sb, candidate);
    }
    if (!root_bh) {
        if (!silent) printk("<3>AFFS: No valid root block on device %s\n", kdevname(dev));
        release_mount(sb);
        return nullptr;
    }
    s->s_root_bh = root_bh;
    sb->sb_maxbytes = 0x7fffffff;

    buffer_head* boot = bread(dev, 0, sb->sb_blocksize);
    if (!boot) {
        printk("<3>AFFS: Cannot read boot block\n");
        release_mount(sb);
        return nullptr;
    }
    u32 type = be32_to_cpu(*reinterpret_cast<u32*>(boot->b_data));
    brelse(boot);
    const dos_type* known = nullptr;
    for (const dos_type& t : dos_types)
        if (t.type == type) known = &t;
    if (!known) {
        printk("<3>AFFS: Unknown filesystem on device %s: %08X\n", kdevname(dev), type);
        release_mount(sb);
        return nullptr;
    }
    s->s_flags |= known->flags;
    if (known->noexec) sb->sb_flags |= MOUNT_NOEXEC;
    if (known->dircache) {
        if (!(sb->sb_flags & SB_RDONLY)) printk("<5>AFFS: Dircache FS - mounting %s read only\n", kdevname(dev));
        sb->sb_flags |= SB_RDONLY;
        // SB_RDONLY alone could be lifted by a remount; this flag survives one and makes it fail.
        s->s_flags |= SF_READONLY;
    }
    if (s->s_flags & SF_VERBOSE) {
        affs_root_tail* t = AFFS_ROOT_TAIL(sb, root_bh);
        // The name starts with a length byte read from disk, so it is capped before it serves as
        // the print width.
        int len = t->disk_name[0] > AFFS_NAME_MAX ? AFFS_NAME_MAX : t->disk_name[0];
        char kind[4] = {char(type >> 24), char(type >> 16), char(type >> 8), 0};
        printk("<5>AFFS: Mounting volume \"%.*s\": Type=%.3s\\%c, Blocksize=%d\n", len,
               reinterpret_cast<const char*>(t->disk_name + 1), kind, char((type & 0xff) + '0'),
               int(sb->sb_blocksize));
    }
    sb->sb_flags |= MOUNT_NOSUID | MOUNT_NODEV;
    // Depends on the flags merged from the DOS type: with SF_OFS a 512-byte block carries 488
    // bytes of data, otherwise all 512.
    s->s_data_blksize = sb->sb_blocksize - ((s->s_flags & SF_OFS) ? 24 : 0);

    if (affs_init_bitmap(sb)) {
        release_mount(sb);
        return nullptr;
    }
    inode* root = iget(sb, s->s_root_block);
    sb->sb_root = root ? d_alloc_root(root) : nullptr;
    if (!sb->sb_root) {
        printk("<3>AFFS: Get root inode failed\n");
        // Without a root dentry the inode reference is still held here, so it is dropped before
        // the rest is released.
        if (root) iput(root);
        release_mount(sb);
        return nullptr;
    }
    sb->sb_root->d_ops = &affs_dentry_operations;
    return sb;
}

file_system_type affs_fs_type = {
    .name = "affs",
    .fs_flags = FSTYPE_REQUIRES_DEV,
    .read_super = affs_read_super,
};

// Text longer than 255 characters is cut by vsnprintf. The kernel log level is the "<n>" at the
// front of level_and_kind.
void report(const char* level_and_kind, super_block* sb, const char* function, const char* fmt, va_list ap) {
    vsnprintf(report_text, sizeof report_text, fmt, ap);
    printk("%s (device %s): %s(): %s\n", level_and_kind, kdevname(sb->sb_dev), function, report_text);
}

}  // namespace

// Reports damage and stops further root stamps at once, so unmount no longer writes the value 1
// over a volume in doubt. The notice is printed just when the mount was still writable.
extern "C" void affs_error(super_block* sb, const char* function, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report("<2>AFFS error", sb, function, fmt, ap);
    va_end(ap);
    if (!(sb->sb_flags & SB_RDONLY)) printk("<4>AFFS: Remounting filesystem read-only\n");
    sb->sb_flags |= SB_RDONLY;
    AFFS_SB(sb)->s_flags |= SF_READONLY;
}

extern "C" void affs_warning(super_block* sb, const char* function, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report("<4>AFFS warning", sb, function, fmt, ap);
    va_end(ap);
}

extern "C" int __init affs_boot_init() { return register_filesystem(&affs_fs_type); }
extern "C" void affs_exit() { unregister_filesystem(&affs_fs_type); }
