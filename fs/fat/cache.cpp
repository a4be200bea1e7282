// The cluster-position cache shared by every FAT mount: a few (file, index) -> cluster pairs in
// most-recently-used order, so that reading a large file does not walk its chain from the start
// for every block.
#include <tavek/msdos_fs.h>
#include <tavek/kernel.h>

namespace {

// Keeps a fixed pool of entries on one list whose order is their age. fat_cache_setup links the
// pool once; after that entries are only reordered or marked free by a zero device, never
// unlinked, so the list keeps its length. fat_cache_find gives a chain walk a starting point, and
// fat_cache_note records where a walk arrived.
constexpr int FAT_CACHE_ENTRIES = 8;

struct fat_cache_entry {
    dev_t device;  // 0: free
    u32 file_start;
    u32 file_cluster;
    u32 disk_cluster;
    fat_cache_entry* next;
};

fat_cache_entry cache_pool[FAT_CACHE_ENTRIES];
fat_cache_entry* cache_head = nullptr;

// Files are told apart by device and start cluster, not by inode number, so entries must be
// forgotten before an inode's start_cluster changes.
bool belongs(const fat_cache_entry* e, inode* i) {
    return e->device && e->device == i->i_dev && e->file_start == FAT_I(i)->start_cluster;
}

}  // namespace

extern "C" void fat_cache_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int k = 0; k < FAT_CACHE_ENTRIES; ++k) {
        cache_pool[k].device = 0;
        cache_pool[k].next = k + 1 < FAT_CACHE_ENTRIES ? &cache_pool[k + 1] : nullptr;
    }
    cache_head = &cache_pool[0];
}

// index and cluster are in-out: they move only to an entry nearer to wanted, and stay as they were
// on a miss. With *index 0, wanted 10 and entries at 4 and 7, the result is 7.
extern "C" void fat_cache_find(inode* i, int wanted, int* index, int* cluster) {
    for (fat_cache_entry* e = cache_head; e; e = e->next) {
        if (!belongs(e, i) || int(e->file_cluster) > wanted || int(e->file_cluster) <= *index) continue;
        *index = int(e->file_cluster);
        *cluster = int(e->disk_cluster);
        if (*index == wanted) return;
    }
}

extern "C" void fat_cache_note(inode* i, int index, int cluster) {
    fat_cache_entry* prev = nullptr;
    fat_cache_entry* e = cache_head;
    // Stops on the last entry without comparing it, since that one is overwritten and moved to the
    // front in any case.
    for (; e && e->next; prev = e, e = e->next) {
        if (!belongs(e, i) || int(e->file_cluster) != index) continue;
        if (int(e->disk_cluster) != cluster) {
            printk("FAT cache corruption inode=%ld\n", long(i->i_ino));
            fat_cache_forget_inode(i);
            return;
        }
        if (prev) {
            prev->next = e->next;
            e->next = cache_head;
            cache_head = e;
        }
        return;
    }
    // The list is empty only before fat_cache_setup has run.
    if (!e) return;
    // e is the last (least recently used) entry.
    e->device = i->i_dev;
    e->file_start = FAT_I(i)->start_cluster;
    e->file_cluster = u32(index);
    e->disk_cluster = u32(cluster);
    if (prev) {
        prev->next = nullptr;
        e->next = cache_head;
        cache_head = e;
    }
}

extern "C" void fat_cache_forget_inode(inode* i) {
    for (fat_cache_entry* e = cache_head; e; e = e->next)
        if (belongs(e, i)) e->device = 0;
}

extern "C" void fat_cache_forget_device(dev_t dev) {
    for (fat_cache_entry* e = cache_head; e; e = e->next)
        if (e->device == dev) e->device = 0;
}
