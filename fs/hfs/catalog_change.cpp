// Changing the catalog: creating files and directories with their thread records, deleting
// them, moving and renaming them, and finding an entry's parent.
#include "catalog.h"
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Changes the catalog tree together with the cached entries. Creation, removal and moves take the
// writer role of the directories they touch, which keeps iterations out, and hold the entry's lock
// while its records change. hfs_cat_create and hfs_cat_mkdir build a record and pass it to
// create_entry; hfs_cat_delete and hfs_cat_move remove records, and count_change keeps the child
// counts of directory and volume in step. Directories, and files with HFS_FIL_THD, also have a
// thread record, keyed by CNID, that leads back to their parent and name.
constexpr u16 MAX_CHILDREN = 0x7fff;

void thread_key(u32 cnid, hfs_cat_key* key) { hfs_cat_build_key(cnid, nullptr, key); }

// A thread record holds its object's parent ID at byte 10, the name length at 14 and the name from
// 15, with room for 31 bytes, which makes 46. The key's name must not be longer than that.
void thread_record(u8 type, const hfs_cat_key* key, u8* rec) {
    memset(rec, 0, 46);
    rec[0] = type;
    memcpy(rec + 10, key->ParID, 4);
    rec[14] = key->CName.Len;
    memcpy(rec + 15, key->CName.Name, key->CName.Len);
}

bool has_thread(const hfs_cat_entry* e) {
    return e->type == HFS_CDR_DIR || (e->type == HFS_CDR_FIL && (e->u.file.flags & HFS_FIL_THD));
}

void count_change(hfs_cat_entry* dir, bool is_dir, int by) {
    hfs_mdb* mdb = dir->mdb;
    if (is_dir) {
        dir->u.dir.dirs = u16(dir->u.dir.dirs + by);
        mdb->dir_count += by;
        // The volume counts the root directory's direct children apart: a new directory in the
        // root raises dir_count and root_dirs, one deeper only dir_count.
        if (dir->cnid == HFS_ROOT_CNID) mdb->root_dirs = u16(mdb->root_dirs + by);
    } else {
        dir->u.dir.files = u16(dir->u.dir.files + by);
        mdb->file_count += by;
        if (dir->cnid == HFS_ROOT_CNID) mdb->root_files = u16(mdb->root_files + by);
    }
    dir->modify_date = hfs_time();
    hfs_cat_mark_dirty(dir);
    mdb->sys_mdb->sb_dirt = 1;
}

void mark_deleted(hfs_cat_entry* e) {
    e->state |= HFS_DELETED;
    // Once unhashed, the name can be given to a new object while users of this entry still hold
    // it.
    hfs_cat_unhash(e);
    if (e->type == HFS_CDR_FIL) {
        e->u.file.data_fork.lsize = 0;
        hfs_extent_adj(&e->u.file.data_fork);
        e->u.file.rsrc_fork.lsize = 0;
        hfs_extent_adj(&e->u.file.rsrc_fork);
    }
}

void unlock(hfs_cat_entry* e) {
    e->state &= ~HFS_LOCK;
    wake_up_all(&e->wait);
}

// Not recursive: the holder must not call lock, hfs_cat_get or hfs_cat_put on the same entry,
// since each sleeps until HFS_LOCK clears.
void lock(hfs_cat_entry* e) {
    while (e->state & HFS_LOCK) sleep_on(&e->wait);
    e->state |= HFS_LOCK;
}

