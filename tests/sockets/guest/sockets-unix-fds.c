/* Control messages over Unix-domain sockets: passing descriptors (pipes, files, sockets, up to
   255), credentials checked against the sender, bad control buffers, and the collector that
   frees sockets reachable only through queued messages. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Sends open files and credentials through sendmsg over AF_UNIX sockets and checks what reaches
   the other end and what becomes of it. Outgoing control data goes through send_raw, built by
   rights_messages or by hand for credentials and failing cases; recv_fds and recv_creds unpack it.
   Messages carry one byte of data, so a receive that does not return 1 counts as failed. Leaks are
   seen from outside: pipe_at_eof shows whether a passed pipe writer is still held somewhere, and
   the line count of /proc/net/unix shows whether a socket is. Both readings need the test's own
   copies closed first. */
#define MAX_PASS 256

/* The call under test is an argument, so it has run just before errno is read. The result is
   tested first because a successful call may leave an older errno in place. */
static int fails_with(int result, int err) { return result == -1 && errno == err; }

/* A control buffer with room for MAX_PASS descriptors, aligned for its headers. */
union control {
    struct cmsghdr align;
    /* Room for one message of 256 descriptors, the count that must be refused, followed by one set
       of credentials. The cmsghdr member only gives the bytes a header's alignment. */
    char bytes[CMSG_SPACE(sizeof(int) * MAX_PASS) + CMSG_SPACE(sizeof(struct ucred))];
};

static int send_raw(int sock, const void* control, int len);
static int rights_messages(char* buf, int messages, int per, const int* fds);

static int send_fds(int sock, const int* fds, int n) {
    union control c;
    return send_raw(sock, c.bytes, rights_messages(c.bytes, 1, n, fds));
}

/* Receives one byte and up to max descriptors into a control buffer of `room` bytes; the
   descriptors' count, or -1. */
static int recv_fds(int sock, int* fds, int max, int room, int flags, int* msg_flags) {
    union control c;
    char byte;
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    /* A room of 0 also passes a null pointer, as a receiver without control data does.
       CMSG_FIRSTHDR then finds no header and the count stays 0. */
    m.msg_control = room ? c.bytes : 0;
    m.msg_controllen = room;
    if (recvmsg(sock, &m, flags) != 1) return -1;
    if (msg_flags) *msg_flags = m.msg_flags;
    int n = 0;
    for (struct cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        /* The count comes from the header's own length: with 12-byte headers a cmsg_len of 20
           gives (20 - 12) / 4 = 2 descriptors. */
        int k = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        /* memcpy avoids relying on CMSG_DATA being aligned for int. Descriptors past max would be
           open but unreported, so callers pass arrays of MAX_PASS and can close what they get. */
        for (int i = 0; i < k && n < max; i++) memcpy(&fds[n++], CMSG_DATA(h) + i * sizeof(int), sizeof(int));
    }
    return n;
}

/* Sends a raw control buffer with one byte of data. */
static int send_raw(int sock, const void* control, int len) {
    char byte = 'R';
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = (void*)control;
    m.msg_controllen = len;
    return sendmsg(sock, &m, 0);
}

/* Fills buf with `messages` descriptor messages of `per` descriptors each; their total size. */
static int rights_messages(char* buf, int messages, int per, const int* fds) {
    /* CMSG_SPACE includes the padding up to the next aligned header, while cmsg_len below leaves
       it out. With 12-byte headers, 2 messages of 100 descriptors take 2 * 412 = 824 bytes; buf
       must hold messages * size. */
    int size = CMSG_SPACE(sizeof(int) * per);
    memset(buf, 0, messages * size);
    for (int k = 0; k < messages; k++) {
        struct cmsghdr* h = (struct cmsghdr*)(buf + k * size);
        h->cmsg_len = CMSG_LEN(sizeof(int) * per);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(h), fds, sizeof(int) * per);
    }
    return messages * size;
}

