/* Urgent data both ways, accept and disconnect against the host's TCP (tcp-calls-peer.py plays
   the host): the guest's out-of-band byte read by the host at its mark; the host's read out of
   band once (then EINVAL), at the mark, with POLLPRI and SIGURG to the owner, and inline;
   accept without blocking, with a receive time-out and from two processes on one listener;
   and a connect with family 0 that resets a connection before the socket connects again. */
#include "tcpcalls_guest.h"
#include <sys/wait.h>

/* The guest connects out to four of these ports on the host; LISTEN_PORT is the one it binds
   itself, for the host to connect to. */
enum { OOB_SINK = 9030, OOB_SOURCE = 9031, LISTEN_PORT = 9040, DROPPED = 9041, AGAIN = 9042 };
#define SIOCATMARK 0x8905

/* Volatile because the handler changes it behind the back of the code that tests it. The test asks
   for at least one, since pending signals of one kind can merge. */
static volatile int urg_signals;
static void on_urg(int s) {
    (void)s;
    urg_signals++;
}

static void urgent_out(void) {
    tc_step("oob-out");
    int fd = tc_connect(OOB_SINK);
    CHECK("oob connect", fd >= 0);
    CHECK_INT("before", send(fd, "abc", 3, 0), 3);
    CHECK_INT("urgent byte", send(fd, "X", 1, MSG_OOB), 1);
    /* The pause keeps the urgent byte apart from the ordinary bytes sent after it. */
    tc_nap(100);
    CHECK_INT("after", send(fd, "def", 3, 0), 3);
    char b;
    CHECK_INT("the host's answer", read(fd, &b, 1), 1);
    close(fd);
}

static void urgent_in(void) {
    tc_step("oob-in");
    /* The handler goes in before the connection exists: SIGURG is ignored by default, so an
       earlier signal would leave the count at 0. */
    signal(SIGURG, on_urg);
    int fd = tc_connect(OOB_SOURCE);
    CHECK("oob-in connect", fd >= 0);
    /* A socket has no owner until this call, and without one no SIGURG is sent. */
    CHECK("owner", fcntl(fd, F_SETOWN, getpid()) == 0);
    struct pollfd p = {fd, POLLPRI, 0};
    CHECK("POLLPRI", poll(&p, 1, 3000) == 1 && (p.revents & POLLPRI));
    tc_nap(200);
    char b[16];
    /* A read stops just before the urgent byte. */
    CHECK_INT("up to the mark", tc_read_all(fd, b, 3), 3);
    CHECK("its bytes", !memcmp(b, "abc", 3));
    int mark = 0;
    CHECK("at the mark", ioctl(fd, SIOCATMARK, &mark) == 0 && mark == 1);
    CHECK_INT("out of band", recv(fd, b, 1, MSG_OOB), 1);
    CHECK("the urgent byte", b[0] == 'Y');
    /* errno is looked at only when recv fails; a second successful read would give 0 and miss
       EINVAL. */
    CHECK_INT("only once", recv(fd, b, 1, MSG_OOB) < 0 ? errno : 0, EINVAL);
    CHECK_INT("the rest skips it", tc_read_all(fd, b, 3), 3);
    CHECK("its bytes", !memcmp(b, "def", 3));
    CHECK("SIGURG to the owner", urg_signals >= 1);
    close(fd);

    tc_step("oob-inline");
    fd = tc_connect(OOB_SOURCE);
    CHECK("inline connect", fd >= 0 && tc_setint(fd, SOL_SOCKET, SO_OOBINLINE, 1) == 0);
    tc_nap(300);
    memset(b, 0, sizeof b);
    /* A read that stops at the mark comes back short and tc_read_all goes on, for example 3 bytes
       "abc", then "Ydef". */
    CHECK_INT("inline reads it in place", tc_read_all(fd, b, 7), 7);
    CHECK("in order", !memcmp(b, "abcYdef", 7));
    CHECK_INT("nothing out of band", recv(fd, b, 1, MSG_OOB) < 0 ? errno : 0, EINVAL);
    close(fd);
    signal(SIGURG, SIG_DFL);
}

