// The catalog-entry cache: one entry per file or directory in use, hashed by its key, read
// from the catalog tree, written back when dirty; and iteration over a directory's children.
#include "catalog.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/kdev_t.h>
#include <tavek/errno.h>

namespace {

// Keeps catalog entries in memory, found by key through the hash table entry_hash and reference
// counted by their users. hfs_cat_get_unread finds or makes an entry, hfs_cat_get_error fills a
// new one from the catalog tree, and hfs_cat_put writes a dirty one back and frees it when the
// last reference goes. An entry under HFS_LOCK is being read, written or changed, and tasks that
// want it sleep until it is unlocked. Entries hang on entry_in_use, or after a change on their
// volume's entry_dirty, from which hfs_cat_commit writes them. hfs_cat_init must run before the
// table is used.
constexpr int CCACHE_NR = 1024;
constinit list_link entry_hash[CCACHE_NR] = {};
constinit list_link entry_in_use = {};
constinit int entries_nr = 0;

// Folds the higher bits of the hash into the ten that choose a bucket: 0x00300802 gives 2 ^ 2 ^ 3
// = 3. Names that hfs_cat_compare treats as equal must hash alike here, or lookup misses a cached
// entry.
list_link* bucket(hfs_mdb* mdb, const hfs_cat_key* key) {
    u32 len = key->CName.Len > HFS_NAMELEN ? HFS_NAMELEN : key->CName.Len;
    // Added, not or-ed: the volume's address would set most bits of every hash alike.
    u32 h = u32(reinterpret_cast<unsigned long>(mdb)) + key->ParID[3] + hfs_strhash(key->CName.Name, len);
    return &entry_hash[(h ^ (h >> 10) ^ (h >> 20)) % CCACHE_NR];
}

hfs_cat_entry* lookup(hfs_mdb* mdb, const hfs_cat_key* key) {
    list_link* head = bucket(mdb, key);
    for (list_link* l = head->next; l != head; l = l->next) {
        hfs_cat_entry* e = list_entry(l, hfs_cat_entry, hash);
        if (e->mdb == mdb &&
            !hfs_cat_compare(reinterpret_cast<const hfs_bkey*>(&e->key), reinterpret_cast<const hfs_bkey*>(key)))
            return e;
    }
    return nullptr;
}

void wait_unlocked(hfs_cat_entry* e) {
    while (e->state & HFS_LOCK) sleep_on(&e->wait);
}

void unlock_entry(hfs_cat_entry* e) {
    e->state &= ~HFS_LOCK;
    wake_up_all(&e->wait);
}

// A null hash.next marks an entry as out of the table, so a second call does nothing and
// hfs_cat_mark_dirty can tell.
void unhash(hfs_cat_entry* e) {
    if (e->hash.next) list_del_null(&e->hash);
    e->hash.next = e->hash.prev = nullptr;
}

void free_entry(hfs_cat_entry* e) {
    unhash(e);
    if (e->list.next) list_del(&e->list);
    kfree(e);
    entries_nr--;
}

void fork_in(hfs_fork* fork, hfs_cat_entry* e, u8 type, const u8* lsize, const u8* psize, const u8* ext) {
    fork->entry = e;
    fork->fork = type;
    fork->lsize = hfs_get_hl(lsize);
    fork->psize = hfs_get_hl(psize) / HFS_SECTOR_SIZE;
    hfs_extent_in(fork, ext);
}

void fork_out(const hfs_fork* fork, u8* lsize, u8* psize, u8* ext) {
    hfs_put_hl(fork->lsize, lsize);
    hfs_put_hl(fork->psize * HFS_SECTOR_SIZE, psize);
    hfs_extent_out(fork, ext);
}

}  // namespace

// Inode numbers carry the view kind in the CNID's top two bits: a record with them set is damaged.
static bool cnid_ok(u32 cnid) {
    // Zero is refused as well, because a CNID of 0 in a cached entry means that nothing was read
    // into it. 0x40000010 is refused for its top bits, 0x00000010 passes.
    if (cnid && !(cnid & 0xc0000000)) return true;
    printk("<4>hfs_fs: catalog record with CNID %08x.\n", cnid);
    return false;
}

