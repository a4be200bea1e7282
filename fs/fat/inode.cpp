// FAT inodes: made from directory entries and found again by the entry's place on disk,
// written back into the entry, attribute changes, deletion, and file handles.
#include <tavek/msdos_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/dcache.h>
#include <tavek/attr.h>
#include <tavek/file_table.h>
#include <tavek/time.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>
#include <tavek/errno.h>

namespace {

// Keeps one inode per directory entry by hashing attached inodes under the entry's place on disk.
// fat_build_inode looks there first and otherwise fills a new inode from the entry;
// fat_write_inode uses the same key to find the entry again and store changes. A key of 0 means
// the inode has no entry to write to. Renumbered inodes can also be found by this key when a file
// handle is resolved.
constexpr int FAT_HASH_SIZE = 256;
list_link fat_inode_hash[FAT_HASH_SIZE];

// Folds the key and the superblock address into one of 256 chains: a combined value of 0x12345
// gives 0x12345 + 0x123 + 0x1 = 0x12469, hence chain 0x69. Different keys and volumes can share a
// chain, so a lookup must compare both.
list_link* hash_chain(super_block* sb, u32 key) {
    u32 x = key | u32(reinterpret_cast<unsigned long>(sb));
    u32 h = x + (x >> 8) + (x >> 16);
    return &fat_inode_hash[h & (FAT_HASH_SIZE - 1)];
}

void fill_from_entry(inode* i, fat_dir_entry* de) {
    super_block* sb = i->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    fat_inode_info* fi = FAT_I(i);
    // fat_attach unlinks before it links, so the link has to be valid even for an inode not yet
    // attached.
    list_init(&fi->hash_link);
    fi->entry_key = 0;
    fi->owner_inode = i;
    i->i_uid = v->options.uid;
    i->i_gid = v->options.gid;
    i->i_version = ++event;
    i->i_generation = u32(xtime.tv_sec);
    u32 cluster_bytes = u32(1) << v->cluster_shift;
    // Set before the directory branch, because fat_count_subdirs reads the start cluster from the
    // inode.
    fi->start_cluster = fi->disk_start_cluster = fat_entry_cluster(sb, de);
    if ((de->attributes & ATTR_DIR) && de->base_name[0] != DELETED_FLAG && de->base_name[0]) {
        // The lowest bit of the generation is 0 for a directory and 1 for anything else, so a
        // handle to one kind does not match an inode of the other.
        i->i_generation &= ~1u;
        i->i_mode = u16(S_IFDIR | ((de->attributes & ATTR_RO ? 0555 : 0777) & ~v->options.umask));
        i->i_ops = v->dir_inode_ops;
        i->i_fops = &fat_dir_operations;
        i->i_nlink = u16(fat_count_subdirs(i));
        // Directory entries carry a size of 0, so the size comes from the chain: 3 clusters of
        // 4096 bytes give 12288.
        int clusters = fat_chain_length(sb, fi->start_cluster, i->i_ino);
        if (clusters < 0) {
            make_bad_inode(i);
            return;
        }
        i->i_size = s64(clusters) * cluster_bytes;
    } else {
        i->i_generation |= 1;
        u32 mode = 0777;
        // memcmp is nonzero on a difference, so with showexec set the execute bits go from files
        // whose extension is none of the three.
        if (v->options.showexec && memcmp(de->extension, "EXE", 3) && memcmp(de->extension, "COM", 3) &&
            memcmp(de->extension, "BAT", 3))
            mode = 0666;
        mode &= ~v->options.umask;
        if (de->attributes & ATTR_RO) mode &= 0555;
        i->i_mode = u16(S_IFREG | mode);
        i->i_size = le32_to_cpu(de->file_size);
        i->i_ops = &fat_file_inode_operations;
        i->i_fops = &fat_file_operations;
        i->i_mapping->a_ops = &fat_aops;
    }
    fi->allocated_size = u32(i->i_size);
    if ((de->attributes & ATTR_SYS) && v->options.sys_immutable) i->i_flags |= INODE_FLAG_IMMUTABLE;
    // The read-only and directory bits are left out of the mask; fat_write_inode derives them from
    // the mode instead.
    fi->kept_attributes = de->attributes & 0x2e;
    i->i_blksize = cluster_bytes;
    // Counts whole clusters in 512-byte units: 5000 bytes in 4096-byte clusters give 16.
    // fat_append_cluster relies on this to check its position in the chain.
    i->i_blocks = u32((u64(i->i_size) + cluster_bytes - 1) / cluster_bytes) * (cluster_bytes / 512);
    i->i_mtime = i->i_atime = fat_dos_to_unix_time(le16_to_cpu(de->write_time), le16_to_cpu(de->write_date));
    i->i_ctime = v->options.long_names
                     ? fat_dos_to_unix_time(le16_to_cpu(de->create_time), le16_to_cpu(de->create_date))
                     : i->i_mtime;
    fi->create_time_fine = de->create_time_fine;
}

}  // namespace

