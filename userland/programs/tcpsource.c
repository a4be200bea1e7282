/* tcpsource HOST PORT [-n BYTES] [-w SIZE] [-v COUNT] [-f FILE [-s]] [-m] [-d] [-c] [-k]
   Connects and sends: BYTES of a pattern (byte i is i mod 251), or FILE; in writes of SIZE
   bytes (default 4096), or writev calls of COUNT vectors of SIZE bytes each; -s sends FILE
   with sendfile; -m writes with MSG_MORE, -d sets no delay, -c corks until the end; -k keeps
   the connection open after the last write until the peer closes. Prints "sent N". */
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <tcp_tool.h>
#include <unistd.h>

#define MAX_WRITE 65536
#define MAX_VECTORS 1024

static unsigned char chunk[MAX_WRITE];
static struct iovec vectors[MAX_VECTORS];

static int usage(void) {
    fprintf(stderr, "usage: tcpsource HOST PORT [-n BYTES] [-w SIZE] [-v COUNT] [-f FILE [-s]] [-m] [-d] [-c] [-k]\n");
    return 2;
}

static int set_flag(int fd, int name) {
    int on = 1;
    return setsockopt(fd, SOL_TCP, name, &on, sizeof on);
}

/* The next piece of the stream: from the file, or the pattern at this position. */
static long next_piece(int file, long at, long size) {
    if (file >= 0) return read(file, chunk, (size_t)size);
    for (long i = 0; i < size; i++) chunk[i] = (unsigned char)((at + i) % 251);
    return size;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    long total = -1, size = 4096, count = 0;
    const char* path = 0;
    int use_sendfile = 0, more = 0, nodelay = 0, cork = 0, keep = 0;
    for (int i = 3; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : 0;
        if (!strcmp(a, "-n") && v) total = tcp_tool_count(argv[++i]);
        else if (!strcmp(a, "-w") && v) size = tcp_tool_count(argv[++i]);
        else if (!strcmp(a, "-v") && v) count = tcp_tool_count(argv[++i]);
        else if (!strcmp(a, "-f") && v) path = argv[++i];
        else if (!strcmp(a, "-s")) use_sendfile = 1;
        else if (!strcmp(a, "-m")) more = 1;
        else if (!strcmp(a, "-d")) nodelay = 1;
        else if (!strcmp(a, "-c")) cork = 1;
        else if (!strcmp(a, "-k")) keep = 1;
        else return usage();
    }
    if (size < 1 || size > MAX_WRITE || count < 0 || count > MAX_VECTORS) return usage();
    if (count && size * count > MAX_WRITE) size = MAX_WRITE / count;
    if (size < 1 || (!path && total < 0) || (use_sendfile && !path)) return usage();
    int file = -1;
    if (path && (file = open(path, O_RDONLY)) < 0) {
        fprintf(stderr, "tcpsource: %s: %s\n", path, strerror(errno));
        return 1;
    }
    int fd = tcp_tool_connect("tcpsource", argv[1], argv[2]);
    if (fd < 0) return 1;
    if ((nodelay && set_flag(fd, TCP_NODELAY) < 0) || (cork && set_flag(fd, TCP_CORK) < 0)) {
        fprintf(stderr, "tcpsource: setsockopt: %s\n", strerror(errno));
        return 1;
    }
    long sent = 0;
    for (;;) {
        long want = count ? size * count : size;
        if (total >= 0 && total - sent < want) want = total - sent;
        if (want <= 0) break;
        long n;
        if (use_sendfile) {
            n = sendfile(fd, file, 0, (size_t)want);
        } else {
            long got = next_piece(file, sent, want);
            if (got <= 0) break;
            if (count) {
                int used = 0;
                for (long at = 0; at < got; at += size) {
                    vectors[used].iov_base = chunk + at;
                    vectors[used++].iov_len = (size_t)(got - at < size ? got - at : size);
                }
                n = writev(fd, vectors, used);
            } else {
                n = send(fd, chunk, (size_t)got, more ? MSG_MORE : 0);
            }
            if (n >= 0 && n < got) {
                fprintf(stderr, "tcpsource: short write %ld of %ld\n", n, got);
                sent += n;
                break;
            }
        }
        if (n < 0) {
            fprintf(stderr, "tcpsource: after %ld bytes: %s\n", sent, strerror(errno));
            return 1;
        }
        if (n == 0) break;
        sent += n;
    }
    if (cork) {
        int off = 0;
        setsockopt(fd, SOL_TCP, TCP_CORK, &off, sizeof off);
    }
    shutdown(fd, SHUT_WR);
    if (keep)
        while (recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    printf("sent %ld\n", sent);
    close(fd);
    return 0;
}
