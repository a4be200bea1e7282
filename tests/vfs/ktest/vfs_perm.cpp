// Permission checks for a user without privilege: read-only directories, sticky directories
// and the overriding capabilities.
#include "vfs_fixture.h"
#include <tavek/capability.h>

namespace {

// Owner of a path, set directly on its inode.
void own(const char* path, uid_t uid, u32 mode) {
    dentry* d = vfs_walk(path, WALK_POSITIVE);
    // A path that cannot be walked is left alone without a failed expectation, so a mistake in the
    // path shows only in later results.
    if (IS_ERR(d)) return;
    d->d_inode->i_uid = uid;
    // The group gets the same number as the owner, so an inode given to 2000 also has group 2000.
    d->d_inode->i_gid = uid;
    // The file type bits stay and everything else is replaced: 01777 on a directory gives 041777,
    // and 0 leaves the bare type.
    d->d_inode->i_mode = u16((d->d_inode->i_mode & S_IFMT) | mode);
}

}  // namespace

KTEST(vfs, a_plain_user_cannot_write_into_a_read_only_directory) {
    KT_EXPECT_EQ(vfs_mkdir("/pr"), 0);
    KT_EXPECT_EQ(vfs_file("/pr/f", "x"), 0);
    // 0555 has no write bit for owner, group or others, so it does not matter which of them the
    // user counts as.
    own("/pr", 0, 0555);
    plain_user_scope user;
    KT_EXPECT_EQ(sys_mkdir("/pr/d", 0755), -EACCES);
    KT_EXPECT_EQ(sys_open("/pr/g", O_CREAT | O_WRONLY, 0644), -EACCES);
    // Removing or renaming a name writes the directory that holds it, so the mode of f plays no
    // part here.
    KT_EXPECT_EQ(sys_unlink("/pr/f"), -EACCES);
    KT_EXPECT_EQ(sys_rename("/pr/f", "/pr/h"), -EACCES);
    KT_EXPECT_EQ(sys_symlink("f", "/pr/l"), -EACCES);
    KT_EXPECT_EQ(sys_open("/pr/f", O_WRONLY, 0), -EACCES);  // 0644 root file
    // Search on /pr and the read bit for others are enough, which shows that the refusals above
    // were about writing.
    long fd = sys_open("/pr/f", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) sys_close(unsigned(fd));
}

