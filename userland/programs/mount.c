/* mount [-r] [-t type] source target; without arguments nothing is listed (no /proc yet). */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

int main(int argc, char** argv) {
    const char* type = 0;
    unsigned long flags = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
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
