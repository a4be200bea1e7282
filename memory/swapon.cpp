// Switching a swap area on: the device or file named, its header page with the signature and
// the slots it declares good, and the area's place in the priority list.
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/byteorder.h>
#include <tavek/capability.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/namei.h>
#include <tavek/pagemap.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include <tavek/vmalloc.h>
#include "page_ref.h"

namespace {

// Builds a swap area from a path: sys_swapon reserves a table entry, opens the device or file,
// reads the header page and lets parse_v1 or parse_v2 turn it into a slot map. Until the last
// steps nr_slots stays 0, so no entry can be looked up in the half-made area. Only then do the
// totals rise and insert_by_priority make the area reachable for allocation. Each failure after
// the entry is taken goes through one exit, which undoes whatever has been acquired so far.
constexpr u32 priority_given = 0x8000;
constexpr u32 priority_mask = 0x7fff;
constexpr u32 v1_last_slot = 32767;
// The list starts at byte 1536, so 637 words end at 4084, just short of the signature at 4086 in a
// 4096-byte page.
constexpr u32 v2_most_bad = 637;
constexpr u32 signature_at = PAGE_SIZE - 10;

u32 header_word(const u8* header, u32 offset) {
    u32 w;
    memcpy(&w, header + offset, 4);
    return be32_to_cpu(w);
}

u16* slot_map(u32 slots) {
    // The 64-bit product cannot wrap for a large slot count. Zeroed entries mean free slots.
    auto* map = static_cast<u16*>(vmalloc(u64(slots) * 2));
    if (map) memset(map, 0, u64(slots) * 2);
    return map;
}

// Version 1: a bitmap of good slots over the page; the signature's bytes count as bad.
int parse_v1(swap_area* a, u8* header, u32* slots, s32* good) {
    memset(header + signature_at, 0, 10);
    u32 first = 0, last = 0, count = 0;
    // Bits are numbered from the low end of each big-endian word: slot 40 is bit 8 of the word at
    // byte 4, which lies in byte 6.
    auto is_good = [header](u32 i) { return (header_word(header, (i >> 5) * 4) >> (i & 31)) & 1; };
    for (u32 i = 1; i <= v1_last_slot; ++i) {
        if (!is_good(i)) continue;
        if (!first) first = i;
        last = i;
        ++count;
    }
    *slots = last + 1;
    u16* map = slot_map(*slots);
    if (!map) return -ENOMEM;
    for (u32 i = 1; i < *slots; ++i) map[i] = is_good(i) ? 0 : SLOT_BAD;
    a->slot_counts = map;
    a->low_free = first;
    a->high_free = last;
    *good = s32(count);
    return 0;
}

// Version 2: the last page and a list of bad ones, big-endian.
int parse_v2(swap_area* a, const u8* header, u32 size_pages, u32* slots, s32* good) {
    u32 version = header_word(header, 1024);
    if (version != 1) {
        printk("<4>Unable to handle swap header version %d\n", int(version));
        return -EINVAL;
    }
    u32 last_page = header_word(header, 1028);
    u32 bad_count = header_word(header, 1032);
    *slots = min(last_page, SWAP_MAX_SLOTS);
    if (bad_count > v2_most_bad) return -EINVAL;
    // Checked before the map is made: a header may claim far more than the area holds.
    if (size_pages && size_pages < *slots) {
        printk("<4>Swap area shorter than signature indicates\n");
        return -EINVAL;
    }
    if (*slots <= 1) {
        // Only the header, or nothing at all: no slot to hand out.
        *good = 0;
        return 0;
    }
    u16* map = slot_map(*slots);
    if (!map) return -ENOMEM;
    a->slot_counts = map;
    a->low_free = 1;
    a->high_free = *slots - 1;
    int result = 0;
    for (u32 k = 0; k < bad_count; ++k) {
        u32 p = header_word(header, 1536 + 4 * k);
        // A page out of range fails the whole header, but the map already belongs to the area, so
        // the caller's failure path frees it.
        if (p > 0 && p < *slots)
            map[p] = SLOT_BAD;
        else
            result = -EINVAL;
    }
    // Counted from the map: a page listed twice is one bad page.
    s32 n = 0;
    for (u32 i = 1; i < *slots; ++i) n += map[i] == 0;
    *good = n;
    return result;
}

// The list runs from high to low priority, and a new area goes ahead of its equals. Default
// priorities count down from -1, so without a given priority the areas are used in the order they
// were added.
void insert_by_priority(int n) {
    swap_area* a = &swap_areas[n];
    int prev = -1, i = swap_order.first;
    for (; i >= 0; prev = i, i = swap_areas[i].next_area)
        if (swap_areas[i].priority <= a->priority) break;
    a->next_area = i;
    if (prev < 0) {
        swap_order.first = swap_order.try_next = n;
    } else {
        swap_areas[prev].next_area = n;
    }
}

}  // namespace