// Filling an entry from its catalog record; false for a record of another kind or too short.
bool hfs_cat_fill(hfs_cat_entry* e, const u8* rec, u32 size) {
    hfs_mdb* mdb = e->mdb;
    if (rec[0] == HFS_CDR_DIR && size >= 70) {
        e->type = HFS_CDR_DIR;
        e->u.dir.magic = 0x4802;
        e->u.dir.flags = hfs_get_hs(rec + 2);
        e->cnid = hfs_get_hl(rec + 6);
        if (!cnid_ok(e->cnid)) return false;
        e->create_date = hfs_get_hl(rec + 10);
        e->modify_date = hfs_get_hl(rec + 14);
        e->backup_date = hfs_get_hl(rec + 18);
        memcpy(e->finfo, rec + 22, 16);
        memcpy(e->fxinfo, rec + 38, 16);
        // The child count in the record is not read: hfs_cat_get_error has the children counted,
        // and a directory just created has none.
        e->u.dir.dirs = e->u.dir.files = 0;
        init_waitqueue_head(&e->u.dir.read_wait);
        init_waitqueue_head(&e->u.dir.write_wait);
        return true;
    }
    if (rec[0] == HFS_CDR_FIL && size >= 102) {
        e->type = HFS_CDR_FIL;
        e->u.file.magic = 0x4801;
        e->u.file.flags = rec[2];
        memcpy(e->finfo, rec + 4, 16);
        e->cnid = hfs_get_hl(rec + 20);
        if (!cnid_ok(e->cnid)) return false;
        fork_in(&e->u.file.data_fork, e, HFS_FK_DATA, rec + 26, rec + 30, rec + 74);
        fork_in(&e->u.file.rsrc_fork, e, HFS_FK_RSRC, rec + 36, rec + 40, rec + 86);
        e->create_date = hfs_get_hl(rec + 44);
        e->modify_date = hfs_get_hl(rec + 48);
        e->backup_date = hfs_get_hl(rec + 52);
        memcpy(e->fxinfo, rec + 56, 16);
        // Bytes to allocation blocks, with alloc_blksz in sectors: with 512-byte sectors and two
        // to a block, 4096 bytes become 4096 / 2 / 512 = 4.
        e->u.file.clumpablks = u16(hfs_get_hs(rec + 72) / mdb->alloc_blksz / HFS_SECTOR_SIZE);
        return true;
    }
    printk("<4>hfs_fs: entry is neither file nor directory!\n");
    return false;
}

// The record of an entry: 70 bytes for a directory, 102 for a file.
void hfs_cat_write_record(const hfs_cat_entry* e, u8* rec) {
    // Bytes not set here, such as rec[1], keep their value: an existing record retains them, and a
    // caller building a new record must clear it first.
    hfs_mdb* mdb = e->mdb;
    if (e->type == HFS_CDR_DIR) {
        rec[0] = HFS_CDR_DIR;
        hfs_put_hs(e->u.dir.flags, rec + 2);
        hfs_put_hs(u16(e->u.dir.dirs + e->u.dir.files), rec + 4);
        hfs_put_hl(e->cnid, rec + 6);
        hfs_put_hl(e->create_date, rec + 10);
        hfs_put_hl(e->modify_date, rec + 14);
        hfs_put_hl(e->backup_date, rec + 18);
        memcpy(rec + 22, e->finfo, 16);
        memcpy(rec + 38, e->fxinfo, 16);
    } else if (e->type == HFS_CDR_FIL) {
        rec[0] = HFS_CDR_FIL;
        rec[2] = e->u.file.flags;
        memcpy(rec + 4, e->finfo, 16);
        hfs_put_hl(e->cnid, rec + 20);
        fork_out(&e->u.file.data_fork, rec + 26, rec + 30, rec + 74);
        fork_out(&e->u.file.rsrc_fork, rec + 36, rec + 40, rec + 86);
        hfs_put_hl(e->create_date, rec + 44);
        hfs_put_hl(e->modify_date, rec + 48);
        hfs_put_hl(e->backup_date, rec + 52);
        memcpy(rec + 56, e->fxinfo, 16);
        hfs_put_hs(u16(e->u.file.clumpablks * mdb->alloc_blksz * HFS_SECTOR_SIZE), rec + 72);
    } else {
        printk("<4>__write_entry: invalid entry\n");
    }
}

