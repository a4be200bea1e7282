// The SCSI DMA pool: whole pages cut into 512-byte sectors with a bitmap per page, sized
// from the devices that exist, so that a disk write never needs the general allocator.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <ruze/ruze.h>
#include <asm/system.h>

namespace {

// Entry i holds the address of a pool page, and byte i of scsi_dma_freelist is its bitmap: bit j
// is set while sector j of that page is lent out.
unsigned long* scsi_dma_pages;
u8* scsi_dma_freelist;

// Eight sectors of 512 bytes fill a 4096-byte page. The sector count must therefore stay a
// multiple of 8.
unsigned pool_pages() { return scsi_dma_sectors / 8; }

// Frees the two arrays but not the pages they list, which must have been freed or copied to a new
// array first. Either pointer may be null.
void free_arrays() {
    kfree(scsi_dma_pages);
    kfree(scsi_dma_freelist);
    scsi_dma_pages = nullptr;
    scsi_dma_freelist = nullptr;
}

// What the devices want: sectors for command buffers and scatter tables.
unsigned wanted_sectors(unsigned* isa_devices) {
    // Sums a fixed base of 16 sectors, 8 for each host if scsi_devicelist is set, and a share for
    // each device that grows with its queue depth.
    unsigned wanted = 16;
    if (scsi_devicelist)
        for (scsi_host* h = scsi_hostlist; h; h = h->next) wanted += 8;
    *isa_devices = 0;
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        for (scsi_device* d = h->devices; d; d = d->next) {
            unsigned depth = d->queue_depth;
            switch (d->type) {
            case 0: case 4: case 5: case 7:
                // One scatter table for each queued command, rounded up to whole sectors. A
                // 600-byte table takes (600 + 511) / 512 = 2 sectors, so a depth of 4 adds 8.
                wanted += ((h->sg_table_size * sizeof(scsi_sg) + 511) / 512) * depth;
                if (d->type == 4 || d->type == 5) wanted += 4 * depth;
                break;
            case 1:
                break;
            case 2: case 3: case 6: case 8: case 9: case 13:
                wanted += 8 * depth;
                break;
            default:
                printk("resize_dma_pool: unknown device type %d\n", d->type);
                wanted += 8 * depth;
                break;
            }
            if (h->isa_dma_only && scsi_need_isa_bounce && d->type != 1) {
                // Room to bounce every scatter entry of every queued command, at a page each. A
                // table of 16 entries at depth 2 adds 8 * 16 * 2 = 256 sectors.
                wanted += 8 * h->sg_table_size * depth;
                ++*isa_devices;
            }
        }
    // Rounds up to a multiple of 16, which also keeps the pool in whole pages: 41 becomes 48.
    return (wanted + 15) & 0xFFF0;
}

}  // namespace

