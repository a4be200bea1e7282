// ncr53c770: a buddy allocator over 8 KB clusters, one pool of uncached clusters per device,
// and the cache maintenance of command data buffers.
#include "ncr53c770.h"
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/cache.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <ruze/ruze.h>
#include <asm/system.h>

namespace {

// Hands out power-of-two blocks from 16 bytes to 8 KB, splitting clusters on demand and joining
// buddies again on release. ncr_mp0 draws plain pages and also supplies the bookkeeping records; a
// device's pool, found by owner on ncr_pool_list, draws uncached clusters. The ncr_dma_* calls
// look up, create and delete device pools under irq_save_guard. The cache functions at the end
// serve command buffers that stay cached, and leave the kind of mapping in cmd->scratch for the
// later resync and unmap.
constexpr int cluster_shift = 13, cluster_size = 1 << cluster_shift, lists = 10, vtob_buckets = 32;

struct ncr_vtob {
    ncr_vtob* next;
    unsigned long vaddr;
    unsigned long baddr;
};

// The link lies in the first bytes of the free block itself, so a block's contents are overwritten
// once it is released.
struct ncr_memseg { ncr_memseg* next; };

} // namespace

struct ncr_mpool {
    void* owner;
    unsigned long (*getp)(ncr_mpool* mp);
    void (*freep)(ncr_mpool* mp, unsigned long m);
    // Clusters now held; at zero the ncr_dma_* functions delete a device's pool.
    int nump;
    ncr_vtob* vtob[vtob_buckets];
    ncr_mpool* next;
    // h[i] lists free blocks of 16 << i bytes, from 16 in h[0] to 8192 in h[9].
    ncr_memseg* h[lists];
};

namespace {

unsigned long plain_cluster_get(ncr_mpool* mp) {
    unsigned long m = __get_free_pages(gfp_atomic, 1);
    if (m) mp->nump++;
    return m;
}

void plain_cluster_put(ncr_mpool* mp, unsigned long m) {
    free_pages(m, 1);
    mp->nump--;
}

// The low 13 bits of a cluster address are zero, so the next five pick the bucket: 0x46000 >> 13
// is 35, and 35 & 31 gives bucket 3.
unsigned vtob_hash(unsigned long v) { return unsigned(v >> cluster_shift) & (vtob_buckets - 1); }

unsigned long ncr_cluster_get(ncr_mpool* mp) {
    // The record is taken before the pages, so that a failure of either leaves at most this record
    // to give back.
    auto* vbp = static_cast<ncr_vtob*>(ncr_pool_get_block(&ncr_mp0, sizeof(ncr_vtob), "VTOB", 0));
    if (!vbp) return 0;
    unsigned long m = __get_free_pages(gfp_atomic, 1);
    if (!m) {
        ncr_pool_put_block(&ncr_mp0, vbp, sizeof(ncr_vtob), "VTOB");
        return 0;
    }
    unsigned long phys = iopa(m);
    // Cached lines are written back and dropped before the mode changes; a dirty line left behind
    // could later be written over data the device had stored.
    cache_push(phys, cluster_size);
    cache_clear(phys, cluster_size);
    kernel_set_cachemode(m, cluster_size, 1);
    vbp->vaddr = m;
    vbp->baddr = phys;
    unsigned hc = vtob_hash(m);
    vbp->next = mp->vtob[hc];
    mp->vtob[hc] = vbp;
    mp->nump++;
    return m;
}

void ncr_cluster_put(ncr_mpool* mp, unsigned long m) {
    unsigned hc = vtob_hash(m);
    ncr_vtob** vbpp = &mp->vtob[hc];
    while (*vbpp && (*vbpp)->vaddr != m) vbpp = &(*vbpp)->next;
    if (!*vbpp) return;
    ncr_vtob* vbp = *vbpp;
    *vbpp = vbp->next;
    // Caching is restored before the pages are freed, because their next user expects ordinary
    // memory.
    kernel_set_cachemode(m, cluster_size, 0);
    free_pages(m, 1);
    ncr_pool_put_block(&ncr_mp0, vbp, sizeof(ncr_vtob), "VTOB");
    mp->nump--;
}

// Rounds size up to the block size s and returns its list index: 100 steps through 16, 32 and 64
// to s = 128, i = 3.
int size_index(int size, int& s) {
    int i = 0;
    s = 16;
    while (s < size) s <<= 1, i++;
    return i;
}

ncr_mpool* pool_of(void* device) {
    ncr_mpool* mp = ncr_pool_list;
    while (mp && mp->owner != device) mp = mp->next;
    return mp;
}

// Callers come here with nump at zero: no cluster is held, so the free lists have no block left in
// them.
void pool_delete(ncr_mpool* mp) {
    ncr_mpool** pp = &ncr_pool_list;
    while (*pp && *pp != mp) pp = &(*pp)->next;
    if (*pp) *pp = mp->next;
    ncr_pool_put_block(&ncr_mp0, mp, sizeof(ncr_mpool), "MPOOL");
}

} // namespace

