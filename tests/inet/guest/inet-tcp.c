/* TCP over "lo" through the socket calls: listen, blocking and non-blocking connect and
   accept, a seeded pattern each way checked on receipt with end of stream after it, the
   connection in /proc/net/tcp, the calls a stream socket refuses, and the small TCP tools
   run against each other, and a diagnostics dump too long for one read. */
#include "inet_guest.h"
#include <fcntl.h>
#include <netlink.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tavektest.h>

/* Runs one group of socket checks after another in a single process, each on port numbers of its
   own, so no group waits for an earlier one's connections to go away. A listener and its client
   usually live in the same process, because the kernel finishes a handshake on the listener's
   queue before accept is called; fork comes in where both ends must move data at once or where a
   tool from /bin is run. Most results go through err_of, which turns a call into its errno, and
   wait_for, which bounds each wait for readiness. Addresses such as LO are kept in host byte order
   and converted by inet_sa. */
#define LO IP4(127, 0, 0, 1)
/* Far more than one 8192-byte chunk, so the transfer takes many writes and reads and a lost or
   repeated piece shows up in the pattern. */
#define BYTES 200000

static int tcp_socket(void) { return socket(AF_INET, SOCK_STREAM, 0); }

/* A listener on 127.0.0.1:port, or -1. */
static int tcp_listener(uint16_t port, int backlog) {
    /* A failed socket call is caught by the same test as a failed bind or listen, and the
       descriptor is closed only if there was one. No SO_REUSEADDR is set, so a port still held
       makes the bind fail. */
    int fd = tcp_socket();
    struct sockaddr_in a = inet_sa(LO, port);
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0 || listen(fd, backlog) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* The argument is evaluated before the body runs, so errno is read straight after the call under
   test. Success of any kind, including a descriptor from accept, gives 0. */
static int err_of(int result) { return result < 0 ? errno : 0; }

/* Returns the events poll reported, or 0 on a time-out or a failed poll. The result may hold
   POLLERR or POLLHUP, which poll reports unasked, so callers mask it with the event they want. */
static int wait_for(int fd, short events, int ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

/* Sends the pattern, then reads the peer's to its end; the bytes that matched or -1. */
static long send_all(int fd, uint32_t seed, long n) {
    /* The pattern is computed from the offset in the stream, not from the place in the chunk.
       After a short write the next round rebuilds the chunk from the new offset: if 5000 of 8192
       bytes went out, it starts again with byte 5000. The send side is left open, so the caller
       must shut down or close the socket to give the peer its end of stream. */
    static unsigned char chunk[8192];
    for (long at = 0; at < n;) {
        long want = n - at < (long)sizeof chunk ? n - at : (long)sizeof chunk;
        for (long i = 0; i < want; ++i) chunk[i] = stream_pattern(seed, at + i);
        long w = write(fd, chunk, (size_t)want);
        if (w <= 0) return -1;
        at += w;
    }
    return n;
}

/* Searches the table for the text of one row's address and state columns. For the listener on 5001
   the string is "7F000001:1389 00000000:0000 0A", since 5001 is 0x1389 and state 10 is 0x0A. A
   file that can't be read counts as no match, so a check that a row is absent would pass then too. */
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
    /* The connect can block and still return before accept is called, because the handshake is
       completed by the kernel and the connection waits in the listener's queue. */
    int c = tcp_socket();
    struct sockaddr_in to = inet_sa(LO, 5001);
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
    /* The length is both input and output: accept has overwritten it, so it is set to the full
       size again before it is reused. */
    plen = sizeof peer;
    CHECK_INT("getpeername on the client", getpeername(c, (struct sockaddr*)&peer, &plen), 0);
    CHECK_INT("names the listener's port", ntohs(peer.sin_port), 5001);
    CHECK_INT("getsockname of the accepted socket", local_port(s), 5001);
    /* Both ends are on this host, so one connection fills two rows, each with the ports the other
       way round. */
    CHECK("both ends ESTABLISHED in /proc/net/tcp",
          proc_tcp_has(cport, 5001, 1) && proc_tcp_has(5001, cport, 1));
    CHECK_INT("a second connect", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), EISCONN);
    CHECK_INT("listen on a connected socket", err_of(listen(c, 1)), EINVAL);

    /* The child plays the server on s and the parent the client on c. The child reads to the end
       of stream before it sends, so the two directions never fill up against each other. The seeds
       differ, 1 from the client and 2 from the server, so bytes of the wrong direction fail the
       comparison. */
    pid_t child = fork();
    if (child == 0) {
        close(c);
        long got = stream_read_checked(s, 1);
        long sent = send_all(s, 2, BYTES);
        close(s);
        /* _exit carries the verdict to waitpid without running the exit handlers or flushing the
           stdio buffers inherited from the parent. */
        _exit(got == BYTES && sent == BYTES ? 0 : 1);
    }
    /* The child must hold the last reference to s. With a copy left open here, the child's close
       would not end the stream, and the read of its pattern below would wait forever. */
    close(s);
    CHECK_INT("the client sends its pattern", send_all(c, 1, BYTES), BYTES);
    /* Closes one direction: the child's read reaches its end while c can still receive. Without it
       the child would go on waiting for data and never start to send. */
    CHECK_INT("shutdown of the send side", shutdown(c, SHUT_WR), 0);
    CHECK_INT("the server's pattern arrives whole, then end of stream", stream_read_checked(c, 2), BYTES);
    /* If waitpid fails, -1 stays in place; its low seven bits are all set, which WIFEXITED takes
       as not exited, so the check fails instead of passing by chance. */
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("the server saw the client's pattern whole, then end of stream",
          WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char b;
    CHECK_INT("end of stream stays", read(c, &b, 1), 0);
    close(c);
    /* The side that closes first is the one that waits, here the client through its shutdown. The
       check takes a row in state 6 from either end, so it does not rest on that order. */
    CHECK("the closer's side waits in TIME-WAIT", proc_tcp_has(cport, 5001, 6) || proc_tcp_has(5001, cport, 6));
    close(l);
    CHECK("the listener is gone", !proc_tcp_has(5001, 0, 10));
}

static void non_blocking(void) {
    int l = tcp_listener(5002, 4);
    CHECK("a second listener", l >= 0);
    if (l < 0) return;
    /* Set on the listener, this makes accept return at once when the queue is empty. */
    fcntl(l, F_SETFL, O_NONBLOCK);
    CHECK_INT("a non-blocking accept with nobody waiting", err_of(accept(l, 0, 0)), EAGAIN);
    int c = tcp_socket();
    fcntl(c, F_SETFL, O_NONBLOCK);
    struct sockaddr_in to = inet_sa(LO, 5002);
    CHECK_INT("a non-blocking connect", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), EINPROGRESS);
    /* The handshake over lo may or may not be finished by now, so two results are right. EALREADY
       means it is still running; 0 means it finished and this call has already collected the
       success, and the connect further down is then skipped. */
    int again = err_of(connect(c, (struct sockaddr*)&to, sizeof to));
    CHECK("a second one is already under way or done", again == EALREADY || again == 0);
    /* Writable means that the handshake has ended, whether well or badly. SO_ERROR tells the two
       apart, and e starts at -1 so that a 0 in it must have been written by the call. */
    CHECK("the socket becomes writable", wait_for(c, POLLOUT, 2000) & POLLOUT);
    int e = -1;
    socklen_t elen = sizeof e;
    CHECK_INT("SO_ERROR", getsockopt(c, SOL_SOCKET, SO_ERROR, &e, &elen), 0);
    CHECK_INT("holds no error", e, 0);
    /* One connect call returns 0 to report the completion, and the calls after it give EISCONN. If
       the second call above was that one, asking for 0 again here would fail. */
    if (again == EALREADY)
        CHECK_INT("connect completes", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), 0);
    CHECK_INT("then says connected", err_of(connect(c, (struct sockaddr*)&to, sizeof to)), EISCONN);
    CHECK("the listener polls readable", wait_for(l, POLLIN, 2000) & POLLIN);
    int s = accept(l, 0, 0);
    CHECK("a non-blocking accept takes it", s >= 0);
    /* The variable e serves as a spare byte of buffer; its SO_ERROR value has been checked by now. */
    CHECK_INT("a read with nothing there", err_of((int)read(c, &e, 1)), EAGAIN);
    CHECK_INT("a byte goes over", write(s, "x", 1), 1);
    char b = 0;
    CHECK("and polls readable", wait_for(c, POLLIN, 2000) & POLLIN);
    CHECK_INT("arrives", read(c, &b, 1), 1);
    CHECK_INT("intact", b, 'x');
    close(s);
    /* A closed peer counts as readable, and the read that follows returns 0 instead of EAGAIN. */
    CHECK("the peer's close polls readable", wait_for(c, POLLIN, 2000) & POLLIN);
    CHECK_INT("as end of stream", read(c, &b, 1), 0);
    close(c);
    close(l);
}

