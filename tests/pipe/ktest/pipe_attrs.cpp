// The attribute and working-directory calls: truncate, chmod, chown, utime, access, chdir,
// fchdir, chroot, statfs and vhangup.
#include "pipe_fixture.h"
#include <tavek/statfs.h>
#include <tavek/stat.h>
#include <tavek/syscalls.h>
#include <tavek/ramfs.h>

namespace {

inode* inode_at(const char* path) {
    dentry* d = vfs_walk(path);
    return IS_ERR(d) ? nullptr : d->d_inode;
}

// The 64-bit truncate calls take the length in an aligned register pair.
long truncate64(const char* path, loff_t length) {
    return sys_truncate64(long(path), 0, long(u64(length) >> 32), long(u32(length)), 0, 0,
                          nullptr);
}
long ftruncate64(long fd, loff_t length) {
    return sys_ftruncate64(fd, 0, long(u64(length) >> 32), long(u32(length)), 0, 0, nullptr);
}

}  // namespace

KTEST(pipe, truncate_by_path_and_descriptor) {
    pipe_layer_ready();
    vfs_mkdir("/tr");
    vfs_file("/tr/f", "0123456789");
    KT_EXPECT_EQ(sys_truncate("/tr/f", 4), 0);
    KT_EXPECT_EQ(inode_at("/tr/f")->i_size, 4);
    KT_EXPECT_EQ(sys_truncate("/tr/f", -1), -EINVAL);
    KT_EXPECT_EQ(sys_truncate("/tr", 0), -EISDIR);
    KT_EXPECT_EQ(sys_truncate("/tr/missing", 0), -ENOENT);
    sys_mknod("/tr/fifo", S_IFIFO | 0644, 0);
    KT_EXPECT_EQ(sys_truncate("/tr/fifo", 0), -EINVAL);
    KT_EXPECT_EQ(truncate64("/tr/f", 6), 0);
    KT_EXPECT_EQ(inode_at("/tr/f")->i_size, 6);
    long ro = sys_open("/tr/f", O_RDONLY, 0);
    KT_EXPECT_EQ(sys_ftruncate(unsigned(ro), 0), -EINVAL);
    sys_close(unsigned(ro));
    long rw = sys_open("/tr/f", O_RDWR, 0);
    KT_EXPECT_EQ(sys_ftruncate(unsigned(rw), 2), 0);
    KT_EXPECT_EQ(inode_at("/tr/f")->i_size, 2);
    // Two gigabytes need O_LARGEFILE through the 32-bit call, not through the 64-bit one,
    // which passes them on to the file system (whose own limit is lower).
    KT_EXPECT_EQ(sys_ftruncate(unsigned(rw), 0x80000000ul), -EINVAL);
    KT_EXPECT_EQ(ftruncate64(rw, -1), -EINVAL);
    KT_EXPECT_EQ(ftruncate64(rw, 0x80000000ll), -EFBIG);
    KT_EXPECT_EQ(ftruncate64(rw, 0x10000), 0);
    KT_EXPECT_EQ(inode_at("/tr/f")->i_size, 0x10000);
    KT_EXPECT_EQ(sys_ftruncate(unsigned(rw), 0), 0);
    sys_close(unsigned(rw));
    test_pipe p;
    KT_EXPECT_EQ(sys_ftruncate(unsigned(p.fd[1]), 0), -EINVAL);
    KT_EXPECT_EQ(sys_ftruncate(999, 0), -EBADF);
    {
        plain_user_scope user;
        KT_EXPECT_EQ(sys_chmod("/tr/f", 0644), -EPERM);
        KT_EXPECT_EQ(sys_truncate("/tr/f", 0), -EACCES);
    }
    sys_unlink("/tr/fifo");
}

