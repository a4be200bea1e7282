// Sockets as files: the socket file system whose inodes hold the sockets, the family table,
// creation and release, descriptors, and the boot set-up of the socket layer.
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/fs.h>
#include <tavek/file_table.h>
#include <tavek/super.h>
#include <tavek/pseudo_fs.h>
#include <tavek/mount.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/mm.h>
#include <tavek/kmod.h>
#include <tavek/interrupt.h>
#include <tavek/netfilter.h>
#include "socket_internal.h"

namespace {

// Indexed by family number; a null slot means not registered. The table keeps the caller's
// pointer, so a socket_family must stay in place until it is unregistered.
constinit const socket_family* families[NPROTO] = {};

constexpr super_operations sockfs_super_operations = {.statfs = pseudo_fs_statfs};

super_block* sockfs_read_super(super_block* sb, void*, int) {
    return pseudo_fs_fill_super(sb, SOCKFS_MAGIC, "socket:", &sockfs_super_operations);
}

constinit file_system_type sockfs_fs_type = {"sockfs", FSTYPE_NOMOUNT, sockfs_read_super,
                                             nullptr, nullptr, {nullptr, nullptr}};

// Limits the message in sock_create to the first use, so a program cannot fill the log with it.
bool obsolete_packet_warned = false;

}  // namespace

