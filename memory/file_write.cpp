// The generic write path: the size limits a write must keep to, then page by page through
// the mapping's prepare_write and commit_write, the user source faulted in before the page is
// locked so that a fault cannot wait on the page we hold.
#include <tavek/pagemap.h>
#include <tavek/blkdev.h>
#include <tavek/capability.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/super.h>
#include <tavek/time.h>
#include <asm/cache.h>
#include <asm/pgtable.h>
#include <tavek/kernel.h>
#include <asm/uaccess.h>
#include "page_ref.h"

namespace {

constexpr loff_t max_non_lfs = 0x7fffffff;
constexpr loff_t last_cached_byte = 0xffffffffll << PAGE_SHIFT;

// Writes must keep within the task's file-size limit, the 2 GB limit of files not opened for
// large files, and the file system's or device's size. 0 or the error; count may shrink.
int write_limits(file* f, inode* i, loff_t pos, size_t* count) {
    bool block_device = S_ISBLK(i->i_mode);
    unsigned long limit = current->limits[RLIMIT_FSIZE].rlim_cur;
    if (!block_device && limit != RLIM_INFINITY) {
        if (pos >= loff_t(limit)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (loff_t(*count) > loff_t(limit) - pos) *count = size_t(loff_t(limit) - pos);
    }
    if (!(f->f_flags & O_LARGEFILE) &&
        (pos > max_non_lfs || loff_t(*count) > max_non_lfs - pos)) {
        if (pos >= max_non_lfs) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        *count = size_t(max_non_lfs - pos);
    }
    if (!block_device) {
        // Cache indexes are 32 bits wide: no file reaches past the last of them.
        loff_t most = i->i_sb->sb_maxbytes > u64(last_cached_byte)
                          ? last_cached_byte
                          : loff_t(i->i_sb->sb_maxbytes);
        if (pos >= most && (*count || pos > most)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (loff_t(*count) > most - pos) *count = size_t(most - pos);
    } else {
        if (is_read_only(i->i_rdev)) return -EPERM;
        if (pos >= i->i_size && (*count || pos > i->i_size)) return -ENOSPC;
        if (loff_t(*count) > i->i_size - pos) *count = size_t(i->i_size - pos);
    }
    return 0;
}

// Both ends of the piece, so that the copy under the page lock finds them present.
void fault_in_source(const char* buffer, unsigned long bytes) {
    char c;
    // Only a touch: the copy itself reports a fault.
    (void)user_read_value(c, buffer);
    (void)user_read_value(c, buffer + bytes - 1);
}

ssize_t write_direct(file* f, inode* i, const char* buffer, size_t count, loff_t* pos) {
    ssize_t status = file_direct_io(1, f, const_cast<char*>(buffer), count, *pos);
    if (status > 0) {
        loff_t end = *pos + status;
        if (end > i->i_size && !S_ISBLK(i->i_mode)) {
            i->i_size = end;
            mark_inode_dirty(i);
        }
        *pos = end;
        invalidate_inode_pages_all(i->i_mapping);
    }
    if (status >= 0 && (f->f_flags & O_SYNC)) {
        int error = sync_inode_osync(i, OSYNC_METADATA);
        if (error) status = error;
    }
    return status;
}

ssize_t write_pages(file* f, inode* i, const char* buffer, size_t count, loff_t* pos) {
    address_space* mapping = i->i_mapping;
    page* spare = nullptr;
    ssize_t written = 0;
    ssize_t status = 0;
    loff_t at = *pos;
    while (count) {
        unsigned long offset = static_cast<unsigned long>(at & (PAGE_SIZE - 1));
        u32 index = u32(at >> PAGE_SHIFT);
        unsigned long bytes = PAGE_SIZE - offset;
        if (bytes > count) bytes = count;
        fault_in_source(buffer, bytes);

        page** bucket = page_hash_bucket(mapping, index);
        page* p = __find_lock_page(mapping, index, bucket);
        while (!p) {
            if (!spare) {
                spare = page_cache_alloc(mapping);
                if (!spare) break;
            }
            if (!page_cache_add_unique(spare, mapping, index, bucket)) {
                p = spare;
                spare = nullptr;
                break;
            }
            p = __find_lock_page(mapping, index, bucket);
        }
        if (!p) {
            status = -ENOMEM;
            break;
        }
        if (!page_test(p, pg_locked)) BUG();

        status = mapping->a_ops->prepare_write(f, p, unsigned(offset), unsigned(offset + bytes));
        if (status) {
            unlock_page(p);
            page_release(p);
            // Blocks prepared past the end would otherwise stay allocated.
            if (at + loff_t(bytes) > i->i_size) vmtruncate(i, i->i_size);
            break;
        }
        char* kaddr = static_cast<char*>(page_address(p));
        unsigned long copied = bytes - user_read_block(kaddr + offset, buffer, bytes);
        flush_dcache_page(p);
        // Only what was copied is committed, so a fault cannot grow the file with bytes the
        // caller never gave; those copied count as written.
        status = mapping->a_ops->commit_write(f, p, unsigned(offset), unsigned(offset + copied));
        if (!copied)
            status = -EFAULT;
        else if (!status || status > ssize_t(copied))
            status = ssize_t(copied);
        if (status >= 0) {
            written += status;
            count -= size_t(status);
            at += status;
            buffer += status;
        }
        __atomic_fetch_or(&p->flags, 1u << pg_referenced, __ATOMIC_SEQ_CST);
        unlock_page(p);
        page_release(p);
        if (status < 0) break;
    }
    *pos = at;
    if (spare) page_release(spare);
    if (status >= 0 && ((f->f_flags & O_SYNC) || (i->i_sb->sb_flags & SB_SYNCHRONOUS) ||
                        (i->i_flags & INODE_FLAG_SYNC))) {
        status = sync_inode_osync(i, OSYNC_METADATA | OSYNC_DATA);
        // The caller asked for the data on the disk: bytes that did not get there are not
        // written, whatever the cache holds.
        if (status < 0) return status;
    }
    return written ? written : status;
}

}  // namespace

void clear_suid_bits(inode* i) {
    u32 mode = i->i_mode;
    u32 drop = S_ISUID;
    if (mode & 010) drop |= S_ISGID;
    drop &= mode;
    if (drop && !capable(CAP_FSETID)) {
        i->i_mode = u16(mode & ~drop);
        mark_inode_dirty(i);
    }
}

ssize_t generic_file_write(file* f, const char* buffer, size_t count, loff_t* pos) {
    if (ssize_t(count) < 0) return -EINVAL;
    if (!user_range_ok(buffer, count)) return -EFAULT;
    inode* i = f->f_dentry->d_inode->i_mapping->host;
    semaphore_guard held(&i->i_content_sem);
    ssize_t result;
    loff_t at = *pos;
    if (at < 0) {
        result = -EINVAL;
    } else if (f->f_error) {
        result = f->f_error;
        f->f_error = 0;
    } else {
        if (!S_ISBLK(i->i_mode) && (f->f_flags & O_APPEND)) at = i->i_size;
        result = write_limits(f, i, at, &count);
        if (!result && count) {
            clear_suid_bits(i);
            i->i_ctime = i->i_mtime = xtime.tv_sec;
            mark_inode_dirty_sync(i);
            if (f->f_flags & O_DIRECT) {
                *pos = at;
                result = write_direct(f, i, buffer, count, pos);
            } else {
                *pos = at;
                result = write_pages(f, i, buffer, count, pos);
            }
        }
    }
    return result;
}

EXPORT_SYMBOL(generic_file_write);
