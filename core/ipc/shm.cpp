// Shared-memory segments: creation over a tmpfs file, attach and detach through memory areas,
// and destruction at removal or at the last detach.
#include <tavek/shm.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/vm_area.h>
#include <tavek/rwsem.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/shmem.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>


extern "C" {
// shm_ctlmax is in bytes, but shm_ctlall and shm_total_pages count pages of 4096 bytes, so the
// default of 2097152 stands for 8 GB.
constinit unsigned long shm_ctlmax = 33554432;
constinit unsigned long shm_ctlall = 2097152;
constinit int shm_ctlmni = 4096;
constinit unsigned long shm_total_pages = 0;
}

static inline s32 now() { return s32(xtime.tv_sec); }
static inline shm_segment* segment_of(ipc_perm_record* p) { return reinterpret_cast<shm_segment*>(p); }
// Rounds up: 1 and 4096 bytes both take one page, 4097 bytes take two.
static inline unsigned long pages_of(unsigned long bytes) { return (bytes + 4095) >> 12; }

// A segment file maps through the segment, which counts its attachments.
constinit const file_operations shm_file_ops = {
    .mmap = shm_file_mmap,
};

static constinit vm_operations shm_vm_ops = {
    .open = shm_vma_open,
    .close = shm_vma_close,
    .nopage = shmem_fault_page,
};

// The segment behind a segment file: the one whose file it is.
static shm_segment* shm_segment_of_file(file* f) {
    // Empty slots are skipped only because perm is the first member of shm_segment, so that a null
    // entry stays null after the cast.
    for (int i = 0; i <= shm_id_table.max_id; ++i) {
        shm_segment* s = segment_of(shm_id_table.entries[i]);
        if (s && s->file == f) return s;
    }
    return nullptr;
}

// Enters the segment in the table and charges its pages. On failure nothing has been charged and
// the caller still owns both s and f.
extern "C" int shm_segment_install(shm_segment* s, s32 key, int flags, unsigned long size,
                                   file* f) {
    int index = ipc_add_id(&shm_id_table, &s->perm, shm_ctlmni + 1);
    if (index < 0) return -ENOSPC;
    s->perm.key = key;
    s->perm.mode = u32(flags) & 0x1ff;
    s->cpid = current->pid;
    s->lpid = s->atime = s->dtime = 0;
    s->ctime = now();
    s->segsz = u32(size);
    s->nattch = 0;
    s->id = ipc_build_id(index, s->perm.seq);
    s->file = f;
    if (f) {
        // The inode number carries the segment id, so the id can be read from the file behind a
        // mapping.
        f->f_dentry->d_inode->i_ino = u32(s->id);
        // From here on a mapping of the file goes through shm_file_mmap and is counted as an
        // attachment.
        f->f_ops = &shm_file_ops;
    }
    shm_total_pages += pages_of(size);
    return s->id;
}

extern "C" int shm_segment_create(s32 key, int flags, unsigned long size) {
    if (size == 0 || size > shm_ctlmax) return -EINVAL;
    unsigned long pages = pages_of(size);
    // The total has to stay below shm_ctlall; a request that would just reach it is refused as
    // well.
    if (shm_total_pages + pages >= shm_ctlall) return -ENOSPC;
    auto s = static_cast<shm_segment*>(kmalloc(sizeof(shm_segment), gfp_user));
    if (!s) return -ENOMEM;
    char name[16];
    sprintf(name, "SYSV%08x", unsigned(key));
    file* f = shmem_file_setup(name, size);
    if (IS_ERR(f)) {
        kfree(s);
        return int(long(f));
    }
    int id = shm_segment_install(s, key, flags, size, f);
    // Installing failed, so the file reference and the segment are released here.
    if (id < 0) {
        fput(f);
        kfree(s);
    }
    return id;
}

// Undoes shm_segment_install and frees s, so callers must not touch the segment afterwards. Those
// in shm_vma_close and sys_shmat hold table_sem.
extern "C" void shm_segment_destroy(shm_segment* s) {
    shm_total_pages -= pages_of(s->segsz);
    ipc_remove_id(&shm_id_table, s->id);
    if (s->file) {
        shmem_set_locked(s->file, 0);
        fput(s->file);
    }
    kfree(s);
}

extern "C" long sys_shmget(long key, long size, long flags) {
    semaphore_guard guard(&shm_id_table.table_sem);
    if (key == IPC_PRIVATE) return shm_segment_create(s32(key), int(flags), u32(size));
    int index = ipc_find_key(&shm_id_table, s32(key));
    if (index < 0) {
        if (!(flags & IPC_CREAT)) return -ENOENT;
        return shm_segment_create(s32(key), int(flags), u32(size));
    }
    if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) return -EEXIST;
    shm_segment* s = segment_of(shm_id_table.entries[index]);
    BUG_ON(!s);
    // An existing segment may be larger than asked for but not smaller, so a size of 0 finds one
    // of whatever size.
    if (s->segsz < u32(size)) return -EINVAL;
    if (ipc_check_perms(&s->perm, int(flags & 0xffff))) return -EACCES;
    return s->id;
}

extern "C" int shm_file_mmap(file* f, vm_area_struct* area) {
    update_atime(f->f_dentry->d_inode);
    area->ops = &shm_vm_ops;
    // Counts the first attachment of the new mapping, since the open operation itself is for areas
    // that are copied or split later.
    shm_vma_open(area);
    return 0;
}

