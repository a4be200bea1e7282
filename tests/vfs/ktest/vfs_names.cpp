// The directory calls on ramfs: rename, unlink, rmdir, link and the open road's creation and
// refusals.
#include "vfs_fixture.h"

namespace {

// Changes names in ramfs directories through the system calls, then checks the outcome by walking,
// by link counts and by reading the files back. Refusals mostly come before the successful call on
// the same entries, because a refused call must leave the tree as it was for the steps after it.
// The helper here answers 0 when the walk fails, so a missing name cannot pass for a count of 1 or
// 2; it does not follow a link in the last place. Each test has its own top directory, as the
// entries stay behind.
u32 link_count(const char* path) {
    dentry* d = vfs_walk(path, WALK_POSITIVE);
    return IS_ERR(d) ? 0 : d->d_inode->i_nlink;
}

// Gives the result of one read, or the error of the open or the read. It adds no terminator, so
// callers pass a zeroed buffer that is longer than the text.
long read_all(const char* path, char* buffer, size_t size) {
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0) return fd;
    long n = sys_read(unsigned(fd), buffer, size);
    sys_close(unsigned(fd));
    return n;
}

}  // namespace

KTEST(vfs, rename_edge_cases) {
    KT_EXPECT_EQ(vfs_mkdir("/rn"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/rn/d"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/rn/d/sub"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/rn/full"), 0);
    KT_EXPECT_EQ(vfs_file("/rn/full/x"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/rn/empty"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/rn/m"), 0);
    KT_EXPECT_EQ(ramfs_mount("/rn/m"), 0);

    // The target lies inside the directory being moved, which would cut it off from the tree.
    KT_EXPECT_EQ(sys_rename("/rn/d", "/rn/d/sub/in"), -EINVAL);
    KT_EXPECT_EQ(sys_rename("/rn/d", "/rn/full"), -ENOTEMPTY);
    // /rn/m is a separate ramfs instance, and a rename cannot cross between file systems.
    KT_EXPECT_EQ(sys_rename("/rn/d", "/rn/m/d"), -EXDEV);
    KT_EXPECT_EQ(sys_rename("/rn/d", "/rn/d"), 0);
    KT_EXPECT_EQ(sys_rename("/rn/none", "/rn/x"), -ENOENT);
    // The slash asks for a directory, but x is a regular file.
    KT_EXPECT_EQ(sys_rename("/rn/full/x/", "/rn/y"), -ENOTDIR);
    KT_EXPECT_EQ(sys_rename("/rn/.", "/rn/z"), -EBUSY);
    // Over an empty directory it succeeds, and the moved one answers to the new name.
    dentry* moved = vfs_walk("/rn/d");
    KT_EXPECT_EQ(sys_rename("/rn/d", "/rn/empty"), 0);
    KT_EXPECT_EQ(vfs_walk_error("/rn/d"), -ENOENT);
    // The rename moves the dentry itself, so the pointer taken before is found under the new name
    // with its child still below it.
    KT_EXPECT(vfs_walk("/rn/empty") == moved);
    KT_EXPECT_EQ(vfs_walk_error("/rn/empty/sub"), 0);
    KT_EXPECT_EQ(sys_umount("/rn/m", 0), 0);
}

KTEST(vfs, rename_of_a_file_over_another_drops_its_link) {
    KT_EXPECT_EQ(vfs_mkdir("/rf"), 0);
    KT_EXPECT_EQ(vfs_file("/rf/a", "new"), 0);
    KT_EXPECT_EQ(vfs_file("/rf/b", "old"), 0);
    // The second name keeps the old file in reach after /rf/b is replaced, so its count can be
    // seen to fall from 2 to 1.
    KT_EXPECT_EQ(sys_link("/rf/b", "/rf/b2"), 0);
    KT_EXPECT_EQ(link_count("/rf/b"), 2u);
    KT_EXPECT_EQ(sys_rename("/rf/a", "/rf/b"), 0);
    KT_EXPECT_EQ(link_count("/rf/b2"), 1u);
    char text[8] = {};
    KT_EXPECT_EQ(read_all("/rf/b", text, sizeof text), 3);
    KT_EXPECT_STREQ(text, "new");
    KT_EXPECT_EQ(vfs_walk_error("/rf/a"), -ENOENT);
    // A long name moved onto an inline one and back keeps both readable.
    const char* long_name = "/rf/a-name-of-more-than-sixteen-bytes";
    KT_EXPECT_EQ(sys_rename("/rf/b", long_name), 0);
    KT_EXPECT_EQ(read_all(long_name, text, sizeof text), 3);
    KT_EXPECT_EQ(sys_rename(long_name, "/rf/c"), 0);
    dentry* c = vfs_walk("/rf/c");
    // The short name must be stored in the dentry's own buffer again, with no pointer left to the
    // storage of the long one.
    KT_EXPECT(!IS_ERR(c) && c->d_name.len == 1 && c->d_name.name == c->d_inline_name);
}

KTEST(vfs, rmdir_and_unlink_refusals) {
    KT_EXPECT_EQ(vfs_mkdir("/rm"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/rm/d"), 0);
    KT_EXPECT_EQ(vfs_file("/rm/d/f"), 0);
    // The kind of the last component decides these three: "." is invalid, ".." names a directory
    // that still holds this one, and the root is busy.
    KT_EXPECT_EQ(sys_rmdir("/rm/d/."), -EINVAL);
    KT_EXPECT_EQ(sys_rmdir("/rm/d/.."), -ENOTEMPTY);
    KT_EXPECT_EQ(sys_rmdir("/"), -EBUSY);
    KT_EXPECT_EQ(sys_rmdir("/rm/d"), -ENOTEMPTY);
    KT_EXPECT_EQ(sys_rmdir("/rm/d/f"), -ENOTDIR);
    KT_EXPECT_EQ(sys_unlink("/rm/d"), -EISDIR);
    KT_EXPECT_EQ(sys_unlink("/rm/d/"), -EISDIR);
    KT_EXPECT_EQ(sys_unlink("/rm/d/f/"), -ENOTDIR);
    // The name is missing, so that is reported before the slash can matter.
    KT_EXPECT_EQ(sys_unlink("/rm/d/none/"), -ENOENT);
    KT_EXPECT_EQ(sys_unlink("/rm/d/.."), -EISDIR);
    // The failed rmdir left the directory findable.
    KT_EXPECT_EQ(vfs_walk_error("/rm/d/f"), 0);
    KT_EXPECT_EQ(sys_unlink("/rm/d/f"), 0);
    // A name looked up and found missing does not make the directory non-empty.
    KT_EXPECT_EQ(vfs_walk_error("/rm/d/ghost"), -ENOENT);
    KT_EXPECT_EQ(sys_rmdir("/rm/d"), 0);
    KT_EXPECT_EQ(vfs_walk_error("/rm/d"), -ENOENT);
    // The parent is gone, so the walk fails before anything is created.
    KT_EXPECT_EQ(sys_mkdir("/rm/d/x", 0755), -ENOENT);
}

KTEST(vfs, unlink_of_an_open_file_that_is_still_read) {
    KT_EXPECT_EQ(vfs_mkdir("/ul"), 0);
    KT_EXPECT_EQ(vfs_file("/ul/f", "still here"), 0);
    long fd = sys_open("/ul/f", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    // fget takes a reference that the fput below gives back; if it were kept, the close at the end
    // would not free the inode. The descriptor keeps i valid in between.
    inode* i = fget(unsigned(fd))->f_dentry->d_inode;
    fput(current->files->fd[fd]);
    KT_EXPECT_EQ(sys_unlink("/ul/f"), 0);
    KT_EXPECT_EQ(vfs_walk_error("/ul/f"), -ENOENT);
    KT_EXPECT_EQ(i->i_nlink, 0u);
    char text[16] = {};
    KT_EXPECT_EQ(sys_read(unsigned(fd), text, sizeof text), 10);
    KT_EXPECT_STREQ(text, "still here");
    // Read just before the close, so that only the inode freed by it makes the difference.
    int inodes = inodes_stat.nr_inodes;
    KT_EXPECT_EQ(sys_close(unsigned(fd)), 0);
    KT_EXPECT_EQ(inodes_stat.nr_inodes, inodes - 1);  // the last reference freed it
    KT_EXPECT_EQ(vfs_file("/ul/f", "new"), 0);
}

KTEST(vfs, links_of_files_and_directories) {
    KT_EXPECT_EQ(vfs_mkdir("/ln"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/ln/d"), 0);
    KT_EXPECT_EQ(vfs_file("/ln/f", "both"), 0);
    KT_EXPECT_EQ(sys_link("/ln/d", "/ln/d2"), -EPERM);
    KT_EXPECT_EQ(sys_link("/ln/f", "/ln/g"), 0);
    KT_EXPECT_EQ(link_count("/ln/f"), 2u);
    KT_EXPECT_EQ(sys_link("/ln/f", "/ln/g"), -EEXIST);
    KT_EXPECT_EQ(sys_link("/ln/none", "/ln/h"), -ENOENT);
    // Removes one of two equal names; the data stays with the inode that g still names.
    KT_EXPECT_EQ(sys_unlink("/ln/f"), 0);
    char text[8] = {};
    KT_EXPECT_EQ(read_all("/ln/g", text, sizeof text), 4);
    KT_EXPECT_STREQ(text, "both");
    KT_EXPECT_EQ(link_count("/ln/g"), 1u);
}

KTEST(vfs, open_creates_through_a_dangling_link) {
    KT_EXPECT_EQ(vfs_mkdir("/oc"), 0);
    KT_EXPECT_EQ(sys_symlink("target", "/oc/ln"), 0);
    // With O_EXCL the link itself counts as existing, although its target does not.
    long fd = sys_open("/oc/ln", O_CREAT | O_EXCL | O_WRONLY, 0644);
    KT_EXPECT_EQ(fd, -EEXIST);
    // Without O_EXCL the link is followed and the missing file is created at /oc/target.
    fd = sys_open("/oc/ln", O_CREAT | O_WRONLY, 0644);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) sys_close(unsigned(fd));
    dentry* target = vfs_walk("/oc/target");
    KT_EXPECT(!IS_ERR(target) && S_ISREG(target->d_inode->i_mode));
    KT_EXPECT(vfs_walk("/oc/ln") == target);
    KT_EXPECT_EQ(sys_open("/oc/ln", O_RDONLY | O_NOFOLLOW, 0), -ELOOP);
    KT_EXPECT_EQ(sys_open("/oc/target", O_CREAT | O_EXCL | O_RDWR, 0644), -EEXIST);
    // The slash names a directory, which an open cannot create.
    KT_EXPECT_EQ(sys_open("/oc/new/", O_CREAT | O_RDWR, 0644), -EISDIR);
    // The creation mask applies.
    fd = sys_open("/oc/masked", O_CREAT | O_WRONLY, 0777);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) sys_close(unsigned(fd));
    // With a mask of 022, for example, 0777 becomes 0755.
    KT_EXPECT_EQ(vfs_walk("/oc/masked")->d_inode->i_mode & 0777, 0777u & ~current->fs->umask);
}

KTEST(vfs, open_refuses_directories_for_writing_and_devices_on_nodev_mounts) {
    KT_EXPECT_EQ(vfs_mkdir("/od"), 0);
    KT_EXPECT_EQ(sys_open("/od", O_WRONLY, 0), -EISDIR);
    KT_EXPECT_EQ(sys_open("/od", O_RDWR, 0), -EISDIR);
    long fd = sys_open("/od", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) sys_close(unsigned(fd));
    KT_EXPECT_EQ(vfs_file("/od/f"), 0);
    KT_EXPECT_EQ(sys_open("/od/f", O_RDONLY | O_DIRECTORY, 0), -ENOTDIR);
    KT_EXPECT_EQ(vfs_mkdir("/od/m"), 0);
    KT_EXPECT_EQ(ramfs_mount("/od/m", MOUNT_NODEV), 0);
    // MOUNT_NODEV does not stop a device node from being made; the refusal comes when it is
    // opened.
    KT_EXPECT_EQ(sys_mknod("/od/m/tty", S_IFCHR | 0666, 0x0401), 0);
    KT_EXPECT_EQ(sys_open("/od/m/tty", O_RDWR, 0), -EACCES);
    KT_EXPECT_EQ(sys_mknod("/od/m/dir", S_IFDIR | 0755, 0), -EPERM);
    // All the type bits are set, which is no known kind of file.
    KT_EXPECT_EQ(sys_mknod("/od/m/odd", 0170000 | 0644, 0), -EINVAL);
    KT_EXPECT_EQ(sys_umount("/od/m", 0), 0);
}

KTEST(vfs, access_mode_three_checks_both_rights_and_grants_neither) {
    KT_EXPECT_EQ(vfs_mkdir("/am"), 0);
    KT_EXPECT_EQ(vfs_file("/am/f", "x"), 0);
    // 3 is neither O_RDONLY, O_WRONLY nor O_RDWR: the open asks for both read and write
    // permission, but the file gets neither mode.
    long fd = sys_open("/am/f", 3, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    // Borrowed from the table without a reference, so it is used only while the descriptor is
    // open.
    file* f = current->files->fd[fd];
    KT_EXPECT_EQ(f->f_mode, 0u);
    char c;
    KT_EXPECT(sys_read(unsigned(fd), &c, 1) < 0);
    sys_close(unsigned(fd));
    {
        // The file has mode 0644, so user 1000 may read it but fails the write half of the check.
        plain_user_scope user;
        KT_EXPECT_EQ(sys_open("/am/f", 3, 0), -EACCES);  // no write right for others
    }
}
