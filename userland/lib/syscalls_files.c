/* The system calls of files, directories, processes and the terminal beyond the basic set. */
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Thin wrappers put a system call number and its arguments into __syscall6 and hand the result
   back in the type the C library promises. Calls with up to three arguments go through SC, longer
   ones call __syscall6 directly. Pointers pass through as they are, so the structures behind them
   must have the layout the kernel uses. No state is kept and errno is not touched here. */
long __syscall6(long n, long a, long b, long c, long d, long e, long f);

/* Casting to long lets pointers, sizes and flags share one macro. The last three places are zero,
   so a call with a fourth argument must not use it. */
#define SC(n, a, b, c) __syscall6(n, (long)(a), (long)(b), (long)(c), 0, 0, 0)

int stat(const char* path, struct stat* st) { return SC(SYS_newstat, path, st, 0); }
int lstat(const char* path, struct stat* st) { return SC(SYS_newlstat, path, st, 0); }
int fstat(int fd, struct stat* st) { return SC(SYS_newfstat, fd, st, 0); }
int chmod(const char* path, mode_t mode) { return SC(SYS_chmod, path, mode, 0); }
int mknod(const char* path, mode_t mode, dev_t dev) { return SC(SYS_mknod, path, mode, dev); }
mode_t umask(mode_t mask) { return (mode_t)SC(SYS_umask, mask, 0, 0); }
int getdents64(int fd, void* buffer, unsigned int count) {
    return SC(SYS_getdents64, fd, buffer, count);
}
int rename(const char* from, const char* to) { return SC(SYS_rename, from, to, 0); }
int link(const char* from, const char* to) { return SC(SYS_link, from, to, 0); }
int symlink(const char* text, const char* path) { return SC(SYS_symlink, text, path, 0); }
ssize_t readlink(const char* path, char* buf, size_t size) {
    return SC(SYS_readlink, path, buf, size);
}
int chown(const char* path, uid_t uid, gid_t gid) { return SC(SYS_chown, path, uid, gid); }
int fchdir(int fd) { return SC(SYS_fchdir, fd, 0, 0); }
int chroot(const char* path) { return SC(SYS_chroot, path, 0, 0); }
int truncate(const char* path, off_t length) { return SC(SYS_truncate, path, length, 0); }
int ftruncate(int fd, off_t length) { return SC(SYS_ftruncate, fd, length, 0); }
/* Four arguments are one more than SC carries; count would have no place. */
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
    return __syscall6(SYS_sendfile, out_fd, in_fd, (long)offset, (long)count, 0, 0);
}
/* Success returns the caller's own buf, whatever non-negative number the call gave; failure
   becomes a null pointer. */
char* getcwd(char* buf, size_t size) {
    return SC(SYS_getcwd, buf, size, 0) < 0 ? (char*)0 : buf;
}
int setpgid(pid_t pid, pid_t pgid) { return SC(SYS_setpgid, pid, pgid, 0); }
pid_t getpgrp(void) { return SC(SYS_getpgrp, 0, 0, 0); }
pid_t getpgid(pid_t pid) { return SC(SYS_getpgid, pid, 0, 0); }
pid_t setsid(void) { return SC(SYS_setsid, 0, 0, 0); }
int setuid(uid_t uid) { return SC(SYS_setuid, uid, 0, 0); }
int setgid(gid_t gid) { return SC(SYS_setgid, gid, 0, 0); }
/* The group arrives through the pointer, not as the result, so pgrp is read only after a
   non-negative answer. */
pid_t tcgetpgrp(int fd) {
    pid_t pgrp;
    return SC(SYS_ioctl, fd, 0x40047477, &pgrp) < 0 ? -1 : pgrp;
}
int tcsetpgrp(int fd, pid_t pgrp) { return SC(SYS_ioctl, fd, 0x80047476, &pgrp); }
/* The answer is the success of the request alone: settings only gives it somewhere to write and is
   thrown away. The result is 1 or 0, never negative. */
int isatty(int fd) {
    char settings[44];
    return SC(SYS_ioctl, fd, 0x402c7413, settings) >= 0;
}
/* Process -1 with no options means: block until some child ends, whichever it is. */
pid_t wait(int* status) { return waitpid(-1, status, 0); }
sighandler_t signal(int sig, sighandler_t handler) {
    return (sighandler_t)SC(SYS_signal, sig, handler, 0);
}
int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data) {
    return __syscall6(SYS_mount, (long)source, (long)target, (long)type, (long)flags,
                      (long)data, 0);
}
int umount2(const char* target, int flags) { return SC(SYS_umount, target, flags, 0); }
int nanosleep(const struct timespec* req, struct timespec* rem) {
    return SC(SYS_nanosleep, req, rem, 0);
}
time_t time(time_t* t) { return SC(SYS_time, t, 0, 0); }
int reboot(unsigned int command) { return SC(SYS_reboot, 0xfee1dead, 672274793, command); }
int poll(struct pollfd* fds, unsigned long n, int timeout) { return SC(SYS_poll, fds, n, timeout); }
/* A send-break request with a non-zero argument only waits for the output to drain. */
int tcdrain(int fd) { return SC(SYS_ioctl, fd, 0x2000741d, 1); }
int uname(struct utsname* u) { return SC(SYS_newuname, u, 0, 0); }
int statfs(const char* path, struct statfs* buf) { return SC(SYS_statfs, path, buf, 0); }
int fstatfs(int fd, struct statfs* buf) { return SC(SYS_fstatfs, fd, buf, 0); }
