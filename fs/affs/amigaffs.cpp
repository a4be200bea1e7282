// The block vocabulary shared by all of AFFS: blocks inside the partition only, checksums,
// date stamps, protection bits, names and the directory hash chains.
#include "affs.h"
#include <tavek/file_table.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

// Gives AFFS its checked access to disk blocks and keeps the hash chains that hold a directory's
// entries. Reads and fresh buffers pass affs_in_partition first and come back null for a number
// outside it. Blocks are big-endian and sum to zero, so a changed word must be followed by
// affs_fix_checksum or by an adjust call with the difference. affs_hash_name picks a slot in the
// directory block's table; affs_find_entry, affs_insert_hash and affs_remove_hash walk from there
// along the hash_chain words, with a limit on the steps. One case folding, chosen per volume by
// fold_of, serves both the disk hash and the search.
extern "C" buffer_head* affs_bread(super_block* sb, u32 block) {
    if (!affs_in_partition(sb, block)) return nullptr;
    return bread(sb->sb_dev, block, sb->sb_blocksize);
}

// getblk does not read the disk, so the buffer is cleared by hand and then marked up to date;
// without that mark a later bread would read the old disk contents over it. The buffer is not
// marked dirty here.
extern "C" buffer_head* affs_getzeroblk(super_block* sb, u32 block) {
    if (!affs_in_partition(sb, block)) return nullptr;
    buffer_head* bh = getblk(sb->sb_dev, block, sb->sb_blocksize);
    wait_on_buffer(bh);
    memset(bh->b_data, 0, sb->sb_blocksize);
    mark_buffer_uptodate(bh, 1);
    return bh;
}

// Like affs_getzeroblk but the old bytes stay in the buffer although it is marked up to date, so
// the caller must fill the whole block before it is written.
extern "C" buffer_head* affs_getemptyblk(super_block* sb, u32 block) {
    if (!affs_in_partition(sb, block)) return nullptr;
    buffer_head* bh = getblk(sb->sb_dev, block, sb->sb_blocksize);
    wait_on_buffer(bh);
    mark_buffer_uptodate(bh, 1);
    return bh;
}

extern "C" void affs_brelse(buffer_head* bh) { brelse(bh); }

// The sum includes the stored checksum word itself, so an intact block gives 0 and a caller can
// test the result as a plain error flag. Overflow wraps, as the format expects.
extern "C" u32 affs_checksum_block(super_block* sb, buffer_head* bh) {
    const u32* w = reinterpret_cast<const u32*>(bh->b_data);
    u32 sum = 0;
    for (u32 k = 0; k < sb->sb_blocksize / 4; ++k) sum += be32_to_cpu(w[k]);
    return sum;
}

extern "C" void affs_fix_checksum(super_block* sb, buffer_head* bh) {
    affs_head* h = AFFS_HEAD(bh);
    // The old checksum must be out of the sum before the new one is worked out. If the other words
    // add up to 1000, the field becomes -1000 and the block sums to 0 again.
    h->checksum = 0;
    h->checksum = cpu_to_be32(-affs_checksum_block(sb, bh));
}

// delta is how much the other words grew, new value minus old. When a word goes from 0 to 900 the
// checksum drops by 900; a falling word gives a wrapped negative delta, which works the same way
// in u32.
extern "C" void affs_adjust_checksum(buffer_head* bh, u32 delta) {
    affs_head* h = AFFS_HEAD(bh);
    h->checksum = cpu_to_be32(be32_to_cpu(h->checksum) - delta);
}

extern "C" void affs_adjust_bitmap_checksum(buffer_head* bh, u32 delta) {
    u32* w = reinterpret_cast<u32*>(bh->b_data);
    // A bitmap block carries its checksum in its first word, not in the head field that
    // affs_adjust_checksum changes.
    w[0] = cpu_to_be32(be32_to_cpu(w[0]) - delta);
}

// 1 January 1978 in seconds since 1970.
constexpr time_t AMIGA_EPOCH = 252460800;

extern "C" time_t affs_datestamp_to_secs(const affs_date* d) {
    // The disk holds local time, so the minutes west of Greenwich are added to get back to UTC.
    // With that offset 0, days 1, mins 2 and ticks 150 give 86400 + 120 + 3 seconds after the
    // start of 1978.
    s64 secs = s64(be32_to_cpu(d->days)) * 86400 + s64(be32_to_cpu(d->mins)) * 60 +
               be32_to_cpu(d->ticks) / 50 + AMIGA_EPOCH + s64(sys_tz.tz_minuteswest) * 60;
    return time_t(secs);
}

