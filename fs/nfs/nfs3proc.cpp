// The version-3 operations: the calls of nfs3xdr.cpp behind the JUKEBOX retry, with the
// attributes that replies carry for directories taken into the directory's inode.
#include <tavek/nfs_xdr.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/attr.h>
#include <tavek/file_table.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Carries out NFS version 3 operations as synchronous remote calls. An operation fills an argument
// block on its stack, clears the valid bits of the attribute blocks it expects back, and goes
// through call to nfs3_call_retry, which sends the message again while the server answers JUKEBOX.
// The decoders in nfs3xdr.cpp set valid bits for what did arrive, and refresh_if_valid passes such
// attributes on to the inode, often after a failed call too. Unlink works differently: its setup
// fills a message that is sent elsewhere, and its done step must follow to free the record.
enum : u32 {
    NFS3PROC_GETATTR = 1, NFS3PROC_SETATTR = 2, NFS3PROC_LOOKUP = 3, NFS3PROC_ACCESS = 4,
    NFS3PROC_READLINK = 5, NFS3PROC_READ = 6, NFS3PROC_WRITE = 7, NFS3PROC_CREATE = 8,
    NFS3PROC_MKDIR = 9, NFS3PROC_SYMLINK = 10, NFS3PROC_MKNOD = 11, NFS3PROC_REMOVE = 12,
    NFS3PROC_RMDIR = 13, NFS3PROC_RENAME = 14, NFS3PROC_LINK = 15, NFS3PROC_READDIR = 16,
    NFS3PROC_READDIRPLUS = 17, NFS3PROC_FSSTAT = 18, NFS3PROC_FSINFO = 19,
};

// The rights a permission check asks for.
enum : int { want_exec = 1, want_write = 2, want_read = 4 };

// Five seconds between the tries of a file the server is still fetching.
constexpr long jukebox_retry_ticks = 5 * HZ;
// NFS3ERR_NOTSUPP as nfs_stat_to_errno gives it.
constexpr int nfs3_err_notsupp = EOPNOTSUPP;

// The message can live on the stack, as can the blocks behind arg and res, because nfs3_call_retry
// does not return before its last try is over. The decoders of READ and WRITE return a byte count,
// so a result above zero is not an error.
int call(rpc_clnt* clnt, u32 proc, void* arg, void* res, rpc_cred* cred = nullptr, int flags = 0) {
    rpc_message msg = {proc, arg, res, cred};
    return nfs3_call_retry(clnt, &msg, flags);
}

// For the debug lines: the name as text, cut to what fits.
struct name_text {
    // One byte more than the longest name kept, for the closing nul.
    char text[NFS_MAXNAMLEN + 1];
    // The name comes with a length and need not end in a nul, so the copy adds one. A temporary
    // made in a debug argument lives until the end of that full expression, long enough for its
    // text to be printed.
    explicit name_text(const hashed_name* n) {
        u32 len = n->len < NFS_MAXNAMLEN ? n->len : NFS_MAXNAMLEN;
        memcpy(text, n->name, len);
        text[len] = 0;
    }
};

// Callers clear valid and leave the other fields uninitialised, so without NFS_ATTR_FATTR the
// block holds stack garbage that must not reach the inode. The result of the refresh is dropped,
// which leaves the status of the call as the caller's answer.
void refresh_if_valid(inode* i, nfs_attributes* fattr) {
    if (fattr->valid & NFS_ATTR_FATTR) nfs_refresh_inode(i, fattr);
}

