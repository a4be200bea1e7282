/* cmp FILE1 FILE2: status 0 when the two hold the same bytes, 1 with the first difference
   named, 2 on an error. "-" is standard input. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Two inputs are read through their own buffers and compared byte by byte until a difference, an
   error or the end of either. buf from at up to end holds the bytes not yet handed out; next
   refills it when the two meet. */
struct input {
    const char* name;
    int fd;
    char buf[4096];
    ssize_t at, end;
};

/* The next byte, -1 at the end, -2 on an error. */
static int next(struct input* in) {
    while (in->at == in->end) {
        ssize_t n = read(in->fd, in->buf, sizeof in->buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "cmp: %s: %s\n", in->name, strerror(errno));
            return -2;
        }
        if (n == 0) return -1;
        in->at = 0, in->end = n;
    }
    /* The cast keeps byte 0xff at 255; as a signed char it would look like the -1 for the end. */
    return (unsigned char)in->buf[in->at++];
}

static int open_input(struct input* in, const char* name) {
    in->name = name;
    in->at = in->end = 0;
    in->fd = strcmp(name, "-") ? open(name, O_RDONLY) : 0;
    if (in->fd < 0) fprintf(stderr, "cmp: %s: %s\n", name, strerror(errno));
    return in->fd >= 0;
}

static struct input a, b;

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: cmp file1 file2\n");
        return 2;
    }
    if (!open_input(&a, argv[1]) || !open_input(&b, argv[2])) return 2;
    unsigned long long byte = 1, line = 1;
    for (;; byte++) {
        int x = next(&a), y = next(&b);
        /* Errors are tested first, or a failed read would be reported as a difference. */
        if (x == -2 || y == -2) return 2;
        if (x == -1 && y == -1) return 0;
        if (x == -1 || y == -1) {
            /* With ab against abc, the third round finds the end of the first: byte is 3 and 2 is
               printed. */
            printf("cmp: EOF on %s after byte %llu\n", x == -1 ? a.name : b.name, byte - 1);
            return 1;
        }
        if (x != y) {
            printf("%s %s differ: byte %llu, line %llu\n", a.name, b.name, byte, line);
            return 1;
        }
        /* Counted after the comparison, so a newline belongs to the line it ends. */
        if (x == '\n') line++;
    }
}
