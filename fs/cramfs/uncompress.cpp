// cramfs: the one shared inflate stream, reset for each compressed page. zlib takes its memory
// from one work area made for the first user, so that a page read never allocates.
#include <tavek/cramfs_fs.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/vmalloc.h>
// zlib is built standalone: it reaches for no library of the host.
#define Z_SOLO 1
#include <zlib.h>

namespace {

// The inflate state and its 32 KB window, with room to spare.
constexpr unsigned long work_size = 48 * 1024;

z_stream stream;
char* work;
unsigned long work_used;
int users;

void* work_alloc(void*, unsigned items, unsigned size) {
    unsigned long bytes = (u64(items) * size + 15) & ~15ull;
    if (!work || bytes > work_size - work_used) return nullptr;
    void* at = work + work_used;
    work_used += bytes;
    return at;
}

void work_free(void*, void*) {}

int start_stream() {
    work_used = 0;
    stream.next_in = nullptr;
    stream.avail_in = 0;
    stream.zalloc = work_alloc;
    stream.zfree = work_free;
    stream.opaque = nullptr;
    return inflateInit_(&stream, "1.1.3", int(sizeof stream));
}

}  // namespace

extern "C" int cramfs_uncompress_init() {
    if (users++) return 0;
    work = static_cast<char*>(vmalloc(work_size));
    if (!work || start_stream() != Z_OK) {
        vfree(work);
        work = nullptr;
        users = 0;
        return -ENOMEM;
    }
    return 0;
}

extern "C" int cramfs_uncompress_exit() {
    if (users > 0 && !--users) {
        inflateEnd(&stream);
        vfree(work);
        work = nullptr;
    }
    return 0;
}

extern "C" int cramfs_uncompress_block(void* dst, int dstlen, const void* src, int srclen) {
    if (!work || dstlen < 0 || srclen < 0) return 0;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    stream.avail_in = unsigned(srclen);
    stream.next_out = static_cast<Bytef*>(dst);
    stream.avail_out = unsigned(dstlen);
    int err = inflateReset(&stream);
    if (err != Z_OK) {
        printk("zlib_inflateReset error %d\n", err);
        inflateEnd(&stream);
        start_stream();
        stream.next_in = static_cast<Bytef*>(const_cast<void*>(src));
        stream.avail_in = unsigned(srclen);
        stream.next_out = static_cast<Bytef*>(dst);
        stream.avail_out = unsigned(dstlen);
    }
    err = inflate(&stream, Z_FINISH);
    if (err != Z_STREAM_END) {
        printk("Error %d while decompressing!\n", err);
        printk("%p(%d)->%p(%d)\n", src, srclen, dst, dstlen);
        return 0;
    }
    return int(stream.total_out);
}
