/* tcpsink PORT [-o FILE] [-r SIZE] [-a] [-p]
   Accepts one connection and reads it to its end in reads of SIZE bytes (default 4096; -a with
   MSG_WAITALL), writing what came to FILE; -p peeks once before each read and checks that the
   read returns the same bytes. Prints "received N". */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <tcp_tool.h>
#include <unistd.h>

#define MAX_READ 65536

static unsigned char buf[MAX_READ], peeked[MAX_READ];

static int usage(void) {
    fprintf(stderr, "usage: tcpsink PORT [-o FILE] [-r SIZE] [-a] [-p]\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* path = 0;
    long size = 4096;
    int waitall = 0, peek = 0;
    for (int i = 2; i < argc; i++) {
        const char* v = i + 1 < argc ? argv[i + 1] : 0;
        if (!strcmp(argv[i], "-o") && v) path = argv[++i];
        else if (!strcmp(argv[i], "-r") && v) size = tcp_tool_count(argv[++i]);
        else if (!strcmp(argv[i], "-a")) waitall = 1;
        else if (!strcmp(argv[i], "-p")) peek = 1;
        else return usage();
    }
    if (size < 1 || size > MAX_READ) return usage();
    int out = -1;
    if (path && (out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) {
        fprintf(stderr, "tcpsink: %s: %s\n", path, strerror(errno));
        return 1;
    }
    int listener = tcp_tool_listen("tcpsink", argv[1], 1);
    if (listener < 0) return 1;
    printf("listening\n");
    int fd = accept(listener, 0, 0);
    if (fd < 0) {
        fprintf(stderr, "tcpsink: accept: %s\n", strerror(errno));
        return 1;
    }
    long total = 0;
    for (;;) {
        long seen = 0;
        if (peek && (seen = recv(fd, peeked, (size_t)size, MSG_PEEK)) < 0) break;
        long n = recv(fd, buf, (size_t)size, waitall ? MSG_WAITALL : 0);
        if (n < 0) {
            fprintf(stderr, "tcpsink: after %ld bytes: %s\n", total, strerror(errno));
            return 1;
        }
        if (n == 0) break;
        if (peek && (seen > n || memcmp(peeked, buf, (size_t)seen))) {
            fprintf(stderr, "tcpsink: the peek at %ld differs from the read\n", total);
            return 1;
        }
        if (out >= 0 && write(out, buf, (size_t)n) != n) {
            fprintf(stderr, "tcpsink: write: %s\n", strerror(errno));
            return 1;
        }
        total += n;
    }
    printf("received %ld\n", total);
    close(fd);
    if (out >= 0) close(out);
    return 0;
}
