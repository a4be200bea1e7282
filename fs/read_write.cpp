// The system calls that move the file position and carry data through an open file: each
// finds the file, checks its access mode and mandatory locks, calls the file's operation,
// and tells a watching parent directory of a transfer that moved data.
#include <tavek/read_write.h>
#include <tavek/dcache.h>
#include <tavek/dnotify.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/file_lock.h>
#include <tavek/inode.h>
#include <tavek/slab.h>
#include <tavek/syscalls.h>
#include <tavek/uio.h>
#include <asm/uaccess.h>

namespace {

using vector_operation = ssize_t (*)(file*, const iovec*, unsigned long, loff_t*);

inode* inode_of(file* f) { return f->f_dentry->d_inode; }

loff_t seek(file* f, loff_t offset, int origin) {
    if (f->f_ops && f->f_ops->llseek) return f->f_ops->llseek(f, offset, origin);
    return default_llseek(f, offset, origin);
}

// Must be asked before plain_operation, which follows f_ops and the method pointer without a test.
bool has_plain_operation(file* f, bool reading) {
    return f->f_ops && (reading ? f->f_ops->read != nullptr : f->f_ops->write != nullptr);
}

ssize_t plain_operation(file* f, bool reading, char* buffer, size_t count, loff_t* pos) {
    if (reading) return f->f_ops->read(f, buffer, count, pos);
    return f->f_ops->write(f, buffer, count, pos);
}

// The order of the tests decides the error: a bad descriptor or access mode gives -EBADF, then the
// lock check gives its own, and only then does a missing operation give -EINVAL. A count of 0
// still reaches the file's operation.
ssize_t transfer(unsigned int fd, char* buffer, size_t count, bool reading) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    if (!(f->f_mode & (reading ? FMODE_READ : FMODE_WRITE))) return -EBADF;
    ssize_t result = locks_verify_area(reading ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE,
                                       inode_of(f), f, f->f_pos, count);
    if (result) return result;
    if (!has_plain_operation(f, reading)) return -EINVAL;
    // The operation gets the address of the file's own position and moves it on itself.
    result = plain_operation(f, reading, buffer, count, &f->f_pos);
    // Errors and transfers of 0 bytes, such as a read at end of file, notify nobody.
    if (result > 0) dnotify_parent(f->f_dentry, reading ? NOTIFY_ACCESS : NOTIFY_MODIFY);
    return result;
}

// Like transfer, but the operation advances the local copy of pos, so the file's own position
// stays where it was.
ssize_t transfer_at(unsigned int fd, char* buffer, size_t count, loff_t pos, bool reading) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    if (!(f->f_mode & (reading ? FMODE_READ : FMODE_WRITE))) return -EBADF;
    ssize_t result = locks_verify_area(reading ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE,
                                       inode_of(f), f, pos, count);
    if (result) return result;
    // A position can be negative here: position_of gives one when the top bit of the high word is
    // set.
    if (!has_plain_operation(f, reading) || pos < 0) return -EINVAL;
    result = plain_operation(f, reading, buffer, count, &pos);
    if (result > 0) dnotify_parent(f->f_dentry, reading ? NOTIFY_ACCESS : NOTIFY_MODIFY);
    return result;
}