extern "C" void affs_secs_to_datestamp(time_t secs, affs_date* d) {
    s64 s = s64(secs) - AMIGA_EPOCH - s64(sys_tz.tz_minuteswest) * 60;
    // The fields on disk are unsigned, so a time before 1978 is held at day 0 instead of wrapping
    // to a huge day count.
    if (s < 0) s = 0;
    u32 days = u32(s / 86400);
    u32 rest = u32(s % 86400);
    d->days = cpu_to_be32(days);
    d->mins = cpu_to_be32(rest / 60);
    d->ticks = cpu_to_be32((rest % 60) * 50);
}

// The owner bits are stored inverted, a set bit forbidding the access, while the group and other
// bits grant it. A prot of 0 therefore gives mode 0700.
extern "C" u16 affs_prot_to_mode(u32 prot) {
    u16 mode = 0;
    if (!(prot & FIBF_WRITE)) mode |= 0200;
    if (!(prot & FIBF_READ)) mode |= 0400;
    if (!(prot & FIBF_EXECUTE)) mode |= 0100;
    if (prot & FIBF_GRP_WRITE) mode |= 020;
    if (prot & FIBF_GRP_READ) mode |= 040;
    if (prot & FIBF_GRP_EXECUTE) mode |= 010;
    if (prot & FIBF_OTR_WRITE) mode |= 02;
    if (prot & FIBF_OTR_READ) mode |= 04;
    if (prot & FIBF_OTR_EXECUTE) mode |= 01;
    return mode;
}

extern "C" void affs_mode_to_prot(inode* i) {
    u32 prot = AFFS_I(i)->i_protect;
    u32 mode = i->i_mode;
    if (!(mode & 0100)) prot |= FIBF_EXECUTE;
    if (!(mode & 0400)) prot |= FIBF_READ;
    if (!(mode & 0200)) prot |= FIBF_WRITE;
    if (mode & 010) prot |= FIBF_GRP_EXECUTE;
    if (mode & 040) prot |= FIBF_GRP_READ;
    if (mode & 020) prot |= FIBF_GRP_WRITE;
    if (mode & 01) prot |= FIBF_OTR_EXECUTE;
    if (mode & 04) prot |= FIBF_OTR_READ;
    if (mode & 02) prot |= FIBF_OTR_WRITE;
    AFFS_I(i)->i_protect = prot;
}

// Looks at the bytes that will be kept, so a bad byte past AFFS_NAME_MAX does not matter. Control
// characters, the colon and 0x7f to 0x9f are refused; an empty name passes.
extern "C" int affs_check_name(const u8* name, int len) {
    if (len > AFFS_NAME_MAX) len = AFFS_NAME_MAX;
    for (int k = 0; k < len; ++k)
        if (name[k] < 0x20 || name[k] == ':' || (name[k] >= 0x7f && name[k] <= 0x9f)) return -EINVAL;
    return 0;
}

// Writes a length byte followed by the name without a terminator, so bstr needs room for
// AFFS_NAME_MAX + 1 bytes. Longer names are cut silently and the kept length is returned.
extern "C" int affs_copy_name(u8* bstr, dentry* d) {
    u32 len = d->d_name.len > AFFS_NAME_MAX ? AFFS_NAME_MAX : d->d_name.len;
    bstr[0] = u8(len);
    memcpy(bstr + 1, d->d_name.name, len);
    return int(len);
}

namespace {

u8 plain_upper(u8 c) { return c >= 'a' && c <= 'z' ? u8(c - 32) : c; }
// Besides a to z this folds the accented Latin-1 letters from 0xe0 to 0xfe. 0xf7 is left out
// because it is the division sign, not a letter.
u8 intl_upper(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7) ? u8(c - 32) : c; }

using folding = u8 (*)(u8);
folding fold_of(super_block* sb) { return (AFFS_SB(sb)->s_flags & SF_INTL) ? intl_upper : plain_upper; }

int clamp_name(u32 len) { return len > AFFS_NAME_MAX ? AFFS_NAME_MAX : int(len); }

// This hash serves the dentry cache and differs from affs_hash_name, which fixes the slot on disk.
// It folds and cuts the name just as same_name does, so two names that compare equal also hash
// equal.
int hash_dentry(hashed_name* name, folding fold) {
    int error = affs_check_name(name->name, int(name->len));
    if (error) return error;
    u32 h = 0;
    int len = clamp_name(name->len);
    for (int k = 0; k < len; ++k) h = name_hash_step(fold(name->name[k]), h);
    name->hash = h;
    return 0;
}

