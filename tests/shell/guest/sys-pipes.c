/* Pipes and FIFOs between processes: blocking and end of file, SIGPIPE and EPIPE, atomic
   writes, nonblocking ends, poll, and the descriptor calls dup, dup2 and fcntl. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Runs pipe and FIFO scenarios in which a forked child is often the other end. Children sleep
   briefly before writing, so that the parent is already waiting, and child_status collects the raw
   wait status, with -1 for a failed wait. End of file and SIGPIPE depend on which process still
   holds which end, so the order of the close calls is part of each scenario. The scenarios share
   no descriptors and run one after another. */
static int child_status(pid_t pid) {
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

static void blocking_reader_and_end_of_file(void) {
    int p[2];
    CHECK("pipe", pipe(p) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        struct timespec t = {0, 50000000};
        nanosleep(&t, 0); /* the parent is blocked in read by now */
        write(p[1], "ping", 4);
        _exit(0);
    }
    /* While the parent kept its own write end open, the pipe would never reach end of file and the
       second read would block for ever. */
    close(p[1]);
    char buf[16] = {0};
    /* A read returns what is there, 4 bytes, without waiting to fill all 16. */
    CHECK_INT("blocking read waits for the data", read(p[0], buf, sizeof buf), 4);
    CHECK_STR("data", buf, "ping");
    CHECK_INT("end of file once the writer is gone", read(p[0], buf, sizeof buf), 0);
    CHECK_INT("writer status", child_status(pid), 0);
    close(p[0]);
}

static void broken_pipe(void) {
    int p[2];
    pipe(p);
    close(p[0]);
    /* With the signal ignored, the failed write returns to the caller and errno can be seen. */
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    CHECK_INT("write without reader", write(p[1], "x", 1), -1);
    CHECK_INT("EPIPE", errno, EPIPE);
    /* The child inherits the signal action over fork, so the default must be back before it
       starts. */
    signal(SIGPIPE, SIG_DFL);
    pid_t pid = fork();
    if (pid == 0) {
        write(p[1], "x", 1);
        _exit(0);
    }
    int status = child_status(pid);
    CHECK("SIGPIPE ends a writer that does not catch it", WIFSIGNALED(status));
    CHECK_INT("by SIGPIPE", WTERMSIG(status), SIGPIPE);
    close(p[1]);
}

static void atomic_and_nonblocking(void) {
    int p[2];
    pipe(p);
    static char page[8192];
    memset(page, 'a', sizeof page);
    CHECK_INT("F_SETFL nonblocking", fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    /* F_SETFL changes the status flags but not the access mode, so O_WRONLY must still be there
       beside O_NONBLOCK. */
    CHECK_INT("F_GETFL", fcntl(p[1], F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_NONBLOCK | O_WRONLY);
    CHECK_INT("one byte", write(p[1], page, 1), 1);
    errno = 0;
    /* The pipe holds one page: a page is atomic and no longer fits, more than that is not. */
    CHECK_INT("a full page does not fit beside a byte", write(p[1], page, 4096), -1);
    CHECK_INT("EAGAIN", errno, EAGAIN);
    /* One byte is already in, so 4096 - 1 = 4095 bytes fit. The write may be split because it is
       longer than the 4096 bytes that must go in whole. */
    CHECK_INT("a longer write goes in partly", write(p[1], page, 4097), 4095);
    /* The write end stays open, so the second read would block instead of giving EAGAIN if this
       end were left blocking. */
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    CHECK_INT("read all", read(p[0], page, sizeof page), 4096);
    errno = 0;
    CHECK_INT("empty nonblocking read", read(p[0], page, 1), -1);
    CHECK_INT("EAGAIN on read", errno, EAGAIN);
    close(p[0]);
    close(p[1]);
}

static void poll_on_pipes(void) {
    int p[2];
    pipe(p);
    struct pollfd fds[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
    CHECK_INT("poll: only the writer is ready", poll(fds, 2, 0), 1);
    CHECK_INT("reader not ready", fds[0].revents, 0);
    CHECK_INT("writer ready", fds[1].revents, POLLOUT);
    write(p[1], "z", 1);
    /* A count of 1 leaves the writer's entry out, so the result speaks for the reader alone. */
    CHECK_INT("poll: data", poll(fds, 1, 0), 1);
    CHECK_INT("reader ready", fds[0].revents, POLLIN);
    close(p[1]);
    poll(fds, 1, 0);
    /* The unread byte keeps POLLIN set next to the hang-up. */
    CHECK_INT("hang-up with data left", fds[0].revents, POLLIN | POLLHUP);
    close(p[0]);
    /* A poll with a timeout waits for a child's write. */
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        struct timespec t = {0, 30000000};
        nanosleep(&t, 0);
        write(p[1], "w", 1);
        _exit(0);
    }
    struct pollfd one = {p[0], POLLIN, 0};
    /* The child writes after 30 ms; the 2000 ms limit turns a lost wake-up into a failed check
       instead of a hang. */
    CHECK_INT("poll waits for data", poll(&one, 1, 2000), 1);
    child_status(pid);
    close(p[0]);
    close(p[1]);
}

static void fifo(void) {
    const char* path = "/tmp/sys-pipes.fifo";
    /* A FIFO left from an earlier run would make mknod fail with EEXIST. */
    unlink(path);
    CHECK_INT("mknod fifo", mknod(path, S_IFIFO | 0600, 0), 0);
    errno = 0;
    CHECK_INT("write end without reader, nonblocking", open(path, O_WRONLY | O_NONBLOCK), -1);
    CHECK_INT("ENXIO", errno, ENXIO);
    pid_t pid = fork();
    if (pid == 0) {
        /* The two blocking opens wait for each other, so reader and writer have to be separate
           processes. */
        int w = open(path, O_WRONLY); /* waits for the reader */
        write(w, "fifo", 4);
        _exit(w >= 0 ? 0 : 1);
    }
    int r = open(path, O_RDONLY);
    CHECK("blocking open of the read end meets the writer", r >= 0);
    char buf[8] = {0};
    int n = 0, got;
    while (n < 4 && (got = read(r, buf + n, 4 - n)) > 0) n += got;
    CHECK_STR("fifo data", buf, "fifo");
    CHECK_INT("writer ok", child_status(pid), 0);
    close(r);
    unlink(path);
}

static void descriptors(void) {
    int p[2];
    pipe(p);
    int d = dup(p[1]);
    /* Descriptors are given out lowest free number first, so everything below p[1] is taken when
       dup runs. */
    CHECK("dup gives a new descriptor", d > p[1]);
    CHECK_INT("dup2 onto itself", dup2(d, d), d);
    CHECK_INT("dup2", dup2(p[1], 20), 20);
    CHECK_INT("F_DUPFD", fcntl(p[1], F_DUPFD, 30), 30);
    CHECK_INT("F_SETFD", fcntl(30, F_SETFD, FD_CLOEXEC), 0);
    CHECK_INT("F_GETFD", fcntl(30, F_GETFD), FD_CLOEXEC);
    /* The comma expression first puts a new copy over descriptor 30, which had the flag set just
       above, then reads the flag of the replacement. */
    CHECK_INT("dup2 clears close-on-exec", (dup2(p[1], 30), fcntl(30, F_GETFD)), 0);
    write(20, "d", 1);
    char c = 0;
    CHECK_INT("through the copy", read(p[0], &c, 1), 1);
    errno = 0;
    CHECK_INT("bad descriptor", dup2(99, 21), -1);
    CHECK_INT("EBADF", errno, EBADF);
    /* Four descriptors now hold the write end: 20, 30, d and p[1]. Missing one of them would leave
       the last read blocked. */
    close(20);
    close(30);
    close(d);
    close(p[1]);
    CHECK_INT("every write end closed: end of file", read(p[0], &c, 1), 0);
    close(p[0]);
}

int main(void) {
    blocking_reader_and_end_of_file();
    broken_pipe();
    atomic_and_nonblocking();
    poll_on_pipes();
    fifo();
    descriptors();
    return tt_done();
}
