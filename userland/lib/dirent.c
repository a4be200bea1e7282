/* opendir/readdir/closedir over getdents64. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

struct _dir {
    int fd;
    /* Offsets into buffer: the next record to hand out, and the end of what the last getdents64
       call filled. */
    int at, end;
    char buffer[4096] __attribute__((aligned(8)));
};

DIR* opendir(const char* name) {
    int fd = open(name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 0;
    DIR* d = malloc(sizeof *d);
    if (!d) {
        close(fd);
        /* Set after close, which may itself change errno. */
        errno = ENOMEM;
        return 0;
    }
    d->fd = fd;
    /* Equal offsets mean an empty buffer, so the first readdir fetches. */
    d->at = d->end = 0;
    return d;
}

/* Returns a pointer into the DIR's own buffer, so an entry must be used or copied before a later
   call refills it or closedir frees it. */
struct dirent64* readdir(DIR* d) {
    if (d->at >= d->end) {
        int got = getdents64(d->fd, d->buffer, sizeof d->buffer);
        /* End of directory and a failed read both come back as null. */
        if (got <= 0) return 0;
        d->at = 0;
        d->end = got;
    }
    struct dirent64* e = (struct dirent64*)(d->buffer + d->at);
    /* A record the kernel could not have made ends the listing rather than the reader. */
    if (e->d_reclen < sizeof *e || e->d_reclen > d->end - d->at) {
        d->at = d->end;
        errno = EIO;
        return 0;
    }
    d->at += e->d_reclen;
    return e;
}

int closedir(DIR* d) {
    int r = close(d->fd);
    free(d);
    return r;
}
