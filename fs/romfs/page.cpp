// romfs: filling a file's page cache straight from the image.
#include <tavek/romfs_fs.h>
#include <tavek/pagemap.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/cache.h>

// Fills one page from the image at the file's dataoffset, zeroes what lies past the end of the
// file, and unlocks the page whether or not that worked. A page beyond the end, or one that cannot
// be read, is zeroed, marked with an error and answered with -EIO.
extern "C" int romfs_readpage(file*, page* p) {
    inode* i = p->mapping->host;
    get_page(p);
    char* buf = static_cast<char*>(page_address(p));
    u64 offset = u64(p->index) * PAGE_SIZE;
    int result = -EIO;
    u64 size = u64(i->i_size);
    if (offset < size) {
        // A file of 5000 bytes with 4096-byte pages has 904 left for page 1.
        u32 length = size - offset < PAGE_SIZE ? u32(size - offset) : u32(PAGE_SIZE);
        u64 at = u64(romfs_i(i)->dataoffset) + offset;
        if (at <= 0xffffffffu && romfs_copyfrom(i, buf, static_cast<unsigned long>(at), length) == int(length)) {
            memset(buf + length, 0, PAGE_SIZE - length);
            page_set(p, pg_uptodate);
            result = 0;
        }
    }
    if (result) {
        memset(buf, 0, PAGE_SIZE);
        page_set(p, pg_error);
    }
    flush_dcache_page(p);
    unlock_page(p);
    __free_page(p);
    return result;
}

constexpr address_space_operations romfs_aops = {
    .readpage = romfs_readpage,
};
