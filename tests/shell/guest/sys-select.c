/* select and poll: readiness of pipe ends, files and the terminal, timeouts, closed and
   unknown descriptors, and interruption by a signal. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Compares what select and poll report with the state that pipes, a file and the terminal have
   been put in. ready gives a snapshot without waiting, write_later makes a descriptor ready while
   the parent sleeps, and arm_alarm interrupts a wait. Pipes are drained between steps, because a
   byte left behind would end the next wait at once. Elapsed time is taken from usec_now, with
   lower bounds for waits that must run their full length. */
static volatile int alarms;
/* The handler only has to exist: a caught signal interrupts the wait, where the default action
   would end the process. */
static void on_alarm(int sig) { (void)sig; alarms++; }

static long long usec_now(void) {
    struct timeval tv;
    gettimeofday(&tv, 0);
    /* The cast comes before the multiplication because in 32 bits the microseconds would overflow
       after 2147 seconds. */
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* select with timeout 0 on one descriptor: which of read and write are ready. */
static int ready(int fd) {
    /* Returns 1 for read, 2 for write, 3 for both and 0 for neither, or -1 if select fails. */
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(fd, &r);
    FD_SET(fd, &w);
    struct timeval t = {0, 0};
    if (select(fd + 1, &r, &w, 0, &t) < 0) return -1;
    return (FD_ISSET(fd, &r) ? 1 : 0) | (FD_ISSET(fd, &w) ? 2 : 0);
}

/* The delay has to stay below 1000 ms, since tv_nsec must be under one second: 30 ms becomes
   30000000. The caller has to reap the child. */
static pid_t write_later(int fd, long ms) {
    pid_t pid = fork();
    if (pid == 0) {
        struct timespec t = {0, ms * 1000000};
        nanosleep(&t, 0);
        write(fd, "w", 1);
        _exit(0);
    }
    return pid;
}

/* Fires once, as the interval part is zero, and usec must be below 1000000. The handler is in
   place and the counter cleared before the timer starts, so an early signal neither kills the
   process nor gets lost from the count. */
static void arm_alarm(long usec) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = on_alarm;
    sigaction(SIGALRM, &a, 0);
    alarms = 0;
    struct itimerval v = {{0, 0}, {0, usec}};
    setitimer(ITIMER_REAL, &v, 0);
}

