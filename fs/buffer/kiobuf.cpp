// Kernel I/O buffers: allocation with their own buffer heads and block list, growth of the
// page array, and the count of I/Os in flight that completions end and owners wait for.
#include <tavek/iobuf.h>
#include <tavek/buffer_head.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/interrupt.h>
#include <tavek/init.h>
#include <tavek/export.h>

namespace {

// Each kiobuf owns a growable page array, a block list and a full set of buffer heads, all
// allocated up front by alloc_kiovec and released by free_kiovec. While I/O runs, io_count holds
// the number of pieces in flight; kiobuf_end_io lowers it, and the last piece calls end_io and
// wakes whoever sleeps in kiobuf_wait_for_io. kiobuf_boot_init must run before the first
// allocation.
kmem_cache* kiobuf_cachep;

// Copes with a half-built kiobuf: either array may be null, and so may single entries, but an
// entry that is not null must be a real head.
void kiobuf_free_bhs(kiobuf* iobuf) {
    if (iobuf->kio_bh) {
        for (u32 i = 0; i < KIO_MAX_SECTORS; ++i)
            if (iobuf->kio_bh[i]) kmem_cache_free(bh_cachep, iobuf->kio_bh[i]);
        kfree(iobuf->kio_bh);
        iobuf->kio_bh = nullptr;
    }
    if (iobuf->kio_blocks) {
        kfree(iobuf->kio_blocks);
        iobuf->kio_blocks = nullptr;
    }
}

int kiobuf_alloc_bhs(kiobuf* iobuf) {
    iobuf->kio_blocks = static_cast<u32*>(kmalloc(sizeof(u32) * KIO_MAX_SECTORS, gfp_kernel));
    iobuf->kio_bh = static_cast<buffer_head**>(
        kmalloc(sizeof(buffer_head*) * KIO_MAX_SECTORS, gfp_kernel));
    if (!iobuf->kio_blocks || !iobuf->kio_bh) {
        // kmalloc does not clear memory, and kiobuf_free_bhs would take the leftover contents for
        // heads to free.
        if (iobuf->kio_bh) memset(iobuf->kio_bh, 0, sizeof(buffer_head*) * KIO_MAX_SECTORS);
        kiobuf_free_bhs(iobuf);
        return -ENOMEM;
    }
    for (u32 i = 0; i < KIO_MAX_SECTORS; ++i) {
        iobuf->kio_bh[i] = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, gfp_kernel));
        if (!iobuf->kio_bh[i]) {
            // If entry 3 fails, this frees 2, 1 and 0. The entries past the failure were not yet
            // written, hence the memset before kiobuf_free_bhs reads the whole array.
            while (i--) {
                kmem_cache_free(bh_cachep, iobuf->kio_bh[i]);
                iobuf->kio_bh[i] = nullptr;
            }
            memset(iobuf->kio_bh, 0, sizeof(buffer_head*) * KIO_MAX_SECTORS);
            kiobuf_free_bhs(iobuf);
            return -ENOMEM;
        }
    }
    return 0;
}

void kiobuf_release(kiobuf* iobuf) {
    // Unlocking comes before maplist is freed.
    if (iobuf->locked) unlock_kiovec(1, &iobuf);
    kfree(iobuf->maplist);
    kiobuf_free_bhs(iobuf);
    kmem_cache_free(kiobuf_cachep, iobuf);
}

}  // namespace

// Grows the array only; a request that already fits, or is not positive, succeeds without change.
// On -ENOMEM the old array stays in place. Entries past the old length are left unset.
extern "C" int expand_kiobuf(kiobuf* iobuf, int wanted) {
    if (wanted <= 0 || u32(wanted) <= iobuf->array_len) return 0;
    auto* list = static_cast<page**>(kmalloc(sizeof(page*) * u32(wanted), gfp_kernel));
    if (!list) return -ENOMEM;
    // The allocation may have slept while another user grew the array.
    if (u32(wanted) <= iobuf->array_len) {
        kfree(list);
        return 0;
    }
    // A zero length means there is no old array to copy or free.
    if (iobuf->array_len) {
        memcpy(list, iobuf->maplist, sizeof(page*) * iobuf->array_len);
        kfree(iobuf->maplist);
    }
    iobuf->maplist = list;
    iobuf->array_len = u32(wanted);
    return 0;
}

// All or nothing: on failure the kiobufs already made are freed, so the pointers left in array
// must not be used.
extern "C" int alloc_kiovec(int count, kiobuf** array) {
    for (int i = 0; i < count; ++i) {
        auto* iobuf = static_cast<kiobuf*>(kmem_cache_alloc(kiobuf_cachep, gfp_kernel));
        if (!iobuf) {
            free_kiovec(i, array);
            return -ENOMEM;
        }
        // The error path relies on this clearing: maplist is null if expand_kiobuf fails, and
        // kfree accepts null.
        memset(iobuf, 0, sizeof *iobuf);
        init_waitqueue_head(&iobuf->wait_queue);
        if (expand_kiobuf(iobuf, KIO_STATIC_PAGES) || kiobuf_alloc_bhs(iobuf)) {
            kfree(iobuf->maplist);
            kmem_cache_free(kiobuf_cachep, iobuf);
            free_kiovec(i, array);
            return -ENOMEM;
        }
        array[i] = iobuf;
    }
    return 0;
}

extern "C" void free_kiovec(int count, kiobuf** array) {
    for (int i = 0; i < count; ++i) kiobuf_release(array[i]);
}

extern "C" void kiobuf_end_io(kiobuf* iobuf, int uptodate) {
    if (!uptodate) {
        // The exchange succeeds only while io_error is 0, so the first failure is kept and later
        // ones change nothing.
        int none = 0;
        __atomic_compare_exchange_n(&iobuf->io_error, &none, -EIO, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
    }
    // With two pieces in flight, the first completion leaves 1 and does nothing more; the second
    // reaches 0 and finishes the kiobuf.
    if (__atomic_sub_fetch(&iobuf->io_count, 1, __ATOMIC_SEQ_CST) == 0) {
        if (iobuf->end_io) iobuf->end_io(iobuf);
        wake_up(&iobuf->wait_queue);
    }
}

// Returns nothing about success; the owner finds a failure in io_error.
extern "C" void kiobuf_wait_for_io(kiobuf* iobuf) {
    if (!__atomic_load_n(&iobuf->io_count, __ATOMIC_SEQ_CST)) return;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&iobuf->wait_queue, &wait);
    for (;;) {
        // Set before io_count is read, so that a last completion arriving just before schedule()
        // still wakes this task.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!__atomic_load_n(&iobuf->io_count, __ATOMIC_SEQ_CST)) break;
        // Starts queued disk requests, which the pieces being waited for may be among.
        run_task_queue(&tq_disk);
        if (!__atomic_load_n(&iobuf->io_count, __ATOMIC_SEQ_CST)) break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&iobuf->wait_queue, &wait);
}

extern "C" void __init kiobuf_boot_init() {
    kiobuf_cachep = kmem_cache_create("kiobuf", sizeof(kiobuf), 0, slab_hwcache_align, nullptr,
                                      nullptr);
    if (!kiobuf_cachep) panic("Cannot create kiobuf SLAB cache");
}

EXPORT_SYMBOL(alloc_kiovec);
EXPORT_SYMBOL(free_kiovec);
EXPORT_SYMBOL(expand_kiobuf);
EXPORT_SYMBOL(kiobuf_wait_for_io);
