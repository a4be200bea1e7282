// The synthetic metadata files: CAP Finder-information files of 300 bytes, and AppleDouble
// headers (version 1 or 2) that carry an object's name, dates, Finder information, flags and,
// for files, the resource fork from offset 1024. Reads build the bytes from the catalog entry;
// writes parse them back into it.
#include "layout.h"
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/slab.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Presents catalog data as small files whose bytes are built from the catalog entry when they are
// accessed. For CAP files cap_image makes the whole 300-byte image; a read copies a range of it,
// and a write lays user bytes over a fresh image and stores back the fields it touched. For
// AppleDouble files a layout lists ids, offsets and lengths: build_header encodes it as a table,
// entry_content and apply_content translate single entries, and the resource fork goes through
// hfs_do_read and hfs_do_write. A write or truncation first gives the inode a private copy of its
// layout, so the shared defaults stay unchanged.
constexpr u32 COMPUTED = 0xffffffff;
constexpr u32 CAP_INFO_SIZE = 300;
constexpr u32 HDR_MAGIC = 0x00051607;
// Magic (4 bytes), version (4), filler (16) and the entry count (2) come before the table.
constexpr u32 HDR_TABLE = 26;  // first descriptor

// These values are stored in the descriptor table. An id that entry_content has no case for has no
// bytes of its own and reads as zeros over its declared length.
enum : u32 { ID_DATA = 1, ID_RSRC = 2, ID_NAME = 3, ID_OLDDATES = 7, ID_DATES = 8, ID_FINFO = 9, ID_MACINFO = 10,
             ID_PRODOSINFO = 11, ID_AFPATTR = 14, ID_AFPID = 15 };

// The addition wraps modulo 2^32 and from_2000 undoes it exactly; a date one second before 2000
// becomes 0xffffffff, which is -1 when read as signed.
u32 to_2000(u32 hfs_date) { return hfs_date + HFS_2000_OFFSET; }
u32 from_2000(u32 d) { return d - HFS_2000_OFFSET; }

// The type is tested first because file.flags shares its memory with the directory arm of the
// union.
bool locked(const hfs_cat_entry* e) { return e->type == HFS_CDR_FIL && (e->u.file.flags & HFS_FIL_LOCK); }

loff_t seek(file* f, loff_t offset, int origin, loff_t limit) {
    inode* i = f->f_dentry->d_inode;
    // Origin 1 counts from the current position and 2 from the file size; any other value takes
    // offset as absolute.
    if (origin == 1) offset += f->f_pos;
    else if (origin == 2) offset += i->i_size;
    // limit itself is already out of range, and a refused seek leaves f_pos alone.
    if (offset < 0 || offset >= limit) return -EINVAL;
    // Read-ahead state and version are reset only by a real move, so asking for the current
    // position has no side effect.
    if (offset != f->f_pos) {
        f->f_pos = offset;
        f->f_ra_next = 0;
        f->f_version = ++event;
    }
    return offset;
}

// Sets or clears the lock flag; the views' write bits follow.
void set_lock(hfs_cat_entry* e, bool on) {
    // Returning when the flag already has the wanted value keeps an unchanged rewrite from
    // dirtying the entry.
    if (e->type != HFS_CDR_FIL || bool(e->u.file.flags & HFS_FIL_LOCK) == on) return;
    if (on) e->u.file.flags |= HFS_FIL_LOCK;
    else e->u.file.flags &= ~HFS_FIL_LOCK;
    hfs_cat_mark_dirty(e);
    hfs_file_fix_mode(e);
}

// ---- CAP Finder-information files ----

