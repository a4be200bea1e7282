// Descriptor control: dup, dup2, the fcntl commands, the generic ioctls, asynchronous-I/O
// owner lists and directory notification.
#include "pipe_fixture.h"
#include <tavek/fasync.h>
#include <tavek/dnotify.h>
#include <tavek/syscalls.h>

namespace {

constexpr unsigned int FIOCLEX = 0x20006601;
constexpr unsigned int FIONCLEX = 0x20006602;
constexpr unsigned int FIONBIO = 0x8004667e;
constexpr unsigned int FIOASYNC = 0x8004667d;

struct limit_scope {
    unsigned long saved = current->limits[RLIMIT_NOFILE].rlim_cur;
    explicit limit_scope(unsigned long limit) { current->limits[RLIMIT_NOFILE].rlim_cur = limit; }
    ~limit_scope() { current->limits[RLIMIT_NOFILE].rlim_cur = saved; }
};

}  // namespace

KTEST(pipe, dup_and_dup2_share_the_open_file) {
    test_pipe p;
    long d = sys_dup(unsigned(p.fd[1]));
    KT_EXPECT(d > p.fd[1]);
    KT_EXPECT_EQ(sys_dup(999), -EBADF);
    KT_EXPECT_EQ(sys_dup2(unsigned(p.fd[1]), unsigned(p.fd[1])), p.fd[1]);
    KT_EXPECT_EQ(sys_dup2(999, 40), -EBADF);
    KT_EXPECT_EQ(sys_dup2(unsigned(p.fd[1]), 0x7fffffff), -EBADF);
    // dup2 onto a slot in use closes what was there, and the new slot loses close-on-exec.
    long target = sys_dup(unsigned(p.fd[0]));
    KT_EXPECT_EQ(sys_fcntl(unsigned(target), F_SETFD, 1), 0);
    KT_EXPECT_EQ(sys_dup2(unsigned(d), unsigned(target)), target);
    KT_EXPECT_EQ(sys_fcntl(unsigned(target), F_GETFD, 0), 0);
    KT_EXPECT_EQ(sys_write(unsigned(target), "ab", 2), 2);
    char buf[4];
    KT_EXPECT_EQ(p.read(0, buf, sizeof buf), 2);
    // Every write end must go before the reader sees end of file.
    p.close_end(1);
    sys_close(unsigned(d));
    KT_EXPECT_EQ(p.poll(0) & POLLHUP, 0u);
    sys_close(unsigned(target));
    KT_EXPECT_EQ(p.poll(0) & POLLHUP, unsigned(POLLHUP));
}

KTEST(pipe, dup2_onto_a_slot_an_open_holds_is_busy) {
    test_pipe p;
    int reserved = get_unused_fd();
    KT_EXPECT(reserved >= 0);
    KT_EXPECT_EQ(sys_dup2(unsigned(p.fd[0]), unsigned(reserved)), -EBUSY);
    put_reserved_fd(unsigned(reserved));
    KT_EXPECT_EQ(sys_dup2(unsigned(p.fd[0]), unsigned(reserved)), reserved);
    sys_close(unsigned(reserved));
}

KTEST(pipe, f_dupfd_limits) {
    test_pipe p;
    KT_EXPECT_EQ(sys_fcntl(unsigned(p.fd[0]), F_DUPFD, 1048576), -EINVAL);
    long fd = sys_fcntl(unsigned(p.fd[0]), F_DUPFD, 20);
    KT_EXPECT_EQ(fd, 20);
    KT_EXPECT_EQ(sys_fcntl(unsigned(p.fd[0]), F_DUPFD, 20), 21);
    sys_close(20);
    sys_close(21);
    {
        limit_scope limit(24);
        KT_EXPECT_EQ(sys_fcntl(unsigned(p.fd[0]), F_DUPFD, 24), -EINVAL);
        KT_EXPECT_EQ(sys_fcntl(unsigned(p.fd[0]), F_DUPFD, 23), 23);
        KT_EXPECT_EQ(sys_fcntl(unsigned(p.fd[0]), F_DUPFD, 23), -EMFILE);
        sys_close(23);
    }
    // Beyond the inline table: the tables grow.
    fd = sys_fcntl(unsigned(p.fd[0]), F_DUPFD, 300);
    KT_EXPECT_EQ(fd, 300);
    sys_close(300);
}