static int guest_listener(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = inet_sa(GUEST_ADDR, LISTEN_PORT);
    tc_setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0 || listen(fd, 4) < 0) return -1;
    return fd;
}

static void accepting(void) {
    int l = guest_listener();
    CHECK("listener", l >= 0);
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    CHECK_INT("accept without listening", accept(idle, NULL, NULL) < 0 ? errno : 0, EINVAL);
    close(idle);
    fcntl(l, F_SETFL, O_NONBLOCK);
    CHECK_INT("non-blocking accept", accept(l, NULL, NULL) < 0 ? errno : 0, EAGAIN);
    /* Blocking mode must return first: a non-blocking accept fails with the same EAGAIN, so only
       the elapsed time below tells a real time-out apart. */
    fcntl(l, F_SETFL, 0);
    struct timeval t = {0, 300000};
    CHECK("SO_RCVTIMEO", setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0);
    long began = tc_now_ms();
    CHECK_INT("accept times out", accept(l, NULL, NULL) < 0 ? errno : 0, EAGAIN);
    CHECK("after the time-out", tc_now_ms() - began >= 250);
    t.tv_sec = 5;
    t.tv_usec = 0;
    setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    /* The step is printed only once the longer time-out is set, as it is the host's cue to
       connect. */
    tc_step("accept-ready");
    int c = accept(l, NULL, NULL);
    CHECK("blocking accept", c >= 0);
    if (c >= 0) close(c);

    /* Two processes wait on one listener; one connection wakes exactly one. */
    t.tv_sec = 4;
    /* Set before the fork, the time-out covers both processes, so the one that gets no connection
       gives up instead of hanging. */
    setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    pid_t pid = fork();
    if (pid == 0) {
        int got = accept(l, NULL, NULL);
        _exit(got >= 0 ? 1 : 0);
    }
    /* Gives the child time to block in accept before the host is told to connect. */
    tc_nap(300);
    tc_step("two-accept");
    int mine = accept(l, NULL, NULL);
    int status = 0;
    waitpid(pid, &status, 0);
    int child_got = WIFEXITED(status) && WEXITSTATUS(status) == 1;
    /* Either process may win: 1 + 0 or 0 + 1 passes, while 2 means both got a connection and 0
       that neither did. */
    CHECK_INT("exactly one woke", (mine >= 0) + child_got, 1);
    if (mine >= 0) close(mine);
    close(l);
}

static void disconnecting(void) {
    tc_step("disconnect");
    int fd = tc_connect(DROPPED);
    CHECK("connect", fd >= 0);
    struct sockaddr unspec;
    memset(&unspec, 0, sizeof unspec);
    unspec.sa_family = AF_UNSPEC;
    /* The descriptor stays open; only its connection is dissolved, so the same socket can connect
       to another port below. */
    CHECK_INT("family 0 disconnects", connect(fd, &unspec, sizeof unspec), 0);
    struct sockaddr_in a = inet_sa(HOST_ADDR, AGAIN);
    CHECK_INT("and it connects again", connect(fd, (struct sockaddr*)&a, sizeof a), 0);
    CHECK_INT("over the new connection", write(fd, "z", 1), 1);
    char b;
    CHECK_INT("answered", read(fd, &b, 1), 1);
    close(fd);
}

int main(void) {
    CHECK("eth0 up", tc_net_setup() == 0);
    /* The baseline is taken with the network up but before the first connection, so whatever the
       tests leave behind shows as a rise. */
    long buffers = skbuffs_in_use(), pages = tcp_pages();
    urgent_out();
    urgent_in();
    accepting();
    disconnecting();
    tc_step("done");
    tc_nap(500);
    inet_buffers_settle();
    long after = skbuffs_in_use(), pages_after = tcp_pages_settle(pages);
    tt_say("tcpcalls: socket buffers %ld before, %ld after; TCP pages %ld before, %ld after\n", buffers, after, pages,
           pages_after);
    CHECK("socket buffers back at their start", after >= 0 && after <= buffers);
    /* tcp_pages gives -1 when it cannot read the counter, so both values must be non-negative
       before they are compared. */
    CHECK("TCP's pages back at their start", pages >= 0 && pages_after >= 0 && pages_after <= pages);
    tt_report();
    return tt_done();
}
