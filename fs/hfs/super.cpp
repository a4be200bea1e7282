// Mounting an HFS volume: the mount options, the super-block operations, statfs and the
// registration of the type.
#include "hfs.h"
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/kdev_t.h>
#include <tavek/statfs.h>
#include <tavek/sched.h>
#include <tavek/fs_struct.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/time.h>
#include <tavek/init.h>
#include <tavek/errno.h>

namespace {

// The casts to u8 keep a character above 0x7f from spreading its sign into the higher bytes. The
// first character lands in the top byte, so "TEXT" gives 0x54455854. Four characters are read
// without looking for an end, so the caller checks the length.
u32 fourcc(const char* v) { return u32(u8(v[0])) << 24 | u32(u8(v[1])) << 16 | u32(u8(v[2])) << 8 | u8(v[3]); }

// The whole value has to be a number: a missing or empty value fails, and so does "12x", where end
// stops at the x. Base 0 takes the base from the prefix, so "0x10" gives 16 and "010" gives 8.
bool number(const char* v, unsigned base, unsigned long* out) {
    if (!v || !*v) return false;
    char* end;
    *out = simple_strtoul(v, &end, base);
    return !*end;
}

// The first letter of a value that is one of the letters or one of the words.
bool choice(const char* v, const char* letters, const char* const* words, char* out) {
    // An empty value has to stop here, because v[1] below would lie past its end.
    if (!v || !*v) return false;
    // A single letter must be in letters and anything longer must equal a whole word: "c" and
    // "cap" both give 'c', while "ca" fails.
    if (!v[1] && strchr(letters, v[0])) {
        *out = v[0];
        return true;
    }
    for (int k = 0; words[k]; k++)
        if (!strcmp(v, words[k])) {
            *out = words[k][0];
            return true;
        }
    return false;
}

// The first letter of a word is the code that gets stored, so a new word also needs its letter in
// the string passed to choice. The null ends the walk.
constexpr const char* name_words[] = {"netatalk", "trivial", "alpha", "latin", "7bit", "8bit", "cap", nullptr};
constexpr const char* fork_words[] = {"netatalk", "single", "double", "cap", nullptr};
constexpr const char* case_words[] = {"lower", "asis", nullptr};
constexpr const char* conv_words[] = {"binary", "text", "auto", nullptr};

// Takes one key and its value, already cut apart; value is null when the item had no '='. names
// and fork go back as letters, since the hooks they select depend on the complete list. An unknown
// key or a bad value fails the whole parse.
bool parse_one(hfs_sb_info* s, char* key, char* value, char* names, char* fork, int* part) {
    unsigned long n;
    char c;
    if (!strcmp(key, "version")) {
        if (!number(value, 0, &n)) return false;
        s->s_version = int(n);
    } else if (!strcmp(key, "uid")) {
        if (!number(value, 0, &n)) return false;
        s->s_uid = uid_t(n);
    } else if (!strcmp(key, "gid")) {
        if (!number(value, 0, &n)) return false;
        s->s_gid = gid_t(n);
    } else if (!strcmp(key, "umask")) {
        // The base is fixed at 8, so "22" and "022" both give 18.
        if (!number(value, 8, &n)) return false;
        s->s_umask = u16(n);
    } else if (!strcmp(key, "part")) {
        if (!number(value, 0, &n)) return false;
        *part = int(n);
    } else if (!strcmp(key, "type") || !strcmp(key, "creator")) {
        if (!value || strlen(value) != 4) return false;
        (key[0] == 't' ? s->s_type : s->s_creator) = fourcc(value);
    } else if (!strcmp(key, "quiet")) {
        // A flag refuses even an empty value: "quiet=" arrives with a non-null pointer.
        if (value) return false;
        s->s_quiet = 1;
    } else if (!strcmp(key, "afpd")) {
        if (value) return false;
        s->s_afpd = 1;
    } else if (!strcmp(key, "names")) {
        if (!choice(value, "ntal78c", name_words, names)) return false;
    } else if (!strcmp(key, "fork")) {
        if (!choice(value, "nsdc", fork_words, fork)) return false;
    } else if (!strcmp(key, "case")) {
        if (!choice(value, "la", case_words, &c)) return false;
        s->s_lowercase = c == 'l';
    } else if (!strcmp(key, "conv")) {
        if (!choice(value, "bta", conv_words, &c)) return false;
        s->s_conv = c;
    } else {
        return false;
    }
    return true;
}

// Sets the defaults first and lets the items override them, so the last of two equal keys wins. A
// null or empty string is valid. In "quiet,,afpd" the gap reaches parse_one as an empty key and
// fails, while a trailing comma just ends the loop.
bool hfs_parse_options(char* options, hfs_sb_info* s, int* part) {
    s->s_uid = current->uid;
    s->s_gid = current->gid;
    s->s_umask = u16(current->fs ? current->fs->umask : 022);
    s->s_type = s->s_creator = fourcc("????");
    s->s_conv = 'b';
    char names = 0, fork = 0;
    for (char* item = options; item && *item;) {
        // The comma is cut before the search for '=', which keeps that search inside the current
        // item.
        char* comma = strchr(item, ',');
        if (comma) *comma = 0;
        char* equals = strchr(item, '=');
        if (equals) *equals = 0;
        bool ok = parse_one(s, item, equals ? equals + 1 : nullptr, &names, &fork, part);
        // Both marks are put back before the result is tested, so the caller's string is whole
        // again after a failure too.
        if (equals) *equals = '=';
        if (comma) *comma = ',';
        if (!ok) return false;
        item = comma ? comma + 1 : nullptr;
    }
    // afpd changes only the default here: "afpd,fork=cap" still selects 'c'.
    if (!fork) fork = s->s_afpd ? 'n' : 'c';
    switch (fork) {
    case 'c':
        s->s_ifill = hfs_cap_ifill;
        s->s_reserved1 = hfs_cap_reserved1;
        s->s_reserved2 = hfs_cap_reserved2;
        break;
    case 'd':
        s->s_ifill = hfs_dbl_ifill;
        s->s_reserved1 = hfs_dbl_reserved1;
        s->s_reserved2 = hfs_dbl_reserved2;
        break;
    case 'n':
        s->s_ifill = hfs_nat_ifill;
        s->s_reserved1 = hfs_nat_reserved1;
        s->s_reserved2 = hfs_nat_reserved2;
        break;
    default:
        // parse_one accepts 's', so "fork=single" gets as far as this and then fails the mount.
        printk("<4>hfs_fs: AppleSingle not yet implemented.\n");
        return false;
    }
    s->s_fork = fork;
    // Without a names option the name rules follow the fork layout: "fork=double" alone passes 'd'
    // to both lookups, a letter the names option itself cannot produce.
    char rule = names ? names : fork;
    s->s_nameout = hfs_nameout_rule(rule);
    s->s_namein = hfs_namein_rule(rule);
    return true;
}

void hfs_write_super(super_block* sb) {
    // A read-only mount commits nothing, yet its dirty mark is still cleared below.
    if (sb->sb_magic == HFS_SUPER_MAGIC && !(sb->sb_flags & SB_RDONLY)) hfs_mdb_commit(HFS_SB(sb)->s_mdb, 0);
    sb->sb_dirt = 0;
}

void hfs_put_super(super_block* sb) {
    hfs_mdb* mdb = HFS_SB(sb)->s_mdb;
    int ro = (sb->sb_flags & SB_RDONLY) ? 1 : 0;
    if (!ro) {
        // The commit needs the mdb that hfs_mdb_put gives up, and the block size changes only
        // after that, once the volume is done with its 512-byte buffers.
        hfs_mdb_commit(mdb, 0);
        sb->sb_dirt = 0;
    }
    hfs_mdb_put(mdb, ro);
    set_blocksize(sb->sb_dev, 1024);
}

const super_operations hfs_super_operations = {
    .read_inode = hfs_read_inode,
    .put_inode = hfs_put_inode,
    .put_super = hfs_put_super,
    .write_super = hfs_write_super,
    .statfs = hfs_statfs,
};

// Every sector the volume may write lies in its partition: a volume that claims more would
// write over its neighbours. An alternate copy found past the partition is not the volume's.
bool inside_partition(hfs_mdb* mdb, u32 part_start, u32 part_size) {
    // The sum is taken in 64 bits so that a large start and size cannot wrap. With start 100 and
    // size 1000 the end is 1100: from fs_start 110, 490 blocks of 2 sectors stop at 1090 and pass,
    // while 500 reach 1110 and fail.
    u64 end = u64(part_start) + part_size;
    if (mdb->buf->b_block >= end || u64(mdb->fs_start) + u64(mdb->fs_ablocks) * mdb->alloc_blksz > end) return false;
    for (buffer_head* bh : mdb->bitmap)
        if (bh && bh->b_block >= end) return false;
    if (mdb->alt_buf && mdb->alt_buf->b_block >= end) {
        brelse(mdb->alt_buf);
        // Clearing the pointer keeps later code from using the released buffer; the mount itself
        // goes on.
        mdb->alt_buf = nullptr;
    }
    return true;
}

// Failures before the block size changes return null at once. Later ones go through bail, and each
// first puts the mdb if it has been obtained.
super_block* hfs_read_super(super_block* sb, void* data, int silent) {
    hfs_sb_info* s = HFS_SB(sb);
    memset(s, 0, sizeof *s);
    s->magic = 0x4822;
    int part = 0;
    if (!hfs_parse_options(static_cast<char*>(data), s, &part)) {
        printk("<4>hfs_fs: unable to parse mount options.\n");
        return nullptr;
    }
    dev_t dev = sb->sb_dev;
    // A device whose sectors are larger cannot hold an HFS volume of 512-byte blocks.
    if (set_blocksize(dev, HFS_SECTOR_SIZE) < 0) {
        if (!silent) printk("<4>VFS: Can't find a HFS filesystem on dev %s.\n", kdevname(dev));
        return nullptr;
    }
    sb->sb_blocksize = HFS_SECTOR_SIZE;
    sb->sb_blocksize_bits = 9;
    u32 part_size, part_start;
    hfs_mdb* mdb = nullptr;
    if (hfs_part_find(sb, part, silent, &part_size, &part_start)) goto bail;
    mdb = hfs_mdb_get(sb, (sb->sb_flags & SB_RDONLY) ? 1 : 0, part_start);
    if (!mdb) {
        if (!silent) printk("<4>VFS: Can't find a HFS filesystem on dev %s.\n", kdevname(dev));
        goto bail;
    }
    s->s_mdb = mdb;
    // A part_size of zero gives no bound to check against, so the test is skipped.
    if (part_size && !inside_partition(mdb, part_start, part_size)) {
        printk("<4>hfs_fs: the volume runs past the end of its partition.\n");
        hfs_mdb_put(mdb, (sb->sb_flags & SB_RDONLY) ? 1 : 0);
        goto bail;
    }
    // Numbers below 16 are the volume's own (the root is 2): handing one to a new file would
    // give it the inode of the root or of a tree.
    if (mdb->next_id < 16) {
        printk("<4>hfs_fs: next file number %u is reserved.\n", unsigned(mdb->next_id));
        hfs_mdb_put(mdb, (sb->sb_flags & SB_RDONLY) ? 1 : 0);
        goto bail;
    }
    // Either of the top two bits means a number of 0x40000000 or more.
    if (mdb->next_id & 0xc0000000) {
        printk("<4>hfs_fs: too many files.\n");
        hfs_mdb_put(mdb, (sb->sb_flags & SB_RDONLY) ? 1 : 0);
        goto bail;
    }
    sb->sb_magic = HFS_SUPER_MAGIC;
    sb->sb_op = &hfs_super_operations;
    sb->sb_maxbytes = 0x7fffffff;
    {
        // The inner block ends before bail because a goto may not jump into the scope of
        // initialised variables.
        hfs_name vname;
        // The first byte of vname is its length. Holding it to 27 bounds the copy: a stored 40
        // copies 27 bytes.
        vname.Len = mdb->vname[0] > 27 ? 27 : mdb->vname[0];
        memcpy(vname.Name, mdb->vname + 1, vname.Len);
        hfs_cat_key key;
        hfs_cat_build_key(HFS_ROOT_PARENT, &vname, &key);
        hfs_cat_entry* entry = hfs_cat_get(mdb, &key);
        inode* root = entry ? hfs_iget(entry, HFS_NORM, nullptr) : nullptr;
        sb->sb_root = root ? d_alloc_root(root) : nullptr;
        if (!sb->sb_root) {
            printk("<4>hfs_fs: get root inode failed.\n");
            // d_alloc_root takes over the inode's reference when it succeeds, so only a failure
            // has one to give back.
            if (root) iput(root);
            hfs_mdb_put(mdb, (sb->sb_flags & SB_RDONLY) ? 1 : 0);
            goto bail;
        }
        HFS_I(root)->entry->sys_entry[HFS_NORM] = sb->sb_root;
        sb->sb_root->d_ops = &hfs_dentry_operations;
    }
    return sb;
bail:
    set_blocksize(dev, 1024);
    return nullptr;
}

file_system_type hfs_fs_type = {
    .name = "hfs",
    .fs_flags = FSTYPE_REQUIRES_DEV,
    .read_super = hfs_read_super,
};

}  // namespace

