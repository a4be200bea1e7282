// Rock Ridge: the entries in the system-use area of a record, walked for an entry's name, for
// an inode's attributes and for a symbolic link's text, continuation areas included.
#include <tavek/iso_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/address_space.h>
#include <tavek/pagemap.h>
#include <tavek/attr.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Continuation areas can name each other in a circle; this bound ends such a walk.
constexpr int max_continuations = 32;
// Longest name isofs_get_rock_ridge_filename gathers, not counting the ending zero.
constexpr int name_limit = 253;

bool sig(const u8* e, const char* s) { return e[0] == u8(s[0]) && e[1] == u8(s[1]); }

// One pass over a record's system-use area and the continuation areas it names.
struct rr_walk {
    super_block* sb;
    // The unread part of the current area: chr points at the next entry and len counts the bytes
    // left. It lies in the caller's record at first and in buffer after a continuation.
    const u8* chr;
    int len;
    u8* buffer;
    // Set when a "CE" entry has been seen whose area is not loaded yet; the three cont_ fields
    // hold its place.
    bool pending;
    u32 cont_block, cont_offset, cont_size;
    int continuations;
};

// The area starts after the identifier, rounded up to an even offset, and runs to the end of the
// record. The record must stay in memory during the walk, as nothing is copied here. Each
// walk_begin needs a walk_finish to free the continuation buffer.
void walk_begin(rr_walk* w, super_block* sb, const u8* de, int extra_skip) {
    isofs_sb_info* sbi = ISOFS_SB(sb);
    int start = ISO_DR_NAME + de[ISO_DR_NAME_LEN];
    if (start & 1) ++start;
    w->sb = sb;
    w->chr = de + start;
    w->len = de[ISO_DR_LENGTH] - start;
    // An s_rock_offset of -1 means no "SP" entry has been accepted yet and counts as no skip.
    int skip = extra_skip + (sbi->s_rock_offset >= 0 ? sbi->s_rock_offset : 0);
    w->chr += skip;
    w->len -= skip;
    // The skip can exceed what a short record holds; a length of zero makes the walk end at once.
    if (w->len < 0) w->len = 0;
    w->buffer = nullptr;
    w->pending = false;
    w->continuations = 0;
}

void walk_finish(rr_walk* w) {
    kfree(w->buffer);
    w->buffer = nullptr;
}

// Each of the three numbers takes eight bytes after the four-byte header, which is why the caller
// asks for at least 28. A later "CE" in the same area replaces an earlier one.
void note_continuation(rr_walk* w, const u8* e) {
    w->pending = true;
    w->cont_block = isonum_733(e + 4);
    w->cont_offset = isonum_733(e + 12);
    w->cont_size = isonum_733(e + 20);
}

