/* Running pipelines: fork per command, the pipes between them, redirections, the search of
   PATH, and the built-in commands that change the shell itself. */
#include "sh.h"
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs a command line in two passes: sh_run_text first parses all of it, then parses again one
   pipeline at a time and hands each to run_pipeline. Assignments and a lone foreground built-in
   without redirections act on the shell itself; otherwise one child is forked per command, and
   child_start sets up its process group, signals, pipe ends and redirections before it tries a
   built-in or searches PATH. The status goes into sh_last_status after each pipeline, since the
   next parse may expand "$?". */
int sh_last_status;
pid_t sh_last_background;

/* Returns only on failure, with the reason in errno, because execve does not come back on success.
   A name with a slash skips the search. */
static void exec_search(char** argv) {
    const char* name = argv[0];
    if (strchr(name, '/')) {
        execve(name, argv, environ);
        return;
    }
    const char* path = sh_getvar("PATH");
    if (!path || !*path) path = "/bin:/sbin";
    char full[512];
    int saved = ENOENT;
    while (*path) {
        const char* end = strchr(path, ':');
        size_t n = end ? (size_t)(end - path) : strlen(path);
        if (n + strlen(name) + 2 <= sizeof full) {
            memcpy(full, path, n);
            full[n] = '/';
            strcpy(full + n + 1, name);
            execve(full, argv, environ);
            /* A failure other than ENOENT is kept, so a file found in /bin but not executable is
               still reported as such when /sbin has none. */
            if (errno != ENOENT) saved = errno;
        }
        path += n;
        if (*path == ':') path++;
    }
    errno = saved;
}

static int apply_redirects(struct command* c) {
    /* Order matters: "> f 2>&1" sends both outputs to f, while "2>&1 > f" copies the old
       descriptor 1 to 2 before f replaces it. */
    for (int i = 0; i < c->nredirects; i++) {
        struct redirect* r = &c->redirects[i];
        if (!r->path) {
            if (dup2(r->from, r->fd) < 0) {
                fprintf(stderr, "sh: %d: %s\n", r->from, strerror(errno));
                return -1;
            }
            continue;
        }
        int fd = open(r->path, r->flags, 0644);
        if (fd < 0) {
            fprintf(stderr, "sh: %s: %s\n", r->path, strerror(errno));
            return -1;
        }
        /* When the wanted descriptor was closed, open may return that very number; closing it
           would undo the redirection. */
        if (fd != r->fd) {
            dup2(fd, r->fd);
            close(fd);
        }
    }
    return 0;
}

/* The part before the first '=' must be a name: "a1=x" passes, "=x" and "1a=x" do not. */
static int is_assignment(const char* word) {
    const char* eq = strchr(word, '=');
    if (!eq || eq == word) return 0;
    for (const char* p = word; p < eq; p++)
        if (!(*p == '_' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
              (p > word && *p >= '0' && *p <= '9')))
            return 0;
    return 1;
}

static void assign(const char* word) {
    char name[128];
    const char* eq = strchr(word, '=');
    size_t n = (size_t)(eq - word);
    if (n >= sizeof name) n = sizeof name - 1;
    memcpy(name, word, n);
    name[n] = 0;
    sh_setvar(name, eq + 1);
}

/* Built-ins run in the shell itself; -1 when the command is not one. */
static int run_builtin(struct command* c) {
    char** argv = c->argv;
    const char* name = argv[0];
    if (!strcmp(name, "cd")) {
        const char* dir = argv[1] ? argv[1] : sh_getvar("HOME");
        if (!dir) dir = "/";
        if (chdir(dir) < 0) {
            fprintf(stderr, "sh: cd: %s: %s\n", dir, strerror(errno));
            return 1;
        }
        char cwd[512];
        if (getcwd(cwd, sizeof cwd)) sh_setvar("PWD", cwd);
        return 0;
    }
    if (!strcmp(name, "exit")) exit(argv[1] ? atoi(argv[1]) : sh_last_status);
    if (!strcmp(name, "export")) {
        for (int i = 1; argv[i]; i++)
            if (is_assignment(argv[i])) assign(argv[i]);
        return 0;
    }
    if (!strcmp(name, "unset")) {
        for (int i = 1; argv[i]; i++) sh_unsetvar(argv[i]);
        return 0;
    }
    if (!strcmp(name, "pwd")) {
        char cwd[512];
        if (!getcwd(cwd, sizeof cwd)) return 1;
        printf("%s\n", cwd);
        return 0;
    }
    if (!strcmp(name, "fg")) return jobs_fg(argv[1]);
    if (!strcmp(name, "bg")) return jobs_bg(argv[1]);
    if (!strcmp(name, "jobs")) {
        jobs_list();
        return 0;
    }
    return -1;
}

