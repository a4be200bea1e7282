// The text of /proc/swaps: one line per area in use, with its path, kind, size, use and
// priority.
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/fs_struct.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/proc_fs.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/swap.h>

namespace {

int used_slots(const swap_area* a) {
    int used = 0;
    for (u32 slot = 0; slot < a->nr_slots; ++slot) {
        u16 count = a->slot_counts[slot];
        if (count && count != SLOT_BAD) ++used;
    }
    return used;
}

}  // namespace

extern "C" int swap_list_text(char* buffer) {
    unsigned long path_page = __get_free_page(gfp_kernel);
    if (!path_page) return -ENOMEM;
    // The page holds the lines that fit whole.
    constexpr int page_room = int(PAGE_SIZE);
    int len = sprintf(buffer, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
    fs_struct* fs = current->fs;
    for (int n = 0; n < swap_area_count; ++n) {
        swap_area* a = &swap_areas[n];
        if (!(a->flags & SWAP_AREA_USED) || !a->slot_counts) continue;
        char* path = __d_path(a->file, a->mount, fs->root, fs->root_mnt,
                              reinterpret_cast<char*>(path_page), int(PAGE_SIZE));
        if (IS_ERR(path)) {
            free_page(path_page);
            return int(PTR_ERR(path));
        }
        int room = page_room - len;
        int k = snprintf(buffer + len, size_t(room), "%-31s %s%d\t%d\t%d\n", path,
                         a->device ? "partition\t" : "file\t\t", a->good_pages * 4,
                         used_slots(a) * 4, int(a->priority));
        if (k >= room) break;
        len += k;
    }
    buffer[len] = 0;
    free_page(path_page);
    return len;
}

namespace {

// The whole text each time; the reader's slice is cut from it by the caller.
int swaps_get_info(char* page, char**, long, int) { return swap_list_text(page); }

}  // namespace

extern "C" void swap_proc_init() { create_proc_info_entry("swaps", 0, nullptr, swaps_get_info); }
