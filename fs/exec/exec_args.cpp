// The argument area of an execve: strings copied downwards into up to 32 pages, the first one
// dropped for a script interpreter, and the pages made the new program's stack.
#include <tavek/binfmt.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/vm_area.h>
#include <tavek/fork.h>
#include <tavek/slab.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include <asm/cache.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

namespace {

// The page that holds position pos, made (zeroed outside [from, to)) when missing.
page* arg_page(binprm* bprm, u32 index, u32 from, u32 to) {
    page*& slot = bprm->bp_pages[index];
    // A page already present was zeroed around its first string, and later strings fill in below
    // that, so it must not be cleared again.
    if (slot) return slot;
    page* p = alloc_page(gfp_highuser);
    if (!p) return nullptr;
    char* base = static_cast<char*>(page_address(p));
    memset(base, 0, from);
    memset(base + to, 0, PAGE_SIZE - to);
    slot = p;
    return p;
}

}  // namespace

// Takes the vector from its last entry to its first, so that the strings end up in rising order
// with entry 0 at bp_pos. With bp_pos at 1000, "ls" and "-l" put "-l" at 997 and "ls" at 994.
// Pages filled before an error stay in bp_pages for do_execve to free.
extern "C" int copy_strings(int count, char** argv, binprm* bprm) {
    while (count-- > 0) {
        char* str;
        if (user_read_value(str, argv + count)) return -EFAULT;
        // The length includes the NUL; 0 means the string could not be read, and a value above the
        // room left means it does not fit.
        long len = user_string_length(str, bprm->bp_pos);
        if (len == 0) return -EFAULT;
        if (u32(len) > bprm->bp_pos) return -E2BIG;
        bprm->bp_pos -= u32(len);
        u32 pos = bprm->bp_pos;
        const char* from = str;
        while (len > 0) {
            u32 offset = pos % PAGE_SIZE;
            // Stops each copy at the page's end: 10 bytes at position 4090 go as 6 into page 0 and
            // 4 into page 1.
            u32 chunk = u32(len) < PAGE_SIZE - offset ? u32(len) : PAGE_SIZE - offset;
            page* p = arg_page(bprm, pos / PAGE_SIZE, offset, offset + chunk);
            if (!p) return -ENOMEM;
            if (user_read_block(static_cast<char*>(page_address(p)) + offset, from, chunk))
                return -EFAULT;
            pos += chunk;
            from += chunk;
            len -= chunk;
        }
    }
    return 0;
}

extern "C" int copy_strings_kernel(int count, char** argv, binprm* bprm) {
    unsigned long limit = current->thread.address_limit;
    // Lets the user-access routines in copy_strings accept kernel pointers, for both the vector
    // and the strings.
    current->thread.address_limit = 0;
    int result = copy_strings(count, argv, bprm);
    current->thread.address_limit = limit;
    return result;
}

// Drops the first argument by moving bp_pos past it. No bytes move and no page is freed, so an
// interpreter's own strings can then be copied in below.
extern "C" void remove_arg_zero(binprm* bprm) {
    if (bprm->bp_argc <= 0) return;
    // The first string ends at its NUL; a missing page or the area's end stops the walk.
    while (bprm->bp_pos < MAX_ARG_PAGES * PAGE_SIZE) {
        page* p = bprm->bp_pages[bprm->bp_pos / PAGE_SIZE];
        if (!p) break;
        char c = static_cast<char*>(page_address(p))[bprm->bp_pos % PAGE_SIZE];
        bprm->bp_pos++;
        if (!c) break;
    }
    bprm->bp_argc--;
}

void binprm_free_pages(binprm* bprm) {
    for (page*& p : bprm->bp_pages) {
        if (p) __free_page(p);
        // Emptying the slot keeps a second call from freeing the page twice.
        p = nullptr;
    }
}

namespace {

// Takes over the caller's page reference: it goes into the page table, or the page is freed and
// the task killed if there is no table or the entry is already in use. The caller holds map_sem.
void put_dirty_page(task_struct* task, page* p, unsigned long address, u32 prot) {
    if (p->use_count != 1) printk("<3>mem_map disagrees with %p at %08lx\n", p, address);
    mm_struct* map = task->mm;
    u32* pte = alloc_pte_table(map, &map->page_dir[dir_index(address)], address);
    if (!pte || !pte_none(pte_read(pte))) {
        __free_page(p);
        force_sig(SIGKILL, task);
        return;
    }
    // The strings were written through the kernel's address for the page, so they are flushed
    // before the user mapping appears.
    flush_dcache_page(p);
    pte_store(pte, mk_pte(p, prot | pte_rw | pte_dirty));
    lru_add_page(p);
    map->resident_pages++;
}

}  // namespace

extern "C" int setup_arg_pages(binprm* bprm) {
    // Up to here positions are offsets in the argument area; from here they are user addresses.
    // bp_loader moves only if set, since 0 means there is none.
    bprm->bp_pos += ARG_AREA_BASE;
    if (bprm->bp_loader) bprm->bp_loader += ARG_AREA_BASE;
    bprm->bp_exec += ARG_AREA_BASE;

    mm_struct* map = current->mm;
    auto* area = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
    if (!area) return -ENOMEM;
    memset(area, 0, sizeof(*area));
    area->map = map;
    // The area starts at the page of the lowest string and may grow down from there.
    area->start = bprm->bp_pos & PAGE_MASK;
    area->end = TASK_SIZE;
    area->flags = AREA_READ | AREA_WRITE | AREA_EXEC | AREA_MAY_READ | AREA_MAY_WRITE |
                  AREA_MAY_EXEC | AREA_GROWS_DOWN;
    area->prot = area_prot_table[area->flags & 0xf];
    down_write(&map->map_sem);
    map_insert_area(map, area);
    map->total_pages = (area->end - area->start) >> PAGE_SHIFT;

    for (u32 i = 0; i < MAX_ARG_PAGES; ++i) {
        page* p = bprm->bp_pages[i];
        if (!p) continue;
        // The page now belongs to put_dirty_page, so the slot is cleared to keep binprm_free_pages
        // from freeing it as well.
        bprm->bp_pages[i] = nullptr;
        put_dirty_page(current, p, ARG_AREA_BASE + i * PAGE_SIZE, u32(area->prot));
    }
    up_write(&map->map_sem);
    return 0;
}