void cap_image(const hfs_cat_entry* e, u8* img) {
    // Bytes that no line below sets must read as zero, and the buffer comes from the caller's
    // stack.
    memset(img, 0, CAP_INFO_SIZE);
    memcpy(img, e->finfo, 16);
    memcpy(img + 16, e->fxinfo, 16);
    // 0x01a0 contains the bit 0x0020, the one hfs_cap_info_write tests to recognise a locked file.
    if (locked(e)) hfs_put_hs(0x01a0, img + 32);
    img[34] = 0xff;
    img[35] = 0x10;
    img[36] = 0xda;
    img[37] = 0x02;
    // The length byte can hold up to 255 but Name has 31 bytes, so the copy fills at most bytes 51
    // to 81.
    u32 len = e->key.CName.Len > HFS_NAMELEN ? HFS_NAMELEN : e->key.CName.Len;
    memcpy(img + 51, e->key.CName.Name, len);
    img[285] = 0xda;
    img[286] = 0x03;
    hfs_put_hl(to_2000(e->create_date), img + 287);
    hfs_put_hl(to_2000(e->modify_date), img + 291);
    // This is the time of the call, so two reads may differ here; a write to these bytes is not
    // stored.
    hfs_put_hl(u32(xtime.tv_sec), img + 295);
}

// The limit does not depend on i_size, so a position past the end is allowed, up to 0x7fffffff.
loff_t hfs_cap_info_llseek(file* f, loff_t offset, int origin) { return seek(f, offset, origin, 0x80000000LL); }

ssize_t cap_info_read(file* f, char* buf, size_t count, loff_t* ppos) {
    inode* i = f->f_dentry->d_inode;
    if (!S_ISREG(i->i_mode)) {
        printk("<4>hfs_cap_info_read: mode = %07o\n", unsigned(i->i_mode));
        return -EINVAL;
    }
    loff_t pos = *ppos;
    if (pos < 0 || pos >= i->i_size) return 0;
    if (u64(count) > u64(i->i_size - pos)) count = size_t(i->i_size - pos);
    size_t done = 0;
    if (pos < CAP_INFO_SIZE) {
        u8 img[CAP_INFO_SIZE];
        cap_image(HFS_I(i)->entry, img);
        // The image supplies what it can and zeros the rest: in a file of 400 bytes, pos 290 and
        // count 50 give 10 image bytes and 40 zeros.
        size_t n = CAP_INFO_SIZE - size_t(pos) < count ? CAP_INFO_SIZE - size_t(pos) : count;
        if (user_write_block(buf, img + pos, n)) return -EFAULT;
        done = n;
    }
    if (done < count && user_zero_block(buf + done, count - done)) return done ? ssize_t(done) : -EFAULT;
    *ppos = pos + loff_t(count);
    i->i_atime = xtime.tv_sec;
    mark_inode_dirty(i);
    return ssize_t(count);
}

ssize_t hfs_cap_info_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    inode* i = f->f_dentry->d_inode;
    if (!S_ISREG(i->i_mode)) {
        printk("<4>hfs_file_write: mode = %07o\n", unsigned(i->i_mode));
        return -EINVAL;
    }
    if (!count) return 0;
    loff_t pos = (f->f_flags & O_APPEND) ? i->i_size : *ppos;
    if (pos < 0) return 0;
    loff_t end = pos + loff_t(count);
    if (end > 0x7fffffff || end < pos) {
        end = 0x7fffffff;
        count = size_t(end - pos);
    }
    if (pos < CAP_INFO_SIZE) {
        hfs_cat_entry* e = HFS_I(i)->entry;
        u8 img[CAP_INFO_SIZE];
        // Starting from the current values lets a write cover part of a field: two bytes at 289
        // replace the low half of the creation date and keep the high half.
        cap_image(e, img);
        u32 from = u32(pos), to = end < CAP_INFO_SIZE ? u32(end) : CAP_INFO_SIZE;
        if (user_read_block(img + from, buf, to - from)) return -EFAULT;
        // Tests two half-open ranges for overlap. A write of bytes 30 to 32 has from 30 and to 33,
        // so it touches the Finder information and the attributes but neither date.
        auto touched = [&](u32 a, u32 b) { return from < b && to > a; };
        if (touched(0, 32)) {
            memcpy(e->finfo, img, 16);
            memcpy(e->fxinfo, img + 16, 16);
            hfs_cat_mark_dirty(e);
        }
        // The tested bit lies in byte 33; a write of byte 32 alone finds it as cap_image set it
        // and changes nothing.
        if (touched(32, 34)) set_lock(e, hfs_get_hs(img + 32) & 0x0020);
        if (touched(287, 291)) {
            e->create_date = from_2000(hfs_get_hl(img + 287));
            hfs_cat_mark_dirty(e);
        }
        if (touched(291, 295)) {
            e->modify_date = from_2000(hfs_get_hl(img + 291));
            hfs_cat_mark_dirty(e);
        }
    }
    *ppos = end;
    // Bytes past 300 are accepted without being stored; they still raise the size, and
    // cap_info_read returns zeros for them.
    if (end > i->i_size) i->i_size = end;
    i->i_mtime = i->i_ctime = xtime.tv_sec;
    mark_inode_dirty(i);
    return ssize_t(count);
}