ncr_mpool ncr_mp0 = {nullptr, plain_cluster_get, plain_cluster_put, 0, {}, nullptr, {}};
ncr_mpool* ncr_pool_list;

void* ncr_pool_get_block(ncr_mpool* mp, int size, const char*, int) {
    if (size > cluster_size || size <= 0) return nullptr;
    int s;
    int i = size_index(size, s), j = i;
    while (j < lists && !mp->h[j]) j++;
    if (j >= lists) {
        unsigned long m = mp->getp(mp);
        if (!m) return nullptr;
        j = lists - 1;
        auto* seg = reinterpret_cast<ncr_memseg*>(m);
        seg->next = nullptr;
        mp->h[j] = seg;
    }
    ncr_memseg* a = mp->h[j];
    mp->h[j] = a->next;
    int bs = 16 << j;
    // Keeps the lower half and lists the upper one at each step. For 2048 bytes from a fresh
    // cluster, the halves at +4096 and +2048 go to h[8] and h[7], and the block at +0 is returned.
    while (j > i) {
        j--;
        bs >>= 1;
        auto* upper = reinterpret_cast<ncr_memseg*>(reinterpret_cast<unsigned long>(a) + bs);
        upper->next = mp->h[j];
        mp->h[j] = upper;
    }
    return a;
}

// No block records its own size, so size must round to the same block size as at allocation;
// otherwise the wrong buddy would be joined.
void ncr_pool_put_block(ncr_mpool* mp, void* block, int size, const char*) {
    if (!block || size > cluster_size || size <= 0) return;
    int s;
    int i = size_index(size, s);
    unsigned long a = reinterpret_cast<unsigned long>(block);
    for (;;) {
        if (s == cluster_size) {
            mp->freep(mp, a);
            return;
        }
        // Buddies differ in the one address bit equal to s, which relies on clusters being aligned
        // to their size. With s = 64, 0x12340 pairs with 0x12300, and clearing the bit gives the
        // start of the joined block.
        unsigned long b = a ^ unsigned(s);
        ncr_memseg** q = &mp->h[i];
        while (*q && reinterpret_cast<unsigned long>(*q) != b) q = &(*q)->next;
        if (!*q) {
            auto* seg = reinterpret_cast<ncr_memseg*>(a);
            seg->next = mp->h[i];
            mp->h[i] = seg;
            return;
        }
        *q = (*q)->next;
        a &= ~unsigned(s);
        s <<= 1;
        i++;
    }
}

void* ncr_pool_get_zeroed(ncr_mpool* mp, int size, const char* name, int flags) {
    void* p = ncr_pool_get_block(mp, size, name, flags);
    if (p) memset(p, 0, size_t(size));
    else if (flags & 1) printk("ncr53c8xx: failed to allocate %s[%d]\n", name, size);
    return p;
}

void* ncr_dma_zalloc(void* device, int size, const char* name) {
    irq_save_guard guard;
    ncr_mpool* mp = pool_of(device);
    if (!mp) {
        mp = static_cast<ncr_mpool*>(ncr_pool_get_zeroed(&ncr_mp0, sizeof(ncr_mpool), "MPOOL", 0));
        if (!mp) return nullptr;
        mp->owner = device;
        mp->getp = ncr_cluster_get;
        mp->freep = ncr_cluster_put;
        mp->next = ncr_pool_list;
        ncr_pool_list = mp;
    }
    void* m = ncr_pool_get_zeroed(mp, size, name, 1);
    // If the first cluster could not be had, the pool just created is empty and is removed again.
    if (!mp->nump) pool_delete(mp);
    return m;
}

