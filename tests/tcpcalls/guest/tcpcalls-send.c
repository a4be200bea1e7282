/* The send path against the host's TCP (the peer script tcp-calls-peer.py plays the host):
   transfers each way in several write sizes checked byte for byte on receipt, a writev of
   1,024 vectors, small writes with Nagle, without delay, corked and with the more flag (the
   host counts the segments on the wire), a blocking send that waits for a stopped reader, a
   non-blocking one that gets EAGAIN, sends after the host reset the connection, sendfile from
   an ext2 file (copied on eth0, which has no scatter-gather; pages attached on "lo", which
   has it), and transfers with tcp_mem lowered into memory pressure. */
#include "tcpcalls_guest.h"
#include <sys/sendfile.h>
#include <sys/uio.h>

enum { SINK = 9001, SOURCE = 9002, NAGLE = 9003, NODELAY = 9004, CORK = 9005, STOPPED = 9006,
       NOREAD = 9007, RESET = 9008, MORE = 9009 };

static long out_to_sink(uint32_t seed, long length, long piece) {
    int fd = tc_connect(SINK);
    if (fd < 0 || tc_request(fd, seed, (uint32_t)length, 0) < 0) return -1;
    long sent = tc_send_pattern(fd, seed, length, piece);
    shutdown(fd, SHUT_WR);
    long verdict = tc_verdict(fd);
    close(fd);
    return sent == length ? verdict : -1;
}

static long in_from_source(uint32_t seed, long length, long piece) {
    int fd = tc_connect(SOURCE);
    if (fd < 0 || tc_request(fd, seed, (uint32_t)length, (uint32_t)piece) < 0) return -1;
    long got = stream_read_checked(fd, seed);
    close(fd);
    return got;
}

static void transfers(void) {
    static const long pieces[] = {1, 100, 1460, 4096, 65536};
    tc_step("transfers");
    CHECK_INT("1 byte out", out_to_sink(1, 1, 1), 1);
    CHECK_INT("1 byte in", in_from_source(2, 1, 1), 1);
    for (unsigned i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
        long length = pieces[i] == 1 ? 20000 : 1 << 20;
        char name[48];
        snprintf(name, sizeof name, "out in writes of %ld", pieces[i]);
        CHECK_INT(name, out_to_sink(10 + i, length, pieces[i]), length);
        snprintf(name, sizeof name, "in from writes of %ld", pieces[i]);
        CHECK_INT(name, in_from_source(20 + i, length, pieces[i]), length);
    }
    CHECK_INT("10 MB out", out_to_sink(30, 10 << 20, 65536), 10 << 20);
    CHECK_INT("10 MB in", in_from_source(31, 10 << 20, 65536), 10 << 20);
}

/* 1,024 vectors of 1 to 61 bytes, the pattern across them. */
static void vectors(void) {
    static unsigned char bytes[1024 * 61];
    static struct iovec v[1024];
    long total = 0;
    tc_step("writev");
    for (int i = 0; i < 1024; ++i) {
        int n = 1 + (i * 7) % 61;
        for (int j = 0; j < n; ++j) bytes[total + j] = stream_pattern(40, total + j);
        v[i].iov_base = bytes + total;
        v[i].iov_len = (size_t)n;
        total += n;
    }
    int fd = tc_connect(SINK);
    CHECK("writev connect", fd >= 0 && tc_request(fd, 40, (uint32_t)total, 0) == 0);
    long sent = 0;
    int first = 0;
    while (fd >= 0 && first < 1024) {
        long w = writev(fd, v + first, 1024 - first);
        if (w <= 0) break;
        sent += w;
        /* A short write leaves the rest for the next call. */
        while (first < 1024 && (long)v[first].iov_len <= w) w -= (long)v[first++].iov_len;
        if (first < 1024 && w) {
            v[first].iov_base = (char*)v[first].iov_base + w;
            v[first].iov_len -= (size_t)w;
        }
    }
    CHECK_INT("writev sent", sent, total);
    shutdown(fd, SHUT_WR);
    CHECK_INT("writev arrived", tc_verdict(fd), total);
    close(fd);
}

