/* wc [-lwc] [files...]: lines, words and bytes; standard input when no file is named. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Counts each input in one pass, prints its line at once and adds it to a running total. The
   options set three flags that print consults, so main settles them before the first count. An
   input that cannot be opened or read, or a failed print, makes the exit status 1, and the
   remaining files are still counted. */
static int show_lines = 0, show_words = 0, show_bytes = 0;

static int print(unsigned long long l, unsigned long long w, unsigned long long c, const char* name) {
    int failed = (show_lines && printf("%8llu", l) < 0) || (show_words && printf("%8llu", w) < 0) ||
                 (show_bytes && printf("%8llu", c) < 0) ||
                 printf("%s%s\n", name ? " " : "", name ? name : "") < 0;
    if (failed) fprintf(stderr, "wc: write error: %s\n", strerror(errno));
    return failed;
}

/* A read error returns before t is touched, so an input that fails midway gets no line and adds
   nothing to the total. */
static int count(int fd, const char* name, unsigned long long t[3]) {
    static char buf[4096];
    unsigned long long l = 0, w = 0, c = 0;
    int in_word = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "wc: %s: %s\n", name ? name : "-", strerror(errno));
            return 1;
        }
        c += (unsigned long long)n;
        for (ssize_t i = 0; i < n; i++) {
            char ch = buf[i];
            if (ch == '\n') l++;
            int space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
            /* A word counts at its first byte. in_word outlives the block, so a word split between
               two reads counts once. */
            if (!space && !in_word) w++;
            in_word = !space;
        }
    }
    t[0] += l, t[1] += w, t[2] += c;
    return print(l, w, c, name);
}

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++)
        for (const char* f = argv[i] + 1; *f; f++) {
            if (*f == 'l') show_lines = 1;
            else if (*f == 'w') show_words = 1;
            else if (*f == 'c') show_bytes = 1;
            else {
                fprintf(stderr, "usage: wc [-lwc] [file...]\n");
                return 2;
            }
        }
    if (!show_lines && !show_words && !show_bytes) show_lines = show_words = show_bytes = 1;
    unsigned long long total[3] = {0, 0, 0};
    if (i == argc) return count(0, 0, total);
    int status = 0;
    for (int k = i; k < argc; k++) {
        int fd = strcmp(argv[k], "-") ? open(argv[k], O_RDONLY) : 0;
        if (fd < 0) {
            fprintf(stderr, "wc: %s: %s\n", argv[k], strerror(errno));
            status = 1;
            continue;
        }
        status |= count(fd, argv[k], total);
        if (fd) close(fd);
    }
    /* The number of operands decides, not how many could be opened: two names print a total even
       if one failed. */
    if (argc - i > 1) status |= print(total[0], total[1], total[2], "total");
    return status;
}
