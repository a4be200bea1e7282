// System V shared memory: the segment record, its user layouts and the attach calls.
#pragma once
#include <tavek/ipc.h>

// Describes a System V segment as a kernel record tied to a file, and gives the layouts in which
// its state and the system limits reach user programs. The wide and the old layout carry much the
// same facts at different offsets and widths, so code that fills one cannot reuse the other.
// Creation has two stages, and shm_segment_install takes over once the file exists.
struct file;
struct vm_area_struct;

// These two bits lie just above the nine permission bits (0x1ff), so they can share a mode word
// with them.
constexpr u32 SHM_DEST = 0x200;
constexpr u32 SHM_LOCKED = 0x400;
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REMAP = 0x4000;
constexpr int SHM_LOCK = 11;
constexpr int SHM_UNLOCK = 12;
constexpr int SHM_STAT = 13;
constexpr int SHM_INFO = 14;

struct shm_segment {
    ipc_perm_record perm;
    file* file;
    s32 id;
    u32 nattch;
    u32 segsz;
    s32 atime, dtime, ctime;
    s32 cpid, lpid;
};
static_assert(sizeof(shm_segment) == 64);

// User records.
struct shmid64_ds {
    ipc64_perm perm;
    u32 reserved1;
    s32 atime;
    u32 reserved2;
    s32 dtime;
    u32 reserved3;
    s32 ctime;
    u32 reserved4;
    u32 segsz;
    s32 cpid, lpid;
    u32 nattch;
    u32 reserved5[3];
};
// User programs read this record by offset, so the asserts stop the build if a field moves. The
// last three words fill bytes 92 to 103.
static_assert(sizeof(shmid64_ds) == 104);
static_assert(__builtin_offsetof(shmid64_ds, segsz) == 76);
static_assert(__builtin_offsetof(shmid64_ds, nattch) == 88);

struct shmid_old_ds {
    ipc_old_perm perm;
    u32 segsz;
    s32 atime, dtime, ctime;
    // Process ids and the attach count have 16 bits here against 32 in the wide record, so 65536
    // attaches would be stored as 0.
    u16 cpid, lpid, nattch;
    u16 pad[5];
};
static_assert(sizeof(shmid_old_ds) == 60);
static_assert(__builtin_offsetof(shmid_old_ds, nattch) == 48);

struct shminfo64 {
    u32 shmmax, shmmin, shmmni, shmseg, shmall;
    u32 reserved[4];
};
static_assert(sizeof(shminfo64) == 36);

struct shminfo_old {
    s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo_old) == 20);

struct shm_usage {
    s32 used_ids;
    u32 shm_tot, shm_rss, shm_swp;
    u32 swap_attempts, swap_successes;
};
static_assert(sizeof(shm_usage) == 24);

extern "C" {
extern unsigned long shm_ctlmax, shm_ctlall;
extern int shm_ctlmni;
extern unsigned long shm_total_pages;

long sys_shmget(long key, long size, long flags);
long sys_shmat(long id, void* address, long flags, unsigned long* result);
long sys_shmdt(void* address);
long sys_shmctl(long id, long command, void* buffer);

int shm_segment_create(s32 key, int flags, unsigned long size);
// The part of creation after the file set-up: a slot, the record's fields and the page count.
int shm_segment_install(shm_segment* segment, s32 key, int flags, unsigned long size, file* f);
void shm_segment_destroy(shm_segment* segment);
int shm_file_mmap(file* f, vm_area_struct* area);
void shm_vma_open(vm_area_struct* area);
void shm_vma_close(vm_area_struct* area);
void shm_usage_totals(unsigned long* resident, unsigned long* swapped);
int sysvipc_shm_read(char* page, char** start, long offset, int count, int* eof, void* data);
}
