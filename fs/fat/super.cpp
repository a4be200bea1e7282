// Mounting a FAT volume: the boot sector and its geometry, the FAT width, FSINFO, the mount
// options of the core, the code pages, the root inode, statistics and unmount.
#include <tavek/msdos_fs.h>
#include <tavek/nls.h>
#include <tavek/buffer_head.h>
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/attr.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/fs_struct.h>
#include <tavek/file_table.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/export.h>
#include <tavek/errno.h>

namespace {

u16 get16(const u8* b) { return u16(b[0] | b[1] << 8); }
u32 get32(const u8* b) { return b[0] | b[1] << 8 | b[2] << 16 | u32(b[3]) << 24; }

struct core_options {
    fat_options o;
    bool debug;
    int fat_width;
    char cvf_format[21];
    char cvf_options[101];
};

// A number that must be all of the value.
bool whole_number(const char* value, unsigned base, unsigned long* out) {
    if (!value || !*value) return false;
    char* end;
    *out = simple_strtoul(value, &end, base);
    return *end == 0;
}

bool parse_letter(const char* value, const char* const words[3], char* out) {
    for (int k = 0; k < 3; ++k) {
        if ((value[0] == words[k][0] && value[1] == 0) || !strcmp(value, words[k])) {
            *out = words[k][0];
            return true;
        }
    }
    return false;
}

void copy_limited(char* to, const char* from, size_t room) {
    strncpy(to, from, room - 1);
    to[room - 1] = 0;
}

// Handles one option; false fails the mount.
bool parse_one(char* key, char* value, core_options* c) {
    fat_options* o = &c->o;
    static const char* const check_words[3] = {"relaxed", "normal", "strict"};
    static const char* const conv_words[3] = {"binary", "text", "auto"};
    unsigned long n;
    if (!strcmp(key, "check")) {
        if (value && !parse_letter(value, check_words, &o->check)) return false;
    } else if (!strcmp(key, "conv")) {
        if (value && !parse_letter(value, conv_words, &o->conv)) return false;
    } else if (!strcmp(key, "dots")) {
        o->dotsOK = 1;
    } else if (!strcmp(key, "nodots")) {
        o->dotsOK = 0;
    } else if (!strcmp(key, "nocase")) {
        o->nocase = 1;
    } else if (!strcmp(key, "showexec")) {
        o->showexec = 1;
    } else if (!strcmp(key, "dotsOK")) {
        if (!value) return true;
        if (!strcmp(value, "yes")) o->dotsOK = 1;
        else if (!strcmp(value, "no")) o->dotsOK = 0;
        else return false;
    } else if (!strcmp(key, "uid")) {
        if (!whole_number(value, 0, &n)) return false;
        o->uid = uid_t(n);
    } else if (!strcmp(key, "gid")) {
        if (!whole_number(value, 0, &n)) return false;
        o->gid = gid_t(n);
    } else if (!strcmp(key, "umask")) {
        if (!whole_number(value, 8, &n)) return false;
        o->umask = u16(n & 0777);
    } else if (!strcmp(key, "debug")) {
        if (value) return false;
        c->debug = true;
    } else if (!strcmp(key, "fat")) {
        if (!whole_number(value, 0, &n) || (n != 12 && n != 16 && n != 32)) return false;
        c->fat_width = int(n);
    } else if (!strcmp(key, "quiet")) {
        if (value) return false;
        o->quiet = 1;
    } else if (!strcmp(key, "blocksize")) {
        printk("FAT: blocksize option is obsolete, not supported now\n");
    } else if (!strcmp(key, "sys_immutable")) {
        if (value) return false;
        o->sys_immutable = 1;
    } else if (!strcmp(key, "codepage")) {
        if (!value) return true;
        o->codepage = u16(simple_strtoul(value, nullptr, 0));
        printk("MSDOS FS: Using codepage %d\n", o->codepage);
    } else if (!strcmp(key, "iocharset")) {
        if (!value || !*value) return true;
        size_t len = strlen(value);
        char* copy = static_cast<char*>(kmalloc(len + 1, gfp_kernel));
        if (!copy) return false;
        memcpy(copy, value, len + 1);
        kfree(o->iocharset);
        o->iocharset = copy;
        printk("MSDOS FS: IO charset %s\n", copy);
    } else if (!strcmp(key, "cvf_format")) {
        if (!value) return false;
        copy_limited(c->cvf_format, value, sizeof c->cvf_format);
    } else if (!strcmp(key, "cvf_options")) {
        if (!value) return false;
        copy_limited(c->cvf_options, value, sizeof c->cvf_options);
    }
    return true;
}

bool parse_options(char* options, core_options* c) {
    if (!options) return true;
    char* item = options;
    while (item) {
        char* comma = strchr(item, ',');
        if (comma) *comma = 0;
        char* equals = strchr(item, '=');
        if (equals) *equals = 0;
        bool ok = *item ? parse_one(item, equals ? equals + 1 : nullptr, c) : true;
        if (equals) *equals = '=';
        if (comma) *comma = ',';
        if (!ok) return false;
        item = comma ? comma + 1 : nullptr;
    }
    return true;
}

int log2_of(u32 v) {
    int k = 0;
    while ((1u << k) < v) ++k;
    return k;
}

bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

void fill_root(super_block* sb, inode* root) {
    fat_volume_info* v = FAT_SB(sb);
    fat_inode_info* fi = FAT_I(root);
    list_init(&fi->hash_link);
    fi->entry_key = 0;
    fi->owner_inode = root;
    fi->kept_attributes = 0;
    fi->create_time_fine = 0;
    root->i_uid = v->options.uid;
    root->i_gid = v->options.gid;
    root->i_version = ++event;
    root->i_mode = u16((0777 & ~v->options.umask) | S_IFDIR);
    root->i_ops = v->dir_inode_ops;
    root->i_fops = &fat_dir_operations;
    u32 cluster_bytes = u32(1) << v->cluster_shift;
    if (v->fat_width == 32) {
        fi->start_cluster = fi->disk_start_cluster = v->root_first_cluster;
        int clusters = fat_chain_length(sb, v->root_first_cluster, root->i_ino);
        root->i_size = clusters > 0 ? s64(clusters) * cluster_bytes : 0;
    } else {
        fi->start_cluster = fi->disk_start_cluster = 0;
        root->i_size = s64(v->root_dir_entries) * 32;
    }
    root->i_blksize = cluster_bytes;
    root->i_blocks = u32((u64(root->i_size) + cluster_bytes - 1) / cluster_bytes) * (cluster_bytes / 512);
    fi->allocated_size = u32(root->i_size);
    root->i_mtime = root->i_atime = root->i_ctime = 0;
    root->i_nlink = u16(fat_count_subdirs(root) + 2);
}

}  // namespace