/* Small writes on one connection: their bytes arrive whatever the segments were. */
static void small_writes(uint16_t port, int nodelay, int cork, int more) {
    static char ten[100];
    int fd = tc_connect(port);
    CHECK("small writes connect", fd >= 0 && tc_request(fd, 0, 0, 0) == 0);
    if (fd < 0) return;
    /* Let the request's ACK come back, so that nothing is in flight before the writes. */
    tc_nap(300);
    if (nodelay) CHECK("TCP_NODELAY", tc_setint(fd, SOL_TCP, TCP_NODELAY, 1) == 0);
    long total = 0;
    if (cork) {
        CHECK("TCP_CORK on", tc_setint(fd, SOL_TCP, TCP_CORK, 1) == 0);
        /* The naps stay below the retransmission time: its probe timer would send a held
           partial segment. */
        for (int i = 0; i < 5; ++i) total += write(fd, ten, 100);
        tc_nap(50);
        for (int i = 0; i < 30; ++i) total += write(fd, ten, 100);
        tc_nap(50);
        CHECK("TCP_CORK off", tc_setint(fd, SOL_TCP, TCP_CORK, 0) == 0);
    } else if (more) {
        for (int i = 0; i < 3; ++i) total += send(fd, ten, 100, MSG_MORE);
        tc_nap(50);
        total += send(fd, ten, 100, 0);
    } else {
        for (int i = 0; i < 20; ++i) total += write(fd, ten, 10);
    }
    tc_nap(300);
    shutdown(fd, SHUT_WR);
    CHECK_INT("small writes arrived", tc_verdict(fd), total);
    close(fd);
}

static void segments(void) {
    tc_step("nagle");
    small_writes(NAGLE, 0, 0, 0);
    tc_step("nodelay");
    small_writes(NODELAY, 1, 0, 0);
    tc_step("cork");
    small_writes(CORK, 0, 1, 0);
    tc_step("more");
    small_writes(MORE, 0, 0, 1);
}

