/* Socket descriptors as files: their names under /proc/self/fd, the plain and vectored reads
   and writes, poll, select and fcntl on them, and SIGIO to the owner set with F_SETOWN. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Gives the raw wait status, so comparing with 0 accepts only a child that called _exit(0):
   _exit(1) shows as 256, death by a signal is nonzero too, and a failed wait is -1. */
static int child_status(pid_t pid) {
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

/* The call is made while the argument is evaluated, so errno is read after it. Success gives 0,
   whatever errno held before. */
static int err_of(long r) { return r < 0 ? errno : 0; }

static void names_in_proc(void) {
    int sv[2];
    CHECK("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    struct stat st;
    CHECK_INT("fstat", fstat(sv[0], &st), 0);
    /* 0140000 is the socket file type and 0777 the permission bits. */
    CHECK_INT("a socket inode, every permission", st.st_mode, 0140777);
    char link[32], text[64] = {0}, want[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", sv[0]);
    snprintf(want, sizeof want, "socket:[%lu]", (unsigned long)st.st_ino);
    /* readlink adds no terminating zero. The zeroed array and the size less one keep text a valid
       string. */
    CHECK("readlink", readlink(link, text, sizeof text - 1) > 0);
    CHECK_STR("named by its inode", text, want);
    struct stat other;
    fstat(sv[1], &other);
    CHECK("each socket its own inode", other.st_ino != st.st_ino);
    errno = 0;
    /* The link leads to the socket's inode, which cannot be opened by name, so no second
       descriptor comes of it. */
    CHECK_INT("reopening through /proc", err_of(open(link, O_RDWR)), ENXIO);
    close(sv[0]);
    close(sv[1]);
}

static void reads_and_writes(void) {
    int sv[2];
    CHECK("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK_INT("write", write(sv[0], "abcdef", 6), 6);
    char a[2] = {0}, b[8] = {0};
    /* The middle entry has a null base and length 0. It must be passed over without a fault and
       without ending the read: "ab" goes to a and "cdef" to b, whose spare zeroed bytes terminate
       the string. */
    struct iovec in[3] = {{a, 2}, {0, 0}, {b, 4}};
    CHECK_INT("readv over an empty entry", readv(sv[1], in, 3), 6);
    CHECK("readv: first entry", memcmp(a, "ab", 2) == 0);
    CHECK_STR("readv: second entry", b, "cdef");
    struct iovec out[2] = {{"12", 2}, {"345", 3}};
    CHECK_INT("writev", writev(sv[1], out, 2), 5);
    char c[8] = {0};
    CHECK_INT("read", read(sv[0], c, sizeof c), 5);
    CHECK_STR("writev's pieces in order", c, "12345");
    /* The queue is empty by now and the descriptor blocks, so a read of 0 bytes has to return at
       once instead of waiting for data. */
    CHECK_INT("read of 0 bytes", read(sv[0], c, 0), 0);
    errno = 0;
    CHECK_INT("lseek", err_of(lseek(sv[0], 0, SEEK_SET)), ESPIPE);
    close(sv[0]);
    close(sv[1]);
}

static void poll_select_and_nonblocking(void) {
    int sv[2];
    CHECK("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    struct pollfd p = {sv[1], POLLIN | POLLOUT, 0};
    CHECK_INT("poll: one ready", poll(&p, 1, 0), 1);
    CHECK_INT("poll: writable, nothing to read", p.revents & (POLLIN | POLLOUT), POLLOUT);
    int flags = fcntl(sv[1], F_GETFL);
    CHECK_INT("F_GETFL", flags & O_ACCMODE, O_RDWR);
    /* The flags read before are kept and only O_NONBLOCK is added, since F_SETFL replaces the
       whole set of changeable flags. */
    CHECK_INT("F_SETFL O_NONBLOCK", fcntl(sv[1], F_SETFL, flags | O_NONBLOCK), 0);
    char byte;
    errno = 0;
    CHECK_INT("non-blocking read of nothing", err_of(read(sv[1], &byte, 1)), EAGAIN);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(sv[1], &r);
    struct timeval zero = {0, 0};
    CHECK_INT("select: not readable yet", select(sv[1] + 1, &r, 0, 0, &zero), 0);
    write(sv[0], "x", 1);
    /* The first select found nothing ready and cleared the descriptor's bit, so the set is built
       again. The timeout is reset as well because Linux may write the remaining time into it. */
    FD_ZERO(&r);
    FD_SET(sv[1], &r);
    zero.tv_sec = 0, zero.tv_usec = 0;
    CHECK_INT("select: readable", select(sv[1] + 1, &r, 0, 0, &zero), 1);
    CHECK("select: the descriptor", FD_ISSET(sv[1], &r));
    p.revents = 0;
    poll(&p, 1, 0);
    CHECK_INT("poll: readable", p.revents & POLLIN, POLLIN);
    CHECK_INT("read it", read(sv[1], &byte, 1), 1);
    close(sv[0]);
    p.revents = 0;
    poll(&p, 1, 0);
    CHECK("poll: the peer's close shows", p.revents & (POLLIN | POLLHUP));
    CHECK_INT("end of file after the peer's close", read(sv[1], &byte, 1), 0);
    close(sv[1]);
}

/* volatile because the handler changes it between two reads in the normal flow. */
static volatile int sigio_count;
static void on_sigio(int sig) { (void)sig, ++sigio_count; }

/* SIGIO needs both an owner and the FASYNC flag, so each is tried in turn: owner alone, both, flag
   withdrawn, then ownership moved to a child. The process signals itself here, so the handler has
   run by the time write returns and no waiting is needed. */
static void sigio_to_the_owner(void) {
    int sv[2];
    CHECK("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigio;
    sigaction(SIGIO, &sa, 0);
    sigio_count = 0;
    CHECK_INT("F_SETOWN to myself", fcntl(sv[1], F_SETOWN, getpid()), 0);
    CHECK_INT("F_GETOWN", fcntl(sv[1], F_GETOWN), getpid());
    write(sv[0], "a", 1);
    CHECK_INT("no SIGIO before asking for it", sigio_count, 0);
    CHECK_INT("F_SETFL FASYNC", fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | FASYNC), 0);
    write(sv[0], "b", 1);
    CHECK("SIGIO when data arrives", sigio_count >= 1);
    char buf[4];
    read(sv[1], buf, sizeof buf);
    /* Later checks compare with this count instead of 0, because one write may raise more than one
       signal. */
    int seen = sigio_count;
    CHECK_INT("F_SETFL without FASYNC", fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) & ~FASYNC), 0);
    write(sv[0], "c", 1);
    CHECK_INT("no SIGIO once withdrawn", sigio_count, seen);

    /* A child owns a descriptor it shares: the signal goes to it, not to us. */
    int p[2];
    pipe(p);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | FASYNC);
    /* Parent and child share the open file, so the owner set in the child counts for the parent's
       descriptor too. The counter is not shared: each process has its own copy after the fork. */
    pid_t pid = fork();
    if (pid == 0) {
        sigio_count = 0;
        close(p[0]);
        fcntl(sv[1], F_SETOWN, getpid());
        /* Sent only after F_SETOWN. Without this handshake the parent could write while it is
           still the owner and take the signal itself. */
        write(p[1], "r", 1); /* the parent may write now */
        /* Waits at most 200 times 5 ms, about one second, so a lost signal ends in exit status 1
           and not in a hang. */
        for (int i = 0; i < 200 && !sigio_count; ++i) {
            struct timespec t = {0, 5000000};
            nanosleep(&t, 0);
        }
        _exit(sigio_count ? 0 : 1);
    }
    /* With the parent's write end closed, the read below returns end of file if the child dies
       before it reports. */
    close(p[1]);
    char ready;
    read(p[0], &ready, 1);
    seen = sigio_count;
    write(sv[0], "d", 1);
    CHECK_INT("the owning child got SIGIO", child_status(pid), 0);
    CHECK_INT("the parent, no longer owner, did not", sigio_count, seen);
    close(p[0]);

    /* Someone else's process is refused to an unprivileged caller; its own group is not. */
    pid = fork();
    /* The user id is dropped in a child because the parent could not take it back. A negative
       argument to F_SETOWN names a process group, and F_GETOWN must return it with the same sign. */
    if (pid == 0) {
        setuid(1000);
        int bad = fcntl(sv[1], F_SETOWN, 1) == -1 && errno == EPERM;
        int group = fcntl(sv[1], F_SETOWN, -getpgrp()) == 0 &&
                    fcntl(sv[1], F_GETOWN) == -getpgrp();
        _exit(bad && group ? 0 : 1);
    }
    CHECK_INT("F_SETOWN: another's process refused, own group taken", child_status(pid), 0);
    signal(SIGIO, SIG_DFL);
    close(sv[0]);
    close(sv[1]);
}

/* A sender that ran out of send space is signalled when the space comes back. */
static void sigio_when_space_returns(void) {
    int sv[2];
    CHECK("datagram pair", socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    /* The kernel raises so small a size to its minimum, which still holds only a few datagrams of
       1000 bytes. */
    int small = 1;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigio;
    sigaction(SIGIO, &sa, 0);
    /* Here the owner is set on the sending end, as the event awaited is room to write and not data
       to read. */
    fcntl(sv[0], F_SETOWN, getpid());
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | FASYNC);
    static char payload[1000];
    /* MSG_DONTWAIT turns a full buffer into EAGAIN where a plain send would block, and the limit
       of 50 keeps the loop finite. */
    int sent = 0;
    while (sent < 50 && send(sv[0], payload, sizeof payload, MSG_DONTWAIT) > 0) ++sent;
    CHECK_INT("the sender ran out of space", errno, EAGAIN);
    /* Cleared after the filling, so that only signals raised by the receives below are counted. */
    sigio_count = 0;
    char in[1000];
    /* Takes exactly as many datagrams as were sent, so this blocking recv has one waiting each
       time. Each one taken gives its space back to the sender. */
    for (int i = 0; i < sent; ++i) recv(sv[1], in, sizeof in, 0);
    CHECK("SIGIO once the receiver took the datagrams", sigio_count >= 1);
    signal(SIGIO, SIG_DFL);
    close(sv[0]);
    close(sv[1]);
}

int main(void) {
    names_in_proc();
    reads_and_writes();
    poll_select_and_nonblocking();
    sigio_to_the_owner();
    sigio_when_space_returns();
    return tt_done();
}