/* A listener whose queue is full leaves further clients in the handshake: a connect with a
   send time-out gives up with the pending result, and the socket has no peer yet. */
static void handshake_wait(void) {
    /* Even with backlog 0 a client or more may get through, so the loop below does not assume a
       number: it opens up to six until one fails to become writable within 300 ms. */
    int l = tcp_listener(5004, 0);
    CHECK("a listener with backlog 0", l >= 0);
    if (l < 0) return;
    struct sockaddr_in to = inet_sa(LO, 5004);
    int clients[6], stuck = -1, used = 0;
    /* The counter is raised once more after the stuck client is found, so used includes it. If the
       third client sticks, stuck is clients[2] and used is 3, and the closing loop at the end
       covers all three. */
    for (; used < 6 && stuck < 0; ++used) {
        int c = clients[used] = tcp_socket();
        fcntl(c, F_SETFL, O_NONBLOCK);
        connect(c, (struct sockaddr*)&to, sizeof to);
        if (!(wait_for(c, POLLOUT, 300) & POLLOUT)) stuck = c;
    }
    CHECK("a client stays in the handshake", stuck >= 0);
    if (stuck >= 0) {
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        CHECK_INT("it has no peer name yet", err_of(getpeername(stuck, (struct sockaddr*)&peer, &plen)), ENOTCONN);
        int c = tcp_socket();
        /* The send time-out of 200000 microseconds also bounds a blocking connect. When it runs
           out the handshake goes on in the background, which is why the call gives EINPROGRESS and
           the next one EALREADY. */
        struct timeval tv = {0, 200000};
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        CHECK_INT("a blocking connect runs out of time", err_of(connect(c, (struct sockaddr*)&to, sizeof to)),
                  EINPROGRESS);
        CHECK_INT("and a second call finds it under way", err_of(connect(c, (struct sockaddr*)&to, sizeof to)),
                  EALREADY);
        close(c);
    }
    for (int i = 0; i < used; ++i) close(clients[i]);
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
    /* On a stream that can't be written, EPIPE comes with SIGPIPE, which would end the test
       program. MSG_NOSIGNAL leaves just the error. */
    CHECK_INT("a write unconnected", err_of((int)send(c, "x", 1, MSG_NOSIGNAL)), EPIPE);
    /* No listener is ever opened on 5009 in these tests, so a connect there must be refused. */
    struct sockaddr_in closed = inet_sa(LO, 5009);
    CHECK_INT("a connect to a closed port", err_of(connect(c, (struct sockaddr*)&closed, sizeof closed)),
              ECONNREFUSED);
    close(c);

    int l = tcp_listener(5003, 1);
    CHECK("a third listener", l >= 0);
    int d = tcp_socket();
    struct sockaddr_in a = inet_sa(LO, 5003);
    CHECK_INT("a bind to a listening port", err_of(bind(d, (struct sockaddr*)&a, sizeof a)), EADDRINUSE);
    /* The refused bind left d without a port, so it can still be bound. Port 0 asks the kernel to
       choose one, and once it has, a further bind of the same socket is an error. */
    a = inet_sa(LO, 0);
    CHECK_INT("a bind to port 0", err_of(bind(d, (struct sockaddr*)&a, sizeof a)), 0);
    CHECK("picks a port", local_port(d) != 0);
    CHECK_INT("a second bind", err_of(bind(d, (struct sockaddr*)&a, sizeof a)), EINVAL);
    /* The zeroed address has family 0, AF_UNSPEC, which asks connect to drop a peer. The socket
       has none, and the call still succeeds. */
    CHECK_INT("a connect on an unspecified address undoes nothing", err_of(connect(d, (struct sockaddr*)&(struct sockaddr){0}, sizeof(struct sockaddr))), 0);
    CHECK_INT("listen on the listener again changes its backlog", err_of(listen(l, 5)), 0);
    /* One byte is too short even to hold the address family, so the length has to be checked
       before the family is looked at. */
    CHECK_INT("a connect with a 1-byte address", err_of(connect(d, (struct sockaddr*)&a, 1)), EINVAL);
    struct sockaddr_in six = inet_sa(LO, 5003);
    six.sin_family = 10;
    CHECK_INT("a connect to another family", err_of(connect(d, (struct sockaddr*)&six, sizeof six)), EAFNOSUPPORT);
    /* One byte less than a full sockaddr_in, 15 instead of 16: the family can be read here, but
       the address is incomplete. */
    CHECK_INT("a connect with a short address", err_of(connect(d, (struct sockaddr*)&a, sizeof a - 1)), EINVAL);
    CHECK_INT("a connect on a listener", err_of(connect(l, (struct sockaddr*)&a, sizeof a)), EISCONN);
    /* The negative number is accepted, and the connect and accept that follow show that the
       listener still takes a client with it. */
    CHECK_INT("listen with a negative backlog", err_of(listen(l, -1)), 0);
    close(d);
    d = tcp_socket();
    a = inet_sa(LO, 5003);
    CHECK_INT("a connect to the listener of negative backlog", err_of(connect(d, (struct sockaddr*)&a, sizeof a)), 0);
    int n = accept(l, 0, 0);
    CHECK("accepts it", n >= 0);
    close(n);
    close(d);
    /* The same socket is used three times on purpose. A refusal must bring it back to a fresh
       state: a second connect is tried anew and refused again, and listen then works on it. */
    d = tcp_socket();
    CHECK_INT("a connect to a closed port", err_of(connect(d, (struct sockaddr*)&closed, sizeof closed)), ECONNREFUSED);
    CHECK_INT("and again after the refusal", err_of(connect(d, (struct sockaddr*)&closed, sizeof closed)), ECONNREFUSED);
    CHECK_INT("listen after the refusal", err_of(listen(d, 1)), 0);
    close(d);
    close(l);
}

