// cramfs: a file page is one compressed block, found through the file's table of end pointers.
#include <tavek/cramfs_fs.h>
#include <tavek/byteorder.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/string.h>
#include <asm/cache.h>

namespace {

u32 word_at(super_block* sb, u32 offset, bool* ok) {
    const void* p = cramfs_read(sb, offset, 4);
    if (!p) {
        *ok = false;
        return 0;
    }
    u32 w;
    memcpy(&w, p, 4);
    return be32_to_cpu(w);
}

// Fills buf with page index of i. -EIO for a table or block that lies outside the image, runs
// backwards, or is longer than a read window; a block that fails to inflate reads as zeros.
int fill_page(inode* i, u32 index, char* buf) {
    super_block* sb = i->i_sb;
    u32 size = u32(i->i_size);
    u32 pages = (size + CRAMFS_PAGE - 1) >> 12;
    if (index >= pages) return 0;
    u32 base = cramfs_offset(i);
    if (!base || !cramfs_in_image(sb, base, pages * 4)) return -EIO;
    bool ok = true;
    cramfs_lock();
    u32 start = index ? word_at(sb, base + 4 * (index - 1), &ok) : base + 4 * pages;
    u32 end = word_at(sb, base + 4 * index, &ok);
    int produced = 0;
    if (ok && end != start) {
        const void* src = nullptr;
        if (start < end && cramfs_in_image(sb, start, end - start)) src = cramfs_read(sb, start, end - start);
        if (src)
            produced = cramfs_uncompress_block(buf, CRAMFS_PAGE, src, int(end - start));
        else
            ok = false;
    }
    cramfs_unlock();
    if (!ok) return -EIO;
    return produced;
}

}  // namespace

extern "C" int cramfs_readpage(file*, page* p) {
    inode* i = p->mapping->host;
    get_page(p);
    char* buf = static_cast<char*>(page_address(p));
    int produced = fill_page(i, u32(p->index), buf);
    int result = produced < 0 ? produced : 0;
    if (produced < 0) produced = 0;
    memset(buf + produced, 0, PAGE_SIZE - u32(produced));
    page_set(p, result ? pg_error : pg_uptodate);
    flush_dcache_page(p);
    unlock_page(p);
    __free_page(p);
    return result;
}

constexpr address_space_operations cramfs_aops = {
    .readpage = cramfs_readpage,
};
