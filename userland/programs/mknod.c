/* mknod NAME b|c MAJOR MINOR, or mknod NAME p: a device node or a FIFO, mode 0666 less umask. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Checks the arguments, turns them into a node type and a device number, and makes one mknod call.
   Bad usage exits with 2, a failed call with 1. */
static int number(const char* s, unsigned long* out) {
    char* end;
    /* strtoul would accept a sign and wrap a negative value, so signs are refused first. */
    if (!*s || *s == '-' || *s == '+') return 0;
    *out = strtoul(s, &end, 0);
    return !*end && *out <= 255;
}

int main(int argc, char** argv) {
    unsigned long major = 0, minor = 0;
    mode_t type;
    if (argc == 3 && !strcmp(argv[2], "p")) type = S_IFIFO;
    else if (argc == 5 && (!strcmp(argv[2], "b") || !strcmp(argv[2], "c"))) {
        type = argv[2][0] == 'b' ? S_IFBLK : S_IFCHR;
        if (!number(argv[3], &major) || !number(argv[4], &minor)) {
            fprintf(stderr, "mknod: major and minor numbers are 0 to 255\n");
            return 2;
        }
    } else {
        fprintf(stderr, "usage: mknod name b|c major minor, or mknod name p\n");
        return 2;
    }
    /* The major number goes above the low eight bits: 8 and 1 give 0x801. That is why number stops
       at 255. A FIFO keeps both at 0. */
    if (mknod(argv[1], type | 0666, (dev_t)(major << 8 | minor)) < 0) {
        fprintf(stderr, "mknod: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
