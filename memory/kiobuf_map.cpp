// Kernel I/O buffers over user memory: pinning the pages of a user range, locking the pages
// of several buffers together for I/O, and marking what a transfer wrote as dirty.
#include <asm/cache.h>
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/iobuf.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/pagemap.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include "page_ref.h"

namespace {

constexpr int io_read = 0;  // data goes into user memory
constexpr int lock_passes = 16;

}  // namespace

extern "C" {

int map_user_kiobuf(int direction, kiobuf* iobuf, unsigned long address, unsigned long length) {
    if (iobuf->nr_pages) return -EINVAL;
    // An empty range has no pages to pin, and one that wraps has no end.
    unsigned long end = address + length;
    if (!length || end < address || end > ~0ul - (PAGE_SIZE - 1)) return -EINVAL;
    unsigned long pages = (address + length + PAGE_SIZE - 1) / PAGE_SIZE - address / PAGE_SIZE;
    BUG_ON(pages == 0);
    int error = expand_kiobuf(iobuf, int(pages));
    if (error) return error;
    iobuf->locked = 0;
    iobuf->offset = address & ~PAGE_MASK;
    iobuf->length = length;
    mm_struct* map = current->mm;
    down_read(&map->map_sem);
    int got = get_user_pages(current, map, address, int(pages), direction == io_read, 0,
                             iobuf->maplist, nullptr);
    up_read(&map->map_sem);
    if (got < 0) {
        unmap_kiobuf(iobuf);
        return got;
    }
    iobuf->nr_pages = got;
    for (int i = 0; i < got; ++i) flush_dcache_page(iobuf->maplist[i]);
    return 0;
}

void unmap_kiobuf(kiobuf* iobuf) {
    for (u32 i = 0; i < iobuf->nr_pages; ++i) {
        page* p = iobuf->maplist[i];
        if (!p) continue;
        if (iobuf->locked) page_unlock(p);
        page_release(p);
    }
    iobuf->nr_pages = 0;
    iobuf->locked = 0;
}

int unlock_kiovec(int count, kiobuf** iovec) {
    for (int i = 0; i < count; ++i) {
        kiobuf* iobuf = iovec[i];
        if (!iobuf->locked) continue;
        iobuf->locked = 0;
        for (u32 j = 0; j < iobuf->nr_pages; ++j)
            if (iobuf->maplist[j]) page_unlock(iobuf->maplist[j]);
    }
    return 0;
}

int lock_kiovec(int count, kiobuf** iovec, int wait) {
    int doubled = 0;
    for (int pass = 0; pass < lock_passes; ++pass) {
        page* blocker = nullptr;
        for (int i = 0; i < count && !blocker; ++i) {
            kiobuf* iobuf = iovec[i];
            if (iobuf->locked) continue;
            for (u32 j = 0; j < iobuf->nr_pages; ++j) {
                page* p = iobuf->maplist[j];
                if (!p || page_trylock(p)) continue;
                while (j--)
                    if (iobuf->maplist[j]) page_unlock(iobuf->maplist[j]);
                blocker = p;
                break;
            }
            if (!blocker) iobuf->locked = 1;
        }
        if (!blocker) return 0;
        unlock_kiovec(count, iovec);
        if (!wait) return -EAGAIN;
        // Unlocked now: we held it ourselves, the same page standing twice in the buffers.
        if (!page_test(blocker, pg_locked)) {
            if (++doubled >= 3) return -EINVAL;
            continue;
        }
        ___wait_on_page(blocker);
    }
    return -EAGAIN;
}

void dirty_kiobuf_pages(kiobuf* iobuf, unsigned long bytes) {
    unsigned long left = bytes < iobuf->length ? bytes : iobuf->length;
    unsigned long offset = iobuf->offset;
    for (u32 i = 0; left && i < iobuf->nr_pages; ++i) {
        page* p = iobuf->maplist[i];
        if (p && !page_test(p, pg_reserved) ) set_page_dirty(p);
        unsigned long piece = PAGE_SIZE - offset;
        left -= piece < left ? piece : left;
        offset = 0;
    }
}

}  // extern "C"
