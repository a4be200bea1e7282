// NFS inodes: made from a handle and the server's attributes, their attributes kept as a cache
// whose lifetime grows while nothing changes, changes on the server detected, setattr, and the
// credential an open file sends with.
#include <tavek/nfs_fs.h>
#include <tavek/nfs_page.h>
#include <tavek/rpc_clnt.h>
#include <tavek/attr.h>
#include <tavek/chrdev.h>
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/pgtable.h>

namespace {

// Keeps inodes in step with the attributes the server sends. __nfs_fhget finds or makes the inode
// for a handle, nfs_inode_fill gives a new one its operations, and replies then go through
// nfs_refresh_inode, which decides whether cached pages still hold and how long the attributes
// last. nfs_revalidate_if_needed asks the server once they have run out; NFS_INO_REVALIDATING lets
// one such call run per inode while others sleep on i_wait. nfs_notify_change writes pending data
// back before it sends a change.
constexpr u64 max_inode_size = (u64(1) << 44) - 1;

// Folds 64 bits into 32, so fileids can collide: 0x100000002 and 3 both give 3. nfs_inode_match
// settles which inode is meant by the full fileid and the handle.
u32 ino_of(u64 fileid) { return u32(fileid >> 32) ^ u32(fileid); }

struct match_data {
    nfs_handle* handle;
    nfs_attributes* fattr;
};

int nfs_inode_match(inode* i, unsigned long, void* opaque) {
    auto* d = static_cast<match_data*>(opaque);
    if (NFS_I(i)->fileid != d->fattr->fileid) return 0;
    if (!nfs_handle_equal(NFS_FH(i), d->handle)) return 0;
    if (is_bad_inode(i)) return 0;
    // An unused inode found again has lived through a time nobody watched it.
    if (__atomic_load_n(&i->i_count, __ATOMIC_RELAXED) == 0) nfs_attr_expire(i);
    return 1;
}

void nfs_inode_fill(inode* i, nfs_handle* fh, nfs_attributes* fattr) {
    // nfs_inode_setup leaves i_mode zero on a new inode. One found in the cache keeps its
    // operations and handle and only has its attributes refreshed.
    if (!i->i_mode) {
        NFS_I(i)->fileid = fattr->fileid;
        i->i_ops = &nfs_file_inode_ops;
        u32 mode = fattr->mode;
        i->i_mode = u16(mode);
        if (S_ISREG(mode)) {
            i->i_fops = &nfs_file_ops;
            i->i_data.a_ops = &nfs_file_aops;
        } else if (S_ISDIR(mode)) {
            i->i_ops = &nfs_dir_inode_ops;
            i->i_fops = &nfs_dir_ops;
        } else if (S_ISLNK(mode)) {
            i->i_ops = &nfs_symlink_inode_ops;
        } else {
            init_special_inode(i, mode, int(fattr->rdev));
        }
        memcpy(NFS_FH(i), fh, sizeof *fh);
    }
    if (fattr->valid & NFS_ATTR_FATTR) nfs_refresh_inode(i, fattr);
}

}  // namespace

extern "C" {

void nfs_inode_setup(inode* i) {
    nfs_inode_state* st = NFS_I(i);
    i->i_blksize = i->i_sb->sb_blocksize;
    i->i_rdev = 0;
    i->i_mode = 0;
    i->i_flags |= INODE_FLAG_NOATIME;
    list_init(&st->read);
    list_init(&st->dirty);
    list_init(&st->commit);
    list_init(&st->writeback);
    // Dated further back than acregmax, so with acregmin no larger than that the attributes start
    // out expired and the first refresh takes everything in.
    st->attr_time = u32(jiffies - NFS_SERVER(i)->acregmax - 1);
    st->attr_timeout = NFS_SERVER(i)->acregmin;
    st->attr_timeout_stamp = u32(jiffies);
}

inode* __nfs_fhget(super_block* sb, nfs_handle* fh, nfs_attributes* fattr) {
    if (!(fattr->valid & NFS_ATTR_FATTR) || !fattr->nlink) {
        if ((fattr->valid & NFS_ATTR_FATTR) && !fattr->nlink) printk("NFS: Buggy server - nlink == 0!\n");
        printk("__nfs_fhget: iget failed\n");
        return nullptr;
    }
    match_data d = {fh, fattr};
    inode* i = iget4(sb, ino_of(fattr->fileid), nfs_inode_match, &d);
    if (!i) {
        printk("__nfs_fhget: iget failed\n");
        return nullptr;
    }
    nfs_inode_fill(i, fh, fattr);
    nfs_dprintk(NFSDBG_VFS, "NFS: __nfs_fhget(%x/%Ld ct=%d)\n", unsigned(i->i_dev),
                (long long)NFS_I(i)->fileid, i->i_count);
    return i;
}

inode* nfs_fhget(dentry* d, nfs_handle* fh, nfs_attributes* fattr) {
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_fhget(%.*s/%.*s fileid=%Ld)\n", int(d->d_parent->d_name.len),
                d->d_parent->d_name.name, int(d->d_name.len), d->d_name.name, (long long)fattr->fileid);
    return __nfs_fhget(d->d_sb, fh, fattr);
}

