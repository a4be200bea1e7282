// Unix-domain names: the address check, automatic names, bind, and finding the other end.
#include "unix_internal.h"
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/fs_struct.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mount.h>
#include <tavek/namei.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/stat.h>
#include <tavek/string.h>
#include <asm/checksum.h>

namespace {

// Gives socks their names and finds a sock by name. unix_check_addr turns a caller's address into
// a counted length and a hash; bind and automatic naming then store a unix_bound_name and move the
// sock to the chain for that name, where unix_find_other looks. A path name is filed by its inode
// number, an abstract one (first path byte zero) by its hash xored with the socket type. read_sem
// keeps two namings of one sock apart.
constexpr unsigned PATH_NAME_HASH = UNIX_HASH_SIZE;
constexpr u32 AUTOBIND_NAMES = 1u << 20;

constinit u32 autobind_counter = 1;

unsigned fold_hash(const void* addr, int len) {
    // Xors the four bytes of the checksum together: 0x12345678 becomes 0x12 ^ 0x34 ^ 0x56 ^ 0x78 =
    // 0x08.
    u32 h = csum_partial(addr, len, 0);
    h ^= h >> 16;
    h ^= h >> 8;
    return h & 0xff;
}

sock* find_by_name(const sockaddr_un* name, int len, int type, unsigned hash) {
    for (sock* s = unix_name_table[(hash ^ unsigned(type)) & 0xff]; s; s = s->hash_next) {
        unix_bound_name* a = unix_part(s)->local_addr;
        // The type is not compared, because it already chose the chain: the same abstract name
        // bound for another type lies on another one.
        if (a && a->len == len && !memcmp(a->name, name, size_t(len))) return s;
    }
    return nullptr;
}

bool name_taken(const sockaddr_un* name, int len, int type, unsigned hash) {
    return find_by_name(name, len, type, hash) != nullptr;
}

sock* find_by_inode(const inode* i) {
    for (sock* s = unix_name_table[i->i_ino & 0xff]; s; s = s->hash_next) {
        dentry* d = unix_part(s)->name_dentry;
        // Socks whose inode numbers share the low byte share this chain, so the inode itself
        // decides.
        if (d && d->d_inode == i) return s;
    }
    return nullptr;
}

unix_bound_name* new_name(const sockaddr_un* from, int len, unsigned hash) {
    auto* n = static_cast<unix_bound_name*>(kmalloc(sizeof(unix_bound_name), gfp_kernel));
    if (!n) return nullptr;
    memset(n, 0, sizeof *n);
    n->refs = 1;
    n->len = len;
    n->hash = hash;
    if (from) memcpy(n->name, from, size_t(len));
    return n;
}

// Makes the socket file; on success the entry and the mount are the sock's.
int bind_path(struct socket* so, const char* path, dentry** made, vfsmount** mount) {
    path_walk_state walk;
    int error = path_init_walk(path, WALK_PARENT, &walk);
    if (error) return error == -EEXIST ? -EADDRINUSE : error;
    if (walk.pw_last_type != COMPONENT_NORMAL) {
        path_release(&walk);
        return -EADDRINUSE;
    }
    inode* dir = walk.pw_dentry->d_inode;
    // Held over both the lookup and the mknod, so that what the lookup found still holds when the
    // node is made.
    down(&dir->i_content_sem);
    dentry* d = lookup_hash(&walk.pw_last, walk.pw_dentry);
    error = IS_ERR(d) ? int(PTR_ERR(d)) : 0;
    // A character after the last component means a trailing slash, which a name that does not
    // exist yet may not have.
    if (!error && walk.pw_last.name[walk.pw_last.len] && !d->d_inode) error = -ENOENT;
    if (!error) {
        // The file takes the socket inode's permission bits less the umask: 0777 with umask 022
        // gives 0755.
        int mode = int(S_IFSOCK | (so->inode->i_mode & 07777 & ~current->fs->umask));
        error = vfs_mknod(dir, d, mode, 0);
    }
    up(&dir->i_content_sem);
    if (error) {
        // d may be an error pointer, which holds no reference to give back.
        if (!IS_ERR(d)) dput(d);
        path_release(&walk);
        return error == -EEXIST ? -EADDRINUSE : error;
    }
    *made = d;
    *mount = mount_get(walk.pw_mount);
    path_release(&walk);
    return 0;
}

}  // namespace

// The length the name counts, or -EINVAL; an abstract name's hash goes to *hash.
int unix_check_addr(sockaddr_un* addr, int len, unsigned* hash) {
    if (len <= 2 || len > UNIX_ADDR_MAX || addr->sun_family != AF_UNIX) return -EINVAL;
    if (addr->sun_path[0]) {
        // The kernel's address buffer has room for the terminating zero.
        reinterpret_cast<char*>(addr)[len] = 0;
        *hash = PATH_NAME_HASH;
        // Counts the string, its zero and the two family bytes, whatever length was passed:
        // "/tmp/s" gives 6 + 1 + 2 = 9.
        return int(strlen(addr->sun_path)) + 1 + 2;
    }
    *hash = fold_hash(addr, len);
    // An abstract name has no terminator, so the given length is part of the name and trailing
    // zeros count.
    return len;
}

// Walks the automatic names from *counter; after one whole cycle of taken names, -ENOSPC.
int unix_autobind_search(sockaddr_un* name, int type, unsigned* hash, u32* counter,
                         unix_name_taken taken) {
    for (u32 tried = 0; tried < AUTOBIND_NAMES; tried++) {
        name->sun_path[0] = 0;
        // Five hex digits follow the zero byte, so 2 + 1 + 5 = 8 bytes count; the terminator
        // snprintf adds lies beyond them. The family must be set already, as the hash covers it.
        snprintf(name->sun_path + 1, 6, "%05x", *counter);
        *hash = fold_hash(name, 8);
        *counter = (*counter + 1) & (AUTOBIND_NAMES - 1);
        if (!taken(name, 8, type, *hash)) return 8;
        // Reached only after a taken name, once in 256 tries, so a long search lets others run.
        if (!(*counter & 0xff)) yield();
    }
    return -ENOSPC;
}

