// The walk over path components: ".", "..", mount points, symbolic links with their depth
// limits, and the alternate root.
#include "namei_internal.h"
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/mount.h>
#include <tavek/fs_struct.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Turns a path string into a (mount, dentry) pair held in a path_walk_state. path_init picks the
// start, walk_components loops over the names through lookup_component, and a symbolic link
// re-enters it through walk_follow_link and vfs_follow_link. The state owns one reference on each
// half, and a walk that fails has already released them, so callers release only after success.
// For "..", walk_dotdot stops at the task's root and, at the root of a mount, climbs to the mount
// point before taking the parent.
void walk_dotdot(path_walk_state* w) {
    fs_struct* fs = current->fs;
    for (;;) {
        if (w->pw_dentry == fs->root && w->pw_mount == fs->root_mnt) break;
        if (w->pw_dentry != w->pw_mount->mnt_root) {
            dentry* parent = dget(w->pw_dentry->d_parent);
            dput(w->pw_dentry);
            w->pw_dentry = parent;
            break;
        }
        if (!follow_up(&w->pw_mount, &w->pw_dentry)) break;
    }
    while (d_mountpoint(w->pw_dentry) && follow_down(&w->pw_mount, &w->pw_dentry)) {
    }
}

// Looks in the cache again under i_content_sem, since another task may have added the name while
// this one waited. lookup returns null when it used the dentry it was given, else another dentry
// or an error, and then the spare one is dropped.
dentry* fs_lookup_locked(dentry* parent, hashed_name* name, int flags) {
    inode* dir = parent->d_inode;
    semaphore_guard held(&dir->i_content_sem);
    dentry* result = d_lookup(parent, name);
    if (!result) {
        dentry* d = d_alloc(parent, name);
        result = ERR_PTR<dentry>(-ENOMEM);
        if (d) {
            result = dir->i_ops->lookup(dir, d);
            if (result)
                dput(d);
            else
                result = d;
        }
        return result;
    }
    // Dropped early so that revalidate runs without the directory's semaphore.
    held.release();
    if (result->d_ops && result->d_ops->revalidate && !result->d_ops->revalidate(result, flags) &&
        !d_invalidate(result)) {
        dput(result);
        result = ERR_PTR<dentry>(-ENOENT);
    }
    return result;
}

// One component: the directory's hash operation, then the cache, then the file system.
dentry* lookup_component(path_walk_state* w, hashed_name* name, int flags) {
    dentry* base = w->pw_dentry;
    if (base->d_ops && base->d_ops->hash) {
        int error = base->d_ops->hash(base, name);
        if (error < 0) return ERR_PTR<dentry>(error);
    }
    dentry* d = dcache_lookup_revalidate(base, name, flags);
    if (!d) d = fs_lookup_locked(base, name, flags);
    // Mounts can be stacked on one point, so this repeats until the topmost. The walk's mount
    // moves here while pw_dentry still names the parent; the caller replaces pw_dentry next.
    if (!IS_ERR(d))
        while (d_mountpoint(d) && follow_down(&w->pw_mount, &d)) {
        }
    return d;
}

bool has_lookup(const inode* i) { return i->i_ops && i->i_ops->lookup; }
bool has_follow_link(const inode* i) { return i->i_ops && i->i_ops->follow_link; }

// Serves walks that end without a lookup, as after "." or "..". On failure the walk is already
// released, so callers just pass the result on.
int revalidate_current(path_walk_state* w) {
    dentry* d = w->pw_dentry;
    if (d->d_ops && d->d_ops->revalidate && !d->d_ops->revalidate(d, 0)) {
        d_invalidate(d);
        path_release(w);
        return -ESTALE;
    }
    return 0;
}