KTEST(pipe, chmod_keeps_the_type_and_chown_drops_set_ids) {
    vfs_mkdir("/ch");
    vfs_file("/ch/prog");
    KT_EXPECT_EQ(sys_chmod("/ch/prog", 04755), 0);
    KT_EXPECT_EQ(inode_at("/ch/prog")->i_mode, S_IFREG | 04755);
    KT_EXPECT_EQ(sys_chmod("/ch/prog", 0xffffffff), 0);  // all ones keeps the bits
    KT_EXPECT_EQ(inode_at("/ch/prog")->i_mode, S_IFREG | 04755);
    // Even the superuser's chown clears set-user-id.
    KT_EXPECT_EQ(sys_chown("/ch/prog", 5, 6), 0);
    inode* i = inode_at("/ch/prog");
    KT_EXPECT_EQ(i->i_uid, 5u);
    KT_EXPECT_EQ(i->i_gid, 6u);
    KT_EXPECT_EQ(i->i_mode, S_IFREG | 0755);
    // Set-group-id without group execute marks mandatory locking: it stays.
    KT_EXPECT_EQ(sys_chmod("/ch/prog", 02644), 0);
    KT_EXPECT_EQ(sys_chown("/ch/prog", uid_t(-1), 7), 0);
    KT_EXPECT_EQ(i->i_uid, 5u);
    KT_EXPECT_EQ(i->i_mode, S_IFREG | 02644);
    KT_EXPECT_EQ(sys_chmod("/ch/prog", 02654), 0);
    KT_EXPECT_EQ(sys_chown("/ch/prog", 0, 0), 0);
    KT_EXPECT_EQ(i->i_mode, S_IFREG | 0654);
    // lchown changes the link itself; chown follows it.
    sys_symlink("prog", "/ch/link");
    KT_EXPECT_EQ(sys_lchown("/ch/link", 9, 9), 0);
    KT_EXPECT_EQ(vfs_walk("/ch/link", WALK_POSITIVE)->d_inode->i_uid, 9u);
    KT_EXPECT_EQ(i->i_uid, 0u);
    long fd = sys_open("/ch/prog", O_RDONLY, 0);
    KT_EXPECT_EQ(sys_fchmod(unsigned(fd), 0600), 0);
    KT_EXPECT_EQ(sys_fchown(unsigned(fd), 3, 3), 0);
    KT_EXPECT_EQ(i->i_mode, S_IFREG | 0600);
    KT_EXPECT_EQ(i->i_uid, 3u);
    sys_close(unsigned(fd));
    KT_EXPECT_EQ(sys_fchmod(999, 0600), -EBADF);
    i->i_flags |= INODE_FLAG_IMMUTABLE;
    KT_EXPECT_EQ(sys_chmod("/ch/prog", 0644), -EPERM);
    KT_EXPECT_EQ(sys_chown("/ch/prog", 0, 0), -EPERM);
    i->i_flags &= ~INODE_FLAG_IMMUTABLE;
    sys_unlink("/ch/link");
    sys_unlink("/ch/prog");
}

KTEST(pipe, utime_sets_given_times_or_now_with_write_right) {
    vfs_file("/ut", "");
    u32 times[2] = {1000, 2000};
    KT_EXPECT_EQ(sys_utime("/ut", times), 0);
    inode* i = inode_at("/ut");
    KT_EXPECT_EQ(i->i_atime, 1000);
    KT_EXPECT_EQ(i->i_mtime, 2000);
    KT_EXPECT_EQ(sys_utime("/ut", nullptr), 0);
    KT_EXPECT(i->i_mtime != 2000);
    sys_chmod("/ut", 0644);
    {
        plain_user_scope user;
        KT_EXPECT_EQ(sys_utime("/ut", nullptr), -EACCES);
        KT_EXPECT_EQ(sys_utime("/ut", times), -EPERM);
    }
    sys_unlink("/ut");
}

// utime used to change an immutable file's times, and set any time on an append-only one.
KTEST(pipe, utime_of_immutable_and_append_only_files) {
    vfs_file("/ut-fixed", "");
    inode* i = inode_at("/ut-fixed");
    u32 times[2] = {1000, 2000};
    KT_EXPECT_EQ(sys_utime("/ut-fixed", times), 0);
    i->i_flags |= INODE_FLAG_IMMUTABLE;
    KT_EXPECT_EQ(sys_utime("/ut-fixed", nullptr), -EPERM);
    u32 later[2] = {3000, 4000};
    KT_EXPECT_EQ(sys_utime("/ut-fixed", later), -EPERM);
    KT_EXPECT_EQ(i->i_mtime, 2000);
    i->i_flags = (i->i_flags & ~INODE_FLAG_IMMUTABLE) | INODE_FLAG_APPEND;
    KT_EXPECT_EQ(sys_utime("/ut-fixed", later), -EPERM);
    KT_EXPECT_EQ(i->i_mtime, 2000);
    KT_EXPECT_EQ(sys_utime("/ut-fixed", nullptr), 0);
    KT_EXPECT(i->i_mtime != 2000);
    i->i_flags &= ~INODE_FLAG_APPEND;
    sys_unlink("/ut-fixed");
}

KTEST(pipe, access_checks_with_the_real_ids) {
    vfs_file("/acc", "");
    sys_chmod("/acc", 0600);
    KT_EXPECT_EQ(sys_access("/acc", PERM_READ), 0);
    KT_EXPECT_EQ(sys_access("/acc", 8), -EINVAL);
    KT_EXPECT_EQ(sys_access("/nowhere", 0), -ENOENT);
    task_struct* t = current;
    uid_t uid = t->uid;
    t->uid = 1000;
    // The effective ids stay root's, yet the answer is the real user's; they come back after.
    KT_EXPECT_EQ(sys_access("/acc", PERM_READ), -EACCES);
    KT_EXPECT_EQ(sys_access("/acc", 0), 0);
    t->uid = uid;
    KT_EXPECT_EQ(t->fsuid, 0u);
    KT_EXPECT(t->caps_effective != 0);
    sys_unlink("/acc");
}