int create_entry(hfs_cat_entry* dir, hfs_cat_key* key, u8* rec, bool is_dir, hfs_cat_entry** result) {
    hfs_mdb* mdb = dir->mdb;
    // The top two bits of an inode number are the view's: a CNID with them would be refused
    // when read back.
    if (mdb->next_id & 0xc0000000) return -ENOSPC;
    u32 cnid = mdb->next_id++;
    if (is_dir) hfs_put_hl(cnid, rec + 6);
    else hfs_put_hl(cnid, rec + 20);
    hfs_dir_writer(dir, true);
    bool fresh;
    int r = 0;
    hfs_cat_entry* e = hfs_cat_get_unread(mdb, key, &fresh);
    if (!e) {
        hfs_dir_writer(dir, false);
        return -EIO;
    }
    if (!fresh) {
        // Cached already: it names an object (or is being made by someone else).
        hfs_cat_put(e);
        hfs_dir_writer(dir, false);
        return -EEXIST;
    }
    hfs_cat_key tkey;
    bool thread = is_dir || (rec[2] & HFS_FIL_THD);
    // The limit of 32767 counts files and directories together; the sum is formed in 32 bits so
    // that it cannot wrap.
    if (u32(dir->u.dir.dirs) + dir->u.dir.files >= MAX_CHILDREN) {
        r = -ENOSPC;
    } else {
        if (thread) {
            u8 trec[46];
            thread_record(is_dir ? HFS_CDR_THD : HFS_CDR_FTH, key, trec);
            thread_key(cnid, &tkey);
            // The thread record goes in first: if the main record then fails, the thread is taken
            // out again, unless the error was -EIO.
            r = hfs_binsert(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&tkey), trec, 46);
        }
        if (!r) {
            r = hfs_binsert(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(key), rec, is_dir ? 70 : 102);
            if (r && thread && r != -EIO) hfs_bdelete(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&tkey));
        }
    }
    if (!r) {
        count_change(dir, is_dir, 1);
        // Filled from the same bytes that went into the tree and only then unlocked, so that tasks
        // waiting in hfs_cat_get_unread see a complete entry.
        hfs_cat_fill(e, rec, is_dir ? 70 : 102);
        unlock(e);
        // With result given, the caller takes over the reference and must drop it with
        // hfs_cat_put.
        if (result) *result = e;
        else hfs_cat_put(e);
    } else {
        hfs_cat_discard(e);
    }
    hfs_dir_writer(dir, false);
    return r;
}

// Removes the record under key; the thread record of cnid too when asked.
int delete_records(hfs_mdb* mdb, hfs_cat_key* key, u32 cnid, bool thread) {
    int r = hfs_bdelete(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(key));
    if (!r && thread) {
        hfs_cat_key tkey;
        thread_key(cnid, &tkey);
        hfs_bdelete(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&tkey));
    }
    return r;
}

}  // namespace

extern "C" int hfs_cat_create(hfs_cat_entry* dir, hfs_cat_key* key, u8 flags, u32 type, u32 creator,
                              hfs_cat_entry** result) {
    if (!dir || dir->type != HFS_CDR_DIR) return -EINVAL;
    u8 rec[102];
    memset(rec, 0, sizeof rec);
    rec[0] = HFS_CDR_FIL;
    rec[2] = u8(flags | HFS_FIL_USED);
    hfs_put_hl(type, rec + 4);
    hfs_put_hl(creator, rec + 8);
    u32 now = hfs_time();
    hfs_put_hl(now, rec + 44);
    hfs_put_hl(now, rec + 48);
    return create_entry(dir, key, rec, false, result);
}

extern "C" int hfs_cat_mkdir(hfs_cat_entry* dir, hfs_cat_key* key, hfs_cat_entry** result) {
    if (!dir || dir->type != HFS_CDR_DIR) return -EINVAL;
    u8 rec[102];
    memset(rec, 0, sizeof rec);
    rec[0] = HFS_CDR_DIR;
    u32 now = hfs_time();
    hfs_put_hl(now, rec + 10);
    hfs_put_hl(now, rec + 14);
    hfs_put_hs(0x00ff, rec + 36);
    return create_entry(dir, key, rec, true, result);
}

extern "C" int hfs_cat_delete(hfs_cat_entry* dir, hfs_cat_entry* e, int with_thread) {
    if (dir->mdb != e->mdb || dir->type != HFS_CDR_DIR) return -EINVAL;
    bool thread = with_thread && has_thread(e);
    bool is_dir = e->type == HFS_CDR_DIR;
    hfs_dir_writer(dir, true);
    // The reader role on the victim keeps others from adding a child between the test for
    // emptiness and the removal.
    if (is_dir) hfs_dir_reader(e, true);
    int r = 0;
    if (is_dir && (e->u.dir.files || e->u.dir.dirs)) {
        r = -ENOTEMPTY;
    } else {
        lock(e);
        if (e->state & HFS_DELETED) {
            r = -ENOENT;
        } else {
            r = delete_records(e->mdb, &e->key, e->cnid, thread);
            if (!r) {
                // The records, blocks and name go here; the entry itself lives until the caller
                // and other holders drop their references.
                mark_deleted(e);
                count_change(dir, is_dir, -1);
            }
        }
        unlock(e);
    }
    if (is_dir) hfs_dir_reader(e, false);
    hfs_dir_writer(dir, false);
    return r;
}

