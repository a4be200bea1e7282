// The version-2 operations: one synchronous call each, through the procedures of nfs2xdr.cpp.
#include <tavek/nfs_xdr.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/attr.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Implements the version-2 side of the nfs_version_ops table. Most operations pack their arguments
// into a structure on the stack, point the result at the caller's buffers and pass both to call,
// which waits for the reply, so the stack data lives long enough. Operations that take attributes
// clear their valid field before the call, so old contents are not mistaken for a reply. The
// delayed unlink pair differs: setup only fills in a message with heap arguments, and done
// releases them after the message has been used.
enum : u32 {
    NFSPROC_GETATTR = 1, NFSPROC_SETATTR = 2, NFSPROC_LOOKUP = 4, NFSPROC_READLINK = 5,
    NFSPROC_READ = 6, NFSPROC_WRITE = 8, NFSPROC_CREATE = 9, NFSPROC_REMOVE = 10,
    NFSPROC_RENAME = 11, NFSPROC_LINK = 12, NFSPROC_SYMLINK = 13, NFSPROC_MKDIR = 14,
    NFSPROC_RMDIR = 15, NFSPROC_READDIR = 16, NFSPROC_STATFS = 17,
};

// Read, write and readdir pass a credential, and only read and write pass flags; the other
// operations use the defaults.
int call(rpc_clnt* clnt, u32 proc, void* arg, void* res, rpc_cred* cred = nullptr, int flags = 0) {
    rpc_message msg = {proc, arg, res, cred};
    return rpc_call_sync(clnt, &msg, flags);
}

// For the debug lines: the name as text, cut to what fits.
struct name_text {
    char text[NFS_MAXNAMLEN + 1];
    // The length decides how much is copied, so the source need not end in a zero byte. Used as a
    // temporary in a debug call, the text lives until that whole statement is finished.
    explicit name_text(const hashed_name* n) {
        u32 len = n->len < NFS_MAXNAMLEN ? n->len : NFS_MAXNAMLEN;
        memcpy(text, n->name, len);
        text[len] = 0;
    }
};