/* A blocking send of 2 MB to a host that reads only after 3 s: the call waits and completes. */
static void blocking_and_not(void) {
    tc_step("stopped-reader");
    int fd = tc_connect(STOPPED);
    CHECK("stopped connect", fd >= 0 && tc_request(fd, 50, 2 << 20, 0) == 0);
    static unsigned char whole[2 << 20];
    for (long i = 0; i < (long)sizeof whole; ++i) whole[i] = stream_pattern(50, i);
    long began = tc_now_ms();
    long sent = write(fd, whole, sizeof whole);
    long waited = tc_now_ms() - began;
    CHECK_INT("blocking send completes", sent, 2 << 20);
    CHECK("it waited for the reader", waited >= 2000);
    tt_say("tcpcalls: the blocking send waited %ld ms\n", waited);
    shutdown(fd, SHUT_WR);
    CHECK_INT("stopped reader got it all", tc_verdict(fd), 2 << 20);
    close(fd);

    tc_step("nonblocking");
    fd = tc_connect(NOREAD);
    CHECK("noread connect", fd >= 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    static char block[16384];
    long total = 0, w = 0;
    /* The host's window takes a while to fill: write until EAGAIN, again while the freed
       space makes the socket writable, until it stays full. */
    int rounds = 0, writable = 1;
    for (; rounds < 200 && writable; ++rounds) {
        while ((w = write(fd, block, sizeof block)) > 0) total += w;
        CHECK("EAGAIN once full", w < 0 && errno == EAGAIN);
        struct pollfd p = {fd, POLLOUT, 0};
        writable = poll(&p, 1, 500);
    }
    CHECK_INT("it stays unwritable while the host does not read", writable, 0);
    tt_say("tcpcalls: %ld bytes taken before the host's window closed\n", total);
    close(fd);
}

static volatile int pipe_signals;
static void on_pipe(int s) {
    (void)s;
    pipe_signals++;
}

/* Sends until one fails; the errno of the last failure once EPIPE came, with the signals
   seen. */
static int send_until_pipe(int fd, int flags) {
    int last = 0;
    for (int i = 0; i < 10; ++i) {
        if (send(fd, "x", 1, flags) >= 0) {
            tc_nap(100);
            continue;
        }
        last = errno;
        if (last == EPIPE) break;
    }
    return last;
}

static void after_reset(void) {
    tc_step("reset");
    signal(SIGPIPE, on_pipe);
    int fd = tc_connect(RESET);
    CHECK("reset connect", fd >= 0);
    char b;
    /* The host's RST ends the stream with ECONNRESET. */
    CHECK_INT("read after the RST", read(fd, &b, 1) < 0 ? errno : 0, ECONNRESET);
    CHECK_INT("EPIPE after the RST", send_until_pipe(fd, 0), EPIPE);
    CHECK("SIGPIPE with it", pipe_signals >= 1);
    close(fd);

    int before = pipe_signals;
    fd = tc_connect(RESET);
    CHECK_INT("read after the second RST", read(fd, &b, 1) < 0 ? errno : 0, ECONNRESET);
    CHECK_INT("EPIPE without a signal", send_until_pipe(fd, MSG_NOSIGNAL), EPIPE);
    CHECK_INT("no SIGPIPE", pipe_signals, before);
    close(fd);
    signal(SIGPIPE, SIG_DFL);
}

/* On the root volume (ext2, mounted read-write for this): /tmp is tmpfs, whose pages cannot
   be read for sendfile. */
#define SENDFILE_PATH "/test/sendfile.dat"

/* Writes n bytes of the seed's pattern at offset `at` of the file (made when missing). */
static int fill_file(uint32_t seed, long at, long n) {
    static unsigned char chunk[16384];
    int f = open(SENDFILE_PATH, O_RDWR | O_CREAT, 0644);
    if (f < 0 || lseek(f, at, SEEK_SET) != at) return -1;
    for (long done = 0; done < n;) {
        long want = n - done < (long)sizeof chunk ? n - done : (long)sizeof chunk;
        for (long i = 0; i < want; ++i) chunk[i] = stream_pattern(seed, at + done + i);
        if (write(f, chunk, (size_t)want) != want) break;
        done += want;
    }
    close(f);
    return 0;
}

/* n bytes of the file from *offset on the socket, however many calls it takes. */
static long sendfile_all(int s, int f, off_t* offset, long n) {
    long sent = 0;
    while (sent < n) {
        long w = sendfile(s, f, offset, (size_t)(n - sent));
        if (w <= 0) return w < 0 ? -errno : sent;
        sent += w;
    }
    return sent;
}

static void sendfiles(void) {
    enum { LENGTH = 256 * 1024 };
    tc_step("sendfile");
    CHECK("a file on ext2", fill_file(60, 0, LENGTH) == 0);
    int f = open(SENDFILE_PATH, O_RDONLY);
    int fd = tc_connect(SINK);
    CHECK("sendfile connect", f >= 0 && fd >= 0 && tc_request(fd, 60, LENGTH, 0) == 0);
    off_t offset = 0;
    CHECK_INT("sendfile to the host", sendfile_all(fd, f, &offset, LENGTH), LENGTH);
    CHECK_INT("the offset follows", (long)offset, LENGTH);
    shutdown(fd, SHUT_WR);
    CHECK_INT("the file's bytes arrived", tc_verdict(fd), LENGTH);
    close(fd);

    /* To a reader that waits 3 s: sendfile returns with the tail still queued, and the file
       rewritten at once must not change what the host gets, as the bytes were copied. */
    CHECK("the file again", fill_file(61, 0, LENGTH) == 0);
    fd = tc_connect(STOPPED);
    CHECK("sendfile stopped connect", fd >= 0 && tc_request(fd, 61, LENGTH, 0) == 0);
    offset = 0;
    CHECK_INT("sendfile to a stopped reader", sendfile_all(fd, f, &offset, LENGTH), LENGTH);
    CHECK("rewritten", fill_file(62, 0, LENGTH) == 0);
    shutdown(fd, SHUT_WR);
    CHECK_INT("the host got the bytes as they were sent", tc_verdict(fd), LENGTH);
    close(fd);

    /* Over "lo" the pages themselves go into the segments: rewriting the file before the
       reader reads changes what it reads. */
    tc_step("sendfile-lo");
    enum { LO = 16384, REWRITTEN = 4096 };
    CHECK("the file for lo", fill_file(63, 0, LO) == 0);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at = inet_sa(INADDR_LOOPBACK, 9100);
    CHECK("lo listener", l >= 0 && bind(l, (struct sockaddr*)&at, sizeof at) == 0 && listen(l, 1) == 0);
    int out = socket(AF_INET, SOCK_STREAM, 0);
    CHECK("lo connect", connect(out, (struct sockaddr*)&at, sizeof at) == 0);
    int in = accept(l, 0, 0);
    CHECK("lo accept", in >= 0);
    offset = 0;
    long queued = sendfile_all(out, f, &offset, LO);
    CHECK_INT("sendfile over lo", queued, LO);
    if (queued != LO) {
        close(out);
        close(in);
        close(l);
        close(f);
        return;
    }
    tc_nap(100);
    CHECK("rewritten under the queued segments", fill_file(64, 0, REWRITTEN) == 0);
    static unsigned char got[LO];
    CHECK_INT("lo reader", tc_read_all(in, got, LO), LO);
    int fresh = 1, old = 1;
    for (long i = 0; i < LO; ++i) {
        if (i < REWRITTEN) fresh &= got[i] == stream_pattern(64, i);
        else old &= got[i] == stream_pattern(63, i);
    }
    CHECK("the reader sees the rewritten pages", fresh);
    CHECK("and the rest as sent", old);
    /* From an offset: the bytes there, and the offset moved past them. */
    offset = 5000;
    CHECK_INT("sendfile from an offset", sendfile_all(out, f, &offset, 3000), 3000);
    CHECK_INT("the offset moved", (long)offset, 8000);
    CHECK_INT("lo reader", tc_read_all(in, got, 3000), 3000);
    int right = 1;
    for (long i = 0; i < 3000; ++i) right &= got[i] == stream_pattern(63, 5000 + i);
    CHECK("the bytes from the offset", right);
    close(out);
    close(in);
    close(l);
    close(f);
    unlink(SENDFILE_PATH);
}

/* tcp_mem lowered so that a transfer's buffers pass its pressure and high marks: the
   pressure is entered and counted, refused buffers shrink a sending socket's limit, and the
   bytes all arrive, if slowly. */
static void memory_pressure(void) {
    enum { PRESSED = 256 * 1024 };
    tc_step("pressure");
    int fd = open("/proc/sys/net/ipv4/tcp_mem", O_RDWR);
    char saved[64];
    long n = fd >= 0 ? read(fd, saved, sizeof saved - 1) : -1;
    CHECK("tcp_mem read", n > 0);
    if (fd >= 0) close(fd);
    saved[n > 0 ? n : 0] = 0;
    long before = tcpext("TCPMemoryPressures");
    fd = open("/proc/sys/net/ipv4/tcp_mem", O_WRONLY);
    CHECK("tcp_mem lowered", fd >= 0 && write(fd, "1 2 4\n", 6) == 6);
    if (fd >= 0) close(fd);

    int s = tc_connect(SINK);
    CHECK("pressure connect", s >= 0 && tc_request(s, 65, PRESSED, 0) == 0);
    int limit = 0;
    socklen_t len = sizeof limit;
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &limit, &len);
    CHECK_INT("out under pressure", tc_send_pattern(s, 65, PRESSED, 65536), PRESSED);
    int shrunk = 0;
    len = sizeof shrunk;
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &shrunk, &len);
    shutdown(s, SHUT_WR);
    CHECK_INT("its bytes arrived", tc_verdict(s), PRESSED);
    close(s);
    tt_say("tcpcalls: send limit %d before, %d under pressure\n", limit, shrunk);
    CHECK("the send limit shrank", shrunk > 0 && shrunk < limit);
    CHECK_INT("in under pressure", in_from_source(66, PRESSED, 65536), PRESSED);
    long after = tcpext("TCPMemoryPressures");
    tt_say("tcpcalls: TCPMemoryPressures rose by %ld\n", after - before);
    CHECK("the pressure was entered", after > before);
    fd = open("/proc/sys/net/ipv4/tcp_mem", O_WRONLY);
    CHECK("tcp_mem back", fd >= 0 && write(fd, saved, strlen(saved)) == (long)strlen(saved));
    if (fd >= 0) close(fd);
}

int main(void) {
    CHECK("eth0 up", tc_net_setup() == 0);
    long buffers = skbuffs_in_use(), pages = tcp_pages();
    transfers();
    vectors();
    segments();
    blocking_and_not();
    after_reset();
    sendfiles();
    memory_pressure();
    tc_step("done");
    tc_nap(500);
    inet_buffers_settle();
    long after = skbuffs_in_use(), pages_after = tcp_pages_settle(pages);
    tt_say("tcpcalls: socket buffers %ld before, %ld after\n", buffers, after);
    CHECK("socket buffers back at their start", after >= 0 && after <= buffers);
    tt_say("tcpcalls: TCP pages %ld before, %ld after\n", pages, pages_after);
    CHECK("TCP's pages back at their start", pages >= 0 && pages_after >= 0 && pages_after <= pages);
    tt_report();
    return tt_done();
}