extern "C" super_block* fat_read_super(super_block* sb, void* data, int silent, const inode_operations* dir_ops) {
    fat_volume_info* v = FAT_SB(sb);
    bool long_names = v->options.long_names;
    memset(v, 0, sizeof *v);
    v->dir_inode_ops = dir_ops;
    sb->sb_maxbytes = 0x7fffffff;
    sb->sb_op = &fat_super_operations;
    dev_t dev = sb->sb_dev;
    u32 hard = u32(blk_hardsect_size(dev));
    if (!hard) hard = 512;

    core_options c;
    memset(&c, 0, sizeof c);
    c.o.uid = current->uid;
    c.o.gid = current->gid;
    c.o.umask = u16(current->fs->umask);
    c.o.check = 'n';
    c.o.conv = 'b';
    c.o.long_names = long_names;
    bool with_format = false;
    int slot = -1;
    u32 sector_size, total;
    u8 media = 0;
    u16 total16 = 0;
    u32 total32 = 0;
    u64 fat_entries;
    buffer_head* bh;
    const u8* b;
    if (!parse_options(static_cast<char*>(data), &c)) goto out_free;
    v->options = c.o;
    fat_cache_setup();

    set_blocksize(dev, int(hard));
    bh = bread(dev, 0, hard);
    if (!bh) {
        printk("FAT: unable to read boot sector\n");
        goto out_free;
    }
    b = reinterpret_cast<const u8*>(bh->b_data);
    sector_size = get16(b + 11);
    media = b[21];
    total16 = get16(b + 19);
    total32 = get32(b + 32);
    if (!power_of_two(sector_size)) {
        printk("FAT: bogus logical sector size %d\n", int(sector_size));
        brelse(bh);
        goto out_invalid;
    }
    v->sectors_per_cluster = b[13];
    if (!power_of_two(v->sectors_per_cluster)) {
        printk("FAT: bogus cluster size %d\n", int(v->sectors_per_cluster));
        brelse(bh);
        goto out_invalid;
    }
    if (sector_size < hard) {
        printk("FAT: logical sector size too small for device (logical sector size = %d)\n", int(sector_size));
        brelse(bh);
        goto out_invalid;
    }
    if (sector_size > 4096 || u64(sector_size) * v->sectors_per_cluster > 0x80000000u) {
        brelse(bh);
        goto out_invalid;
    }
    v->cluster_shift = u16(log2_of(sector_size * v->sectors_per_cluster));
    v->fat_count = b[16];
    v->first_fat_sector = get16(b + 14);
    if (!get16(b + 22) && get32(b + 36)) {
        v->sectors_per_fat = get32(b + 36);
        v->root_first_cluster = get32(b + 44);
        v->info_sector = get16(b + 48);
        if (!v->info_sector) v->info_sector = 1;
        u64 byte = u64(v->info_sector) * sector_size;
        u32 block = u32(byte / hard);
        buffer_head* ib = block ? bread(dev, block, hard) : bh;
        if (!ib) {
            printk("FAT: bread failed, FSINFO block (blocknr = %d)\n", int(block));
            brelse(bh);
            goto out_invalid;
        }
        const u8* fs = reinterpret_cast<const u8*>(ib->b_data) + byte % hard;
        u32 sig1 = get32(fs), sig2 = get32(fs + 484);
        // The second signature lies past the first hardware sector only when the device's
        // sectors are 512 bytes, and then the whole FSINFO sector is in this block.
        if (sig1 == 0x41615252 && sig2 == 0x61417272) {
            v->free_count = s32(get32(fs + 488));
        } else {
            v->free_count = -1;
            printk("FAT: Did not find valid FSINFO signature.\nFound signature1 0x%x signature2 0x%x sector=%ld.\n",
                   sig1, sig2, long(v->info_sector));
        }
        if (ib != bh) brelse(ib);
    } else {
        v->sectors_per_fat = get16(b + 22);
        v->root_first_cluster = 0;
        v->free_count = -1;
    }
    v->entries_per_sector = sector_size / 32;
    v->entries_per_sector_shift = u32(log2_of(v->entries_per_sector));
    {
        u64 root_sector = v->first_fat_sector + u64(v->fat_count) * v->sectors_per_fat;
        v->root_dir_entries = get16(b + 17);
        u64 data_sector = root_sector + u64(v->root_dir_entries) * 32 / sector_size;
        total = get16(b + 19) ? get16(b + 19) : get32(b + 32);
        bool fits = data_sector < total;
        v->root_dir_sector = u32(root_sector);
        v->first_data_sector = u32(data_sector);
        v->cluster_count = fits ? u32((total - data_sector) / v->sectors_per_cluster) : 0;
        if (get16(b + 22) == 0 && get32(b + 36)) v->fat_width = 32;
        else if (c.fat_width) v->fat_width = u8(c.fat_width);
        else v->fat_width = v->cluster_count <= 4084 ? 12 : 16;
        fat_entries = u64(v->sectors_per_fat) * sector_size * 8 / v->fat_width;
        // A data area that does not start before the volume's end, or no cluster at all,
        // leaves nothing to map.
        if (!v->fat_count || (v->root_dir_entries & (v->entries_per_sector - 1)) ||
            u64(v->cluster_count) + 2 > fat_entries + 3 || sector_size < 512 || !get16(b + 24) ||
            !get16(b + 26) || !fits || !v->cluster_count ||
            (v->fat_width == 32 && (v->root_first_cluster < 2 || v->root_first_cluster - 2 >= v->cluster_count))) {
            brelse(bh);
            goto out_invalid;
        }
    }
    brelse(bh);
    sb->sb_blocksize = sector_size;
    sb->sb_blocksize_bits = u8(log2_of(sector_size));
    set_blocksize(dev, int(sector_size));
    v->volume_format = &default_cvf;
    {
        int error = 0;
        if (strcmp(c.cvf_format, "none") != 0) {
            slot = cvf_detect_format(sb, c.cvf_format);
            if (slot >= 0) {
                with_format = true;
                cvf_format* f = cvf_format_in_slot(slot);
                if (f->mount && f->mount(sb, c.cvf_options)) error = 1;
            }
        }
        if (error || c.debug) {
            printk("[MS-DOS FS Rel. 12,FAT %d,check=%c,conv=%c,uid=%d,gid=%d,umask=%03o%s]\n", v->fat_width,
                   v->options.check, v->options.conv, int(v->options.uid), int(v->options.gid), v->options.umask,
                   !(v->sectors_per_cluster & 1) && !(v->first_data_sector & 1) ? ",bmap" : "");
            printk("[me=0x%x,cs=%d,#f=%d,fs=%d,fl=%ld,ds=%ld,de=%d,data=%ld,se=%u,ts=%u,ls=%d,rc=%ld,fc=%u]\n", media,
                   v->sectors_per_cluster, v->fat_count, v->first_fat_sector, long(v->sectors_per_fat),
                   long(v->root_dir_sector), v->root_dir_entries, long(v->first_data_sector), u32(total16), total32,
                   int(sector_size), long(v->root_first_cluster), u32(v->free_count));
            printk("hard sector size = %d\n", int(hard));
        }
        if (!with_format && u64(v->cluster_count) + 2 > fat_entries)
            v->cluster_count = fat_entries > 2 ? u32(fat_entries - 2) : 0;
        // Entries above 0xff6/0xfff6/0x0ffffff6 read as end of chain: a cluster with such a
        // number, once linked, would cut its chain there.
        u32 highest = v->fat_width == 32 ? 0x0ffffff6 : v->fat_width == 16 ? 0xfff6 : 0xff6;
        if (v->cluster_count > highest - 1) v->cluster_count = highest - 1;
        // An FSINFO count the volume cannot hold is no count at all.
        if (v->free_count != -1 && u32(v->free_count) > v->cluster_count) v->free_count = -1;
        // A FAT with no room for a single cluster leaves nothing to map, and the FAT32 root
        // must still be one of the clusters kept.
        if (error || !v->cluster_count ||
            (v->fat_width == 32 && v->root_first_cluster - 2 >= v->cluster_count))
            goto out_invalid;
    }
    sb->sb_magic = MSDOS_SUPER_MAGIC;
    sema_init(&v->table_lock, 1);
    v->alloc_cursor = 0;
    {
        char name[16];
        snprintf(name, sizeof name, "cp%d", v->options.codepage ? v->options.codepage : 437);
        v->name_codepage = load_nls(name);
        if (!v->name_codepage) {
            if (v->options.codepage) goto out_free;
            v->name_codepage = load_nls_default();
        }
        if (v->options.long_names) {
            v->io_charset = load_nls(v->options.iocharset ? v->options.iocharset : "iso8859-1");
            if (!v->io_charset && v->options.iocharset) {
                unload_nls(v->name_codepage);
                goto out_free;
            }
        }
        if (!v->io_charset) v->io_charset = load_nls_default();
    }
    {
        inode* root = get_empty_inode();
        if (!root) {
            unload_nls(v->io_charset);
            unload_nls(v->name_codepage);
            goto out_free;
        }
        root->i_sb = sb;
        root->i_dev = sb->sb_dev;
        root->i_blkbits = sb->sb_blocksize_bits;
        root->i_ino = MSDOS_ROOT_INO;
        fill_root(sb, root);
        insert_inode_hash(root);
        sb->sb_root = d_alloc_root(root);
        if (!sb->sb_root) {
            printk("FAT: get root inode failed\n");
            iput(root);
            unload_nls(v->io_charset);
            unload_nls(v->name_codepage);
            goto out_free;
        }
    }
    if (with_format) {
        v->volume_format = cvf_format_in_slot(slot);
        inc_cvf_format_use_count_by_version(v->volume_format->version_id);
    }
    return sb;

out_invalid:
    if (!silent) printk("VFS: Can't find a valid FAT filesystem on dev %s.\n", kdevname(dev));
out_free:
    if (c.o.iocharset) {
        printk("FAT: freeing iocharset=%s\n", c.o.iocharset);
        kfree(c.o.iocharset);
    }
    v->options.iocharset = nullptr;
    if (v->format_private) {
        kfree(v->format_private);
        v->format_private = nullptr;
    }
    v->volume_format = nullptr;
    return nullptr;
}