/* The text of a pipeline for the job list. */
static void pipeline_text(struct pipeline* pl, char* out, size_t size) {
    out[0] = 0;
    for (int i = 0; i < pl->ncmds; i++) {
        /* The limit given to strncat does not count the closing zero, hence the - 1; text that
           does not fit is cut. */
        if (i) strncat(out, " | ", size - strlen(out) - 1);
        for (int w = 0; w < pl->cmds[i].argc; w++) {
            if (w) strncat(out, " ", size - strlen(out) - 1);
            strncat(out, pl->cmds[i].argv[w], size - strlen(out) - 1);
        }
    }
}

static void child_start(struct command* c, pid_t pgrp, int foreground, int in, int out) {
    if (sh_interactive) {
        /* The first child gets pgrp 0 and so leads a new group under its own pid; later ones join
           it. The parent makes the same call, because either process may run first. */
        setpgid(0, pgrp);
        if (foreground) tcsetpgrp(0, pgrp ? pgrp : getpid());
        /* The resets follow tcsetpgrp because a child in a background group would be stopped by
           SIGTTOU if it were no longer ignored. They are needed at all because ignored signals
           stay ignored across execve. */
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTSTP, SIG_DFL);
        signal(SIGTTIN, SIG_DFL);
        signal(SIGTTOU, SIG_DFL);
    }
    if (in != 0) {
        dup2(in, 0);
        close(in);
    }
    if (out != 1) {
        dup2(out, 1);
        close(out);
    }
    if (apply_redirects(c) < 0) _exit(1);
    int status = run_builtin(c);
    if (status >= 0) _exit(status);
    exec_search(c->argv);
    fprintf(stderr, "sh: %s: %s\n", c->argv[0],
            errno == ENOENT ? "not found" : strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
}

/* kill's "%N" words become the job's process group, after a "--" so that kill does not take
   the negative number for a signal. */
static int kill_jobs(struct command* c) {
    static char groups[SH_WORDS_MAX][16];
    int jobs = 0;
    for (int i = 1; i < c->argc; i++) jobs |= c->argv[i][0] == '%';
    if (!jobs) return 0;
    /* Leaves room for the "--" inserted below; argc then reaches SH_WORDS_MAX at most, which also
       keeps the index into groups in range. */
    if (c->argc >= SH_WORDS_MAX) return -1;
    /* The signal is one word ("-9") or two ("-s 9"); a "--" already typed stays the only one. */
    int at = 1;
    if (!strcmp(c->argv[1], "-s")) at = 3;
    else if (c->argv[1][0] == '-' && strcmp(c->argv[1], "--")) at = 2;
    if (at > c->argc) at = c->argc;
    if (at == c->argc || strcmp(c->argv[at], "--")) {
        /* The + 1 moves the closing null pointer too. "kill -9 %1" becomes "kill -9 -- %1", and
           the loop below turns %1 into "-57" if its group is 57. */
        memmove(c->argv + at + 1, c->argv + at, (size_t)(c->argc - at + 1) * sizeof(char*));
        c->argv[at] = "--";
        c->argc++;
    }
    for (int i = at + 1; i < c->argc; i++) {
        if (c->argv[i][0] != '%') continue;
        pid_t pgrp = job_group(c->argv[i]);
        if (!pgrp) return -1;
        snprintf(groups[i], sizeof groups[i], "-%d", (int)pgrp);
        c->argv[i] = groups[i];
    }
    return 0;
}

