/* The operations bench/sockets measures, repeated BENCH_N times (from the environment):
   BENCH_OP=stream or dgram (a one-byte ping-pong with a child over a Unix-domain socketpair,
   per round trip), mb (one MB streamed to a child over a Unix stream socket in 64 KB writes)
   or fd (one descriptor passed and received). Prints "bench: repeats N" last. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static char chunk[65536];

/* The parent sends a byte and waits for its echo, so one byte is in flight at a time and each
   round makes both processes run. */
static int ping_pong(int type, int n) {
    int sv[2];
    if (socketpair(AF_UNIX, type, 0, sv)) return 1;
    pid_t pid = fork();
    char c = 0;
    if (pid == 0) {
        close(sv[0]);
        while (read(sv[1], &c, 1) == 1 && c) write(sv[1], &c, 1);
        _exit(0);
    }
    close(sv[1]);
    c = 1;
    for (int i = 0; i < n; i++) {
        write(sv[0], &c, 1);
        read(sv[0], &c, 1);
    }
    /* A zero byte is the stop signal: the child's loop tests c after reading. Closing alone would
       not do for SOCK_DGRAM, where the peer's close gives no end of file. */
    c = 0;
    write(sv[0], &c, 1);
    close(sv[0]);
    waitpid(pid, 0, 0);
    return 0;
}

static int stream_mb(int n) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        /* With its own copy of sv[0] open, the child would never read end of file, and the
           parent's waitpid would hang. */
        close(sv[0]);
        while (read(sv[1], chunk, sizeof chunk) > 0) {
        }
        _exit(0);
    }
    close(sv[1]);
    /* 16 writes of 65536 bytes make one MB, so n = 3 gives 48 chunks. */
    for (int i = 0; i < n * 16; i++) {
        /* A stream write may take only part of the chunk; the rest goes out before the next one
           starts. */
        for (int done = 0; done < (int)sizeof chunk;) {
            int w = write(sv[0], chunk + done, sizeof chunk - done);
            if (w <= 0) return 1;
            done += w;
        }
    }
    close(sv[0]);
    /* Waiting here keeps the child's reading of the last queued bytes inside the measured run. */
    waitpid(pid, 0, 0);
    return 0;
}

/* One process does both ends: the datagram queues on sv[1] until recvmsg takes it, so no child is
   needed. */
static int pass_fds(int n) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv)) return 1;
    /* The union aligns the byte buffer for a cmsghdr. */
    union {
        struct cmsghdr h;
        char bytes[CMSG_SPACE(sizeof(int))];
    } c;
    char byte = 0;
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    for (int i = 0; i < n; i++) {
        /* recvmsg writes back into m, so each round builds it afresh. */
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = c.bytes;
        m.msg_controllen = sizeof c.bytes;
        struct cmsghdr* h = CMSG_FIRSTHDR(&m);
        h->cmsg_len = CMSG_LEN(sizeof(int));
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(h), &sv[0], sizeof(int));
        if (sendmsg(sv[0], &m, 0) != 1) return 1;
        m.msg_controllen = sizeof c.bytes;
        if (recvmsg(sv[1], &m, 0) != 1) return 1;
        int fd;
        memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
        /* Each pass installs a new descriptor for sv[0]; left open, they would reach the process's
           limit. */
        close(fd);
    }
    return 0;
}

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n_text = getenv("BENCH_N");
    int n = n_text ? atoi(n_text) : 0;
    if (!op || n < 0) {
        printf("bench: BENCH_OP and BENCH_N are needed\n");
        return 2;
    }
    int failed;
    if (!strcmp(op, "stream"))
        failed = ping_pong(SOCK_STREAM, n);
    else if (!strcmp(op, "dgram"))
        failed = ping_pong(SOCK_DGRAM, n);
    else if (!strcmp(op, "mb"))
        failed = stream_mb(n);
    else if (!strcmp(op, "fd"))
        failed = pass_fds(n);
    else {
        printf("bench: unknown operation %s\n", op);
        return 2;
    }
    if (failed) {
        printf("bench: %s failed\n", op);
        return 1;
    }
    printf("bench: repeats %d\n", n);
    tcdrain(1);
    return 0;
}