extern "C" int fat_statfs(super_block* sb, statfs* buf) {
    fat_volume_info* v = FAT_SB(sb);
    if (v->volume_format && v->volume_format->statfs) return v->volume_format->statfs(sb, buf, sizeof *buf);
    fat_table_lock(sb);
    if (v->free_count == -1) {
        s32 free = 0;
        for (u32 n = 2; n < v->cluster_count + 2; ++n)
            if (fat_access(sb, int(n), -1) == 0) ++free;
        v->free_count = free;
    }
    s32 free = v->free_count;
    fat_table_unlock(sb);
    buf->f_type = sb->sb_magic;
    buf->f_bsize = u32(1) << v->cluster_shift;
    buf->f_blocks = v->cluster_count;
    buf->f_bfree = u32(free);
    buf->f_bavail = u32(free);
    buf->f_namelen = v->options.long_names ? 260 : 12;
    return 0;
}

extern "C" void fat_put_super(super_block* sb) {
    fat_volume_info* v = FAT_SB(sb);
    if (v->volume_format && v->volume_format->version_id) {
        dec_cvf_format_use_count_by_version(v->volume_format->version_id);
        if (v->volume_format->unmount) v->volume_format->unmount(sb);
    }
    if (v->fat_width == 32) fat_clusters_flush(sb);
    fat_cache_forget_device(sb->sb_dev);
    set_blocksize(sb->sb_dev, 1024);
    unload_nls(v->name_codepage);
    v->name_codepage = nullptr;
    v->options.codepage = 0;
    unload_nls(v->io_charset);
    v->io_charset = nullptr;
    kfree(v->options.iocharset);
    v->options.iocharset = nullptr;
}

extern "C" constinit const super_operations fat_super_operations = {
    .read_inode = make_bad_inode,
    .write_inode = fat_write_inode,
    .delete_inode = fat_delete_inode,
    .put_super = fat_put_super,
    .statfs = fat_statfs,
    .clear_inode = fat_clear_inode,
    .fh_to_dentry = fat_handle_to_dentry,
    .dentry_to_fh = fat_dentry_to_handle,
};

extern "C" int __init fat_boot_init() {
    fat_hash_init();
    return 0;
}

EXPORT_SYMBOL(fat_read_super);
EXPORT_SYMBOL(fat_put_super);
