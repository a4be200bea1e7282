// Memory shared through tmpfs files: shared anonymous maps and System V segments across fork,
// the file behind each, and the swap-entry table that keeps a file's pages.
#include "tests/vm/ktest/mmap_fixture.h"
#include "tests/ipc/ktest/ipc_fixture.h"
#include "tests/tmpfs/ktest/tmpfs_fixture.h"
#include <asm/uaccess.h>
#include <tavek/ktest.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/string.h>
#include "memory/shmem_internal.h"

namespace {

constexpr unsigned long base = 0x40000000;

void* at(unsigned long address) { return reinterpret_cast<void*>(address); }

// The child writes its text at the address of its copy of the parent's map, and reads back
// what the parent wrote at the other.
struct sharer {
    unsigned long write_to, read_from;
    char seen[8];
    long faults;
};

int sharer_main(void* p) {
    auto s = static_cast<sharer*>(p);
    s->faults = long(user_write_block(at(s->write_to), "child", 6));
    s->faults += long(user_read_block(s->seen, at(s->read_from), sizeof s->seen));
    return 0;
}

// Runs a sharer child to its end; false when it did not run or not fault-free. The switch
// back to the parent expects its map to be the active one, as for any task with a map.
bool run_sharer(map_fixture* fx, sharer* s) {
    s->faults = -1;
    mm_struct* saved = current->active_map;
    current->active_map = fx->map;
    long pid = spawn(sharer_main, s, SIGCHLD);
    int status;
    bool reaped = pid > 0 && reap(pid, &status) == pid;
    current->active_map = saved;
    return reaped && s->faults == 0;
}

}  // namespace

KTEST(tmpfs, shared_anonymous_map_is_shared_with_a_forked_child) {
    tmpfs_ready();
    map_fixture fx;
    KT_EXPECT(fx.ok());
    if (!fx.ok()) return;
    KT_EXPECT_EQ(fx.mmap(base, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED),
                 long(base));
    vm_area_struct* area = find_vma(fx.map, base);
    KT_EXPECT(area && area->file && area->ops == &shmem_area_ops);
    if (!area || !area->file) return;
    inode* i = area->file->f_dentry->d_inode;
    KT_EXPECT_EQ(i->i_size, loff_t(3 * PAGE_SIZE));
    KT_EXPECT_EQ(i->i_nlink, 0);
    KT_EXPECT(strcmp(reinterpret_cast<const char*>(area->file->f_dentry->d_name.name), "dev/zero") == 0);

    // Untouched pages read as zeros.
    char back[8];
    memset(back, 1, sizeof back);
    KT_EXPECT_EQ(user_read_block(back, at(base + 2 * PAGE_SIZE + 9), sizeof back), 0);
    char zeros[8] = {};
    KT_EXPECT(memcmp(back, zeros, sizeof back) == 0);

    KT_EXPECT_EQ(user_write_block(at(base + 10), "parent", 7), 0);
    sharer s = {.write_to = base + PAGE_SIZE + 20, .read_from = base + 10, .seen = {}, .faults = 0};
    KT_EXPECT(run_sharer(&fx, &s));
    KT_EXPECT(memcmp(s.seen, "parent", 7) == 0);
    KT_EXPECT_EQ(user_read_block(back, at(base + PAGE_SIZE + 20), 6), 0);
    KT_EXPECT(memcmp(back, "child", 6) == 0);
    KT_EXPECT_EQ(i->i_mapping->nr_pages, 3);
}

