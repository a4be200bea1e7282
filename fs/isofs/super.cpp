// Mounting an ISO 9660 volume: the options, the session to use, the volume descriptors and
// the choice between the plain, Rock Ridge and Joliet views, statistics and unmount.
#include <tavek/iso_fs.h>
#include <tavek/nls.h>
#include <tavek/buffer_head.h>
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/cdrom.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/export.h>
#include <tavek/errno.h>

namespace {

// The mount options as parsed, before isofs_read_super checks them against the volume. Switches
// such as rock, joliet, cruft and unhide hold 'y' or 'n', not 0 or 1.
struct iso9660_options {
    char map;
    char rock;
    char joliet;
    char cruft;
    char unhide;
    u8 nocompress;
    // 'r' or 's', or 'u' until the mount knows whether Joliet is in use.
    char check;
    u32 blocksize;
    u32 mode;
    u32 gid;
    u32 uid;
    // Points into the option string itself, so it is good only while that string is.
    char* iocharset;
    u8 utf8;
    // -1 when not given, otherwise the option's number plus one.
    s32 session;
    s32 sbsector;
};

// Matches by prefix, so extra characters after the key are accepted.
bool starts(const char* word, const char* key) { return !strncmp(word, key, strlen(key)); }

// The byte offset of a root directory record's extent, which must lie inside the session's
// volume (a later session's volume may count its own blocks only) and fit 32 bits.
bool root_offset(const u8* record, s32 start, u32 zones, int zone_bits, u32* offset) {
    // The extended attribute blocks come before the data, so the directory itself starts after
    // them.
    u64 zone = u64(isonum_733(record + ISO_DR_EXTENT)) + record[ISO_DR_EXT_ATTR];
    // start counts 2048-byte units and is scaled to zones: with 512-byte zones (zone_bits 9) a
    // start of 100 adds 400 zones. The 64-bit sums keep large disc values from wrapping before the
    // test.
    u64 end = u64(start) * (2048u >> zone_bits) + zones;
    if (zone >= end || zone << zone_bits > 0xffffffffull) {
        printk("<4>isofs_read_super: root directory at block %llu, past the volume's end at %llu\n",
               (unsigned long long)zone, (unsigned long long)end);
        return false;
    }
    *offset = u32(zone << zone_bits);
    return true;
}

// One letter of `letters`, or one of the words that stand for them.
bool pick(const char* value, const char* letters, const char* const* words, char* out) {
    // The test of value[0] comes first because strchr would find the ending zero of letters for an
    // empty value.
    if (value[0] && !value[1] && strchr(letters, value[0])) {
        *out = value[0];
        return true;
    }
    // A word is stored as its first letter, so map=acorn and map=a mean the same.
    for (int k = 0; words[k]; ++k) {
        if (!strcmp(value, words[k])) {
            *out = words[k][0];
            return true;
        }
    }
    return false;
}

// 1: go on, 0: the options are refused, -1: stop here with success.
int parse_word(char* word, iso9660_options* o) {
    // The flag words are tried before any value is split off, so an equals sign after one of them
    // is ignored.
    if (starts(word, "norock")) o->rock = 'n';
    else if (starts(word, "nojoliet")) o->joliet = 'n';
    else if (starts(word, "unhide")) o->unhide = 'y';
    else if (starts(word, "cruft")) o->cruft = 'y';
    else if (starts(word, "utf8")) o->utf8 = 1;
    else if (starts(word, "nocompress")) o->nocompress = 1;
    else {
        char* value = strchr(word, '=');
        // An unknown word ends the parsing with success: the options before it hold and those
        // after it are not looked at.
        if (!value) return -1;
        *value++ = 0;
        static const char* const map_words[] = {"off", "normal", "acorn", nullptr};
        static const char* const check_words[] = {"relaxed", "strict", nullptr};
        static const char* const conv_words[] = {"binary", "text", "mtext", "auto", nullptr};
        char letter;
        unsigned long n;
        char* end;
        if (!strcmp(word, "iocharset")) {
            if (!*value) return 0;
            o->iocharset = value;
        } else if (!strcmp(word, "map")) {
            if (!pick(value, "ano", map_words, &letter)) return 0;
            o->map = letter;
        } else if (!strcmp(word, "session")) {
            n = simple_strtoul(value, &end, 0);
            if (!*value || *end || n > 99) return 0;
            // Kept one higher than given, so session=0 asks isofs_get_last_session for track 1.
            o->session = s32(n) + 1;
        } else if (!strcmp(word, "sbsector")) {
            n = simple_strtoul(value, &end, 0);
            if (!*value || *end || n > 0x52800) return 0;
            o->sbsector = s32(n);
        } else if (!strcmp(word, "check")) {
            if (!pick(value, "rs", check_words, &letter)) return 0;
            o->check = letter;
        } else if (!strcmp(word, "conv")) {
            // The value is checked but stored nowhere, so the option has no effect on the mount.
            if (!pick(value, "btma", conv_words, &letter)) return 0;
        } else if (!strcmp(word, "block") || !strcmp(word, "mode") || !strcmp(word, "uid") ||
                   !strcmp(word, "gid")) {
            if (!*value) return 0;
            // Base 0 lets the prefix choose the base: mode=0444 is octal, while mode=444 is
            // decimal.
            n = simple_strtoul(value, &end, 0);
            if (*end) return 0;
            // The four words differ in their first letter, which is enough to tell them apart
            // here.
            if (word[0] == 'b') {
                if (n != 512 && n != 1024 && n != 2048) return 0;
                o->blocksize = u32(n);
            } else if (word[0] == 'm') {
                o->mode = u32(n);
            } else if (word[0] == 'u') {
                o->uid = u32(n);
            } else {
                o->gid = u32(n);
            }
        } else {
            return -1;
        }
    }
    return 1;
}

// Fills in every default first, so a mount without options gets a complete set. Returns 0 only
// when a known option has a bad value. The string is cut up in place, with commas and equals signs
// turned into zeros.
int parse_options(char* options, iso9660_options* o) {
    o->map = 'n';
    o->rock = 'y';
    o->joliet = 'y';
    o->cruft = 'n';
    o->unhide = 'n';
    o->nocompress = 0;
    o->check = 'u';
    o->blocksize = 1024;
    o->mode = 0555;
    o->gid = 0;
    o->uid = 0;
    o->iocharset = nullptr;
    o->utf8 = 0;
    o->session = -1;
    o->sbsector = -1;
    if (!options) return 1;
    char* word = options;
    while (word) {
        char* comma = strchr(word, ',');
        if (comma) *comma = 0;
        // Empty words, as from two commas in a row, are passed over.
        if (*word) {
            int r = parse_word(word, o);
            if (r == 0) return 0;
            if (r < 0) return 1;
        }
        word = comma ? comma + 1 : nullptr;
    }
    return 1;
}

// The smallest power of two that holds size: 512 gives 9 and 2048 gives 11.
int bits_of(u32 size) {
    int bits = 0;
    while ((1u << bits) < size) ++bits;
    return bits;
}

const u8* data_of(buffer_head* bh) { return reinterpret_cast<const u8*>(bh->b_data); }

super_operations const isofs_sops = {
    .read_inode = isofs_read_inode,
    .read_inode2 = isofs_read_inode2,
    .put_super = isofs_put_super,
    .statfs = isofs_statfs,
};

}  // namespace

