// Cutting or growing a file to a length: one attribute change under the inode's content
// semaphore, so that no write runs beside it.
#include <tavek/fs.h>
#include <tavek/attr.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/inode.h>

int do_truncate(dentry* d, loff_t length) {
    if (length < 0) return -EINVAL;
    inode* i = d->d_inode;
    inode_attr_change change{};
    change.ac_valid = CHG_SIZE | CHG_CTIME;
    change.ac_size = length;
    semaphore_guard held(&i->i_content_sem);
    int error = notify_change(d, &change);
    return error;
}
