// The super block and dentries shared by the internal file systems.
#include <tavek/pseudo_fs.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/time.h>
#include <tavek/string.h>

namespace {
// Nobody looks these files up by name: drop a dentry as soon as it is unused.
int pseudo_fs_delete_dentry(dentry*) { return 1; }
}  // namespace

extern "C" {

constinit const dentry_operations pseudo_fs_dentry_operations = {.delete_entry =
                                                                     pseudo_fs_delete_dentry};

int pseudo_fs_statfs(super_block* sb, statfs* buf) {
    buf->f_type = sb->sb_magic;
    buf->f_bsize = 1024;
    buf->f_namelen = 255;
    return 0;
}

super_block* pseudo_fs_fill_super(super_block* sb, u32 magic, const char* root_name,
                                  const super_operations* ops) {
    inode* root = get_empty_inode();
    if (!root) return nullptr;
    root->i_mode = u16(S_IFDIR | 0600);
    root->i_uid = root->i_gid = 0;
    root->i_atime = root->i_mtime = root->i_ctime = xtime.tv_sec;
    root->i_sb = sb;
    root->i_dev = sb->sb_dev;
    sb->sb_blocksize = 1024;
    sb->sb_blocksize_bits = 10;
    sb->sb_magic = magic;
    sb->sb_op = ops;
    hashed_name name = {reinterpret_cast<const u8*>(root_name), u32(strlen(root_name)), 0};
    dentry* d = d_alloc(nullptr, &name);
    if (!d) {
        iput(root);
        return nullptr;
    }
    d->d_sb = sb;
    d->d_parent = d;
    d_instantiate(d, root);
    sb->sb_root = d;
    return sb;
}

}  // extern "C"