// Returns the start of the session to mount, in the 2048-byte units the descriptor scan uses, or 0
// when there is no block device or no session is reported. A negative track skips the table of
// contents and asks for the last session directly.
extern "C" int isofs_get_last_session(super_block* sb, s32 track) {
    cdrom_multisession ms;
    memset(&ms, 0, sizeof ms);
    // Asks for the address as a logical block number, the form read from addr.lba below.
    ms.addr_format = 1;
    bdev* b = sb->sb_bdev;
    if (!b) return 0;
    if (track >= 0 && track <= 99) {
        cdrom_tocentry te;
        memset(&te, 0, sizeof te);
        te.track = u8(track);
        te.format = 1;
        int r = ioctl_by_bdev(b, CDROM_READ_TOC_ENTRY, reinterpret_cast<unsigned long>(&te));
        if (!r) {
            printk("<7>Session %d start %d type %d\n", track, te.addr.lba, te.adr_ctrl & 0x04);
            if (te.adr_ctrl & 0x04) return te.addr.lba;
        }
        printk("<3>Invalid session number or type of track\n");
    }
    // Also reached when the lookup of a given track failed, so a bad session number falls back to
    // the last session.
    int r = ioctl_by_bdev(b, CDROMMULTISESSION, reinterpret_cast<unsigned long>(&ms));
    if (track > 0) printk("<3>Invalid session number\n");
    if (r) return 0;
    // The address counts only when the drive sets xa_flag; otherwise the disc is read from its
    // beginning.
    return ms.xa_flag ? ms.addr.lba : 0;
}

