/* cp source target, or cp sources... directory */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int copy_file(const char* from, const char* to) {
    int in = open(from, O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "cp: %s: %s\n", from, strerror(errno));
        return 1;
    }
    struct stat st;
    fstat(in, &st);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
    if (out < 0) {
        fprintf(stderr, "cp: %s: %s\n", to, strerror(errno));
        close(in);
        return 1;
    }
    static char buf[8192];
    int status = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0) status = 1;
            break;
        }
        if (write(out, buf, (size_t)n) != n) {
            fprintf(stderr, "cp: %s: %s\n", to, strerror(errno));
            status = 1;
            break;
        }
    }
    close(in);
    close(out);
    return status;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: cp source... target\n");
        return 2;
    }
    const char* target = argv[argc - 1];
    struct stat st;
    int into_dir = stat(target, &st) == 0 && S_ISDIR(st.st_mode);
    if (argc > 3 && !into_dir) {
        fprintf(stderr, "cp: %s: not a directory\n", target);
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc - 1; i++) {
        char path[512];
        if (into_dir) {
            const char* base = strrchr(argv[i], '/');
            snprintf(path, sizeof path, "%s/%s", target, base ? base + 1 : argv[i]);
        } else {
            snprintf(path, sizeof path, "%s", target);
        }
        status |= copy_file(argv[i], path);
    }
    return status;
}