// The next entry, null at the end of the walk. *stopped is set when the area ended on a zero
// or broken length rather than running out.
const u8* next_entry(rr_walk* w, bool* stopped) {
    *stopped = false;
    for (;;) {
        // Fewer than four bytes cannot hold an entry header, so a short tail is passed over as
        // padding.
        if (w->len >= 4) {
            const u8* e = w->chr;
            int elen = e[2];
            if (elen == 0) {
                *stopped = true;
                return nullptr;
            }
            if (elen < 4 || elen > w->len) {
                // Before Rock Ridge is confirmed the area may hold anything else.
                if (ISOFS_SB(w->sb)->s_rock == 1)
                    printk("<4>isofs: Rock Ridge entry of %d bytes in an area of %d\n", elen, w->len);
                *stopped = true;
                return nullptr;
            }
            // Stepping on before the entry is returned lets callers skip it with a plain continue.
            // The returned pointer is good only until the next call, which may free the buffer it
            // points into.
            w->chr += elen;
            w->len -= elen;
            if (sig(e, "CE")) {
                // The place is only noted: the rest of the current area is read before the
                // continuation.
                if (elen >= 28) note_continuation(w, e);
                continue;
            }
            return e;
        }
        if (!w->pending) return nullptr;
        w->pending = false;
        super_block* sb = w->sb;
        // The area must lie within one block. The size is compared with the room left rather than
        // added to the offset, so a huge value cannot wrap: in a 2048-byte block, offset 2000
        // allows at most 48 bytes.
        if (++w->continuations > max_continuations || w->cont_size == 0 ||
            w->cont_offset >= sb->sb_blocksize || w->cont_size > sb->sb_blocksize - w->cont_offset ||
            w->cont_block >= ISOFS_SB(sb)->s_nzones) {
            printk("<4>isofs: Rock Ridge continuation refused (block %u, offset %u, length %u)\n", w->cont_block,
                   w->cont_offset, w->cont_size);
            return nullptr;
        }
        // One buffer is held at a time; the previous area has been read to its end by now.
        kfree(w->buffer);
        w->buffer = static_cast<u8*>(kmalloc(w->cont_size, gfp_kernel));
        if (!w->buffer) {
            *stopped = true;
            return nullptr;
        }
        buffer_head* bh = bread(sb->sb_dev, w->cont_block, sb->sb_blocksize);
        if (!bh) {
            printk("Unable to read rock-ridge attributes\n");
            return nullptr;
        }
        // Working on a copy lets the block be released at once, so callers have only the buffer to
        // give back through walk_finish.
        memcpy(w->buffer, bh->b_data + w->cont_offset, w->cont_size);
        brelse(bh);
        w->chr = w->buffer;
        w->len = int(w->cont_size);
    }
}

// An "SP" entry: false when its check bytes are wrong.
bool take_sp(super_block* sb, const u8* e) {
    // The offset found here is stored for the whole volume, and later walks skip that many bytes
    // of each record's area.
    if (e[2] < 7 || e[4] != 0xbe || e[5] != 0xef) return false;
    ISOFS_SB(sb)->s_rock_offset = e[6];
    return true;
}

// Appends the text of one "SL" entry at out + n (out null: only counts); the new length, or
// -1 once it would pass `limit`.
int symlink_chunk(char* out, int n, int limit, const u8* e) {
    // Components are joined with slashes: usr and lib give usr/lib, and a root component followed
    // by usr gives /usr. A component whose low flag bit is set goes on in the next one without a
    // slash, so li and b give lib.
    int elen = e[2];
    if (elen < 5) return n;
    bool entry_continues = e[4] & 1;
    const u8* p = e + 5;
    int left = elen - 5;
    auto put = [&](const char* s, int k) {
        // Once n is -1 it stays so, and the remaining components add nothing.
        if (n < 0) return;
        if (n + k > limit) {
            n = -1;
            return;
        }
        if (out) memcpy(out + n, s, k);
        n += k;
    };
    while (left >= 2) {
        u8 flags = p[0];
        int clen = p[1];
        // A component that claims more bytes than the entry has left ends the entry; the text
        // before it is kept.
        if (2 + clen > left) break;
        bool root = false;
        switch (flags & ~1) {
        case 0: put(reinterpret_cast<const char*>(p + 2), clen); break;
        case 2: put(".", 1); break;
        case 4: put("..", 2); break;
        case 8:
            put("/", 1);
            root = true;
            break;
        default:
            printk("Symlink component flag not implemented (%d)\n", flags);
            break;
        }
        left -= 2 + clen;
        p += 2 + clen;
        if (left >= 2) {
            // The root component is itself the slash, so no second one follows it.
            if (!root && !(flags & 1)) put("/", 1);
        } else if (!root && entry_continues && !(flags & 1)) {
            // The next component is in a following "SL" entry, which cannot know that a separator
            // is due, so it is added here.
            put("/", 1);
        }
    }
    return n;
}