// Must run before any lookup or attach, since an empty chain is one that points to itself, not one
// of zeros.
extern "C" void fat_hash_init() {
    for (auto& chain : fat_inode_hash) list_init(&chain);
}

// Also moves an inode that is already attached: it leaves its old chain and joins the one for the
// new key, where later writes will go.
extern "C" void fat_attach(inode* i, u32 key) {
    FAT_I(i)->entry_key = key;
    list_del(&FAT_I(i)->hash_link);
    list_add(&FAT_I(i)->hash_link, hash_chain(i->i_sb, key));
}

extern "C" void fat_detach(inode* i) {
    // With the key at 0, fat_write_inode leaves the disk alone, so an entry given up is not
    // written again.
    FAT_I(i)->entry_key = 0;
    list_del(&FAT_I(i)->hash_link);
}

extern "C" inode* fat_find_inode(super_block* sb, u32 key) {
    list_link* chain = hash_chain(sb, key);
    for (list_link* l = chain->next; l != chain; l = l->next) {
        fat_inode_info* fi = list_entry(l, fat_inode_info, hash_link);
        inode* i = fi->owner_inode;
        if (i->i_sb != sb || fi->entry_key != key) continue;
        // igrab can refuse an inode that is being torn down, and the search then goes on. The
        // inode returned carries a reference that the caller must drop.
        if (inode* found = igrab(i)) return found;
    }
    return nullptr;
}

extern "C" inode* fat_build_inode(super_block* sb, fat_dir_entry* de, u32 key, int* error) {
    *error = 0;
    // An inode already in use for this entry is shared; a second one would hold its own size and
    // start cluster and overwrite the first one's changes.
    if (inode* found = fat_find_inode(sb, key)) return found;
    inode* i = get_empty_inode();
    if (!i) {
        *error = -ENOMEM;
        return nullptr;
    }
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_blkbits = sb->sb_blocksize_bits;
    // The entry has no inode number of its own, so an unused one above the root's is taken. It
    // need not be the same the next time the entry is loaded.
    i->i_ino = iunique(sb, MSDOS_ROOT_INO);
    fill_from_entry(i, de);
    if (!is_bad_inode(i)) fat_attach(i, key);
    insert_inode_hash(i);
    return i;
}

extern "C" void fat_write_inode(inode* i, int) {
    super_block* sb = i->i_sb;
    fat_volume_info* v = FAT_SB(sb);
    fat_inode_info* fi = FAT_I(i);
    // A volume found damaged was made read-only to keep it as it is.
    if (sb->sb_flags & SB_RDONLY) return;
    for (;;) {
        u32 key = fi->entry_key;
        if (i->i_ino == MSDOS_ROOT_INO || !key) return;
        // The key splits into sector and index: with 16 entries per sector, key 1605 means entry 5
        // of sector 100.
        buffer_head* bh = fat_read_block(sb, key >> v->entries_per_sector_shift);
        if (!bh) {
            printk("dev = %s, ino = %d\n", kdevname(i->i_dev), int(key));
            fat_volume_panic(sb, "msdos_write_inode: unable to read i-node block");
            return;
        }
        // Reading the block can sleep, and the inode may meanwhile have been attached to another
        // entry. Writing with the old key would then overwrite a place it no longer owns, so the
        // loop starts again.
        if (key != fi->entry_key) {
            fat_brelse(sb, bh);
            continue;
        }
        fat_dir_entry* de = reinterpret_cast<fat_dir_entry*>(bh->b_data) + (key & (v->entries_per_sector - 1));
        if (S_ISDIR(i->i_mode)) {
            de->attributes = ATTR_DIR;
            de->file_size = 0;
        } else {
            de->attributes = 0;
            de->file_size = cpu_to_le32(u32(i->i_size));
        }
        // FAT has a single read-only bit, set here only when nobody has write permission.
        if (!(i->i_mode & 0222)) de->attributes |= ATTR_RO;
        de->attributes |= u8(fi->kept_attributes);
        fat_set_entry_cluster(de, fi->disk_start_cluster);
        u16 t, d;
        fat_date_unix2dos(i->i_mtime, &t, &d);
        de->write_time = cpu_to_le16(t);
        de->write_date = cpu_to_le16(d);
        if (v->options.long_names) {
            fat_date_unix2dos(i->i_ctime, &t, &d);
            de->create_time = cpu_to_le16(t);
            de->create_date = cpu_to_le16(d);
            de->create_time_fine = fi->create_time_fine;
        }
        fat_mark_buffer_dirty(sb, bh);
        fat_brelse(sb, bh);
        return;
    }
}

