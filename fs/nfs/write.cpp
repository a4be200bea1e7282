// The page-cache side of NFS writing: every written byte range of a page becomes a dirty page
// request, later writes to the same range merge into it, and a range of a file is written
// back, committed and waited for on demand. The calls themselves are in write_calls.cpp.
#include <tavek/nfs_page.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_auth.h>
#include <tavek/file_table.h>
#include <tavek/file_lock.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/errno.h>

namespace {

constexpr unsigned long dirty_timeout = 500;
constexpr unsigned long locked_dirty_timeout = 6000;

#define FNAME(f) int((f)->f_dentry->d_parent->d_name.len), (f)->f_dentry->d_parent->d_name.name, \
                 int((f)->f_dentry->d_name.len), (f)->f_dentry->d_name.name

rpc_cred* file_cred(file* f) {
    if (!f) return nullptr;
    auto* cred = static_cast<rpc_cred*>(f->f_private);
    if (cred && cred->magic != RPCAUTH_CRED_MAGIC) panic("nfs: open file with a bad credential");
    return cred;
}

nfs_page* of_inode_link(list_link* l) { return list_entry(l, nfs_page, inode_link); }

u64 file_offset(const nfs_page* req) { return u64(nfs_page_index(req)) * PAGE_SIZE + req->offset; }

bool writes_synchronously(inode* i) {
    return NFS_SERVER(i)->wsize < PAGE_SIZE || (i->i_sb->sb_flags & SB_SYNCHRONOUS) || (i->i_flags & INODE_FLAG_SYNC);
}

// The page's write request with one more reference, or none.
nfs_page* nfs_find_request(inode* i, u32 index) {
    list_link* head = &NFS_I(i)->writeback;
    for (list_link* l = head->prev; l != head; l = l->prev) {
        nfs_page* req = of_inode_link(l);
        u32 at = nfs_page_index(req);
        if (at == index) {
            __atomic_add_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST);
            return req;
        }
        if (at < index) break;
    }
    return nullptr;
}

void nfs_inode_add_request(inode* i, nfs_page* req) {
    nfs_inode_state* st = NFS_I(i);
    if (!nfs_page_busy(req)) printk("<3>NFS: unlocked request attempted hashed!\n");
    if (list_empty(&st->writeback)) igrab(i);
    u32 index = nfs_page_index(req);
    list_link* pos = st->writeback.prev;
    while (pos != &st->writeback && nfs_page_index(of_inode_link(pos)) >= index) pos = pos->prev;
    list_insert_between(&req->inode_link, pos, pos->next);
    st->npages++;
    __atomic_add_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST);
}

// The writer holds a POSIX write lock over the whole request: its data may wait longer.
bool nfs_region_locked(inode* i, nfs_page* req) {
    if (NFS_SERVER(i)->flags & NFS_MOUNT_NONLM) return false;
    loff_t start = loff_t(file_offset(req));
    loff_t end = start + loff_t(req->count);
    for (file_lock* fl = i->i_locks; fl; fl = fl->next) {
        if (fl->owner == current->files && (fl->flags & FL_POSIX) && fl->type == F_WRLCK && fl->start <= start &&
            fl->end >= end)
            return true;
    }
    return false;
}