// The attributes of one pass; false when an entry shows the record is corrupt.
bool parse_attributes(const u8* de, inode* i, bool relocated, int extra_skip) {
    super_block* sb = i->i_sb;
    isofs_sb_info* sbi = ISOFS_SB(sb);
    isofs_inode_info* ei = ISOFS_I(i);
    rr_walk w;
    walk_begin(&w, sb, de, extra_skip);
    bool stopped, sound = true;
    int link_size = 0;
    bool link = false;
    while (const u8* e = next_entry(&w, &stopped)) {
        int elen = e[2];
        if (sig(e, "SP")) {
            // Bad check bytes end the pass, but attributes taken from earlier entries stay and the
            // record still counts as sound.
            if (!take_sp(sb, e)) break;
        } else if (sig(e, "ER")) {
            if (elen < 8) continue;
            // Turns "perhaps Rock Ridge" (2) into confirmed (1). isofs_read_super looks for this
            // after reading the root and then drops Joliet.
            sbi->s_rock = 1;
            printk("<7>ISO 9660 Extensions: ");
            // The identifier length is cut to the bytes that follow the eight-byte header, so
            // printing stays inside the entry.
            int n = e[4] < elen - 8 ? e[4] : elen - 8;
            for (int k = 0; k < n; ++k) printk("%c", e[8 + k]);
            printk("\n");
        } else if (sig(e, "PX")) {
            if (elen < 36) continue;
            i->i_mode = u16(isonum_733(e + 4));
            i->i_nlink = u16(isonum_733(e + 12));
            i->i_uid = uid_t(isonum_733(e + 20));
            i->i_gid = gid_t(isonum_733(e + 28));
        } else if (sig(e, "PN")) {
            if (elen < 20) continue;
            u32 high = isonum_733(e + 4), low = isonum_733(e + 12);
            // Either form of the number works: high 3 with low 1, or high 0 with low 0x0301, both
            // give 0x0301.
            i->i_rdev = dev_t(((high << 8) | low) & 0xffff);
        } else if (sig(e, "TF")) {
            // Dates are read as seven-byte stamps, so entries with bit 7 set, which marks the long
            // form, are passed over.
            if (elen < 5 || (e[4] & 0x80)) continue;
            const u8* date = e + 5;
            const u8* end = e + elen;
            // Only the stamps whose bits are set are present, packed in bit order. With flags 0x0a
            // the first seven bytes are the modification time and the next seven go to i_ctime.
            // Bit 3 comes after bit 0 and so wins when both are set.
            for (int bit = 0; bit < 4; ++bit) {
                if (!(e[4] & (1 << bit))) continue;
                if (date + 7 > end) break;
                time_t t = isofs_date(date, 0);
                if (bit == 0 || bit == 3) i->i_ctime = t;
                else if (bit == 1) i->i_mtime = t;
                else i->i_atime = t;
                date += 7;
            }
        } else if (sig(e, "SL")) {
            link = true;
            // Measures the text with the same function and limit as symlink_readpage, so the size
            // matches what is later read. The limit leaves one byte of the page for the ending
            // zero.
            int n = symlink_chunk(nullptr, link_size, PAGE_SIZE - 1, e);
            // PAGE_SIZE is already past the limit, so an overlong link stays overlong whatever
            // entries follow.
            link_size = n < 0 ? PAGE_SIZE : n;
        } else if (sig(e, "CL")) {
            if (elen < 12) continue;
            u32 location = isonum_733(e + 4);
            u32 target = location << sbi->s_log_zone_size;
            if (relocated) {
                printk("<4>isofs: relocated directory %lu names another relocation, ignored\n",
                       (unsigned long)i->i_ino);
                continue;
            }
            // Inode numbers are byte offsets, so an inode must not relocate to itself, and the
            // shift must not lose bits: block 0x200000 with 2048-byte zones wraps to 0, which does
            // not shift back to the same block.
            if (target == i->i_ino || (target >> sbi->s_log_zone_size) != location) {
                printk("<4>isofs: relocation of %lu to %u refused\n", (unsigned long)i->i_ino, location);
                continue;
            }
            ei->i_first_extent = location;
            // Read as a relocation target: whatever relocation it names in turn is ignored.
            inode* reloc = iget4(sb, target, nullptr, reinterpret_cast<void*>(1));
            if (!reloc) break;
            // The moved directory's attributes replace those of the placeholder, which keeps its
            // own inode number but reads its data from the extent set above.
            i->i_mode = reloc->i_mode;
            i->i_nlink = reloc->i_nlink;
            i->i_uid = reloc->i_uid;
            i->i_gid = reloc->i_gid;
            i->i_rdev = reloc->i_rdev;
            i->i_size = reloc->i_size;
            i->i_blocks = reloc->i_blocks;
            i->i_atime = reloc->i_atime;
            i->i_mtime = reloc->i_mtime;
            i->i_ctime = reloc->i_ctime;
            ei->i_section_size = ISOFS_I(reloc)->i_section_size;
            ei->i_next_section_ino = 0;
            iput(reloc);
        } else if (sig(e, "RE")) {
            printk("<4>Attempt to read inode for relocated directory\n");
            break;
        } else if (sig(e, "ZF")) {
            if (sbi->s_nocompress || elen < 16) continue;
            if (e[4] == 'p' && e[5] == 'z') {
                // Blocks of 4 KiB to 128 KiB are accepted. e[6] counts the header in four-byte
                // units, so it must be at least 4, or 16 bytes. An entry refused for either reason
                // leaves the file as it is.
                int block_log = e[7];
                s32 size = s32(isonum_733(e + 8));
                if (block_log < 12 || block_log > 17) {
                    printk("<4>isofs: Can't handle ZF block size of 2^%d\n", block_log);
                } else if (e[6] < 4) {
                    printk("<4>isofs: ZF header of %d bytes is too short\n", 4 * e[6]);
                } else if (size < 0) {
                    printk("<4>isofs: ZF uncompressed size %d is corrupt\n", size);
                    // The one case that makes the caller mark the inode bad: a negative size must
                    // not reach i_size.
                    sound = false;
                } else {
                    ei->i_file_format = isofs_file_compressed;
                    ei->i_format_parm[0] = e[6];
                    ei->i_format_parm[1] = u8(block_log);
                    i->i_size = size;
                }
            } else {
                printk("<4>isofs: Unknown ZF compression algorithm: %c%c\n", e[4], e[5]);
            }
        }
    }
    walk_finish(&w);
    // Set after the loop because the text may be spread over several "SL" entries.
    if (link) i->i_size = link_size;
    return sound;
}

}  // namespace

