/* mv source target, or mv sources... directory */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: mv source... target\n");
        return 2;
    }
    const char* target = argv[argc - 1];
    struct stat st;
    int into_dir = stat(target, &st) == 0 && S_ISDIR(st.st_mode);
    int status = 0;
    for (int i = 1; i < argc - 1; i++) {
        char path[512];
        if (into_dir) {
            const char* base = strrchr(argv[i], '/');
            snprintf(path, sizeof path, "%s/%s", target, base ? base + 1 : argv[i]);
        } else {
            snprintf(path, sizeof path, "%s", target);
        }
        if (rename(argv[i], path) < 0) {
            fprintf(stderr, "mv: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