// The page's request, locked and covering the range, made when there is none; -EBUSY when
// the existing one cannot take the range.
nfs_page* nfs_update_request(file* f, inode* i, page* p, unsigned offset, unsigned count) {
    unsigned end = offset + count;
    nfs_page* fresh = nullptr;
    nfs_page* req;
    for (;;) {
        req = nfs_find_request(i, u32(p->index));
        if (req) {
            if (__atomic_fetch_or(&req->flags, NFS_PAGE_BUSY, __ATOMIC_SEQ_CST) & NFS_PAGE_BUSY) {
                int error = nfs_page_wait_idle(req);
                nfs_page_put(req);
                if (error) {
                    if (fresh) nfs_page_put(fresh);
                    return ERR_PTR<nfs_page>(error);
                }
                continue;
            }
            if (fresh) nfs_page_put(fresh);
            break;
        }
        if (fresh) {
            __atomic_fetch_or(&fresh->flags, NFS_PAGE_BUSY, __ATOMIC_SEQ_CST);
            nfs_inode_add_request(i, fresh);
            nfs_mark_dirty(fresh);
            return fresh;
        }
        fresh = nfs_page_new(file_cred(f), i, p, offset, count);
        if (IS_ERR(fresh)) return fresh;
        if (f) {
            file_take_ref(f);
            fresh->file_ref = f;
        }
        fresh->timeout = jiffies + (nfs_region_locked(i, fresh) ? locked_dirty_timeout : dirty_timeout);
    }
    unsigned rqend = req->offset + req->count;
    if (req->file_ref != f || req->data_page != p || req->on_list != &NFS_I(i)->dirty || offset > rqend ||
        end < req->offset) {
        nfs_page_unlock(req);
        return ERR_PTR<nfs_page>(-EBUSY);
    }
    if (offset < req->offset) {
        req->count = rqend - offset;
        req->offset = offset;
    }
    if (end > req->offset + req->count) req->count = end - req->offset;
    return req;
}

// Waits for the busy requests of the range; the number waited for, or an error.
int nfs_wait_requests(inode* i, file* f, u32 first, u32 count) {
    u32 last = count ? first + count - 1 : ~0u;
    list_link* head = &NFS_I(i)->writeback;
    int waited = 0;
restart:
    for (list_link* l = head->prev; l != head; l = l->prev) {
        nfs_page* req = of_inode_link(l);
        if (f && req->file_ref != f) continue;
        u32 index = nfs_page_index(req);
        if (index < first) break;
        if (index > last || !nfs_page_busy(req)) continue;
        __atomic_add_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST);
        int error = nfs_page_wait_idle(req);
        nfs_page_put(req);
        if (error) return error;
        waited++;
        goto restart;
    }
    return waited;
}

}  // namespace