// ---- AppleDouble headers ----

const hfs_hdr_layout* layout_of(inode* i) {
    hfs_inode_info* hi = HFS_I(i);
    // Once a private copy exists it takes the place of the default for every later access.
    return hi->layout ? hi->layout : hi->default_layout;
}

// Makes the copy on first use and returns the same one afterwards. The result is null when memory
// runs out, and then hi->layout is still null and a later call tries again.
hfs_hdr_layout* private_layout(inode* i) {
    hfs_inode_info* hi = HFS_I(i);
    if (!hi->layout) {
        hfs_hdr_layout* copy = static_cast<hfs_hdr_layout*>(kmalloc(sizeof(hfs_hdr_layout), gfp_kernel));
        if (!copy) return nullptr;
        memcpy(copy, hi->default_layout, sizeof *copy);
        hi->layout = copy;
    }
    return hi->layout;
}

// Indices of the layout's descriptors in ascending offset order.
int sorted(const hfs_hdr_layout* l, int* idx) {
    // Callers pass an index array of 16 slots, so the count is capped here.
    int n = l->entries > 16 ? 16 : l->entries;
    for (int k = 0; k < n; k++) {
        int j = k;
        // An insertion sort on indices. Offsets 1024, 218, 676 give 1, 2, 0; the strict comparison
        // keeps entries with equal offsets in table order.
        while (j > 0 && l->descr[idx[j - 1]].offset > l->descr[k].offset) {
            idx[j] = idx[j - 1];
            j--;
        }
        idx[j] = k;
    }
    return n;
}

// A null result tells callers that the entry is not a fork and that its bytes come from
// entry_content. For a directory it is null for every id.
hfs_fork* fork_for(hfs_cat_entry* e, u32 id) {
    if (e->type != HFS_CDR_FIL) return nullptr;
    return id == ID_DATA ? &e->u.file.data_fork : id == ID_RSRC ? &e->u.file.rsrc_fork : nullptr;
}

// A stored length is taken as it stands; COMPUTED asks for the present size of the fork or name.
// Other ids marked COMPUTED have length 0, which makes hdr_read pass over them.
u32 computed_length(hfs_cat_entry* e, const hfs_hdr_descr& d) {
    if (d.length != COMPUTED) return d.length;
    if (hfs_fork* fork = fork_for(e, d.id)) return fork->lsize;
    if (d.id == ID_NAME) return e->key.CName.Len > HFS_NAMELEN ? HFS_NAMELEN : e->key.CName.Len;
    return 0;
}

u32 build_header(hfs_cat_entry* e, const hfs_hdr_layout* l, u8* h) {
    // h needs room for the full table, 26 + 12 * 16 = 218 bytes, which is where the name starts in
    // the layouts below.
    memset(h, 0, HDR_TABLE + 12 * 16);
    hfs_put_hl(l->magic, h);
    hfs_put_hl(l->version, h + 4);
    // Version 1 fills the 16 bytes after the version with this text; in other versions they stay
    // zero.
    if (l->version == 0x00010000) memcpy(h + 8, "Macintosh       ", 16);
    int n = l->entries > 16 ? 16 : l->entries;
    hfs_put_hs(u16(n), h + 24);
    for (int k = 0; k < n; k++) {
        u8* d = h + HDR_TABLE + 12 * k;
        hfs_put_hl(l->descr[k].id, d);
        hfs_put_hl(l->descr[k].offset, d + 4);
        // The real length goes into the table, never the COMPUTED marker unless a fork or stored
        // value equals it.
        hfs_put_hl(computed_length(e, l->descr[k]), d + 8);
    }
    // Six entries end at 26 + 72 = 98; hdr_read returns zeros from there to the first entry.
    return HDR_TABLE + 12 * u32(n);
}