// Local time is stored, so the zone is subtracted: 300 minutes west takes off 18000 seconds. The
// sum is modulo 2^32, which lets a negative offset, east of Greenwich, add instead.
u32 hfs_u_to_mtime(time_t t) { return u32(t) - u32(60 * sys_tz.tz_minuteswest) + HFS_DATE_OFFSET; }
// Undoes hfs_u_to_mtime step by step; the two agree only while sys_tz stays the same.
time_t hfs_m_to_utime(u32 d) { return time_t(u32(d - HFS_DATE_OFFSET) + u32(60 * sys_tz.tz_minuteswest)); }
u32 hfs_time() { return hfs_u_to_mtime(xtime.tv_sec); }

extern "C" int hfs_statfs(super_block* sb, statfs* buf) {
    hfs_mdb* mdb = HFS_SB(sb)->s_mdb;
    buf->f_type = HFS_SUPER_MAGIC;
    buf->f_bsize = HFS_SECTOR_SIZE;
    // alloc_blksz counts sectors, so the product is in units of f_bsize: 1000 allocation blocks of
    // 8 sectors give 8000.
    buf->f_blocks = u32(mdb->fs_ablocks) * mdb->alloc_blksz;
    buf->f_bfree = u32(mdb->free_ablocks) * mdb->alloc_blksz;
    buf->f_bavail = buf->f_bfree;
    buf->f_files = mdb->fs_ablocks;
    buf->f_ffree = mdb->free_ablocks;
    buf->f_namelen = HFS_NAMELEN;
    return 0;
}

extern "C" int __init hfs_boot_init() {
    // The catalogue is set up before registration, because a mount may follow at once and
    // hfs_read_super looks up the root in it.
    hfs_cat_init();
    return register_filesystem(&hfs_fs_type);
}

extern "C" void hfs_exit() {
    hfs_cat_free();
    unregister_filesystem(&hfs_fs_type);
}
