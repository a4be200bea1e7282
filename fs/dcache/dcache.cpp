// The dentry cache: entries made, bound to inodes, hashed by (parent, name), referenced and
// released; idle entries stay hashed on dentry_idle until memory is short.
#include "dcache_internal.h"
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/export.h>

extern "C" {
// Entries are found by parent and name, counted by their users and kept for reuse when the last
// user leaves. d_alloc makes an unhashed entry holding a reference on its parent, d_instantiate
// binds it to an inode or leaves it negative, and d_rehash makes it findable. dput sends a hashed
// entry with no users to dentry_idle and frees an unhashed one, then releases the parent. The code
// relies on list_del leaving a link empty, since d_unhashed and list_empty are asked about links
// removed earlier.
constinit dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
constinit list_link dentry_idle = LIST_HEAD_INIT(dentry_idle);
constinit u32 dcache_lock = 0;
constinit kmem_cache* dentry_cache = nullptr;
}

namespace {

bool name_is_inline(const dentry* d) { return d->d_name.name == d->d_inline_name; }

void d_free_name(dentry* d) {
    if (!name_is_inline(d)) kfree(d->d_name.name);
}

// A file system's compare operation returns 0 for a match, so it can treat names of different
// bytes as equal.
bool names_equal(dentry* parent, dentry* d, hashed_name* name) {
    if (parent->d_ops && parent->d_ops->compare)
        return parent->d_ops->compare(parent, &d->d_name, name) == 0;
    return d->d_name.len == name->len && !memcmp(d->d_name.name, name->name, name->len);
}

// The inode goes: through the entry's own iput operation when it has one.
void dentry_iput(dentry* d) {
    inode* i = d->d_inode;
    if (!i) return;
    d->d_inode = nullptr;
    list_del(&d->d_alias_link);
    if (d->d_ops && d->d_ops->iput)
        d->d_ops->iput(d, i);
    else
        iput(i);
}

}  // namespace

// Frees an entry that has no users and is already off the hash and idle lists. The parent is
// returned because the reference the child held on it is now the caller's to drop; a root, being
// its own parent, returns null.
dentry* dentry_kill(dentry* d) {
    list_del(&d->d_child_link);
    dentry_iput(d);
    dentry* parent = d->d_parent;
    if (d->d_ops && d->d_ops->release) d->d_ops->release(d);
    d_free_name(d);
    kmem_cache_free(dentry_cache, d);
    dentry_stat.nr_dentry--;
    return parent == d || !parent ? nullptr : parent;
}

extern "C" {

// Returns an entry with one reference, not yet hashed, or null when memory runs out. The parent
// must be in use already, as dget stops on a count of zero.
dentry* d_alloc(dentry* parent, const hashed_name* name) {
    auto* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, gfp_kernel));
    if (!d) return nullptr;
    u8* text = d->d_inline_name;
    // The terminator needs a byte too, so a name of exactly DNAME_INLINE_LEN goes to the heap. The
    // size rounds up to 16 with room for that byte: 31 gives 32, 32 gives 48.
    if (name->len >= DNAME_INLINE_LEN) {
        text = static_cast<u8*>(kmalloc((name->len + 16) & ~15u, gfp_kernel));
        if (!text) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    }
    memcpy(text, name->name, name->len);
    text[name->len] = 0;
    d->d_count = 1;
    d->d_fs_flags = 0;
    d->d_cache_flags = 0;
    d->d_inode = nullptr;
    d->d_parent = nullptr;
    d->d_ops = nullptr;
    d->d_fs_data = nullptr;
    d->d_sb = nullptr;
    d->d_mount_count = 0;
    d->d_time = 0;
    d->d_name = {text, name->len, name->hash};
    list_init(&d->d_hash_link);
    list_init(&d->d_lru_link);
    list_init(&d->d_children);
    list_init(&d->d_alias_link);
    list_init(&d->d_child_link);
    if (parent) {
        d->d_parent = dget(parent);
        d->d_sb = parent->d_sb;
        list_add(&d->d_child_link, &parent->d_children);
    }
    dentry_stat.nr_dentry++;
    return d;
}

dentry* d_alloc_root(inode* root) {
    if (!root) return nullptr;
    static const u8 slash[] = "/";
    hashed_name name = {slash, 1, 0};
    dentry* d = d_alloc(nullptr, &name);
    if (!d) return nullptr;
    d->d_sb = root->i_sb;
    // A root is its own parent but takes no reference on itself, or its count could never reach
    // zero.
    d->d_parent = d;
    d_instantiate(d, root);
    return d;
}

