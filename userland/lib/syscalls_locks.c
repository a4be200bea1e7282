/* The system calls of file locks and extended attributes. */
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

/* Wrappers for file locks and extended attributes pass their arguments to the kernel through SC
   and narrow the result to int or ssize_t. The attribute calls come in threes: the plain one takes
   a path and follows a symbolic link, the l form acts on the link itself, the f form takes an open
   descriptor. */
long __syscall6(long n, long a, long b, long c, long d, long e, long f);

/* Five arguments fit, as the set calls need; shorter calls must fill the unused places with 0
   themselves. */
#define SC(n, a, b, c, d, e) __syscall6(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

int flock(int fd, int operation) { return SC(SYS_flock, fd, operation, 0, 0, 0); }

/* size counts the bytes of value, which need not be a string: no terminator is looked for or added
   here. */
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return SC(SYS_setxattr, path, name, value, size, flags);
}
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return SC(SYS_lsetxattr, path, name, value, size, flags);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    return SC(SYS_fsetxattr, fd, name, value, size, flags);
}
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    return SC(SYS_getxattr, path, name, value, size, 0);
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return SC(SYS_lgetxattr, path, name, value, size, 0);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    return SC(SYS_fgetxattr, fd, name, value, size, 0);
}
ssize_t listxattr(const char* path, char* list, size_t size) {
    return SC(SYS_listxattr, path, list, size, 0, 0);
}
ssize_t llistxattr(const char* path, char* list, size_t size) {
    return SC(SYS_llistxattr, path, list, size, 0, 0);
}
ssize_t flistxattr(int fd, char* list, size_t size) { return SC(SYS_flistxattr, fd, list, size, 0, 0); }
int removexattr(const char* path, const char* name) { return SC(SYS_removexattr, path, name, 0, 0, 0); }
int lremovexattr(const char* path, const char* name) {
    return SC(SYS_lremovexattr, path, name, 0, 0, 0);
}
int fremovexattr(int fd, const char* name) { return SC(SYS_fremovexattr, fd, name, 0, 0, 0); }
