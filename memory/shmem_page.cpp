// The pages of tmpfs files: lookup and creation under the file's semaphore, swap-in from the
// entry table, eviction to swap, truncation, and the read, write and fault paths over them.
#include "shmem_internal.h"
#include "page_ref.h"
#include <tavek/pagemap.h>
#include <tavek/buffer_head.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/vm_area.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/fcntl.h>
#include <asm/pgtable.h>
#include <asm/cache.h>
#include <asm/uaccess.h>

void shmem_settle_blocks(inode* i) {
    shmem_inode_info* info = SHMEM_I(i);
    u32 held = i->i_mapping->nr_pages + info->swapped;
    u32 counted = i->i_blocks / 8;
    if (counted == held || counted < held) return;
    SHMEM_SB(i->i_sb)->free_blocks += counted - held;
    i->i_blocks = held * 8;
}

page* shmem_page_locked(shmem_inode_info* info, inode* i, u32 index) {
    address_space* mapping = i->i_mapping;
    shmem_sb_info* sbi = SHMEM_SB(i->i_sb);
    for (;;) {
        if (page* p = find_lock_page(mapping, index)) return p;
        swap_entry* slot = shmem_alloc_entry(info, index);
        if (IS_ERR(slot)) return reinterpret_cast<page*>(slot);
        // The allocation may have slept: someone else may have made the page.
        if (page* p = find_get_page(mapping, index)) {
            if (page_trylock(p)) return p;
            wait_on_page(p);
            page_release(p);
            continue;
        }
        shmem_settle_blocks(i);
        if (swap_entry e = *slot) {
            page* p = swap_cache_lookup(e);
            if (!p) {
                swap_in_cluster(e);
                p = swap_cache_read_async(e);
                if (!p) {
                    if (*slot != e) continue;
                    return ERR_PTR<page>(-ENOMEM);
                }
                wait_on_page(p);
                bool failed = !page_test(p, pg_uptodate) && *slot == e;
                page_release(p);
                if (failed) return ERR_PTR<page>(-EIO);
                continue;
            }
            if (!page_trylock(p)) {
                wait_on_page(p);
                page_release(p);
                continue;
            }
            // The buffers of its swap I/O cannot go into the file's mapping with it.
            if (!discard_bh_page(p, 0)) {
                unlock_page(p);
                page_release(p);
                continue;
            }
            swap_free(e);
            *slot = 0;
            // The cache's own use of the slot and of the page goes with it.
            swap_cache_remove(p);
            p->flags &= ~((1u << pg_uptodate) | (1u << pg_error) | (1u << pg_referenced) |
                          (1u << pg_icache_clean));
            page_set(p, pg_dirty);
            page_cache_add_locked(p, mapping, index);
            info->swapped--;
            page_set(p, pg_uptodate);
            return p;
        }
        if (sbi->free_blocks == 0) return ERR_PTR<page>(-ENOSPC);
        sbi->free_blocks--;
        page* p = page_cache_alloc(mapping);
        if (!p) {
            sbi->free_blocks++;
            return ERR_PTR<page>(-ENOMEM);
        }
        memset(page_address(p), 0, PAGE_SIZE);
        flush_dcache_page(p);
        i->i_blocks += 8;
        // Our allocation reference becomes the caller's; the cache takes its own.
        page_cache_add(p, mapping, index);
        page_set(p, pg_uptodate);
        return p;
    }
}

