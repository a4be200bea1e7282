// Shared-memory segments: the size and total limits, lookup by key, the control commands and
// their records, and the attach checks. Most segments are built without a file here, as
// creation does once the file set-up has given one; attaching uses a real one.
#include "tests/ipc/ktest/ipc_fixture.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/vm_area.h>
#include <tavek/kernel.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>

namespace {

// Installs a segment with a null file straight into the table, holding the table's semaphore
// across the install as the lock for the change. A negative id means the table did not take the
// memory, so it is freed here; after a success the table owns it.
long make_segment(s32 key, int mode, unsigned long size) {
    semaphore_guard guard(&shm_id_table.table_sem);
    auto s = static_cast<shm_segment*>(kmalloc(sizeof(shm_segment), gfp_user));
    long id = shm_segment_install(s, key, mode, size, nullptr);
    if (id < 0) kfree(s);
    return id;
}
// Gives null once the id no longer names a segment, which the removal tests use as their sign of
// destruction. The cast relies on the looked-up record sitting at the very start of shm_segment.
shm_segment* segment(long id) { return reinterpret_cast<shm_segment*>(ipc_lookup(&shm_id_table, int(id))); }

}  // namespace

KTEST(ipc, shm_size_limits) {
    ipc_caller caller;
    KT_EXPECT_EQ(sys_shmget(IPC_PRIVATE, 0, 0600), -EINVAL);
    // One byte over the limit: 33554432 is 32 MiB, the largest size accepted below.
    KT_EXPECT_EQ(sys_shmget(IPC_PRIVATE, 33554433, 0600), -EINVAL);
    // The largest segment is made, over a tmpfs file of its size.
    long largest = sys_shmget(IPC_PRIVATE, 33554432, 0600);
    KT_EXPECT(largest >= 0);
    if (largest < 0) return;
    // 33554432 / 4096 = 8192 pages. This is an exact total, so no other segment may exist when the
    // test starts.
    KT_EXPECT_EQ(shm_total_pages, 8192);
    file* f = segment(largest)->file;
    KT_EXPECT(f != nullptr && f->f_dentry->d_inode->i_size == 33554432);
    // The backing file's inode number is the segment's full id, which ties a mapped file back to
    // its segment.
    KT_EXPECT(f != nullptr && f->f_dentry->d_inode->i_ino == u32(largest));
    KT_EXPECT_EQ(sys_shmctl(largest, IPC_RMID, nullptr), 0);
    // A total of exactly shmall pages is refused.
    unsigned long saved = shm_ctlall;
    // A single byte still costs a whole page in the total.
    long id = make_segment(IPC_PRIVATE, 0600, 1);
    KT_EXPECT_EQ(shm_total_pages, 1);
    // With one page in use and a limit of 3, 8192 bytes ask for two pages and would reach 3
    // exactly, which is refused. 4096 bytes would only reach 2, so whatever that call returns, it
    // must not be the limit's error.
    shm_ctlall = 3;
    KT_EXPECT_EQ(sys_shmget(IPC_PRIVATE, 8192, 0600), -ENOSPC);
    KT_EXPECT(sys_shmget(IPC_PRIVATE, 4096, 0600) != -ENOSPC);
    // The limit is a global that outlives this test, so it is put back.
    shm_ctlall = saved;
    // The size is kept in bytes as asked for; rounding to pages touches only the total.
    KT_EXPECT_EQ(segment(id)->segsz, 1);
}

KTEST(ipc, shm_get_by_key) {
    ipc_caller caller;
    long id = make_segment(0x51, 0600, 100);
    // Asking for more than the segment's 100 bytes fails, while asking for less, as in the next
    // check, finds it.
    KT_EXPECT_EQ(sys_shmget(0x51, 200, 0), -EINVAL);
    KT_EXPECT_EQ(sys_shmget(0x51, 50, 0), id);
    KT_EXPECT_EQ(sys_shmget(0x51, 100, IPC_CREAT), id);
    KT_EXPECT_EQ(sys_shmget(0x51, 100, IPC_CREAT | IPC_EXCL), -EEXIST);
    KT_EXPECT_EQ(sys_shmget(0x52, 100, 0), -ENOENT);
    ipc_caller::as_user(1000, 1000);
    // Mode 0600 gives nothing to group or others, so even a read request from user 1000 is
    // refused.
    KT_EXPECT_EQ(sys_shmget(0x51, 100, 0400), -EACCES);
}