namespace {

// Rewrites the record in place and never inserts one, so the key must already be in the tree. A
// failure is only logged.
void write_entry(hfs_cat_entry* e) {
    hfs_brec brec;
    int r = hfs_bfind(&brec, e->mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&e->key), HFS_BFIND_WRITE);
    bool ok = false;
    if (!r) {
        u8* rec = brec.data;
        if (e->state & HFS_KEYDIRTY) {
            e->state &= ~HFS_KEYDIRTY;
            // The search found the record by comparison, so its key may still differ in bytes, as
            // after a change of letter case. It is overwritten only at equal length, since the
            // data behind it does not move.
            if (brec.key[0] == e->key.KeyLen) {
                // KeyLen does not count its own byte: a five-letter name has KeyLen 11 and takes
                // 12 bytes.
                memcpy(brec.key, &e->key, e->key.KeyLen + 1u);
                ok = true;
            } else {
                printk("<4>hfs_write_entry: key length changed!\n");
            }
        } else {
            // The CNID lies at byte 20 in a file record and at byte 6 in a directory record. A
            // different one means that the key now belongs to another object, which must not be
            // overwritten.
            u32 on_disk = hfs_get_hl(rec + (e->type == HFS_CDR_FIL ? 20 : 6));
            if (on_disk == e->cnid) ok = true;
            else printk("<4>hfs_write_entry: CNID changed unexpectedly!\n");
        }
        if (ok && brec.dsize >= (e->type == HFS_CDR_FIL ? 102u : 70u) && rec[0] == e->type)
            hfs_cat_write_record(e, rec);
        else ok = false;
        hfs_brec_relse(&brec, nullptr);
    }
    if (!ok) printk("<4>hfs_write_entry: unable to write entry %08x\n", e->cnid);
}

void write_locked(hfs_cat_entry* e) {
    // HFS_DIRTY is cleared before the write, not after: a change made while the write sleeps sets
    // it anew and is written later.
    e->state = u16((e->state & ~HFS_DIRTY) | HFS_LOCK);
    write_entry(e);
    unlock_entry(e);
}

// Counts a directory's children; false when the iteration ends badly.
bool count_children(hfs_cat_entry* e) {
    hfs_brec brec;
    if (hfs_cat_open(e, &brec)) return false;
    u32 cnid;
    u8 type;
    int r;
    // The search starts on the directory's thread record, so the first step goes past it to the
    // first child. hfs_cat_next gives up the path and the reader role when it returns non-zero, so
    // nothing is closed here.
    while (!(r = hfs_cat_next(e, &brec, 1, &cnid, &type))) {
        if (type == HFS_CDR_DIR) e->u.dir.dirs++;
        else if (type == HFS_CDR_FIL) e->u.dir.files++;
    }
    return r == -ENOENT;
}

}  // namespace

// The entry for key, referenced; a new one comes back locked, with CNID 0 and unread.
hfs_cat_entry* hfs_cat_get_unread(hfs_mdb* mdb, const hfs_cat_key* key, bool* fresh) {
    hfs_cat_entry* e = lookup(mdb, key);
    *fresh = false;
    if (e) {
        // Counted before the wait: without the reference another task's hfs_cat_put could free the
        // entry during the sleep.
        e->count++;
        wait_unlocked(e);
        return e;
    }
    e = static_cast<hfs_cat_entry*>(kmalloc(sizeof(hfs_cat_entry), gfp_kernel));
    if (!e) return nullptr;
    // The allocation may have slept: someone else may have brought it in.
    if (hfs_cat_entry* other = lookup(mdb, key)) {
        kfree(e);
        other->count++;
        wait_unlocked(other);
        return other;
    }
    memset(e, 0, sizeof *e);
    entries_nr++;
    init_waitqueue_head(&e->wait);
    e->mdb = mdb;
    memcpy(&e->key, key, sizeof e->key);
    e->count = 1;
    // Locked before it is hashed, so that a task that finds it waits until it is filled or given
    // up.
    e->state = HFS_LOCK;
    list_add(&e->hash, bucket(mdb, key));
    list_add(&e->list, &entry_in_use);
    *fresh = true;
    return e;
}

// An entry that holds nothing: unhashed and freed.
void hfs_cat_discard(hfs_cat_entry* e) {
    unlock_entry(e);
    free_entry(e);
}

// A null cname gives the key of a thread record: the CNID as parent, an empty name and KeyLen 6. A
// three-letter name gives KeyLen 9; names over HFS_NAMELEN are cut.
extern "C" void hfs_cat_build_key(u32 parent, const hfs_name* cname, hfs_cat_key* key) {
    memset(key, 0, sizeof *key);
    hfs_put_hl(parent, key->ParID);
    if (cname) {
        u8 len = cname->Len > HFS_NAMELEN ? HFS_NAMELEN : cname->Len;
        key->CName.Len = len;
        memcpy(key->CName.Name, cname->Name, len);
    }
    key->KeyLen = u8(6 + key->CName.Len);
}

