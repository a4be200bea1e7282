/* echo [-n] words... */
#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Joins the words with single spaces and stops at the first output call that reports failure,
   which then becomes exit status 1. */
int main(int argc, char** argv) {
    int i = 1, newline = 1, failed = 0;
    if (argc > 1 && !strcmp(argv[1], "-n")) {
        newline = 0;
        i = 2;
    }
    for (; i < argc && !failed; i++) failed = printf("%s%s", argv[i], i + 1 < argc ? " " : "") < 0;
    if (newline && !failed) failed = putchar('\n') == EOF;
    if (failed) fprintf(stderr, "echo: write error: %s\n", strerror(errno));
    return failed;
}
