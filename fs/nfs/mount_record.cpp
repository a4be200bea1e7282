// The mount program's record: older layouts read as the current one, and the fields that
// would make the kernel copy or send past its own records refused.
#include <tavek/nfs_fs.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

extern "C" int nfs_mount_record_take(const nfs_mount_record* data, nfs_mount_record* out,
                                     nfs_handle* root) {
    memcpy(out, data, sizeof *out);
    memset(root, 0, sizeof *root);
    if (out->version != NFS_MOUNT_VERSION)
        printk("nfs warning: mount version %s than kernel\n",
               out->version < NFS_MOUNT_VERSION ? "older" : "newer");
    if (out->version < 2) out->namlen = 0;
    if (out->version < 3) out->bsize = 0;
    if (out->version < 4) {
        out->flags &= ~NFS_MOUNT_VER3;
        root->size = NFS2_FHSIZE;
        memcpy(root->data, out->old_root, NFS2_FHSIZE);
    } else {
        // The length comes from user space; the handle has room for 64 bytes, a version-2
        // handle for 32.
        u32 limit = (out->flags & NFS_MOUNT_VER3) ? NFS_MAXFHSIZE : NFS2_FHSIZE;
        if (out->root.size > limit) {
            printk("NFS: mount program passed a root handle of %u bytes\n", unsigned(out->root.size));
            return -EINVAL;
        }
        root->size = out->root.size;
        memcpy(root->data, out->root.data, root->size);
    }
    u32 address = out->addr.addr;
    if (!address) {
        printk("NFS: mount program didn't pass remote address!\n");
        return -EINVAL;
    }
    return 0;
}

extern "C" char* nfs_mount_hostname(const nfs_mount_record* data) {
    // Said to end in a NUL, but it comes from user space: at most the field, and terminated.
    size_t len = strnlen(data->hostname, NFS_MOUNT_HOSTNAME_LEN);
    auto* name = static_cast<char*>(kmalloc(len + 1, gfp_kernel));
    if (!name) return nullptr;
    memcpy(name, data->hostname, len);
    name[len] = 0;
    return name;
}