/* A tool from /bin with its output on a pipe; the child's id, the read end in *out. */
static pid_t spawn(char* const argv[], int* out) {
    /* When pipe fails, *out is left unset. When fork fails the result is -1 as well, but *out
       holds the read end. */
    int p[2];
    if (pipe(p) < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        /* After dup2 the tool's standard output is the pipe, and both original descriptors are
           closed so that the tool holds no spare end of it. */
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execve(argv[0], argv, environ);
        /* Reached only when execve fails. The 127 arrives through finish as the tool's exit status
           and fails the check for 0. */
        _exit(127);
    }
    /* The parent's copy of the write end has to go, or finish would never see the end of the
       output. Closing it here also keeps it from being inherited by tools started later. */
    close(p[1]);
    *out = p[0];
    return pid;
}

/* What a tool printed until it exited, and its exit status (-1 when it did not exit). */
static int finish(pid_t pid, int out, char* text, int size) {
    /* Reads first and waits afterwards, since a tool with more output than the pipe holds would
       block in its write and never exit. At most size - 1 bytes are kept and a terminator follows.
       The read end is closed before waitpid, so a tool that still has output gets an error instead
       of blocking. */
    int used = 0;
    for (long n; used < size - 1 && (n = read(out, text + used, (size_t)(size - 1 - used))) > 0;) used += (int)n;
    text[used] = 0;
    close(out);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Reads the tool's output up to its first line, which must be "listening". */
static int await_listening(int out) {
    /* One byte is read at a time so that nothing beyond the newline is taken; what follows is left
       for finish to compare. The wait also orders the two sides: a client started before the tool
       listens would be refused. A first line of more than 15 characters is cut and fails the
       comparison, as does an early end of output. */
    char line[16];
    int used = 0;
    while (used < (int)sizeof line - 1 && read(out, line + used, 1) == 1 && line[used] != '\n') ++used;
    line[used] = 0;
    return !strcmp(line, "listening");
}

/* The byte at offset k must be k % 251. As 251 does not divide the chunk size, a chunk that is
   lost or written twice shifts the values: the one at 8192 begins with 160, not 0. The final
   comparison with n catches a file that is too short or too long, and a read error that ended the
   loop early. */
static int file_is_tool_pattern(const char* path, long n) {
    static unsigned char chunk[8192];
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    long at = 0;
    for (long r; (r = read(fd, chunk, sizeof chunk)) > 0; at += r)
        for (long i = 0; i < r; ++i)
            if (chunk[i] != (unsigned char)((at + i) % 251)) {
                close(fd);
                return 0;
            }
    close(fd);
    return at == n;
}

static void tools(void) {
    char text[2048];
    int sink_out, source_out;
    char* sink[] = {"/bin/tcpsink", "5010", "-o", "/tmp/tcpsink.out", "-p", 0};
    pid_t sp = spawn(sink, &sink_out);
    CHECK("tcpsink listens", sp > 0 && await_listening(sink_out));
    char* source[] = {"/bin/tcpsource", "127.0.0.1", "5010", "-n", "300000", "-w", "3000", 0};
    /* The source is started after the sink has said it listens, and is finished first, because the
       sink can't end before its peer has closed the connection. */
    pid_t cp = spawn(source, &source_out);
    CHECK_INT("tcpsource ends well", finish(cp, source_out, text, sizeof text), 0);
    CHECK_STR("and says what it sent", text, "sent 300000\n");
    CHECK_INT("tcpsink ends well", finish(sp, sink_out, text, sizeof text), 0);
    CHECK_STR("and says what it received", text, "received 300000\n");
    CHECK("what it wrote is the source's pattern", file_is_tool_pattern("/tmp/tcpsink.out", 300000));
    unlink("/tmp/tcpsink.out");

    int echo_out;
    char* echo[] = {"/bin/tcpecho", "5011", 0};
    pid_t ep = spawn(echo, &echo_out);
    CHECK("tcpecho listens", ep > 0 && await_listening(echo_out));
    char* echoed[] = {"/bin/tcpsource", "127.0.0.1", "5011", "-n", "70000", "-k", 0};
    cp = spawn(echoed, &source_out);
    CHECK_INT("tcpsource through tcpecho ends well", finish(cp, source_out, text, sizeof text), 0);
    CHECK_STR("having sent all", text, "sent 70000\n");
    CHECK_INT("tcpecho ends well", finish(ep, echo_out, text, sizeof text), 0);
    CHECK_STR("and echoed it all", text, "echoed 70000\n");

    int listen_out;
    char* lis[] = {"/bin/tcplisten", "5012", "-n", "2", 0};
    pid_t lp = spawn(lis, &listen_out);
    CHECK("tcplisten listens", lp > 0 && await_listening(listen_out));
    struct sockaddr_in to = inet_sa(LO, 5012);
    int a = tcp_socket(), b = tcp_socket();
    CHECK_INT("a first connect to it", err_of(connect(a, (struct sockaddr*)&to, sizeof to)), 0);
    CHECK_INT("and a second", err_of(connect(b, (struct sockaddr*)&to, sizeof to)), 0);
    char want[128];
    /* The clients connect one after the other, so the tool must name them in that order. Their
       ports are chosen by the kernel and have to be read while both sockets are still open. */
    snprintf(want, sizeof want, "accepted 127.0.0.1:%u\naccepted 127.0.0.1:%u\n", local_port(a), local_port(b));
    CHECK_INT("tcplisten ends well", finish(lp, listen_out, text, sizeof text), 0);
    CHECK_STR("naming both clients", text, want);
    close(a);
    close(b);

    int l = tcp_listener(5013, 1);
    int info_out;
    char* info[] = {"/bin/tcpinfo", "127.0.0.1", "5013", "-n", "1000", 0};
    pid_t ip = spawn(info, &info_out);
    /* Here the test is the listening side: this accept blocks until the tool has connected, and s
       stays open while the tool does its work. */
    int s = accept(l, 0, 0);
    CHECK_INT("tcpinfo ends well", finish(ip, info_out, text, sizeof text), 0);
    CHECK("it read the whole record", strstr(text, "length 92\n") != 0);
    /* The newline in front ties the match to the start of a line, so a longer field name that ends
       in the same word does not count. */
    CHECK("of a connection that was up", strstr(text, "\nstate 1\n") != 0);
    CHECK("with the loopback's segment size", strstr(text, "\nsnd_mss 0\n") == 0 && strstr(text, "\nsnd_mss ") != 0);
    close(s);
    close(l);
}

/* A dump of every socket with both extensions, read part by part until DONE: each record's
   state, source and destination port into the table, and the number of parts, or -1. */
#define DIAG_MAX 256
/* The first n entries of the three arrays belong together by index. Ports are stored in host byte
   order, and parts counts the successful reads, including the one that brings the DONE message. */
struct diag_seen {
    int n, parts;
    uint8_t state[DIAG_MAX];
    uint16_t sport[DIAG_MAX], dport[DIAG_MAX];
};

static int diag_dump(struct diag_seen* seen) {
    struct {
        struct netlink_header h;
        uint8_t family, src_len, dst_len, ext;
        uint16_t sport, dport;
        uint32_t src[4], dst[4], ifindex, cookie[2], states, reserved;
    } r;
    static unsigned char buf[16384];
    memset(&r, 0, sizeof r);
    memset(seen, 0, sizeof *seen);
    r.h.msg_len = sizeof r;
    r.h.msg_type = 18;
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT | NETLINK_F_MATCH;
    r.h.msg_seq = 9;
    r.family = AF_INET;
    r.ext = 3;
    /* All ones in both words stands for no particular socket, as a dump is not after a single one. */
    r.cookie[0] = r.cookie[1] = 0xffffffff;
    /* One bit per state, 0 to 11, which takes in the two states the test looks up, 1 and 10. */
    r.states = 0xfff;
    int s = socket(AF_NETLINK_FAMILY, SOCK_DGRAM, 4);
    if (s < 0 || send(s, &r, sizeof r, 0) != (long)sizeof r) {
        if (s >= 0) close(s);
        return -1;
    }
    for (int done = 0; !done;) {
        long n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            close(s);
            return -1;
        }
        seen->parts++;
        /* Several messages can share one read. The header must lie inside the bytes received
           before its length is read, and a length below 16 or past the end stops the walk: a
           length of 0 would otherwise keep it in place forever. */
        for (long at = 0; at + 16 <= n;) {
            struct netlink_header* h = (struct netlink_header*)(buf + at);
            if (h->msg_len < 16 || at + h->msg_len > (unsigned long)n) break;
            if (h->msg_type == NETLINK_MSG_DONE || h->msg_type == NETLINK_MSG_ERROR) {
                done = 1;
                break;
            }
            /* The body must be at least 72 bytes long before fields are taken from it, and records
               beyond the table's 256 entries are passed over. The ports are copied with memcpy and
               turned from network to host order. */
            if (h->msg_type == 18 && h->msg_len >= 16 + 72 && seen->n < DIAG_MAX) {
                unsigned char* b = buf + at + 16;
                uint16_t sp, dp;
                memcpy(&sp, b + 4, 2);
                memcpy(&dp, b + 6, 2);
                seen->state[seen->n] = b[1];
                seen->sport[seen->n] = ntohs(sp);
                seen->dport[seen->n] = ntohs(dp);
                seen->n++;
            }
            /* The next message starts on a 4-byte boundary, so a length of 89 advances by 92. */
            at += NETLINK_ALIGN(h->msg_len);
        }
    }
    close(s);
    return seen->parts;
}

