/* cp source target, or cp sources... directory */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <tool_targets.h>
#include <unistd.h>

/* copy_file copies one file, while for_each_target works out the destinations and calls it for
   each source. Returning 1 marks that source as failed without stopping the others, and
   descriptors opened here are closed before each return. */
static int copy_file(const char* from, const char* to) {
    int in = open(from, O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "cp: %s: %s\n", from, strerror(errno));
        return 1;
    }
    struct stat st;
    fstat(in, &st);
    /* The mode counts only when the file is created, less the umask; an existing target is emptied
       and keeps its own. */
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
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "cp: %s: %s\n", from, strerror(errno));
            status = 1;
        }
        if (n <= 0) break;
        ssize_t w = write(out, buf, (size_t)n);
        if (w != n) {
            /* A short write is a full disk that said nothing yet. */
            fprintf(stderr, "cp: %s: %s\n", to, w < 0 ? strerror(errno) : strerror(ENOSPC));
            status = 1;
            break;
        }
    }
    close(in);
    /* A file system may report a delayed write error only at close. It is not printed if an
       earlier error already was. */
    if (close(out) < 0 && !status) {
        fprintf(stderr, "cp: %s: %s\n", to, strerror(errno));
        status = 1;
    }
    return status;
}

int main(int argc, char** argv) { return for_each_target(argc, argv, "cp", copy_file); }