// Names of 30 bytes or more are the same when their first 30 are.
bool same_name(const u8* a, u32 alen, const u8* b, u32 blen, folding fold) {
    if (alen >= AFFS_NAME_MAX) {
        // A 35-byte name matches a stored one of 30 bytes with the same beginning, since the disk
        // keeps no more than that. A 29-byte name can't match either of them.
        if (blen < AFFS_NAME_MAX) return false;
        alen = blen = AFFS_NAME_MAX;
    } else if (alen != blen) {
        return false;
    }
    for (u32 k = 0; k < alen; ++k)
        if (fold(a[k]) != fold(b[k])) return false;
    return true;
}

int compare_dentry(hashed_name* a, hashed_name* b, folding fold) {
    // An invalid name counts as different, so it can't be answered from a cached dentry.
    if (affs_check_name(b->name, int(b->len))) return 1;
    return same_name(a->name, a->len, b->name, b->len, fold) ? 0 : 1;
}

int affs_hash_dentry(dentry*, hashed_name* n) { return hash_dentry(n, plain_upper); }
int affs_intl_hash_dentry(dentry*, hashed_name* n) { return hash_dentry(n, intl_upper); }
int affs_compare_dentry(dentry*, hashed_name* a, hashed_name* b) { return compare_dentry(a, b, plain_upper); }
int affs_intl_compare_dentry(dentry*, hashed_name* a, hashed_name* b) { return compare_dentry(a, b, intl_upper); }

// The header's stored name, its length byte held to what the field can carry.
u32 stored_name(super_block* sb, buffer_head* bh, const u8** name) {
    affs_tail* t = AFFS_TAIL(sb, bh);
    *name = t->name + 1;
    return u32(clamp_name(t->name[0]));
}

void directory_changed(inode* dir) {
    dir->i_mtime = dir->i_ctime = xtime.tv_sec;
    // A new i_version tells affs_readdir that the block number it saved for an open listing may be
    // stale, so it walks the chain again.
    dir->i_version = ++event;
    mark_inode_dirty(dir);
}

}  // namespace

// The result decides where an entry lives on disk, so length, folding and arithmetic must stay as
// they are or existing entries are no longer found. For "a" with 72 slots: h starts at 1, becomes
// 1 * 13 + 65 = 78, and 78 % 72 gives slot 6.
extern "C" u32 affs_hash_name(super_block* sb, const u8* name, u32 len) {
    folding fold = fold_of(sb);
    int n = clamp_name(len);
    u32 h = u32(n);
    for (int k = 0; k < n; ++k) h = (h * 13 + fold(name[k])) & 0x7ff;
    return h % AFFS_SB(sb)->s_hashsize;
}

// A chain without a loop can't visit more blocks than the partition has. The caller keeps steps
// over the whole walk, starting at 0; a result of 1 means the error is already reported and the
// walk must stop.
extern "C" int affs_chain_too_long(super_block* sb, u32* steps, const char* function) {
    if (++*steps <= AFFS_SB(sb)->s_partition_size) return 0;
    affs_error(sb, function, "Chain longer than the partition: a loop");
    return 1;
}

// Has three outcomes: a held buffer of the entry's header, which the caller must release, null
// when no entry has the name, and an error pointer when a block can't be read or the chain loops.
extern "C" buffer_head* affs_find_entry(inode* dir, dentry* d) {
    super_block* sb = dir->i_sb;
    folding fold = fold_of(sb);
    buffer_head* bh = affs_bread(sb, dir->i_ino);
    if (!bh) return ERR_PTR<buffer_head>(-EIO);
    u32 key = be32_to_cpu(AFFS_HEAD(bh)->table[affs_hash_name(sb, d->d_name.name, d->d_name.len)]);
    u32 steps = 0;
    for (;;) {
        // The next key has already been copied out, so the block just looked at can go before any
        // of the exits below.
        affs_brelse(bh);
        if (!key) return nullptr;
        if (affs_chain_too_long(sb, &steps, "find_entry")) return ERR_PTR<buffer_head>(-EIO);
        bh = affs_bread(sb, key);
        if (!bh) return ERR_PTR<buffer_head>(-EIO);
        const u8* name;
        u32 len = stored_name(sb, bh, &name);
        if (same_name(d->d_name.name, d->d_name.len, name, len, fold)) return bh;
        key = be32_to_cpu(AFFS_TAIL(sb, bh)->hash_chain);
    }
}

