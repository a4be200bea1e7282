// The pages a file's size spans, as a page-cache index: sizes past the last index count as
// the whole index range instead of wrapping to a small file.
#pragma once
#include <tavek/inode.h>
#include <tavek/mm.h>

inline u32 file_size_pages(const inode* i) {
    u64 pages = (u64(i->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    return pages > 0xffffffffull ? 0xffffffffu : u32(pages);
}