// Walks the name from the alternate root; true when the walk is done.
bool altroot_walk(const char* name, path_walk_state* w) {
    if (path_walk(name, w)) return false;  // released: start over at the real root
    inode* i = w->pw_dentry->d_inode;
    // A directory or a missing name under the alternate root gives way to the real root if the
    // name exists there; a file found under the alternate root wins.
    if (!i || S_ISDIR(i->i_mode)) {
        fs_struct* fs = current->fs;
        path_walk_state real = {dget(fs->root), mount_get(fs->root_mnt), {}, w->pw_flags,
                                COMPONENT_ROOT};
        if (!path_walk(name, &real)) {
            if (real.pw_dentry->d_inode) {
                path_release(w);
                *w = real;
            } else {
                path_release(&real);
            }
        }
    }
    return true;
}

}  // namespace

// A stale entry is given up only if d_invalidate returns 0; otherwise it is still returned and
// used. Null tells the caller to ask the file system.
dentry* dcache_lookup_revalidate(dentry* parent, hashed_name* name, int flags) {
    dentry* d = d_lookup(parent, name);
    if (d && d->d_ops && d->d_ops->revalidate && !d->d_ops->revalidate(d, flags) &&
        !d_invalidate(d)) {
        dput(d);
        d = nullptr;
    }
    return d;
}

int walk_follow_link(dentry* d, path_walk_state* w) {
    task_struct* self = current;
    // The depth bounds nesting, and with it stack use, since a link's text is walked by recursion;
    // the total bounds links met one after another.
    if (self->symlink_depth >= MAX_NESTED_LINKS || self->symlink_total >= MAX_LINKS_PER_WALK) {
        path_release(w);
        return -ELOOP;
    }
    if (self->resched_needed) {
        self->state = TASK_RUNNING;
        schedule();
    }
    self->symlink_depth++;
    self->symlink_total++;
    update_atime(d->d_inode);
    int error = d->d_inode->i_ops->follow_link(d, w);
    self->symlink_depth--;
    return error;
}

int walk_components(const char* name, path_walk_state* w) {
    while (*name == '/') ++name;
    // An empty name or nothing but slashes: the walk stays where it started.
    if (!*name) return revalidate_current(w);
    // Inside a link's text the outer flags do not apply. With WALK_PARENT on /a/b, where a is a
    // link, the text of a must be resolved to its end and not stop at its parent.
    u32 flags = current->symlink_depth ? u32(WALK_FOLLOW) : w->pw_flags;
    int error;
    for (;;) {
        inode* i = w->pw_dentry->d_inode;
        // Search permission is asked of each directory before a name in it is used, "." and ".."
        // included.
        error = permission(i, PERM_EXEC);
        if (error) break;
        hashed_name part;
        part.name = reinterpret_cast<const u8*>(name);
        u32 hash = 0;
        while (*name && *name != '/') hash = name_hash_step(u8(*name++), hash);
        part.len = u32(reinterpret_cast<const u8*>(name) - part.name);
        part.hash = hash;
        bool last = !*name;
        if (!last) {
            while (*name == '/') ++name;
            if (!*name) {
                // In "dir/" the name dir is still the last component, but it must turn out to be a
                // directory, if need be through a link.
                flags |= WALK_FOLLOW | WALK_DIRECTORY;
                last = true;
            }
        }
        bool dot = part.len == 1 && part.name[0] == '.';
        bool dotdot = part.len == 2 && part.name[0] == '.' && part.name[1] == '.';
        if (last) {
            if (flags & WALK_PARENT) {
                // The last name is left unresolved and the walk stays on its parent. pw_last.name
                // points into the string being walked, which must live as long as pw_last is used.
                w->pw_last = part;
                w->pw_last_type = dot ? COMPONENT_DOT : dotdot ? COMPONENT_DOTDOT : COMPONENT_NORMAL;
                if (part.name[0] != '.' || w->pw_last_type == COMPONENT_NORMAL) return 0;
                return revalidate_current(w);
            }
            if (dot) return revalidate_current(w);
            if (dotdot) {
                walk_dotdot(w);
                return revalidate_current(w);
            }
            dentry* d = lookup_component(w, &part, 0);
            if (IS_ERR(d)) {
                error = int(PTR_ERR(d));
                break;
            }
            inode* found = d->d_inode;
            if ((flags & WALK_FOLLOW) && found && has_follow_link(found)) {
                error = walk_follow_link(d, w);
                dput(d);
                // Returned instead of breaking out: the failed link walk has released w, and the
                // code after the loop would release it a second time.
                if (error) return error;
                found = w->pw_dentry->d_inode;
            } else {
                dput(w->pw_dentry);
                w->pw_dentry = d;
            }
            if (!found) {
                // A missing last name is a success with a negative dentry, unless the flags ask
                // for something that exists.
                if (!(flags & (WALK_POSITIVE | WALK_DIRECTORY))) return 0;
                error = -ENOENT;
                break;
            }
            if ((flags & WALK_DIRECTORY) && !has_lookup(found)) {
                error = -ENOTDIR;
                break;
            }
            return 0;
        }
        if (dot) continue;
        if (dotdot) {
            walk_dotdot(w);
            continue;
        }
        dentry* d = lookup_component(w, &part, WALK_CONTINUE);
        if (IS_ERR(d)) {
            error = int(PTR_ERR(d));
            break;
        }
        inode* found = d->d_inode;
        if (!found || !found->i_ops) {
            dput(d);
            error = found ? -ENOTDIR : -ENOENT;
            break;
        }
        if (has_follow_link(found)) {
            error = walk_follow_link(d, w);
            dput(d);
            if (error) return error;
            found = w->pw_dentry->d_inode;
            error = -ENOENT;
            if (!found) break;
            error = -ENOTDIR;
            if (!found->i_ops) break;
        } else {
            dput(w->pw_dentry);
            w->pw_dentry = d;
        }
        // More names follow, so what was found, or what a link led to, must be able to look names
        // up.
        if (!has_lookup(found)) {
            error = -ENOTDIR;
            break;
        }
    }
    // Errors met by the loop itself end here and give up the walk's references.
    path_release(w);
    return error;
}