KTEST(ipc, shm_records) {
    ipc_caller caller;
    long id = make_segment(0x60, 0640, 70000);
    // No mapping stands behind this count; it only gives the records a value other than zero to
    // show.
    segment(id)->nattch = 3;
    shmid_old_ds old;
    // The 0x5a fill makes the padding checks mean something: a reserved field reads as 0 only if
    // the call wrote it.
    memset(&old, 0x5a, sizeof old);
    KT_EXPECT_EQ(sys_shmctl(id, IPC_STAT, &old), 0);
    KT_EXPECT_EQ(old.perm.key, 0x60);
    KT_EXPECT_EQ(old.perm.mode, 0640);
    KT_EXPECT_EQ(old.segsz, 70000);
    KT_EXPECT_EQ(old.nattch, 3);
    KT_EXPECT_EQ(old.cpid, u16(current->pid));
    KT_EXPECT_EQ(old.pad[4], 0);
    shmid64_ds ds;
    memset(&ds, 0x5a, sizeof ds);
    // SHM_STAT takes a table index, here id % IPCMNI, and returns the full id found there.
    KT_EXPECT_EQ(sys_shmctl(id % IPCMNI, SHM_STAT | IPC_64, &ds), id);
    KT_EXPECT_EQ(ds.segsz, 70000);
    KT_EXPECT_EQ(ds.reserved4, 0);
    KT_EXPECT_EQ(ds.reserved5[2], 0);
    KT_EXPECT_EQ(sys_shmctl(shm_id_table.max_id + 1, SHM_STAT | IPC_64, &ds), -EINVAL);
    // Adding IPCMNI keeps the index but changes the sequence part, so the id looks like that of an
    // earlier segment in the same slot.
    KT_EXPECT_EQ(sys_shmctl(id + IPCMNI, IPC_STAT | IPC_64, &ds), -EIDRM);
    // A segment with attaches outlives IPC_RMID, so the invented count is withdrawn.
    segment(id)->nattch = 0;

    shm_usage use{};
    // The return value is the highest index in use, not 0.
    KT_EXPECT_EQ(sys_shmctl(0, SHM_INFO, &use), id % IPCMNI);
    KT_EXPECT_EQ(use.used_ids, 1);
    // 70000 bytes fill 17 pages (69632 bytes) and 368 bytes of another, so 18 pages are counted.
    KT_EXPECT_EQ(use.shm_tot, 18);
    KT_EXPECT_EQ(sys_shmctl(0, 99, &use), -EINVAL);
}

KTEST(ipc, shm_limit_records) {
    ipc_caller caller;
    unsigned long saved = shm_ctlmax;
    // This value does not fit the old record's signed field, which shows 0x7fffffff instead; the
    // 64-bit form below shows it whole.
    shm_ctlmax = 0x80000000;
    shminfo_old old{};
    KT_EXPECT_EQ(sys_shmctl(0, IPC_INFO, &old), 0);
    KT_EXPECT_EQ(old.shmmax, 0x7fffffff);
    KT_EXPECT_EQ(old.shmmin, 1);
    KT_EXPECT_EQ(old.shmseg, 4096);
    shminfo64 info;
    memset(&info, 0x5a, sizeof info);
    KT_EXPECT_EQ(sys_shmctl(0, IPC_INFO | IPC_64, &info), 0);
    KT_EXPECT_EQ(info.shmmax, 0x80000000u);
    KT_EXPECT_EQ(info.shmall, 2097152);
    KT_EXPECT_EQ(info.reserved[3], 0);
    shm_ctlmax = saved;
}

KTEST(ipc, shm_lock_needs_the_capability) {
    ipc_caller caller;
    long id = make_segment(IPC_PRIVATE, 0600, 4096);
    // Having made the segment is not enough to lock it: with no capabilities the call is refused.
    current->caps_effective = 0;
    KT_EXPECT_EQ(sys_shmctl(id, SHM_LOCK, nullptr), -EPERM);
    current->caps_effective = 1ul << CAP_IPC_LOCK;
    KT_EXPECT_EQ(sys_shmctl(id, SHM_LOCK, nullptr), 0);
    KT_EXPECT(segment(id)->perm.mode & SHM_LOCKED);
    KT_EXPECT_EQ(sys_shmctl(id, SHM_UNLOCK, nullptr), 0);
    KT_EXPECT(!(segment(id)->perm.mode & SHM_LOCKED));
    KT_EXPECT_EQ(sys_shmctl(id + IPCMNI, SHM_LOCK, nullptr), -EIDRM);
}