extern "C" int hfs_cat_move(hfs_cat_entry* old_dir, hfs_cat_entry* new_dir, hfs_cat_entry* e, hfs_cat_key* new_key,
                            hfs_cat_entry** removed) {
    if (removed) *removed = nullptr;
    if (!old_dir || !new_dir || !e || !new_key) return -EINVAL;
    if (old_dir->mdb != new_dir->mdb || e->mdb != old_dir->mdb) return -EXDEV;
    if (e->type != HFS_CDR_DIR && e->type != HFS_CDR_FIL) return -EINVAL;
    hfs_mdb* mdb = e->mdb;
    bool is_dir = e->type == HFS_CDR_DIR;
    while (mdb->rename_lock) sleep_on(&mdb->rename_wait);
    // One move at a time on a volume: otherwise two moves could each pass the ancestor check below
    // and together make a loop of directories.
    mdb->rename_lock = 1;
    hfs_dir_writer(new_dir, true);
    // Taken once if both are the same: a second begin would sleep when a reader is already waiting
    // for the first to end, and neither would go on.
    if (old_dir != new_dir) hfs_dir_writer(old_dir, true);
    int r = 0;
    hfs_cat_entry* dest = nullptr;
    bool created = false, same = false;
    if (is_dir) {
        // A directory cannot move below itself: walk up from the new parent.
        u32 at = new_dir->cnid;
        // Each thread record gives the next parent. Moving directory 20 into 30, whose parent is
        // 20: 30 leads to 20, which equals e->cnid, and the move is refused. The step limit ends a
        // walk through a damaged catalog that loops.
        for (int steps = 0; at != HFS_ROOT_CNID && !r; steps++) {
            if (at == e->cnid || steps > 0xffff) {
                r = -EINVAL;
                break;
            }
            hfs_cat_key tkey;
            thread_key(at, &tkey);
            hfs_brec brec;
            if (hfs_bfind(&brec, mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&tkey), HFS_BFIND_READ_EQ)) {
                r = -EIO;
                break;
            }
            at = brec.dsize >= 14 ? hfs_get_hl(brec.data + 10) : HFS_ROOT_CNID;
            hfs_brec_relse(&brec, nullptr);
        }
        // Catches an attempt to move the root itself, for which the loop above stops without a
        // comparison.
        if (at == e->cnid) r = -EINVAL;
    }
    while (!r) {
        // Looked up before e is locked: if the new key names e itself, hfs_cat_get would wait for
        // that lock for ever.
        dest = hfs_cat_get(mdb, new_key);
        if (dest == e) {
            same = true;
            break;
        }
        if (!dest) {
            bool fresh;
            // A locked placeholder reserves the new name, so that other tasks asking for it wait
            // until the move is settled. Not fresh means that another task got there first, and
            // the lookup is repeated.
            dest = hfs_cat_get_unread(mdb, new_key, &fresh);
            if (!dest) {
                r = -EIO;
                break;
            }
            if (!fresh) {
                hfs_cat_put(dest);
                dest = nullptr;
                continue;
            }
            if (u32(new_dir->u.dir.dirs) + new_dir->u.dir.files >= MAX_CHILDREN) {
                hfs_cat_discard(dest);
                dest = nullptr;
                r = -ENOSPC;
                break;
            }
            u8 rec[102];
            memset(rec, 0, sizeof rec);
            hfs_cat_write_record(e, rec);
            // The record is inserted under the new key before the old one is deleted, so the
            // object does not drop out of the catalog in between.
            r = hfs_binsert(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(new_key), rec, is_dir ? 70 : 102);
            if (r) {
                hfs_cat_discard(dest);
                dest = nullptr;
                break;
            }
            created = true;
            count_change(new_dir, is_dir, 1);
            break;
        }
        if (dest->type != e->type) r = dest->type == HFS_CDR_FIL ? -ENOTDIR : -EISDIR;
        else if (dest->type == HFS_CDR_DIR && (dest->u.dir.files || dest->u.dir.dirs)) r = -ENOTEMPTY;
        break;
    }
    if (!r) {
        lock(e);
        if (e->state & HFS_DELETED) r = -ENOENT;
        if (!r && !same) {
            r = hfs_bdelete(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&e->key));
            if (!r) count_change(old_dir, is_dir, -1);
        }
        if (!r && has_thread(e)) {
            hfs_cat_key tkey;
            thread_key(e->cnid, &tkey);
            hfs_brec brec;
            if (!hfs_bfind(&brec, mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&tkey), HFS_BFIND_WRITE) &&
                brec.dsize >= 46) {
                // The thread has to follow the object: hfs_cat_parent and the walk above read from
                // it. All 31 name bytes are cleared before the name is copied, or the rest of a
                // longer old name would stay behind.
                memcpy(brec.data + 10, new_key->ParID, 4);
                brec.data[14] = new_key->CName.Len;
                memset(brec.data + 15, 0, 31);
                memcpy(brec.data + 15, new_key->CName.Name, new_key->CName.Len);
                hfs_brec_relse(&brec, nullptr);
            } else if (is_dir) {
                r = -EIO;
            } else {
                // A file can do without its thread; dropping the flag stops has_thread from
                // reporting one.
                e->u.file.flags &= ~HFS_FIL_THD;
            }
        }
        bool rewritten = false;
        if (!r && dest && !created && !same) {
            // The replaced object goes, with its records; the moved one takes its key.
            delete_records(mdb, &dest->key, dest->cnid, has_thread(dest));
            count_change(new_dir, dest->type == HFS_CDR_DIR, -1);
            u8 rec[102];
            memset(rec, 0, sizeof rec);
            hfs_cat_write_record(e, rec);
            r = hfs_binsert(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(new_key), rec, is_dir ? 70 : 102);
            if (!r) count_change(new_dir, is_dir, 1);
            rewritten = true;
        }
        if (!r) {
            new_dir->modify_date = hfs_time();
            hfs_cat_mark_dirty(new_dir);
            memcpy(&e->key, new_key, sizeof e->key);
            hfs_cat_rehash(e);
            // Stays set only when the key is changed in place, as for a new letter case;
            // write_entry then overwrites the stored key.
            e->state |= HFS_KEYDIRTY;
            hfs_cat_mark_dirty(e);
            if (created || rewritten) {
                // The record under the new key is already this one's; no key rewrite.
                e->state &= ~HFS_KEYDIRTY;
            }
        }
        unlock(e);
    }
    if (r && created) {
        hfs_bdelete(mdb->cat_tree, reinterpret_cast<hfs_bkey*>(new_key));
        count_change(new_dir, is_dir, -1);
    }
    if (dest && !same) {
        if (created || r) {
            if (created) {
                // A temporary entry for the new key: the moved entry owns the key now.
                dest->state |= HFS_DELETED;
                // Tasks that waited on the placeholder hold references of their own; in
                // hfs_cat_get_error they find CNID 0 and give up.
                hfs_cat_unhash(dest);
                dest->state &= ~HFS_LOCK;
                wake_up_all(&dest->wait);
                hfs_cat_put(dest);
            } else {
                hfs_cat_put(dest);
            }
        } else {
            mark_deleted(dest);
            if (removed) *removed = dest;
            else hfs_cat_put(dest);
        }
    } else if (same && dest) {
        hfs_cat_put(dest);
    }
    if (old_dir != new_dir) hfs_dir_writer(old_dir, false);
    hfs_dir_writer(new_dir, false);
    mdb->rename_lock = 0;
    wake_up_all(&mdb->rename_wait);
    return r;
}

