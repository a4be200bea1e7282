// romfs: reading byte ranges and names of the image through the buffer cache, never past the
// image size the super block gives.
#include <tavek/romfs_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/string.h>

extern "C" u32 romfs_checksum(const void* data, int size) {
    const u8* p = static_cast<const u8*>(data);
    u32 sum = 0;
    for (int n = size / 4; n > 0; n--, p += 4) {
        u32 word;
        memcpy(&word, p, 4);
        sum += be32_to_cpu(word);
    }
    return sum;
}

namespace {

// Hands each block's share of [offset, offset + count) to take (bytes, length), which returns
// false to stop early. The result is the bytes handed over, or -1 when a block cannot be read.
template <typename Take>
long each_block(inode* i, unsigned long offset, unsigned long count, Take take) {
    unsigned long done = 0;
    while (done < count) {
        unsigned long at = offset + done;
        buffer_head* bh = bread(i->i_sb->sb_dev, u32(at / ROMFS_BLOCK), ROMFS_BLOCK);
        if (!bh) return -1;
        unsigned long in = at % ROMFS_BLOCK;
        unsigned long n = ROMFS_BLOCK - in;
        if (n > count - done) n = count - done;
        bool more = take(bh->b_data + in, n, done);
        brelse(bh);
        if (!more) break;
        done += n;
    }
    return long(done);
}

}  // namespace

extern "C" int romfs_strnlen(inode* i, unsigned long offset, unsigned long count) {
    u32 maxsize = romfs_sb(i->i_sb)->maxsize;
    if (offset >= maxsize) return -1;
    if (count > maxsize - offset) count = maxsize - offset;
    long length = -1;
    long r = each_block(i, offset, count, [&](const char* p, unsigned long n, unsigned long done) {
        for (unsigned long k = 0; k < n; k++) {
            if (!p[k]) {
                length = long(done + k);
                return false;
            }
        }
        return true;
    });
    if (r < 0) return -1;
    return int(length >= 0 ? length : r);
}

extern "C" int romfs_copyfrom(inode* i, void* dest, unsigned long offset, unsigned long count) {
    u32 maxsize = romfs_sb(i->i_sb)->maxsize;
    if (offset >= maxsize || count > maxsize - offset) return -1;
    char* out = static_cast<char*>(dest);
    long r = each_block(i, offset, count, [&](const char* p, unsigned long n, unsigned long done) {
        memcpy(out + done, p, n);
        return true;
    });
    return r < 0 ? -1 : int(count);
}

bool romfs_read_header(inode* i, u32 offset, romfs_header* h) {
    if (romfs_copyfrom(i, h, offset, sizeof *h) != int(sizeof *h)) return false;
    h->next = be32_to_cpu(h->next);
    h->spec = be32_to_cpu(h->spec);
    h->size = be32_to_cpu(h->size);
    h->checksum = be32_to_cpu(h->checksum);
    return true;
}
