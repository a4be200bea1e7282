/* kill [-signal | -s signal] [--] pids... */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* main takes the signal from an optional leading option, through signal_of and this table, or uses
   SIGTERM, then sends it to each remaining argument in turn. A bad id or a failed call is reported
   and the loop goes on, so the status is 1 if one of them failed; 2 means a wrong command line. */
static const struct {
    const char* name;
    int number;
} names[] = {{"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5},
             {"ABRT", 6},  {"BUS", 7},   {"FPE", 8},   {"KILL", 9},  {"USR1", 10},
             {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
             {"CHLD", 17}, {"CONT", 18}, {"STOP", 19}, {"TSTP", 20}, {"TTIN", 21},
             {"TTOU", 22}};

/* A signal by number or name (with or without "SIG"); -1 for anything else. */
static int signal_of(const char* s) {
    if (*s >= '0' && *s <= '9') {
        char* end;
        errno = 0;
        long n = strtol(s, &end, 10);
        /* Trailing characters, overflow and numbers above 64 are refused; 0 is accepted. */
        return *end || errno || n > 64 ? -1 : (int)n;
    }
    /* "SIGTERM" and "TERM" thus match the same entry; lower case matches none. */
    if (!strncmp(s, "SIG", 3)) s += 3;
    for (unsigned n = 0; n < sizeof names / sizeof names[0]; n++)
        if (!strcmp(s, names[n].name)) return names[n].number;
    return -1;
}

int main(int argc, char** argv) {
    int sig = SIGTERM, i = 1;
    if (argc > 2 && !strcmp(argv[1], "-s")) {
        sig = signal_of(argv[2]);
        if (sig < 0) {
            fprintf(stderr, "kill: unknown signal %s\n", argv[2]);
            return 2;
        }
        i = 3;
    } else if (argc > 1 && argv[1][0] == '-' && strcmp(argv[1], "--")) {
        sig = signal_of(argv[1] + 1);
        if (sig < 0) {
            fprintf(stderr, "kill: unknown signal %s\n", argv[1]);
            return 2;
        }
        i = 2;
    }
    /* After "--" a negative number can come first, which kill takes as a process group. */
    if (i < argc && !strcmp(argv[i], "--")) i++;
    if (i == argc) {
        fprintf(stderr, "usage: kill [-signal | -s signal] pid...\n");
        return 2;
    }
    int status = 0;
    for (; i < argc; i++) {
        /* atoi would make a typo 0, which is the caller's own process group. */
        char* end;
        errno = 0;
        long pid = strtol(argv[i], &end, 10);
        /* The cast catches a value that fits a long but not an int. */
        if (!argv[i][0] || *end || errno || pid != (int)pid) {
            fprintf(stderr, "kill: %s: not a process id\n", argv[i]);
            status = 1;
            continue;
        }
        if (kill((int)pid, sig) < 0) {
            fprintf(stderr, "kill: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