// The bytes of a non-fork entry; its natural length.
u32 entry_content(hfs_cat_entry* e, u32 id, u8* out) {
    // out must have 32 bytes, the size of the largest entry, even when the natural length is
    // smaller.
    memset(out, 0, 32);
    u32 attr = locked(e) ? 0x01a0 : 0;
    switch (id) {
    case ID_NAME: {
        u32 len = e->key.CName.Len > HFS_NAMELEN ? HFS_NAMELEN : e->key.CName.Len;
        memcpy(out, e->key.CName.Name, len);
        return len;
    }
    case ID_OLDDATES:
    case ID_DATES:
        hfs_put_hl(to_2000(e->create_date), out);
        hfs_put_hl(to_2000(e->modify_date), out + 4);
        hfs_put_hl(to_2000(e->backup_date), out + 8);
        // The two date entries differ in the last word: the old one carries the attributes, the
        // new one repeats the modification date.
        hfs_put_hl(id == ID_DATES ? to_2000(e->modify_date) : attr, out + 12);
        return 16;
    case ID_FINFO:
        memcpy(out, e->finfo, 16);
        memcpy(out + 16, e->fxinfo, 16);
        return 32;
    case ID_MACINFO:
        // File flags are a single byte, so they land in out[3], where apply_content picks them up
        // again.
        hfs_put_hs(e->type == HFS_CDR_FIL ? e->u.file.flags : e->u.dir.flags, out + 2);
        return 4;
    case ID_PRODOSINFO:
        return 8;
    case ID_AFPATTR:
        hfs_put_hs(u16(attr), out + 2);
        return 4;
    case ID_AFPID:
        hfs_put_hl(e->cnid, out);
        return 4;
    default:
        return 0;
    }
}

// i_size is the exclusive limit here, so unlike the CAP files a seek to the end or beyond gives
// -EINVAL.
loff_t hfs_hdr_llseek(file* f, loff_t offset, int origin) { return seek(f, offset, origin, f->f_dentry->d_inode->i_size); }

ssize_t hdr_read(file* f, char* buf, size_t count, loff_t* ppos) {
    inode* i = f->f_dentry->d_inode;
    if (!S_ISREG(i->i_mode)) {
        printk("<4>hfs_hdr_read: mode = %07o\n", unsigned(i->i_mode));
        return -EINVAL;
    }
    loff_t start = *ppos;
    if (start < 0 || start >= i->i_size || !count) return 0;
    if (u64(count) > u64(i->i_size - start)) count = size_t(i->i_size - start);
    hfs_cat_entry* e = HFS_I(i)->entry;
    const hfs_hdr_layout* l = layout_of(i);
    u8 head[HDR_TABLE + 12 * 16];
    u32 head_len = build_header(e, l, head);
    int idx[16];
    int n = sorted(l, idx);
    u64 pos = u64(start), end = pos + count;
    // Each round handles one stretch: table, gap, fork or catalog entry. With six entries and a
    // five-letter name, a read of 300 bytes from 0 gives the table to 98, zeros to 218, the name
    // to 223, then zeros.
    while (pos < end) {
        u64 stop = end;
        if (pos < head_len) {
            stop = end < head_len ? end : head_len;
            if (user_write_block(buf, head + pos, size_t(stop - pos))) break;
        } else {
            const hfs_hdr_descr* d = nullptr;
            u32 len = 0;
            for (int k = 0; k < n; k++) {
                const hfs_hdr_descr& c = l->descr[idx[k]];
                u32 cl = computed_length(e, c);
                // The first non-empty entry in offset order that ends after pos either contains
                // pos or is the next one after a gap.
                if (cl && u64(c.offset) + cl > pos) {
                    d = &c;
                    len = cl;
                    break;
                }
            }
            if (!d || pos < d->offset) {
                if (d && u64(d->offset) < stop) stop = d->offset;
                if (user_zero_block(buf, size_t(stop - pos))) break;
            } else {
                if (u64(d->offset) + len < stop) stop = u64(d->offset) + len;
                if (hfs_fork* fork = fork_for(e, d->id)) {
                    long r = hfs_do_read(i, fork, u32(pos - d->offset), buf, u32(stop - pos), 0);
                    if (r <= 0) {
                        // With no byte delivered yet the fork's own result is returned; later
                        // failures end in a short count.
                        if (pos == u64(start)) return r ? r : 0;
                        break;
                    }
                    // The fork may deliver less than asked, so the position moves by what arrived
                    // and the loop asks again.
                    stop = pos + u64(r);
                } else {
                    u8 content[32];
                    u32 natural = entry_content(e, d->id, content);
                    u64 at = pos - d->offset;
                    // A declared length may exceed the natural one: Finder information declared as
                    // 40 bytes gives 32 from the catalog and 8 zeros.
                    if (at < natural) {
                        if (u64(d->offset) + natural < stop) stop = u64(d->offset) + natural;
                        if (user_write_block(buf, content + at, size_t(stop - pos))) break;
                    } else if (user_zero_block(buf, size_t(stop - pos))) {
                        break;
                    }
                }
            }
        }
        buf += stop - pos;
        pos = stop;
    }
    // The request was not empty, so an unmoved position means that the first copy faulted.
    if (pos == u64(start)) return -EFAULT;
    *ppos = loff_t(pos);
    i->i_atime = xtime.tv_sec;
    mark_inode_dirty(i);
    return ssize_t(pos - u64(start));
}