// Relies on vector_call having checked that f_ops exists and has a vector or plain operation. A
// count of 0 returns before the user's vector is touched.
ssize_t transfer_vector(file* f, const iovec* user_vector, unsigned long count, bool reading) {
    if (!count) return 0;
    // This limit also bounds the size worked out for kmalloc below.
    if (count > UIO_MAXIOV) return -EINVAL;
    iovec stack[UIO_FASTIOV];
    iovec* vector = stack;
    // Short vectors stay on the stack. Once a longer one is allocated, each exit has to go through
    // out, where it is freed.
    if (count > UIO_FASTIOV) {
        vector = static_cast<iovec*>(kmalloc(count * sizeof(iovec), gfp_kernel));
        if (!vector) return -ENOMEM;
    }
    ssize_t result = -EFAULT;
    if (user_read_block(vector, user_vector, count * sizeof(iovec))) goto out;
    {
        // Lengths count as signed 32-bit values, and so must their sum.
        s64 total = 0;
        result = -EINVAL;
        for (unsigned long i = 0; i < count; ++i) {
            // A length of 0x80000000 turns negative here and is refused; a length of 0 is
            // accepted.
            s32 len = s32(vector[i].iov_len);
            if (len < 0) goto out;
            total += len;
            // Two segments of 0x40000000 bytes each pass alone but sum to 0x80000000, one too
            // many. The 64-bit total cannot wrap before this test sees it.
            if (total > 0x7fffffff) goto out;
        }
        // The locks are checked once for the whole span from the current position, before any
        // segment moves.
        result = locks_verify_area(reading ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE,
                                   inode_of(f), f, f->f_pos, size_t(total));
        if (result) goto out;
    }
    // A vector operation is preferred and takes all segments in one call; the loop below serves
    // files that have only the plain one.
    if (vector_operation vop = reading ? f->f_ops->readv : f->f_ops->writev) {
        result = vop(f, vector, count, &f->f_pos);
        goto out;
    }
    {
        result = 0;
        for (unsigned long i = 0; i < count; ++i) {
            size_t len = vector[i].iov_len;
            ssize_t done = plain_operation(f, reading, static_cast<char*>(vector[i].iov_base),
                                           len, &f->f_pos);
            if (done < 0) {
                // An error after some data has moved is held back: if 100 bytes went through and
                // the next segment fails, the caller gets 100. Only a failure with nothing moved
                // is returned as such.
                if (!result) result = done;
                break;
            }
            result += done;
            // A short segment ends the call, since going on would put later data in the next
            // buffer and leave a gap in this one.
            if (size_t(done) != len) break;
        }
    }
out:
    if (vector != stack) kfree(vector);
    if (result > 0) dnotify_parent(f->f_dentry, reading ? NOTIFY_ACCESS : NOTIFY_MODIFY);
    return result;
}

// A file with neither a vector nor a plain operation gives -EBADF here, where transfer answers
// -EINVAL. f_ops is tested first because the following lines read through it.
ssize_t vector_call(unsigned long fd, const iovec* user_vector, unsigned long count,
                    bool reading) {
    file_ref ref{unsigned(fd)};
    file* f = ref.f;
    if (!f || !f->f_ops || !(f->f_mode & (reading ? FMODE_READ : FMODE_WRITE))) return -EBADF;
    bool vector_op = reading ? f->f_ops->readv : f->f_ops->writev;
    if (!vector_op && !has_plain_operation(f, reading)) return -EBADF;
    return transfer_vector(f, user_vector, count, reading);
}

// High 1 and low 0 give 4294967296. Cutting low to 32 bits keeps stray upper bits out of the high
// half.
loff_t position_of(unsigned long high, unsigned long low) {
    return loff_t((u64(high) << 32) | u32(low));
}

}  // namespace

long sys_lseek(unsigned int fd, long offset, unsigned int origin) {
    file_ref ref(fd);
    if (!ref.f) return -EBADF;
    // origin is unsigned, so a negative value from the caller is also above 2.
    if (origin > 2) return -EINVAL;
    loff_t result = seek(ref.f, loff_t(offset), int(origin));
    // The 32-bit call cannot show a position past 2 GB - 1, though the seek has happened.
    if (result != loff_t(long(result))) return -EOVERFLOW;
    return long(result);
}

// Hands the full 64-bit position back through result and returns 0, so it can report positions
// that sys_lseek cannot.
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                loff_t* result, unsigned int origin) {
    file_ref ref(fd);
    if (!ref.f) return -EBADF;
    if (origin > 2) return -EINVAL;
    loff_t position = seek(ref.f, position_of(offset_high, offset_low), int(origin));
    // A negative value from seek is an error code and is returned without writing result.
    if (position < 0) return long(position);
    // The seek has already taken effect when this write faults.
    if (user_write_block(result, &position, sizeof(position))) return -EFAULT;
    return 0;
}

long sys_read(unsigned int fd, char* buffer, size_t count) {
    return transfer(fd, buffer, count, true);
}

long sys_write(unsigned int fd, const char* buffer, size_t count) {
    return transfer(fd, const_cast<char*>(buffer), count, false);
}

// The unnamed argument is ignored; the position comes in two halves, high first.
long sys_pread(unsigned int fd, char* buffer, size_t count, long, unsigned long pos_high,
               unsigned long pos_low) {
    return transfer_at(fd, buffer, count, position_of(pos_high, pos_low), true);
}

long sys_pwrite(unsigned int fd, const char* buffer, size_t count, long,
                unsigned long pos_high, unsigned long pos_low) {
    return transfer_at(fd, const_cast<char*>(buffer), count, position_of(pos_high, pos_low),
                       false);
}

long sys_readv(unsigned long fd, const iovec* vector, unsigned long count) {
    return vector_call(fd, vector, count, true);
}

long sys_writev(unsigned long fd, const iovec* vector, unsigned long count) {
    return vector_call(fd, vector, count, false);
}
