// ISO 9660 inodes: a directory record made into an inode, files in several sections, the
// recorded dates, and the mapping of file blocks to device blocks.
#include <tavek/iso_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/page_io.h>
#include <tavek/writeback.h>
#include <tavek/pagemap.h>
#include <tavek/read_write.h>
#include <tavek/file_table.h>
#include <tavek/address_space.h>
#include <tavek/namei.h>
#include <tavek/chrdev.h>
#include <tavek/attr.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

constexpr int max_sections = 100;

// Executable unless the identifier has a '.' before its version or end.
bool looks_executable(const u8* de) {
    u32 n = de[ISO_DR_NAME_LEN];
    const u8* name = de + ISO_DR_NAME;
    for (u32 k = 0; k < n && name[k] != ';'; ++k)
        if (name[k] == '.') return false;
    return true;
}

int readpage(file*, page* p) { return block_read_full_page(p, isofs_get_block); }
int bmap(address_space* mapping, long block) { return generic_block_bmap(mapping, block, isofs_get_block); }

// The record whose first byte is at byte address `ino`: in place when it lies inside its
// block, else joined into *copy. Null when unreadable or malformed; *bh is then released.
const u8* read_record(super_block* sb, u32 ino, buffer_head** bh, u8** copy) {
    u32 bsize = sb->sb_blocksize;
    u32 block = ino >> sb->sb_blocksize_bits, offset = ino & (bsize - 1);
    *copy = nullptr;
    *bh = bread(sb->sb_dev, block, bsize);
    if (!*bh) {
        printk("<4>ISOFS: unable to read i-node block\n");
        return nullptr;
    }
    const u8* de = reinterpret_cast<const u8*>((*bh)->b_data) + offset;
    u32 len = de[0];
    if (offset + len > bsize) {
        u8* c = static_cast<u8*>(kmalloc(len, gfp_kernel));
        if (!c) {
            printk("<6>isofs_read_inode: out of memory\n");
            brelse(*bh);
            *bh = nullptr;
            return nullptr;
        }
        u32 first = bsize - offset;
        memcpy(c, de, first);
        brelse(*bh);
        *bh = bread(sb->sb_dev, block + 1, bsize);
        if (!*bh) {
            kfree(c);
            printk("<4>ISOFS: unable to read i-node block\n");
            return nullptr;
        }
        memcpy(c + first, (*bh)->b_data, len - first);
        *copy = c;
        de = c;
    }
    if (!isofs_record_sound(de)) {
        printk("<4>ISOFS: bad directory record at %lu\n", (unsigned long)ino);
        kfree(*copy);
        *copy = nullptr;
        brelse(*bh);
        *bh = nullptr;
        return nullptr;
    }
    return de;
}