// Returns the length of the name, 0 when the record gives none, or -1 for a relocated directory's
// "RE" entry. out needs name_limit + 1 bytes, as the name is kept zero-terminated.
extern "C" int isofs_get_rock_ridge_filename(const u8* de, char* out, inode* i) {
    super_block* sb = i->i_sb;
    rr_walk w;
    walk_begin(&w, sb, de, 0);
    int len = 0;
    bool truncated = false, stopped;
    *out = 0;
    while (const u8* e = next_entry(&w, &stopped)) {
        int elen = e[2];
        if (sig(e, "RR")) {
            // The "RR" flags announce which entries exist; without bit 0x08 there is no name to
            // look for.
            if (elen >= 5 && !(e[4] & 0x08)) break;
        } else if (sig(e, "SP")) {
            if (!take_sp(sb, e)) {
                len = 0;
                break;
            }
        } else if (sig(e, "NM")) {
            // Flag bits 0x02 and 0x04 stand for the current and the parent directory and carry no
            // text.
            if (truncated || elen < 5 || (e[4] & 0x06)) continue;
            if (e[4] & ~1) {
                printk("Unsupported NM flag settings (%d)\n", e[4]);
                continue;
            }
            int n = elen - 5;
            // A piece that does not fit is dropped whole, and so are later ones, lest the name
            // have a gap: with 250 bytes gathered, a piece of four is refused.
            if (len + n > name_limit) {
                truncated = true;
                continue;
            }
            memcpy(out + len, e + 5, n);
            len += n;
            out[len] = 0;
        } else if (sig(e, "RE")) {
            walk_finish(&w);
            return -1;
        }
    }
    walk_finish(&w);
    return len;
}

