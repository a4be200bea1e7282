/* tcplisten PORT [-b] [-t MS] [-n COUNT]
   Listens and accepts COUNT connections (one by default): blocking, or with -b non-blocking
   (an empty queue reports EAGAIN), with -t MS as the receive time-out of the listener. Prints
   "accepted A.B.C.D:P" for each, or "accept: ERROR" and exits 1. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tcp_tool.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) goto usage;
    int nonblocking = 0;
    long ms = -1, count = 1;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "-b")) nonblocking = 1;
        else if (!strcmp(argv[i], "-t") && i + 1 < argc) ms = tcp_tool_count(argv[++i]);
        else if (!strcmp(argv[i], "-n") && i + 1 < argc) count = tcp_tool_count(argv[++i]);
        else goto usage;
    }
    if (count < 1 || (ms < 0 && ms != -1)) goto usage;
    int listener = tcp_tool_listen("tcplisten", argv[1], 8);
    if (listener < 0) return 1;
    if (nonblocking) fcntl(listener, F_SETFL, O_NONBLOCK);
    if (ms >= 0) {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    printf("listening\n");
    for (long c = 0; c < count; c++) {
        struct sockaddr_in from;
        socklen_t length = sizeof from;
        int fd = accept(listener, (struct sockaddr*)&from, &length);
        if (fd < 0) {
            printf("accept: %s\n", strerror(errno));
            return 1;
        }
        uint32_t a = ntohl(from.sin_addr.s_addr);
        printf("accepted %u.%u.%u.%u:%u\n", (unsigned)(a >> 24), (unsigned)(a >> 16) & 255,
               (unsigned)(a >> 8) & 255, (unsigned)a & 255, (unsigned)ntohs(from.sin_port));
        close(fd);
    }
    return 0;
usage:
    fprintf(stderr, "usage: tcplisten PORT [-b] [-t MS] [-n COUNT]\n");
    return 2;
}
