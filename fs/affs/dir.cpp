// Reading an AFFS directory: its hash table slot by slot, each slot's chain in order. The
// position says slot and place in the chain, so a listing can be continued.
#include "affs.h"
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" int affs_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    super_block* sb = dir->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    int stored = 0;
    if (f->f_pos == 0) {
        if (fill(buffer, ".", 1, 0, dir->i_ino, DIRENT_TYPE_DIR) < 0) return 0;
        f->f_pos = 1;
        stored++;
    }
    if (f->f_pos == 1) {
        if (fill(buffer, "..", 2, 1, f->f_dentry->d_parent->d_inode->i_ino, DIRENT_TYPE_DIR) < 0) return stored;
        f->f_pos = 2;
        stored++;
    }
    affs_inode_info* ai = AFFS_I(dir);
    semaphore_guard held(&ai->i_hash_lock);
    loff_t pos = f->f_pos - 2;
    u32 slot = u32(pos >> 16);
    u32 index = u32(pos & 0xffff);
    if (index == 0xffff) {
        affs_warning(sb, "readdir", "More than 65535 entries in chain");
        index = 0;
        slot++;
        f->f_pos = ((loff_t(slot) << 16) | 0) + 2;
    }
    int result = stored;
    buffer_head* dir_bh = affs_bread(sb, dir->i_ino);
    buffer_head* fh_bh = nullptr;
    u32 ino = 0;
    if (!dir_bh) {
        result = -EIO;
        goto done;
    }
    if (f->f_version == dir->i_version && f->f_private) {
        ino = u32(reinterpret_cast<unsigned long>(f->f_private));
    } else if (slot < s->s_hashsize) {
        // Walk the slot's chain to the remembered place: the directory changed meanwhile.
        ino = be32_to_cpu(AFFS_HEAD(dir_bh)->table[slot]);
        for (u32 k = 0; ino && k < index; ++k) {
            fh_bh = affs_bread(sb, ino);
            if (!fh_bh) {
                affs_error(sb, "readdir", "Cannot read block %d", int(ino));
                result = -EIO;
                goto done;
            }
            ino = be32_to_cpu(AFFS_TAIL(sb, fh_bh)->hash_chain);
            affs_brelse(fh_bh);
            fh_bh = nullptr;
        }
        // The chain ends before the place: the listing goes on with the next slot.
        if (!ino) slot++;
    }
    for (u32 steps = 0; slot < s->s_hashsize; ++slot) {
        if (!ino) {
            ino = be32_to_cpu(AFFS_HEAD(dir_bh)->table[slot]);
            f->f_pos = (loff_t(slot) << 16) + 2;
        }
        while (ino) {
            if (affs_chain_too_long(sb, &steps, "readdir")) {
                ino = 0;
                goto done;
            }
            fh_bh = affs_bread(sb, ino);
            if (!fh_bh) {
                affs_error(sb, "readdir", "Cannot read block %d", int(ino));
                goto done;
            }
            affs_tail* t = AFFS_TAIL(sb, fh_bh);
            int len = t->name[0] > AFFS_NAME_MAX ? AFFS_NAME_MAX : t->name[0];
            if (fill(buffer, reinterpret_cast<const char*>(t->name + 1), len, f->f_pos, ino, DIRENT_TYPE_UNKNOWN) < 0)
                goto done;
            stored++;
            result = stored;
            f->f_pos++;
            ino = be32_to_cpu(t->hash_chain);
            affs_brelse(fh_bh);
            fh_bh = nullptr;
            // A chain longer than the position can count is a loop, or damage.
            if (((f->f_pos - 2) & 0xffff) == 0xffff) {
                affs_error(sb, "readdir", "More than 65535 entries in chain");
                ino = 0;
                goto done;
            }
        }
    }
    // Past the last slot: later calls find nothing more.
    f->f_pos = (loff_t(s->s_hashsize) << 16) + 2;
done:
    f->f_version = dir->i_version;
    f->f_private = reinterpret_cast<void*>(static_cast<unsigned long>(ino));
    affs_brelse(fh_bh);
    affs_brelse(dir_bh);
    return result;
}

extern "C" constinit const file_operations affs_dir_operations = {
    .read = generic_read_dir,
    .readdir = affs_readdir,
    .fsync = file_fsync,
};