extern "C" hfs_cat_entry* hfs_cat_get(hfs_mdb* mdb, const hfs_cat_key* key) {
    int error;
    return hfs_cat_get_error(mdb, key, &error);
}

// *error has a meaning only when null is returned: an entry found in the cache comes back with it
// still at -ENOENT.
hfs_cat_entry* hfs_cat_get_error(hfs_mdb* mdb, const hfs_cat_key* key, int* error) {
    *error = -ENOENT;
    bool fresh;
    hfs_cat_entry* e = hfs_cat_get_unread(mdb, key, &fresh);
    if (!e || !fresh) {
        // After the wait, CNID 0 shows a placeholder that never received an object, such as the
        // one hfs_cat_move makes for a new name.
        if (e && !e->cnid) {
            hfs_cat_put(e);
            return nullptr;
        }
        return e;
    }
    hfs_brec brec;
    bool good = false;
    int r = hfs_bfind(&brec, mdb->cat_tree, reinterpret_cast<const hfs_bkey*>(key), HFS_BFIND_READ_EQ);
    if (!r) {
        good = hfs_cat_fill(e, brec.data, brec.dsize);
        hfs_brec_relse(&brec, nullptr);
        if (good && e->type == HFS_CDR_DIR) good = count_children(e);
        // A record there but unusable: the catalog is damaged.
        if (!good) *error = -EIO;
    } else if (r != -ENOENT) {
        *error = -EIO;
    }
    if (!good) {
        if (e->type == HFS_CDR_FIL) {
            hfs_extent_free(&e->u.file.data_fork);
            hfs_extent_free(&e->u.file.rsrc_fork);
        }
        hfs_cat_discard(e);
        return nullptr;
    }
    unlock_entry(e);
    *error = 0;
    return e;
}

extern "C" void hfs_cat_mark_dirty(hfs_cat_entry* e) {
    if (e->state & HFS_DIRTY) return;
    e->state |= HFS_DIRTY;
    // An unhashed entry gets the flag but is not queued here for hfs_cat_commit, as the catalog no
    // longer holds it under its key.
    if (e->hash.next) list_move(&e->list, &e->mdb->entry_dirty);
}

extern "C" void hfs_cat_put(hfs_cat_entry* e) {
    if (!e) return;
    // The caller must not hold HFS_LOCK itself, or it would sleep here for ever.
    wait_unlocked(e);
    if (!e->count) {
        printk("<4>hfs_cat_put: trying to free free entry: %p\n", static_cast<void*>(e));
        return;
    }
    if (--e->count) return;
    if (!(e->state & HFS_DELETED)) {
        if (e->type == HFS_CDR_FIL) {
            hfs_extent_free(&e->u.file.data_fork);
            hfs_extent_free(&e->u.file.rsrc_fork);
        }
        if ((e->state & HFS_DIRTY) && !(e->mdb->sys_mdb->sb_flags & SB_RDONLY)) write_locked(e);
    } else if (e->type == HFS_CDR_FIL) {
        // Blocks that an open file took after its removal go back too.
        if (!(e->mdb->sys_mdb->sb_flags & SB_RDONLY))
        {
            hfs_fork* forks[] = {&e->u.file.data_fork, &e->u.file.rsrc_fork};
            for (hfs_fork* fork : forks) {
                fork->lsize = 0;
                hfs_extent_adj(fork);
            }
        }
        hfs_extent_free(&e->u.file.data_fork);
        hfs_extent_free(&e->u.file.rsrc_fork);
    }
    free_entry(e);
}

extern "C" void hfs_cat_commit(hfs_mdb* mdb) {
    // A locked entry waits for the next commit: its holder may be the task committing now
    // (a catalog insertion that grows the tree commits the volume).
    for (list_link* l = mdb->entry_dirty.prev; l != &mdb->entry_dirty;) {
        hfs_cat_entry* e = list_entry(l, hfs_cat_entry, list);
        if (e->state & HFS_LOCK) {
            l = l->prev;
            continue;
        }
        // Moved before the write, so that a change made during it puts the entry back on
        // entry_dirty.
        if (e->count) list_move(&e->list, &entry_in_use);
        else list_move_tail(&e->list, &entry_in_use);
        write_locked(e);
        // The write may sleep and the list change meanwhile, so the walk starts again at the tail
        // instead of following a saved link.
        l = mdb->entry_dirty.prev;
    }
}