extern "C" {

void nfs_mark_dirty(nfs_page* req) {
    inode* i = req->owner;
    nfs_inode_state* st = NFS_I(i);
    nfs_page_list_insert(req, &st->dirty);
    st->ndirty++;
    list_del(&req->queue_link);
    list_add_tail(&req->queue_link, &NFS_SERVER(i)->dirty_queue);
    __mark_inode_dirty(i, INODE_DIRTY);
}

void nfs_mark_commit(nfs_page* req) {
    inode* i = req->owner;
    nfs_inode_state* st = NFS_I(i);
    nfs_page_list_insert(req, &st->commit);
    st->ncommit++;
    list_del(&req->queue_link);
    list_add_tail(&req->queue_link, &NFS_SERVER(i)->commit_queue);
    __mark_inode_dirty(i, INODE_DIRTY);
}

void nfs_unhash_request(nfs_page* req) {
    inode* i = req->owner;
    nfs_inode_state* st = NFS_I(i);
    if (!nfs_page_busy(req)) printk("<3>NFS: unlocked request attempted unhashed!\n");
    list_del(&req->inode_link);
    st->npages--;
    bool last = list_empty(&st->writeback);
    if ((st->npages == 0) != last) printk("<3>NFS: desynchronized value of nfs_i.npages.\n");
    nfs_page_detach(req);
    // The inode may go with the reference below; the request, still locked by the caller,
    // keeps no pointer to it.
    req->owner = nullptr;
    nfs_page_put(req);
    if (last) iput(i);
}

int nfs_dirty_take_range(inode* i, list_link* dst, file* f, u32 first, u32 count) {
    nfs_inode_state* st = NFS_I(i);
    int n = nfs_list_take_range(&st->dirty, dst, f, first, count);
    st->ndirty -= u32(n);
    if ((st->ndirty == 0) != list_empty(&st->dirty)) printk("<3>NFS: desynchronized value of nfs_i.ndirty.\n");
    return n;
}

int nfs_commit_take_range(inode* i, list_link* dst, file* f, u32 first, u32 count) {
    nfs_inode_state* st = NFS_I(i);
    int n = nfs_list_take_range(&st->commit, dst, f, first, count);
    st->ncommit -= u32(n);
    if ((st->ncommit == 0) != list_empty(&st->commit)) printk("<3>NFS: desynchronized value of nfs_i.ncommit.\n");
    return n;
}

int nfs_flush_range(inode* i, file* f, u32 first, u32 count, int how) {
    list_link head;
    list_init(&head);
    int n = nfs_dirty_take_range(i, &head, f, first, count);
    if (!n) return 0;
    int error = nfs_flush_list(&head, NFS_SERVER(i)->write_pages, how);
    return error < 0 ? error : n;
}

int nfs_commit_range(inode* i, file* f, u32 first, u32 count, int how) {
    list_link head;
    list_init(&head);
    int n = nfs_commit_take_range(i, &head, f, first, count);
    if (!n) return 0;
    int error = nfs_commit_list(&head, how);
    return error < 0 ? error : n;
}

int nfs_sync_requests(inode* i, file* f, u32 first, u32 count, int how) {
    if (!i && f) i = f->f_dentry->d_inode;
    if (!i) return 0;
    for (;;) {
        int n = 0;
        if (how & FLUSH_WAIT) {
            n = nfs_wait_requests(i, f, first, count);
            if (n < 0) return n;
        }
        if (!n) {
            n = nfs_flush_range(i, f, first, count, how & ~FLUSH_WAIT);
            if (n < 0) return n;
        }
        if (!n) {
            n = nfs_commit_range(i, f, first, count, how & ~FLUSH_WAIT);
            if (n < 0) return n;
        }
        if (!n) return 0;
    }
}

void nfs_write_strategy(inode* i) {
    nfs_server_info* server = NFS_SERVER(i);
    u32 enough = server->version_ops->version == 2 ? server->write_pages * 8 : server->write_pages;
    if (NFS_I(i)->ndirty >= enough) nfs_flush_range(i, nullptr, 0, 0, 0);
}

int nfs_writepage_sync(file* f, inode* i, page* p, unsigned offset, unsigned count) {
    rpc_cred* cred = file_cred(f);
    if (!cred) cred = NFS_I(i)->mapping_cred;
    if (cred) __atomic_add_fetch(&cred->count, 1, __ATOMIC_SEQ_CST);
    u32 wsize = NFS_SERVER(i)->wsize;
    u64 base = u64(p->index) * PAGE_SIZE + offset;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS:      nfs_writepage_sync(%x/%Ld %d@%Ld)\n", unsigned(i->i_dev),
                (long long)NFS_I(i)->fileid, int(count), (long long)base);
    int written = 0, result = 0;
    while (count) {
        unsigned piece = count < wsize ? count : wsize;
        nfs_attributes fattr;
        nfs_write_verifier verf;
        result = NFS_PROTO(i)->write(i, cred, &fattr, NFS_RW_SYNC, offset, piece, p, &verf);
        if (fattr.valid & NFS_ATTR_FATTR) {
            if (!(fattr.valid & NFS_ATTR_WCC)) {
                fattr.pre_size = NFS_I(i)->cached_size;
                fattr.pre_mtime = NFS_I(i)->cached_mtime;
                fattr.pre_ctime = NFS_I(i)->cached_ctime;
                fattr.valid |= NFS_ATTR_WCC;
            }
            nfs_refresh_inode(i, &fattr);
        }
        if (result < 0) {
            page_clear(p, pg_uptodate);
            break;
        }
        // What the server did not take is sent again, not counted as written.
        unsigned done = unsigned(result) < piece ? unsigned(result) : piece;
        if (done != piece) printk("NFS: short write, wsize=%u, result=%d\n", wsize, result);
        if (!done) {
            result = -EIO;
            page_clear(p, pg_uptodate);
            break;
        }
        offset += done;
        count -= done;
        base += done;
        written += int(done);
        if (loff_t(base) > i->i_size) i->i_size = loff_t(base);
    }
    if (!count) page_clear(p, pg_error);
    if (cred) put_rpccred(cred);
    return written ? written : result;
}

