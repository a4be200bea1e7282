/* TCP over "lo" through the socket calls: listen, blocking and non-blocking connect and
   accept, a seeded pattern each way checked on receipt with end of stream after it, the
   connection in /proc/net/tcp, and the calls a stream socket refuses. */
#include "inet_guest.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <tavektest.h>

#define LO IP4(127, 0, 0, 1)
#define BYTES 200000

/* Seeds 1 and 2 differ by 7 at each position, so an end that read back its own bytes would fail
   the check. At i = 0 they give 7 and 14. The i >> 9 term shifts the sequence every 512 bytes,
   which keeps it from being a plain 253-byte cycle. */
static unsigned char pattern(uint32_t seed, long i) { return (unsigned char)((i * 131 + seed * 7 + (i >> 9)) % 253); }

static int tcp_socket(void) { return socket(AF_INET, SOCK_STREAM, 0); }

/* A listener on 127.0.0.1:port, or -1. */
static int tcp_listener(uint16_t port, int backlog) {
    int fd = tcp_socket();
    struct sockaddr_in a = inet_sa(LO, port);
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0 || listen(fd, backlog) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* The call in the argument has finished before errno is read here, and a successful call gives 0
   whatever stale errno is left. */
static int err_of(int result) { return result < 0 ? errno : 0; }

/* Gives 0 on a timeout or a failed poll. The result may also hold POLLERR or POLLHUP, which poll
   reports unasked, so callers mask it with the bit they want. */
static int wait_for(int fd, short events, int ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

/* Sends the pattern, then reads the peer's to its end; the bytes that matched or -1. */
static long send_all(int fd, uint32_t seed, long n) {
    static unsigned char chunk[8192];
    for (long at = 0; at < n;) {
        /* 200000 bytes go as 24 full chunks and one of 3392 if each write is taken whole. After a
           short write, at moves by w only and the next round rebuilds the chunk from there. */
        long want = n - at < (long)sizeof chunk ? n - at : (long)sizeof chunk;
        for (long i = 0; i < want; ++i) chunk[i] = pattern(seed, at + i);
        long w = write(fd, chunk, (size_t)want);
        if (w <= 0) return -1;
        at += w;
    }
    return n;
}

/* Returns only at end of stream, an error or a wrong byte, so the peer must shut down or close its
   side or this blocks. Indexing by at + i makes the check independent of how the stream is cut
   into reads. */
static long read_checked(int fd, uint32_t seed) {
    static unsigned char chunk[8192];
    long at = 0;
    for (;;) {
        long r = read(fd, chunk, sizeof chunk);
        if (r < 0) return -1;
        if (r == 0) return at;
        for (long i = 0; i < r; ++i)
            if (chunk[i] != pattern(seed, at + i)) return -1;
        at += r;
    }
}

/* Matches the text of one table row: state in hex, 10 for LISTEN, 1 for ESTABLISHED, 6 for
   TIME-WAIT. For (5001, 0, 10) it looks for "7F000001:1389 00000000:0000 0A". */
static int proc_tcp_has(uint16_t lport, uint16_t rport, int state) {
    static char text[16384];
    char want[64];
    if (proc_read_file("/proc/net/tcp", text, sizeof text) < 0) return 0;
    /* A listener has no peer: its remote side is all zeros. */
    snprintf(want, sizeof want, "7F000001:%04X %08X:%04X %02X", lport, rport ? 0x7F000001u : 0u, rport, state);
    return strstr(text, want) != 0;
}

static void connect_and_transfer(void) {
    int l = tcp_listener(5001, 1);
    CHECK("a listener on 127.0.0.1:5001", l >= 0);
    if (l < 0) return;
    CHECK_INT("the listener's port", local_port(l), 5001);
    CHECK("it is in LISTEN in /proc/net/tcp", proc_tcp_has(5001, 0, 10));
    int c = tcp_socket();
    struct sockaddr_in to = inet_sa(LO, 5001);
    /* One process can connect before it accepts, because the kernel completes the handshake for a
       listening socket and queues the connection. */
    CHECK_INT("a blocking connect", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), 0);
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int s = accept(l, (struct sockaddr*)&peer, &plen);
    CHECK("accept", s >= 0);
    if (s < 0) return;
    uint16_t cport = local_port(c);
    CHECK("the client was given a port", cport != 0);
    CHECK_INT("accept names the client's port", ntohs(peer.sin_port), cport);
    CHECK_INT("and its address", ntohl(peer.sin_addr.s_addr), LO);
    /* plen is both input and output: accept has overwritten it, so the full size is set again. */
    plen = sizeof peer;
    CHECK_INT("getpeername on the client", getpeername(c, (struct sockaddr*)&peer, &plen), 0);
    CHECK_INT("names the listener's port", ntohs(peer.sin_port), 5001);
    CHECK_INT("getsockname of the accepted socket", local_port(s), 5001);
    CHECK("both ends ESTABLISHED in /proc/net/tcp",
          proc_tcp_has(cport, 5001, 1) && proc_tcp_has(5001, cport, 1));
    CHECK_INT("a second connect", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), EISCONN);
    CHECK_INT("listen on a connected socket", err_of(listen(c, 1)), EINVAL);

    /* The child plays the server and reads before it sends, while the parent sends before it
       reads. With one process doing both, a send larger than the socket buffers could block with
       nobody reading. */
    pid_t child = fork();
    if (child == 0) {
        close(c);
        long got = read_checked(s, 1);
        long sent = send_all(s, 2, BYTES);
        close(s);
        /* The verdict travels in the exit status, and _exit keeps the child from flushing stdio
           output copied from the parent. */
        _exit(got == BYTES && sent == BYTES ? 0 : 1);
    }
    /* The child's close ends the connection only when no other descriptor holds the socket. With
       this copy open, the parent's read_checked would never reach end of stream. */
    close(s);
    CHECK_INT("the client sends its pattern", send_all(c, 1, BYTES), BYTES);
    /* Ends the child's read_checked while c can still receive the answer. */
    CHECK_INT("shutdown of the send side", shutdown(c, SHUT_WR), 0);
    CHECK_INT("the server's pattern arrives whole, then end of stream", read_checked(c, 2), BYTES);
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("the server saw the client's pattern whole, then end of stream",
          WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char b;
    CHECK_INT("end of stream stays", read(c, &b, 1), 0);
    close(c);
    /* The client sent its end of stream first, so its side is the one expected to linger; the
       check takes either direction. */
    CHECK("the closer's side waits in TIME-WAIT", proc_tcp_has(cport, 5001, 6) || proc_tcp_has(5001, cport, 6));
    close(l);
    CHECK("the listener is gone", !proc_tcp_has(5001, 0, 10));
}

static void non_blocking(void) {
    int l = tcp_listener(5002, 4);
    CHECK("a second listener", l >= 0);
    if (l < 0) return;
    fcntl(l, F_SETFL, O_NONBLOCK);
    CHECK_INT("a non-blocking accept with nobody waiting", err_of(accept(l, 0, 0)), EAGAIN);
    int c = tcp_socket();
    fcntl(c, F_SETFL, O_NONBLOCK);
    struct sockaddr_in to = inet_sa(LO, 5002);
    CHECK_INT("a non-blocking connect", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), EINPROGRESS);
    /* The result depends on whether the handshake over lo has finished by now: EALREADY if not, 0
       if this call reports its completion. */
    int again = err_of(connect(c, (struct sockaddr*)&to, sizeof to));
    CHECK("a second one is already under way or done", again == EALREADY || again == 0);
    CHECK("the socket becomes writable", wait_for(c, POLLOUT, 2000) & POLLOUT);
    int e = -1;
    socklen_t elen = sizeof e;
    /* A failed connect also makes a socket writable, so only SO_ERROR tells success from failure. */
    CHECK_INT("SO_ERROR", getsockopt(c, SOL_SOCKET, SO_ERROR, &e, &elen), 0);
    CHECK_INT("holds no error", e, 0);
    /* If the second call already returned 0, completion has been reported and another connect
       would give EISCONN. */
    if (again == EALREADY)
        CHECK_INT("connect completes", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), 0);
    CHECK_INT("then says connected", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), EISCONN);
    CHECK("the listener polls readable", wait_for(l, POLLIN, 2000) & POLLIN);
    int s = accept(l, 0, 0);
    CHECK("a non-blocking accept takes it", s >= 0);
    CHECK_INT("a read with nothing there", err_of((int)read(c, &e, 1)), EAGAIN);
    CHECK_INT("a byte goes over", write(s, "x", 1), 1);
    char b = 0;
    CHECK("and polls readable", wait_for(c, POLLIN, 2000) & POLLIN);
    CHECK_INT("arrives", read(c, &b, 1), 1);
    CHECK_INT("intact", b, 'x');
    close(s);
    CHECK("the peer's close polls readable", wait_for(c, POLLIN, 2000) & POLLIN);
    CHECK_INT("as end of stream", read(c, &b, 1), 0);
    close(c);
    close(l);
}