// Appends the header in bh to the end of its slot's chain. The walk changes nothing, so an -EIO
// leaves both the directory and bh as they were. bh is not marked dirty here; that stays with the
// caller.
extern "C" int affs_insert_hash(inode* dir, buffer_head* bh) {
    super_block* sb = dir->i_sb;
    const u8* name;
    u32 len = stored_name(sb, bh, &name);
    u32 slot = affs_hash_name(sb, name, len);
    u32 ino = bh->b_block;
    buffer_head* dir_bh = affs_bread(sb, dir->i_ino);
    if (!dir_bh) return -EIO;
    u32 steps = 0;
    u32 hash_ino = be32_to_cpu(AFFS_HEAD(dir_bh)->table[slot]);
    while (hash_ino) {
        affs_brelse(dir_bh);
        if (affs_chain_too_long(sb, &steps, "insert_hash")) return -EIO;
        dir_bh = affs_bread(sb, hash_ino);
        if (!dir_bh) return -EIO;
        hash_ino = be32_to_cpu(AFFS_TAIL(sb, dir_bh)->hash_chain);
    }
    // The new entry gets its parent, an empty chain and a valid checksum before any block points
    // at it.
    affs_tail* t = AFFS_TAIL(sb, bh);
    t->parent = cpu_to_be32(dir->i_ino);
    t->hash_chain = 0;
    affs_fix_checksum(sb, bh);
    // dir_bh is the directory block itself if the slot was empty, otherwise the last header of the
    // chain. That decides which word receives the new number.
    if (dir->i_ino == dir_bh->b_block)
        AFFS_HEAD(dir_bh)->table[slot] = cpu_to_be32(ino);
    else
        AFFS_TAIL(sb, dir_bh)->hash_chain = cpu_to_be32(ino);
    // The walk ended because the replaced word was 0, so the sum grows by exactly ino.
    affs_adjust_checksum(dir_bh, ino);
    mark_buffer_dirty(dir_bh);
    buffer_insert_inode_queue(dir_bh, dir);
    affs_brelse(dir_bh);
    directory_changed(dir);
    return 0;
}

// Unlinks rem_bh from its slot. bh trails one block behind hash_ino, so on a match it is the block
// whose pointer must change. -ENOENT means the slot's chain ends without naming the block.
extern "C" int affs_remove_hash(inode* dir, buffer_head* rem_bh) {
    super_block* sb = dir->i_sb;
    u32 rem_ino = rem_bh->b_block;
    const u8* name;
    u32 len = stored_name(sb, rem_bh, &name);
    u32 slot = affs_hash_name(sb, name, len);
    buffer_head* bh = affs_bread(sb, dir->i_ino);
    if (!bh) return -EIO;
    int result = -ENOENT;
    u32 steps = 0;
    u32 hash_ino = be32_to_cpu(AFFS_HEAD(bh)->table[slot]);
    while (hash_ino) {
        if (hash_ino == rem_ino) {
            // next stays in disk byte order and is copied unchanged; it is converted just for the
            // checksum. Taking out block 900 that is followed by 950 raises the predecessor's sum
            // by 50.
            u32 next = AFFS_TAIL(sb, rem_bh)->hash_chain;
            if (dir->i_ino == bh->b_block)
                AFFS_HEAD(bh)->table[slot] = next;
            else
                AFFS_TAIL(sb, bh)->hash_chain = next;
            affs_adjust_checksum(bh, be32_to_cpu(next) - rem_ino);
            mark_buffer_dirty(bh);
            AFFS_TAIL(sb, rem_bh)->parent = 0;
            result = 0;
            break;
        }
        affs_brelse(bh);
        if (affs_chain_too_long(sb, &steps, "remove_hash")) return -EIO;
        bh = affs_bread(sb, hash_ino);
        if (!bh) return -EIO;
        hash_ino = be32_to_cpu(AFFS_TAIL(sb, bh)->hash_chain);
    }
    affs_brelse(bh);
    directory_changed(dir);
    return result;
}

// A volume needs the table whose folding agrees with fold_of; otherwise the dentry cache and the
// disk would disagree on which names are equal.
extern "C" constinit const dentry_operations affs_dentry_operations = {
    .hash = affs_hash_dentry,
    .compare = affs_compare_dentry,
};

extern "C" constinit const dentry_operations affs_intl_dentry_operations = {
    .hash = affs_intl_hash_dentry,
    .compare = affs_intl_compare_dentry,
};
