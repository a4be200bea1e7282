// Reading NFS directories: a page cache of raw READDIR replies chained by the server's
// cookies, and a read straight from the server when the cached chain no longer holds the
// position. A listing always ends: a page whose cookies do not move the position on, or that
// repeats a cookie of the chain before it, fails it.
#include <tavek/slab.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_auth.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/pagemap.h>
#include <tavek/readdir.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

using decode_fn = u32* (*)(u32* p, nfs_dir_entry* entry, int plus);

constexpr u32 yield_every = 201;

struct nfs_readdir_cursor {
    file* f;
    page* pg;
    u32* kaddr;
    unsigned long page_index;
    u32* ptr;
    u64 target;
    // The cookie the current page was read from: no entry of the page may carry it.
    u64 page_cookie;
    nfs_dir_entry* entry;
    decode_fn decode;
    int error;
};

inode* dir_inode(nfs_readdir_cursor* c) { return c->f->f_dentry->d_inode; }

void release_page(nfs_readdir_cursor* c) {
    if (c->pg) __free_page(c->pg);
    c->pg = nullptr;
    c->kaddr = nullptr;
}

// The next entry of the page into the cursor's entry: 0, -EAGAIN at the page's end,
// -EBADCOOKIE at the directory's end, -EIO for a cookie that leads back.
int dir_decode(nfs_readdir_cursor* c) {
    nfs_dir_entry* e = c->entry;
    u32* p = c->decode(c->ptr, e, 0);
    if (IS_ERR(p)) return int(PTR_ERR(p));
    c->ptr = p;
    // The page was checked when it was filled; this holds the walk to it all the same.
    if (e->cookie == e->prev_cookie || e->cookie == c->page_cookie || !e->cookie) {
        e->eof = 1;
        return -EIO;
    }
    return 0;
}

// A page whose cookies do not lead on from the one it was read at (an entry carrying that
// cookie or its predecessor's, or 0, where every listing starts) would list names again or
// forever.
bool cookies_advance(decode_fn decode, page* p, u64 start) {
    nfs_dir_entry e;
    memset(&e, 0, sizeof e);
    e.cookie = start;
    u32* at = static_cast<u32*>(page_address(p));
    for (;;) {
        at = decode(at, &e, 0);
        if (IS_ERR(at)) return true;
        if (e.cookie == e.prev_cookie || e.cookie == start || !e.cookie) {
            printk("<4>NFS: directory cookie %Lu does not advance: the listing ends\n", (unsigned long long)e.cookie);
            return false;
        }
    }
}

// The cookies of one page, for the look-ups against the pages before it: an open-addressed
// table twice the largest number of entries a page can hold.
struct cookie_set {
    static constexpr u32 slots = 512;
    static constexpr u64 empty = ~u64(0);
    u64* table;
    bool has_empty_value = false;

    static u32 slot_of(u64 cookie) { return ((u32(cookie) ^ u32(cookie >> 32)) * 0x9E3779B1u) >> 23; }

    // false when the cookie was there already.
    bool add(u64 cookie) {
        if (cookie == empty) {
            bool fresh = !has_empty_value;
            has_empty_value = true;
            return fresh;
        }
        for (u32 i = slot_of(cookie);; i = (i + 1) & (slots - 1)) {
            if (table[i] == cookie) return false;
            if (table[i] == empty) {
                table[i] = cookie;
                return true;
            }
        }
    }
    bool has(u64 cookie) const {
        if (cookie == empty) return has_empty_value;
        for (u32 i = slot_of(cookie);; i = (i + 1) & (slots - 1)) {
            if (table[i] == cookie) return true;
            if (table[i] == empty) return false;
        }
    }
};
static_assert(cookie_set::slots >= 2 * (PAGE_SIZE / 16), "a page holds at most one entry per 16 bytes");
static_assert((cookie_set::slots & (cookie_set::slots - 1)) == 0 && cookie_set::slots == 1u << 9, "slot_of gives 9 bits");

// Whether pages 0 to index - 1 are all cached, each with cookies that rise from the one it was
// read at: the chain up to there then rises, and cookies above its last one are new to it.
bool chain_rises(inode* dir, u32 index) {
    for (u32 i = 0; i < index; i++) {
        page* earlier = find_get_page(dir->i_mapping, i);
        if (!earlier) return false;
        bool rises = page_test(earlier, pg_uptodate) && page_test(earlier, pg_checked);
        __free_page(earlier);
        if (!rises) return false;
    }
    return true;
}