static void select_on_pipes(void) {
    int p[2], q[2];
    pipe(p);
    pipe(q);
    CHECK_INT("empty pipe: reader not ready", ready(p[0]) & 1, 0);
    CHECK_INT("empty pipe: writer ready", ready(p[1]) & 2, 2);
    write(p[1], "x", 1);
    CHECK_INT("data: reader ready", ready(p[0]) & 1, 1);
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(p[0], &r);
    FD_SET(q[1], &w);
    struct timeval t = {0, 0};
    /* select looks at descriptors 0 to n - 1, so n is the higher of the two plus one. */
    int n = (p[0] > q[1] ? p[0] : q[1]) + 1;
    CHECK_INT("two ready descriptors count two", select(n, &r, &w, 0, &t), 2);
    CHECK("reader in the read set", FD_ISSET(p[0], &r));
    CHECK("writer in the write set", FD_ISSET(q[1], &w));
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    /* p[0] is still readable, but with n equal to p[0] the last descriptor examined is p[0] - 1. */
    CHECK_INT("a descriptor at or above n is not looked at", select(p[0], &r, 0, 0, &t), 0);
    close(q[0]);
    close(q[1]);
    char block[512];
    /* Takes out the x, so that the pipe is empty before it is filled. */
    read(p[0], block, 1);

    /* Fill the pipe: the writer is no longer ready until it is drained. */
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    memset(block, 'f', sizeof block);
    /* The loop ends when a write finds no room, which returns -1 only because the end is
       nonblocking. */
    while (write(p[1], block, sizeof block) > 0) {
    }
    CHECK_INT("full pipe: writer not ready", ready(p[1]) & 2, 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    while (read(p[0], block, sizeof block) > 0) {
    }
    CHECK_INT("drained pipe: writer ready again", ready(p[1]) & 2, 2);
    fcntl(p[0], F_SETFL, 0);

    close(p[1]);
    CHECK_INT("writer gone: reader ready", ready(p[0]) & 1, 1);
    CHECK_INT("and reads end of file", read(p[0], block, 1), 0);
    close(p[0]);

    pipe(p);
    close(p[0]);
    /* Ready means that a write would not block, and without a reader it fails at once. */
    CHECK_INT("reader gone: writer ready, to fail", ready(p[1]) & 2, 2);
    close(p[1]);

    int fd = open("/etc/motd", O_RDONLY, 0);
    /* 3 is read and write together: readiness does not depend on the file having been opened
       read-only. */
    CHECK_INT("a file is always ready", ready(fd), 3);
    close(fd);
}

static void select_timeouts_and_errors(void) {
    int p[2];
    pipe(p);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    struct timeval t = {0, 100000};
    long long before = usec_now();
    CHECK_INT("timeout with nothing ready", select(p[0] + 1, &r, 0, 0, &t), 0);
    /* select counts whole ticks from the one under way: up to 10 ms short of the timeout. */
    long long waited = usec_now() - before;
    CHECK("waited the timeout", waited >= 90000 && waited < 2000000);
    CHECK("the result set is cleared", !FD_ISSET(p[0], &r));
    /* select writes the time left back into t, so t has to be filled again before each later wait
       that needs it. */
    CHECK_INT("no time left", t.tv_sec | t.tv_usec, 0);

    pid_t pid = write_later(p[1], 30);
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    t.tv_sec = 2;
    t.tv_usec = 0;
    CHECK_INT("select waits for a child's write", select(p[0] + 1, &r, 0, 0, &t), 1);
    /* A value of exactly 2 s would mean t was never updated, and 0 would mean the wait ran out.
       With a write after 30 ms, something below 1.97 s is left. */
    CHECK("the rest of the timeout is written back", t.tv_sec < 2 && (t.tv_sec > 0 || t.tv_usec > 0));
    int status;
    waitpid(pid, &status, 0);
    char c;
    read(p[0], &c, 1);

    before = usec_now();
    t.tv_sec = 0;
    t.tv_usec = 50000;
    CHECK_INT("select with no descriptors sleeps", select(0, 0, 0, 0, &t), 0);
    waited = usec_now() - before;
    CHECK("for the timeout", waited >= 40000 && waited < 2000000);

    arm_alarm(50000);
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    errno = 0;
    /* A null timeout waits without limit, so only the alarm can end this call. */
    CHECK_INT("a signal ends a select without timeout", select(p[0] + 1, &r, 0, 0, 0), -1);
    CHECK_INT("EINTR", errno, EINTR);
    CHECK_INT("the handler ran", alarms, 1);
    signal(SIGALRM, SIG_DFL);

    /* Opening and closing a copy yields a number that is certainly not open at this point. */
    int closed = dup(p[0]);
    close(closed);
    FD_ZERO(&r);
    FD_SET(closed, &r);
    t.tv_sec = 0;
    t.tv_usec = 0;
    errno = 0;
    CHECK_INT("a closed descriptor", select(closed + 1, &r, 0, 0, &t), -1);
    CHECK_INT("EBADF", errno, EBADF);
    errno = 0;
    CHECK_INT("negative n", select(-1, 0, 0, 0, &t), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    t.tv_sec = -1;
    errno = 0;
    CHECK_INT("negative timeout", select(0, 0, 0, 0, &t), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("a set in kernel memory", select(p[0] + 1, (fd_set*)0xc0000000, 0, 0, 0), -1);
    CHECK_INT("EFAULT", errno, EFAULT);
    close(p[0]);
    close(p[1]);
}

static void poll_timeouts_and_errors(void) {
    int p[2];
    pipe(p);
    /* revents starts with bits set, so the later check for 0 shows that poll cleared it even with
       nothing ready. */
    struct pollfd one = {p[0], POLLIN, 0x7fff};
    long long before = usec_now();
    CHECK_INT("poll timeout with nothing ready", poll(&one, 1, 100), 0);
    /* Unlike the select check above, this one allows no shortfall: the full 100 ms must pass. */
    CHECK("waited the timeout", usec_now() - before >= 100000);
    CHECK_INT("nothing returned", one.revents, 0);

    int closed = dup(p[0]);
    close(closed);
    struct pollfd fds[3] = {{-1, POLLIN, 0x7fff}, {closed, POLLIN, 0}, {p[1], POLLOUT, 0}};
    /* The count covers entries with non-zero revents, errors included: the closed one and the
       writer, but not the skipped one. */
    CHECK_INT("poll counts the closed and the ready", poll(fds, 3, 0), 2);
    CHECK_INT("a negative descriptor is skipped", fds[0].revents, 0);
    CHECK_INT("a closed descriptor gives POLLNVAL", fds[1].revents, POLLNVAL);
    CHECK_INT("the writer", fds[2].revents, POLLOUT);

    pid_t pid = write_later(p[1], 30);
    one.revents = 0;
    CHECK_INT("a negative timeout waits for ever", poll(&one, 1, -1), 1);
    int status;
    waitpid(pid, &status, 0);
    char c;
    read(p[0], &c, 1);

    arm_alarm(50000);
    errno = 0;
    CHECK_INT("a signal ends poll", poll(&one, 1, -1), -1);
    CHECK_INT("EINTR", errno, EINTR);
    signal(SIGALRM, SIG_DFL);

    close(p[1]);
    one.revents = 0;
    CHECK_INT("writer gone", poll(&one, 1, 0), 1);
    /* POLLHUP is reported though only POLLIN was requested. The pipe was drained above, so POLLIN
       does not appear with it. */
    CHECK_INT("hang-up without asking", one.revents, POLLHUP);
    close(p[0]);
    pipe(p);
    close(p[0]);
    struct pollfd w = {p[1], POLLOUT, 0};
    poll(&w, 1, 0);
    CHECK("reader gone: POLLERR for the writer", w.revents & POLLERR);
    close(p[1]);

    errno = 0;
    /* The count is 2^20 + 1 while one is a single record, so the call must refuse the count before
       it reads that far. */
    CHECK_INT("too many records", poll(&one, 1048577, 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("records in kernel memory", poll((struct pollfd*)0xc0000000, 1, 0), -1);
    CHECK_INT("EFAULT", errno, EFAULT);
}

static void the_terminal(void) {
    /* With output sent to a file or pipe there is no terminal to ask, and the group is skipped. */
    if (!isatty(1)) return;
    CHECK_INT("select: the terminal takes output", ready(1) & 2, 2);
    struct pollfd out = {1, POLLOUT, 0};
    CHECK_INT("poll: the terminal takes output", poll(&out, 1, 0), 1);
    CHECK_INT("POLLOUT", out.revents, POLLOUT);
}

int main(void) {
    select_on_pipes();
    select_timeouts_and_errors();
    poll_timeouts_and_errors();
    the_terminal();
    return tt_done();
}