// Compares the reply with the cached_ fields, which hold the server's last values; i_size may be
// ahead of them while writes are pending. A reply for another fileid or file type gives -EIO, and
// the second also marks the inode bad.
int nfs_refresh_inode(inode* i, nfs_attributes* fattr) {
    nfs_inode_state* st = NFS_I(i);
    nfs_dprintk(NFSDBG_VFS, "NFS: refresh_inode(%x/%ld ct=%d info=0x%x)\n", unsigned(i->i_dev),
                long(i->i_ino), i->i_count, unsigned(fattr->valid));
    if (st->fileid != fattr->fileid) {
        printk("<3>nfs_refresh_inode: inode number mismatch\nexpected (0x%x/0x%Lx), got (0x%x/0x%Lx)\n",
               unsigned(i->i_dev), (long long)st->fileid, unsigned(i->i_dev), (long long)fattr->fileid);
        return -EIO;
    }
    if ((i->i_mode & S_IFMT) != (fattr->mode & S_IFMT)) {
        printk("<7>nfs_refresh_inode: inode %ld mode changed, %07o to %07o\n", long(i->i_ino),
               unsigned(i->i_mode), unsigned(fattr->mode));
        nfs_mark_inode_bad(i);
        return -EIO;
    }
    u64 new_size = fattr->size;
    // Sizes of 2^44 and up become 2^44 - 1. cached_size keeps the uncapped value, so the next
    // comparison with the server still matches.
    u64 capped = (new_size >> 32) > 0xFFF ? max_inode_size : new_size;
    time_t new_atime = time_t(nfs_time_seconds(fattr->atime));

    bool expired = !time_before_eq(jiffies, st->attr_time + st->attr_timeout);
    s64 ctime_diff = s64(fattr->ctime - st->cached_ctime);
    // Replies can arrive out of order. Before expiry, one with an older ctime, or the same ctime
    // and no larger size, may only move the access time forward. After expiry even an older ctime
    // is taken, so a server clock set back cannot hold the inode to its old attributes.
    if (!expired && ctime_diff <= 0 && !(ctime_diff == 0 && new_size > st->cached_size)) {
        if (long(new_atime - i->i_atime) > 0) i->i_atime = new_atime;
        return 0;
    }
    st->attr_time = u32(jiffies);
    bool invalid = st->cached_size != new_size || st->cached_mtime != fattr->mtime;
    // When the values from before the call equal the cached ones, the call itself made the change
    // and the pages stay: cached 100, before 100, after 200 is no foreign change.
    if ((fattr->valid & NFS_ATTR_WCC) && st->cached_size == fattr->pre_size &&
        st->cached_mtime == fattr->pre_mtime)
        invalid = false;
    s64 inode_size = s64(capped);
    // Pages being written back may reach past the size the server knows, and the smaller size
    // would cut them off: with i_size 8192 and a reply of 4096, 8192 stays.
    if (!list_empty(&st->writeback) && capped < u64(i->i_size)) inode_size = i->i_size;

    st->cached_ctime = fattr->ctime;
    i->i_ctime = time_t(nfs_time_seconds(fattr->ctime));
    i->i_atime = new_atime;
    if (st->cached_mtime != fattr->mtime) {
        st->mtime_change_time = u32(jiffies);
        i->i_mtime = time_t(nfs_time_seconds(fattr->mtime));
        st->cached_mtime = fattr->mtime;
    }
    st->cached_size = new_size;
    i->i_size = inode_size;
    i->i_mode = u16(fattr->mode);
    i->i_nlink = u16(fattr->nlink);
    i->i_uid = uid_t(fattr->uid);
    i->i_gid = gid_t(fattr->gid);
    if (fattr->valid & NFS_ATTR_FATTR_V3) {
        u64 blocks = (fattr->space.nfs3.used + 511) / 512;
        i->i_blocks = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(blocks);
        i->i_blksize = i->i_sb->sb_blocksize;
    } else {
        i->i_blocks = fattr->space.nfs2.blocks;
        i->i_blksize = fattr->space.nfs2.blocksize;
    }
    i->i_rdev = (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode)) ? dev_t(fattr->rdev & 0xFFFF) : 0;

    // A foreign change puts the lifetime back to its minimum and drops the pages and the cookie
    // verifier that went with the old contents.
    if (invalid) {
        st->attr_timeout = nfs_attr_min(i);
        st->attr_timeout_stamp = u32(jiffies);
        invalidate_inode_pages(i);
        st->cookie_verifier[0] = st->cookie_verifier[1] = 0;
    } else if (time_after(jiffies, st->attr_timeout_stamp + st->attr_timeout)) {
        u32 doubled = st->attr_timeout << 1;
        if (doubled > nfs_attr_max(i) || doubled < st->attr_timeout) doubled = nfs_attr_max(i);
        st->attr_timeout = doubled;
        st->attr_timeout_stamp = u32(jiffies);
    }
    return 0;
}