extern "C" int shmem_page_get(inode* i, u32 index, page** result) {
    shmem_inode_info* info = SHMEM_I(i);
    int error = 0;
    {
        semaphore_guard held(&info->sem);
        if (u64(index) >= (u64(i->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT) {
            error = -EFAULT;
        } else {
            page* p = shmem_page_locked(info, i, index);
            if (IS_ERR(p)) {
                error = int(long(p));
            } else {
                unlock_page(p);
                *result = p;
            }
        }
    }
    if (error) *result = error == -ENOMEM ? NOPAGE_OOM : nullptr;
    return error;
}

extern "C" page* shmem_fault_page(vm_area_struct* area, unsigned long address, int) {
    inode* i = area->file->f_dentry->d_inode;
    u32 index = u32((address - area->start) >> PAGE_SHIFT) + u32(area->page_offset);
    page* p = nullptr;
    shmem_page_get(i, index, &p);
    return p;
}

extern "C" void shmem_set_locked(file* f, int locked) {
    shmem_inode_info* info = SHMEM_I(f->f_dentry->d_inode);
    semaphore_guard held(&info->sem);
    info->locked = u32(locked);
}

extern "C" void shmem_file_pages(file* f, unsigned long* resident, unsigned long* swapped) {
    inode* i = f->f_dentry->d_inode;
    *resident = i->i_mapping->nr_pages;
    *swapped = SHMEM_I(i)->swapped;
}

namespace {

// Eviction: the page goes to a fresh swap slot and its entry into the file's table.
int shmem_page_to_swap(page* p) {
    if (!page_test(p, pg_locked)) panic("shmem_page_to_swap: page not locked");
    address_space* mapping = p->mapping;
    inode* i = mapping->host;
    shmem_inode_info* info = SHMEM_I(i);
    if (!page_test(p, pg_launder) || info->locked) return fail_writepage(p);
    u32 index = p->index;
    for (;;) {
        swap_entry e = swap_slot_alloc();
        if (!e) return fail_writepage(p);
        swap_entry* slot = shmem_entry_slot(info, index, nullptr);
        if (!slot) panic("shmem_page_to_swap: no table slot for page %u", index);
        shmem_settle_blocks(i);
        if (*slot) panic("shmem_page_to_swap: slot of page %u already used", index);
        page_cache_remove_held(p);
        page_release(p);
        int error = swap_cache_add(p, e);
        if (error) {
            page_cache_add_locked(p, mapping, index);
            swap_free(e);
            if (error == -EEXIST) continue;
            return fail_writepage(p);
        }
        *slot = e;
        info->swapped++;
        page_set(p, pg_uptodate);
        set_page_dirty(p);
        unlock_page(p);
        return 0;
    }
}

}  // namespace

constinit const address_space_operations shmem_aops = {
    .writepage = shmem_page_to_swap,
};

void shmem_truncate_pages(inode* i) {
    shmem_inode_info* info = SHMEM_I(i);
    semaphore_guard held(&info->sem);
    i->i_ctime = i->i_mtime = xtime.tv_sec;
    u64 size = u64(i->i_size);
    u32 index = u32((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    u32 partial = u32(size & (PAGE_SIZE - 1));
    if (partial && index - 1 < info->next_index) {
        swap_entry* slot = shmem_entry_slot(info, index - 1, nullptr);
        if (slot && *slot) {
            page* p = shmem_page_locked(info, i, index - 1);
            if (!IS_ERR(p)) {
                memset(static_cast<char*>(page_address(p)) + partial, 0, PAGE_SIZE - partial);
                flush_dcache_page(p);
                unlock_page(p);
                page_release(p);
            }
        }
    }
    shmem_release_from(info, index);
}

namespace {

ssize_t shmem_read_file(file* f, char* buffer, size_t count, loff_t* position) {
    if (!user_range_ok(buffer, count)) return -EFAULT;
    if (!count) return 0;
    inode* i = f->f_dentry->d_inode;
    read_descriptor desc = {.written = 0, .count = count, .dest = {.buffer = buffer}, .error = 0};
    loff_t pos = *position;
    while (desc.count && pos >= 0 && pos < i->i_size) {
        u32 index = u32(pos >> PAGE_SHIFT);
        unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
        unsigned long bytes = PAGE_SIZE - offset;
        if (loff_t(bytes) > i->i_size - pos) bytes = (unsigned long)(i->i_size - pos);
        page* p = nullptr;
        int error = shmem_page_get(i, index, &p);
        if (error) {
            desc.error = error;
            break;
        }
        if (i->i_mapping->shared_areas) flush_dcache_page(p);
        int done = read_to_user_actor(&desc, p, offset, bytes);
        page_release(p);
        pos += done;
        if ((unsigned long)(done) != bytes) break;
    }
    *position = pos;
    update_atime(i);
    return desc.written ? ssize_t(desc.written) : desc.error;
}

ssize_t shmem_write_file(file* f, const char* buffer, size_t count, loff_t* position) {
    if (count > 0x7fffffff) return -EINVAL;
    if (!user_range_ok(buffer, count)) return -EFAULT;
    inode* i = f->f_dentry->d_inode;
    shmem_inode_info* info = SHMEM_I(i);
    semaphore_guard held(&i->i_content_sem);
    ssize_t written = 0;
    ssize_t status = 0;
    loff_t pos = *position;
    unsigned long limit = current->limits[RLIMIT_FSIZE].rlim_cur;
    if (pos < 0) {
        status = -EINVAL;
        goto out;
    }
    if (f->f_error) {
        status = f->f_error;
        f->f_error = 0;
        goto out;
    }
    if (f->f_flags & O_APPEND) pos = i->i_size;
    if (limit != RLIM_INFINITY) {
        if (pos >= loff_t(limit)) {
            send_sig(SIGXFSZ, current, 0);
            status = -EFBIG;
            goto out;
        }
        if (loff_t(count) > loff_t(limit) - pos) {
            send_sig(SIGXFSZ, current, 0);
            count = size_t(loff_t(limit) - pos);
        }
    }
    // Beyond the table's last page no slot exists.
    if (u64(pos) >= SHMEM_MAX_BYTES) {
        status = count ? -EFBIG : 0;
        goto out;
    }
    if (u64(pos) + count > SHMEM_MAX_BYTES) count = size_t(SHMEM_MAX_BYTES - u64(pos));
    if (count) {
        clear_suid_bits(i);
        i->i_ctime = i->i_mtime = xtime.tv_sec;
    }
    while (count) {
        u32 index = u32(pos >> PAGE_SHIFT);
        unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
        unsigned long bytes = PAGE_SIZE - offset;
        if (bytes > count) bytes = count;
        page* p;
        {
            semaphore_guard page_held(&info->sem);
            p = shmem_page_locked(info, i, index);
        }
        if (IS_ERR(p)) {
            status = long(p);
            break;
        }
        if (!page_test(p, pg_locked)) panic("shmem_write_file: page not locked");
        char* kaddr = static_cast<char*>(page_address(p));
        unsigned long left = user_read_block(kaddr + offset, buffer, bytes);
        if (left) {
            page_clear(p, pg_uptodate);
            status = -EFAULT;
            unlock_page(p);
            page_release(p);
            break;
        }
        flush_dcache_page(p);
        set_page_dirty(p);
        pos += bytes;
        buffer += bytes;
        count -= bytes;
        written += ssize_t(bytes);
        if (pos > i->i_size) i->i_size = pos;
        unlock_page(p);
        page_release(p);
    }
    *position = pos;
out:
    return written ? written : status;
}

int shmem_file_mmap(file* f, vm_area_struct* area) {
    inode* i = f->f_dentry->d_inode;
    if (!i->i_sb || !S_ISREG(i->i_mode)) return -EACCES;
    update_atime(i);
    area->ops = &shmem_area_ops;
    return 0;
}

int shmem_fsync_op(file*, dentry*, int) { return 0; }

}  // namespace

extern "C" constinit vm_operations shmem_area_ops = {
    .nopage = shmem_fault_page,
};

constinit const file_operations shmem_file_operations = {
    .read = shmem_read_file,
    .write = shmem_write_file,
    .mmap = shmem_file_mmap,
    .fsync = shmem_fsync_op,
};