// Finds the descriptors, chooses a root, switches to the volume's own block size and then reads
// the root inode. Returns null on failure, after giving back the buffers, the root inode and the
// character table it holds at that point.
extern "C" super_block* isofs_read_super(super_block* sb, void* data, int silent) {
    isofs_sb_info* sbi = ISOFS_SB(sb);
    memset(sbi, 0, sizeof *sbi);
    iso9660_options opt;
    if (!parse_options(static_cast<char*>(data), &opt)) return nullptr;

    dev_t dev = sb->sb_dev;
    u32 hard = u32(blk_hardsect_size(dev));
    if (!hard) hard = 512;
    // The descriptors are found in 2048-byte units: a larger sector cannot address them.
    if (hard > 2048) {
        printk("<4>isofs_read_super: hardware sector size %u above 2048 bytes\n", hard);
        return nullptr;
    }
    // The device cannot be read in units smaller than its sector, so the block option is raised to
    // match.
    if (opt.blocksize < hard) opt.blocksize = hard;
    int blocksize_bits = bits_of(opt.blocksize);
    set_blocksize(dev, int(opt.blocksize));
    sb->sb_blocksize = opt.blocksize;
    sbi->s_high_sierra = 0;

    // An sbsector option wins and avoids asking the drive at all.
    s32 start = opt.sbsector >= 0 ? opt.sbsector : isofs_get_last_session(sb, opt.session);
    if (start < 0) start = 0;

    buffer_head* pri_bh = nullptr;
    buffer_head* sec_bh = nullptr;
    const u8* pri = nullptr;
    const u8* sec = nullptr;
    u8 joliet_level = 0;
    bool high_sierra = false;
    inode* root = nullptr;
    u32 zone_size, joliet_root = 0;
    const u8* desc;
    int zone_bits;
    // Descriptors start 16 units into the session, and at most 84 are tried, so a volume without a
    // terminator cannot keep the loop going.
    for (u32 n = u32(start) + 16; n < u32(start) + 100; ++n) {
        // Turns 2048-byte units into device blocks: with 1024-byte blocks, unit 16 is block 32.
        // Only the first block of each unit is read.
        u32 block = n << (11 - blocksize_bits);
        buffer_head* bh = bread(dev, block, opt.blocksize);
        if (!bh) {
            printk("<4>isofs_read_super: bread failed, dev=%s, iso_blknum=%d, block=%d\n", kdevname(dev),
                   int(n), int(block));
            goto fail;
        }
        const u8* d = data_of(bh);
        if (!memcmp(d + 1, "CD001", 5)) {
            if (d[0] == 255) {
                brelse(bh);
                break;
            }
            if (d[0] == 1) {
                // The first primary descriptor is kept with its buffer held; further ones drop
                // through to the release below.
                if (!pri_bh) {
                    pri_bh = bh;
                    pri = d;
                    continue;
                }
            } else if (d[0] == 2 && d[88] == '%' && d[89] == '/') {
                if (opt.joliet == 'y') {
                    // The third byte of the escape sequence gives the level; an unknown one leaves
                    // 0, which means no Joliet.
                    joliet_level = d[90] == 0x40 ? 1 : d[90] == 'C' ? 2 : d[90] == 'E' ? 3 : 0;
                    printk("<7>ISO 9660 Extensions: Microsoft Joliet Level %d\n", joliet_level);
                }
                sec_bh = bh;
                sec = d;
                // The scan ends here even with Joliet turned off, and sec_bh is then released with
                // the primary.
                break;
            }
            brelse(bh);
            continue;
        }
        // High Sierra volumes carry their mark eight bytes later than ISO 9660 ones, and their
        // other fields are shifted as well.
        if (!memcmp(d + 9, "CDROM", 5)) {
            if (pri_bh) {
                // An ISO 9660 primary came first and stands; taking this one would leak it.
                brelse(bh);
                continue;
            }
            if (d[8] != 1) {
                brelse(bh);
                goto fail;
            }
            high_sierra = true;
            sbi->s_high_sierra = 1;
            opt.rock = 'n';
            pri_bh = bh;
            pri = d;
            break;
        }
        brelse(bh);
    }
    // The Joliet descriptor serves as the primary when there is no other or when Rock Ridge is
    // off. Otherwise the primary root is read first, to see whether it carries Rock Ridge.
    if (joliet_level && (!pri || opt.rock == 'n')) {
        pri = sec;
    }
    if (!pri) {
        if (!silent) printk("<4>Unable to identify CD-ROM format.\n");
        goto fail;
    }
    desc = pri;
    if (high_sierra) {
        sbi->s_nzones = isonum_733(desc + 88);
        zone_size = isonum_723(desc + 136);
        // From here desc points at the root directory record inside the descriptor.
        desc += 180;
    } else {
        sbi->s_nzones = isonum_733(desc + 80);
        zone_size = isonum_723(desc + 128);
        desc += 156;
    }
    sbi->s_max_size = sbi->s_nzones;
    sbi->s_ninodes = 0;
    if (zone_size < hard) {
        printk("<4>Logical zone size(%d) < hardware blocksize(%u)\n", int(zone_size), hard);
        goto fail;
    }
    // Any size other than these three gives 0 and is refused; the shifts that follow rely on an
    // exact power of two.
    zone_bits = zone_size == 512 ? 9 : zone_size == 1024 ? 10 : zone_size == 2048 ? 11 : 0;
    if (!zone_bits) {
        printk("<4>Bad logical zone size %ld\n", long(zone_size));
        goto fail;
    }
    sbi->s_log_zone_size = u32(zone_bits);
    sb->sb_magic = ISOFS_SUPER_MAGIC;
    sb->sb_flags |= SB_RDONLY;
    // A root past the volume would wrap its byte offset (the inode number) onto another record.
    if (!root_offset(desc, start, sbi->s_nzones, zone_bits, &sbi->s_firstdatazone)) goto fail;
    if (joliet_level) {
        if (!root_offset(sec + 156, start, sbi->s_nzones, zone_bits, &joliet_root)) goto fail;
    } else {
        joliet_root = sbi->s_firstdatazone;
    }
    // The last use of desc and sec is above, as both point into these buffers. Clearing the
    // pointers keeps a later jump to fail from releasing them twice.
    brelse(pri_bh);
    brelse(sec_bh);
    pri_bh = sec_bh = nullptr;
    // The scan used the block option, but from now on blocks and zones are the same size, and the
    // inode numbers are split by that size.
    if (zone_size != opt.blocksize) set_blocksize(dev, int(zone_size));
    sb->sb_blocksize = zone_size;
    sb->sb_blocksize_bits = u8(zone_bits);
    sb->sb_maxbytes = 0x7fffffff;

    sbi->s_nls_iocharset = nullptr;
    if (joliet_level && !opt.utf8) {
        sbi->s_nls_iocharset = load_nls(opt.iocharset ? opt.iocharset : "iso8859-1");
        if (!sbi->s_nls_iocharset) {
            // A character set the user asked for must load; only the built-in choice may fall back
            // to the default table.
            if (opt.iocharset) goto fail;
            sbi->s_nls_iocharset = load_nls_default();
        }
    }
    sbi->s_mapping = opt.map;
    sbi->s_rock_offset = -1;
    // 2 means not known yet: the "ER" entry turns it into 1 while the root inode is read.
    sbi->s_rock = opt.rock == 'y' ? 2 : 0;
    sbi->s_utf8 = opt.utf8;
    // cruft and unhide are letters here, and 'n' is non-zero too, so these options have to be
    // compared with 'y'.
    sbi->s_cruft = opt.cruft;
    sbi->s_unhide = opt.unhide;
    sbi->s_nocompress = opt.nocompress;
    sbi->s_mode = opt.mode & 0777;
    sbi->s_gid = gid_t(opt.gid);
    sbi->s_uid = uid_t(opt.uid);
    // Must be set before iget, which reads the inode through these operations and the options
    // stored above.
    sb->sb_op = &isofs_sops;

    root = iget(sb, sbi->s_firstdatazone);
    // Rock Ridge found on the primary root wins over Joliet. Otherwise Joliet turns Rock Ridge off
    // and moves to its own root, unless that is the one already read.
    if (sbi->s_rock == 1) {
        joliet_level = 0;
    } else if (joliet_level) {
        sbi->s_rock = 0;
        if (sbi->s_firstdatazone != joliet_root) {
            sbi->s_firstdatazone = joliet_root;
            printk("<7>ISOFS: changing to secondary root\n");
            // The first root's reference has to be dropped before the variable is reused.
            if (root) iput(root);
            root = iget(sb, sbi->s_firstdatazone);
        }
    }
    // Without a check option, Joliet names are compared without regard to case and other names
    // exactly.
    if (opt.check == 'u') opt.check = joliet_level ? 'r' : 's';
    sbi->s_joliet_level = joliet_level;

    if (!root) {
        printk("<4>isofs_read_super: get root inode failed\n");
        goto fail_root;
    }
    if (!root->i_ops || !S_ISDIR(root->i_mode)) {
        // A root that is no directory (a bad inode or a corrupt record) cannot be walked.
        printk("<4>isofs_read_super: root inode not initialized\n");
        goto fail_root;
    }
    sb->sb_root = d_alloc_root(root);
    if (!sb->sb_root) {
        printk("<4>isofs_read_super: get root inode failed\n");
        goto fail_root;
    }
    // Joliet with a relaxed check gives 2 + 1, the entry that ignores both case and trailing dots.
    sb->sb_root->d_ops = &isofs_dentry_ops[(joliet_level ? 2 : 0) + (opt.check == 'r' ? 1 : 0)];
    return sb;

fail_root:
    // The descriptor buffers are already released on this path; what remains is the root inode, if
    // there is one, and the character table.
    if (root) iput(root);
    if (sbi->s_nls_iocharset) unload_nls(sbi->s_nls_iocharset);
    sbi->s_nls_iocharset = nullptr;
    return nullptr;
fail:
    brelse(pri_bh);
    brelse(sec_bh);
    return nullptr;
}

