// The extended-attribute calls: names and values copied between user memory and kernel
// buffers within their limits, and the work handed to the inode's attribute operations.
#include "path_call.h"
#include <tavek/xattr.h>
#include <tavek/namei.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/super.h>
#include <tavek/slab.h>
#include <tavek/vmalloc.h>
#include <tavek/errno.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>

namespace {

// Twelve system calls come down to four workers, for set, get, list and remove, each reached by a
// path that follows a final symbolic link, a path that does not, or a descriptor. The calls find
// the dentry; the worker brings names and values into kernel memory, checks that the inode has the
// operation and runs it with i_content_sem held. Errors come back as negative numbers.
constexpr size_t SMALL_BUFFER = 4096;

// A kernel buffer of size bytes: none for a size query, an error pointer when refused.
void* xattr_alloc(size_t size, size_t limit) {
    if (size > limit) return ERR_PTR<void>(-E2BIG);
    if (!size) return nullptr;
    // kmalloc needs physically contiguous memory, which is hard to find in large pieces: 4096
    // bytes still come from kmalloc, 4097 from vmalloc.
    void* buffer = size <= SMALL_BUFFER ? kmalloc(size, gfp_kernel) : vmalloc(size);
    return buffer ? buffer : ERR_PTR<void>(-ENOMEM);
}

// Picks the allocator again from size alone, so size must be the one given to xattr_alloc; another
// could hand vmalloc memory to kfree. The caller must keep error pointers out.
void xattr_free(void* buffer, size_t size) {
    if (!size) return;
    if (size <= SMALL_BUFFER)
        kfree(buffer);
    else
        vfree(buffer);
}

// A buffer that goes with its scope.
struct xattr_buffer {
    size_t size;
    void* data;
    xattr_buffer(size_t n, size_t limit) : size(n), data(xattr_alloc(n, limit)) {}
    ~xattr_buffer() {
        if (!IS_ERR(data)) xattr_free(data, size);
    }
    int error() const { return IS_ERR(data) ? int(PTR_ERR(data)) : 0; }
};

// The attribute name: 0, -EFAULT, or -ERANGE for an empty one or one without its end.
int copy_name(char (&name)[XATTR_NAME_MAX + 1], const char* user_name) {
    long n = user_string_copy(name, user_name, sizeof name);
    if (n < 0) return int(n);
    // A count equal to the array size means the copy filled it without meeting the terminator, so
    // XATTR_NAME_MAX characters is the longest name accepted.
    if (n == 0 || n == long(sizeof name)) return -ERANGE;
    return 0;
}

// A read-only volume or a fixed inode keeps its attributes whatever the file system would do.
int may_change_attributes(const inode* i) {
    if (i->i_sb && (i->i_sb->sb_flags & SB_RDONLY)) return -EROFS;
    if (i->i_flags & (INODE_FLAG_IMMUTABLE | INODE_FLAG_APPEND)) return -EPERM;
    return 0;
}

long set_attribute(dentry* d, const char* user_name, const void* user_value, size_t size,
                   int flags) {
    // Unknown flags are refused before user memory is read; both known flags together pass and are
    // left to the operation.
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
    char name[XATTR_NAME_MAX + 1];
    int error = copy_name(name, user_name);
    if (error) return error;
    xattr_buffer value(size, XATTR_SIZE_MAX);
    if ((error = value.error())) return error;
    // An empty value skips the copy, since value.data is null then; the operation still runs, with
    // size 0.
    if (size && user_read_block(value.data, user_value, size)) return -EFAULT;
    inode* i = d->d_inode;
    if (!i->i_ops || !i->i_ops->setxattr) return -EOPNOTSUPP;
    if ((error = may_change_attributes(i))) return error;
    // Taken after the copy from user memory, so a page fault there is not served with the
    // semaphore held.
    semaphore_guard held(&i->i_content_sem);
    return i->i_ops->setxattr(d, name, value.data, size, flags);
}

long get_attribute(dentry* d, const char* user_name, void* user_value, size_t size) {
    char name[XATTR_NAME_MAX + 1];
    int error = copy_name(name, user_name);
    if (error) return error;
    xattr_buffer value(size, XATTR_SIZE_MAX);
    if ((error = value.error())) return error;
    inode* i = d->d_inode;
    if (!i->i_ops || !i->i_ops->getxattr) return -EOPNOTSUPP;
    ssize_t result;
    {
        // The inner block drops the semaphore before the copy out, which may fault and sleep.
        semaphore_guard held(&i->i_content_sem);
        result = i->i_ops->getxattr(d, name, value.data, size);
    }
    // A length beyond the buffer would tell the caller it has bytes it was never given.
    if (value.data && result > 0 && size_t(result) > size) return -ERANGE;
    // If the operation returns 20, a size of 0 has null data and just gets the length 20, a size
    // of 16 has already got -ERANGE, and a size of 64 gets 20 bytes. Copying result bytes, not
    // size, keeps the unfilled rest of the buffer out of user memory.
    if (value.data && result > 0 && user_write_block(user_value, value.data, size_t(result)))
        return -EFAULT;
    return result;
}

long list_attributes(dentry* d, char* user_list, size_t size) {
    xattr_buffer list(size, XATTR_LIST_MAX);
    if (int error = list.error()) return error;
    inode* i = d->d_inode;
    if (!i->i_ops || !i->i_ops->listxattr) return -EOPNOTSUPP;
    ssize_t result;
    {
        semaphore_guard held(&i->i_content_sem);
        result = i->i_ops->listxattr(d, static_cast<char*>(list.data), size);
    }
    // A list that does not fit is refused whole, not cut short; a negative result skips both tests
    // and is returned unchanged.
    if (list.data && result > 0 && size_t(result) > size) return -ERANGE;
    if (list.data && result > 0 && user_write_block(user_list, list.data, size_t(result)))
        return -EFAULT;
    return result;
}

long remove_attribute(dentry* d, const char* user_name) {
    char name[XATTR_NAME_MAX + 1];
    int error = copy_name(name, user_name);
    if (error) return error;
    inode* i = d->d_inode;
    if (!i->i_ops || !i->i_ops->removexattr) return -EOPNOTSUPP;
    // The operation is looked for first, so an inode without removexattr gives -EOPNOTSUPP even on
    // a read-only volume.
    if ((error = may_change_attributes(i))) return error;
    semaphore_guard held(&i->i_content_sem);
    return i->i_ops->removexattr(d, name);
}

}  // namespace

