// cramfs: listing and looking up directories, whose data is a run of records each followed by
// its padded name.
#include <tavek/cramfs_fs.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/string.h>

namespace {

struct entry {
    cramfs_inode ci;
    u32 stored;   // name bytes in the image, padding included
    int namelen;  // without the padding
    char name[CRAMFS_MAXNAME + 4];
};

// The entry at pos of dir, copied out under the read lock so that no pointer into a window
// outlives it. -EIO for an entry that leaves the directory or the image, or has no name.
int read_entry(inode* dir, u32 pos, entry* e) {
    super_block* sb = dir->i_sb;
    u32 base = cramfs_offset(dir);
    u32 size = u32(dir->i_size);
    if (!base || pos > size || size - pos < 12 || !cramfs_in_image(sb, base, size)) return -EIO;
    cramfs_lock();
    const void* p = cramfs_read(sb, base + pos, 12 + 256);
    if (p) {
        e->ci = cramfs_unpack(p);
        e->stored = e->ci.namelen << 2;
        memcpy(e->name, static_cast<const char*>(p) + 12, e->stored);
    }
    cramfs_unlock();
    if (!p || e->stored > size - pos - 12) return -EIO;
    int n = int(e->stored);
    while (n && !e->name[n - 1]) --n;
    if (!n) return -EIO;
    e->namelen = n;
    e->name[n] = 0;
    return 0;
}

u32 entry_ino(const cramfs_inode& ci) { return ci.offset ? ci.offset << 2 : 1; }

}  // namespace

extern "C" int cramfs_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    u32 pos = u32(f->f_pos);
    if (pos >= dir->i_size) return 0;
    if (pos & 3) return -EINVAL;
    entry e;
    while (pos < dir->i_size) {
        int err = read_entry(dir, pos, &e);
        if (err) return err;
        if (fill(buffer, e.name, e.namelen, pos, entry_ino(e.ci), e.ci.mode >> 12)) return 0;
        pos += 12 + e.stored;
        f->f_pos = pos;
    }
    return 0;
}

extern "C" dentry* cramfs_lookup(inode* dir, dentry* d) {
    const char* sought = reinterpret_cast<const char*>(d->d_name.name);
    u32 len = d->d_name.len;
    bool sorted = cramfs_sb(dir->i_sb)->flags & CRAMFS_FLAG_SORTED_DIRS;
    entry e;
    for (u32 pos = 0; pos < dir->i_size; pos += 12 + e.stored) {
        int err = read_entry(dir, pos, &e);
        if (err) return ERR_PTR<dentry>(err);
        if (sorted && len && int(u8(sought[0])) < int(s8(e.name[0]))) break;
        if (((len + 3) & ~3u) != e.stored) continue;
        if (u32(e.namelen) != len) continue;
        int c = memcmp(sought, e.name, len);
        if (c > 0) continue;
        if (c < 0) {
            if (sorted) break;
            continue;
        }
        inode* i = get_cramfs_inode(dir->i_sb, &e.ci);
        if (!i) return ERR_PTR<dentry>(-ENOMEM);
        d_add(d, i);
        return nullptr;
    }
    d_add(d, nullptr);
    return nullptr;
}

constexpr file_operations cramfs_dir_operations = {
    .read = generic_read_dir,
    .readdir = cramfs_readdir,
};

constexpr inode_operations cramfs_dir_inode_operations = {
    .lookup = cramfs_lookup,
};