// Sleeps until the flag's holder clears it and wakes i_wait. Returns -ERESTARTSYS when a signal
// ends the wait on an interruptible mount. The extra reference keeps the inode alive meanwhile.
int nfs_inode_flag_wait(inode* i, u16 flag) {
    if (!(NFS_I(i)->flags & flag)) return 0;
    int error = 0;
    igrab(i);
    rpc_clnt* clnt = NFS_CLIENT(i);
    bool intr = clnt->interruptible;
    sigset_t oldset;
    if (intr) rpc_clnt_sigmask(clnt, &oldset);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&i->i_wait, &wait);
    for (;;) {
        // Set before the flag is tested: a wake-up between the test and schedule() then makes
        // schedule() return instead of being lost.
        set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        if (!(NFS_I(i)->flags & flag)) break;
        if (intr && current->signal_pending) {
            error = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&i->i_wait, &wait);
    if (intr) rpc_clnt_sigunmask(clnt, &oldset);
    iput(i);
    return error;
}

int nfs_revalidate_inode(nfs_server_info* server, inode* i) {
    if (!i) return -ESTALE;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: revalidating (%x/%Ld)\n", unsigned(i->i_dev),
                (long long)NFS_I(i)->fileid);
    // The root stays usable after -ESTALE: it is neither refused here nor unhashed below, so a
    // later getattr can clear its stale flag.
    bool is_root = i->i_sb->sb_root && i == i->i_sb->sb_root->d_inode;
    if (is_bad_inode(i) || (nfs_is_stale(i) && !is_root)) return -ESTALE;
    // A waiter returns at once if the finished call left fresh attributes; if it did not, one
    // waiter goes on to take the flag and ask for itself.
    while (NFS_I(i)->flags & NFS_INO_REVALIDATING) {
        if (int error = nfs_inode_flag_wait(i, NFS_INO_REVALIDATING)) return error;
        if (nfs_attr_fresh(i)) return nfs_is_stale(i) ? -ESTALE : 0;
    }
    NFS_I(i)->flags |= NFS_INO_REVALIDATING;
    nfs_attributes fattr;
    int status = server->version_ops->getattr(i, &fattr);
    if (status) {
        nfs_dprintk(NFSDBG_PAGECACHE, "nfs_revalidate_inode: (%x/%Ld) getattr failed, error=%d\n",
                    unsigned(i->i_dev), (long long)NFS_I(i)->fileid, status);
        if (status == -ESTALE) {
            NFS_I(i)->flags |= NFS_INO_STALE;
            if (!is_root) remove_inode_hash(i);
        }
    } else if (fattr.valid & NFS_ATTR_FATTR) {
        status = nfs_refresh_inode(i, &fattr);
        if (status) {
            nfs_dprintk(NFSDBG_PAGECACHE, "nfs_revalidate_inode: (%x/%Ld) refresh failed, error=%d\n",
                        unsigned(i->i_dev), (long long)NFS_I(i)->fileid, status);
        } else {
            nfs_dprintk(NFSDBG_PAGECACHE, "NFS: (%x/%Ld) revalidation complete\n", unsigned(i->i_dev),
                        (long long)NFS_I(i)->fileid);
            NFS_I(i)->flags &= ~NFS_INO_STALE;
        }
    }
    // Success and failure both pass here; a return between setting the flag and this line would
    // leave the waiters asleep.
    NFS_I(i)->flags &= ~NFS_INO_REVALIDATING;
    wake_up_all(&i->i_wait);
    return status;
}

int nfs_attr_revalidate(dentry* d) {
    inode* i = d->d_inode;
    if (nfs_attr_fresh(i)) return nfs_is_stale(i) ? -ESTALE : 0;
    return nfs_revalidate_inode(NFS_SERVER(i), i);
}