void apply_dates(inode* i, hfs_cat_entry* e, const u8* c) {
    u32* dates[3] = {&e->create_date, &e->modify_date, &e->backup_date};
    for (int k = 0; k < 3; k++) {
        u32 d = hfs_get_hl(c + 4 * k);
        // An unchanged date is skipped, which also leaves the inode times alone when other bytes
        // of the entry were written.
        if (d == to_2000(*dates[k])) continue;
        *dates[k] = from_2000(d);
        hfs_cat_mark_dirty(e);
        // 946684800 is the Unix time of 1 January 2000. The date counts local time, so the zone is
        // added: d = 0 with 60 minutes west gives 946688400.
        if (k == 1) i->i_atime = i->i_mtime = i->i_ctime = time_t(d + 946684800u + 60 * sys_tz.tz_minuteswest);
    }
}

void apply_content(inode* i, hfs_cat_entry* e, u32 id, const u8* c) {
    switch (id) {
    case ID_OLDDATES:
        apply_dates(i, e, c);
        // The attributes stand in the fourth word of the old date entry; in ID_DATES that word
        // only repeats a date and is not parsed.
        set_lock(e, hfs_get_hl(c + 12) & 0x0020);
        break;
    case ID_DATES:
        apply_dates(i, e, c);
        break;
    case ID_FINFO:
        memcpy(e->finfo, c, 16);
        memcpy(e->fxinfo, c + 16, 16);
        hfs_cat_mark_dirty(e);
        break;
    case ID_MACINFO:
        // The reverse of entry_content: one byte for a file, two for a directory.
        if (e->type == HFS_CDR_FIL) e->u.file.flags = c[3];
        else e->u.dir.flags = hfs_get_hs(c + 2);
        hfs_cat_mark_dirty(e);
        break;
    // Names, ids and the remaining entries cannot be changed this way; their bytes are dropped
    // without an error.
    default:
        break;
    }
}

void resize_fork(hfs_cat_entry* e, hfs_fork* fork, u32 size) {
    if (fork->lsize == size) return;
    // The new size goes in first, as hfs_extent_adj gets nothing but the fork.
    fork->lsize = size;
    hfs_extent_adj(fork);
    hfs_cat_mark_dirty(e);
}