KTEST(pipe, f_setfl_takes_only_the_changeable_flags) {
    test_pipe p;
    unsigned fd = unsigned(p.fd[1]);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), O_WRONLY);
    KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_APPEND), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), O_WRONLY | O_NONBLOCK | O_APPEND);
    KT_EXPECT_EQ(sys_fcntl(fd, 99, 0), -EINVAL);
    KT_EXPECT_EQ(sys_fcntl(999, F_GETFL, 0), -EBADF);
    // The lock commands read their record from the caller.
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETLK, 0), -EFAULT);
}

KTEST(pipe, f_setfl_cannot_drop_append_on_an_append_only_file) {
    vfs_file("/append-only", "x");
    long fd = sys_open("/append-only", O_WRONLY | O_APPEND, 0);
    dentry* d = vfs_walk("/append-only");
    d->d_inode->i_flags |= INODE_FLAG_APPEND;
    KT_EXPECT_EQ(sys_fcntl(unsigned(fd), F_SETFL, 0), -EPERM);
    KT_EXPECT_EQ(sys_fcntl(unsigned(fd), F_SETFL, O_APPEND | O_NONBLOCK), 0);
    d->d_inode->i_flags &= ~INODE_FLAG_APPEND;
    sys_close(unsigned(fd));
    sys_unlink("/append-only");
}

KTEST(pipe, owner_and_signal_commands) {
    test_pipe p;
    unsigned fd = unsigned(p.fd[0]);
    KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN, (unsigned long)-42), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), -42);
    KT_EXPECT_EQ(sys_fcntl(fd, F_SETSIGNAL, 65), -EINVAL);
    KT_EXPECT_EQ(sys_fcntl(fd, F_SETSIGNAL, 10), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETSIGNAL, 0), 10);
    KT_EXPECT_EQ(sys_fcntl(fd, F_SETSIGNAL, 0), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETSIGNAL, 0), 0);
}

KTEST(pipe, generic_ioctls) {
    test_pipe p;
    unsigned fd = unsigned(p.fd[0]);
    KT_EXPECT_EQ(sys_ioctl(fd, FIOCLEX, 0), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 1);
    KT_EXPECT_EQ(sys_ioctl(fd, FIONCLEX, 0), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 0);
    int on = 1, off = 0;
    KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, reinterpret_cast<unsigned long>(&on)), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), O_NONBLOCK);
    KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, reinterpret_cast<unsigned long>(&off)), 0);
    KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), 0);
    {
        user_addresses_scope user;
        KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, 0xc0000000), -EFAULT);
    }
    // A pipe has no fasync operation: turning it on is refused, leaving it off is not.
    KT_EXPECT_EQ(sys_ioctl(fd, FIOASYNC, reinterpret_cast<unsigned long>(&on)), -ENOTTY);
    KT_EXPECT_EQ(sys_ioctl(fd, FIOASYNC, reinterpret_cast<unsigned long>(&off)), 0);
    KT_EXPECT_EQ(sys_ioctl(999, FIOCLEX, 0), -EBADF);
    // A regular file answers FIONREAD with what is left after the position.
    vfs_file("/ioctl-file", "0123456789");
    long rf = sys_open("/ioctl-file", O_RDONLY, 0);
    sys_lseek(unsigned(rf), 3, 0);
    int n = -1;
    KT_EXPECT_EQ(sys_ioctl(unsigned(rf), 0x4004667f, reinterpret_cast<unsigned long>(&n)), 0);
    KT_EXPECT_EQ(n, 7);
    // Past the end nothing is left: it used to answer a negative count.
    sys_lseek(unsigned(rf), 100, 0);
    KT_EXPECT_EQ(sys_ioctl(unsigned(rf), 0x4004667f, reinterpret_cast<unsigned long>(&n)), 0);
    KT_EXPECT_EQ(n, 0);
    KT_EXPECT_EQ(sys_ioctl(unsigned(rf), 0x20000001, reinterpret_cast<unsigned long>(&n)),
                 -EINVAL);  // ramfs has no bmap
    KT_EXPECT_EQ(sys_ioctl(unsigned(rf), 0x5401, 0), -ENOTTY);
    sys_close(unsigned(rf));
    sys_unlink("/ioctl-file");
}