int nfs_proc_get_root(nfs_server_info* server, nfs_handle* fh, nfs_attributes* fattr) {
    nfs_dprintk(NFSDBG_PROC, "NFS call  getroot\n");
    fattr->valid = 0;
    // No handle is obtained here: fh is the argument, and the reply gives the attributes of the
    // root it names.
    int status = call(server->client, NFSPROC_GETATTR, fh, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply getroot\n");
    return status;
}

int nfs_proc_getattr(inode* i, nfs_attributes* fattr) {
    nfs_dprintk(NFSDBG_PROC, "NFS call  getattr\n");
    fattr->valid = 0;
    int status = call(NFS_CLIENT(i), NFSPROC_GETATTR, NFS_FH(i), fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply getattr\n");
    return status;
}

int nfs_proc_setattr(inode* i, nfs_attributes* fattr, inode_attr_change* change) {
    nfs_sattrargs arg = {NFS_FH(i), change};
    nfs_dprintk(NFSDBG_PROC, "NFS call  setattr\n");
    fattr->valid = 0;
    int status = call(NFS_CLIENT(i), NFSPROC_SETATTR, &arg, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply setattr\n");
    return status;
}

int nfs_proc_lookup(inode* dir, hashed_name* name, nfs_handle* fh, nfs_attributes* fattr) {
    nfs_diropargs arg = {NFS_FH(dir), name->name, name->len};
    // The result holds only pointers, so the handle and attributes land directly in the caller's
    // objects.
    nfs_diropok res = {fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  lookup %s\n", name_text(name).text);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFSPROC_LOOKUP, &arg, &res);
    nfs_dprintk(NFSDBG_PROC, "NFS reply lookup: %d\n", status);
    return status;
}

int nfs_proc_readlink(inode* i, page* p) {
    page* pages[1] = {p};
    // The link text is received into the page, which is why the call has no result structure.
    nfs_readlinkargs arg = {NFS_FH(i), PAGE_SIZE, pages};
    nfs_dprintk(NFSDBG_PROC, "NFS call  readlink\n");
    int status = call(NFS_CLIENT(i), NFSPROC_READLINK, &arg, nullptr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply readlink: %d\n", status);
    return status;
}

int nfs_proc_read(inode* i, rpc_cred* cred, nfs_attributes* fattr, int flags, unsigned base,
                  unsigned count, page* p, int* eof) {
    // Widening the index before the multiplication keeps offsets beyond 4 GB intact. With
    // 4096-byte pages, index 3 and base 512 give 12800.
    u64 offset = u64(p->index) * PAGE_SIZE + base;
    page* pages[1] = {p};
    nfs_read_args arg = {NFS_FH(i), offset, count, base, pages};
    // eof starts at 0 and is copied out even after a failure, so the caller then reads 0 unless a
    // reply set it.
    nfs_read_result res = {fattr, count, 0};
    nfs_dprintk(NFSDBG_PROC, "NFS call  read %d @ %Ld\n", int(count), (long long)offset);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(i), NFSPROC_READ, &arg, &res, cred, flags);
    nfs_dprintk(NFSDBG_PROC, "NFS reply read: %d\n", status);
    *eof = int(res.eof);
    return status;
}

int nfs_proc_write(inode* i, rpc_cred* cred, nfs_attributes* fattr, int how, unsigned base,
                   unsigned count, page* p, nfs_write_verifier* verf) {
    u64 offset = u64(p->index) * PAGE_SIZE + base;
    page* pages[1] = {p};
    // Version 2 has no COMMIT, so the write is marked as stable whatever the caller put in how.
    nfs_write_args arg = {NFS_FH(i), offset, count, NFS_FILE_SYNC, base, pages};
    nfs_write_result res = {fattr, verf, count};
    // Swap writes may draw on the memory reserve and go out with root credentials; how has no
    // other effect here.
    int flags = (how & NFS_RW_SWAP) ? (rpc_task::memory_reserve | rpc_task::root_credentials) : 0;
    nfs_dprintk(NFSDBG_PROC, "NFS call  write %d @ %Ld\n", int(count), (long long)offset);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(i), NFSPROC_WRITE, &arg, &res, cred, flags);
    // Set even when the call failed, so callers must look at the return value before the verifier.
    verf->committed = NFS_FILE_SYNC;
    nfs_dprintk(NFSDBG_PROC, "NFS reply write: %d\n", status);
    // A version-2 write reply carries no byte count, so success reports the full request: 1024
    // bytes asked for return 1024.
    return status < 0 ? status : int(count);
}

int nfs_proc_create(inode* dir, hashed_name* name, inode_attr_change* change, int,
                    nfs_handle* fh, nfs_attributes* fattr) {
    // The mode and other initial attributes come from change; the unnamed int argument is ignored.
    nfs_createargs arg = {NFS_FH(dir), name->name, name->len, change};
    nfs_diropok res = {fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  create %s\n", name_text(name).text);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFSPROC_CREATE, &arg, &res);
    nfs_dprintk(NFSDBG_PROC, "NFS reply create: %d\n", status);
    return status;
}

// Version 2 has no MKNOD: CREATE carries a device number in the size, and a FIFO as a
// character device of the impossible number all-ones.
int nfs_proc_mknod(inode* dir, hashed_name* name, inode_attr_change* change, dev_t rdev,
                   nfs_handle* fh, nfs_attributes* fattr) {
    nfs_createargs arg = {NFS_FH(dir), name->name, name->len, change};
    nfs_diropok res = {fh, fattr};
    // The original mode is kept because the FIFO path overwrites it in the caller's structure and
    // may need it again.
    u16 mode = change->ac_mode;
    u32 type = mode & S_IFMT;
    if (type == S_IFIFO) {
        // Only the type bits change: octal 010644 becomes 020644. Clearing CHG_SIZE keeps a real
        // size from being sent as a device number.
        change->ac_mode = u16((mode & ~S_IFMT) | S_IFCHR);
        change->ac_valid &= ~CHG_SIZE;
    } else if (type == S_IFCHR || type == S_IFBLK) {
        change->ac_valid |= CHG_SIZE;
        // Going through u32 makes the widening unsigned, so a device number with its top bit set
        // does not become a negative size.
        change->ac_size = s64(u32(rdev));
    }
    nfs_dprintk(NFSDBG_PROC, "NFS call  mknod %s\n", name_text(name).text);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFSPROC_CREATE, &arg, &res);
    // A server that refuses the disguised FIFO gets one more try with the true mode. arg points to
    // change, so restoring ac_mode there is enough. If the first try succeeds, change keeps the
    // character device type on return.
    if (status == -EINVAL && type == S_IFIFO) {
        change->ac_mode = mode;
        fattr->valid = 0;
        status = call(NFS_CLIENT(dir), NFSPROC_CREATE, &arg, &res);
    }
    nfs_dprintk(NFSDBG_PROC, "NFS reply mknod: %d\n", status);
    return status;
}

int nfs_proc_remove(inode* dir, hashed_name* name) {
    nfs_diropargs arg = {NFS_FH(dir), name->name, name->len};
    nfs_dprintk(NFSDBG_PROC, "NFS call  remove %s\n", name_text(name).text);
    int status = call(NFS_CLIENT(dir), NFSPROC_REMOVE, &arg, nullptr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply remove: %d\n", status);
    return status;
}

int nfs_proc_unlink_setup(rpc_message* msg, dentry* dir, hashed_name* name) {
    // The arguments are on the heap because the message is sent after this function returns. On
    // failure msg is left untouched.
    auto* arg = static_cast<nfs_diropargs*>(kmalloc(sizeof(nfs_diropargs), gfp_kernel));
    if (!arg) return -ENOMEM;
    arg->handle = NFS_FH(dir->d_inode);
    // Only the pointer is stored, so the name's bytes must stay in place until the call is over.
    arg->name = name->name;
    arg->len = name->len;
    msg->procedure = NFSPROC_REMOVE;
    msg->argument = arg;
    return 0;
}

void nfs_proc_unlink_done(dentry* dir, rpc_message* msg) {
    // A null argument means that setup did not complete or that done has already run, so a
    // repeated call does nothing.
    if (!msg->argument) return;
    // The removal changes the directory, so its cached attributes must be fetched again.
    nfs_attr_expire(dir->d_inode);
    kfree(msg->argument);
    msg->argument = nullptr;
}

int nfs_proc_rename(inode* old_dir, hashed_name* old_name, inode* new_dir, hashed_name* new_name) {
    nfs_renameargs arg = {NFS_FH(old_dir), old_name->name, old_name->len,
                          NFS_FH(new_dir), new_name->name, new_name->len};
    nfs_dprintk(NFSDBG_PROC, "NFS call  rename %s -> %s\n", name_text(old_name).text,
                name_text(new_name).text);
    // The call goes through the old directory's client; the new directory contributes only its
    // handle and name, so both must be on the same server.
    int status = call(NFS_CLIENT(old_dir), NFSPROC_RENAME, &arg, nullptr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply rename: %d\n", status);
    return status;
}

int nfs_proc_link(inode* i, inode* dir, hashed_name* name) {
    nfs_linkargs arg = {NFS_FH(i), NFS_FH(dir), name->name, name->len};
    nfs_dprintk(NFSDBG_PROC, "NFS call  link %s\n", name_text(name).text);
    int status = call(NFS_CLIENT(i), NFSPROC_LINK, &arg, nullptr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply link: %d\n", status);
    return status;
}

int nfs_proc_symlink(inode* dir, hashed_name* name, hashed_name* target, inode_attr_change* change,
                     nfs_handle*, nfs_attributes* fattr) {
    nfs_symlinkargs arg = {NFS_FH(dir), name->name, name->len, target->name, target->len, change};
    nfs_dprintk(NFSDBG_PROC, "NFS call  symlink %s -> %s\n", name_text(name).text,
                name_text(target).text);
    fattr->valid = 0;
    // The version-2 reply holds a status alone. The handle parameter is therefore unused and fattr
    // stays invalid even on success, leaving the caller to look the link up.
    int status = call(NFS_CLIENT(dir), NFSPROC_SYMLINK, &arg, nullptr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply symlink: %d\n", status);
    return status;
}

int nfs_proc_mkdir(inode* dir, hashed_name* name, inode_attr_change* change, nfs_handle* fh,
                   nfs_attributes* fattr) {
    // MKDIR takes the same arguments and gives the same result as CREATE; only the procedure
    // number differs.
    nfs_createargs arg = {NFS_FH(dir), name->name, name->len, change};
    nfs_diropok res = {fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  mkdir %s\n", name_text(name).text);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFSPROC_MKDIR, &arg, &res);
    nfs_dprintk(NFSDBG_PROC, "NFS reply mkdir: %d\n", status);
    return status;
}

int nfs_proc_rmdir(inode* dir, hashed_name* name) {
    nfs_diropargs arg = {NFS_FH(dir), name->name, name->len};
    nfs_dprintk(NFSDBG_PROC, "NFS call  rmdir %s\n", name_text(name).text);
    int status = call(NFS_CLIENT(dir), NFSPROC_RMDIR, &arg, nullptr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply rmdir: %d\n", status);
    return status;
}

int nfs_proc_readdir(inode* dir, rpc_cred* cred, u64 cookie, page* p, unsigned count, int) {
    page* pages[1] = {p};
    // Version-2 cookies are 32 bits wide, so the upper half of the caller's cookie is dropped. The
    // entries arrive in the page, to be stepped through with nfs_decode_dirent.
    nfs_readdirargs arg = {NFS_FH(dir), u32(cookie), count, pages};
    nfs_dprintk(NFSDBG_PROC, "NFS call  readdir %d\n", int(u32(cookie)));
    int status = call(NFS_CLIENT(dir), NFSPROC_READDIR, &arg, nullptr, cred);
    nfs_dprintk(NFSDBG_PROC, "NFS reply readdir: %d\n", status);
    return status;
}

int nfs_proc_statfs(nfs_server_info* server, nfs_handle* fh, nfs_fs_limits* info) {
    // Cleared first so that fields the reply does not fill in read as zero.
    memset(info, 0, sizeof *info);
    nfs_dprintk(NFSDBG_PROC, "NFS call  statfs\n");
    int status = call(server->client, NFSPROC_STATFS, fh, info);
    nfs_dprintk(NFSDBG_PROC, "NFS reply statfs: %d\n", status);
    return status;
}

// An entry of a READDIR page that the reply decoder has checked and terminated.
u32* nfs_decode_dirent(u32* p, nfs_dir_entry* entry, int) {
    // A zero first word means no further entry in this page, and the word after it is the end
    // flag. If that is zero too, -EAGAIN asks for the next page; otherwise the directory is
    // finished.
    if (!*p) {
        if (!p[1]) return ERR_PTR<u32>(-EAGAIN);
        entry->eof = 1;
        return ERR_PTR<u32>(-int(NFS_ERR_BADCOOKIE));
    }
    entry->ino = be32_to_cpu(p[1]);
    entry->len = be32_to_cpu(p[2]);
    entry->name = reinterpret_cast<const char*>(p + 3);
    // Names are padded to whole words: a 5-byte name fills two, so p moves 5 words and lands on
    // the cookie.
    p += 3 + XDR_QUADLEN(entry->len);
    entry->prev_cookie = entry->cookie;
    entry->cookie = be32_to_cpu(*p++);
    // Looks ahead without advancing: this is the last entry if no other follows and the end flag
    // is set. The returned pointer is where the next decode starts.
    entry->eof = !p[0] && p[1];
    return p;
}

}  // namespace

// Version 2 has no ACCESS or COMMIT procedure, so those two entries are null and must be tested
// before use.
extern "C" const nfs_version_ops nfs_v2_ops = {
    .version = 2,
    .getroot = nfs_proc_get_root,
    .getattr = nfs_proc_getattr,
    .setattr = nfs_proc_setattr,
    .lookup = nfs_proc_lookup,
    .access = nullptr,
    .readlink = nfs_proc_readlink,
    .read = nfs_proc_read,
    .write = nfs_proc_write,
    .commit = nullptr,
    .create = nfs_proc_create,
    .remove = nfs_proc_remove,
    .unlink_setup = nfs_proc_unlink_setup,
    .unlink_done = nfs_proc_unlink_done,
    .rename = nfs_proc_rename,
    .link = nfs_proc_link,
    .symlink = nfs_proc_symlink,
    .mkdir = nfs_proc_mkdir,
    .rmdir = nfs_proc_rmdir,
    .readdir = nfs_proc_readdir,
    .mknod = nfs_proc_mknod,
    .statfs = nfs_proc_statfs,
    .decode_dirent = nfs_decode_dirent,
};