// Each cookie of a chain must be new to it. A server that hands out a cookie twice sends the
// position back to where it had it first (the search stops at the first entry after it), so
// the listing would go round for ever even when the cycle spans several pages or each getdents
// takes only a few entries. The page is checked against itself and against the chain's pages
// before it that are still cached (a refill of an evicted one repeats its check). Pages whose
// cookies rise from the one they were read at are marked checked: a page that rises after a
// chain that rises needs no walk of the pages before it.
int cookies_unique(decode_fn decode, inode* dir, page* p, u64 start) {
    cookie_set set;
    set.table = static_cast<u64*>(kmalloc(cookie_set::slots * sizeof(u64), gfp_kernel));
    if (!set.table) return -ENOMEM;
    memset(set.table, 0xFF, cookie_set::slots * sizeof(u64));
    int result = 0;
    nfs_dir_entry e;
    memset(&e, 0, sizeof e);
    u32 entries = 0;
    bool rises = true;
    u64 last = start;
    for (u32* at = static_cast<u32*>(page_address(p));;) {
        at = decode(at, &e, 0);
        if (IS_ERR(at)) break;
        // More entries than a page can hold: the walk itself is lost.
        if (++entries > cookie_set::slots / 2 || !set.add(e.cookie)) {
            result = -EIO;
            break;
        }
        if (e.cookie <= last) rises = false;
        last = e.cookie;
    }
    if (rises && !result) page_set(p, pg_checked);
    else page_clear(p, pg_checked);
    if (!result && rises && chain_rises(dir, p->index)) {
        kfree(set.table);
        return 0;
    }
    u32 loops = 0;
    for (u32 index = 0; !result && index < p->index; index++) {
        page* earlier = find_get_page(dir->i_mapping, index);
        if (!earlier) continue;
        if (page_test(earlier, pg_uptodate) && !page_test(earlier, pg_error)) {
            memset(&e, 0, sizeof e);
            for (u32* at = static_cast<u32*>(page_address(earlier));;) {
                at = decode(at, &e, 0);
                if (IS_ERR(at)) break;
                if (set.has(e.cookie)) {
                    result = -EIO;
                    break;
                }
            }
        }
        __free_page(earlier);
        if (++loops >= yield_every) {
            loops = 0;
            yield();
        }
    }
    if (result == -EIO)
        printk("<4>NFS: directory cookie %Lu comes back: the listing ends\n", (unsigned long long)e.cookie);
    kfree(set.table);
    return result;
}

int nfs_readdir_filler(void* data, page* p) {
    auto* c = static_cast<nfs_readdir_cursor*>(data);
    inode* dir = dir_inode(c);
    auto* cred = static_cast<rpc_cred*>(c->f->f_private);
    if (cred && cred->magic != RPCAUTH_CRED_MAGIC) panic("nfs_readdir_filler: bad credential magic");
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_readdir_filler() reading cookie %Lu into page %lu.\n",
                (unsigned long long)c->entry->cookie, (unsigned long)p->index);
    int error = NFS_PROTO(dir)->readdir(dir, cred, c->entry->cookie, p, NFS_SERVER(dir)->dir_read_size, 0);
    if (error >= 0 && !cookies_advance(c->decode, p, c->entry->cookie)) error = -EIO;
    if (error >= 0) {
        int unique = cookies_unique(c->decode, dir, p, c->entry->cookie);
        if (unique < 0) error = unique;
    }
    if (error < 0) {
        page_set(p, pg_error);
        unlock_page(p);
        invalidate_inode_pages(dir);
        c->error = error;
        return -EIO;
    }
    page_set(p, pg_uptodate);
    // A new first page starts a new cookie chain: the pages after it belong to the old one.
    if (p->index == 0) invalidate_inode_pages(dir);
    unlock_page(p);
    return 0;
}

int find_dirent(nfs_readdir_cursor* c) {
    int status;
    u32 loops = 0;
    c->page_cookie = c->entry->cookie;
    while ((status = dir_decode(c)) == 0) {
        nfs_dprintk(NFSDBG_VFS, "NFS: found cookie %Lu\n", (unsigned long long)c->entry->cookie);
        if (c->entry->prev_cookie == c->target) break;
        if (++loops >= yield_every) {
            loops = 0;
            yield();
        }
    }
    nfs_dprintk(NFSDBG_VFS, "NFS: find_dirent() returns %d\n", status);
    return status;
}

int find_dirent_page(nfs_readdir_cursor* c) {
    inode* dir = dir_inode(c);
    nfs_dprintk(NFSDBG_VFS, "NFS: find_dirent_page() searching directory page %ld\n", long(c->page_index));
    int status;
    page* p = read_cache_page(dir->i_mapping, c->page_index, nfs_readdir_filler, c);
    if (IS_ERR(p)) {
        status = int(PTR_ERR(p));
        goto out;
    }
    wait_on_page(p);
    if (!page_test(p, pg_uptodate)) {
        __free_page(p);
        status = -EIO;
        goto out;
    }
    c->pg = p;
    c->kaddr = static_cast<u32*>(page_address(p));
    c->ptr = c->kaddr;
    status = find_dirent(c);
    if (status < 0) release_page(c);
out:
    nfs_dprintk(NFSDBG_VFS, "NFS: find_dirent_page() returns %d\n", status);
    return status;
}

