/* dd [if=file] [of=file] [bs=n] [count=n] [skip=n] [seek=n] */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Operands are read in any order, then blocks of up to bs bytes are copied until count is reached,
   the input ends or an error occurs. skip and seek count in blocks, so they are multiplied only
   after the final bs is known. The record counts go to standard error, since standard output may
   carry the data. */
static long number(const char* s) {
    char* end;
    long n = strtol(s, &end, 10);
    /* The suffix scales the number: 4k gives 4096. */
    if (*end == 'k') n *= 1024;
    else if (*end == 'M') n *= 1024 * 1024;
    return n;
}

int main(int argc, char** argv) {
    const char* in_path = 0;
    const char* out_path = 0;
    /* A count of -1 means no limit, so the copy runs to the end of input; 0 copies nothing. */
    long bs = 512, count = -1, skip = 0, seek = 0;
    for (int i = 1; i < argc; i++) {
        char* a = argv[i];
        if (!strncmp(a, "if=", 3)) in_path = a + 3;
        else if (!strncmp(a, "of=", 3)) out_path = a + 3;
        else if (!strncmp(a, "bs=", 3)) bs = number(a + 3);
        else if (!strncmp(a, "count=", 6)) count = number(a + 6);
        else if (!strncmp(a, "skip=", 5)) skip = number(a + 5);
        else if (!strncmp(a, "seek=", 5)) seek = number(a + 5);
        else {
            fprintf(stderr, "dd: unknown operand %s\n", a);
            return 2;
        }
    }
    if (bs <= 0 || bs > 1024 * 1024) {
        fprintf(stderr, "dd: bad block size\n");
        return 2;
    }
    int in = in_path ? open(in_path, O_RDONLY) : 0;
    /* Without O_TRUNC an existing output keeps the bytes outside the copied range, so seek can
       patch the middle of it. */
    int out = out_path ? open(out_path, O_WRONLY | O_CREAT, 0644) : 1;
    if (in < 0 || out < 0) {
        /* Only an open can fail here, so the path printed is never null. */
        fprintf(stderr, "dd: %s: %s\n", in < 0 ? in_path : out_path, strerror(errno));
        return 1;
    }
    char* buf = malloc((size_t)bs);
    if (!buf) return 1;
    if (skip) lseek(in, skip * bs, SEEK_SET);
    if (seek) lseek(out, seek * bs, SEEK_SET);
    long whole_in = 0, part_in = 0, whole_out = 0, part_out = 0;
    int status = 0;
    while (count < 0 || whole_in + part_in < count) {
        ssize_t n = read(in, buf, (size_t)bs);
        if (n < 0) {
            fprintf(stderr, "dd: read: %s\n", strerror(errno));
            status = 1;
            break;
        }
        if (n == 0) break;
        /* 1300 bytes in a file with bs 512 arrive as 512, 512 and 276: 2 whole records and 1
           partial. Writing n bytes, not bs, keeps old buffer contents out of the output. */
        if (n == bs) whole_in++; else part_in++;
        ssize_t w = write(out, buf, (size_t)n);
        if (w < 0) {
            fprintf(stderr, "dd: write: %s\n", strerror(errno));
            status = 1;
            break;
        }
        if (w == bs) whole_out++; else part_out++;
    }
    fprintf(stderr, "%ld+%ld records in\n%ld+%ld records out\n", whole_in, part_in, whole_out,
            part_out);
    return status;
}
