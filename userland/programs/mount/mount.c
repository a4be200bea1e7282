/* mount [-r] [-v] [-t type] [-o options] source target; without arguments, the mounts as
   /proc/mounts lists them. For -t nfs the source is host:/path (see nfs.c); for other types
   the options go to the file system as its text. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include "mount_nfs.h"

static int list_mounts(void) {
    int fd = open("/proc/mounts", O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "mount: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        if (write(1, buf, (size_t)n) != n) break;
    close(fd);
    return n < 0;
}

int main(int argc, char** argv) {
    if (argc == 1) return list_mounts();
    const char* type = 0;
    const char* options = 0;
    unsigned long flags = 0;
    int verbose = 0;
    const char* args[2];
    int nargs = 0;
    /* Options may stand before or after the source and the target. */
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') {
            if (nargs == 2) nargs = 3;
            else args[nargs++] = argv[i];
        } else if (!strcmp(argv[i], "-t") && i + 1 < argc) type = argv[++i];
        else if (!strcmp(argv[i], "-o") && i + 1 < argc) options = argv[++i];
        else if (!strcmp(argv[i], "-r")) flags |= MS_RDONLY;
        else if (!strcmp(argv[i], "-v")) verbose = 1;
        else {
            fprintf(stderr, "mount: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (nargs != 2) {
        fprintf(stderr, "usage: mount [-r] [-v] [-t type] [-o options] source target\n");
        return 2;
    }
    if (type && !strcmp(type, "nfs")) return nfs_mount(args[0], args[1], options, flags, verbose);
    if (mount(args[0], args[1], type, flags | 0xc0ed0000, options) < 0) {
        fprintf(stderr, "mount: %s on %s: %s\n", args[0], args[1], strerror(errno));
        return 1;
    }
    return 0;
}