/* 1 when the pipe's reader sees end of file: every writer, passed ones too, is gone. */
static int pipe_at_eof(int reader) {
    int fl = fcntl(reader, F_GETFL);
    /* Without O_NONBLOCK, a writer still held somewhere would make the read block for good; with
       it that case gives -1, and 0 comes back only when no writer is left. The pipe must be empty,
       since a waiting byte would be read and counted as not at the end. */
    fcntl(reader, F_SETFL, fl | O_NONBLOCK);
    char ch;
    int r = read(reader, &ch, 1);
    fcntl(reader, F_SETFL, fl);
    return r == 0;
}

static void pipes_and_files(void) {
    int sv[2], p[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pipe(p);
    CHECK_INT("pass a pipe's reader", send_fds(sv[0], &p[0], 1), 1);
    int got[MAX_PASS];
    CHECK_INT("receive one descriptor", recv_fds(sv[1], got, MAX_PASS, 64, 0, 0), 1);
    CHECK("a new descriptor", got[0] != p[0]);
    write(p[1], "through", 7);
    char buf[16] = {0};
    CHECK_INT("the passed reader reads the pipe", read(got[0], buf, sizeof buf), 7);
    CHECK_STR("data", buf, "through");
    close(got[0]);

    int fd = open("/tmp/passed-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
    write(fd, "file-data", 9);
    /* The offset belongs to the open file, not to the descriptor number, so it travels along:
       after offset 5 of the 9 bytes, the 4 bytes "data" are left. */
    lseek(fd, 5, SEEK_SET);
    CHECK_INT("pass a file", send_fds(sv[0], &fd, 1), 1);
    close(fd);
    CHECK_INT("receive it", recv_fds(sv[1], got, MAX_PASS, 64, 0, 0), 1);
    /* Without this the 4 new bytes would overwrite only the start of "through", and the string
       check would see "dataugh". */
    memset(buf, 0, sizeof buf);
    CHECK_INT("it keeps its position", read(got[0], buf, sizeof buf), 4);
    CHECK_STR("data", buf, "data");
    close(got[0]);
    unlink("/tmp/passed-file");

    /* The socket's own descriptor: what is written on the copy arrives at the other end. */
    CHECK_INT("pass a socket's own descriptor", send_fds(sv[0], &sv[0], 1), 1);
    CHECK_INT("receive it", recv_fds(sv[1], got, MAX_PASS, 64, 0, 0), 1);
    CHECK_INT("write through the copy", write(got[0], "self", 4), 4);
    CHECK_INT("arrives at the peer", read(sv[1], buf, sizeof buf), 4);
    close(got[0]);

    /* A peek passes copies; the read then passes them again. */
    send_fds(sv[0], &p[0], 1);
    int peeked[MAX_PASS];
    CHECK_INT("MSG_PEEK passes the descriptor", recv_fds(sv[1], peeked, MAX_PASS, 64, MSG_PEEK, 0), 1);
    CHECK_INT("the read passes it again", recv_fds(sv[1], got, MAX_PASS, 64, 0, 0), 1);
    /* Both copies are open at this point, so they cannot share a number if the peek really
       installed one of its own. */
    CHECK("as another descriptor", peeked[0] != got[0]);
    close(peeked[0]), close(got[0]);

    /* The datagram road. */
    int dv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, dv);
    CHECK_INT("pass over a datagram pair", send_fds(dv[0], &p[1], 1), 1);
    CHECK_INT("receive it", recv_fds(dv[1], got, MAX_PASS, 64, 0, 0), 1);
    write(got[0], "dg", 2);
    CHECK_INT("the passed writer writes the pipe", read(p[0], buf, sizeof buf), 2);
    close(got[0]), close(dv[0]), close(dv[1]);
    close(p[0]), close(p[1]), close(sv[0]), close(sv[1]);
}

static void many_descriptors(void) {
    int sv[2], p[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    pipe(p);
    int fds[MAX_PASS];
    for (int i = 0; i < MAX_PASS; i++) fds[i] = p[1];
    static const int counts[] = {253, 255};
    for (unsigned c = 0; c < 2; c++) {
        int n = counts[c];
        char name[64];
        snprintf(name, sizeof name, "pass %d descriptors", n);
        CHECK_INT(name, send_fds(sv[0], fds, n), 1);
        int got[MAX_PASS];
        snprintf(name, sizeof name, "receive %d descriptors", n);
        CHECK_INT(name, recv_fds(sv[1], got, MAX_PASS, sizeof(union control), 0, 0), n);
        int ok = 1;
        for (int i = 0; i < n; i++) {
            struct stat st;
            if (fstat(got[i], &st) || !S_ISFIFO(st.st_mode)) ok = 0;
            /* These copies are writers of the pipe: one left open would spoil the end-of-file
               check below, and the next round needs the table slots. */
            close(got[i]);
        }
        snprintf(name, sizeof name, "all %d are the pipe", n);
        CHECK(name, ok);
    }
    CHECK("256 descriptors: EINVAL", fails_with(send_fds(sv[0], fds, 256), EINVAL));

    /* Two messages of 200: too many together; the first 200 are given back. */
    union control c;
    int size = rights_messages(c.bytes, 2, 100, fds);
    CHECK_INT("two messages of 100 pass", send_raw(sv[0], c.bytes, size), 1);
    int got[MAX_PASS];
    CHECK_INT("as 200 descriptors", recv_fds(sv[1], got, MAX_PASS, sizeof c, 0, 0), 200);
    for (int i = 0; i < 200; i++) close(got[i]);
    /* Two messages of 200 take 2 * 812 = 1624 bytes with 12-byte headers, more than the union
       holds, hence the heap buffer. */
    char* big = malloc(2 * CMSG_SPACE(sizeof(int) * 200));
    size = rights_messages(big, 2, 200, fds);
    CHECK("two messages of 200: EINVAL", fails_with(send_raw(sv[0], big, size), EINVAL));
    free(big);
    /* This was the last writer the process owns. A reference kept by one of the refused sends
       would now show as a pipe not at its end. */
    close(p[1]);
    CHECK("and every file taken was given back", pipe_at_eof(p[0]));
    close(p[0]), close(sv[0]), close(sv[1]);
}

static void truncated_control(void) {
    int sv[2], p[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pipe(p);
    int three[3] = {p[1], p[1], p[1]};
    send_fds(sv[0], three, 3);
    int got[MAX_PASS], flags = 0;
    /* After a 12-byte header, 20 bytes leave 8, which is two descriptors of 4 bytes. The third
       must be dropped, not installed unseen. */
    CHECK_INT("20 bytes of control take two of three", recv_fds(sv[1], got, MAX_PASS, 20, 0, &flags), 2);
    CHECK("MSG_CTRUNC", flags & MSG_CTRUNC);
    close(got[0]), close(got[1]);
    send_fds(sv[0], three, 3);
    flags = 0;
    CHECK_INT("no control buffer takes none", recv_fds(sv[1], got, MAX_PASS, 0, 0, &flags), 0);
    CHECK("MSG_CTRUNC", flags & MSG_CTRUNC);

    /* A descriptor table that fills half way: the ones installed are still reported. */
    send_fds(sv[0], three, 3);
    pid_t pid = fork();
    if (pid == 0) {
        int last = -1, fd;
        while ((fd = dup(0)) >= 0) last = fd;
        /* dup takes the lowest free number until the table is full, so last is the highest slot.
           Closing it and the one below leaves places for two of the three descriptors. */
        close(last), close(last - 1);
        int mine[MAX_PASS], fl = 0;
        /* The buffer has room for far more than three, so only the full table can cut the message
           short. Exit codes 1, 2 and 3 tell a wrong count, a missing flag and a wrong file apart. */
        int n = recv_fds(sv[1], mine, MAX_PASS, sizeof(union control), 0, &fl);
        if (n != 2) _exit(1);
        if (!(fl & MSG_CTRUNC)) _exit(2);
        struct stat st;
        if (fstat(mine[0], &st) || !S_ISFIFO(st.st_mode) || fstat(mine[1], &st) || !S_ISFIFO(st.st_mode)) _exit(3);
        _exit(0);
    }
    int st = -1;
    /* The child holds its own copies of p[1] until it exits, so the wait has to come before the
       end-of-file check. */
    waitpid(pid, &st, 0);
    CHECK_INT("a table that fills half way: the installed descriptors are reported", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    close(p[1]);
    CHECK("the descriptors that did not fit were released", pipe_at_eof(p[0]));
    close(p[0]), close(sv[0]), close(sv[1]);
}

static void bad_control_buffers(void) {
    int sv[2], p[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    pipe(p);
    struct {
        struct cmsghdr h;
        int fd[2];
    } c;
    /* The send must fail with the given errno or deliver its data byte. In the case with 999, p[1]
       is valid and comes before the entry that fails, so a reference already taken on it has to be
       given back; the end-of-file check after the loop depends on that. */
    struct {
        const char* name;
        unsigned len;
        int level, type, fd0, fd1;
        int controllen;
        int err; /* 0: the send goes through */
    } cases[] = {
        {"a length shorter than the header", 8, SOL_SOCKET, SCM_RIGHTS, p[1], 0, sizeof c, EINVAL},
        {"a length past the buffer", sizeof c + 4, SOL_SOCKET, SCM_RIGHTS, p[1], 0, sizeof c, EINVAL},
        {"a huge length", 0x7ffffff0, SOL_SOCKET, SCM_RIGHTS, p[1], 0, sizeof c, EINVAL},
        {"a descriptor that is not open", CMSG_LEN(8), SOL_SOCKET, SCM_RIGHTS, p[1], 999, sizeof c, EBADF},
        {"a negative descriptor", CMSG_LEN(4), SOL_SOCKET, SCM_RIGHTS, -1, 0, sizeof c, EBADF},
        {"an unknown level-1 type", CMSG_LEN(4), SOL_SOCKET, 3, 0, 0, sizeof c, EINVAL},
        {"credentials of the wrong length", CMSG_LEN(8), SOL_SOCKET, SCM_CREDENTIALS, 0, 0, sizeof c, EINVAL},
        {"another level is skipped", CMSG_LEN(4), 41, 99, 0, 0, sizeof c, 0},
        {"a buffer shorter than a header is ignored", 8, SOL_SOCKET, SCM_RIGHTS, p[1], 0, 8, 0},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        memset(&c, 0, sizeof c);
        c.h.cmsg_len = cases[i].len;
        c.h.cmsg_level = cases[i].level;
        c.h.cmsg_type = cases[i].type;
        c.fd[0] = cases[i].fd0;
        c.fd[1] = cases[i].fd1;
        int r = send_raw(sv[0], &c, cases[i].controllen);
        if (cases[i].err)
            CHECK(cases[i].name, fails_with(r, cases[i].err));
        else
            CHECK(cases[i].name, r == 1);
    }
    char drain[4];
    while (recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    /* 16 bytes can hold a header, so the buffer is not ignored for its length as in the 8-byte
       case above, and the kernel has to read through the pointer. */
    CHECK("a control pointer that faults: EFAULT", fails_with(send_raw(sv[0], (void*)8, 16), EFAULT));
    close(p[1]);
    CHECK("the file taken before a bad descriptor was released", pipe_at_eof(p[0]));
    close(p[0]), close(sv[0]), close(sv[1]);
}

static int send_creds(int sock, pid_t pid, uid_t uid, gid_t gid) {
    struct {
        struct cmsghdr h;
        struct ucred cred;
    } c;
    memset(&c, 0, sizeof c);
    c.h.cmsg_len = CMSG_LEN(sizeof(struct ucred));
    c.h.cmsg_level = SOL_SOCKET;
    c.h.cmsg_type = SCM_CREDENTIALS;
    c.cred.pid = pid;
    c.cred.uid = uid;
    c.cred.gid = gid;
    return send_raw(sock, &c, sizeof c);
}

/* The credentials that arrive with one message, pid -1 when there are none. */
static struct ucred recv_creds(int sock) {
    union control c;
    char byte;
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = c.bytes;
    m.msg_controllen = sizeof c;
    /* No process has pid -1, so missing credentials differ from real ones. A failed receive
       returns the same value. */
    struct ucred cred = {-1, 0, 0};
    if (recvmsg(sock, &m, 0) != 1) return cred;
    for (struct cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS &&
            h->cmsg_len == CMSG_LEN(sizeof cred))
            memcpy(&cred, CMSG_DATA(h), sizeof cred);
    return cred;
}

static void credentials(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int on = 1;
    setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    send(sv[0], "x", 1, 0);
    struct ucred c = recv_creds(sv[1]);
    CHECK_INT("without a message the sender's pid arrives", c.pid, getpid());
    CHECK_INT("and its uid", c.uid, getuid());
    CHECK_INT("own credentials are accepted", send_creds(sv[0], getpid(), getuid(), getgid()), 1);
    CHECK_INT("and arrive", recv_creds(sv[1]).pid, getpid());
    CHECK_INT("a privileged sender may name another pid", send_creds(sv[0], 1, 0, 0), 1);
    CHECK_INT("which arrives", recv_creds(sv[1]).pid, 1);

    pid_t pid = fork();
    if (pid == 0) {
        /* The group goes first: after setuid(1000) the process may no longer change it. */
        if (setgid(100) || setuid(1000)) _exit(10);
        if (send_creds(sv[0], getpid(), 1000, 100) != 1) _exit(11);
        /* Each of the three forged sends changes one field and keeps the other two true, so EPERM
           can be laid to that field. They queue nothing, which leaves one message for the parent
           to read. */
        if (!fails_with(send_creds(sv[0], 1, 1000, 100), EPERM)) _exit(12);
        if (!fails_with(send_creds(sv[0], getpid(), 0, 100), EPERM)) _exit(13);
        if (!fails_with(send_creds(sv[0], getpid(), 1000, 0), EPERM)) _exit(14);
        _exit(0);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    CHECK_INT("an unprivileged sender may not forge pid, uid or gid", WEXITSTATUS(st), 0);
    c = recv_creds(sv[1]);
    CHECK_INT("its own credentials arrive", c.uid, 1000);
    CHECK_INT("and its gid", c.gid, 100);
    close(sv[0]), close(sv[1]);
}

/* Sockets listed in /proc/net/unix. */
static int unix_in_use(void) {
    int fd = open("/proc/net/unix", O_RDONLY);
    if (fd < 0) return -1;
    char buf[512];
    /* Starting at -1 cancels the header line: a header and 3 sockets give 4 newlines and a count
       of 3. Counting newlines also works when a read ends in the middle of a line. */
    int n = -1, got; /* the header */
    while ((got = read(fd, buf, sizeof buf)) > 0)
        for (int i = 0; i < got; i++) n += buf[i] == '\n';
    close(fd);
    return n;
}

/* Any release of a Unix-domain socket runs the collector while files are in flight. */
static void collect(void) { close(socket(AF_UNIX, SOCK_DGRAM, 0)); }

static void collector(void) {
    int start = unix_in_use();
    CHECK("/proc/net/unix is readable", start >= 0);

    int self = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un fam = {AF_UNIX};
    /* A length of 2 is the family alone and asks for an automatic name. The socket needs a name to
       connect to itself; once connected, what it sends lands in its own queue. */
    bind(self, (struct sockaddr*)&fam, 2);
    struct sockaddr_un name;
    socklen_t nl = sizeof name;
    getsockname(self, (struct sockaddr*)&name, &nl);
    connect(self, (struct sockaddr*)&name, nl);
    CHECK_INT("a socket sends its own file to itself", send_fds(self, &self, 1), 1);
    /* From here the only reference to the socket is the message in its own queue, a cycle that
       reference counts alone never bring to zero. */
    close(self);
    CHECK_INT("it outlives its descriptor", unix_in_use(), start + 1);
    collect();
    CHECK_INT("the collector frees it", unix_in_use(), start);

    int a[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, a);
    /* What is sent on one end is queued on the other, so after the closes the queue of a[1] holds
       a[0] and the queue of a[0] holds a[1]. */
    send_fds(a[0], &a[0], 1);
    send_fds(a[1], &a[1], 1);
    close(a[0]), close(a[1]);
    collect();
    CHECK_INT("two sockets holding each other are freed", unix_in_use(), start);

    int held[2], rider[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, held);
    socketpair(AF_UNIX, SOCK_STREAM, 0, rider);
    /* The opposite case: rider[0] loses its descriptor but sits in the queue of held[1], which is
       open, so the collector must find it in use and leave it alone. */
    send_fds(held[0], &rider[0], 1);
    close(rider[0]);
    collect();
    int got[MAX_PASS];
    CHECK_INT("a file in flight to an open socket is kept", recv_fds(held[1], got, MAX_PASS, 64, 0, 0), 1);
    char buf[4];
    CHECK_INT("and still works", write(got[0], "kept", 4), 4);
    CHECK_INT("read at its peer", read(rider[1], buf, 4), 4);
    close(got[0]), close(rider[1]), close(held[0]), close(held[1]);

    /* A listener's pending connection keeps what is queued on it. */
    int len = 2 + 1 + 9;
    struct sockaddr_un la = {AF_UNIX};
    memcpy(la.sun_path + 1, "gc-listen", 9);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(srv, (struct sockaddr*)&la, len);
    listen(srv, 2);
    int cl = socket(AF_UNIX, SOCK_STREAM, 0);
    connect(cl, (struct sockaddr*)&la, len);
    socketpair(AF_UNIX, SOCK_STREAM, 0, rider);
    /* Sent before accept, so the rider hangs on a connection that has no descriptor yet and is
       reached only through the listener's queue. */
    send_fds(cl, &rider[0], 1);
    close(rider[0]);
    collect();
    int conn = accept(srv, 0, 0);
    CHECK_INT("a pending connection's queued socket survives", recv_fds(conn, got, MAX_PASS, 64, 0, 0), 1);
    CHECK_INT("and still works", write(got[0], "kept", 4), 4);
    CHECK_INT("read at its peer", read(rider[1], buf, 4), 4);
    close(got[0]), close(rider[1]), close(conn), close(cl), close(srv);

    int p[2];

    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        int s[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, s);
        send_fds(s[0], &s[0], 1);
        send_fds(s[1], &s[1], 1);
        send_fds(s[0], &p[1], 1);
        _exit(0);
    }
    /* The parent's own writer must be closed, the child gone and the collector run before end of
       file can prove that the copy in flight was released. */
    close(p[1]);
    waitpid(pid, 0, 0);
    collect();
    CHECK_INT("a process that exits with descriptors in flight leaks no socket", unix_in_use(), start);
    CHECK("nor the pipe it passed", pipe_at_eof(p[0]));
    close(p[0]);
}

/* Each socket of a long chain sits in the queue of the one before: closing the first releases
   them all, one after another. */
static void long_chain(void) {
    int start = unix_in_use();
    int first[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, first);
    int back = first[1];
    /* The queue of first[0] holds the first next[0], whose queue holds the second, and so on. A
       sending end can be closed right after its send because the message already lies in the
       peer's queue, so few descriptors are open at a time. */
    for (int i = 0; i < 400; i++) {
        int next[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, next)) break;
        send_fds(back, &next[0], 1); /* into the queue of the previous pair's first socket */
        close(next[0]);
        close(back);
        back = next[1];
    }
    close(back);
    /* 401 is the 400 queued sockets plus first[0]; their sending ends are closed by now. */
    CHECK_INT("a chain of 400 sockets in flight is kept while its head is open", unix_in_use(), start + 401);
    /* Each release empties a queue that holds the next socket, so freeing by plain recursion would
       nest 400 levels deep. */
    close(first[0]);
    CHECK_INT("closing its head frees the whole chain", unix_in_use(), start);
}

int main(void) {
    pipes_and_files();
    many_descriptors();
    truncated_control();
    bad_control_buffers();
    credentials();
    collector();
    long_chain();
    return tt_done();
}