static int run_pipeline(struct pipeline* pl, int background) {
    struct command* first = &pl->cmds[0];
    /* Assignments alone set variables; a lone built-in changes the shell itself. */
    int words = 0;
    while (words < first->argc && is_assignment(first->argv[words])) words++;
    if (pl->ncmds == 1 && words == first->argc) {
        for (int i = 0; i < words; i++) assign(first->argv[i]);
        return 0;
    }
    if (words) {
        for (int i = 0; i < words; i++) assign(first->argv[i]);
        /* Shifts the command to the front, null pointer included: "A=1 ls -l" has words at 1 and
           leaves "ls -l" with argc 2. */
        memmove(first->argv, first->argv + words, (size_t)(first->argc - words + 1) * sizeof(char*));
        first->argc -= words;
    }
    /* With a redirection even a built-in goes to a child, because apply_redirects changes
       descriptors without putting them back. */
    if (pl->ncmds == 1 && !background && !first->nredirects) {
        int status = run_builtin(first);
        if (status >= 0) return status;
    }
    for (int i = 0; i < pl->ncmds; i++)
        if (!strcmp(pl->cmds[i].argv[0], "kill") && kill_jobs(&pl->cmds[i]) < 0) return 1;
    /* A job that could not be kept is not started. */
    if (background && !job_room()) {
        fprintf(stderr, "sh: too many jobs\n");
        return 1;
    }
    pid_t pgrp = 0;
    int in = 0;
    pid_t last = -1;
    for (int i = 0; i < pl->ncmds; i++) {
        /* These values stand for no pipe: the last command writes to descriptor 1 and there is no
           read end to pass on. */
        int fds[2] = {-1, 1};
        if (i + 1 < pl->ncmds && pipe(fds) < 0) {
            fprintf(stderr, "sh: pipe: %s\n", strerror(errno));
            break;
        }
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "sh: fork: %s\n", strerror(errno));
            break;
        }
        if (pid == 0) {
            /* This read end belongs to the next command; held open here, it would keep the writer
               from getting SIGPIPE when that reader exits. */
            if (fds[0] >= 0) close(fds[0]);
            child_start(&pl->cmds[i], pgrp, !background, in, fds[1]);
        }
        if (!pgrp) pgrp = pid;
        if (sh_interactive) setpgid(pid, pgrp);
        /* The shell must drop its copies of the pipe ends: while it held the write end, the reader
           would not see end of file. */
        if (in != 0) close(in);
        if (fds[1] != 1) close(fds[1]);
        in = fds[0] >= 0 ? fds[0] : 0;
        last = pid;
    }
    if (in != 0) close(in);
    if (last < 0) return 1;
    char text[256];
    pipeline_text(pl, text, sizeof text);
    if (background) {
        sh_last_background = last;
        job_add(pgrp, last, text, 0);
        return 0;
    }
    return job_wait_foreground(pgrp, last, text);
}

int sh_run_text(const char* text) {
    static struct pipeline pl;
    /* Starts from the old status, so a blank line or a comment leaves "$?" as it was. */
    int status = sh_last_status;
    int skip = 0;
    /* The whole line is parsed before any of it runs: a syntax error runs nothing. */
    for (const char* t = text;;) {
        int r = sh_parse_pipeline(&t, &pl);
        if (r < 0) return 2;
        if (r > 0) break;
    }
    for (;;) {
        int r = sh_parse_pipeline(&text, &pl);
        /* This can still fail after the first pass: variables set by earlier pipelines may now
           expand beyond the arena. */
        if (r < 0) return 2;
        if (r > 0) break;
        /* In "false && a || b" status 1 skips a, the unchanged 1 then meets || and b runs. */
        if (!skip) {
            status = run_pipeline(&pl, pl.then == JOIN_BACKGROUND);
            sh_last_status = status;
        }
        /* && runs the next pipeline after success, || after failure; ; and & always. A
           skipped pipeline is still parsed, so its errors show. */
        skip = (pl.then == JOIN_AND && status != 0) || (pl.then == JOIN_OR && status == 0);
    }
    return status;
}
