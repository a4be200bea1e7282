// Test fixture: a file server's hook for the lock manager, so that the host can take, test,
// wait for and share locks on the guest's own files. A handle names a file of /tmp/lockd: its
// bytes up to the first zero are the file's name. Any other handle is stale.
#include <tavek/module.h>
#include <tavek/lockd.h>
#include <tavek/svc.h>
#include <tavek/file_table.h>
#include <tavek/fcntl.h>
#include <tavek/string.h>
#include <tavek/kernel.h>

namespace {

constexpr char folder[] = "/tmp/lockd/";
constexpr unsigned NAME_MAX_LEN = 31;
bool name_char(u8 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The path of the file a handle names, or false for a handle that names none: no slashes,
// dots or other bytes a path would read as more than one name.
bool handle_path(const nfs_handle* fh, char* path) {
    unsigned n = 0;
    unsigned size = fh->size <= NFS_MAXFHSIZE ? fh->size : NFS_MAXFHSIZE;
    while (n < size && fh->data[n]) {
        if (n == NAME_MAX_LEN || !name_char(fh->data[n])) return false;
        n++;
    }
    if (!n) return false;
    for (unsigned i = n; i < size; i++)
        if (fh->data[i]) return false;
    memcpy(path, folder, sizeof folder - 1);
    memcpy(path + sizeof folder - 1, fh->data, n);
    path[sizeof folder - 1 + n] = 0;
    return true;
}

void nothing() {}

// The lock manager keeps one host per client handle and only compares them: the peer's
// address stands for its client, the same across loads of the module. No address, no client.
void* getclient(const void* peer) {
    return reinterpret_cast<void*>(uintptr_t(ntohl(static_cast<const svc_peer*>(peer)->addr)));
}

// 0 and the open file in out, or 1 for a stale handle. The lock manager keeps its own file
// record; the file itself stays open behind it until fclose, and holds the module.
u32 open_file(svc_request*, nfs_handle* fh, file* out) {
    char path[sizeof folder + NAME_MAX_LEN];
    if (!handle_path(fh, path)) return 1;
    if (!try_inc_mod_count(&__this_module)) return 1;
    // A link is not followed: it could name a file outside the folder.
    file* f = filp_open(path, O_RDWR | O_NOFOLLOW, 0);
    if (IS_ERR(f)) {
        module_ref_drop(&__this_module);
        return 1;
    }
    // The lock manager cleared the record; only what locking reads is copied.
    out->f_dentry = f->f_dentry;
    out->f_mount = f->f_mount;
    out->f_ops = f->f_ops;
    out->f_count = 1;
    out->f_flags = f->f_flags;
    out->f_mode = f->f_mode;
    out->f_uid = f->f_uid;
    out->f_gid = f->f_gid;
    out->f_private = f;
    return 0;
}

void close_file(file* copy) {
    if (file* f = static_cast<file*>(copy->f_private)) fput(f);
    copy->f_private = nullptr;
    module_ref_drop(&__this_module);
}

nlmsvc_binding hook = {nothing, nothing, getclient, open_file, close_file, nothing};

}  // namespace

extern "C" {

int init_module() {
    if (nlmsvc_ops) {
        printk("<4>lockd_files: the lock manager has a file server already\n");
        return -EBUSY;
    }
    nlmsvc_ops = &hook;
    printk("<6>lockd_files: serving %s\n", folder);
    return 0;
}

void cleanup_module() {
    if (nlmsvc_ops == &hook) nlmsvc_ops = nullptr;
    printk("<6>lockd_files: unloaded\n");
}
}