// Writes nothing: changes still on entry_dirty are dropped with their entries, so hfs_cat_commit
// has to come first. Entries with references are reported and left.
extern "C" void hfs_cat_invalidate(hfs_mdb* mdb) {
    list_link* heads[] = {&entry_in_use, &mdb->entry_dirty};
    for (list_link* head : heads)
        for (list_link* l = head->next; l != head;) {
            hfs_cat_entry* e = list_entry(l, hfs_cat_entry, list);
            l = l->next;
            if (e->mdb != mdb) continue;
            if (e->count) {
                printk("<4>hfs_fs: entry %p(%u) busy on removed device %s.\n", static_cast<void*>(e),
                       unsigned(e->count), kdevname(mdb->sys_mdb->sb_dev));
                continue;
            }
            free_entry(e);
        }
}

extern "C" void hfs_cat_init() {
    // An empty list points to itself; lookup tests for that and would follow a null pointer in a
    // zeroed bucket.
    for (list_link& b : entry_hash) list_init(&b);
    list_init(&entry_in_use);
}

extern "C" void hfs_cat_free() {}

void hfs_cat_unhash(hfs_cat_entry* e) { unhash(e); }

void hfs_cat_rehash(hfs_cat_entry* e) {
    // The bucket depends on the key, so the new key must be in place before the call; leaving the
    // old bucket needs only the links.
    unhash(e);
    list_add(&e->hash, bucket(e->mdb, &e->key));
}

// Directory readers and writers exclude each other; each side sleeps at most once.
void hfs_dir_reader(hfs_cat_entry* dir, bool begin) {
    if (begin) {
        // A waiting writer holds back new readers as well, so that a steady flow of them cannot
        // shut it out.
        if (dir->u.dir.writers || waitqueue_active(&dir->u.dir.write_wait)) sleep_on(&dir->u.dir.read_wait);
        dir->u.dir.readers++;
    } else if (!--dir->u.dir.readers) {
        wake_up_all(&dir->u.dir.write_wait);
    }
}

void hfs_dir_writer(hfs_cat_entry* dir, bool begin) {
    if (begin) {
        // Looks at readers only: several writers may be in at once.
        if (dir->u.dir.readers || waitqueue_active(&dir->u.dir.read_wait)) sleep_on(&dir->u.dir.write_wait);
        dir->u.dir.writers++;
    } else if (!--dir->u.dir.writers) {
        wake_up_all(&dir->u.dir.read_wait);
    }
}

extern "C" int hfs_cat_open(hfs_cat_entry* dir, hfs_brec* brec) {
    if (dir->type != HFS_CDR_DIR) return -EINVAL;
    hfs_dir_reader(dir, true);
    hfs_cat_key key;
    hfs_cat_build_key(dir->cnid, nullptr, &key);
    int r = hfs_bfind(brec, dir->mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&key), HFS_BFIND_READ_EQ);
    // On success the reader role stays with the iteration until hfs_cat_next returns non-zero or
    // hfs_cat_close ends it.
    if (r) hfs_dir_reader(dir, false);
    return r;
}

extern "C" int hfs_cat_next(hfs_cat_entry* dir, hfs_brec* brec, u16 count, u32* cnid, u8* type) {
    int r = hfs_bsucc(brec, count);
    if (!r) {
        const hfs_cat_key* k = reinterpret_cast<const hfs_cat_key*>(brec->key);
        // Keys sort by parent first, so a record with another parent means that the children are
        // at an end.
        if (hfs_cat_parid(k) != dir->cnid) {
            hfs_brec_relse(brec, nullptr);
            r = -ENOENT;
        } else {
            *type = brec->data[0];
            u32 at = *type == HFS_CDR_FIL ? 20 : 6;
            if (brec->dsize < at + 4) {
                hfs_brec_relse(brec, nullptr);
                r = -EIO;
            } else {
                *cnid = hfs_get_hl(brec->data + at);
            }
        }
    }
    if (r) hfs_dir_reader(dir, false);
    return r;
}

extern "C" void hfs_cat_close(hfs_cat_entry* dir, hfs_brec* brec) {
    // The iteration may have ended already, releasing its path and its reader role.
    if (brec->bottom && brec->bottom <= brec->top) {
        hfs_brec_relse(brec, nullptr);
        hfs_dir_reader(dir, false);
    }
}
