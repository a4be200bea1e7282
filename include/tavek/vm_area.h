// A memory area: one contiguous range of an address space with uniform properties, and the
// routines that find, create, split and remove areas.
#pragma once
#include <tavek/types.h>
#include <tavek/rbtree.h>

struct mm_struct;
struct file;
struct vm_operations;

struct vm_area_struct {
    mm_struct* map;
    unsigned long start;
    unsigned long end;
    vm_area_struct* next;
    unsigned long prot;
    unsigned long flags;
    rb_node tree_node;
    vm_area_struct* share_next;
    vm_area_struct** share_pprev;
    vm_operations* ops;
    unsigned long page_offset;
    struct file* file;
    unsigned long ra_end;
    void* private_data;
};
static_assert(sizeof(vm_area_struct) == 68);

struct page;

// Per kind of mapping; a null slot means the generic behaviour.
struct vm_operations {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    // A referenced page, null (the fault becomes SIGBUS) or NOPAGE_OOM.
    page* (*nopage)(vm_area_struct* area, unsigned long address, int write);
};
#define NOPAGE_OOM (reinterpret_cast<page*>(-1l))

enum : unsigned long {
    AREA_READ = 0x1,
    AREA_WRITE = 0x2,
    AREA_EXEC = 0x4,
    AREA_SHARED = 0x8,
    AREA_MAY_READ = 0x10,
    AREA_MAY_WRITE = 0x20,
    AREA_MAY_EXEC = 0x40,
    AREA_MAY_SHARE = 0x80,
    AREA_GROWS_DOWN = 0x100,
    AREA_GROWS_UP = 0x200,
    AREA_SHM = 0x400,
    AREA_DENY_WRITE = 0x800,
    AREA_EXECUTABLE = 0x1000,
    AREA_LOCKED = 0x2000,
    AREA_IO = 0x4000,
    AREA_SEQ_READ = 0x8000,
    AREA_RAND_READ = 0x10000,
    AREA_DONT_COPY = 0x20000,
    AREA_DONT_EXPAND = 0x40000,
    AREA_RESERVED = 0x80000,
};

constexpr unsigned long TASK_SIZE = 0x80000000;
// Where the search for a free range starts when no hint fits.
constexpr unsigned long UNMAPPED_BASE = 0x30000000;

// Protection and mapping flags of the mmap calls.
enum : unsigned long {
    PROT_READ = 0x1,
    PROT_WRITE = 0x2,
    PROT_EXEC = 0x4,
    MAP_SHARED = 0x1,
    MAP_PRIVATE = 0x2,
    MAP_TYPE = 0xf,
    MAP_FIXED = 0x10,
    MAP_ANONYMOUS = 0x20,
    MAP_NORESERVE = 0x40,
    MAP_GROWSDOWN = 0x100,
    MAP_DENYWRITE = 0x800,
    MAP_EXECUTABLE = 0x1000,
};

struct exception_frame;

extern "C" {
extern int max_map_count;
extern int overcommit_memory;
// Page-table protection of an area, indexed by its flags & 0xf.
extern const u32 area_prot_table[16];

vm_area_struct* find_area_and_prev(mm_struct* map, unsigned long address, vm_area_struct** prev);
vm_area_struct* find_area_slot(mm_struct* map, unsigned long address, vm_area_struct** prev,
                               rb_node*** link, rb_node** parent);
void link_area(mm_struct* map, vm_area_struct* area, vm_area_struct* prev, rb_node** link,
               rb_node* parent);
void map_insert_area(mm_struct* map, vm_area_struct* area);
void map_insert_area_held(mm_struct* map, vm_area_struct* area);
int merge_anon_area(mm_struct* map, vm_area_struct* prev, rb_node* parent, unsigned long address,
                    unsigned long end, unsigned long flags);
void rebuild_area_tree(mm_struct* map);
void lock_area_mappings(vm_area_struct* area);
// An area of a file on its file's list of private or shared areas, holding a writer denial
// when it denies writes; and off that list again, the denial given back.
void link_file_area(vm_area_struct* area);
void unlink_file_area(vm_area_struct* area);
void unlock_area_mappings(vm_area_struct* area);

unsigned long get_unmapped_area(struct file* file, unsigned long address, unsigned long len,
                                unsigned long pgoff, unsigned long flags);
unsigned long do_mmap_pgoff(struct file* file, unsigned long address, unsigned long len,
                            unsigned long prot, unsigned long flags, unsigned long pgoff);
int do_munmap(mm_struct* map, unsigned long address, unsigned long len);
unsigned long do_brk(unsigned long address, unsigned long len);
int memory_commit_ok(unsigned long pages);
void release_all_areas(mm_struct* map);
// Present entries of [start, end) of the current map take the protection word.
void change_range_prot(unsigned long start, unsigned long end, u32 prot);

// The first area whose end lies above address, or none.
vm_area_struct* find_vma(mm_struct* map, unsigned long address);
// The area holding address, a stack area grown down to it when needed, or none.
vm_area_struct* find_extend_area(mm_struct* map, unsigned long address);
// 0: cannot be satisfied, 1: minor fault, 2: major fault, -1: out of memory.
int handle_mm_fault(mm_struct* map, vm_area_struct* area, unsigned long address, int write);
}