// Works in three steps: the fixed 26 bytes, the descriptor table, then the contents. The order
// matters, because one write may carry a new table together with data placed according to it.
ssize_t hdr_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    inode* i = f->f_dentry->d_inode;
    if (!S_ISREG(i->i_mode)) {
        printk("<4>hfs_hdr_write: mode = %07o\n", unsigned(i->i_mode));
        return -EINVAL;
    }
    if (!count) return 0;
    loff_t start = (f->f_flags & O_APPEND) ? i->i_size : *ppos;
    if (start < 0 || start >= 0x7fffffff) return 0;
    if (u64(count) > u64(0x7fffffff - start)) count = size_t(0x7fffffff - start);
    hfs_cat_entry* e = HFS_I(i)->entry;
    hfs_hdr_layout* l = private_layout(i);
    if (!l) return -ENOMEM;
    u64 pos = u64(start), end = pos + count;
    u8 head[HDR_TABLE + 12 * 16];
    // Bytes the user does not supply keep their present values. The lengths in here are already
    // computed, so after a write to the table they are stored as fixed numbers.
    build_header(e, l, head);
    if (pos < HDR_TABLE) {
        u64 stop = end < HDR_TABLE ? end : HDR_TABLE;
        if (user_read_block(head + pos, buf, size_t(stop - pos))) return -EFAULT;
        l->magic = hfs_get_hl(head);
        l->version = hfs_get_hl(head + 4);
        u32 entries = hfs_get_hs(head + 24);
        if (entries > 16) {
            printk("<4>hfs_hdr_write: TRUNCATING TO %d DESCRIPTORS\n", 16);
            entries = 16;
        }
        l->entries = u16(entries);
    }
    // Uses the entry count just written, so a larger count in the same call extends the table that
    // is parsed.
    u32 table_end = HDR_TABLE + 12 * u32(l->entries);
    if (pos < table_end && end > HDR_TABLE) {
        u64 from = pos > HDR_TABLE ? pos : HDR_TABLE, stop = end < table_end ? end : table_end;
        if (user_read_block(head + from, buf + (from - pos), size_t(stop - from))) return -EFAULT;
        memset(l->descr, 0, sizeof l->descr);
        for (u32 k = 0; k < l->entries; k++) {
            const u8* d = head + HDR_TABLE + 12 * k;
            l->descr[k] = {hfs_get_hl(d), hfs_get_hl(d + 4), hfs_get_hl(d + 8)};
            hfs_fork* fork = fork_for(e, l->descr[k].id);
            // A changed length in the table resizes the fork itself, the data fork included;
            // declaring 0 empties it.
            if (fork && l->descr[k].length != COMPUTED && l->descr[k].length != fork->lsize)
                resize_fork(e, fork, l->descr[k].length);
        }
    }
    int idx[16];
    int n = sorted(l, idx);
    for (int k = 0; k < n; k++) l->order[k] = &l->descr[idx[k]];
    long error = 0;
    u64 consumed = end;
    for (int k = 0; k < n && !error; k++) {
        hfs_hdr_descr& d = l->descr[idx[k]];
        u64 next = k + 1 < n ? u64(l->descr[idx[k + 1]].offset) : ~u64(0);
        hfs_fork* fork = fork_for(e, d.id);
        // A fork may grow as far as the next entry, and without limit if it is last; other entries
        // end at their declared length.
        u64 limit = fork ? next : u64(d.offset) + computed_length(e, d);
        if (limit > next) limit = next;
        u64 from = pos > d.offset ? pos : d.offset, stop = end < limit ? end : limit;
        // Skips entries the write does not reach, and stretches that begin inside the table, whose
        // bytes were parsed above.
        if (from >= stop || from < table_end) continue;
        if (fork) {
            // Bytes aimed at the data fork are dropped; only the resource fork is written through
            // the header.
            if (d.id != ID_RSRC) continue;
            long r = hfs_do_write(i, fork, u32(from - d.offset), buf + (from - pos), u32(stop - from));
            if (r <= 0) {
                error = r ? r : -ENOSPC;
                consumed = from;
                break;
            }
            // A fixed length has to follow the growth, or hdr_read would stop at the old one.
            if (d.length != COMPUTED && d.length < fork->lsize) d.length = fork->lsize;
            i->i_size = loff_t(fork->lsize) + d.offset > i->i_size ? loff_t(fork->lsize) + d.offset : i->i_size;
        } else {
            u8 content[32];
            // The current bytes come first, so a write to part of an entry merges with the rest
            // before apply_content sees it.
            u32 natural = entry_content(e, d.id, content);
            u64 a = from - d.offset, b = stop - d.offset;
            if (a >= natural) continue;
            if (b > natural) b = natural;
            if (user_read_block(content + a, buf + (from - pos), size_t(b - a))) {
                error = -EFAULT;
                consumed = from;
                break;
            }
            apply_content(i, e, d.id, content);
        }
    }
    // Equal only when the very first byte failed; after some progress the short count is returned
    // instead of the error.
    if (consumed == pos) return error;
    *ppos = loff_t(consumed);
    if (loff_t(consumed) > i->i_size) i->i_size = loff_t(consumed);
    i->i_atime = i->i_mtime = xtime.tv_sec;
    mark_inode_dirty(i);
    return ssize_t(consumed - pos);
}

}  // namespace

