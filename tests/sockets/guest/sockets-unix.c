/* Unix-domain stream and datagram sockets between processes: file-system and abstract names,
   automatic names, socketpair, the listen backlog, shutdown with end of file and EPIPE, the
   datagram queue limit, the receive flags and the two ioctls. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Takes AF_UNIX stream and datagram sockets through working and failing calls and compares
   results, errno and signals with what is expected. Addresses go with an exact length, because the
   length decides where an abstract name ends. Where a call has to block, a forked child makes it
   while the parent pauses, changes the state the child waits on and reads the verdict from its
   exit status. The groups run one after another in a single process, so those that change the
   umask, the SIGPIPE action or the datagram queue limit put it back before they return. */
#define ADDR_LEN(n) ((int)(2 + (n)))
#define UNIX_INQ 0x4004667f
#define UNIX_OUTQ 0x40047473

/* The path and its final zero must fit in sun_path, as strcpy does not check the size. */
static struct sockaddr_un path_addr(const char* path) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    return a;
}

/* An abstract name: a 0 byte, then the text. */
static struct sockaddr_un abstract_addr(const char* text, int* len) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    /* No zero follows the text; the length alone ends the name. "tavek-abstract" has 14 letters,
       so *len becomes 2 + 1 + 14 = 17. */
    memcpy(a.sun_path + 1, text, strlen(text));
    *len = ADDR_LEN(1 + strlen(text));
    return a;
}

static int bind_path(int fd, const char* path) {
    struct sockaddr_un a = path_addr(path);
    /* The length counts the path's final zero: "/tmp/sock-a" gives 2 + 11 + 1 = 14, the value
       getpeername is later expected to return. */
    return bind(fd, (struct sockaddr*)&a, ADDR_LEN(strlen(path) + 1));
}

static int connect_path(int fd, const char* path) {
    struct sockaddr_un a = path_addr(path);
    return connect(fd, (struct sockaddr*)&a, ADDR_LEN(strlen(path) + 1));
}

static int fails_with(int result, int err) { return result == -1 && errno == err; }

static void pause_ms(int ms) {
    /* ms must stay below 1000, because nanosleep refuses a nanosecond field of a full second or
       more. */
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, 0);
}