extern "C" {
unsigned scsi_dma_sectors;
// Equals scsi_dma_sectors when nothing is lent out; resize_dma_pool relies on that before it gives
// the pool up.
unsigned scsi_dma_free_sectors;
unsigned scsi_need_isa_buffer;
int scsi_need_isa_bounce;

// First fit within a single page. Lengths that aren't a multiple of 512 or exceed 4096 give null,
// and so does a pool where no page has enough neighbouring sectors, even if the total would do.
// For 1536 bytes k is 3 and mask is 7; with bitmap 00000011 the first fit is j = 2, so the address
// is page + 1024 and the bitmap becomes 00011111.
void* scsi_malloc(unsigned length) {
    if ((length & 511) || length > 4096) return nullptr;
    unsigned k = length / 512;
    unsigned mask = (1u << k) - 1;
    irq_save_guard guard;
    for (unsigned i = 0; i < pool_pages(); ++i)
        for (unsigned j = 0; j + k <= 8; ++j)
            if (!(scsi_dma_freelist[i] & (mask << j))) {
                scsi_dma_freelist[i] = u8(scsi_dma_freelist[i] | (mask << j));
                scsi_dma_free_sectors -= k;
                return reinterpret_cast<void*>(scsi_dma_pages[i] + j * 512);
            }
    return nullptr;
}

// The pool doesn't record lengths, so the caller must pass the one it allocated with. Freeing 1536
// bytes at page + 1024 gives s = 2, k = 3 and mask 00011100. A run past the page end, a bit that
// is already clear or an address outside the pool panics.
int scsi_free(void* address, unsigned length) {
    unsigned long a = reinterpret_cast<unsigned long>(address);
    irq_save_guard guard;
    for (unsigned i = 0; i < pool_pages(); ++i) {
        unsigned long page = scsi_dma_pages[i];
        // Pool pages needn't be neighbours in memory, so each one is tested for the address.
        if (a < page || a >= page + PAGE_SIZE) continue;
        unsigned s = unsigned(a - page) / 512, k = length / 512;
        if (s + k > 8) panic("scsi_free:Bad memory alignment");
        unsigned mask = ((1u << k) - 1) << s;
        if ((scsi_dma_freelist[i] & mask) != mask) panic("scsi_free:Trying to free unused memory");
        scsi_dma_freelist[i] = u8(scsi_dma_freelist[i] & ~mask);
        scsi_dma_free_sectors += k;
        return 0;
    }
    panic("scsi_free:Bad offset");
}

// Grows the pool to what the present devices want and gives it up once no host is left; in between
// it doesn't shrink. Interrupts stay off throughout, so scsi_malloc and scsi_free can't meet
// half-swapped arrays, and the allocations must therefore be atomic.
void resize_dma_pool() {
    irq_save_guard guard;
    if (!scsi_hostlist) {
        if (scsi_dma_free_sectors != scsi_dma_sectors)
            panic("SCSI DMA pool memory leak %d %d\n", scsi_dma_free_sectors, scsi_dma_sectors);
        for (unsigned i = 0; i < pool_pages(); ++i) free_page(scsi_dma_pages[i]);
        free_arrays();
        scsi_dma_sectors = scsi_dma_free_sectors = 0;
        return;
    }
    // Set before wanted_sectors runs, which reads it to decide whether to add bounce room.
    scsi_need_isa_bounce = (unsigned long)__pa(high_memory) - 1 > ISA_DMA_THRESHOLD;
    unsigned isa_devices;
    unsigned wanted = wanted_sectors(&isa_devices);
    if (wanted <= scsi_dma_sectors) return;
    // Each attempt builds complete new arrays beside the old ones and fills just the entries from
    // old upward. The live pool is untouched until every new page is there, so a failed attempt
    // loses nothing.
    for (int attempt = 0; attempt < 20; ++attempt) {
        unsigned pages = wanted / 8, old = pool_pages();
        auto* freelist = static_cast<u8*>(kmalloc(pages, gfp_atomic));
        auto* array = static_cast<unsigned long*>(kmalloc(pages * sizeof(unsigned long), gfp_atomic));
        bool ok = freelist && array;
        unsigned got = old;
        if (ok) {
            memset(freelist, 0, pages);
            memset(array, 0, pages * sizeof(unsigned long));
            for (; got < pages; ++got) {
                array[got] = __get_free_page(gfp_atomic | gfp_dma);
                if (!array[got]) break;
            }
            ok = got == pages;
        }
        if (ok) {
            for (unsigned i = 0; i < old; ++i) {
                freelist[i] = scsi_dma_freelist[i];
                array[i] = scsi_dma_pages[i];
            }
            free_arrays();
            // Has to come before scsi_dma_sectors is updated, as it adds the growth. With 8
            // sectors, 5 of them free, and 48 wanted, the free count becomes 5 + 40 = 45.
            scsi_dma_free_sectors += wanted - scsi_dma_sectors;
            scsi_dma_pages = array;
            scsi_dma_freelist = freelist;
            scsi_dma_sectors = wanted;
            scsi_need_isa_buffer = isa_devices;
            return;
        }
        // Gives back just the pages this attempt obtained. If one of the arrays couldn't be
        // allocated, got still equals old and the loop does nothing.
        if (array)
            for (unsigned i = old; i < got; ++i) free_page(array[i]);
        kfree(array);
        kfree(freelist);
        printk("scsi::resize_dma_pool: WARNING, dma_sectors=%u, wanted=%u, scaling\n",
               scsi_dma_sectors, wanted);
        // Below 64 the scaling gets nowhere: 48 * 3 / 4 is 36, which rounds up to 48 again. From
        // 64 it still yields 48.
        if (wanted < 64) break;
        wanted = (wanted * 3 / 4 + 15) & 0xFFF0;
        if (wanted <= scsi_dma_sectors) break;
    }
    scsi_need_isa_buffer = isa_devices;
    printk("      WARNING, not enough memory, pool not expanded\n");
}

// Only prints the command's scatter list; it frees nothing and returns. A bounced entry counts its
// length in 512-byte sectors, so 4096 bytes count as 8.
void scsi_dma_exhausted(Scsi_Cmnd* cmd, int index) {
    printk("dma_free_sectors:%d\n", scsi_dma_free_sectors);
    printk("use_sg:%d\ti:%d\n", cmd->use_sg, index);
    printk("request_bufflen:%d\n", cmd->request_bufflen);
    unsigned consumed = 0;
    if (cmd->use_sg) {
        auto* sg = static_cast<scsi_sg*>(cmd->request_buffer);
        for (int i = 0; i < cmd->use_sg; ++i) {
            void* bounce = cmd->bounce_buffers ? cmd->bounce_buffers[i] : nullptr;
            printk("[%d]\tlen:%d\taddr:%p\tbounce:%p\n", i, sg[i].length, sg[i].address, bounce);
            if (bounce) consumed += sg[i].length >> 9;
        }
    }
    printk("Total %d sectors consumed\n", consumed);
    printk("DMA pool exhausted\n");
}

// Starts the pool with one page of 8 sectors; resize_dma_pool enlarges it later. Returns 1 when
// memory is short, with both arrays freed and the counts at 0, so that scsi_malloc finds no pages
// and returns null.
int scsi_init_dma_pool() {
    irq_save_guard guard;
    scsi_dma_sectors = scsi_dma_free_sectors = 8;
    scsi_dma_freelist = static_cast<u8*>(kmalloc(1, gfp_atomic));
    scsi_dma_pages = static_cast<unsigned long*>(kmalloc(sizeof(unsigned long), gfp_atomic));
    unsigned long page = (scsi_dma_freelist && scsi_dma_pages) ? __get_free_page(gfp_atomic | gfp_dma) : 0;
    if (!page) {
        free_arrays();
        scsi_dma_sectors = scsi_dma_free_sectors = 0;
        printk("scsi::init_module: failed, out of memory\n");
        return 1;
    }
    scsi_dma_freelist[0] = 0;
    scsi_dma_pages[0] = page;
    return 0;
}
}
