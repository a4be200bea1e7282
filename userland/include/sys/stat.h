/*
 * Declares the calls that read and change file modes, and the macros that take the file type out
 * of a mode.
 */
#ifndef _SYS_STAT_H
#define _SYS_STAT_H
#include <_cdefs.h>
#include <sys/types.h>

#include <tavek/abi/stat.h>

/* The type is a number within this mask, not a set of bits: S_IFBLK (0060000) contains the bit of
   S_IFDIR (0040000), so the tests below mask first and then compare for equality. */
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

__BEGIN_DECLS
int stat(const char* path, struct stat* st);
/* Reports on a symbolic link itself, where stat follows it. */
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int chmod(const char* path, mode_t mode);
int mknod(const char* path, mode_t mode, dev_t dev);
mode_t umask(mode_t mask);
__END_DECLS
#endif
