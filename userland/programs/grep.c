/* grep [-vcn] STRING [files...]: the lines holding STRING as it stands (no patterns).
   Status 0 when a line was selected, 1 when none was, 2 on an error. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Gathers the input byte by byte into a growing buffer and hands each line to line_done, whose 1
   or 0 search adds up. The options and the needle are shared values that main sets before the
   first search. A file that cannot be read is noted in errors and the others are still searched,
   while a failed write or a lack of memory ends the program at once with status 2. */
static int invert = 0, count_only = 0, numbers = 0, several = 0, errors = 0;
static const char* needle;
static size_t needle_len;

static int holds(const char* line, size_t len) {
    /* An empty needle is in every line, even an empty one. */
    if (needle_len == 0) return 1;
    /* Written as a sum because len - needle_len would wrap around for a line shorter than the
       needle. */
    for (size_t i = 0; i + needle_len <= len; i++)
        if (line[i] == needle[0] && !memcmp(line + i, needle, needle_len)) return 1;
    return 0;
}

/* One line, its newline cut off, selected or not. */
static int line_done(const char* name, const char* line, size_t len, unsigned long number) {
    /* Both sides are 0 or 1: without -v a line lacking the needle is dropped, with -v one that
       holds it. */
    if (holds(line, len) == invert) return 0;
    if (!count_only) {
        if ((several && printf("%s:", name) < 0) || (numbers && printf("%lu:", number) < 0) ||
            write(1, line, len) != (ssize_t)len || write(1, "\n", 1) != 1) {
            fprintf(stderr, "grep: write error: %s\n", strerror(errno));
            exit(2);
        }
    }
    return 1;
}

static unsigned long search(int fd, const char* name) {
    static char buf[4096];
    char* line = 0;
    size_t len = 0, cap = 0;
    unsigned long number = 0, selected = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "grep: %s: %s\n", name, strerror(errno));
            errors = 1;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                selected += line_done(name, line, len, ++number);
                len = 0;
                continue;
            }
            /* The buffer grows 256, 512, 1024 and so on, and is kept from line to line. */
            if (len == cap) {
                char* bigger = realloc(line, cap ? cap * 2 : 256);
                if (!bigger) {
                    fprintf(stderr, "grep: %s: line too long for memory\n", name);
                    exit(2);
                }
                line = bigger, cap = cap ? cap * 2 : 256;
            }
            line[len++] = buf[i];
        }
    }
    /* A last line without a newline still counts; after a final newline len is 0 and nothing is
       added. */
    if (len) selected += line_done(name, line, len, ++number);
    free(line);
    if (count_only) {
        if ((several && printf("%s:", name) < 0) || printf("%lu\n", selected) < 0) {
            fprintf(stderr, "grep: write error: %s\n", strerror(errno));
            exit(2);
        }
    }
    return selected;
}

int main(int argc, char** argv) {
    int i = 1;
    /* A lone "-" is not an option, so it ends the loop. */
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        for (const char* f = argv[i] + 1; *f; f++) {
            if (*f == 'v') invert = 1;
            else if (*f == 'c') count_only = 1;
            else if (*f == 'n') numbers = 1;
            else {
                fprintf(stderr, "usage: grep [-vcn] string [file...]\n");
                return 2;
            }
        }
    }
    if (i == argc) {
        fprintf(stderr, "usage: grep [-vcn] string [file...]\n");
        return 2;
    }
    needle = argv[i++];
    needle_len = strlen(needle);
    unsigned long selected = 0;
    if (i == argc) selected = search(0, "-");
    several = argc - i > 1;
    for (; i < argc; i++) {
        int fd = strcmp(argv[i], "-") ? open(argv[i], O_RDONLY) : 0;
        if (fd < 0) {
            fprintf(stderr, "grep: %s: %s\n", argv[i], strerror(errno));
            errors = 1;
            continue;
        }
        selected += search(fd, argv[i]);
        if (fd) close(fd);
    }
    /* An error outranks a match, so the status can be 2 although lines were printed. */
    return errors ? 2 : selected ? 0 : 1;
}
