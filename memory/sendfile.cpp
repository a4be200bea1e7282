// sendfile: one file's pages handed through the page cache's read road to another file's
// sendpage or write, without a copy through user memory.
#include <tavek/pagemap.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_lock.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/read_write.h>
#include <tavek/sched.h>
#include <tavek/syscalls.h>
#include <asm/uaccess.h>

namespace {

int send_to_file_actor(read_descriptor* desc, page* p, unsigned long offset,
                       unsigned long size) {
    file* out = desc->dest.out;
    unsigned long n = size < desc->count ? size : desc->count;
    ssize_t written;
    if (out->f_ops->sendpage) {
        written = out->f_ops->sendpage(out, p, int(offset), n, &out->f_pos, n < desc->count);
    } else {
        // The page is a kernel address: the write may take it as its user buffer.
        unsigned long limit = current->thread.address_limit;
        current->thread.address_limit = 0;
        written = out->f_ops->write(out, static_cast<char*>(page_address(p)) + offset, n,
                                    &out->f_pos);
        current->thread.address_limit = limit;
    }
    if (written < 0) {
        desc->error = int(written);
        written = 0;
    } else if (size_t(written) > n) {
        written = ssize_t(n);  // never more than was offered
    }
    desc->count -= size_t(written);
    desc->written += size_t(written);
    return int(written);
}

}  // namespace

long sys_sendfile(unsigned int out_fd, unsigned int in_fd, long* offset, size_t count) {
    file_ref in{in_fd};
    if (!in.f || !(in.f->f_mode & FMODE_READ)) return -EBADF;
    inode* in_inode = in.f->f_dentry->d_inode;
    if (!in_inode || !in_inode->i_mapping->a_ops || !in_inode->i_mapping->a_ops->readpage)
        return -EINVAL;
    // A given offset is where the read happens, and so where the locks are checked.
    loff_t pos = in.f->f_pos;
    if (offset) {
        long start;
        if (user_read_value(start, offset)) return -EFAULT;
        pos = start;
    }
    long result = locks_verify_area(FLOCK_VERIFY_READ, in_inode, in.f, pos, count);
    if (result) return result;

    file_ref out{out_fd};
    if (!out.f || !(out.f->f_mode & FMODE_WRITE)) return -EBADF;
    if (!out.f->f_ops || !out.f->f_ops->write) return -EINVAL;
    result = locks_verify_area(FLOCK_VERIFY_WRITE, out.f->f_dentry->d_inode, out.f,
                               out.f->f_pos, count);
    if (result) return result;
    if (!count) return 0;
    // The count of bytes sent must stay a non-negative result.
    if (count > 0x7fffffff) count = 0x7fffffff;

    loff_t* position = offset ? &pos : &in.f->f_pos;
    read_descriptor desc{};
    desc.count = count;
    desc.dest.out = out.f;
    do_generic_file_read(in.f, position, &desc, send_to_file_actor);
    result = desc.written ? long(desc.written) : desc.error;
    // The bytes are sent: their count is what the caller must see, fault or not.
    if (offset) (void)user_write_value(long(pos), offset);
    return result;
}
