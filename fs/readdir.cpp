// Directory reading: the common entry that runs a directory's readdir operation, and the
// three calls that turn its entries into user records.
#include <tavek/readdir.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// count is the number of entries taken and also the sign that the single slot is used. fault keeps
// an error for sys_old_readdir, as a readdir operation need not pass on what the callback
// returned.
struct old_readdir_state {
    u8* record;
    int count;
    int fault;
};

// The old call stores one entry: inode, offset, name length, name and NUL.
int fill_one_old(void* buffer, const char* name, int len, loff_t offset, u32 ino, u32) {
    auto* state = static_cast<old_readdir_state*>(buffer);
    // The refusal of a second entry is what ends the walk. count is raised before the writes, so
    // an entry that faults uses up the slot too.
    if (state->count) return -EINVAL;
    state->count++;
    u8* r = state->record;
    u32 off = u32(offset);
    u16 namlen = u16(len);
    if (user_write_value(ino, reinterpret_cast<u32*>(r)) ||
        user_write_value(off, reinterpret_cast<u32*>(r + 4)) ||
        user_write_value(namlen, reinterpret_cast<u16*>(r + 8)) ||
        user_write_block(r + 10, name, len) || user_write_value(u8(0), r + 10 + len))
        return state->fault = -EFAULT;
    return 0;
}

// cursor is where the next record goes and count the bytes left from there. previous is the last
// complete record, null before the first; its offset field must name the entry after it, so it is
// filled in only when that entry arrives.
struct getdents_state {
    u8* cursor;
    u8* previous;
    long count;
    int error;
};

int fill_dirent(void* buffer, const char* name, int len, loff_t offset, u32 ino, u32) {
    auto* s = static_cast<getdents_state*>(buffer);
    // Ten bytes of header, the name and a zero, rounded up to 4: a name of 5 takes 16 bytes and a
    // name of 6 takes 20.
    u32 reclen = (u32(len) + 14) & ~3u;
    // Set ahead of the size test so that a buffer too small for even one record ends in -EINVAL.
    // Once a record is written, getdents_common returns the byte count instead.
    s->error = -EINVAL;
    if (reclen > u32(s->count)) return -EINVAL;
    // The previous record was written a moment ago: only a racing unmap makes this fault.
    if (s->previous) (void)user_write_value(u32(offset), reinterpret_cast<u32*>(s->previous + 4));
    u8* r = s->cursor;
    // Joined with a plain |, so all four writes are tried and a fault in one is enough to fail the
    // record.
    int fault = user_write_value(ino, reinterpret_cast<u32*>(r)) |
                user_write_value(u16(reclen), reinterpret_cast<u16*>(r + 8)) |
                int(user_write_block(r + 10, name, len)) | user_write_value(u8(0), r + 10 + len);
    if (fault) return s->error = -EFAULT;
    // The state moves on only after the whole record is written, so a failed one is never counted.
    s->previous = r;
    s->cursor += reclen;
    s->count -= reclen;
    return 0;
}

int fill_dirent64(void* buffer, const char* name, int len, loff_t offset, u32 ino, u32 type) {
    auto* s = static_cast<getdents_state*>(buffer);
    // Nineteen bytes of header, the name and a zero, rounded up to 8: a name of 4 takes 24 bytes
    // and a name of 5 takes 32.
    u32 reclen = (u32(len) + 27) & ~7u;
    s->error = -EINVAL;
    if (reclen > u32(s->count)) return -EINVAL;
    if (s->previous) {
        // The 64-bit offset is stored as two words, high half first.
        u32 words[2] = {u32(u64(offset) >> 32), u32(offset)};
        (void)user_write_block(s->previous + 8, words, 8);  // written a moment ago, as above
    }
    // Starts as zeros, which leaves the upper half of the 64-bit inode number 0 and the offset
    // field 0 until a later step fills it.
    u8 header[19] = {};
    header[4] = u8(ino >> 24);
    header[5] = u8(ino >> 16);
    header[6] = u8(ino >> 8);
    header[7] = u8(ino);
    header[16] = u8(reclen >> 8);
    header[17] = u8(reclen);
    header[18] = u8(type);
    u8* r = s->cursor;
    if (user_write_block(r, header, sizeof header) || user_write_block(r + 19, name, len) ||
        user_write_value(u8(0), r + 19 + len))
        return s->error = -EFAULT;
    s->previous = r;
    s->cursor += reclen;
    s->count -= reclen;
    return 0;
}

// off_at is where the record's offset field lies and must match fill: 4 for fill_dirent, 8 for
// fill_dirent64.
long getdents_common(unsigned int fd, void* buffer, unsigned int count, readdir_callback fill,
                     int off_at) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    // Counts that do not fit the signed result are as large as one can be.
    if (count > 0x7fffffff) count = 0x7fffffff;
    getdents_state s = {static_cast<u8*>(buffer), nullptr, long(count), 0};
    long error = vfs_readdir(f, fill, &s);
    if (error >= 0) {
        // Still 0 if fill was never called, which is how the end of the directory is reported.
        error = s.error;
        // A record that could not be written is not reported as read.
        if (s.previous && error != -EFAULT) {
            // No entry followed the last record, so its offset comes from the file position, where
            // the next call goes on.
            loff_t pos = f->f_pos;
            if (off_at == 4) {
                (void)user_write_value(u32(pos), reinterpret_cast<u32*>(s.previous + 4));
            } else {
                u32 words[2] = {u32(u64(pos) >> 32), u32(pos)};
                (void)user_write_block(s.previous + 8, words, 8);
            }
            // The bytes used: a buffer of 100 with 52 left reports 48.
            error = long(count) - s.count;
        }
    }
    return error;
}

}  // namespace

extern "C" {

// Both semaphores are held, in this order, while the operation runs, so fill writes to user memory
// under them. The dead flag is read only once they are held, and a removed directory gives
// -ENOENT.
int vfs_readdir(file* f, readdir_callback fill, void* buffer) {
    if (!f->f_ops || !f->f_ops->readdir) return -ENOTDIR;
    inode* i = f->f_dentry->d_inode;
    semaphore_guard content(&i->i_content_sem);
    semaphore_guard dirop(&i->i_dirop_sem);
    int result = -ENOENT;
    if (!(i->i_flags & INODE_FLAG_DEAD_DIR)) result = f->f_ops->readdir(f, buffer, fill);
    return result;
}

long sys_old_readdir(unsigned int fd, void* record, unsigned int) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    old_readdir_state state = {static_cast<u8*>(record), 0, 0};
    long error = vfs_readdir(f, fill_one_old, &state);
    if (error < 0) return error;
    // Gives 1 for an entry and 0 at the end of the directory.
    return state.fault ? state.fault : state.count;
}

long sys_getdents(unsigned int fd, void* buffer, unsigned int count) {
    return getdents_common(fd, buffer, count, fill_dirent, 4);
}

long sys_getdents64(unsigned int fd, void* buffer, unsigned int count) {
    return getdents_common(fd, buffer, count, fill_dirent64, 8);
}

}  // extern "C"

EXPORT_SYMBOL(vfs_readdir);