extern "C" void hfs_hdr_truncate(inode* i, u32 size) {
    i->i_size = size;
    hfs_hdr_layout* l = private_layout(i);
    hfs_cat_entry* e = HFS_I(i)->entry;
    // Without memory for a private layout, or for a directory, only i_size changes.
    if (!l || e->type != HFS_CDR_FIL) return;
    int idx[16];
    int n = sorted(l, idx);
    for (int k = 0; k < n; k++) {
        hfs_hdr_descr& d = l->descr[idx[k]];
        if (d.id != ID_RSRC) continue;
        u32 len = computed_length(e, d);
        // As the last entry the fork follows the new size both ways; with others behind it, it can
        // only shrink. At offset 1024, size 1500 keeps 476 bytes and size 500 keeps none.
        if (k == n - 1 || u64(size) < u64(d.offset) + len) {
            u32 keep = size > d.offset ? size - d.offset : 0;
            // COMPUTED stays in place, since it follows the fork without help.
            if (d.length != COMPUTED) d.length = keep;
            resize_fork(e, &e->u.file.rsrc_fork, keep);
        }
    }
}

#define D(id, off, len) {id, off, len}
// The four entries from 676 to 732 adjoin one another; the rest up to the fork at 1024 is a gap
// that reads as zeros.
extern "C" constinit const hfs_hdr_layout hfs_dbl_fil_hdr_layout = {
    HDR_MAGIC, 0x00020000, 6,
    {D(ID_NAME, 218, COMPUTED), D(ID_DATES, 676, 16), D(ID_FINFO, 692, 32), D(ID_MACINFO, 724, 4),
     D(ID_AFPID, 728, 4), D(ID_RSRC, 1024, COMPUTED)},
    {}};
// The same offsets as for files but no fork, so the last entry ends at 732.
extern "C" constinit const hfs_hdr_layout hfs_dbl_dir_hdr_layout = {
    HDR_MAGIC, 0x00020000, 5,
    {D(ID_NAME, 218, COMPUTED), D(ID_DATES, 676, 16), D(ID_FINFO, 692, 32), D(ID_MACINFO, 724, 4),
     D(ID_AFPID, 728, 4)},
    {}};
// Entries 4 and 13 are listed in the table but occupy no bytes: one has length 0, the other
// computes to 0.
extern "C" constinit const hfs_hdr_layout hfs_nat2_hdr_layout = {
    HDR_MAGIC, 0x00020000, 9,
    {D(ID_NAME, 218, COMPUTED), D(4, 473, 0), D(ID_DATES, 676, 16), D(ID_FINFO, 692, 32), D(ID_AFPATTR, 724, 4),
     D(ID_AFPID, 728, 4), D(13, 732, COMPUTED), D(ID_PRODOSINFO, 744, 8), D(ID_RSRC, 1024, COMPUTED)},
    {}};
// Version 1 has no separate attribute entry; the lock travels in the fourth word of ID_OLDDATES.
extern "C" constinit const hfs_hdr_layout hfs_nat_hdr_layout = {
    HDR_MAGIC, 0x00010000, 5,
    {D(ID_NAME, 218, COMPUTED), D(4, 473, 0), D(ID_OLDDATES, 676, 16), D(ID_FINFO, 692, 32),
     D(ID_RSRC, 1024, COMPUTED)},
    {}};
#undef D

extern "C" constinit const file_operations hfs_cap_info_operations = {
    .llseek = hfs_cap_info_llseek,
    .read = cap_info_read,
    .write = hfs_cap_info_write,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations hfs_cap_info_inode_operations = {
    .setattr = hfs_notify_change_cap,
};

extern "C" constinit const file_operations hfs_hdr_operations = {
    .llseek = hfs_hdr_llseek,
    .read = hdr_read,
    .write = hdr_write,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations hfs_hdr_inode_operations = {
    .setattr = hfs_notify_change_hdr,
};
