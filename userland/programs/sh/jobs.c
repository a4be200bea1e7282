/* Job control: the jobs started in the background or stopped from the terminal, waiting for
   the foreground job, and handing the terminal back and forth. */
#include "sh.h"
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define JOBS_MAX 16

struct job {
    pid_t pgrp;  /* 0: a free slot */
    pid_t last;  /* whose status is the job's */
    int stopped;
    char text[128];
};

static struct job jobs[JOBS_MAX];

static struct job* job_of_pgrp(pid_t pgrp) {
    for (int i = 0; i < JOBS_MAX; i++)
        if (jobs[i].pgrp == pgrp) return &jobs[i];
    return 0;
}

int job_room(void) { return job_of_pgrp(0) != 0; }

/* The job "%N" or "N" names, digits only; 0 (said) when there is none. */
static struct job* job_named(const char* spec) {
    const char* digits = spec + (*spec == '%');
    char* end;
    errno = 0;
    long n = *digits >= '0' && *digits <= '9' ? strtol(digits, &end, 10) : 0;
    if (!n || *end || errno || n > JOBS_MAX || !jobs[n - 1].pgrp) {
        fprintf(stderr, "sh: no such job: %s\n", spec);
        return 0;
    }
    return &jobs[n - 1];
}

pid_t job_group(const char* spec) {
    struct job* j = job_named(spec);
    return j ? j->pgrp : 0;
}

/* What a death by each signal is called; 0 for those that need no word (an interrupt, a
   reader gone from a pipe). */
static const char* death_name(int sig) {
    switch (sig) {
    case SIGHUP: return "Hangup";
    case SIGQUIT: return "Quit";
    case SIGILL: return "Illegal instruction";
    case SIGTRAP: return "Trace/breakpoint trap";
    case SIGABRT: return "Aborted";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating point exception";
    case SIGKILL: return "Killed";
    case SIGUSR1: return "User defined signal 1";
    case SIGSEGV: return "Segmentation fault";
    case SIGUSR2: return "User defined signal 2";
    case SIGALRM: return "Alarm clock";
    case SIGTERM: return "Terminated";
    case SIGINT: case SIGPIPE: return 0;
    default: return "Killed by a signal";
    }
}

void job_add(pid_t pgrp, pid_t last, const char* text, int stopped) {
    struct job* j = job_of_pgrp(pgrp);
    if (!j) j = job_of_pgrp(0);
    if (!j) {
        fprintf(stderr, "sh: too many jobs\n");
        return;
    }
    j->pgrp = pgrp;
    j->last = last;
    j->stopped = stopped;
    strncpy(j->text, text, sizeof j->text - 1);
    j->text[sizeof j->text - 1] = 0;
    int n = (int)(j - jobs) + 1;
    if (stopped)
        printf("\n[%d]+  Stopped  %s\n", n, j->text);
    else
        printf("[%d] %d\n", n, (int)pgrp);
}

/* Waits until every process of the group has ended or one has stopped; without job control
   the processes share the shell's group, so the last one is waited for by its pid. The
   status is the last process's. */
int job_wait_foreground(pid_t pgrp, pid_t last, const char* text) {
    int status = 0, result = 0;
    for (;;) {
        pid_t pid = waitpid(sh_interactive ? -pgrp : last, &status, WUNTRACED);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;
        if (pid != last && !WIFSTOPPED(status)) continue;
        if (WIFSTOPPED(status)) {
            /* A stopped job the table cannot hold could never be resumed from here: it goes on
               in the foreground instead. */
            if (!job_of_pgrp(pgrp) && !job_room()) {
                fprintf(stderr, "\nsh: too many jobs to stop this one\n");
                kill(sh_interactive ? -pgrp : last, SIGCONT);
                continue;
            }
            job_add(pgrp, last, text, 1);
            result = 128 + WSTOPSIG(status);
            break;
        }
        if (WIFEXITED(status))
            result = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) {
            result = 128 + WTERMSIG(status);
            const char* name = death_name(WTERMSIG(status));
            if (WTERMSIG(status) == SIGINT) printf("\n");
            else if (name) printf("%s\n", name);
        }
    }
    if (sh_interactive) tcsetpgrp(0, sh_pgrp);
    return result;
}

void jobs_reap(int report) {
    int status;
    pid_t pid;
    /* A background job stopped by the terminal (a read or write from it) is shown stopped. */
    while ((pid = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
        if (!WIFSTOPPED(status)) continue;
        struct job* j = job_of_pgrp(getpgid(pid));
        if (!j || !j->pgrp || j->stopped) continue;
        j->stopped = 1;
        if (report) printf("[%d]+  Stopped  %s\n", (int)(j - jobs) + 1, j->text);
    }
    /* A job is done once no process of its group is left. */
    for (int i = 0; i < JOBS_MAX; i++) {
        if (!jobs[i].pgrp || kill(-jobs[i].pgrp, 0) == 0) continue;
        if (report) printf("[%d]+  Done  %s\n", i + 1, jobs[i].text);
        jobs[i].pgrp = 0;
    }
}

static struct job* job_pick(const char* spec) {
    if (spec) return job_named(spec);
    for (int i = JOBS_MAX - 1; i >= 0; i--)
        if (jobs[i].pgrp) return &jobs[i];
    fprintf(stderr, "sh: no current job\n");
    return 0;
}

int jobs_fg(const char* spec) {
    struct job* j = job_pick(spec);
    if (!j) return 1;
    pid_t pgrp = j->pgrp, last = j->last;
    char text[128];
    strcpy(text, j->text);
    j->pgrp = 0;
    printf("%s\n", text);
    if (sh_interactive) tcsetpgrp(0, pgrp);
    kill(-pgrp, SIGCONT);
    return job_wait_foreground(pgrp, last, text);
}

int jobs_bg(const char* spec) {
    struct job* j = job_pick(spec);
    if (!j) return 1;
    j->stopped = 0;
    printf("[%d]+ %s &\n", (int)(j - jobs) + 1, j->text);
    kill(-j->pgrp, SIGCONT);
    return 0;
}

void jobs_list(void) {
    for (int i = 0; i < JOBS_MAX; i++)
        if (jobs[i].pgrp)
            printf("[%d]  %s  %s\n", i + 1, jobs[i].stopped ? "Stopped" : "Running",
                   jobs[i].text);
}
