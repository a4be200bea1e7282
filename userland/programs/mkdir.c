/* mkdir [-p] dirs... */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Creates each named directory, going on to the next after a failure and returning 1 if one
   failed. With -p, make first creates every leading part of the path by cutting the string at each
   slash in place. */
static int make(char* path, int parents) {
    if (parents) {
        /* Starting at the second character keeps a leading slash from giving an empty path. For
           a/b/c the loop makes a and a/b, and the call after it makes a/b/c. */
        for (char* p = path + 1; *p; p++) {
            if (*p != '/') continue;
            *p = 0;
            int r = mkdir(path, 0755);
            int e = errno;
            *p = '/';
            if (r < 0 && e != EEXIST) {
                fprintf(stderr, "mkdir: %s: %s\n", path, strerror(e));
                return 1;
            }
        }
    }
    if (mkdir(path, 0755) < 0 && !(parents && errno == EEXIST)) {
        fprintf(stderr, "mkdir: %s: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    int i = 1, parents = 0, status = 0;
    if (argc > 1 && !strcmp(argv[1], "-p")) {
        parents = 1;
        i = 2;
    }
    if (i == argc) {
        fprintf(stderr, "usage: mkdir [-p] directory...\n");
        return 2;
    }
    for (; i < argc; i++) status |= make(argv[i], parents);
    return status;
}
