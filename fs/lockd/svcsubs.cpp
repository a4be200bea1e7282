// The lock manager's server files: the exported files that remote locks refer to, opened
// through the file server's hook by NFS handle, and the scans that mark or release what a
// client host holds; and the share reservations of SHARE.
#include "svcsubs.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/dcache.h>
#include <tavek/kernel.h>
#include <tavek/rpc_debug.h>

namespace {

// Keeps one open file per NFS handle in a hash table whose chains nlm_file_sema guards.
// nlm_file_lookup finds or opens an entry and takes a count on it; nlm_release_file gives the
// count back and closes the entry once no count, block, share or lock is left. Mark and unlock
// requests for a client host run through traverse_files, which puts the entries through
// inspect_file and closes those with nothing left. The share functions at the end work on one
// file's list of reservations and take no semaphore themselves.
constexpr unsigned FILE_NRHASH = 32;
nlm_server_file* nlm_files[FILE_NRHASH];
semaphore nlm_file_sema = SEMAPHORE_INIT(nlm_file_sema, 1);

// Adds up the first 32 handle bytes and keeps the low five bits: a sum of 1000 gives 1000 & 31 =
// 8. The mask needs FILE_NRHASH to stay a power of two.
unsigned file_hash(const nfs_handle* fh) {
    unsigned sum = 0;
    for (int i = 0; i < 32; i++) sum += fh->data[i];
    return sum & (FILE_NRHASH - 1);
}

const u32* words(const nfs_handle* fh) { return reinterpret_cast<const u32*>(fh->data); }

// Null when the file has no dentry; both callers allow for that.
inode* file_inode(nlm_server_file* f) { return f->f.f_dentry ? f->f.f_dentry->d_inode : nullptr; }

// Walks the file's lock-manager locks: counts them, marks their hosts, or removes those of a
// host (all of them with none).
int traverse_locks(nlm_host* host, nlm_server_file* f, int action) {
    inode* i = file_inode(f);
    if (!i) return 0;
    // A walk starts again after each removal, and counts from nothing again: a file whose
    // last locks went must show none, or it would stay open.
again:
    f->locks = 0;
    for (file_lock* fl = i->i_locks; fl; fl = fl->next) {
        if (!(fl->flags & FL_LOCKD)) continue;
        f->locks++;
        auto* lockhost = static_cast<nlm_host*>(fl->owner);
        if (action == NLM_ACT_MARK) {
            lockhost->inuse = 1;
        } else if (action == NLM_ACT_CHECK) {
            // One lock is enough to answer a check, so f->locks then stands at 1, not at the full
            // count.
            return 1;
        } else if (action == NLM_ACT_UNLOCK && (!host || host == lockhost)) {
            // The unlock uses a copy widened to the whole file, so it is not confined to this
            // entry's range. The walk can't go on from fl afterwards, because the call may have
            // removed it.
            file_lock lock = *fl;
            lock.type = F_UNLCK;
            lock.start = 0;
            lock.end = LOCK_OFFSET_MAX;
            if (posix_lock_file(&f->f, &lock, 0) < 0) {
                printk("lockd: unlock failure in %s:%d\n", "svcsubs", 181);
                return 1;
            }
            goto again;
        }
    }
    return 0;
}

// A check only looks at the heads of the block and share lists; the other actions must visit the
// entries. Nonzero stops the scan in traverse_files.
int inspect_file(nlm_host* host, nlm_server_file* f, int action) {
    if (action == NLM_ACT_CHECK) {
        if (f->blocks || f->shares) return 1;
    } else {
        if (nlmsvc_traverse_blocks(host, f, action) || nlmsvc_traverse_shares(host, f, action)) return 1;
    }
    return traverse_locks(host, f, action);
}

// The entry must not be on a chain any more, since its memory goes here. The inode is read for the
// message before fclose, not after it.
void close_file(nlm_server_file* f) {
    inode* i = file_inode(f);
    nlm_dprintk(NLMDBG_SVCSUBS, "lockd: closing file %s/%ld\n", i ? kdevname(i->i_dev) : "?",
                i ? long(i->i_ino) : 0L);
    if (nlmsvc_ops) nlmsvc_ops->fclose(&f->f);
    kfree(f);
}

// Called with the table semaphore held.
int traverse_files(nlm_host* host, int action) {
    for (auto& chain : nlm_files) {
        // q points at the link that leads to the current entry, so unlinking is one store, also at
        // the chain head. After a removal q stays put, as it already leads to the next entry.
        for (nlm_server_file** q = &chain; *q;) {
            nlm_server_file* f = *q;
            // The extra count marks the entry as used while inspect_file runs, and is dropped
            // again so that the tests below see only the counts of others.
            f->count++;
            int busy = inspect_file(host, f, action);
            f->count--;
            if (busy) return 1;
            if (action == NLM_ACT_CHECK && f->count) return 1;
            // This test runs for marks too, so a mark scan also closes idle files.
            if (!f->blocks && !f->locks && !f->shares && !f->count) {
                *q = f->next;
                close_file(f);
            } else {
                q = &f->next;
            }
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// The semaphore is held across search, open and insertion, so two calls with the same handle can't
// both add an entry. On success the caller owns one count and returns it through nlm_release_file;
// on failure *result is left untouched.
u32 nlm_file_lookup(svc_request* rq, nlm_server_file** result, nfs_handle* fh) {
    const u32* w = words(fh);
    nlm_dprintk(NLMDBG_SVCSUBS, "lockd: nlm_file_lookup(%08x %08x %08x %08x %08x %08x)\n", w[0], w[1], w[2],
                w[3], w[4], w[5]);
    unsigned hash = file_hash(fh);
    down(&nlm_file_sema);
    nlm_server_file* f;
    for (f = nlm_files[hash]; f; f = f->next)
        if (nfs_handle_equal(&f->handle, fh)) break;
    if (!f) {
        nlm_dprintk(NLMDBG_SVCSUBS, "lockd: creating file for (%08x %08x %08x %08x %08x %08x)\n", w[0], w[1],
                    w[2], w[3], w[4], w[5]);
        f = static_cast<nlm_server_file*>(kmalloc(sizeof(nlm_server_file), gfp_kernel));
        if (!f) {
            up(&nlm_file_sema);
            return NLM_LCK_DENIED_NOLOCKS;
        }
        // Zeroing gives the entry empty share and block lists and a count of 0.
        memset(f, 0, sizeof *f);
        f->handle = *fh;
        sema_init(&f->sema, 1);
        f->hash = hash;
        // Without nlmsvc_ops the open counts as error 1, which becomes NLM_STALE_FH below; other
        // errors become NLM_LCK_DENIED.
        u32 nfserr = nlmsvc_ops ? nlmsvc_ops->fopen(rq, fh, &f->f) : 1;
        if (nfserr) {
            nlm_dprintk(NLMDBG_SVCSUBS, "lockd: open failed (nfserr %d)\n", int(nfserr));
            kfree(f);
            up(&nlm_file_sema);
            return nfserr == 1 ? NLM_STALE_FH : NLM_LCK_DENIED;
        }
        f->next = nlm_files[hash];
        nlm_files[hash] = f;
    }
    nlm_dprintk(NLMDBG_SVCSUBS, "lockd: found file %p (count %d)\n", f, int(f->count));
    f->count++;
    *result = f;
    up(&nlm_file_sema);
    return NLM_LCK_GRANTED;
}

void nlm_release_file(nlm_server_file* f) {
    nlm_dprintk(NLMDBG_SVCSUBS, "lockd: nlm_release_file(%p, ct = %d)\n", f, int(f->count));
    down(&nlm_file_sema);
    // A count already at 0 is left alone, not wrapped round. The walk over the inode's locks comes
    // last, only when the last count is gone and no block or share remains.
    if (f->count && --f->count == 0 && !f->blocks && !f->shares && !traverse_locks(nullptr, f, NLM_ACT_CHECK)) {
        nlm_server_file** q = &nlm_files[f->hash];
        while (*q && *q != f) q = &(*q)->next;
        if (*q) {
            *q = f->next;
            close_file(f);
        } else {
            printk("<4>lockd: attempt to release unknown file!\n");
        }
    }
    up(&nlm_file_sema);
}

file* nlm_server_file_open(nlm_server_file* f) { return &f->f; }

void nlmsvc_mark_resources() {
    nlm_dprintk(NLMDBG_SVCSUBS, "lockd: nlmsvc_mark_resources\n");
    down(&nlm_file_sema);
    traverse_files(nullptr, NLM_ACT_MARK);
    up(&nlm_file_sema);
}

void nlmsvc_free_host_resources(nlm_host* host) {
    nlm_dprintk(NLMDBG_SVCSUBS, "lockd: nlmsvc_free_host_resources\n");
    down(&nlm_file_sema);
    int busy = traverse_files(host, NLM_ACT_UNLOCK);
    up(&nlm_file_sema);
    if (busy) printk("<4>lockd: couldn't remove all locks held by %s", host->name);
}

void nlmsvc_invalidate_client(void* client_handle) {
    if (nlm_host* host = nlm_lookup_host(client_handle, nullptr, 0, 0)) {
        nlm_dprintk(NLMDBG_SVCSUBS, "lockd: invalidating client for %s\n", host->name);
        nlmsvc_free_host_resources(host);
        // The host is changed after its resources are gone, and released last because these lines
        // still use it.
        host->expires = 0;
        host->killed = 1;
        nlm_release_host(host);
    }
}

// ---- Shares ----

int nlmsvc_traverse_shares(nlm_host* host, nlm_server_file* f, int action) {
    for (nlm_share_entry** q = &f->shares; *q;) {
        nlm_share_entry* s = *q;
        if (action == NLM_ACT_MARK) {
            s->host->inuse = 1;
        } else if (action == NLM_ACT_UNLOCK && (!host || s->host == host)) {
            *q = s->next;
            kfree(s);
            continue;
        }
        q = &s->next;
    }
    return 0;
}

u32 nlmsvc_share_file(nlm_host* host, nlm_server_file* f, nlm_args* args) {
    const xdr_netobj* oh = &args->lock.oh;
    for (nlm_share_entry* s = f->shares; s; s = s->next) {
        if (s->host == host && s->oh_len == oh->len && memcmp(s->oh_data, oh->data, oh->len) == 0) {
            s->access = args->fsm_access;
            s->deny = args->fsm_mode;
            return NLM_LCK_GRANTED;
        }
        // Two reservations clash when either denies what the other accesses. An entry with access
        // 1 and deny 2 refuses a request for access 2, and one for access 1 that denies 1, but
        // admits access 1 with deny 0.
        if ((s->deny & args->fsm_access) || (s->access & args->fsm_mode)) return NLM_LCK_DENIED;
    }
    // The oh bytes share the record's allocation, so they outlast the call's arguments and one
    // kfree releases both.
    auto* s = static_cast<nlm_share_entry*>(kmalloc(sizeof(nlm_share_entry) + oh->len, gfp_kernel));
    if (!s) return NLM_LCK_DENIED_NOLOCKS;
    s->oh_data = reinterpret_cast<u8*>(s + 1);
    memcpy(s->oh_data, oh->data, oh->len);
    s->oh_len = oh->len;
    s->host = host;
    s->file = f;
    s->access = args->fsm_access;
    s->deny = args->fsm_mode;
    s->next = f->shares;
    f->shares = s;
    return NLM_LCK_GRANTED;
}

// Answers granted also when no entry matches, so a repeated request gets the same reply.
u32 nlmsvc_unshare_file(nlm_host* host, nlm_server_file* f, nlm_args* args) {
    const xdr_netobj* oh = &args->lock.oh;
    for (nlm_share_entry** q = &f->shares; *q; q = &(*q)->next) {
        nlm_share_entry* s = *q;
        if (s->host == host && s->oh_len == oh->len && memcmp(s->oh_data, oh->data, oh->len) == 0) {
            *q = s->next;
            kfree(s);
            break;
        }
    }
    return NLM_LCK_GRANTED;
}

}