extern "C" {

// Returns 0 and changes nothing at the top of the tree. The parent and the mount point are
// referenced before the child is put, because the child's own references may be what keeps them
// alive.
int follow_up(vfsmount** mnt, dentry** d) {
    vfsmount* parent = (*mnt)->mnt_parent;
    if (parent == *mnt) return 0;
    mount_get(parent);
    dentry* point = dget((*mnt)->mnt_point);
    dput(*d);
    *d = point;
    mount_put(*mnt);
    *mnt = parent;
    return 1;
}

// Goes down by one mount and returns 1, or returns 0 with both pointers unchanged. The caller's
// two references are exchanged for ones on the new mount and its root.
int follow_down(vfsmount** mnt, dentry** d) {
    vfsmount* mounted = lookup_mnt(*mnt, *d);
    if (!mounted) return 0;
    mount_get(mounted);
    mount_put(*mnt);
    *mnt = mounted;
    dput(*d);
    *d = dget(mounted->mnt_root);
    return 1;
}

// Returns 1 when the walk still has to be done and 0 when altroot_walk has completed it;
// path_init_walk shows the pairing.
int path_init(const char* name, u32 flags, path_walk_state* w) {
    fs_struct* fs = current->fs;
    w->pw_last_type = COMPONENT_ROOT;
    w->pw_flags = flags;
    if (*name == '/') {
        if (fs->altroot && !(flags & WALK_NO_ALTROOT)) {
            w->pw_mount = mount_get(fs->altroot_mnt);
            w->pw_dentry = dget(fs->altroot);
            if (altroot_walk(name, w)) return 0;
        }
        w->pw_mount = mount_get(fs->root_mnt);
        w->pw_dentry = dget(fs->root);
        return 1;
    }
    w->pw_mount = mount_get(fs->cwd_mnt);
    w->pw_dentry = dget(fs->cwd);
    return 1;
}

int path_walk(const char* name, path_walk_state* w) {
    // Starts the count afresh. vfs_follow_link goes on with walk_components instead, which leaves
    // the count alone.
    current->symlink_total = 0;
    return walk_components(name, w);
}

int path_init_walk(const char* name, u32 flags, path_walk_state* w) {
    if (path_init(name, flags, w)) return path_walk(name, w);
    return 0;
}

// The copied name is given back before returning, so a caller that needs pw_last from a
// WALK_PARENT walk must keep its own buffer and use path_init_walk.
int __user_walk(const char* user_path, u32 flags, path_walk_state* w) {
    char* name = getname(user_path);
    if (IS_ERR(name)) return int(PTR_ERR(name));
    int error = path_init_walk(name, flags, w);
    putname(name);
    return error;
}

void path_release(path_walk_state* w) {
    dput(w->pw_dentry);
    mount_put(w->pw_mount);
}

// Looks up one name without crossing mounts or following links. Unlike fs_lookup_locked it takes
// no semaphore around the file system's lookup, so exclusion is left to the caller.
dentry* lookup_hash(hashed_name* name, dentry* base) {
    inode* i = base->d_inode;
    int error = permission(i, PERM_EXEC);
    if (error) return ERR_PTR<dentry>(error);
    if (base->d_ops && base->d_ops->hash) {
        error = base->d_ops->hash(base, name);
        if (error < 0) return ERR_PTR<dentry>(error);
    }
    dentry* d = dcache_lookup_revalidate(base, name, 0);
    if (d) return d;
    if (!has_lookup(i)) return ERR_PTR<dentry>(-ENOTDIR);
    dentry* fresh = d_alloc(base, name);
    if (!fresh) return ERR_PTR<dentry>(-ENOMEM);
    d = i->i_ops->lookup(i, fresh);
    if (!d) return fresh;
    dput(fresh);
    return d;
}

// Slashes and zero bytes are refused, so the text is exactly one component, and the hash is built
// with the same steps as in walk_components. An empty name gives -EACCES.
dentry* lookup_one_len(const char* text, dentry* base, int len) {
    if (len <= 0) return ERR_PTR<dentry>(-EACCES);
    u32 hash = 0;
    for (int n = 0; n < len; ++n) {
        u8 c = u8(text[n]);
        if (c == '/' || c == 0) return ERR_PTR<dentry>(-EACCES);
        hash = name_hash_step(c, hash);
    }
    hashed_name name = {reinterpret_cast<const u8*>(text), u32(len), hash};
    return lookup_hash(&name, base);
}

int vfs_follow_link(path_walk_state* w, const char* text) {
    if (IS_ERR(text)) {
        path_release(w);
        return int(PTR_ERR(text));
    }
    // An absolute text gives up the present place and starts from the root; a relative one goes on
    // from the directory w still holds.
    if (*text == '/') {
        path_release(w);
        if (!path_init(text, w->pw_flags, w)) return 0;
    }
    int error = walk_components(text, w);
    if (!error && current->symlink_depth == 0 && w->pw_last_type == COMPONENT_NORMAL &&
        (w->pw_flags & WALK_PARENT)) {
        // The open path follows links one at a time: the name must outlive the link's text.
        auto* copy = static_cast<char*>(kmem_cache_alloc(names_cache, gfp_kernel));
        if (!copy) {
            path_release(w);
            return -ENOMEM;
        }
        // The rest of the text goes along, so trailing slashes can still be seen.
        const char* rest = reinterpret_cast<const char*>(w->pw_last.name);
        // The cut at PATH_MAX - 1 leaves room for the zero byte. The length and hash in pw_last
        // stay valid, as only the pointer changes.
        size_t n = strnlen(rest, PATH_MAX - 1);
        memcpy(copy, rest, n);
        copy[n] = 0;
        w->pw_last.name = reinterpret_cast<const u8*>(copy);
    }
    return error;
}

}  // extern "C"

EXPORT_SYMBOL(path_init);
EXPORT_SYMBOL(path_walk);
EXPORT_SYMBOL(path_release);
EXPORT_SYMBOL(lookup_one_len);
EXPORT_SYMBOL(follow_up);
EXPORT_SYMBOL(follow_down);