extern "C" {

// Set once by sockfs_boot_init. sock_alloc and sock_map_fd use it without a test, so the mount
// must exist before a socket is made.
constinit vfsmount* sock_mnt = nullptr;
constinit int sockets_in_use = 0;

// The socket lives inside its inode, in the area for file system data; the assertion guards that
// it fits. Its lifetime is therefore the inode's.
socket* socki_lookup(inode* i) {
    static_assert(sizeof(socket) <= sizeof(i->i_fs_info.bytes));
    if (!i || !i->i_is_socket) return nullptr;
    return reinterpret_cast<socket*>(i->i_fs_info.bytes);
}

bool file_is_socket(const file* f) {
    return f && f->f_dentry && f->f_dentry->d_inode && f->f_dentry->d_inode->i_is_socket;
}

// Returns a socket with no type, operations or file yet; sock_create adds the first two. It must
// end in sock_release, which also lowers the count raised here.
socket* sock_alloc() {
    inode* i = get_empty_inode();
    if (!i) return nullptr;
    super_block* sb = sock_mnt->mnt_sb;
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    // Marked dirty from the start, so it never joins the dirty list.
    i->i_state = INODE_DIRTY;
    i->i_mode = u16(S_IFSOCK | 0777);
    i->i_uid = current->fsuid;
    i->i_gid = current->fsgid;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    i->i_blksize = PAGE_SIZE;
    i->i_is_socket = 1;
    // An open through the inode (a /proc link) meets the refusing open.
    i->i_fops = &socket_file_ops;
    socket* s = reinterpret_cast<socket*>(i->i_fs_info.bytes);
    memset(s, 0, sizeof *s);
    s->sstate = SS_UNCONNECTED;
    s->inode = i;
    init_waitqueue_head(&s->wait);
    sockets_in_use++;
    return s;
}

void sock_release(socket* s) {
    if (const socket_ops* ops = s->ops) {
        ops->release(s);
        // Cleared so that a second pass through here does not release the family's part again.
        s->ops = nullptr;
    }
    if (s->async_list) printk("<3>sock_release: fasync list not empty!\n");
    sockets_in_use--;
    // A socket that never got a file still owns its inode reference, and dropping it may free the
    // socket too, so s must not be touched after iput. With a file, the inode goes when the file's
    // dentry does.
    if (!s->file) {
        iput(s->inode);
        return;
    }
    s->file = nullptr;
}

int sock_register(const socket_family* family) {
    if (family->family < 0 || family->family >= NPROTO) {
        printk("<2>protocol %d >= NPROTO(%d)\n", family->family, NPROTO);
        return -ENOBUFS;
    }
    local_bh_disable();
    int error = 0;
    // The first registration wins; a second one for the same number gets -EEXIST and changes
    // nothing.
    if (families[family->family])
        error = -EEXIST;
    else
        families[family->family] = family;
    local_bh_enable();
    return error;
}

int sock_unregister(int family) {
    if (family < 0 || family >= NPROTO) return -1;
    local_bh_disable();
    families[family] = nullptr;
    local_bh_enable();
    return 0;
}

// On success *result holds the new socket; on failure it is not written. A family that is not
// registered gets one chance to be loaded as a module.
int sock_create(int family, int type, int protocol, socket** result) {
    // The unsigned comparison also refuses negative numbers, which would index before the table.
    if (unsigned(family) >= unsigned(NPROTO)) return -EAFNOSUPPORT;
    if (unsigned(type) > unsigned(SOCK_PACKET)) return -EINVAL;
    if (family == AF_INET && type == SOCK_PACKET) {
        if (!obsolete_packet_warned) {
            obsolete_packet_warned = true;
            printk("<6>%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->command_name);
        }
        family = AF_PACKET;
    }
    if (!families[family]) {
        char name[16];
        snprintf(name, sizeof name, "net-pf-%d", family);
        // Family 10 asks for "net-pf-10". The outcome is judged by looking at the table again, not
        // by the call's result.
        request_module(name);
        if (!families[family]) return -EAFNOSUPPORT;
    }
    socket* s = sock_alloc();
    if (!s) {
        printk("<4>socket: no more sockets\n");
        return -ENFILE;
    }
    s->type = s16(type);
    int error = families[family]->create(s, protocol);
    if (error < 0) {
        // Works even if create failed before setting ops, since sock_release tests for that.
        sock_release(s);
        return error;
    }
    *result = s;
    return 0;
}

// Ties a socket to a new descriptor. The number, file and dentry are taken in turn, and a failure
// gives back those already taken; the socket itself stays with the caller, who must still release
// it.
int sock_map_fd(socket* s) {
    int fd = get_unused_fd();
    if (fd < 0) return fd;
    file* f = get_empty_filp();
    if (!f) {
        put_reserved_fd(unsigned(fd));
        return -ENFILE;
    }
    char text[32];
    snprintf(text, sizeof text, "[%lu]", (unsigned long)s->inode->i_ino);
    // The inode number, in brackets, is the name and also serves as its hash.
    hashed_name name = {reinterpret_cast<const u8*>(text), u32(strlen(text)), s->inode->i_ino};
    dentry* d = d_alloc(sock_mnt->mnt_sb->sb_root, &name);
    if (!d) {
        put_filp(f);
        put_reserved_fd(unsigned(fd));
        return -ENOMEM;
    }
    d->d_ops = &pseudo_fs_dentry_operations;
    d_add(d, s->inode);
    f->f_mount = mount_get(sock_mnt);
    f->f_dentry = d;
    f->f_ops = &socket_file_ops;
    f->f_mode = FMODE_READ | FMODE_WRITE;
    f->f_flags = O_RDWR;
    f->f_pos = 0;
    f->f_version = 0;
    s->file = f;
    // Comes last, because from here on another thread can use the descriptor and must find the
    // file complete.
    fd_install(unsigned(fd), f);
    return fd;
}

// Hands the descriptor's file reference to the caller with the socket: sockfd_put drops it.
socket* sockfd_lookup(int fd, int* error) {
    // Drops the file reference on the early returns below; hand_over turns that off once the
    // lookup has succeeded.
    file_ref ref{unsigned(fd)};
    file* f = ref.f;
    if (!f) {
        *error = -EBADF;
        return nullptr;
    }
    socket* s = file_is_socket(f) ? socki_lookup(f->f_dentry->d_inode) : nullptr;
    if (!s) {
        *error = -ENOTSOCK;
        return nullptr;
    }
    if (s->file != f) {
        printk("<3>socki_lookup: socket file changed!\n");
        s->file = f;
    }
    ref.hand_over();
    return s;
}

void sockfd_put(socket* s) { fput(s->file); }

// Answers a read that starts at offset. "sockets: used 5" with its newline has 16 characters, so
// offset 10 sets *start ten bytes in and returns 6, or length if that is smaller. An offset at or
// past the end returns 0.
int sock_used_info(char* buffer, char** start, off_t offset, int length) {
    int used = sockets_in_use < 0 ? 0 : sockets_in_use;
    int len = snprintf(buffer, 64, "sockets: used %d\n", used);
    if (offset >= len) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    len -= int(offset);
    return len > length ? length : len;
}

// Also called by the in-kernel tests, which run before the boot set-up: a second call finds
// the mount made.
int sockfs_boot_init() {
    if (sock_mnt) return 0;
    int error = register_filesystem(&sockfs_fs_type);
    if (error) return error;
    vfsmount* mnt = kern_mount(&sockfs_fs_type);
    if (IS_ERR(mnt)) {
        // Undone so that a later call can register the type and try again.
        unregister_filesystem(&sockfs_fs_type);
        return int(PTR_ERR(mnt));
    }
    sock_mnt = mnt;
    return 0;
}

void __init socket_layer_init() {
    printk("<6>Tavek NET4.0 for Tavek 2.4\n");
    // Wipes the table, so families have to register after this call.
    for (auto& slot : families) slot = nullptr;
    // The caches and the mount come before the later steps, because making a socket needs them:
    // sk_alloc returns null without its cache, and sock_alloc reads sock_mnt.
    sk_boot_init();
    skb_boot_init();
    net_core_sysctl_init();
    if (int error = sockfs_boot_init()) printk("<2>sockfs: cannot mount (%d)\n", error);
    rtnetlink_init();
    netfilter_boot_init();
}

}  // extern "C"