// Takes over the caller's inode reference, which dentry_iput later gives back. A null inode makes
// a negative entry, one that records that the name does not exist.
void d_instantiate(dentry* d, inode* i) {
    if (!list_empty(&d->d_alias_link)) BUG();
    if (i) list_add(&d->d_alias_link, &i->i_dentries);
    d->d_inode = i;
}

// The chain depends on the parent and the name's hash, so both must be set before this and may not
// change while the entry is hashed.
void d_rehash(dentry* d) {
    if (!d_unhashed(d)) BUG();
    list_add(&d->d_hash_link, d_hash_chain(d->d_parent, d->d_name.hash));
}

void d_drop(dentry* d) { list_del(&d->d_hash_link); }

// Returns a referenced entry for the caller to dput; it may be negative, so a result does not mean
// the file exists.
dentry* d_lookup(dentry* parent, hashed_name* name) {
    list_link* head = d_hash_chain(parent, name->hash);
    list_for_each(l, head) {
        dentry* d = list_entry(l, dentry, d_hash_link);
        if (d->d_name.hash != name->hash || d->d_parent != parent) continue;
        if (!names_equal(parent, d, name)) continue;
        // The entry found may be idle with a count of 0, which dget would refuse.
        dget_locked(d);
        d->d_cache_flags |= DENTRY_REFERENCED;
        return d;
    }
    return nullptr;
}

// Only for entries someone already holds; null passes through.
dentry* dget(dentry* d) {
    if (!d) return nullptr;
    if (!d->d_count) BUG();
    __atomic_add_fetch(&d->d_count, 1, __ATOMIC_SEQ_CST);
    return d;
}

// Also takes idle entries: a count going from 0 to 1 means the entry was on the idle list and has
// to leave it.
dentry* dget_locked(dentry* d) {
    if (__atomic_add_fetch(&d->d_count, 1, __ATOMIC_SEQ_CST) == 1) {
        list_del(&d->d_lru_link);
        dentry_stat.nr_idle--;
    }
    return d;
}

// Drops one reference. Freeing an entry also frees its hold on the parent, so the loop goes on
// upwards instead of recursing through a deep path.
void dput(dentry* d) {
    while (d) {
        if (__atomic_sub_fetch(&d->d_count, 1, __ATOMIC_SEQ_CST)) return;
        if (!list_empty(&d->d_lru_link)) BUG();
        if (d->d_ops && d->d_ops->delete_entry && d->d_ops->delete_entry(d)) {
            d_drop(d);
        } else if (!d_unhashed(d)) {
            list_add(&d->d_lru_link, &dentry_idle);
            dentry_stat.nr_idle++;
            return;
        }
        d = dentry_kill(d);
    }
}

// The caller keeps its reference. As sole user it turns the entry negative and leaves it hashed;
// with other users the entry is only unhashed, so they keep their inode.
void d_delete(dentry* d) {
    if (d->d_count == 1) {
        dentry_iput(d);
        return;
    }
    d_drop(d);
}

int d_invalidate(dentry* d) {
    if (d_unhashed(d)) return 0;
    // Idle children each hold a reference on d, so they are shrunk first or they would make the
    // directory look busy below.
    if (!list_empty(&d->d_children)) shrink_dcache_parent(d);
    if (d->d_count > 1 && d->d_inode && S_ISDIR(d->d_inode->i_mode)) return -EBUSY;
    d_drop(d);
    return 0;
}

// Gives d the name and parent of target, and target those of d. The new hash chain is taken from
// target before the fields are swapped.
void d_move(dentry* d, dentry* target) {
    if (!d->d_inode) printk("<4>VFS: moving negative dcache entry\n");
    list_del(&d->d_hash_link);
    list_add(&d->d_hash_link, d_hash_chain(target->d_parent, target->d_name.hash));
    d_drop(target);
    list_del(&d->d_child_link);
    list_del(&target->d_child_link);

    const u8* old_name = d->d_name.name;
    bool d_inline = name_is_inline(d);
    bool t_inline = name_is_inline(target);
    u8 saved[DNAME_INLINE_LEN];
    memcpy(saved, d->d_inline_name, DNAME_INLINE_LEN);
    memcpy(d->d_inline_name, target->d_inline_name, DNAME_INLINE_LEN);
    // An inline name lives inside its own entry, so its bytes are swapped and the pointer is aimed
    // at the new home; a heap name just changes owner.
    d->d_name.name = t_inline ? d->d_inline_name : target->d_name.name;
    if (d_inline) {
        memcpy(target->d_inline_name, saved, DNAME_INLINE_LEN);
        target->d_name.name = target->d_inline_name;
    } else {
        target->d_name.name = old_name;
    }
    dentry* parent = d->d_parent;
    // The references on the two parents change hands with the pointers, so no counts need
    // adjusting.
    d->d_parent = target->d_parent;
    target->d_parent = parent;
    u32 len = d->d_name.len, hash = d->d_name.hash;
    d->d_name.len = target->d_name.len;
    d->d_name.hash = target->d_name.hash;
    target->d_name.len = len;
    target->d_name.hash = hash;
    list_add(&d->d_child_link, &d->d_parent->d_children);
    list_add(&target->d_child_link, &target->d_parent->d_children);
}