KTEST(ipc, shm_set_and_remove_need_ownership) {
    ipc_caller caller;
    long id = make_segment(IPC_PRIVATE, 0666, 4096);
    shmid64_ds ds{};
    ds.perm.uid = 1000;
    ds.perm.gid = 7;
    // The 01000 bit lies outside the permission bits; IPC_SET must drop it, leaving the 0600
    // checked below.
    ds.perm.mode = 01600;
    ipc_caller::as_user(1000, 1000);
    KT_EXPECT_EQ(sys_shmctl(id, IPC_SET | IPC_64, &ds), -EPERM);
    KT_EXPECT_EQ(sys_shmctl(id, IPC_RMID, nullptr), -EPERM);
    current->euid = 0;
    KT_EXPECT_EQ(sys_shmctl(id, IPC_SET | IPC_64, &ds), 0);
    KT_EXPECT_EQ(segment(id)->perm.uid, 1000);
    KT_EXPECT_EQ(segment(id)->perm.gid, 7);
    KT_EXPECT_EQ(segment(id)->perm.mode, 0600);
    // The same user was refused above, but IPC_SET has since made uid 1000 the owner, so removal
    // now succeeds.
    current->euid = 1000;
    KT_EXPECT_EQ(sys_shmctl(id, IPC_RMID, nullptr), 0);
    KT_EXPECT(segment(id) == nullptr);
    KT_EXPECT_EQ(shm_total_pages, 0);
}

// Removed while attached: out of reach of shmget, shown as key 0 with SHM_DEST, destroyed at
// the last detach.
KTEST(ipc, shm_removed_while_attached) {
    ipc_caller caller;
    long id = make_segment(0x70, 0600, 4096);
    segment(id)->nattch = 1;
    KT_EXPECT_EQ(sys_shmctl(id, IPC_RMID, nullptr), 0);
    KT_EXPECT(segment(id) != nullptr);
    KT_EXPECT_EQ(segment(id)->perm.key, 0);
    KT_EXPECT(segment(id)->perm.mode & SHM_DEST);
    KT_EXPECT_EQ(sys_shmget(0x70, 4096, 0), -ENOENT);
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    int n = sysvipc_shm_read(page, &start, 0, 4096, &eof, nullptr);
    page[n] = 0;
    char line[160];
    // The expected start of the segment's row: key 0, the id, mode 01600 (SHM_DEST over 0600) and
    // the size. Searching for it leaves the heading and the later columns out of the comparison.
    snprintf(line, sizeof line, "%10d %10d  %4o %10u", 0, int(id), 01000 | 0600, 4096u);
    KT_EXPECT(n > 0 && strstr(start, line) != nullptr);
    vm_area_struct area{};
    area.file = nullptr;
    // Closing the area takes the count from 1 to 0, and the removal put off earlier happens here.
    shm_vma_close(&area);
    KT_EXPECT(segment(id) == nullptr);
    KT_EXPECT_EQ(shm_id_table.in_use, 0);
}

KTEST(ipc, shm_attach_checks) {
    ipc_caller caller;
    map_fixture fx;
    KT_EXPECT(fx.ok());
    long id = sys_shmget(IPC_PRIVATE, 4096, 0600);
    KT_EXPECT(id >= 0);
    if (id < 0 || !fx.ok()) return;
    unsigned long where = 1;
    // 0x123 bytes past a page boundary: without SHM_RND a misaligned address is refused, not
    // adjusted.
    KT_EXPECT_EQ(sys_shmat(id, reinterpret_cast<void*>(0x10000123), 0, &where), -EINVAL);
    // Rounded down, the attach maps the segment there.
    KT_EXPECT_EQ(sys_shmat(id, reinterpret_cast<void*>(0x10000123), SHM_RND, &where), 0);
    KT_EXPECT_EQ(where, 0x10000000);
    KT_EXPECT_EQ(segment(id)->nattch, 1);
    // Over an existing area only with SHM_REMAP.
    KT_EXPECT_EQ(sys_shmat(id, reinterpret_cast<void*>(0x10000000), 0, &where), -EINVAL);
    KT_EXPECT_EQ(sys_shmdt(reinterpret_cast<void*>(0x10000000)), 0);
    KT_EXPECT_EQ(segment(id)->nattch, 0);
    where = 1;
    // SHM_REMAP needs an address, since without one there is no mapping to replace.
    KT_EXPECT_EQ(sys_shmat(id, nullptr, SHM_REMAP, &where), -EINVAL);
    // The next slot is empty, hence EINVAL; the id after it hits the used slot with a wrong
    // sequence, hence EIDRM.
    KT_EXPECT_EQ(sys_shmat(id + 1, nullptr, 0, &where), -EINVAL);
    KT_EXPECT_EQ(sys_shmat(id + IPCMNI, nullptr, 0, &where), -EIDRM);
    ipc_caller::as_user(1000, 1000);
    KT_EXPECT_EQ(sys_shmat(id, nullptr, SHM_RDONLY, &where), -EACCES);
    // Still the 1 stored before the refused attaches, so a failed call leaves the caller's address
    // alone.
    KT_EXPECT_EQ(where, 1);
    KT_EXPECT_EQ(segment(id)->nattch, 0);
    KT_EXPECT_EQ(sys_shmdt(reinterpret_cast<void*>(0x10000000)), -EINVAL);
}
