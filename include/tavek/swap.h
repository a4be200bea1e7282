// What the page tables use of the swap layer and of reclaim. A swap entry: bits 0-5 the area,
// the rest the slot.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>

struct address_space;
struct mm_struct;
struct page;
struct sysinfo;
struct task_struct;
struct wait_queue_head;
struct zone;
using swap_entry = u32;

struct dentry;
struct inode;
struct vfsmount;

constexpr int MAX_SWAP_AREAS = 32;
constexpr u32 SWAP_CLUSTER_SIZE = 256;
constexpr u32 SWAP_MAX_SLOTS = 0x3fffffe;  // slot numbers stay below 2^26 - 1
// Slot use counts: 1 to 0x7ffe users; saturated counts are no longer followed; bad slots
// (slot 0, the header, among them) are never used.
constexpr u16 SLOT_SATURATED = 0x7fff;
constexpr u16 SLOT_BAD = 0x8000;
// Area flags: in use (set up or being switched off), and in service (slots are handed out).
constexpr u32 SWAP_AREA_USED = 1;
constexpr u32 SWAP_AREA_WRITABLE = 3;

constexpr u32 swap_entry_area(swap_entry e) { return e & 0x3f; }
constexpr u32 swap_entry_slot(swap_entry e) { return e >> 6; }
constexpr swap_entry swap_entry_make(u32 area, u32 slot) { return area | slot << 6; }

struct swap_area {
    u32 flags;
    dev_t device;  // 0 for a swap file
    u32 device_lock;
    dentry* file;
    vfsmount* mount;
    u16* slot_counts;
    u32 low_free;
    u32 high_free;
    u32 cluster_cursor;
    u32 cluster_left;
    s32 priority;
    s32 good_pages;
    u32 nr_slots;
    s32 next_area;
};

// The areas in service by falling priority: the head, and where the next slot is looked for.
struct swap_order_list {
    int first;
    int try_next;
};

struct swap_cache_counts {
    unsigned long add, remove, find_hits, find_total, freed_races, exist_races;
};

extern "C" {
extern swap_area swap_areas[MAX_SWAP_AREAS];
extern int swap_area_count;
extern swap_order_list swap_order;
extern int next_default_prio;
extern int swap_saturations;
extern swap_cache_counts swap_cache_stats;

// The area of a valid, used entry, or null (reported under "swap_free: ").
swap_area* swap_area_of_entry(swap_entry entry);
void swap_area_put(swap_area* area);
// Lowers the slot's count (saturated and bad counts stay); the count left.
u32 swap_map_release(swap_area* area, u32 slot);
// The use count of a swap-cache page's slot; 0 (reported) for a bad one.
u32 swap_count(page* p);
// The next used slot after previous, looking once more from the start; 0 when none is left.
u32 next_used_slot(swap_area* area, u32 previous);

void swap_cache_remove(page* p);
int swap_page_exclusive(page* p);
int swap_write_page(page* p);
void swap_cache_stats_print();

// Swap I/O: for a locked page of the swap cache; for a locked buffer page outside any mapping
// (1 when the I/O was done); the common part (1 when started, the completion unlocks).
void rw_swap_page(int rw, page* p);
int rw_swap_page_direct(int rw, swap_entry entry, void* buffer);
int swap_page_io(int rw, swap_entry entry, page* p);
// Where an entry's page lives: a device and slot, or a swap file's inode; 0 when nowhere.
int swap_handle_info(swap_entry entry, u32* slot, dev_t* device, inode** file_inode);

// Puts an area (by number) into the priority list, before the first of no higher priority.
void swap_area_insert(int n);
long sys_swapon(const char* path, int flags);
long sys_swapoff(const char* path);
int swapoff_unuse_all(swap_area* area);
// Every entry of the map that holds exactly entry becomes the page; 1 when one did.
int unuse_map(mm_struct* map, swap_entry entry, page* p);
// The /proc/swaps text into a page; its length or an error.
int swap_list_text(char* buffer);
// Registers /proc/swaps.
void swap_proc_init();

extern long free_swap_slots;
extern long total_swap_slots;
// The mapping of the swap cache: a page whose mapping it is sits in the swap cache.
extern address_space swap_cache_space;
page* swap_cache_lookup(swap_entry entry);
// A free slot's entry, or 0 when no area has one.
swap_entry swap_slot_alloc();
// 0 with the page locked in the swap cache under entry; -ENOENT (entry freed) or -EEXIST.
int swap_cache_add(page* p, swap_entry entry);
// Takes a locked page out of the swap cache.
void swap_cache_remove_held(page* p);
page* swap_cache_read_async(swap_entry entry);
void swap_free(swap_entry entry);
// 1 when the entry got one more reference, 0 for a bad entry (reported).
int swap_dup(swap_entry entry);
int swap_cluster_range(swap_entry entry, u32* first);
int swap_page_shareable(page* p);
int swap_drop_exclusive(page* p);
void page_free_and_swap_cache(page* p);
void swap_free_and_cache(swap_entry entry);
// The swap fields of the sysinfo record.
void get_swap_totals(sysinfo* info);

// Reclaim: its daemon's queue, the pages one allocation may free, the unmapping cursor over
// the list of user maps and that list's length, and the lengths of the two LRU lists.
extern wait_queue_head kswapd_wait;
int zone_free_pages_try(zone* z, u32 gfp_mask);
extern mm_struct* swap_mm;
extern int mmlist_nr;
extern u32 nr_active_pages, nr_inactive_pages;
// sysctl "kswapd": the daemon's tuning; "page-cluster": read-ahead of 2^n swap slots.
extern int kswapd_params[3];
extern int page_cluster;
// Its bounds: clusters are 2^n pages, and a shift by the word's width has no meaning.
extern int page_cluster_min, page_cluster_max;
// Reclaim's active and inactive lists.
extern list_link active_list, inactive_list;
void lru_add_page(page* p);
void lru_remove_page(page* p);
void page_activate(page* p);
// The steps of one reclaim round, each taking the pages still wanted and giving back those
// still missing; the refill moves up to count unreferenced pages to the inactive list.
void inactive_list_refill(u32 count);
int inactive_list_shrink(int need, zone* z, u32 gfp_mask, int priority);
int reclaim_caches(zone* z, int priority, u32 gfp_mask, int need);

// The out-of-memory killer: the check reclaim runs when every priority failed, the score of
// a task (0 without a map), the kill of the worst; and the square-root estimate it scores by.
void out_of_memory();
unsigned long badness(task_struct* t);
// The task the killer would end now (never init), or null when none is killable.
task_struct* oom_choose();
void oom_kill();
unsigned long oom_int_sqrt(unsigned long x);

// Non-zero when the device is an active swap area.
int is_active_swap_device(dev_t dev);
// Frees what pages it can without the flags' forbidden means; non-zero when any were freed.
int reclaim_memory(u32 gfp_mask);
}