extern "C" {

long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return on_path(path, WALK_FOLLOW,
                   [&](dentry* d) { return set_attribute(d, name, value, size, flags); });
}
// With 0 in place of WALK_FOLLOW, a path ending in a symbolic link reaches the link itself.
long sys_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return on_path(path, 0, [&](dentry* d) { return set_attribute(d, name, value, size, flags); });
}
long sys_fsetxattr(unsigned int fd, const char* name, const void* value, size_t size, int flags) {
    return on_fd(fd, [&](dentry* d) { return set_attribute(d, name, value, size, flags); });
}

long sys_getxattr(const char* path, const char* name, void* value, size_t size) {
    return on_path(path, WALK_FOLLOW, [&](dentry* d) { return get_attribute(d, name, value, size); });
}
long sys_lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return on_path(path, 0, [&](dentry* d) { return get_attribute(d, name, value, size); });
}
long sys_fgetxattr(unsigned int fd, const char* name, void* value, size_t size) {
    return on_fd(fd, [&](dentry* d) { return get_attribute(d, name, value, size); });
}

long sys_listxattr(const char* path, char* list, size_t size) {
    return on_path(path, WALK_FOLLOW, [&](dentry* d) { return list_attributes(d, list, size); });
}
long sys_llistxattr(const char* path, char* list, size_t size) {
    return on_path(path, 0, [&](dentry* d) { return list_attributes(d, list, size); });
}
long sys_flistxattr(unsigned int fd, char* list, size_t size) {
    return on_fd(fd, [&](dentry* d) { return list_attributes(d, list, size); });
}

long sys_removexattr(const char* path, const char* name) {
    return on_path(path, WALK_FOLLOW, [&](dentry* d) { return remove_attribute(d, name); });
}
long sys_lremovexattr(const char* path, const char* name) {
    return on_path(path, 0, [&](dentry* d) { return remove_attribute(d, name); });
}
long sys_fremovexattr(unsigned int fd, const char* name) {
    return on_fd(fd, [&](dentry* d) { return remove_attribute(d, name); });
}

}  // extern "C"