extern "C" {

// Shared with swapoff: an area put back into service.
void swap_area_insert(int n) { insert_by_priority(n); }

long sys_swapon(const char* path, int flags) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    int n = 0;
    while (n < MAX_SWAP_AREAS && (swap_areas[n].flags & SWAP_AREA_USED)) ++n;
    if (n == MAX_SWAP_AREAS) return -EPERM;
    if (n >= swap_area_count) swap_area_count = n + 1;
    swap_area* a = &swap_areas[n];
    *a = {};
    // Reserves the entry before the path is looked up, so that another call in the meantime picks
    // a different one.
    a->flags = SWAP_AREA_USED;
    a->next_area = -1;
    bool own_priority = u32(flags) & priority_given;
    a->priority = own_priority ? s32(u32(flags) & priority_mask) : --next_default_prio;

    path_walk_state walk = {};
    bdev* device = nullptr;
    unsigned long header = 0;
    u32 size_pages = 0, slots = 0;
    s32 good = 0;
    int error = user_path_walk(path, &walk);
    if (error) {
        walk.pw_dentry = nullptr;
        goto fail;
    }
    a->file = walk.pw_dentry;
    a->mount = walk.pw_mount;
    {
        inode* i = walk.pw_dentry->d_inode;
        if (S_ISBLK(i->i_mode)) {
            dev_t dev = i->i_rdev;
            a->device = dev;
            set_blocksize(dev, PAGE_SIZE);
            device = bdev_attach_inode(i);
            if (!device) {
                error = -ENOMEM;
                goto fail;
            }
            error = blkdev_get(device, 3, 0, BDEV_SWAP);
            if (error) {
                // The open failed, so the exit below must not close the device.
                device = nullptr;
                goto fail;
            }
            set_blocksize(dev, PAGE_SIZE);
            int* sizes = blk_table_row(blk_size, dev);
            if (!dev || (sizes && !sizes[minor_of(dev)])) {
                error = -ENODEV;
                goto fail;
            }
            // The table counts kilobytes and a page has four: 8192 becomes 2048 pages. Without a
            // table the size stays 0, which means unknown and skips the length checks.
            size_pages = sizes ? u32(sizes[minor_of(dev)]) / 4 : 0;
        } else if (S_ISREG(i->i_mode)) {
            size_pages = u32(min<u64>(u64(i->i_size) >> PAGE_SHIFT, 0xffffffffu));
        } else {
            error = -EINVAL;
            goto fail;
        }
        for (int k = 0; k < swap_area_count; ++k) {
            swap_area* other = &swap_areas[k];
            if (k == n || !(other->flags & SWAP_AREA_USED) || !other->file) continue;
            // Comparing mappings also catches a file already in use under another name.
            if (other->file->d_inode->i_mapping == i->i_mapping) {
                error = -EBUSY;
                goto fail;
            }
        }
    }
    header = __get_free_page(gfp_user);
    if (!header) {
        printk("Unable to start swapping: out of memory :-)\n");
        error = -ENOMEM;
        goto fail;
    }
    if (!page_trylock(virt_to_page(header))) BUG();
    if (!rw_swap_page_direct(READ, swap_entry_make(u32(n), 0), (void*)header)) {
        error = -EIO;
        goto fail;
    }
    {
        u8* h = reinterpret_cast<u8*>(header);
        if (!memcmp(h + signature_at, "SWAP-SPACE", 10)) {
            error = parse_v1(a, h, &slots, &good);
        } else if (!memcmp(h + signature_at, "SWAPSPACE2", 10)) {
            error = parse_v2(a, h, size_pages, &slots, &good);
        } else {
            printk("Unable to find swap-space signature\n");
            error = -EINVAL;
        }
    }
    if (error) goto fail;
    // parse_v2 has made this test itself; for version 1 it is the first one.
    if (size_pages && size_pages < slots) {
        printk("<4>Swap area shorter than signature indicates\n");
        error = -EINVAL;
        goto fail;
    }
    // Must come before the map is touched: a version 2 header with at most one slot leaves
    // slot_counts null.
    if (good <= 0) {
        printk("<4>Empty swap-file\n");
        error = -EINVAL;
        goto fail;
    }
    // The header's slot is never handed out, which lets 0 stand for no slot in scan_area and
    // swap_slot_alloc.
    a->slot_counts[0] = SLOT_BAD;
    a->nr_slots = slots;
    a->good_pages = good;
    a->flags = SWAP_AREA_WRITABLE;
    free_swap_slots += good;
    total_swap_slots += good;
    printk("<6>Adding Swap: %dk swap-space (priority %d)\n", good * 4, int(a->priority));
    insert_by_priority(n);
    // The path is not released here: the area keeps its dentry and mount until swapoff gives them
    // back.
    free_page(header);
    return 0;

fail:
    if (device) blkdev_put(device, BDEV_SWAP);
    // The map has to go before the entry is cleared, as the entry holds the only pointer to it.
    if (a->slot_counts) vfree(a->slot_counts);
    *a = {};
    a->next_area = -1;
    if (!own_priority) ++next_default_prio;
    if (walk.pw_dentry) path_release(&walk);
    if (header) free_page(header);
    return error;
}

}  // extern "C"