extern "C" int isofs_statfs(super_block* sb, statfs* buf) {
    isofs_sb_info* sbi = ISOFS_SB(sb);
    buf->f_type = ISOFS_SUPER_MAGIC;
    buf->f_bsize = sb->sb_blocksize;
    // The mount sets both sizes from zone_bits, so the shift is zero and the count is the volume's
    // number of zones.
    buf->f_blocks = sbi->s_nzones << (sbi->s_log_zone_size - sb->sb_blocksize_bits);
    buf->f_bfree = 0;
    buf->f_bavail = 0;
    buf->f_files = sbi->s_ninodes;
    buf->f_ffree = 0;
    buf->f_namelen = 255;
    return 0;
}

// The table is loaded only for Joliet without utf8, so it may be null here.
extern "C" void isofs_put_super(super_block* sb) {
    isofs_sb_info* sbi = ISOFS_SB(sb);
    if (sbi->s_nls_iocharset) {
        unload_nls(sbi->s_nls_iocharset);
        sbi->s_nls_iocharset = nullptr;
    }
}

namespace {
file_system_type iso9660_fs_type = {
    .name = "iso9660",
    .fs_flags = FSTYPE_REQUIRES_DEV,
    .read_super = isofs_read_super,
};
}  // namespace

extern "C" int __init init_iso9660_fs() {
    // Runs before the registration, so no volume can be mounted until it has succeeded.
    int r = zisofs_init();
    if (r) return r;
    return register_filesystem(&iso9660_fs_type);
}

// Undoes the setup in reverse order: no new mount can start by the time zisofs is taken down.
extern "C" void exit_iso9660_fs() {
    unregister_filesystem(&iso9660_fs_type);
    zisofs_cleanup();
}
