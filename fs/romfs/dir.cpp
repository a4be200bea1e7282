// romfs: listing and looking up directories by walking their chains of headers.
#include <tavek/romfs_fs.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Indexed by the type bits of a header's next word; the result is the type handed to fill.
constexpr u32 listing_type[8] = {0, 4, 8, 10, 6, 2, 12, 1};

// The next header of a chain. Chains only run forward: one that turns back would loop, so it
// ends the walk as if it were the last entry.
u32 next_in_chain(inode* dir, u32 at, u32 next) {
    // Headers start on 16-byte boundaries, so the low four bits are free for flags: 0x1a9 means
    // the header at 0x1a0. A zero left after masking ends the chain.
    next &= ~15u;
    if (next && next <= at) {
        printk("romfs: directory 0x%x loops at 0x%x\n", u32(dir->i_ino), at);
        return 0;
    }
    return next;
}

}  // namespace

// The file position is the image offset of the next header to deliver, with 0 for a fresh start.
extern "C" int romfs_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    u32 maxsize = romfs_sb(dir->i_sb)->maxsize;
    u32 offset = u32(f->f_pos);
    romfs_header h;
    if (!offset) {
        // The directory's own header is needed only at the start: its spec field holds the offset
        // of the first entry.
        if (!romfs_read_header(dir, u32(dir->i_ino) & ~15u, &h)) return 0;
        offset = h.spec & ~15u;
    }
    int delivered = 0;
    char name[ROMFS_MAXFN];
    for (;;) {
        if (!offset || offset >= maxsize) {
            // maxsize marks the end, so a further call returns at once. Storing 0 would start the
            // listing over.
            f->f_pos = maxsize;
            return delivered;
        }
        // Stored before the entry is read or delivered, so one that fill refuses for lack of room
        // comes first on the next call.
        f->f_pos = offset;
        if (!romfs_read_header(dir, offset, &h)) return delivered;
        int len = romfs_strnlen(dir, offset + 16, sizeof name - 1);
        // romfs_strnlen gives -1 on failure and at most one less than the array, which leaves room
        // for the zero.
        if (len < 0 || romfs_copyfrom(dir, name, offset + 16, u32(len)) != len) return delivered;
        name[len] = 0;
        u32 ino = offset;
        u32 type = h.next & ROMFS_TYPE;
        // A hard link is listed under its target's number, not the offset of its own header.
        if (type == ROMFS_HARDLINK) ino = h.spec;
        if (fill(buffer, name, len, offset, ino, listing_type[type]) < 0) return delivered;
        delivered++;
        offset = next_in_chain(dir, offset, h.next);
    }
}

// Walks the chain from the directory's first entry until a name matches. A header that cannot be
// read fails the lookup with -EACCES, while a name that is not found is added without an inode.
extern "C" dentry* romfs_lookup(inode* dir, dentry* d) {
    u32 maxsize = romfs_sb(dir->i_sb)->maxsize;
    romfs_header h;
    if (!romfs_read_header(dir, u32(dir->i_ino) & ~15u, &h)) return ERR_PTR<dentry>(-EACCES);
    const char* sought = reinterpret_cast<const char*>(d->d_name.name);
    int len = int(d->d_name.len);
    char stored[ROMFS_MAXFN];
    inode* found = nullptr;
    for (u32 offset = h.spec & ~15u; offset && offset < maxsize;
         offset = next_in_chain(dir, offset, h.next)) {
        if (!romfs_read_header(dir, offset, &h)) return ERR_PTR<dentry>(-EACCES);
        int n;
        if (len < 16) {
            // Looking at 16 bytes is enough to rule out longer names: against a sought length of
            // 5, a stored name of 40 measures 16 and is skipped.
            n = romfs_strnlen(dir, offset + 16, 16);
            if (n != len) continue;
        } else {
            n = romfs_strnlen(dir, offset + 16, ROMFS_MAXFN - 1);
            if (n < 16 || n != len) continue;
        }
        // Copies the zero as well; the length test above has made sure that this fits stored.
        if (romfs_copyfrom(dir, stored, offset + 16, u32(len) + 1) != len + 1) continue;
        if (strncmp(sought, stored, u32(len))) continue;
        u32 target = offset;
        // A hard link gets the inode of the header it points to, so its names share one inode.
        if ((h.next & ROMFS_TYPE) == ROMFS_HARDLINK) target = h.spec & ~15u;
        found = iget(dir->i_sb, target);
        // A header that cannot be read gives no inode rather than a half-made one.
        if (found && !found->i_mode) {
            iput(found);
            found = nullptr;
        }
        break;
    }
    d_add(d, found);
    return nullptr;
}

constexpr file_operations romfs_dir_operations = {
    .read = generic_read_dir,
    .readdir = romfs_readdir,
};

constexpr inode_operations romfs_dir_inode_operations = {
    .lookup = romfs_lookup,
};
