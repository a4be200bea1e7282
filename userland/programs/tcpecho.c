/* tcpecho PORT [-n CONNECTIONS]
   Echoes what each accepted connection sends until it closes, one connection after another
   (one by default). Prints "echoed N" for each. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <tcp_tool.h>
#include <unistd.h>

/* Serves connections strictly in sequence: a single listener, one open connection at a time and
   one static buffer, which the send loop empties before the next recv refills it. A further client
   is not accepted until the current one has ended. A failed accept or send ends the program with
   status 1, while a failed recv ends only its own connection. */
static unsigned char buf[16384];

int main(int argc, char** argv) {
    long connections = 1;
    if (argc == 4 && !strcmp(argv[2], "-n")) connections = tcp_tool_count(argv[3]);
    else if (argc != 2) connections = -1;
    if (connections < 1) {
        fprintf(stderr, "usage: tcpecho PORT [-n CONNECTIONS]\n");
        return 2;
    }
    int listener = tcp_tool_listen("tcpecho", argv[1], 4);
    if (listener < 0) return 1;
    printf("listening\n");
    for (long c = 0; c < connections; c++) {
        int fd = accept(listener, 0, 0);
        if (fd < 0) {
            fprintf(stderr, "tcpecho: accept: %s\n", strerror(errno));
            return 1;
        }
        long echoed = 0, n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            /* send may take fewer bytes than offered: with n = 10 and a first send of 4, the next
               offers the 6 bytes from buf + 4. */
            for (long at = 0; at < n;) {
                long w = send(fd, buf + at, (size_t)(n - at), 0);
                if (w <= 0) {
                    fprintf(stderr, "tcpecho: send: %s\n", strerror(errno));
                    return 1;
                }
                at += w;
            }
            echoed += n;
        }
        /* n is 0 when the peer closed and negative on an error; the count is printed either way. */
        if (n < 0) fprintf(stderr, "tcpecho: recv: %s\n", strerror(errno));
        printf("echoed %ld\n", echoed);
        close(fd);
    }
    return 0;
}