int unix_autobind(struct socket* so) {
    sock* sk = so->sk;
    unix_sock_part* u = unix_part(sk);
    semaphore_guard held(&u->read_sem);
    int error = 0;
    if (!u->local_addr) {
        unix_bound_name* n = new_name(nullptr, 8, 0);
        if (!n) {
            error = -ENOMEM;
        } else {
            n->name->sun_family = AF_UNIX;
            unsigned hash;
            error = unix_autobind_search(n->name, sk->sock_type, &hash, &autobind_counter,
                                         name_taken);
            if (error < 0) {
                kfree(n);
            } else {
                error = 0;
                n->hash = hash ^ sk->sock_type;
                u->local_addr = n;
                unix_move_chain(sk, &unix_name_table[n->hash & 0xff]);
            }
        }
    }
    return error;
}

// On success the result is the counted length, not 0, while unix_autobind gives 0 or an error.
int unix_connect_addr(struct socket* so, sockaddr_un* addr, int len, unsigned* hash) {
    int error = unix_check_addr(addr, len, hash);
    if (error < 0) return error;
    if (so->pass_cred && !unix_part(so->sk)->local_addr) {
        int named = unix_autobind(so);
        if (named) return named;
    }
    return error;
}

int unix_bind(struct socket* so, sockaddr* uaddr, int len) {
    auto* addr = reinterpret_cast<sockaddr_un*>(uaddr);
    if (len < 2 || addr->sun_family != AF_UNIX) return -EINVAL;
    if (len == 2) return unix_autobind(so);
    unsigned hash;
    int error = unix_check_addr(addr, len, &hash);
    if (error < 0) return error;
    len = error;
    sock* sk = so->sk;
    unix_sock_part* u = unix_part(sk);
    semaphore_guard held(&u->read_sem);
    error = -EINVAL;
    // A sock is named only once. The braces below end n's scope before out, since C++ forbids a
    // goto past an initialisation into its scope.
    if (u->local_addr) goto out;
    {
        unix_bound_name* n = new_name(addr, len, hash);
        error = -ENOMEM;
        if (!n) goto out;
        if (addr->sun_path[0]) {
            dentry* d;
            vfsmount* mnt;
            error = bind_path(so, addr->sun_path, &d, &mnt);
            if (error) {
                kfree(n);
                goto out;
            }
            u->name_dentry = d;
            u->name_mount = mnt;
            u->local_addr = n;
            // The file exists by now, so its inode number can pick the chain. The sock keeps d and
            // mnt until unix_drop_sock.
            unix_move_chain(sk, &unix_name_table[d->d_inode->i_ino & 0xff]);
        } else {
            if (find_by_name(addr, len, sk->sock_type, hash)) {
                kfree(n);
                error = -EADDRINUSE;
                goto out;
            }
            n->hash = hash ^ sk->sock_type;
            u->local_addr = n;
            unix_move_chain(sk, &unix_name_table[n->hash & 0xff]);
        }
        error = 0;
    }
out:
    return error;
}

// Returns the sock with a reference the caller must drop, or null with *error set.
sock* unix_find_other(sockaddr_un* addr, int len, int type, unsigned hash, int* error) {
    sock* s;
    if (addr->sun_path[0]) {
        path_walk_state walk;
        *error = path_init_walk(addr->sun_path, WALK_FOLLOW | WALK_POSITIVE, &walk);
        if (*error) return nullptr;
        inode* i = walk.pw_dentry->d_inode;
        *error = permission(i, PERM_WRITE);
        if (!*error) {
            s = S_ISSOCK(i->i_mode) ? find_by_inode(i) : nullptr;
            // A socket file can outlive the sock that was bound to it, and then nobody answers.
            if (!s) {
                *error = -ECONNREFUSED;
            } else if (s->sock_type != type) {
                *error = -EPROTOTYPE;
            } else {
                sock_ref(s);
                update_atime(i);
            }
        }
        path_release(&walk);
        return *error ? nullptr : s;
    }
    // A sock of another type is simply not found here and gives -ECONNREFUSED, where a path gives
    // -EPROTOTYPE.
    s = find_by_name(addr, len, type, hash);
    if (!s) {
        *error = -ECONNREFUSED;
        return nullptr;
    }
    sock_ref(s);
    if (dentry* d = unix_part(s)->name_dentry) update_atime(d->d_inode);
    *error = 0;
    return s;
}

void unix_copy_name(msghdr* msg, sock* sk) {
    msg->msg_namelen = 0;
    unix_bound_name* a = unix_part(sk)->local_addr;
    if (a && msg->msg_name) {
        memcpy(msg->msg_name, a->name, size_t(a->len));
        msg->msg_namelen = a->len;
    }
}

int unix_getname(struct socket* so, sockaddr* uaddr, int* len, int peer) {
    sock* sk = so->sk;
    if (peer) {
        sk = sk->peer_sock;
        if (!sk) return -ENOTCONN;
    }
    unix_bound_name* a = unix_part(sk)->local_addr;
    if (!a) {
        // An unnamed sock reports just the family, two bytes.
        uaddr->sa_family = AF_UNIX;
        *len = 2;
    } else {
        memcpy(uaddr, a->name, size_t(a->len));
        *len = a->len;
    }
    return 0;
}