// Needs no inode: the RPC client comes from the server record and the handle from the caller.
int nfs3_proc_get_root(nfs_server_info* server, nfs_handle* fh, nfs_attributes* fattr) {
    nfs_dprintk(NFSDBG_PROC, "NFS call  getroot\n");
    fattr->valid = 0;
    int status = call(server->client, NFS3PROC_GETATTR, fh, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply getroot\n");
    return status;
}

// The attributes go to the caller alone; the inode is not refreshed here.
int nfs3_proc_getattr(inode* i, nfs_attributes* fattr) {
    nfs_dprintk(NFSDBG_PROC, "NFS call  getattr\n");
    fattr->valid = 0;
    int status = call(NFS_CLIENT(i), NFS3PROC_GETATTR, NFS_FH(i), fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply getattr\n");
    return status;
}

// The two zeros switch the guard off, so the server applies the change without comparing a ctime
// first. encode_sattr sends values just for the fields marked in change->ac_valid.
int nfs3_proc_setattr(inode* i, nfs_attributes* fattr, inode_attr_change* change) {
    nfs3_sattrargs arg = {NFS_FH(i), change, 0, 0};
    nfs_dprintk(NFSDBG_PROC, "NFS call  setattr\n");
    fattr->valid = 0;
    // A SETATTR reply carries attributes on failure as well, so fattr->valid can have bits set
    // beside a negative status.
    int status = call(NFS_CLIENT(i), NFS3PROC_SETATTR, &arg, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply setattr\n");
    return status;
}

// A return of 0 promises attributes in fattr: when the reply brought a handle without them, a
// GETATTR on that handle fetches them, and its failure becomes the result. Unlike remove or
// rename, a failed lookup does not refresh the directory inode.
int nfs3_proc_lookup(inode* dir, hashed_name* name, nfs_handle* fh, nfs_attributes* fattr) {
    nfs_attributes dir_attr;
    nfs_diropargs arg = {NFS_FH(dir), name->name, name->len};
    nfs3_diropres res = {&dir_attr, fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  lookup %s\n", name_text(name).text);
    dir_attr.valid = 0;
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFS3PROC_LOOKUP, &arg, &res);
    if (status >= 0 && !(fattr->valid & NFS_ATTR_FATTR))
        status = call(NFS_CLIENT(dir), NFS3PROC_GETATTR, fh, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply lookup: %d\n", status);
    if (status < 0) return status;
    // Whatever nfs_refresh_inode returns becomes the result of the lookup, even though fh and
    // fattr are already filled.
    if (dir_attr.valid & NFS_ATTR_FATTR) return nfs_refresh_inode(dir, &dir_attr);
    return 0;
}

// Translates mode into NFS3 access bits and demands all of them. For want_write on a file MODIFY
// and EXTEND are asked; a server granting MODIFY alone leaves the masked answer unequal to the
// question, and the result is -EACCES.
int nfs3_proc_access(inode* i, int mode, int use_real_ids) {
    nfs_attributes fattr;
    nfs3_accessargs arg = {NFS_FH(i), 0};
    nfs3_accessres res = {&fattr, 0};
    if (mode & want_read) arg.access |= NFS3_ACCESS_READ;
    if (S_ISDIR(i->i_mode)) {
        // Taking names out of a directory needs a right of its own, DELETE, which is not asked for
        // on a file. Execute on a directory means searching it, hence LOOKUP below and not
        // EXECUTE.
        if (mode & want_write) arg.access |= NFS3_ACCESS_MODIFY | NFS3_ACCESS_EXTEND | NFS3_ACCESS_DELETE;
        if (mode & want_exec) arg.access |= NFS3_ACCESS_LOOKUP;
    } else {
        if (mode & want_write) arg.access |= NFS3_ACCESS_MODIFY | NFS3_ACCESS_EXTEND;
        if (mode & want_exec) arg.access |= NFS3_ACCESS_EXECUTE;
    }
    nfs_dprintk(NFSDBG_PROC, "NFS call  access\n");
    fattr.valid = 0;
    int status = call(NFS_CLIENT(i), NFS3PROC_ACCESS, &arg, &res, nullptr,
                      use_real_ids ? rpc_task::use_real_identity : 0);
    // Attributes can come with an error reply too, so they are taken in before status is looked
    // at.
    refresh_if_valid(i, &fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply access\n");
    if (status) return status;
    return (res.access & arg.access) != arg.access ? -EACCES : 0;
}

// On success the page holds a big-endian length word, the target and a nul, as
// nfs3_xdr_dec_readlinkres leaves them.
int nfs3_proc_readlink(inode* i, page* p) {
    nfs_attributes fattr;
    page* pages[1] = {p};
    nfs_readlinkargs arg = {NFS_FH(i), PAGE_SIZE, pages};
    nfs_dprintk(NFSDBG_PROC, "NFS call  readlink\n");
    fattr.valid = 0;
    int status = call(NFS_CLIENT(i), NFS3PROC_READLINK, &arg, &fattr);
    refresh_if_valid(i, &fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply readlink: %d\n", status);
    return status;
}

// Reads into one page, where base is both the offset in the page and part of the offset in the
// file: with 4096-byte pages, index 3 and base 512 give 12800. The result is the byte count, which
// may be short, or a negative error. *eof is written in either case and has a meaning just when
// the result is not negative.
int nfs3_proc_read(inode* i, rpc_cred* cred, nfs_attributes* fattr, int flags, unsigned base,
                   unsigned count, page* p, int* eof) {
    // Widened before the multiplication, or large files would wrap the offset where a long has 32
    // bits.
    u64 offset = u64(p->index) * PAGE_SIZE + base;
    page* pages[1] = {p};
    nfs_read_args arg = {NFS_FH(i), offset, count, base, pages};
    // count goes in as the limit to which the decoder holds the server's answer.
    nfs_read_result res = {fattr, count, 0};
    nfs_dprintk(NFSDBG_PROC, "NFS call  read %d @ %Ld\n", int(count), (long long)offset);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(i), NFS3PROC_READ, &arg, &res, cred, flags);
    nfs_dprintk(NFSDBG_PROC, "NFS reply read: %d\n", status);
    *eof = int(res.eof);
    return status;
}

// Without NFS_RW_SYNC the write is UNSTABLE: the server may answer before the data is on stable
// storage. verf receives the level it reached and the server's write verifier.
int nfs3_proc_write(inode* i, rpc_cred* cred, nfs_attributes* fattr, int how, unsigned base,
                    unsigned count, page* p, nfs_write_verifier* verf) {
    u64 offset = u64(p->index) * PAGE_SIZE + base;
    page* pages[1] = {p};
    nfs_write_args arg = {NFS_FH(i), offset, count, (how & NFS_RW_SYNC) ? NFS_FILE_SYNC : NFS_UNSTABLE,
                          base, pages};
    nfs_write_result res = {fattr, verf, 0};
    // Writing to swap is how memory gets freed, so the call itself draws on the reserve.
    int flags = (how & NFS_RW_SWAP) ? (rpc_task::memory_reserve | rpc_task::root_credentials) : 0;
    nfs_dprintk(NFSDBG_PROC, "NFS call  write %d @ %Ld\n", int(count), (long long)offset);
    fattr->valid = 0;
    int status = call(NFS_CLIENT(i), NFS3PROC_WRITE, &arg, &res, cred, flags);
    nfs_dprintk(NFSDBG_PROC, "NFS reply write: %d\n", status);
    if (status < 0) return status;
    // A server cannot have taken more than it was sent.
    return res.count > count ? int(count) : int(res.count);
}

// With O_EXCL the first try is EXCLUSIVE, and each "not supported" answer steps down, to GUARDED
// and then to UNCHECKED; without it a single UNCHECKED create is made. The last two send the
// attributes along and return at once, possibly with an empty handle and fattr->valid at 0.
// EXCLUSIVE needs a second call for the attributes, and if that fails its error is returned
// although the file was made.
int nfs3_proc_create(inode* dir, hashed_name* name, inode_attr_change* change, int flags,
                     nfs_handle* fh, nfs_attributes* fattr) {
    nfs_attributes dir_attr;
    nfs3_createargs arg = {NFS_FH(dir), name->name, name->len, change, NFS3_CREATE_UNCHECKED, {0, 0}};
    nfs3_diropres res = {&dir_attr, fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  create %s\n", name_text(name).text);
    if (flags & O_EXCL) {
        arg.createmode = NFS3_CREATE_EXCLUSIVE;
        // Tick count and process id tell one creator from another. They are set once, before the
        // loop, so that a JUKEBOX retry repeats the same verifier and the server can recognise a
        // create it has already done.
        arg.verifier[0] = cpu_to_be32(u32(jiffies));
        arg.verifier[1] = cpu_to_be32(u32(current->pid));
    }
    int status;
    for (;;) {
        // Cleared for each try, or bits set by a refused reply would pass for attributes of the
        // next one.
        dir_attr.valid = 0;
        fattr->valid = 0;
        status = call(NFS_CLIENT(dir), NFS3PROC_CREATE, &arg, &res);
        refresh_if_valid(dir, &dir_attr);
        // A server without exclusive creates may still keep others from making the name.
        if (status != -nfs3_err_notsupp || arg.createmode == NFS3_CREATE_UNCHECKED) break;
        arg.createmode = arg.createmode == NFS3_CREATE_EXCLUSIVE ? NFS3_CREATE_GUARDED : NFS3_CREATE_UNCHECKED;
    }
    nfs_dprintk(NFSDBG_PROC, "NFS reply create: %d\n", status);
    if (status) return status;
    if (arg.createmode != NFS3_CREATE_EXCLUSIVE) return 0;
    // A reply may leave the handle out; a SETATTR on none would fail a create that was made.
    if (!fh->size) {
        if ((status = nfs3_proc_lookup(dir, name, fh, fattr))) return status;
        // Another client may have put something else under the name since: the file made
        // here is gone, and the attributes must not be set on what took its place.
        if (!S_ISREG(fattr->mode)) {
            // The lookup has filled both blocks; clearing them keeps the caller from using another
            // object's handle as the new file's.
            memset(fh, 0, sizeof *fh);
            fattr->valid = 0;
            return -EEXIST;
        }
    }
    // The verifier took the place of the attributes: set them now.
    nfs_dprintk(NFSDBG_PROC, "NFS call  setattr (post-create)\n");
    nfs3_sattrargs sarg = {fh, change, 0, 0};
    fattr->valid = 0;
    // The handle in sarg names the new file; dir just supplies the RPC client.
    status = call(NFS_CLIENT(dir), NFS3PROC_SETATTR, &sarg, fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply setattr (post-create): %d\n", status);
    return status;
}

// The reply carries directory attributes on failure as well, so the refresh does not depend on
// status.
int nfs3_proc_remove(inode* dir, hashed_name* name) {
    nfs_attributes dir_attr;
    nfs_diropargs arg = {NFS_FH(dir), name->name, name->len};
    nfs_dprintk(NFSDBG_PROC, "NFS call  remove %s\n", name_text(name).text);
    dir_attr.valid = 0;
    int status = call(NFS_CLIENT(dir), NFS3PROC_REMOVE, &arg, &dir_attr);
    refresh_if_valid(dir, &dir_attr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply remove: %d\n", status);
    return status;
}

// Argument and reply space of one REMOVE in a single allocation. arg must stay the first member,
// because nfs3_proc_unlink_done casts msg->argument back to the record and frees it.
struct unlink_record {
    nfs_diropargs arg;
    nfs_attributes dir_attr;
};

// Fills msg and sends nothing. The handle and the name are kept as pointers, so the directory
// inode and the name bytes must outlive the call. On -ENOMEM msg is left as it was.
int nfs3_proc_unlink_setup(rpc_message* msg, dentry* dir, hashed_name* name) {
    auto* rec = static_cast<unlink_record*>(kmalloc(sizeof(unlink_record), gfp_kernel));
    if (!rec) return -ENOMEM;
    rec->arg.handle = NFS_FH(dir->d_inode);
    rec->arg.name = name->name;
    rec->arg.len = name->len;
    // The rest of the block is raw kmalloc memory; with valid at 0 the done step ignores it when
    // no attributes arrive.
    rec->dir_attr.valid = 0;
    msg->procedure = NFS3PROC_REMOVE;
    msg->argument = &rec->arg;
    msg->result = &rec->dir_attr;
    return 0;
}

// Must run once the message is finished with, or the record leaks. The refresh comes before kfree
// since the attributes lie inside the record. Clearing the pointers makes a second run return at
// the first test; a message that setup never filled must have a null argument for the same reason.
void nfs3_proc_unlink_done(dentry* dir, rpc_message* msg) {
    if (!msg->argument) return;
    auto* rec = reinterpret_cast<unlink_record*>(msg->argument);
    refresh_if_valid(dir->d_inode, &rec->dir_attr);
    kfree(rec);
    msg->argument = nullptr;
    msg->result = nullptr;
}

// One reply brings attributes for both directories, on failure too. When both are the same inode
// it is refreshed twice, with the source's block first.
int nfs3_proc_rename(inode* old_dir, hashed_name* old_name, inode* new_dir, hashed_name* new_name) {
    nfs_attributes old_attr, new_attr;
    nfs_renameargs arg = {NFS_FH(old_dir), old_name->name, old_name->len,
                          NFS_FH(new_dir), new_name->name, new_name->len};
    nfs3_renameres res = {&old_attr, &new_attr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  rename %s -> %s\n", name_text(old_name).text,
                name_text(new_name).text);
    old_attr.valid = 0;
    new_attr.valid = 0;
    int status = call(NFS_CLIENT(old_dir), NFS3PROC_RENAME, &arg, &res);
    refresh_if_valid(old_dir, &old_attr);
    refresh_if_valid(new_dir, &new_attr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply rename: %d\n", status);
    return status;
}

// The argument block takes the file's handle before the directory's, while the result block takes
// the directory's attributes first.
int nfs3_proc_link(inode* i, inode* dir, hashed_name* name) {
    nfs_attributes dir_attr, fattr;
    nfs_linkargs arg = {NFS_FH(i), NFS_FH(dir), name->name, name->len};
    nfs3_linkres res = {&dir_attr, &fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  link %s\n", name_text(name).text);
    dir_attr.valid = 0;
    fattr.valid = 0;
    int status = call(NFS_CLIENT(i), NFS3PROC_LINK, &arg, &res);
    refresh_if_valid(dir, &dir_attr);
    refresh_if_valid(i, &fattr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply link: %d\n", status);
    return status;
}

// The target is sent at its full length; name_text cuts just the debug copy. A status of 0 can
// come with an empty handle, when the server sent none, and fattr->valid is then 0.
int nfs3_proc_symlink(inode* dir, hashed_name* name, hashed_name* target, inode_attr_change* change,
                      nfs_handle* fh, nfs_attributes* fattr) {
    nfs_attributes dir_attr;
    nfs3_symlinkargs arg = {NFS_FH(dir), name->name, name->len, target->name, target->len, change};
    nfs3_diropres res = {&dir_attr, fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  symlink %s -> %s\n", name_text(name).text,
                name_text(target).text);
    dir_attr.valid = 0;
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFS3PROC_SYMLINK, &arg, &res);
    refresh_if_valid(dir, &dir_attr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply symlink: %d\n", status);
    return status;
}

// The reply has the form of a CREATE reply, so here too success may leave fh empty.
int nfs3_proc_mkdir(inode* dir, hashed_name* name, inode_attr_change* change, nfs_handle* fh,
                    nfs_attributes* fattr) {
    nfs_attributes dir_attr;
    nfs3_mkdirargs arg = {NFS_FH(dir), name->name, name->len, change};
    nfs3_diropres res = {&dir_attr, fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  mkdir %s\n", name_text(name).text);
    dir_attr.valid = 0;
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFS3PROC_MKDIR, &arg, &res);
    refresh_if_valid(dir, &dir_attr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply mkdir: %d\n", status);
    return status;
}

// Shares its argument and reply blocks with nfs3_proc_remove; the procedure number makes the
// difference.
int nfs3_proc_rmdir(inode* dir, hashed_name* name) {
    nfs_attributes dir_attr;
    nfs_diropargs arg = {NFS_FH(dir), name->name, name->len};
    nfs_dprintk(NFSDBG_PROC, "NFS call  rmdir %s\n", name_text(name).text);
    dir_attr.valid = 0;
    int status = call(NFS_CLIENT(dir), NFS3PROC_RMDIR, &arg, &dir_attr);
    refresh_if_valid(dir, &dir_attr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply rmdir: %d\n", status);
    return status;
}

// The verifier goes out as a copy inside arg, while res points at the one in the inode, so a good
// reply updates it for the next call. plus decides the layout of the entries in the page and must
// be given unchanged to nfs3_decode_dirent.
int nfs3_proc_readdir(inode* dir, rpc_cred* cred, u64 cookie, page* p, unsigned count, int plus) {
    nfs_attributes dir_attr;
    page* pages[1] = {p};
    u32* verifier = NFS_I(dir)->cookie_verifier;
    nfs3_readdirargs arg = {NFS_FH(dir), cookie, {verifier[0], verifier[1]}, plus, count, pages};
    nfs3_readdirres res = {&dir_attr, verifier, plus};
    nfs_dprintk(NFSDBG_PROC, "NFS call  readdir%s %d\n", plus ? "plus" : "", int(u32(cookie)));
    dir_attr.valid = 0;
    int status = call(NFS_CLIENT(dir), plus ? NFS3PROC_READDIRPLUS : NFS3PROC_READDIR, &arg, &res, cred);
    refresh_if_valid(dir, &dir_attr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply readdir: %d\n", status);
    return status;
}

// A mode whose type bits name a regular file, a directory or nothing at all gives -EINVAL before
// anything is sent. Octal 020644 masks to S_IFCHR and goes out as NF3CHR.
int nfs3_proc_mknod(inode* dir, hashed_name* name, inode_attr_change* change, dev_t rdev,
                    nfs_handle* fh, nfs_attributes* fattr) {
    u32 type;
    switch (change->ac_mode & S_IFMT) {
    case S_IFCHR: type = NF3CHR; break;
    case S_IFBLK: type = NF3BLK; break;
    case S_IFIFO: type = NF3FIFO; break;
    case S_IFSOCK: type = NF3SOCK; break;
    default: return -EINVAL;
    }
    nfs_attributes dir_attr;
    nfs3_mknodargs arg = {NFS_FH(dir), name->name, name->len, type, change, rdev};
    nfs3_diropres res = {&dir_attr, fh, fattr};
    nfs_dprintk(NFSDBG_PROC, "NFS call  mknod %s %x\n", name_text(name).text, unsigned(rdev));
    dir_attr.valid = 0;
    fattr->valid = 0;
    int status = call(NFS_CLIENT(dir), NFS3PROC_MKNOD, &arg, &res);
    refresh_if_valid(dir, &dir_attr);
    nfs_dprintk(NFSDBG_PROC, "NFS reply mknod: %d\n", status);
    return status;
}

// Two replies fill one record: FSSTAT the space and file counts, FSINFO the transfer sizes and
// largest file size. Neither writes linkmax or namelen, which stay 0 from the memset. If FSINFO
// fails, the error comes back with the FSSTAT half filled.
int nfs3_proc_statfs(nfs_server_info* server, nfs_handle* fh, nfs_fs_limits* info) {
    memset(info, 0, sizeof *info);
    nfs_dprintk(NFSDBG_PROC, "NFS call  fsstat\n");
    int status = call(server->client, NFS3PROC_FSSTAT, fh, info);
    if (!status) status = call(server->client, NFS3PROC_FSINFO, fh, info);
    nfs_dprintk(NFSDBG_PROC, "NFS reply statfs: %d\n", status);
    return status;
}

}  // namespace

extern "C" {

// The number of tries has no limit: another result or a signal ends the loop. The same msg is sent
// each time, so its argument and result blocks must stay in place throughout.
int nfs3_call_retry(rpc_clnt* clnt, rpc_message* msg, int flags) {
    sigset_t oldset;
    // The old mask is kept in oldset and must be put back, so the loop is left by break and not by
    // return.
    rpc_clnt_sigmask(clnt, &oldset);
    int result;
    for (;;) {
        result = rpc_call_sync(clnt, msg, flags);
        if (result != -int(NFS_ERR_JUKEBOX)) break;
        // The state has to be set first: a task still marked running would come back from
        // schedule_timeout without sleeping. TASK_INTERRUPTIBLE lets a signal cut the wait short.
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(jukebox_retry_ticks);
        if (current->signal_pending) {
            // Takes the place of the JUKEBOX code, so the caller sees an interrupted call.
            result = -ERESTARTSYS;
            break;
        }
    }
    rpc_clnt_sigunmask(clnt, &oldset);
    return result;
}

// The operations have internal linkage, so code elsewhere reaches them through these pointers.
const nfs_version_ops nfs_v3_ops = {
    .version = 3,
    .getroot = nfs3_proc_get_root,
    .getattr = nfs3_proc_getattr,
    .setattr = nfs3_proc_setattr,
    .lookup = nfs3_proc_lookup,
    .access = nfs3_proc_access,
    .readlink = nfs3_proc_readlink,
    .read = nfs3_proc_read,
    .write = nfs3_proc_write,
    .commit = nullptr,
    .create = nfs3_proc_create,
    .remove = nfs3_proc_remove,
    .unlink_setup = nfs3_proc_unlink_setup,
    .unlink_done = nfs3_proc_unlink_done,
    .rename = nfs3_proc_rename,
    .link = nfs3_proc_link,
    .symlink = nfs3_proc_symlink,
    .mkdir = nfs3_proc_mkdir,
    .rmdir = nfs3_proc_rmdir,
    .readdir = nfs3_proc_readdir,
    .mknod = nfs3_proc_mknod,
    .statfs = nfs3_proc_statfs,
    .decode_dirent = nfs3_decode_dirent,
};

}