void ncr_dma_release(void* device, void* block, int size, const char* name) {
    irq_save_guard guard;
    ncr_mpool* mp = pool_of(device);
    if (!mp) return;
    ncr_pool_put_block(mp, block, size, name);
    if (!mp->nump) pool_delete(mp);
}

int ncr_pool_clusters(void* device) {
    irq_save_guard guard;
    ncr_mpool* mp = pool_of(device);
    return mp ? mp->nump : 0;
}

u32 vtobus(const volatile void* p) { return u32(iopa(reinterpret_cast<unsigned long>(p))); }

// Reads from the device invalidate, but a buffer's partial first and last lines also hold
// the neighbours' data, which the processor may have dirtied: those lines are written back
// first, so invalidating them loses nothing.
void ncr_cache_by_direction(unsigned long address, unsigned long length, int direction) {
    unsigned long end = address + length;
    switch (direction) {
    // The device may read or write here, so memory must be current and no line may stay cached.
    case SCSI_DATA_UNKNOWN: flush_dcache_range(address, end); break;
    case SCSI_DATA_WRITE: dcache_range_clean(address, end); break;
    case SCSI_DATA_READ:
        if (address & 31) flush_dcache_range(address & ~31ul, (address & ~31ul) + 32);
        if (end & 31) flush_dcache_range(end & ~31ul, (end & ~31ul) + 32);
        dcache_range_invalidate(address, end);
        break;
    default: BUG();
    }
}

u32 ncr_data_map_single(void*, Scsi_Cmnd* cmd) {
    if (!cmd->request_bufflen) return 0;
    unsigned long a = reinterpret_cast<unsigned long>(cmd->request_buffer);
    ncr_cache_by_direction(a, cmd->request_bufflen, cmd->data_direction);
    u32 bus = u32(iopa(a));
    cmd->scratch.data_in_flag = 1;   // mapped kind: one buffer
    cmd->scratch.buffer_bus_addr = bus;
    return bus;
}

int ncr_data_map_list(void*, Scsi_Cmnd* cmd) {
    if (!cmd->use_sg) return 0;
    auto* sg = static_cast<scsi_sg*>(cmd->request_buffer);
    for (int i = 0; i < cmd->use_sg; i++) {
        unsigned long a = reinterpret_cast<unsigned long>(sg[i].address);
        ncr_cache_by_direction(a, sg[i].length, cmd->data_direction);
        sg[i].dma_address = u32(iopa(a));
    }
    cmd->scratch.data_in_flag = 2;   // mapped kind: a list
    // This is the entry count, not a bus address, so data_in_flag must be tested before the field
    // is read.
    cmd->scratch.buffer_bus_addr = cmd->use_sg;
    return cmd->use_sg;
}

void ncr_data_resync(void*, Scsi_Cmnd* cmd) {
    if (cmd->scratch.data_in_flag == 1) {
        auto a = reinterpret_cast<unsigned long>(mm_ptov(cmd->scratch.buffer_bus_addr));
        ncr_cache_by_direction(a, cmd->request_bufflen, cmd->data_direction);
    } else if (cmd->scratch.data_in_flag == 2) {
        auto* sg = static_cast<scsi_sg*>(cmd->request_buffer);
        for (int i = 0; i < cmd->use_sg; i++)
            ncr_cache_by_direction(reinterpret_cast<unsigned long>(sg[i].address), sg[i].length, cmd->data_direction);
    }
}

// Does no cache work. It may be called for a command that was never mapped, because
// ncr53c770_queuecommand zeroes the flag first.
void ncr_data_unmap(void*, Scsi_Cmnd* cmd) {
    if (cmd->scratch.data_in_flag && cmd->data_direction == SCSI_DATA_NONE) BUG();
    cmd->scratch.data_in_flag = 0;
}