void read_inode(inode* i, bool relocated) {
    super_block* sb = i->i_sb;
    isofs_sb_info* sbi = ISOFS_SB(sb);
    isofs_inode_info* ei = ISOFS_I(i);
    buffer_head* bh;
    u8* copy;
    const u8* de = read_record(sb, u32(i->i_ino), &bh, &copy);
    if (!de) {
        make_bad_inode(i);
        return;
    }
    ei->i_file_format = isofs_file_normal;
    ei->i_next_section_ino = 0;
    u8 flags = isofs_record_flags(sb, de);
    if (flags & ISO_FLAG_DIR) {
        i->i_mode = S_IFDIR | 0555;
        i->i_nlink = 1;
    } else {
        i->i_mode = u16(S_IFREG | sbi->s_mode);
        if (looks_executable(de)) i->i_mode |= 0111;
        i->i_nlink = 1;
    }
    i->i_uid = sbi->s_uid;
    i->i_gid = sbi->s_gid;
    ei->i_section_size = isonum_733(de + ISO_DR_SIZE);
    if (flags & ISO_FLAG_MORE) {
        if (isofs_read_level3_size(i)) {
            kfree(copy);
            brelse(bh);
            make_bad_inode(i);
            return;
        }
    } else {
        i->i_size = s32(isonum_733(de + ISO_DR_SIZE));
    }
    if ((i->i_size < 0 || i->i_size > 0x7ffffffe) && sbi->s_cruft == 'n') {
        printk("<4>Warning: defective CD-ROM.  Enabling \"cruft\" mount option.\n");
        sbi->s_cruft = 'y';
    }
    if (sbi->s_cruft == 'y' && (u32(i->i_size) & 0xff000000)) i->i_size = u32(i->i_size) & 0x00ffffff;
    // Negative sizes above 2^32 cannot be left: the page cache takes the size as unsigned.
    if (i->i_size < 0) i->i_size = u32(i->i_size);
    if (de[ISO_DR_INTERLEAVE]) {
        printk("Interleaved files not (yet) supported.\n");
        i->i_size = 0;
    }
    if (de[ISO_DR_UNIT]) printk("File unit size != 0 for ISO file (%ld).\n", long(i->i_ino));
    i->i_mtime = i->i_atime = i->i_ctime = isofs_date(de + ISO_DR_DATE, sbi->s_high_sierra);
    ei->i_first_extent = isonum_733(de + ISO_DR_EXTENT) + de[ISO_DR_EXT_ATTR];
    i->i_blksize = 4096;
    i->i_blocks = u32((i->i_size + 511) >> 9);
    i->i_rdev = 0;
    if (!sbi->s_high_sierra) {
        isofs_parse_rock_ridge_inode(de, i, relocated);
        if (sbi->s_uid) i->i_uid = sbi->s_uid;
        if (sbi->s_gid) i->i_gid = sbi->s_gid;
    }
    if (S_ISREG(i->i_mode)) {
        i->i_fops = &generic_ro_fops;
        i->i_data.a_ops = ei->i_file_format == isofs_file_compressed ? &zisofs_aops : &isofs_aops;
    } else if (S_ISDIR(i->i_mode)) {
        i->i_ops = &isofs_dir_inode_operations;
        i->i_fops = &isofs_dir_operations;
    } else if (S_ISLNK(i->i_mode)) {
        i->i_ops = &page_symlink_inode_operations;
        i->i_data.a_ops = &isofs_symlink_aops;
    } else {
        init_special_inode(i, i->i_mode, int(i->i_rdev));
    }
    kfree(copy);
    brelse(bh);
}

}  // namespace

extern "C" constinit const address_space_operations isofs_aops = {
    .readpage = readpage,
    .sync_page = block_sync_page,
    .bmap = bmap,
};

extern "C" void isofs_read_inode(inode* i) { read_inode(i, false); }

// `relocation` is non-null when the inode is read as the target of a relocation entry.
extern "C" void isofs_read_inode2(inode* i, void* relocation) { read_inode(i, relocation != nullptr); }

extern "C" int isofs_read_level3_size(inode* i) {
    super_block* sb = i->i_sb;
    u32 bsize = sb->sb_blocksize;
    isofs_inode_info* ei = ISOFS_I(i);
    u32 block = u32(i->i_ino) >> sb->sb_blocksize_bits;
    u32 offset = u32(i->i_ino) & (bsize - 1);
    u8 tmp[256];
    i->i_size = 0;
    ei->i_next_section_ino = 0;
    buffer_head* bh = nullptr;
    for (int count = 0;; ++count) {
        if (!bh) {
            bh = bread(sb->sb_dev, block, bsize);
            if (!bh) {
                printk("<6>ISOFS: unable to read i-node block %lu\n", (unsigned long)block);
                return -EIO;
            }
        }
        const u8* de = reinterpret_cast<const u8*>(bh->b_data) + offset;
        u32 len = de[0];
        if (!len) {
            // The rest of this 2048-byte sector is empty.
            brelse(bh);
            bh = nullptr;
            u32 at = ((block << sb->sb_blocksize_bits) + offset + 2048) & ~2047u;
            block = at >> sb->sb_blocksize_bits;
            offset = at & (bsize - 1);
            --count;
            if (count < -max_sections) return -EIO;
            continue;
        }
        u32 ino = (block << sb->sb_blocksize_bits) + offset;
        if (offset + len > bsize) {
            u32 first = bsize - offset;
            memcpy(tmp, de, first);
            brelse(bh);
            ++block;
            bh = bread(sb->sb_dev, block, bsize);
            if (!bh) {
                printk("<6>ISOFS: unable to read i-node block %lu\n", (unsigned long)block);
                return -EIO;
            }
            memcpy(tmp + first, bh->b_data, len - first);
            de = tmp;
            offset = len - first;
        } else {
            offset += len;
        }
        if (!isofs_record_sound(de)) {
            brelse(bh);
            return -EIO;
        }
        i->i_size += s32(isonum_733(de + ISO_DR_SIZE));
        if (count == 1) ei->i_next_section_ino = ino;
        if (!(isofs_record_flags(sb, de) & ISO_FLAG_MORE)) break;
        if (count >= max_sections) {
            printk("<6>isofs_read_level3_size: More than 100 file sections ?!?, aborting...\n"
                   "isofs_read_level3_size: inode=%lu ino=%lu\n", (unsigned long)i->i_ino, (unsigned long)ino);
            break;
        }
        if (offset >= bsize) {
            brelse(bh);
            bh = nullptr;
            ++block;
            offset = 0;
        }
    }
    brelse(bh);
    return 0;
}