static int write_text(const char* path, const char* text) {
    /* Opens without O_CREAT, so a missing file gives -1 and is not created. Otherwise the result
       is the number of bytes written. */
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -1;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

static int child_status(pid_t pid) {
    int status = -1;
    waitpid(pid, &status, 0);
    /* This is the raw wait status, so comparing it with 0 checks two things at once: the child
       exited by itself, and with code 0. Death by a signal gives another value. */
    return status;
}

static void file_system_names(void) {
    const char* path = "/tmp/sock-a";
    unlink(path);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK("stream socket", srv >= 0);
    /* A fixed mask makes the mode predictable: 0777 without the bits of 027 is 0750. */
    mode_t old = umask(027);
    CHECK_INT("bind to a path", bind_path(srv, path), 0);
    umask(old);
    struct stat st;
    CHECK_INT("the socket file exists", stat(path, &st), 0);
    CHECK("it is a socket file", S_ISSOCK(st.st_mode));
    CHECK_INT("its mode is the socket's less the umask", st.st_mode & 0777, 0750);
    /* A different, free path is used, so the error must come from the socket already having a name
       and not from a taken path. */
    CHECK("binding twice: EINVAL", fails_with(bind_path(srv, "/tmp/sock-b"), EINVAL));

    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK("a taken path: EADDRINUSE", fails_with(bind_path(other, path), EADDRINUSE));
    CHECK("a missing directory: ENOENT", fails_with(bind_path(other, "/tmp/none/x"), ENOENT));
    CHECK("connect before listen: ECONNREFUSED", fails_with(connect_path(other, path), ECONNREFUSED));

    CHECK_INT("listen", listen(srv, 4), 0);
    CHECK_INT("connect", connect_path(other, path), 0);
    CHECK("connect again: EISCONN", fails_with(connect_path(other, path), EISCONN));
    int conn = accept(srv, 0, 0);
    CHECK("accept", conn >= 0);

    struct sockaddr_un got;
    socklen_t len = sizeof got;
    CHECK_INT("getpeername", getpeername(other, (struct sockaddr*)&got, &len), 0);
    CHECK_INT("the peer's name counts its zero", len, ADDR_LEN(strlen(path) + 1));
    CHECK_STR("the peer's name", got.sun_path, path);
    /* The call before stored 14 here. The length is read as the buffer's size and then
       overwritten, so it is set afresh for each call. */
    len = sizeof got;
    CHECK_INT("getsockname of an unnamed socket", getsockname(other, (struct sockaddr*)&got, &len), 0);
    CHECK_INT("is the family alone", len, 2);

    CHECK_INT("write", write(other, "ping", 4), 4);
    char buf[16] = {0};
    CHECK_INT("read", read(conn, buf, sizeof buf), 4);
    CHECK_STR("data", buf, "ping");

    CHECK_INT("unlink the socket file", unlink(path), 0);
    /* late is never bound or connected, since the calls made on it are meant to fail. That lets
       one socket serve for the refused connects and for the refused addresses below. */
    int late = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK("a removed name is gone", fails_with(connect_path(late, path), ENOENT));
    CHECK_INT("the connection outlives its name", write(conn, "pong", 4), 4);
    CHECK_INT("read the reply", read(other, buf, sizeof buf), 4);

    int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
    unlink("/tmp/sock-d");
    CHECK_INT("bind a datagram socket", bind_path(dg, "/tmp/sock-d"), 0);
    CHECK("stream to a datagram socket: EPROTOTYPE",
          fails_with(connect_path(late, "/tmp/sock-d"), EPROTOTYPE));
    CHECK("a plain file: ECONNREFUSED", fails_with(connect_path(late, "/proc/version"), ECONNREFUSED));
    unlink("/tmp/sock-d");

    struct sockaddr_un a = path_addr("/tmp/x");
    /* 0 and 1 are too short to hold the 2-byte family. The largest address is 2 + 108 = 110 bytes,
       so 111 is one too many and 129 is well past it; -1 would be huge if taken as unsigned. A
       length of 2 is missing on purpose, as it asks for an automatic name. */
    static const int bad_lens[] = {-1, 0, 1, 111, 129};
    for (unsigned i = 0; i < sizeof bad_lens / sizeof bad_lens[0]; i++) {
        char name[48];
        snprintf(name, sizeof name, "address length %d refused", bad_lens[i]);
        int r = bind(late, (struct sockaddr*)&a, bad_lens[i]);
        CHECK(name, r == -1 && errno == EINVAL);
    }
    a.sun_family = 2;
    CHECK("another family refused", fails_with(bind(late, (struct sockaddr*)&a, 8), EINVAL));
    close(dg);
    close(late);
    close(conn);
    close(other);
    close(srv);
}

static void abstract_names(void) {
    int len;
    struct sockaddr_un a = abstract_addr("tavek-abstract", &len);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_INT("bind an abstract name", bind(srv, (struct sockaddr*)&a, len), 0);
    CHECK_INT("listen", listen(srv, 2), 0);
    int taken = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK("the same abstract name: EADDRINUSE", fails_with(bind(taken, (struct sockaddr*)&a, len), EADDRINUSE));
    int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
    /* The name is looked up together with the socket's type, so the stream listener does not stand
       in the way. */
    CHECK_INT("a datagram socket may hold the same name", bind(dg, (struct sockaddr*)&a, len), 0);
    struct sockaddr_un shorter = a;
    /* len - 1 cuts the last letter, leaving "tavek-abstrac", which nobody has bound. The refused
       connect leaves the socket free for the real one that follows. */
    CHECK("a shorter name is another name",
          fails_with(connect(taken, (struct sockaddr*)&shorter, len - 1), ECONNREFUSED));
    CHECK_INT("connect by abstract name", connect(taken, (struct sockaddr*)&a, len), 0);
    struct sockaddr_un got;
    socklen_t glen = sizeof got;
    getpeername(taken, (struct sockaddr*)&got, &glen);
    CHECK_INT("the peer's name has its given length", glen, len);
    CHECK("with its leading 0 and bytes", memcmp(&got, &a, len) == 0);
    close(dg);
    close(taken);
    close(srv);
}

static int is_auto_name(const struct sockaddr_un* a, socklen_t len) {
    /* 8 is the 2-byte family, the leading 0 and five digits, which must be lower-case hex. */
    if (len != 8 || a->sun_path[0] != 0) return 0;
    for (int i = 1; i < 6; i++) {
        char c = a->sun_path[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return 1;
}

static void automatic_names(void) {
    int a = socket(AF_UNIX, SOCK_DGRAM, 0), b = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un fam = {AF_UNIX};
    CHECK_INT("bind with the family alone", bind(a, (struct sockaddr*)&fam, 2), 0);
    CHECK_INT("again for a second socket", bind(b, (struct sockaddr*)&fam, 2), 0);
    struct sockaddr_un na, nb;
    socklen_t la = sizeof na, lb = sizeof nb;
    getsockname(a, (struct sockaddr*)&na, &la);
    getsockname(b, (struct sockaddr*)&nb, &lb);
    CHECK("an automatic name: 0 and five hex digits", is_auto_name(&na, la));
    CHECK("the two names differ", memcmp(&na, &nb, 8) != 0);

    /* Passing credentials names a socket at connect and at send. */
    int on = 1;
    int c = socket(AF_UNIX, SOCK_DGRAM, 0);
    /* The option is what triggers the naming: a receiver of credentials must be able to learn an
       address for the sender. c is named by connect alone and d by its first send, and neither
       calls bind. */
    setsockopt(c, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    CHECK_INT("connect a credential-passing socket", connect(c, (struct sockaddr*)&na, la), 0);
    struct sockaddr_un nc;
    socklen_t lc = sizeof nc;
    getsockname(c, (struct sockaddr*)&nc, &lc);
    CHECK("connect gave it a name", is_auto_name(&nc, lc));

    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    setsockopt(d, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    CHECK_INT("sendto from an unnamed socket", sendto(d, "x", 1, 0, (struct sockaddr*)&na, la), 1);
    struct sockaddr_un from;
    socklen_t lf = sizeof from;
    char ch;
    CHECK_INT("recvfrom", recvfrom(a, &ch, 1, 0, (struct sockaddr*)&from, &lf), 1);
    CHECK("the sender got an automatic name", is_auto_name(&from, lf));

    int e = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_INT("sendto without credentials", sendto(e, "y", 1, 0, (struct sockaddr*)&na, la), 1);
    lf = sizeof from;
    /* The fill shows whether the kernel wrote an address. An unnamed sender leaves the buffer
       alone, so the family still reads 0x5555, the same in either byte order. */
    memset(&from, 0x55, sizeof from);
    CHECK_INT("recvfrom", recvfrom(a, &ch, 1, 0, (struct sockaddr*)&from, &lf), 1);
    CHECK_INT("an unnamed sender shows no name", from.sun_family, 0x5555);
    close(a), close(b), close(c), close(d), close(e);
}

static void pairs(void) {
    int sv[2];
    CHECK_INT("stream socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CHECK_INT("one way", write(sv[0], "abc", 3), 3);
    CHECK_INT("the other way", write(sv[1], "defg", 4), 4);
    char buf[8] = {0};
    CHECK_INT("read", read(sv[1], buf, sizeof buf), 3);
    CHECK_INT("read back", read(sv[0], buf, sizeof buf), 4);
    CHECK("data", memcmp(buf, "defg", 4) == 0);
    struct ucred cred;
    socklen_t cl = sizeof cred;
    CHECK_INT("SO_PEERCRED", getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &cred, &cl), 0);
    CHECK_INT("the peer is this process", cred.pid, getpid());
    close(sv[0]), close(sv[1]);

    CHECK_INT("datagram socketpair", socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    send(sv[0], "one", 3, 0);
    send(sv[0], "three", 5, 0);
    /* The buffer holds 8 bytes, just enough for both datagrams, so a result of 3 shows that they
       were not joined. */
    CHECK_INT("first datagram whole", recv(sv[1], buf, sizeof buf, 0), 3);
    CHECK_INT("second datagram whole", recv(sv[1], buf, sizeof buf, 0), 5);
    CHECK("a raw type becomes a datagram socket",
          socketpair(AF_UNIX, SOCK_RAW, 0, sv) == 0 && send(sv[0], "r", 1, 0) == 1);
    close(sv[0]), close(sv[1]);
    CHECK("another type: ESOCKTNOSUPPORT", fails_with(socket(AF_UNIX, SOCK_SEQPACKET, 0), ESOCKTNOSUPPORT));
    CHECK("another protocol: EPROTONOSUPPORT", fails_with(socket(AF_UNIX, SOCK_STREAM, 2), EPROTONOSUPPORT));
}

static void backlog(void) {
    int len;
    struct sockaddr_un a = abstract_addr("tavek-backlog", &len);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(srv, (struct sockaddr*)&a, len);
    /* The queue counts as full only when it holds more than the backlog, so 0 still admits one
       connection. c1 takes that place and is not accepted until later. */
    CHECK_INT("listen with backlog 0", listen(srv, 0), 0);
    int c1 = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_INT("one pending connection fits", connect(c1, (struct sockaddr*)&a, len), 0);
    int c2 = socket(AF_UNIX, SOCK_STREAM, 0);
    fcntl(c2, F_SETFL, O_NONBLOCK);
    CHECK("a full backlog: EAGAIN for a non-blocking connect", fails_with(connect(c2, (struct sockaddr*)&a, len), EAGAIN));
    pid_t pid = fork();
    if (pid == 0) {
        int c3 = socket(AF_UNIX, SOCK_STREAM, 0);
        int r = connect(c3, (struct sockaddr*)&a, len);
        _exit(r == 0 && write(c3, "3", 1) == 1 ? 0 : 1);
    }
    /* Gives the child time to get into connect. waitpid with WNOHANG then returns 0 as long as the
       child is still running, which here means blocked. */
    pause_ms(50);
    int waited = 0;
    CHECK_INT("the blocking connect is still waiting", waitpid(pid, &waited, WNOHANG), 0);
    int s1 = accept(srv, 0, 0);
    CHECK("accept makes room", s1 >= 0);
    CHECK_INT("the waiting connect completes", child_status(pid), 0);
    /* Connections come out in order: s1 belongs to c1, s2 to the child. The byte '3' confirms it
       and can be read although its writer has already exited. */
    int s2 = accept(srv, 0, 0);
    char ch = 0;
    CHECK("the second connection carries data", read(s2, &ch, 1) == 1 && ch == '3');
    fcntl(srv, F_SETFL, O_NONBLOCK);
    CHECK("accept on an empty queue: EAGAIN", fails_with(accept(srv, 0, 0), EAGAIN));

    /* Closing a listener resets what is still pending on it. */
    int c4 = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_INT("connect", connect(c4, (struct sockaddr*)&a, len), 0);
    close(srv);
    CHECK("a pending connection of a closed listener: ECONNRESET", fails_with(read(c4, &ch, 1), ECONNRESET));
    close(c1), close(c2), close(c4), close(s1), close(s2);
}

static void shutdown_and_close(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[0], "end", 3);
    CHECK_INT("shutdown for writing", shutdown(sv[0], SHUT_WR), 0);
    char buf[8];
    CHECK_INT("the peer reads what was sent", read(sv[1], buf, sizeof buf), 3);
    CHECK_INT("then end of file", read(sv[1], buf, sizeof buf), 0);
    signal(SIGPIPE, SIG_IGN);
    CHECK("writing after shutdown: EPIPE", fails_with(write(sv[0], "x", 1), EPIPE));
    CHECK_INT("the other way still works", write(sv[1], "ok", 2), 2);
    CHECK_INT("read it", read(sv[0], buf, sizeof buf), 2);
    /* A child inherits the signal action, so the default has to be back before the fork, or the
       writer would get EPIPE and exit instead of being killed. */
    signal(SIGPIPE, SIG_DFL);
    pid_t pid = fork();
    if (pid == 0) {
        write(sv[0], "x", 1);
        _exit(0);
    }
    int st = child_status(pid);
    CHECK("SIGPIPE ends a writer after shutdown", WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE);
    pid = fork();
    /* Run in a child because SIGPIPE is at its default again: if the flag had no effect, the
       signal would end the child and not the whole test, and the raw status would not be 0. */
    if (pid == 0) _exit(send(sv[0], "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE ? 0 : 1);
    CHECK_INT("MSG_NOSIGNAL: EPIPE without the signal", child_status(pid), 0);
    close(sv[0]), close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    CHECK_INT("shutdown for reading", shutdown(sv[0], SHUT_RD), 0);
    CHECK_INT("a read shut down gives end of file", read(sv[0], buf, sizeof buf), 0);
    signal(SIGPIPE, SIG_IGN);
    CHECK("the peer's write: EPIPE", fails_with(write(sv[1], "x", 1), EPIPE));
    signal(SIGPIPE, SIG_DFL);
    close(sv[0]), close(sv[1]);

    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid = fork();
    if (pid == 0) {
        /* The child must drop its own copy of sv[0], or that end would stay open through the
           reader itself and end of file would never come. */
        close(sv[0]);
        _exit(read(sv[1], buf, sizeof buf) == 0 ? 0 : 1);
    }
    close(sv[1]);
    pause_ms(30);
    close(sv[0]);
    CHECK_INT("closing one end wakes a blocked reader with end of file", child_status(pid), 0);
}

/* A receiver shut for reading takes nothing more: a connect or a send waiting on its full
   queue is woken and refused, and a later connect does not wait for room that never comes. */
static int refused_in_time(pid_t pid) {
    int st = -1;
    /* waitpid stores a status only when the child has ended, so st stays -1 while it runs. After
       20 rounds of 10 ms, about 200 ms, a child still blocked is killed and reaped, so a missed
       wake-up fails the check and does not hang the test. */
    for (int i = 0; i < 20 && waitpid(pid, &st, WNOHANG) == 0; i++) pause_ms(10);
    if (st == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return 0;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

static void shut_receivers(void) {
    int len;
    struct sockaddr_un a = abstract_addr("tavek-shut-listener", &len);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(srv, (struct sockaddr*)&a, len);
    listen(srv, 0);
    int c1 = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_INT("fill the backlog", connect(c1, (struct sockaddr*)&a, len), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int c2 = socket(AF_UNIX, SOCK_STREAM, 0);
        _exit(fails_with(connect(c2, (struct sockaddr*)&a, len), ECONNREFUSED) ? 0 : 1);
    }
    pause_ms(30);
    shutdown(srv, SHUT_RD);
    CHECK("a connect waiting on the full backlog is refused when the listener shuts reading",
          refused_in_time(pid));
    int c3 = socket(AF_UNIX, SOCK_STREAM, 0);
    /* c1 was never accepted, so the backlog is still full. The shutdown has to be noticed before
       connect waits for room, or this blocking call would not return. */
    CHECK("a later blocking connect is refused at once",
          fails_with(connect(c3, (struct sockaddr*)&a, len), ECONNREFUSED));
    close(c3), close(c1), close(srv);

    struct sockaddr_un d = abstract_addr("tavek-shut-dgram", &len);
    int rcv = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(rcv, (struct sockaddr*)&d, len);
    int snd = socket(AF_UNIX, SOCK_DGRAM, 0);
    int sent = 0;
    while (sent < 50 && sendto(snd, "q", 1, MSG_DONTWAIT, (struct sockaddr*)&d, len) == 1) sent++;
    /* errno is that of the send that ended the loop. The cap of 50 stops the loop if the queue
       never fills. */
    CHECK("fill the datagram queue", errno == EAGAIN);
    pid = fork();
    if (pid == 0) {
        /* Ignored so that a SIGPIPE could not end the child before it reports the error it got. */
        signal(SIGPIPE, SIG_IGN);
        _exit(fails_with(sendto(snd, "w", 1, 0, (struct sockaddr*)&d, len), EPIPE) ? 0 : 1);
    }
    pause_ms(30);
    shutdown(rcv, SHUT_RD);
    CHECK("a sender waiting on the full queue gets EPIPE when the receiver shuts reading",
          refused_in_time(pid));
    close(snd), close(rcv);
}

static void datagram_queue_limit(void) {
    const char* qlen_file = "/proc/sys/net/unix/max_dgram_qlen";
    char text[16] = {0};
    int fd = open(qlen_file, O_RDONLY);
    CHECK("net.unix max_dgram_qlen", fd >= 0 && read(fd, text, sizeof text - 1) > 0);
    close(fd);
    CHECK_INT("defaults to 10", atoi(text), 10);
    /* The limit is lowered before the queue is filled below. The result 2 is the digit and its
       newline. */
    CHECK_INT("is writable", write_text(qlen_file, "3\n"), 2);
    CHECK("net.core stays beside it", access("/proc/sys/net/core/rmem_max", R_OK) == 0);

    int len;
    struct sockaddr_un a = abstract_addr("tavek-qlen", &len);
    int rcv = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(rcv, (struct sockaddr*)&a, len);
    int snd = socket(AF_UNIX, SOCK_DGRAM, 0);
    int sent = 0;
    while (sent < 50 && sendto(snd, "q", 1, MSG_DONTWAIT, (struct sockaddr*)&a, len) == 1) sent++;
    CHECK("then EAGAIN", errno == EAGAIN);
    /* As with the backlog, a queue is full only once it holds more than its limit: the fourth
       datagram finds 3 waiting and still gets in, the fifth does not. */
    CHECK_INT("a queue of 3 takes 4 datagrams", sent, 4);
    pid_t pid = fork();
    if (pid == 0) _exit(sendto(snd, "w", 1, 0, (struct sockaddr*)&a, len) == 1 ? 0 : 1);
    pause_ms(30);
    int st;
    CHECK_INT("a blocking sender waits", waitpid(pid, &st, WNOHANG), 0);
    char ch;
    recv(rcv, &ch, 1, 0);
    CHECK_INT("and goes on once a datagram is read", child_status(pid), 0);

    /* A receiver connected back to the sender takes more. */
    struct sockaddr_un fam = {AF_UNIX};
    /* The sender has no name yet, and the receiver can only connect to a named socket. Once they
       are connected to each other, the limit no longer applies between them: 12 more go in on top
       of the 4 already waiting. */
    bind(snd, (struct sockaddr*)&fam, 2);
    struct sockaddr_un sn;
    socklen_t sl = sizeof sn;
    getsockname(snd, (struct sockaddr*)&sn, &sl);
    CHECK_INT("connect the receiver to the sender", connect(rcv, (struct sockaddr*)&sn, sl), 0);
    int more = 0;
    while (more < 12 && sendto(snd, "q", 1, MSG_DONTWAIT, (struct sockaddr*)&a, len) == 1) more++;
    CHECK_INT("past the limit for its own peer", more, 12);
    /* The setting belongs to the system and would outlast this test, so the default found above is
       put back. */
    write_text(qlen_file, "10\n");

    /* A peer that went away: the connected sender hears of it once. */
    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    close(sv[1]);
    /* The first failure also breaks the connection, which is why the same send then reports
       ENOTCONN. */
    CHECK("sending to a closed peer: ECONNREFUSED", fails_with(send(sv[0], "z", 1, 0), ECONNREFUSED));
    CHECK("then not connected", fails_with(send(sv[0], "z", 1, 0), ENOTCONN));
    close(sv[0]);
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    /* rcv must still be connected to snd here. Its queue is over the limit and this send may
       block, so the permission check has to come before the wait for room. */
    CHECK("a receiver connected elsewhere: EPERM",
          fails_with(sendto(other, "p", 1, 0, (struct sockaddr*)&a, len), EPERM));
    close(other), close(rcv), close(snd);
}

static void receive_flags_and_ioctls(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    char buf[16] = {0};
    CHECK("MSG_DONTWAIT on nothing: EAGAIN", fails_with(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), EAGAIN));
    int n = -1;
    CHECK_INT("bytes waiting: none", ioctl(sv[1], UNIX_INQ, &n), 0);
    CHECK_INT("is 0", n, 0);
    write(sv[0], "hello", 5);
    write(sv[0], "world!", 6);
    /* The two writes lie in separate buffers and only the first is measured: 5, not 5 + 6 = 11. */
    CHECK_INT("ioctl of the first buffer", ioctl(sv[1], UNIX_INQ, &n), 0);
    CHECK_INT("its length", n, 5);
    CHECK_INT("bytes the peer has not read", ioctl(sv[0], UNIX_OUTQ, &n), 0);
    /* The charge covers the memory of the buffers, which is more than the 11 bytes of data. */
    CHECK("are charged to the sender", n > 11);
    CHECK_INT("MSG_PEEK", recv(sv[1], buf, sizeof buf, MSG_PEEK), 5);
    CHECK_INT("the peeked bytes stay", recv(sv[1], buf, 3, 0), 3);
    /* Unlike the peek, which stopped after the first buffer, a read goes on into the next: "lo" is
       left of "hello", and 2 + 6 gives 8 bytes. */
    CHECK_INT("a read joins one writer's buffers", recv(sv[1], buf, sizeof buf, 0), 8);
    CHECK("data", memcmp(buf, "loworld!", 8) == 0);
    CHECK("an ioctl fault: EFAULT", fails_with(ioctl(sv[1], UNIX_INQ, (void*)8), EFAULT));
    close(sv[0]), close(sv[1]);

    int len;
    struct sockaddr_un a = abstract_addr("tavek-listen-ioctl", &len);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(srv, (struct sockaddr*)&a, len);
    listen(srv, 1);
    CHECK("bytes waiting on a listener: EINVAL", fails_with(ioctl(srv, UNIX_INQ, &n), EINVAL));
    close(srv);

    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    send(sv[0], "0123456789", 10, 0);
    CHECK_INT("a datagram peeked", recv(sv[1], buf, sizeof buf, MSG_PEEK), 10);
    /* Only 4 of the 10 bytes fit. On a datagram socket the rest is thrown away with the message,
       so the next receive finds an empty queue, where a stream would return the remaining 6. */
    struct iovec iov = {buf, 4};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    CHECK_INT("a short read of a datagram", recvmsg(sv[1], &m, 0), 4);
    CHECK("sets MSG_TRUNC", m.msg_flags & MSG_TRUNC);
    CHECK("and loses the rest", fails_with(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), EAGAIN));
    close(sv[0]), close(sv[1]);
}

static short poll_events(int fd) {
    /* A timeout of 0 makes poll return the present state without waiting. POLLHUP is not asked for
       because poll reports it in any case. */
    struct pollfd p = {fd, POLLIN | POLLOUT, 0};
    return poll(&p, 1, 0) < 0 ? -1 : p.revents;
}

static void readiness(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    CHECK_INT("a fresh stream end: writable only", poll_events(sv[1]), POLLOUT);
    write(sv[0], "x", 1);
    CHECK_INT("with data: readable too", poll_events(sv[1]), POLLIN | POLLOUT);
    close(sv[0]);
    /* The byte written before is still unread, so the hang-up has to show alongside waiting data. */
    CHECK("the peer gone: hang-up", poll_events(sv[1]) & POLLHUP);
    close(sv[1]);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK("an unconnected stream socket: hang-up", poll_events(s) & POLLHUP);
    close(s);
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    CHECK_INT("a datagram end: writable only", poll_events(sv[1]), POLLOUT);
    send(sv[0], "d", 1, 0);
    CHECK_INT("with a datagram: readable too", poll_events(sv[1]), POLLIN | POLLOUT);
    close(sv[0]), close(sv[1]);
}

/* Data of different writers is never merged into one read. */
static void writers_are_not_merged(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    write(sv[0], "aaa", 3);
    pid_t pid = fork();
    if (pid == 0) _exit(write(sv[0], "bbb", 3) == 3 ? 0 : 1);
    /* Waiting for the child puts both writes in the queue before the first read. The buffer has
       room for all 6 bytes, so a result of 3 comes from the change of writer, although both
       processes wrote on the same socket. */
    child_status(pid);
    char buf[8];
    CHECK_INT("a read stops at another writer's data", read(sv[1], buf, sizeof buf), 3);
    CHECK_INT("which the next read returns", read(sv[1], buf, sizeof buf), 3);
    CHECK("bbb", memcmp(buf, "bbb", 3) == 0);
    close(sv[0]), close(sv[1]);
}

int main(void) {
    file_system_names();
    abstract_names();
    automatic_names();
    pairs();
    backlog();
    shutdown_and_close();
    shut_receivers();
    datagram_queue_limit();
    receive_flags_and_ioctls();
    writers_are_not_merged();
    readiness();
    return tt_done();
}
