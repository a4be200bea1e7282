#ifndef _DIRENT_H
#define _DIRENT_H
#include <_cdefs.h>
#include <sys/types.h>

/* The record of getdents64. */
struct dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

#define dirent dirent64

/* A directory open for reading, one getdents64 buffer at a time. */
typedef struct _dir DIR;

__BEGIN_DECLS
int getdents64(int fd, void* buffer, unsigned int count);
DIR* opendir(const char* name);
struct dirent64* readdir(DIR* d);
int closedir(DIR* d);
__END_DECLS
#endif