extern "C" int isofs_date(const u8* p, int high_sierra) {
    static const int monlen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = p[0] - 70;
    if (year < 0) return 0;
    int month = p[1], day = p[2], hour = p[3], minute = p[4], second = p[5];
    int tz = high_sierra ? 0 : s8(p[6]);
    // Months outside 1..12 are taken as January or December.
    if (month < 1) month = 1;
    if (month > 12) month = 12;
    s64 days = s64(year) * 365;
    if (year > 2) days += (year + 1) / 4;
    for (int m = 1; m < month; ++m) days += monlen[m - 1];
    if ((year + 2) % 4 == 0 && month > 2) days++;
    days += day - 1;
    s64 t = ((days * 24 + hour) * 60 + minute) * 60 + second;
    if (-52 <= tz && tz <= 52) t -= s64(tz) * 900;
    return int(u32(t));
}

extern "C" int isofs_get_blocks(inode* i, long first, buffer_head** bh, unsigned long count) {
    if (first < 0) {
        printk("isofs_get_blocks: block < 0\n");
        return 0;
    }
    super_block* sb = i->i_sb;
    isofs_inode_info* ei = ISOFS_I(i);
    u32 bits = sb->sb_blocksize_bits;
    u32 firstext = ei->i_first_extent;
    // Rounded up: a last section shorter than a block still holds that block.
    u32 sect_size = u32((u64(ei->i_section_size) + sb->sb_blocksize - 1) >> bits);
    u32 nextino = ei->i_next_section_ino;
    unsigned long base = 0;
    int sections = 0, done = 0;
    unsigned long block = (unsigned long)first;
    unsigned long eof = (unsigned long)((u64(i->i_size) + 4095) >> bits);
    while (count--) {
        if (block >= eof) {
            printk("isofs_get_blocks: block >= EOF (%ld, %ld)\n", first, long(u32(i->i_size)));
            break;
        }
        if (nextino) {
            while (block >= base + sect_size) {
                base += sect_size;
                if (!nextino) return done;
                inode* ni = iget(sb, nextino);
                if (!ni) return done;
                firstext = ISOFS_I(ni)->i_first_extent;
                sect_size = u32((u64(ISOFS_I(ni)->i_section_size) + sb->sb_blocksize - 1) >> bits);
                nextino = ISOFS_I(ni)->i_next_section_ino;
                bool bad = is_bad_inode(ni);
                iput(ni);
                if (bad) return done;
                if (++sections > max_sections) {
                    printk("isofs_get_blocks: More than 100 file sections ?!?, aborting...\n");
                    printk("isofs_get_blocks: ino=%lu block=%ld firstext=%u sect_size=%u nextino=%lu\n",
                           (unsigned long)i->i_ino, long(block), firstext, sect_size, (unsigned long)nextino);
                    return done;
                }
            }
        }
        u64 device_block = u64(firstext) + block - base;
        if (device_block > 0xffffffffu) break;
        if (*bh) {
            (*bh)->b_dev = i->i_dev;
            (*bh)->b_block = u32(device_block);
            buffer_set(*bh, BH_MAPPED);
        } else {
            *bh = getblk(i->i_dev, u32(device_block), sb->sb_blocksize);
            if (!*bh) break;
        }
        ++bh;
        ++block;
        ++done;
    }
    return done;
}

extern "C" int isofs_get_block(inode* i, long block, buffer_head* bh, int create) {
    if (create) {
        printk("isofs_get_block: Kernel tries to allocate a block\n");
        return -EROFS;
    }
    return isofs_get_blocks(i, block, &bh, 1) ? 0 : -EIO;
}

extern "C" u32 isofs_block_map(inode* i, u32 block) {
    buffer_head dummy;
    memset(&dummy, 0, sizeof dummy);
    dummy.b_block = u32(-1000);
    int r = isofs_get_block(i, long(block), &dummy, 0);
    return r ? 0 : dummy.b_block;
}

extern "C" buffer_head* isofs_bread(inode* i, u32 block) {
    u32 b = isofs_block_map(i, block);
    if (!b) return nullptr;
    return bread(i->i_dev, b, i->i_sb->sb_blocksize);
}
