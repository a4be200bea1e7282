// Shared by msync, madvise and mincore: the areas over a user range, each piece handed to op
// (area, start, end). Holes are skipped but remembered: the mapped parts are still done and
// the call then answers -ENOMEM.
#pragma once
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/vm_area.h>

template <class Op>
int walk_mapped_range(mm_struct* map, unsigned long start, size_t length, Op op) {
    if (start & ~PAGE_MASK) return -EINVAL;
    unsigned long rounded = (length + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long end = start + rounded;
    if (rounded < length || end < start) return -EINVAL;
    if (end == start) return 0;
    int result = 0;
    for (;;) {
        vm_area_struct* area = find_vma(map, start);
        if (!area) return -ENOMEM;
        if (start < area->start) {
            start = area->start;
            result = -ENOMEM;
        }
        if (end <= area->end) {
            if (start < end) {
                int error = op(area, start, end);
                if (error) return error;
            }
            return result;
        }
        // op may split the area: the walk goes on from where this piece ends.
        unsigned long piece_end = area->end;
        int error = op(area, start, piece_end);
        if (error) return error;
        start = piece_end;
    }
}