static void refusals(void) {
    CHECK_INT("a stream socket of protocol 17", err_of(socket(AF_INET, SOCK_STREAM, 17)), ESOCKTNOSUPPORT);
    int t = socket(AF_INET, SOCK_STREAM, 6);
    CHECK("a stream socket of protocol 6", t >= 0);
    close(t);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_INT("listen on a datagram socket", err_of(listen(u, 1)), EOPNOTSUPP);
    CHECK_INT("accept on a datagram socket", err_of(accept(u, 0, 0)), EOPNOTSUPP);
    close(u);

    int c = tcp_socket();
    CHECK_INT("accept on a socket that does not listen", err_of(accept(c, 0, 0)), EINVAL);
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    CHECK_INT("getpeername unconnected", err_of(getpeername(c, (struct sockaddr*)&peer, &plen)), ENOTCONN);
    CHECK_INT("shutdown unconnected", err_of(shutdown(c, SHUT_RDWR)), ENOTCONN);
    CHECK_INT("shutdown with how 3", err_of(shutdown(c, 3)), EINVAL);
    /* Without MSG_NOSIGNAL the send would raise SIGPIPE and end the test instead of returning
       EPIPE. */
    CHECK_INT("a write unconnected", err_of((int)send(c, "x", 1, MSG_NOSIGNAL)), EPIPE);
    struct sockaddr_in closed = inet_sa(LO, 5009);
    CHECK_INT("a connect to a closed port", err_of(connect(c, (struct sockaddr*)&closed, sizeof closed)),
              ECONNREFUSED);
    close(c);

    int l = tcp_listener(5003, 1);
    CHECK("a third listener", l >= 0);
    int d = tcp_socket();
    struct sockaddr_in a = inet_sa(LO, 5003);
    CHECK_INT("a bind to a listening port", err_of(bind(d, (struct sockaddr*)&a, sizeof a)), EADDRINUSE);
    a = inet_sa(LO, 0);
    CHECK_INT("a bind to port 0", err_of(bind(d, (struct sockaddr*)&a, sizeof a)), 0);
    CHECK("picks a port", local_port(d) != 0);
    /* The address still asks for port 0, so a port clash cannot be the cause: d is refused because
       it is already bound. */
    CHECK_INT("a second bind", err_of(bind(d, (struct sockaddr*)&a, sizeof a)), EINVAL);
    /* The zeroed address has family AF_UNSPEC, which asks to dissolve a connection; d has none,
       and the call still succeeds. */
    CHECK_INT("a connect on an unspecified address undoes nothing", err_of(connect(d, (struct sockaddr*)&(struct sockaddr){0}, sizeof(struct sockaddr))), 0);
    CHECK_INT("listen on the listener again changes its backlog", err_of(listen(l, 5)), 0);
    close(d);
    close(l);
}

int main(void) {
    /* Needed first, since the tests below all use the loopback address. Each listens on its own
       port, so a connection left in TIME-WAIT by one does not disturb the next. */
    CHECK("lo with 127.0.0.1", inet_lo_setup() >= 0);
    connect_and_transfer();
    non_blocking();
    refusals();
    return tt_done();
}
