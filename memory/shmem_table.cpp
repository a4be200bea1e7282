// The table of a tmpfs file's swap entries: 16 direct words, then a directory page whose first
// half points to leaf pages and whose second half points to pages of leaf pointers.
#include "shmem_internal.h"
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/pagemap.h>

namespace {

constexpr u32 first_half = 512 * SHMEM_WORDS;  // pages reached through the first half

void** take_spare(void** spare, void** word) {
    *word = *spare;
    *spare = nullptr;
    return static_cast<void**>(*word);
}

void* table_page() { return reinterpret_cast<void*>(get_zeroed_page(gfp_highuser)); }
void free_table_page(void* p) { free_pages(reinterpret_cast<unsigned long>(p), 0); }

// Clears the leaf's words from start on, handing each entry back to the swap layer.
u32 release_words(swap_entry* leaf, u32 start, u32 end) {
    u32 freed = 0;
    for (u32 k = start; k < end; ++k) {
        if (!leaf[k]) continue;
        swap_entry e = leaf[k];
        leaf[k] = 0;
        swap_free_and_cache(e);
        ++freed;
    }
    return freed;
}

// Releases a run of leaf pointers covering indexes base.., from index on; a leaf wholly beyond
// index is freed. The pointers describe `count` leaves.
u32 release_leaves(void** dir, u32 count, u32 base, u32 index) {
    u32 freed = 0;
    for (u32 n = 0; n < count; ++n) {
        u32 leaf_base = base + n * SHMEM_WORDS;
        if (leaf_base + SHMEM_WORDS <= index || !dir[n]) continue;
        auto leaf = static_cast<swap_entry*>(dir[n]);
        u32 start = index > leaf_base ? index - leaf_base : 0;
        freed += release_words(leaf, start, SHMEM_WORDS);
        if (start == 0) {
            free_table_page(leaf);
            dir[n] = nullptr;
        }
    }
    return freed;
}

}  // namespace

swap_entry* shmem_entry_slot(shmem_inode_info* info, u32 index, void** spare) {
    if (index < SHMEM_DIRECT) return &info->direct[index];
    if (!info->indirect) {
        if (spare && *spare) take_spare(spare, reinterpret_cast<void**>(&info->indirect));
        return nullptr;
    }
    u32 rest = index - SHMEM_DIRECT;
    void** word;
    if (rest < first_half) {
        word = &info->indirect[rest / SHMEM_WORDS];
    } else {
        u32 j = rest / SHMEM_WORDS - 512;
        void** second = &info->indirect[512 + j / SHMEM_WORDS];
        if (!*second) {
            if (spare && *spare) take_spare(spare, second);
            return nullptr;
        }
        word = &static_cast<void**>(*second)[j % SHMEM_WORDS];
    }
    if (!*word) {
        if (!spare || !*spare) return nullptr;
        take_spare(spare, word);
    }
    return &static_cast<swap_entry*>(*word)[rest % SHMEM_WORDS];
}

swap_entry* shmem_alloc_entry(shmem_inode_info* info, u32 index) {
    if (index >= SHMEM_MAX_INDEX) return ERR_PTR<swap_entry>(-EFBIG);
    if (info->next_index <= index) info->next_index = index + 1;
    swap_entry* slot;
    while (!(slot = shmem_entry_slot(info, index, nullptr))) {
        void* spare = table_page();
        if (!spare) return ERR_PTR<swap_entry>(-ENOMEM);
        shmem_entry_slot(info, index, &spare);
        if (spare) free_table_page(spare);
    }
    return slot;
}

void shmem_release_from(shmem_inode_info* info, u32 index) {
    u32 freed = 0;
    while (index < info->next_index) {
        u32 last = info->next_index - 1;
        if (last < SHMEM_DIRECT) {
            freed += release_words(info->direct, index, SHMEM_DIRECT);
            info->next_index = index;
            break;
        }
        if (!info->indirect) {
            // Nothing beyond the direct words was ever given a slot.
            info->next_index = SHMEM_DIRECT;
            continue;
        }
        if (last < SHMEM_DIRECT + first_half) {
            u32 base = SHMEM_DIRECT;
            freed += release_leaves(info->indirect, 512, base, index);
            info->next_index = index > base ? index : base;
            continue;
        }
        u32 offset = last - SHMEM_DIRECT - first_half;
        BUG_ON(offset >= 512 * SHMEM_WORDS * SHMEM_WORDS);
        u32 n = offset / (SHMEM_WORDS * SHMEM_WORDS);
        u32 base = SHMEM_DIRECT + first_half + n * SHMEM_WORDS * SHMEM_WORDS;
        void** dir = static_cast<void**>(info->indirect[512 + n]);
        if (dir) {
            freed += release_leaves(dir, SHMEM_WORDS, base, index);
            if (index <= base) {
                free_table_page(dir);
                info->indirect[512 + n] = nullptr;
            }
        }
        info->next_index = index > base ? index : base;
    }
    if (index <= SHMEM_DIRECT && info->indirect) {
        free_table_page(info->indirect);
        info->indirect = nullptr;
    }
    info->swapped -= freed;
    shmem_settle_blocks(info->inode);
}
