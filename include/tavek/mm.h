// Physical memory: one page record per frame in mem_map, zones of the one memory node, the
// buddy allocator's free areas, and the allocation flags every caller passes.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>
#include <asm/page.h>

struct address_space;
struct buffer_head;
struct wait_queue_head;
struct bootmem_data;
struct memory_node;


struct page {
    list_link list;
    address_space* mapping;
    u32 index;
    page* hash_next;
    s32 use_count;
    u32 flags;
    list_link lru;
    page** hash_pprev;
    buffer_head* buffers;
};
static_assert(sizeof(page) == 44);

// Bit numbers in page::flags; the top eight bits hold the zone number.
enum page_flag_bit : u32 {
    pg_locked = 0,
    pg_error = 1,
    pg_referenced = 2,
    pg_uptodate = 3,
    pg_dirty = 4,
    pg_lru = 6,
    pg_active = 7,
    pg_slab = 8,
    pg_checked = 12,  // a file system has checked the contents once
    pg_icache_clean = 13,
    pg_reserved = 14,
    pg_launder = 15,
};
constexpr u32 page_zone_shift = 24;

inline bool page_test(const page* p, page_flag_bit bit) { return (p->flags >> bit) & 1; }
inline void page_set(page* p, page_flag_bit bit) { p->flags |= 1u << bit; }
inline void page_clear(page* p, page_flag_bit bit) { p->flags &= ~(1u << bit); }

// Allocation flags (gfp_mask). The low four bits pick the zone list.
constexpr u32 gfp_dma = 0x01;
constexpr u32 gfp_highmem = 0x02;
constexpr u32 gfp_wait = 0x10;
constexpr u32 gfp_high = 0x20;
constexpr u32 gfp_io = 0x40;
constexpr u32 gfp_highio = 0x80;
constexpr u32 gfp_fs = 0x100;

constexpr u32 gfp_kernel = 0x1f0;
constexpr u32 gfp_user = 0x1d0;
constexpr u32 gfp_highuser = 0x1d2;
constexpr u32 gfp_atomic = 0x20;
constexpr u32 gfp_noio = 0x30;
// May sleep and start I/O, never calls back into a file system.
constexpr u32 gfp_nofs = 0xf0;
constexpr u32 gfp_zone_mask = 0xf;

// Task flags the allocator sets and reads on the current task.
constexpr u32 pf_memalloc = 0x800;
constexpr u32 pf_memdie = 0x1000;
constexpr u32 pf_free_pages = 0x2000;

constexpr int max_order = 10;  // free areas of 1 to 512 pages
constexpr int zones_per_node = 3;
enum zone_number : u32 { zone_dma = 0, zone_normal = 1, zone_highmem = 2 };

struct free_area {
    list_link free_list;
    u32* map;  // pair bits; null for the highest order
};

struct zone {
    u32 lock;
    u32 free_pages;
    u32 watermark_min, watermark_low, watermark_high;
    u32 need_balance;
    free_area free_areas[max_order];
    wait_queue_head* wait_table;
    u32 wait_table_size;
    u32 wait_table_shift;
    memory_node* node;
    page* first_page;
    u32 start_paddr;
    u32 start_index;
    const char* name;
    u32 size;
};

// Up to three zones, null-terminated.
struct zone_list {
    zone* zones[zones_per_node + 1];
};

struct memory_node {
    zone zones[zones_per_node];
    zone_list zone_lists[gfp_zone_mask + 1];
    u32 nr_zones;
    page* node_mem_map;
    bootmem_data* bdata;
    u32 node_start_paddr;
    u32 node_start_index;
    u32 node_size;
    u32 node_id;
    memory_node* next;
};

extern "C" {
extern memory_node memory_node0;
extern memory_node* memory_node_list;
extern page* mem_map;
extern zone* zone_table[zones_per_node];
extern u32 zone_balance_ratio[zones_per_node];
extern u32 zone_balance_min[zones_per_node];
extern u32 zone_balance_max[zones_per_node];
extern u32 num_physpages;
// The end of directly mapped memory.
extern void* high_memory;
extern u32 max_mapnr;

page* __alloc_pages(u32 gfp_mask, u32 order, zone_list* list);
page* _alloc_pages(u32 gfp_mask, u32 order);
page* alloc_pages_node(memory_node* node, u32 gfp_mask, u32 order);
unsigned long __get_free_pages(u32 gfp_mask, u32 order);
unsigned long get_zeroed_page(u32 gfp_mask);
void __free_pages(page* p, u32 order);
void free_pages(unsigned long addr, u32 order);
u32 count_free_pages();
u32 usable_buffer_pages();
void print_free_areas();
void zones_init(u32* sizes);
}

inline page* alloc_pages(u32 gfp_mask, u32 order) { return _alloc_pages(gfp_mask, order); }
inline page* alloc_page(u32 gfp_mask) { return _alloc_pages(gfp_mask, 0); }
inline unsigned long __get_free_page(u32 gfp_mask) { return __get_free_pages(gfp_mask, 0); }
inline void __free_page(page* p) { __free_pages(p, 0); }
// One more user of a page; __free_page gives it back.
inline void get_page(page* p) { __atomic_add_fetch(&p->use_count, 1, __ATOMIC_SEQ_CST); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

inline zone* page_zone(const page* p) { return zone_table[p->flags >> page_zone_shift]; }

// Kernel addresses and page records of RAM: mem_map starts at the first frame of memory,
// which the kernel sees at PAGE_OFFSET.
inline void* page_address(const page* p) {
    return (void*)(uintptr_t)(PAGE_OFFSET + u32(p - mem_map) * PAGE_SIZE);
}
inline page* virt_to_page(const void* addr) {
    return mem_map + (((uintptr_t)addr - PAGE_OFFSET) >> PAGE_SHIFT);
}
inline page* virt_to_page(unsigned long addr) { return virt_to_page((const void*)addr); }

// The memory summary printed by the SysRq key and the out-of-memory path.
extern "C" void print_memory_info();
