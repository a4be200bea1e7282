/* A small shell: reads lines from the terminal, a script or -c, and runs them. */
#include "sh.h"
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int sh_interactive;
pid_t sh_pgrp;

/* The environment is kept in an array of our own, so that it can grow. */
static char** vars;
static int nvars, capvars;

static int var_index(const char* name) {
    size_t n = strlen(name);
    for (int i = 0; i < nvars; i++)
        if (!strncmp(vars[i], name, n) && vars[i][n] == '=') return i;
    return -1;
}

const char* sh_getvar(const char* name) {
    int i = var_index(name);
    return i < 0 ? 0 : vars[i] + strlen(name) + 1;
}

void sh_setvar(const char* name, const char* value) {
    size_t n = strlen(name), m = strlen(value);
    char* entry = malloc(n + m + 2);
    if (!entry) return;
    memcpy(entry, name, n);
    entry[n] = '=';
    memcpy(entry + n + 1, value, m + 1);
    int i = var_index(name);
    if (i >= 0) {
        free(vars[i]);
        vars[i] = entry;
        return;
    }
    if (nvars + 2 > capvars) {
        int cap = capvars ? capvars * 2 : 32;
        char** grown = realloc(vars, (size_t)cap * sizeof(char*));
        if (!grown) {
            free(entry);
            return;
        }
        vars = grown;
        capvars = cap;
    }
    vars[nvars++] = entry;
    vars[nvars] = 0;
    environ = vars;
}

void sh_unsetvar(const char* name) {
    int i = var_index(name);
    if (i < 0) return;
    free(vars[i]);
    vars[i] = vars[--nvars];
    vars[nvars] = 0;
}

static void vars_init(char** envp) {
    for (; envp && *envp; envp++) {
        char* eq = strchr(*envp, '=');
        if (!eq) continue;
        char name[128];
        size_t n = (size_t)(eq - *envp);
        if (n >= sizeof name) continue;
        memcpy(name, *envp, n);
        name[n] = 0;
        sh_setvar(name, eq + 1);
    }
    if (!sh_getvar("PATH")) sh_setvar("PATH", "/bin:/sbin");
    environ = vars;
}

static volatile int interrupted;

/* Ctrl-C at the prompt: the terminal has dropped the half-typed line; a new prompt follows. */
static void on_interrupt(int sig) {
    (void)sig;
    interrupted = 1;
}

/* One line from fd into buf; -1 at the end of input, -2 when Ctrl-C dropped the line. A line
   longer than the buffer is read to its end and reported. */
static int read_line(int fd, char* buf, size_t size, int* too_long) {
    size_t n = 0;
    *too_long = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR && interrupted) {
            interrupted = 0;
            return -2;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (n == 0 && !*too_long) return -1;
            break;
        }
        if (c == '\n') break;
        if (n + 1 < size)
            buf[n++] = c;
        else
            *too_long = 1;
    }
    buf[n] = 0;
    return (int)n;
}

static int run_stream(int fd) {
    static char buf[SH_LINE_MAX];
    for (;;) {
        if (sh_interactive) {
            jobs_reap(1);
            fputs(getuid() == 0 ? "# " : "$ ", stdout);
        }
        int too_long;
        int got = read_line(fd, buf, sizeof buf, &too_long);
        if (got == -2) {
            fputs("\n", stdout);
            sh_last_status = 130;
            continue;
        }
        if (got < 0) break;
        if (too_long) {
            fprintf(stderr, "sh: line too long (more than %d characters)\n", SH_LINE_MAX - 1);
            sh_last_status = 2;
            continue;
        }
        sh_last_status = sh_run_text(buf);
    }
    if (sh_interactive) fputs("\n", stdout);
    return sh_last_status;
}

int main(int argc, char** argv, char** envp) {
    vars_init(envp);
    if (argc > 2 && !strcmp(argv[1], "-c")) {
        static char text[SH_LINE_MAX];
        if (strlen(argv[2]) >= sizeof text) {
            fprintf(stderr, "sh: command too long\n");
            return 2;
        }
        strcpy(text, argv[2]);
        return sh_run_text(text);
    }
    if (argc > 1) {
        int fd = open(argv[1], O_RDONLY);
        if (fd < 0) {
            fprintf(stderr, "sh: %s: %s\n", argv[1], strerror(errno));
            return 127;
        }
        return run_stream(fd);
    }
    sh_interactive = isatty(0);
    if (sh_interactive) {
        /* Caught, not ignored, and without restart: the read at the prompt ends. */
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_interrupt;
        sigaction(SIGINT, &sa, 0);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTTOU, SIG_IGN);
        sh_pgrp = getpid();
        setpgid(0, sh_pgrp);
        tcsetpgrp(0, sh_pgrp);
    }
    return run_stream(0);
}