extern "C" void shm_vma_open(vm_area_struct* area) {
    shm_segment* s = shm_segment_of_file(area->file);
    BUG_ON(!s);
    s->atime = now();
    s->nattch++;
    s->lpid = current->pid;
}

extern "C" void shm_vma_close(vm_area_struct* area) {
    // do_munmap gets here with map_sem already held by sys_shmdt, so table_sem nests inside
    // map_sem. Taking them the other way round could deadlock.
    semaphore_guard guard(&shm_id_table.table_sem);
    shm_segment* s = shm_segment_of_file(area->file);
    BUG_ON(!s);
    s->lpid = current->pid;
    s->dtime = now();
    // A segment marked SHM_DEST lives until its last detach and is destroyed here.
    if (--s->nattch == 0 && (s->perm.mode & SHM_DEST)) shm_segment_destroy(s);
}

extern "C" long sys_shmat(long id, void* address, long flags, unsigned long* result) {
    if (id < 0) return -EINVAL;
    unsigned long where = (unsigned long)address;
    unsigned long map_flags;
    if (where) {
        // With SHM_RND the address is rounded down to a page, so 0x12345 becomes 0x12000. Without
        // it an unaligned address is an error.
        if (where & 4095) {
            if (!(flags & SHM_RND)) return -EINVAL;
            where &= ~4095ul;
        }
        map_flags = 0x11;  // shared, fixed
    } else {
        // Remapping replaces what lies at a given address, so it makes no sense without one.
        if (flags & SHM_REMAP) return -EINVAL;
        map_flags = 0x01;  // shared
    }
    unsigned long prot;
    int perms;
    if (flags & SHM_RDONLY) {
        prot = 1;
        perms = IPC_PERM_READ;
    } else {
        prot = 3;
        perms = IPC_PERM_BOTH;
    }
    shm_segment* s = segment_of(ipc_lookup(&shm_id_table, int(id)));
    if (!s) return -EINVAL;
    if (ipc_seq_stale(&s->perm, int(id))) return -EIDRM;
    if (ipc_check_perms(&s->perm, perms)) return -EACCES;
    unsigned long size = s->segsz;
    file* f = s->file;
    // Without this count, a removal or last detach elsewhere could destroy the segment before the
    // mapping has counted itself.
    s->nattch++;  // holds the segment across the mapping

    long mapped;
    mm_struct* map = current->mm;
    if (!map || !f) {
        mapped = -ENOSYS;
    } else {
        down_write(&map->map_sem);
        mapped = -EINVAL;
        bool refused = false;
        if (where && !(flags & SHM_REMAP)) {
            vm_area_struct* area = find_vma(map, where);
            // find_vma gives the first area that ends above where, so testing its start is enough
            // to find an overlap. For 0x2000 bytes at 0x40000000, an area starting at 0x40001000
            // refuses the attach and one at 0x40002000 does not.
            if (area && area->start < where + size) refused = true;
            // Also keeps the segment from ending within 20480 bytes below the start of the stack.
            if (where < map->stack_start && where > map->stack_start - size - 20480)
                refused = true;
        }
        if (!refused) mapped = long(do_mmap_pgoff(f, where, size, prot, map_flags, 0));
        up_write(&map->map_sem);
    }

    {
        semaphore_guard guard(&shm_id_table.table_sem);
        // Looked up again for the final decrement; the extra count guarantees that it is still
        // there. A successful attach has gone up by two and now down by one. After a failed one
        // this may be the last count, and a segment marked SHM_DEST goes away.
        s = segment_of(ipc_lookup(&shm_id_table, int(id)));
        BUG_ON(!s);
        if (--s->nattch == 0 && (s->perm.mode & SHM_DEST)) shm_segment_destroy(s);
    }
    *result = (unsigned long)mapped;
    // The address travels through result, so the return value only tells success from error.
    return IS_ERR_VALUE((unsigned long)mapped) ? mapped : 0;
}

extern "C" long sys_shmdt(void* address) {
    mm_struct* map = current->mm;
    if (!map) return -EINVAL;
    unsigned long where = (unsigned long)address;
    bool unmapped = false;
    down_write(&map->map_sem);
    vm_area_struct* next;
    for (vm_area_struct* area = map->areas; area; area = next) {
        next = area->next;
        // Subtracting the page offset gives the address where the attach began, even for a piece
        // of it. If page 1 of an attach at 0x40000000 was unmapped, the rest starts at 0x40002000
        // with offset 2 and still yields 0x40000000. So the loop goes on after a match and removes
        // each remaining piece.
        if (area->ops == &shm_vm_ops && area->start - area->page_offset * 4096 == where) {
            do_munmap(map, area->start, area->end - area->start);
            unmapped = true;
        }
    }
    up_write(&map->map_sem);
    return unmapped ? 0 : -EINVAL;
}

extern "C" void shm_usage_totals(unsigned long* resident, unsigned long* swapped) {
    *resident = *swapped = 0;
    for (int i = 0; i <= shm_id_table.max_id; ++i) {
        shm_segment* s = segment_of(shm_id_table.entries[i]);
        // Free slots and segments without a file have no pages to add.
        if (!s || !s->file) continue;
        unsigned long r = 0, w = 0;
        shmem_file_pages(s->file, &r, &w);
        *resident += r;
        *swapped += w;
    }
}