KTEST(pipe, access_for_writing_on_a_read_only_mount_spares_devices) {
    vfs_mkdir("/rom");
    KT_EXPECT_EQ(ramfs_mount("/rom"), 0);
    vfs_file("/rom/f");
    sys_mknod("/rom/null", S_IFCHR | 0666, 0x0103);
    KT_EXPECT_EQ(sys_mount("none", "/rom", "ramfs", 0x20 | 1, nullptr), 0);  // remount ro
    KT_EXPECT_EQ(sys_access("/rom/f", 2), -EROFS);
    KT_EXPECT_EQ(sys_access("/rom/null", 2), 0);
    KT_EXPECT_EQ(sys_chmod("/rom/f", 0600), -EROFS);
    KT_EXPECT_EQ(sys_umount("/rom", 2), 0);
}

KTEST(pipe, chdir_fchdir_and_chroot) {
    vfs_mkdir("/wd");
    vfs_mkdir("/wd/sub");
    vfs_file("/wd/file");
    char buf[64];
    KT_EXPECT_EQ(sys_chdir("/wd/sub"), 0);
    KT_EXPECT(sys_getcwd(buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(buf, "/wd/sub");
    KT_EXPECT_EQ(sys_chdir(".."), 0);
    KT_EXPECT(sys_getcwd(buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(buf, "/wd");
    KT_EXPECT_EQ(sys_chdir("/wd/file"), -ENOTDIR);
    KT_EXPECT_EQ(sys_chdir("/wd/none"), -ENOENT);
    long dir = sys_open("/wd/sub", O_RDONLY, 0);
    KT_EXPECT_EQ(sys_fchdir(unsigned(dir)), 0);
    KT_EXPECT(sys_getcwd(buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(buf, "/wd/sub");
    sys_close(unsigned(dir));
    long reg = sys_open("/wd/file", O_RDONLY, 0);
    KT_EXPECT_EQ(sys_fchdir(unsigned(reg)), -ENOTDIR);
    sys_close(unsigned(reg));
    KT_EXPECT_EQ(sys_fchdir(999), -EBADF);
    sys_chmod("/wd/sub", 0700);
    {
        plain_user_scope user;
        KT_EXPECT_EQ(sys_chdir("/wd/sub"), -EACCES);
        KT_EXPECT_EQ(sys_chroot("/wd"), -EPERM);
    }
    // A root of its own: "/" is now /wd, and the old tree is out of reach.
    dentry* old_root = dget(current->fs->root);
    vfsmount* old_mnt = mount_get(current->fs->root_mnt);
    KT_EXPECT_EQ(sys_chroot("/wd"), 0);
    KT_EXPECT_EQ(vfs_walk_error("/file"), 0);
    KT_EXPECT_EQ(vfs_walk_error("/wd"), -ENOENT);
    set_fs_root(current->fs, old_mnt, old_root);
    set_fs_pwd(current->fs, old_mnt, old_root);
    dput(old_root);
    mount_put(old_mnt);
    sys_unlink("/wd/file");
}

KTEST(pipe, statfs_by_path_and_descriptor) {
    test_pipe p;
    statfs record;
    memset(&record, 0xff, sizeof record);
    KT_EXPECT_EQ(sys_statfs("/", &record), 0);
    KT_EXPECT_EQ(record.f_type, RAM_FS_MAGIC);
    KT_EXPECT_EQ(record.f_spare[5], 0u);
    KT_EXPECT_EQ(sys_fstatfs(unsigned(p.fd[0]), &record), 0);
    KT_EXPECT_EQ(record.f_type, PIPE_FS_MAGIC);
    KT_EXPECT_EQ(record.f_bsize, 1024u);
    KT_EXPECT_EQ(sys_fstatfs(999, &record), -EBADF);
    KT_EXPECT_EQ(sys_statfs("/none-such", &record), -ENOENT);
    user_addresses_scope user;
    KT_EXPECT_EQ(sys_fstatfs(unsigned(p.fd[0]), reinterpret_cast<statfs*>(0xc0000000)), -EFAULT);
}

KTEST(pipe, vhangup_needs_the_terminal_capability) {
    plain_user_scope user;
    KT_EXPECT_EQ(sys_vhangup(), -EPERM);
}
