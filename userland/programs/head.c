/* head [-n N] [files...]: the first N lines (10 by default). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reads each input in blocks of up to 4096 bytes and writes them up to the last wanted newline.
   put repeats short writes until the whole part is out. main goes through the files in turn,
   carries on after one that fails and returns 1 if any did. */
static int put(const char* p, size_t n) {
    while (n) {
        ssize_t w = write(1, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            fprintf(stderr, "head: write error: %s\n", strerror(errno));
            return 1;
        }
        p += w, n -= (size_t)w;
    }
    return 0;
}

static int head(int fd, const char* name, unsigned long lines) {
    static char buf[4096];
    while (lines) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "head: %s: %s\n", name, strerror(errno));
            return 1;
        }
        if (n == 0) return 0;
        ssize_t k = 0;
        /* Stops just after the newline that brings lines to 0: with 2 lines wanted, "a\nb\nc\n"
           leaves k at 4. */
        while (k < n && lines)
            if (buf[k++] == '\n') lines--;
        if (put(buf, (size_t)k)) return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    unsigned long lines = 10;
    int i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-n")) {
        char* end;
        lines = strtoul(argv[i + 1], &end, 10);
        /* strtoul by itself would take an empty word or a minus sign, so both are refused here. */
        if (!argv[i + 1][0] || *end || argv[i + 1][0] == '-') {
            fprintf(stderr, "head: %s: not a line count\n", argv[i + 1]);
            return 2;
        }
        i += 2;
    }
    if (i == argc) return head(0, "-", lines);
    int status = 0;
    for (; i < argc; i++) {
        int fd = strcmp(argv[i], "-") ? open(argv[i], O_RDONLY) : 0;
        if (fd < 0) {
            fprintf(stderr, "head: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        status |= head(fd, argv[i], lines);
        if (fd) close(fd);
    }
    return status;
}
