/* The system calls as C functions over the one trap stub. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

int errno;

long __syscall6(long n, long a, long b, long c, long d, long e, long f);

long __syscall_error(long err) {
    errno = (int)err;
    return -1;
}

#define SC0(n) __syscall6(n, 0, 0, 0, 0, 0, 0)
#define SC1(n, a) __syscall6(n, (long)(a), 0, 0, 0, 0, 0)
#define SC2(n, a, b) __syscall6(n, (long)(a), (long)(b), 0, 0, 0, 0)
#define SC3(n, a, b, c) __syscall6(n, (long)(a), (long)(b), (long)(c), 0, 0, 0)

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a = va_arg(ap, long), b = va_arg(ap, long), c = va_arg(ap, long);
    long d = va_arg(ap, long), e = va_arg(ap, long), f = va_arg(ap, long);
    va_end(ap);
    return __syscall6(number, a, b, c, d, e, f);
}

ssize_t read(int fd, void* buf, size_t count) { return SC3(SYS_read, fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return SC3(SYS_write, fd, buf, count); }
int close(int fd) { return SC1(SYS_close, fd); }
off_t lseek(int fd, off_t offset, int whence) { return SC3(SYS_lseek, fd, offset, whence); }
int dup(int fd) { return SC1(SYS_dup, fd); }
int dup2(int fd, int to) { return SC2(SYS_dup2, fd, to); }
int pipe(int fds[2]) { return SC1(SYS_pipe, fds); }
int unlink(const char* path) { return SC1(SYS_unlink, path); }
int rmdir(const char* path) { return SC1(SYS_rmdir, path); }
int mkdir(const char* path, mode_t mode) { return SC2(SYS_mkdir, path, mode); }
int chdir(const char* path) { return SC1(SYS_chdir, path); }
int access(const char* path, int mode) { return SC2(SYS_access, path, mode); }
pid_t getpid(void) { return SC0(SYS_getpid); }
pid_t getppid(void) { return SC0(SYS_getppid); }
uid_t getuid(void) { return SC0(SYS_getuid); }
uid_t geteuid(void) { return SC0(SYS_geteuid); }
gid_t getgid(void) { return SC0(SYS_getgid); }
gid_t getegid(void) { return SC0(SYS_getegid); }
pid_t fork(void) { return SC0(SYS_fork); }
int execve(const char* path, char* const argv[], char* const envp[]) {
    return SC3(SYS_execve, path, argv, envp);
}
pid_t waitpid(pid_t pid, int* status, int options) {
    return SC3(SYS_waitpid, pid, status, options);
}
int kill(pid_t pid, int sig) { return SC2(SYS_kill, pid, sig); }
unsigned int alarm(unsigned int seconds) { return SC1(SYS_alarm, seconds); }
int pause(void) { return SC0(SYS_pause); }
int sync(void) { return SC0(SYS_sync); }
int creat(const char* path, mode_t mode) { return SC2(SYS_creat, path, mode); }

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return SC3(SYS_open, path, flags, mode);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return SC3(SYS_fcntl, fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    long arg = va_arg(ap, long);
    va_end(ap);
    return SC3(SYS_ioctl, fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    return (void*)__syscall6(SYS_mmap, (long)addr, (long)len, prot, flags, fd, offset);
}
int munmap(void* addr, size_t len) { return SC2(SYS_munmap, addr, len); }
int mprotect(void* addr, size_t len, int prot) { return SC3(SYS_mprotect, addr, len, prot); }

__noreturn void _exit(int status) {
    for (;;) SC1(SYS_exit, status);
}

/* The kernel's brk answers with the break it ended at, never with an error. */
static char* current_break;

int brk(void* end) {
    char* got = (char*)SC1(SYS_brk, end);
    current_break = got;
    if (got < (char*)end) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void* sbrk(long increment) {
    if (!current_break) current_break = (char*)SC1(SYS_brk, 0);
    char* old = current_break;
    if (increment == 0) return old;
    if (brk(old + increment) < 0) return (void*)-1;
    return old;
}