extern "C" void fat_delete_inode(inode* i) {
    if (!is_bad_inode(i)) {
        // A size of 0 makes fat_truncate keep no clusters, so the whole chain is released before
        // the inode is cleared. A bad inode is skipped because its chain could not be followed.
        i->i_size = 0;
        fat_truncate(i);
    }
    clear_inode(i);
}

extern "C" void fat_clear_inode(inode* i) {
    if (is_bad_inode(i)) return;
    fat_cache_forget_inode(i);
    list_del(&FAT_I(i)->hash_link);
}

extern "C" int fat_notify_change(dentry* d, inode_attr_change* change) {
    inode* i = d->d_inode;
    fat_volume_info* v = FAT_SB(i->i_sb);
    // Growing a file by attribute change is refused before the quiet option is looked at, so this
    // error is reported even then.
    if ((change->ac_valid & CHG_SIZE) && change->ac_size > i->i_size) return -EPERM;
    int error = inode_change_ok(i, change);
    if (!error) {
        if (((change->ac_valid & CHG_UID) && change->ac_uid != v->options.uid) ||
            ((change->ac_valid & CHG_GID) && change->ac_gid != v->options.gid) ||
            ((change->ac_valid & CHG_MODE) && (change->ac_mode & ~(S_IFREG | S_IFDIR | 0777))))
            error = -EPERM;
    }
    // With quiet set, a refused change reports success but is not applied.
    if (error) return v->options.quiet ? 0 : error;
    error = inode_setattr(i, change);
    if (error) return error;
    if (S_ISDIR(i->i_mode)) i->i_mode |= 0111;
    // The owner's bits are copied to group and others, then cut by the umask, with owner read
    // always added first. Mode 0640 with umask 022 gives owner 0600, spread to 0666, and ends as
    // 0644.
    u32 owner = ((i->i_mode & ~v->options.umask) | 0400) & 0700;
    i->i_mode = u16((i->i_mode & ~0777u) | ((owner | (owner >> 3) | (owner >> 6)) & ~v->options.umask));
    return 0;
}

extern "C" dentry* fat_handle_to_dentry(super_block* sb, u32* fh, int len, int fhtype, int parent) {
    if (u32(fhtype) != FAT_HANDLE_TYPE || len < 5 || parent) return ERR_PTR<dentry>(-ESTALE);
    inode* i = nullptr;
    // The number works while the inode stays in memory, and the generation shows whether it is
    // still the same one. Otherwise the entry key in fh[2] is tried.
    if (inode* by_number = iget(sb, fh[0])) {
        if (is_bad_inode(by_number) || by_number->i_generation != fh[1]) iput(by_number);
        else i = by_number;
    }
    if (!i) i = fat_find_inode(sb, fh[2]);
    if (!i) return ERR_PTR<dentry>(-ESTALE);
    // The place on disk may since hold another file, so the start cluster must match as well. A
    // file whose first cluster has changed since the handle was made is refused too.
    if (FAT_I(i)->disk_start_cluster != fh[3]) {
        iput(i);
        return ERR_PTR<dentry>(-ESTALE);
    }
    dentry* d = d_find_alias(i);
    if (d) {
        // The dentry found has its own hold on the inode, so the extra reference is dropped.
        // d_alloc_root below takes the reference over instead, and it is dropped here only if that
        // fails.
        iput(i);
        d->d_cache_flags |= DENTRY_REFERENCED;
        return d;
    }
    d = d_alloc_root(i);
    if (!d) {
        iput(i);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    d->d_ops = sb->sb_root->d_ops;
    d->d_fs_flags |= 0x4;
    return d;
}

// Fills five words: inode number, generation, entry key, start cluster and the parent's start
// cluster. With less room it returns 255, meaning no handle, and leaves fh untouched.
extern "C" int fat_dentry_to_handle(dentry* d, u32* fh, int* lenp, int) {
    if (*lenp < 5) return 255;
    inode* i = d->d_inode;
    fh[0] = i->i_ino;
    fh[1] = i->i_generation;
    fh[2] = FAT_I(i)->entry_key;
    fh[3] = FAT_I(i)->disk_start_cluster;
    fh[4] = FAT_I(d->d_parent->d_inode)->disk_start_cluster;
    *lenp = 5;
    return int(FAT_HANDLE_TYPE);
}

EXPORT_SYMBOL(fat_attach);
EXPORT_SYMBOL(fat_detach);
EXPORT_SYMBOL(fat_build_inode);
EXPORT_SYMBOL(fat_write_inode);
EXPORT_SYMBOL(fat_delete_inode);
EXPORT_SYMBOL(fat_clear_inode);
EXPORT_SYMBOL(fat_notify_change);
