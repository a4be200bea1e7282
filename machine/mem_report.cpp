// Memory figures and reports of the processor layer: the sysinfo memory fields, the SysRq
// memory report, the page-table quick-list trim, and the cache coherence of whole pages.
#include <asm/setup.h>
#include <asm/thread.h>
#include <tavek/fs.h>
#include <tavek/swap.h>
#include <asm/pgtable.h>
#include <asm/cache.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/sysinfo.h>

struct vm_area_struct;

extern "C" {
}

asmlinkage void si_meminfo(sysinfo* info) {
    info->totalram = total_ram_pages;
    info->sharedram = 0;
    info->freeram = count_free_pages();
    info->bufferram = buffer_mem_pages;
    info->totalhigh = total_high_pages;
    info->freehigh = 0;
    info->mem_unit = PAGE_SIZE;
}

asmlinkage void print_memory_info() {
    printk("Mem-info:\n");
    print_free_areas();
    printk("Free swap:       %6dkB\n", int(free_swap_slots * 4));
    int reserved = 0, shared = 0, cached = 0, free = 0;
    for (u32 i = max_mapnr; i-- > 0;) {
        const page* p = mem_map + i;
        if (page_test(p, pg_reserved)) ++reserved;
        else if (p->mapping == &swap_cache_space) ++cached;
        else if (p->use_count) shared += p->use_count - 1;
        else ++free;
    }
    printk("%d pages of RAM\n", int(max_mapnr));
    printk("%d pages of HIGHMEM\n", 0);
    printk("%d free pages\n", free);
    printk("%d reserved pages\n", reserved);
    printk("%d pages shared\n", shared);
    printk("%d pages swap cached\n", cached);
    printk("%d pages in page table cache\n", int(pgtable_cache.count));
    print_buffer_usage();
    printk("%-8s %3s %8s %8s %8s %9s %8s", "Process", "Pid", "Ctx", "Ctx<<4", "Last Sys", "pc",
           "task");
    printk("\n");
    auto show = [](task_struct* t) {
        long ctx = t->mm ? long(t->mm->mmu_context) : 0;
        exception_frame* f = t->thread.user_frame;
        printk("%-8.8s %3d %8ld %8ld %8ld %c%08lx %08lx ", t->command_name, t->pid, ctx, ctx << 4,
               long(t->thread.last_syscall), f ? (user_mode(f) ? 'u' : 'k') : '?',
               f ? f->nip : 0ul, (unsigned long)t);
        if (t == current) printk("current");
        if (t == fpu_owner) {
            if (t == current) printk(",");
            printk("last math");
        }
        printk("\n");
    };
    show(&init_task_union.task);
    for_each_task(t) show(t);
}

asmlinkage int trim_pgtable_quicklists(int low, int high) {
    pgtable_quicklists& q = pgtable_cache;
    int freed = 0;
    if (int(q.count) <= high) return 0;
    while (int(q.count) > low) {
        u32** lists[2] = {&q.dirs, &q.tables};
        for (u32** list : lists) {
            if (!*list) continue;
            u32* p = *list;
            *list = reinterpret_cast<u32*>(p[0]);
            p[0] = 0;
            --q.count;
            free_page((unsigned long)p);
            ++freed;
        }
        if (!q.dirs && !q.tables) break;
    }
    return freed;
}

// The kernel address of a page, from its zone: zone start + index in the zone's page array.
static unsigned long page_kernel_address(const page* p) {
    const zone* z = page_zone(p);
    return (unsigned long)__va(z->start_paddr) + u32(p - z->first_page) * PAGE_SIZE;
}

asmlinkage void flush_dcache_page(page* p) { page_clear(p, pg_icache_clean); }

asmlinkage void flush_icache_page(vm_area_struct*, page* p) {
    if (!p->mapping || page_test(p, pg_reserved) || page_test(p, pg_icache_clean)) return;
    unsigned long a = page_kernel_address(p);
    flush_icache_range(a, a + PAGE_SIZE);
    page_set(p, pg_icache_clean);
}

asmlinkage void flush_icache_user_range(vm_area_struct*, page* p, unsigned long address,
                                        unsigned long length) {
    unsigned long a = page_kernel_address(p) + (address & ~PAGE_MASK);
    flush_icache_range(a, a + length);
}

asmlinkage void clear_page_coherent(void* address, page* p) {
    clear_page(address);
    flush_icache_range((unsigned long)address, (unsigned long)address + PAGE_SIZE);
    page_set(p, pg_icache_clean);
}

asmlinkage void copy_page_coherent(void* to, const void* from, page* p) {
    copy_page(to, from);
    flush_icache_range((unsigned long)to, (unsigned long)to + PAGE_SIZE);
    page_set(p, pg_icache_clean);
}
