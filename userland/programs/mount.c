/* mount [-r] [-t type] source target; without arguments, the mounts as /proc/mounts lists them. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

/* With no arguments, copies the kernel's mount list to the output; otherwise parses the options
   and makes one mount call. Options must come before the source and target. Usage errors exit with
   2, failed system calls with 1. */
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
    /* Stays null without -t, and mount gets it that way. */
    const char* type = 0;
    unsigned long flags = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        /* A -t with nothing after it fails the i + 1 test and ends up as an unknown option, so
           argv is not read past its last word. */
        if (!strcmp(argv[i], "-t") && i + 1 < argc) type = argv[++i];
        else if (!strcmp(argv[i], "-r")) flags |= MS_RDONLY;
        else {
            fprintf(stderr, "mount: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc - i != 2) {
        fprintf(stderr, "usage: mount [-r] [-t type] source target\n");
        return 2;
    }
    if (mount(argv[i], argv[i + 1], type, flags | 0xc0ed0000, 0) < 0) {
        fprintf(stderr, "mount: %s on %s: %s\n", argv[i], argv[i + 1], strerror(errno));
        return 1;
    }
    return 0;
}