int nfs_revalidate_if_needed(inode* i) {
    if (nfs_attr_fresh(i)) return nfs_is_stale(i) ? -ESTALE : 0;
    return nfs_revalidate_inode(NFS_SERVER(i), i);
}

void nfs_drop_inode_caches(inode* i) {
    nfs_inode_state* st = NFS_I(i);
    st->attr_timeout = nfs_attr_min(i);
    st->attr_timeout_stamp = u32(jiffies);
    invalidate_inode_pages(i);
    st->cookie_verifier[0] = st->cookie_verifier[1] = 0;
    nfs_attr_expire(i);
}

void nfs_mark_inode_bad(inode* i) {
    u16 mode = i->i_mode;
    make_bad_inode(i);
    i->i_mode = mode;
    nfs_drop_inode_caches(i);
}

int nfs_notify_change(dentry* d, inode_attr_change* change) {
    inode* i = d->d_inode;
    int error = nfs_revalidate_if_needed(i);
    if (error) {
        printk("nfs_notify_change: revalidate failed, error=%d\n", error);
        return error;
    }
    if (!S_ISREG(i->i_mode)) change->ac_valid &= ~CHG_SIZE;
    // Dirty pages become requests, which are sent and waited for before setattr goes out: an old
    // write reaching the server after a truncation would lengthen the file again.
    filemap_fdatasync(i->i_mapping);
    error = nfs_sync_requests(i, nullptr, 0, 0, FLUSH_WAIT);
    filemap_fdatawait(i->i_mapping);
    if (error < 0) return error;
    nfs_attributes fattr;
    error = NFS_PROTO(i)->setattr(i, &fattr, change);
    if (error) return error;
    if (change->ac_valid & CHG_SIZE) {
        if (u64(change->ac_size) != fattr.size)
            printk("nfs_notify_change: attr=%Ld, fattr=%Ld??\n", (long long)change->ac_size,
                   (long long)fattr.size);
        vmtruncate(i, change->ac_size);
    }
    // Without before-values from the server the cached ones stand in, so nfs_refresh_inode does
    // not take this client's own change for a foreign one and drop the pages.
    if (!(fattr.valid & NFS_ATTR_WCC)) {
        fattr.pre_size = NFS_I(i)->cached_size;
        fattr.pre_mtime = NFS_I(i)->cached_mtime;
        fattr.pre_ctime = NFS_I(i)->cached_ctime;
        fattr.valid |= NFS_ATTR_WCC;
    }
    // Keeps the refresh from returning early on an unmoved ctime.
    nfs_attr_expire(i);
    if (fattr.valid & NFS_ATTR_FATTR) return nfs_refresh_inode(i, &fattr);
    return 0;
}

int nfs_open_credential(inode* i, file* f) {
    rpc_auth* auth = NFS_CLIENT(i)->auth;
    rpc_cred* cred = rpcauth_lookupcred(auth, 0);
    f->f_private = cred;
    if (cred && (f->f_mode & FMODE_WRITE)) {
        // File and inode own a reference apiece: the file's goes in nfs_release_credential, the
        // inode's when a later writer replaces it or in nfs_inode_clear. Taken before the old one
        // is put, as both may be the same credential.
        __atomic_add_fetch(&cred->count, 1, __ATOMIC_SEQ_CST);
        rpc_cred* old = NFS_I(i)->mapping_cred;
        NFS_I(i)->mapping_cred = cred;
        if (old) put_rpccred(old);
    }
    return 0;
}

int nfs_release_credential(inode*, file* f) {
    auto* cred = static_cast<rpc_cred*>(f->f_private);
    if (cred) {
        if (cred->magic != RPCAUTH_CRED_MAGIC) panic("nfs_release_credential: bad credential magic");
        put_rpccred(cred);
    }
    f->f_private = nullptr;
    return 0;
}

void nfs_inode_writeback(inode* i, int sync) { nfs_sync_requests(i, nullptr, 0, 0, sync ? FLUSH_WAIT : 0); }

void nfs_delete_inode(inode* i) {
    nfs_dprintk(NFSDBG_VFS, "NFS: delete_inode(%x/%ld)\n", unsigned(i->i_dev), long(i->i_ino));
    if (!list_empty(&NFS_I(i)->read) || !list_empty(&NFS_I(i)->writeback))
        printk("<3>nfs_delete_inode: inode %ld has pending RPC requests\n", long(i->i_ino));
    clear_inode(i);
}

void nfs_inode_clear(inode* i) {
    if (rpc_cred* cred = NFS_I(i)->mapping_cred) {
        NFS_I(i)->mapping_cred = nullptr;
        put_rpccred(cred);
    }
}

}