dentry* d_find_alias(inode* i) {
    list_for_each(l, &i->i_dentries) {
        dentry* d = list_entry(l, dentry, d_alias_link);
        if (!d_unhashed(d)) return dget_locked(d);
    }
    return nullptr;
}

// Frees the unused entries of an inode. Each is unhashed before dput, which would otherwise put it
// back on the idle list.
void d_prune_aliases(inode* i) {
restart:
    list_for_each(l, &i->i_dentries) {
        dentry* d = list_entry(l, dentry, d_alias_link);
        if (d->d_count) continue;
        dget_locked(d);
        d_drop(d);
        dput(d);
        // dput may have freed this entry and some of its parents, so the list position can no
        // longer be used.
        goto restart;
    }
}

// Checks a pointer that may be stale: first by address range and alignment, then by finding it on
// the hash chain. Success returns 1 with a reference taken.
int d_validate(dentry* d, dentry* parent) {
    unsigned long a = (unsigned long)d;
    if (a < PAGE_OFFSET || a & 15) return 0;
    if (a + sizeof(dentry) > (unsigned long)high_memory) return 0;
    if (d->d_parent != parent) return 0;
    list_for_each(l, d_hash_chain(parent, d->d_name.hash)) {
        if (l == &d->d_hash_link) {
            dget_locked(d);
            return 1;
        }
    }
    return 0;
}

// An entry counts as being under itself. Only parent links are followed, so mounts are not
// crossed.
int is_subdir(dentry* d, dentry* ancestor) {
    for (;;) {
        if (d == ancestor) return 1;
        if (IS_ROOT(d)) return 0;
        d = d->d_parent;
    }
}

int have_submounts(dentry* parent) {
    dentry* this_parent = parent;
    if (d_mountpoint(parent)) return 1;
    list_link* next = this_parent->d_children.next;
    for (;;) {
        while (next != &this_parent->d_children) {
            dentry* d = list_entry(next, dentry, d_child_link);
            next = next->next;
            if (d_mountpoint(d)) return 1;
            if (!list_empty(&d->d_children)) {
                this_parent = d;
                next = d->d_children.next;
            }
        }
        // This directory's children are done; go on with its next sibling one level up.
        if (this_parent == parent) return 0;
        next = this_parent->d_child_link.next;
        this_parent = this_parent->d_parent;
    }
}

// Returns 0 for a name that is not cached, is negative or is refused by the directory's hash
// operation; the disk is not searched.
u32 find_inode_number(dentry* dir, hashed_name* name) {
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_ops && dir->d_ops->hash && dir->d_ops->hash(dir, name)) return 0;
    dentry* d = d_lookup(dir, name);
    if (!d) return 0;
    u32 ino = d->d_inode ? d->d_inode->i_ino : 0;
    dput(d);
    return ino;
}

// Drops one reference on each live entry below root, but not on root itself, so every such entry
// must have one to give.
void dentry_tree_put(dentry* root) {
    // Children first, then their directory: descend as far as possible, drop on the way up.
    dentry* this_parent = root;
    list_link* next = root->d_children.next;
    for (;;) {
        while (next != &this_parent->d_children) {
            dentry* d = list_entry(next, dentry, d_child_link);
            // Step on before dput, which may free d.
            next = next->next;
            if (d_unhashed(d) || !d->d_inode) continue;
            if (!list_empty(&d->d_children)) {
                this_parent = d;
                next = d->d_children.next;
                continue;
            }
            dput(d);
        }
        if (this_parent == root) return;
        dentry* done = this_parent;
        next = this_parent->d_child_link.next;
        this_parent = this_parent->d_parent;
        dput(done);
    }
}

}  // extern "C"

EXPORT_SYMBOL(d_alloc);
EXPORT_SYMBOL(d_alloc_root);
EXPORT_SYMBOL(d_instantiate);
EXPORT_SYMBOL(d_rehash);
EXPORT_SYMBOL(d_lookup);
EXPORT_SYMBOL(dput);
EXPORT_SYMBOL(d_delete);
EXPORT_SYMBOL(d_move);
EXPORT_SYMBOL(dcache_lock);