int nfs_updatepage(file* f, page* p, unsigned offset, unsigned count) {
    inode* i = f->f_dentry->d_inode;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS:      nfs_updatepage(%.*s/%.*s %d@%Ld)\n", FNAME(f), int(count),
                (long long)(u64(p->index) * PAGE_SIZE + offset));
    if (writes_synchronously(i)) return nfs_writepage_sync(f, i, p, offset, count);
    nfs_page* req;
    int status;
    for (;;) {
        req = nfs_update_request(f, i, p, offset, count);
        status = IS_ERR(req) ? int(PTR_ERR(req)) : 0;
        if (status != -EBUSY) break;
        status = nfs_sync_requests(i, nullptr, u32(p->index), 1, FLUSH_WAIT | FLUSH_STABLE);
        if (status < 0) break;
    }
    if (!status) {
        loff_t end = loff_t(u64(p->index) * PAGE_SIZE + offset + count);
        if (end > i->i_size) i->i_size = end;
        if (req->offset == 0 && req->count == PAGE_SIZE) {
            page_set(p, pg_uptodate);
            nfs_page_unlock(req);
            nfs_write_strategy(i);
        } else {
            nfs_page_unlock(req);
        }
    }
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS:      nfs_updatepage returns %d (isize %Ld)\n", status, (long long)i->i_size);
    if (status < 0) page_clear(p, pg_uptodate);
    return status;
}

int nfs_flush_incompatible(file* f, page* p) {
    inode* i = p->mapping->host;
    rpc_cred* cred = file_cred(f);
    nfs_page* req = nfs_find_request(i, u32(p->index));
    if (!req) return 0;
    int status = 0;
    if (req->file_ref != f || req->credential != cred || req->data_page != p)
        status = nfs_sync_requests(i, nullptr, u32(p->index), 1, FLUSH_WAIT | FLUSH_STABLE);
    nfs_page_put(req);
    return status < 0 ? status : 0;
}

int nfs_prepare_write(file* f, page* p, unsigned, unsigned) { return nfs_flush_incompatible(f, p); }

int nfs_commit_write(file* f, page* p, unsigned from, unsigned to) { return nfs_updatepage(f, p, from, to - from); }

int nfs_writepage(page* p) {
    inode* i = p->mapping->host;
    int error = nfs_sync_requests(i, nullptr, u32(p->index), 1, FLUSH_WAIT | FLUSH_STABLE);
    if (error < 0) {
        unlock_page(p);
        return error;
    }
    u64 size = u64(i->i_size);
    u32 end_index = u32(size >> PAGE_SHIFT);
    unsigned count = PAGE_SIZE;
    if (p->index >= end_index) {
        count = unsigned(size & (PAGE_SIZE - 1));
        if (p->index > end_index || !count) {
            unlock_page(p);
            return -EIO;
        }
    }
    if (writes_synchronously(i)) {
        error = nfs_writepage_sync(nullptr, i, p, 0, count);
        if (error > 0) error = 0;
    } else {
        nfs_page* req = nfs_update_request(nullptr, i, p, 0, count);
        if (IS_ERR(req)) {
            error = int(PTR_ERR(req));
        } else {
            if (!req->credential && NFS_I(i)->mapping_cred) {
                req->credential = NFS_I(i)->mapping_cred;
                __atomic_add_fetch(&req->credential->count, 1, __ATOMIC_SEQ_CST);
            }
            nfs_page_unlock(req);
            nfs_write_strategy(i);
            loff_t end = loff_t(u64(p->index) * PAGE_SIZE + count);
            if (end > i->i_size) i->i_size = end;
        }
    }
    unlock_page(p);
    return error;
}

}