/* Callers expect exactly 1: a 0 means that the dump lost a socket between two parts, and a 2 that
   it repeated one. */
static int diag_count(const struct diag_seen* seen, int state, uint16_t sport, uint16_t dport) {
    int count = 0;
    for (int i = 0; i < seen->n; i++)
        if (seen->state[i] == state && seen->sport[i] == sport && seen->dport[i] == dport) count++;
    return count;
}

/* More listeners and connections than one part of the dump holds: the walk resumes where the
   part ended, in the listening table and in the established one, losing and repeating none. */
static void diag_dump_in_parts(void) {
    /* The ports run from 5100 to 5123, and all 24 connections go to the first listener. With both
       ends of each on this host, that makes at least 24 + 48 = 72 records, well within DIAG_MAX. */
    enum { LISTENERS = 24, CONNS = 24, BASE = 5100 };
    int l[LISTENERS], c[CONNS], a[CONNS];
    uint16_t cport[CONNS];
    for (int i = 0; i < LISTENERS; i++) {
        l[i] = tcp_listener(BASE + i, CONNS);
        CHECK("diag listener", l[i] >= 0);
    }
    for (int i = 0; i < CONNS; i++) {
        struct sockaddr_in to = inet_sa(LO, BASE), me;
        socklen_t n = sizeof me;
        c[i] = tcp_socket();
        CHECK("diag connect", connect(c[i], (struct sockaddr*)&to, sizeof to) == 0);
        /* Accepting straight after each connect keeps a[i] and c[i] the two ends of one
           connection. */
        a[i] = accept(l[0], 0, 0);
        CHECK("diag accept", a[i] >= 0);
        CHECK("diag port", getsockname(c[i], (struct sockaddr*)&me, &n) == 0);
        cport[i] = ntohs(me.sin_port);
    }
    struct diag_seen seen;
    int parts = diag_dump(&seen);
    CHECK("the dump takes several reads", parts >= 3);
    for (int i = 0; i < LISTENERS; i++)
        CHECK_INT("a listener once", diag_count(&seen, 10, BASE + i, 0), 1);
    for (int i = 0; i < CONNS; i++) {
        /* The client's record has its own port as source and 5100 as destination; the accepted
           socket's record has them swapped. */
        CHECK_INT("a client once", diag_count(&seen, 1, cport[i], BASE), 1);
        CHECK_INT("its server side once", diag_count(&seen, 1, BASE, cport[i]), 1);
    }
    for (int i = 0; i < CONNS; i++) {
        close(a[i]);
        close(c[i]);
    }
    for (int i = 0; i < LISTENERS; i++) close(l[i]);
}

int main(void) {
    /* The loopback interface has to be set up before the first test, as each of them binds or
       connects to 127.0.0.1. */
    CHECK("lo with 127.0.0.1", inet_lo_setup() >= 0);
    connect_and_transfer();
    non_blocking();
    handshake_wait();
    refusals();
    tools();
    diag_dump_in_parts();
    return tt_done();
}