KTEST(vfs, search_permission_is_needed_on_every_directory_of_a_path) {
    KT_EXPECT_EQ(vfs_mkdir("/ps"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/ps/closed"), 0);
    KT_EXPECT_EQ(vfs_file("/ps/closed/f"), 0);
    own("/ps/closed", 0, 0700);
    {
        // The inner block ends the user's turn before the last walk, which repeats the same path
        // and has to succeed.
        plain_user_scope user;
        KT_EXPECT_EQ(vfs_walk_error("/ps/closed/f"), -EACCES);
        KT_EXPECT_EQ(sys_open("/ps/closed/f", O_RDONLY, 0), -EACCES);
    }
    KT_EXPECT_EQ(vfs_walk_error("/ps/closed/f"), 0);  // the caller's own capabilities
}

KTEST(vfs, sticky_directories_let_users_remove_only_their_own_names) {
    KT_EXPECT_EQ(vfs_mkdir("/tmpk"), 0);
    // Everyone may write here, so only the sticky bit can refuse; it answers -EPERM, where a
    // missing write bit gives -EACCES.
    own("/tmpk", 0, 01777);
    KT_EXPECT_EQ(vfs_file("/tmpk/roots"), 0);
    KT_EXPECT_EQ(vfs_file("/tmpk/mine"), 0);
    own("/tmpk/mine", 1000, 0644);
    KT_EXPECT_EQ(vfs_file("/tmpk/others"), 0);
    own("/tmpk/others", 2000, 0644);
    KT_EXPECT_EQ(vfs_mkdir("/own"), 0);
    own("/own", 1000, 01777);
    KT_EXPECT_EQ(vfs_file("/own/theirs"), 0);
    own("/own/theirs", 2000, 0644);
    plain_user_scope user;
    KT_EXPECT_EQ(sys_unlink("/tmpk/roots"), -EPERM);
    KT_EXPECT_EQ(sys_unlink("/tmpk/others"), -EPERM);
    // A rename takes the old name away, so it meets the same sticky rule as unlink.
    KT_EXPECT_EQ(sys_rename("/tmpk/others", "/tmpk/x"), -EPERM);
    KT_EXPECT_EQ(sys_unlink("/tmpk/mine"), 0);
    KT_EXPECT_EQ(sys_unlink("/own/theirs"), 0);  // the directory is the user's
}

KTEST(vfs, overriding_capabilities_follow_the_rules) {
    KT_EXPECT_EQ(vfs_mkdir("/cap"), 0);
    KT_EXPECT_EQ(vfs_file("/cap/data"), 0);
    own("/cap/data", 2000, 0000);
    KT_EXPECT_EQ(vfs_file("/cap/prog"), 0);
    // The single execute bit belongs to owner 2000, yet it is enough for the override to allow
    // execution by another user.
    own("/cap/prog", 2000, 0100);
    // The inodes are looked up before the switch of user, so the checks below test each inode
    // alone, without a path walk.
    inode* data = vfs_walk("/cap/data")->d_inode;
    inode* prog = vfs_walk("/cap/prog")->d_inode;
    inode* dir = vfs_walk("/cap")->d_inode;
    plain_user_scope user;
    KT_EXPECT_EQ(vfs_permission(data, PERM_READ), -EACCES);
    // Assignment replaces the whole set, so each stage runs with exactly one capability or with
    // none.
    current->caps_effective = 1ul << CAP_DAC_OVERRIDE;
    KT_EXPECT_EQ(vfs_permission(data, PERM_READ | PERM_WRITE), 0);
    // Execution needs some execute bit even with the override.
    KT_EXPECT_EQ(vfs_permission(data, PERM_EXEC), -EACCES);
    KT_EXPECT_EQ(vfs_permission(prog, PERM_EXEC), 0);
    current->caps_effective = 1ul << CAP_DAC_READ_SEARCH;
    KT_EXPECT_EQ(vfs_permission(data, PERM_READ), 0);
    KT_EXPECT_EQ(vfs_permission(data, PERM_WRITE), -EACCES);
    own("/cap", 2000, 0000);
    // On a directory this capability covers search as well as reading; writing still needs the
    // mode bits or the override.
    KT_EXPECT_EQ(vfs_permission(dir, PERM_EXEC | PERM_READ), 0);
    KT_EXPECT_EQ(vfs_permission(dir, PERM_WRITE), -EACCES);
    current->caps_effective = 0;
    KT_EXPECT_EQ(vfs_permission(dir, PERM_EXEC), -EACCES);
    own("/cap", 0, 0755);
}

KTEST(vfs, read_only_and_immutable_refuse_writes) {
    KT_EXPECT_EQ(vfs_mkdir("/ro"), 0);
    KT_EXPECT_EQ(ramfs_mount("/ro"), 0);
    KT_EXPECT_EQ(vfs_file("/ro/f", "x"), 0);
    KT_EXPECT_EQ(sys_mount(nullptr, "/ro", nullptr, MOUNT_REMOUNT | MOUNT_RDONLY, nullptr), 0);
    KT_EXPECT_EQ(sys_open("/ro/f", O_WRONLY, 0), -EROFS);
    KT_EXPECT_EQ(sys_mkdir("/ro/d", 0755), -EROFS);
    long fd = sys_open("/ro/f", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) sys_close(unsigned(fd));
    // A remount without MOUNT_RDONLY makes the mount writable again; otherwise -EROFS would hide
    // the inode flag checks below.
    KT_EXPECT_EQ(sys_mount(nullptr, "/ro", nullptr, MOUNT_REMOUNT, nullptr), 0);
    inode* f = vfs_walk("/ro/f")->d_inode;
    f->i_flags |= INODE_FLAG_IMMUTABLE;
    // One flag gives two codes: -EACCES for opening to write, -EPERM for removing the name.
    KT_EXPECT_EQ(sys_open("/ro/f", O_WRONLY, 0), -EACCES);
    KT_EXPECT_EQ(sys_unlink("/ro/f"), -EPERM);
    f->i_flags &= ~INODE_FLAG_IMMUTABLE;
    // The immutable flag is cleared first, since its -EACCES would hide the -EPERM expected for a
    // write without O_APPEND.
    f->i_flags |= INODE_FLAG_APPEND;
    KT_EXPECT_EQ(sys_open("/ro/f", O_WRONLY, 0), -EPERM);
    fd = sys_open("/ro/f", O_WRONLY | O_APPEND, 0);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) sys_close(unsigned(fd));
    f->i_flags &= ~INODE_FLAG_APPEND;
    KT_EXPECT_EQ(sys_umount("/ro", 0), 0);
}
