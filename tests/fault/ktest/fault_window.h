// One mapped page with nothing mapped behind it, so that an access can be made to fault at a
// chosen byte. The page gets a page table of its own in a directory slot nobody uses: in
// kernel space through the kernel's directory, in user space through a private directory
// that the current task carries for the length of the test.
#pragma once
#include <asm/mmu.h>
#include <asm/page.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <asm/pgtable.h>
#include <asm/cache.h>


struct fault_window {
    unsigned long base;  // the mapped page; base + PAGE_SIZE faults
    u8* page;            // its kernel alias
    u8* next = nullptr;  // the page open_next put after it
    u32* table;
    unsigned long* dir;  // the directory that holds the table
    unsigned long saved_task_dir;
    bool user;

    u8* end() const { return reinterpret_cast<u8*>(base + PAGE_SIZE); }

    // A kernel window at the first free 4 MB slot outside the BATs; extra page-table bits
    // such as pte_no_cache may be asked for.
    bool open_kernel(u32 extra = 0) {
        for (unsigned long slot = 0xd0000000 >> 22; slot < 0xf0000000 >> 22; ++slot) {
            if (swapper_pg_dir[slot] || bat_covers(slot << 22)) continue;
            return open(slot << 22, swapper_pg_dir, false, extra);
        }
        return false;
    }

    // A user window: the page at address (below 0x80000000).
    bool open_user(unsigned long address) {
        unsigned long* private_dir = reinterpret_cast<unsigned long*>(__get_free_page(gfp_kernel));
        if (!private_dir) return false;
        memset(private_dir, 0, PAGE_SIZE);
        if (!open(address, private_dir, true, 0)) {
            free_page(reinterpret_cast<unsigned long>(private_dir));
            return false;
        }
        saved_task_dir = reinterpret_cast<unsigned long>(current->thread.page_dir);
        current->thread.page_dir = private_dir;
        return true;
    }

    // A second page right after the first (base + 2 * PAGE_SIZE then faults).
    bool open_next() {
        next = reinterpret_cast<u8*>(__get_free_page(gfp_kernel));
        if (!next) return false;
        memset(next, 0, PAGE_SIZE);
        u32& entry = table[((base >> 12) & 0x3ff) + 1];
        entry = (__pa(next) & PAGE_MASK) | (table[(base >> 12) & 0x3ff] & ~PAGE_MASK);
        asm volatile("sync" : : : "memory");
        return true;
    }

    // The page's translation leaves the hashed table and the TLB but stays in the page table:
    // the next access to it misses and reloads it.
    void forget(unsigned long address) {
        u32& entry = table[(address >> 12) & 0x3ff];
        drop_copies(address, entry);
        entry &= ~pte_hashed;
    }

    void close() {
        if (next) {
            unmap(base + PAGE_SIZE);
            free_page(reinterpret_cast<unsigned long>(next));
        }
        unmap(base);
        dir[base >> 22] = 0;
        if (user) {
            current->thread.page_dir = reinterpret_cast<unsigned long*>(saved_task_dir);
            free_page(reinterpret_cast<unsigned long>(dir));
        }
        free_page(reinterpret_cast<unsigned long>(table));
        free_page(reinterpret_cast<unsigned long>(page));
    }

private:
    void unmap(unsigned long address) {
        u32 old = table[(address >> 12) & 0x3ff];
        table[(address >> 12) & 0x3ff] = 0;
        drop_copies(address, old);
    }

    void drop_copies(unsigned long address, u32 entry) {
        unsigned long segment;
        asm volatile("mfsrin %0, %1" : "=r"(segment) : "r"(address));
        if ((entry & pte_hashed) && hash_table) hash_remove_entry(segment, address);
        asm volatile("sync" : : : "memory");
        tlb_invalidate_page(address);
    }

    static bool bat_covers(unsigned long address) {
        for (const bat_range& r : bat_ranges)
            if (r.limit && address + (1ul << 22) - 1 >= r.start && address <= r.limit) return true;
        return false;
    }

    bool open(unsigned long address, unsigned long* directory, bool user_page, u32 extra) {
        base = address & PAGE_MASK;
        dir = directory;
        user = user_page;
        table = reinterpret_cast<u32*>(__get_free_page(gfp_kernel));
        page = reinterpret_cast<u8*>(__get_free_page(gfp_kernel));
        if (!table || !page || dir[base >> 22]) {
            if (table) free_page(reinterpret_cast<unsigned long>(table));
            if (page) free_page(reinterpret_cast<unsigned long>(page));
            return false;
        }
        memset(table, 0, PAGE_SIZE);
        memset(page, 0, PAGE_SIZE);
        u32 flags = pte_present | pte_accessed | pte_dirty | pte_rw | (user_page ? pte_user : 0) | extra;
        table[(base >> 12) & 0x3ff] = (__pa(page) & PAGE_MASK) | flags;
        asm volatile("sync" : : : "memory");
        dir[base >> 22] = reinterpret_cast<unsigned long>(table);
        return true;
    }
};