// Does nothing when s_rock is 0. The second pass skips 14 bytes and is made only while Rock Ridge
// is neither confirmed nor ruled out and no "SP" entry has set an offset.
extern "C" void isofs_parse_rock_ridge_inode(const u8* de, inode* i, bool relocated) {
    isofs_sb_info* sbi = ISOFS_SB(i->i_sb);
    if (!sbi->s_rock) return;
    bool sound = parse_attributes(de, i, relocated, 0);
    // Without an "SP" entry yet, the entries may sit behind an XA record.
    if (sound && sbi->s_rock_offset == -1 && sbi->s_rock == 2) sound = parse_attributes(de, i, relocated, 14);
    if (!sound) make_bad_inode(i);
}

namespace {

int symlink_readpage(file*, page* p) {
    inode* i = p->mapping->host;
    super_block* sb = i->i_sb;
    char* link = static_cast<char*>(page_address(p));
    u32 bsize = sb->sb_blocksize;
    // The inode number is the byte offset of the directory record. With 2048-byte blocks, 0x10822
    // means block 0x21, offset 0x22.
    u32 offset = u32(i->i_ino) & (bsize - 1);
    buffer_head* bh = nullptr;
    int n = 0;
    bool stopped, ok = false;
    if (!ISOFS_SB(sb)->s_rock) goto fail;
    bh = bread(sb->sb_dev, u32(i->i_ino) >> sb->sb_blocksize_bits, bsize);
    if (!bh) {
        printk("unable to read i-node block");
        goto fail;
    }
    {
        const u8* de = reinterpret_cast<const u8*>(bh->b_data) + offset;
        // Only one block is in memory, so the record must end inside it.
        if (offset + de[0] > bsize) {
            printk("symlink spans iso9660 blocks\n");
            goto fail;
        }
        // Has to come before walk_begin, which works out the area from the record's own lengths.
        if (!isofs_record_sound(de)) goto fail;
        rr_walk w;
        walk_begin(&w, sb, de, 0);
        ok = true;
        while (const u8* e = next_entry(&w, &stopped)) {
            if (sig(e, "RR")) {
                // Without bit 0x04 the "RR" entry says there is no link text, so the read fails
                // early.
                if (e[2] >= 5 && !(e[4] & 0x04)) {
                    ok = false;
                    break;
                }
            } else if (sig(e, "SP")) {
                if (!take_sp(sb, e)) {
                    ok = false;
                    break;
                }
            } else if (sig(e, "SL")) {
                n = symlink_chunk(link, n, PAGE_SIZE - 1, e);
                if (n < 0) {
                    printk("<4>isofs: symbolic link %lu longer than a page\n", (unsigned long)i->i_ino);
                    ok = false;
                    break;
                }
            }
        }
        // An area that ended on a broken entry may have lost part of the target, and a shortened
        // link would lead elsewhere. After a break the flag is still false from the last entry
        // returned.
        if (stopped) ok = false;
        walk_finish(&w);
    }
    if (!ok || n == 0) goto fail;
    // n is at most PAGE_SIZE - 1, so the zero fits in the page.
    link[n] = 0;
    brelse(bh);
    page_set(p, pg_uptodate);
    unlock_page(p);
    return 0;
fail:
    // Both ways out unlock the page, since readers wait on that lock; here the page is marked with
    // an error instead of up to date.
    brelse(bh);
    page_set(p, pg_error);
    unlock_page(p);
    return -EIO;
}

}  // namespace

extern "C" int isofs_rock_ridge_symlink_readpage(file* f, page* p) { return symlink_readpage(f, p); }

extern "C" constinit const address_space_operations isofs_symlink_aops = {
    .readpage = isofs_rock_ridge_symlink_readpage,
};