// Goes by the thread record of e's parent: for a key (16, a) the thread of 16 may say (2, docs),
// and that is the key looked up. Returns a referenced entry, or null when e is deleted or a step
// fails.
extern "C" hfs_cat_entry* hfs_cat_parent(hfs_cat_entry* e) {
    hfs_cat_entry* parent = nullptr;
    // hfs_cat_move changes the key under the same lock, so it stays fixed here.
    lock(e);
    if (!(e->state & HFS_DELETED)) {
        hfs_cat_key tkey;
        thread_key(hfs_cat_parid(&e->key), &tkey);
        hfs_brec brec;
        if (!hfs_bfind(&brec, e->mdb->cat_tree, reinterpret_cast<hfs_bkey*>(&tkey), HFS_BFIND_READ_EQ)) {
            if (brec.dsize >= 46) {
                hfs_name name;
                name.Len = brec.data[14] > HFS_NAMELEN ? HFS_NAMELEN : brec.data[14];
                bool bad = brec.data[14] > HFS_NAMELEN;
                memcpy(name.Name, brec.data + 15, name.Len);
                hfs_cat_key key;
                hfs_cat_build_key(hfs_get_hl(brec.data + 10), &name, &key);
                hfs_brec_relse(&brec, nullptr);
                if (!bad) parent = hfs_cat_get(e->mdb, &key);
            } else {
                hfs_brec_relse(&brec, nullptr);
            }
        }
    }
    unlock(e);
    return parent;
}