int readdir_search_pagecache(nfs_readdir_cursor* c) {
    nfs_dprintk(NFSDBG_VFS, "NFS: readdir_search_pagecache() searching for cookie %Lu\n",
                (unsigned long long)c->target);
    int res;
    u32 loops = 0;
    while ((res = find_dirent_page(c)) == -EAGAIN) {
        c->page_index++;
        if (++loops >= yield_every) {
            loops = 0;
            yield();
        }
    }
    nfs_dprintk(NFSDBG_VFS, "NFS: readdir_search_pagecache() returned %d\n", res);
    return res;
}

// Hands the found entry and those after it in the page to the fill routine.
int nfs_do_filldir(nfs_readdir_cursor* c, void* buffer, readdir_callback fill) {
    file* f = c->f;
    nfs_dir_entry* e = c->entry;
    int res = 0;
    u32 loops = 0;
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_do_filldir() filling starting @ cookie %Lu\n", (unsigned long long)c->target);
    for (;;) {
        u32 ino = u32(e->ino >> 32) ^ u32(e->ino);
        res = fill(buffer, e->name, int(e->len), loff_t(e->prev_cookie), ino, 0);
        if (res < 0) break;
        f->f_pos = loff_t(c->target = e->cookie);
        int status = dir_decode(c);
        if (status) {
            if (status == -EAGAIN) c->page_index++;
            res = 0;
            break;
        }
        if (++loops >= yield_every) {
            loops = 0;
            yield();
        }
    }
    release_page(c);
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_do_filldir() filling ended @ cookie %Lu; returning = %d\n",
                (unsigned long long)c->target, res);
    return res;
}

// The server no longer knows the cached chain: read from the position on, outside the cache.
int uncached_readdir(nfs_readdir_cursor* c, void* buffer, readdir_callback fill) {
    inode* dir = dir_inode(c);
    auto* cred = static_cast<rpc_cred*>(c->f->f_private);
    nfs_dprintk(NFSDBG_VFS, "NFS: uncached_readdir() searching for cookie %Lu\n", (unsigned long long)c->target);
    int status;
    page* p = alloc_page(gfp_kernel);
    if (!p) {
        status = -ENOMEM;
        goto out;
    }
    c->error = NFS_PROTO(dir)->readdir(dir, cred, c->target, p, NFS_SERVER(dir)->dir_read_size, 0);
    if (c->error >= 0 && !cookies_advance(c->decode, p, c->target)) c->error = -EIO;
    if (c->error < 0) {
        __free_page(p);
        status = -EIO;
        goto out;
    }
    c->pg = p;
    c->kaddr = static_cast<u32*>(page_address(p));
    c->ptr = c->kaddr;
    c->page_cookie = c->target;
    c->entry->cookie = c->target;
    status = dir_decode(c);
    if (status < 0) {
        release_page(c);
        goto out;
    }
    c->entry->prev_cookie = c->target;
    status = nfs_do_filldir(c, buffer, fill);
    if (status >= 0 && !c->entry->eof) {
        c->page_index = 0;
        memset(c->entry, 0, sizeof *c->entry);
    }
out:
    nfs_dprintk(NFSDBG_VFS, "NFS: uncached_readdir() returns %d\n", status);
    return status;
}

int nfs_dir_read(file* f, void* buffer, readdir_callback fill) {
    dentry* d = f->f_dentry;
    inode* dir = d->d_inode;
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_readdir(%.*s/%.*s) starting @ cookie %Lu\n", int(d->d_parent->d_name.len),
                d->d_parent->d_name.name, int(d->d_name.len), d->d_name.name, (unsigned long long)f->f_pos);
    if (int error = nfs_attr_revalidate(d)) return error;
    nfs_dir_entry entry;
    memset(&entry, 0, sizeof entry);
    nfs_readdir_cursor c{};
    c.f = f;
    c.target = u64(f->f_pos);
    c.entry = &entry;
    c.decode = NFS_PROTO(dir)->decode_dirent;
    int res = 0;
    while (!entry.eof) {
        res = readdir_search_pagecache(&c);
        if (res == -int(NFS_ERR_BADCOOKIE)) {
            res = 0;
            if (entry.cookie == c.target) break;
            if (uncached_readdir(&c, buffer, fill) < 0) break;
            continue;
        }
        if (res < 0) break;
        res = nfs_do_filldir(&c, buffer, fill);
        if (res < 0) {
            res = 0;
            break;
        }
    }
    release_page(&c);
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_readdir: returns %d\n", c.error < 0 ? c.error : res);
    if (c.error < 0) return c.error;
    return res < 0 ? res : 0;
}

int nfs_dir_fsync(file*, dentry*, int) { return 0; }

}  // namespace

extern "C" const file_operations nfs_dir_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = nfs_dir_read,
    .open = nfs_open_credential,
    .release = nfs_release_credential,
    .fsync = nfs_dir_fsync,
};
