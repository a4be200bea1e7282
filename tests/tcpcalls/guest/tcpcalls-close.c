/* Close and shutdown against the host's TCP (tcp-calls-peer.py plays the host): a close with
   unread data and a zero linger reset the connection, a linger with time waits for the FIN's
   acknowledgment or for the time, shutdown of the send side leaves the receive side open, a
   negative FIN-WAIT-2 time resets, and with "tcp_max_orphans" lowered the orphans past it are
   reset. Each result the host sees it checks itself. */
#include "tcpcalls_guest.h"

enum { UNREAD = 9010, LINGER0 = 9011, LINGERED = 9012, LINGER_OUT = 9013, HALF = 9014,
       FIN_WAIT2_RESET = 9015, ORPHANS = 9016 };

static void linger_on(int fd, int seconds) {
    struct linger l = {1, seconds};
    CHECK("SO_LINGER", setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0);
}

static void resets(void) {
    tc_step("unread");
    long before = tcpext("TCPAbortOnClose");
    int fd = tc_connect(UNREAD);
    CHECK("unread connect", fd >= 0);
    tc_nap(500); /* the host's 100 bytes arrive and stay unread */
    close(fd);
    CHECK_INT("TCPAbortOnClose", tcpext("TCPAbortOnClose"), before + 1);

    tc_step("linger0");
    before = tcpext("TCPAbortOnData");
    fd = tc_connect(LINGER0);
    CHECK("linger0 connect", fd >= 0);
    linger_on(fd, 0);
    close(fd);
    CHECK_INT("TCPAbortOnData", tcpext("TCPAbortOnData"), before + 1);
}

/* 256 KB queued, then a close that lingers up to `seconds`; how long the close took. */
static long lingering_close(uint16_t port, int seconds) {
    int fd = tc_connect(port);
    CHECK("linger connect", fd >= 0 && tc_request(fd, 60, 256 << 10, 0) == 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    long queued = 0, w;
    static unsigned char chunk[16384];
    while (queued < (256 << 10)) {
        for (int i = 0; i < (int)sizeof chunk; ++i) chunk[i] = stream_pattern(60, queued + i);
        /* The close lingers over what the buffer took. */
        if ((w = write(fd, chunk, sizeof chunk)) <= 0) break;
        queued += w;
    }
    fcntl(fd, F_SETFL, 0);
    tt_say("tcpcalls: %ld bytes queued before the lingering close\n", queued);
    linger_on(fd, seconds);
    long began = tc_now_ms();
    close(fd);
    return tc_now_ms() - began;
}

static void lingering(void) {
    tc_step("lingered");
    long took = lingering_close(LINGERED, 10);
    tt_say("tcpcalls: the close with a 10 s linger took %ld ms\n", took);
    CHECK("the close waited for the reader", took >= 1000 && took < 10000);
    tc_step("linger-out");
    took = lingering_close(LINGER_OUT, 1);
    tt_say("tcpcalls: the close with a 1 s linger took %ld ms\n", took);
    CHECK("the close gave up after its time", took >= 900 && took < 4000);
}

static void half_close(void) {
    tc_step("half");
    int fd = tc_connect(HALF);
    CHECK("half connect", fd >= 0);
    CHECK_INT("hello", write(fd, "hello", 5), 5);
    CHECK_INT("shutdown of the send side", shutdown(fd, SHUT_WR), 0);
    CHECK_INT("a second one does nothing", shutdown(fd, SHUT_WR), 0);
    CHECK_INT("no send after it", send(fd, "x", 1, MSG_NOSIGNAL) < 0 ? errno : 0, EPIPE);
    char b[16];
    CHECK_INT("the host's answer still arrives", tc_read_all(fd, b, 5), 5);
    CHECK("its bytes", !memcmp(b, "after", 5));
    CHECK_INT("then end of stream", read(fd, b, sizeof b), 0);
    CHECK_INT("shutdown 3", shutdown(fd, 3) < 0 ? errno : 0, EINVAL);
    CHECK_INT("shutdown -1", shutdown(fd, -1) < 0 ? errno : 0, EINVAL);
    close(fd);

    tc_step("fin-wait2-reset");
    /* Closed in FIN-WAIT-1: the ACK of the FIN finds the negative time and resets. */
    long before = tcpext("TCPAbortOnData");
    fd = tc_connect(FIN_WAIT2_RESET);
    CHECK("fin-wait2 connect", fd >= 0);
    CHECK("TCP_LINGER2 -1", tc_setint(fd, SOL_TCP, TCP_LINGER2, -1) == 0);
    close(fd);
    tc_nap(1000);
    CHECK_INT("reset on the FIN's ACK", tcpext("TCPAbortOnData"), before + 1);
    /* Closed once in FIN-WAIT-2: the close itself resets. */
    before = tcpext("TCPAbortOnLinger");
    fd = tc_connect(FIN_WAIT2_RESET);
    CHECK("fin-wait2 connect", fd >= 0);
    CHECK_INT("shutdown first", shutdown(fd, SHUT_WR), 0);
    /* Closed before the host's late bytes (0.5 s after our FIN) could arrive unread. */
    tc_nap(200);
    CHECK("TCP_LINGER2 -1", tc_setint(fd, SOL_TCP, TCP_LINGER2, -1) == 0);
    close(fd);
    CHECK_INT("reset by the close", tcpext("TCPAbortOnLinger"), before + 1);
    tc_nap(1000);
}

static long sockstat_orphans(void) {
    char text[1024];
    if (proc_read_file("/proc/net/sockstat", text, sizeof text) < 0) return -1;
    char* at = strstr(text, "orphan ");
    return at ? strtol(at + 7, 0, 10) : -1;
}

static int set_max_orphans(const char* value) {
    int fd = open("/proc/sys/net/ipv4/tcp_max_orphans", O_WRONLY);
    int ok = fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value);
    if (fd >= 0) close(fd);
    return ok ? 0 : -1;
}

