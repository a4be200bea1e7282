#ifndef _SYS_STAT_H
#define _SYS_STAT_H
#include <_cdefs.h>
#include <sys/types.h>

/* The kernel's new stat record. Device numbers are 32-bit words there: on this big-endian
   processor the 16-bit number is the word's second half. */
struct stat {
    unsigned short __pad1;
    dev_t st_dev;
    ino_t st_ino;
    mode_t st_mode;
    nlink_t st_nlink;
    unsigned short __pad2;
    uid_t st_uid;
    gid_t st_gid;
    unsigned short __pad3;
    dev_t st_rdev;
    off_t st_size;
    unsigned long st_blksize;
    unsigned long st_blocks;
    time_t st_atime;
    unsigned long __atime_ns;
    time_t st_mtime;
    unsigned long __mtime_ns;
    time_t st_ctime;
    unsigned long __ctime_ns;
    unsigned long __unused[2];
};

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
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int chmod(const char* path, mode_t mode);
int mknod(const char* path, mode_t mode, dev_t dev);
mode_t umask(mode_t mask);
__END_DECLS
#endif