KTEST(pipe, fasync_lists_add_update_and_remove) {
    pipe_layer_ready();
    fasync_struct* list = nullptr;
    file a = {}, b = {};
    KT_EXPECT_EQ(fasync_helper(3, &a, 1, &list), 1);
    KT_EXPECT_EQ(fasync_helper(4, &b, 1, &list), 1);
    KT_EXPECT_EQ(fasync_helper(5, &a, 1, &list), 0);
    KT_EXPECT(list && list->fa_file == &b && list->fa_next->fa_fd == 5);
    KT_EXPECT_EQ(fasync_helper(5, &a, 0, &list), 1);
    KT_EXPECT_EQ(fasync_helper(5, &a, 0, &list), 0);
    KT_EXPECT_EQ(fasync_helper(4, &b, 0, &list), 1);
    KT_EXPECT(list == nullptr);
}

KTEST(pipe, directory_notification_one_shot_and_multishot) {
    pipe_layer_ready();
    vfs_mkdir("/watched");
    long dir = sys_open("/watched", O_RDONLY, 0);
    inode* i = vfs_walk("/watched")->d_inode;
    KT_EXPECT_EQ(sys_fcntl(unsigned(dir), F_DIRNOTIFY, NOTIFY_CREATE), 0);
    KT_EXPECT_EQ(i->i_dnotify_mask, u32(NOTIFY_CREATE));
    vfs_file("/watched/a");
    KT_EXPECT(i->i_dnotify == nullptr);  // one shot: gone after the first create
    KT_EXPECT_EQ(i->i_dnotify_mask, 0u);
    KT_EXPECT_EQ(sys_fcntl(unsigned(dir), F_DIRNOTIFY, NOTIFY_CREATE | NOTIFY_MULTISHOT), 0);
    vfs_file("/watched/b");
    vfs_file("/watched/c");
    KT_EXPECT(i->i_dnotify != nullptr);
    KT_EXPECT_EQ(i->i_dnotify_mask, u32(NOTIFY_CREATE));
    KT_EXPECT_EQ(sys_fcntl(unsigned(dir), F_DIRNOTIFY, NOTIFY_DELETE), 0);
    KT_EXPECT_EQ(i->i_dnotify_mask, u32(NOTIFY_CREATE | NOTIFY_DELETE));
    // Argument 0 removes the registration, even with the switch off.
    dir_notify_enable = 0;
    KT_EXPECT_EQ(sys_fcntl(unsigned(dir), F_DIRNOTIFY, NOTIFY_CREATE), -EINVAL);
    KT_EXPECT_EQ(sys_fcntl(unsigned(dir), F_DIRNOTIFY, 0), 0);
    dir_notify_enable = 1;
    KT_EXPECT(i->i_dnotify == nullptr);
    long reg = sys_open("/watched/a", O_RDONLY, 0);
    KT_EXPECT_EQ(sys_fcntl(unsigned(reg), F_DIRNOTIFY, NOTIFY_CREATE), -ENOTDIR);
    sys_close(unsigned(reg));
    // Closing the directory ends what was registered through it.
    KT_EXPECT_EQ(sys_fcntl(unsigned(dir), F_DIRNOTIFY, NOTIFY_CREATE | NOTIFY_MULTISHOT), 0);
    sys_close(unsigned(dir));
    KT_EXPECT(i->i_dnotify == nullptr);
    flush_signals(current);
    sys_unlink("/watched/a");
    sys_unlink("/watched/b");
    sys_unlink("/watched/c");
    sys_rmdir("/watched");
}