static void orphans(void) {
    enum { N = 8 };
    char saved[32] = "";
    proc_read_file("/proc/sys/net/ipv4/tcp_max_orphans", saved, sizeof saved);
    /* The orphans of the steps before have gone once their peers read and closed. */
    for (int i = 0; i < 100 && sockstat_orphans() != 0; ++i) tc_nap(100);
    CHECK_INT("no orphans before", sockstat_orphans(), 0);
    CHECK("tcp_max_orphans lowered", set_max_orphans("2\n") == 0);
    tc_step("orphans");
    long before = tcpext("TCPAbortOnMemory");
    int fds[N];
    static char block[16384];
    for (int i = 0; i < N; ++i) {
        fds[i] = tc_connect(ORPHANS);
        CHECK("orphan connect", fds[i] >= 0);
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
        for (int k = 0; k < 8 && write(fds[i], block, sizeof block) > 0; ++k) {}
    }
    for (int i = 0; i < N; ++i) close(fds[i]);
    long left = sockstat_orphans(), aborted = tcpext("TCPAbortOnMemory") - before;
    tt_say("tcpcalls: %ld orphans left, %ld reset for memory\n", left, aborted);
    /* A close finds the count above the limit only once it holds three. */
    CHECK_INT("the orphans past the limit were reset", aborted, N - 3);
    CHECK_INT("sockstat counts the orphans kept", left, 3);
    tc_step("orphans-closed");
    tc_nap(3000);
    CHECK("tcp_max_orphans restored", set_max_orphans(saved) == 0);
}

int main(void) {
    CHECK("eth0 up", tc_net_setup() == 0);
    long buffers = skbuffs_in_use(), pages = tcp_pages();
    resets();
    lingering();
    half_close();
    orphans();
    tc_step("done");
    tc_nap(500);
    inet_buffers_settle();
    long after = skbuffs_in_use(), pages_after = tcp_pages_settle(pages);
    tt_say("tcpcalls: socket buffers %ld before, %ld after; TCP pages %ld before, %ld after\n", buffers, after, pages,
           pages_after);
    CHECK("socket buffers back at their start", after >= 0 && after <= buffers);
    CHECK("TCP's pages back at their start", pages >= 0 && pages_after >= 0 && pages_after <= pages);
    tt_report();
    return tt_done();
}