// A segment made by shmget is attached by the parent, inherited by a forked child that writes
// to it, survives its removal while attached and goes at the last detach.
KTEST(tmpfs, shm_segment_round_trip_with_a_forked_child) {
    ipc_caller caller;
    map_fixture fx;
    KT_EXPECT(fx.ok());
    if (!fx.ok()) return;
    long id = sys_shmget(IPC_PRIVATE, 2 * PAGE_SIZE + 100, 0600);
    KT_EXPECT(id >= 0);
    if (id < 0) return;
    unsigned long where = 0;
    KT_EXPECT_EQ(sys_shmat(id, at(base), 0, &where), 0);
    KT_EXPECT_EQ(where, base);
    shm_segment* s = reinterpret_cast<shm_segment*>(ipc_lookup(&shm_id_table, int(id)));
    KT_EXPECT(s && s->nattch == 1);
    if (!s) return;
    file* f = s->file;
    __atomic_add_fetch(&f->f_count, 1, __ATOMIC_SEQ_CST);  // watch the file past the segment

    KT_EXPECT_EQ(user_write_block(at(base + 2 * PAGE_SIZE + 50), "parent", 7), 0);
    sharer child = {.write_to = base + 300, .read_from = base + 2 * PAGE_SIZE + 50, .seen = {},
                    .faults = 0};
    KT_EXPECT(run_sharer(&fx, &child));
    KT_EXPECT(memcmp(child.seen, "parent", 7) == 0);
    char back[8];
    KT_EXPECT_EQ(user_read_block(back, at(base + 300), 6), 0);
    KT_EXPECT(memcmp(back, "child", 6) == 0);
    // The child's attachment went with its exit.
    KT_EXPECT_EQ(s->nattch, 1);

    // Past the segment's last page the map gives SIGBUS, not memory.
    KT_EXPECT(user_read_block(back, at(base + 3 * PAGE_SIZE), 1) != 0);

    KT_EXPECT_EQ(sys_shmctl(id, IPC_RMID, nullptr), 0);
    KT_EXPECT(ipc_lookup(&shm_id_table, int(id)) != nullptr);
    KT_EXPECT_EQ(user_read_block(back, at(base + 300), 6), 0);
    KT_EXPECT_EQ(sys_shmdt(at(base)), 0);
    KT_EXPECT(ipc_lookup(&shm_id_table, int(id)) == nullptr);
    KT_EXPECT_EQ(shm_total_pages, 0);
    KT_EXPECT_EQ(f->f_count, 1);
    // The last reference takes the file's two touched pages with it.
    KT_EXPECT_EQ(f->f_dentry->d_inode->i_mapping->nr_pages, 2);
    u32 free_before = count_free_pages();
    fput(f);
    KT_EXPECT(count_free_pages() >= free_before + 2);
}

KTEST(tmpfs, shared_map_beyond_the_commit_estimate_fails_at_mmap) {
    tmpfs_ready();
    map_fixture fx;
    KT_EXPECT(fx.ok());
    if (!fx.ok()) return;
    int saved_policy = overcommit_memory;
    overcommit_memory = 0;
    unsigned long huge = 0x30000000;  // more than the machine's memory and swap
    KT_EXPECT_EQ(fx.mmap(base, huge, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED), -ENOMEM);
    overcommit_memory = saved_policy;
    KT_EXPECT(find_vma(fx.map, base) == nullptr);
}

// Pages 0-15 use the direct words; page 16 needs the directory and one leaf page; a page in
// the second half needs a page of leaf pointers as well. Releasing from 0 frees them all.
KTEST(tmpfs, entry_table_grows_by_region_and_is_released_whole) {
    shmem_inode_info info{};
    KT_EXPECT(shmem_entry_slot(&info, 15, nullptr) == &info.direct[15]);
    KT_EXPECT(shmem_entry_slot(&info, 16, nullptr) == nullptr);
    swap_entry* slot = shmem_alloc_entry(&info, 16);
    KT_EXPECT(!IS_ERR(slot) && info.indirect && info.indirect[0] && !info.indirect[1]);
    KT_EXPECT_EQ(info.next_index, 17);
    swap_entry* far = shmem_alloc_entry(&info, 16 + 512 * 1024 + 5);
    KT_EXPECT(!IS_ERR(far) && info.indirect[512]);
    KT_EXPECT(far != slot);
    KT_EXPECT(IS_ERR(shmem_alloc_entry(&info, SHMEM_MAX_INDEX)));
    KT_EXPECT_EQ(long(shmem_alloc_entry(&info, SHMEM_MAX_INDEX)), -EFBIG);
    KT_EXPECT(!IS_ERR(shmem_alloc_entry(&info, SHMEM_MAX_INDEX - 1)));
    u32 free_before = count_free_pages();
    // Without an inode there are no blocks to settle; release the table through a scratch one.
    inode scratch{};
    super_block sb{};
    address_space space{};
    scratch.i_mapping = &space;
    scratch.i_sb = &sb;
    info.inode = &scratch;
    shmem_release_from(&info, 0);
    KT_EXPECT(info.indirect == nullptr);
    KT_EXPECT_EQ(info.next_index, 0);
    // The directory, a leaf near the start, and two pointer pages with a leaf each.
    KT_EXPECT_EQ(count_free_pages() - free_before, 6);
}
