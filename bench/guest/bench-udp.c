/* The transfers bench/udp-lo measures over 127.0.0.1, repeated BENCH_N times (from the
   environment): BENCH_OP=pingpong (a 64-byte datagram to a child and back, per round trip)
   or stream (1,472-byte datagrams one way to a child, which answers every 16th so that its
   receive buffer never overflows). Prints "bench: repeats N" last. */
#include "inet_guest.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define WINDOW 16

static char chunk[1472];

static int run(int stream, int n) {
    int parent = udp_bound(INADDR_LOOPBACK, 0, 0), child = udp_bound(INADDR_LOOPBACK, 0, 0);
    if (parent < 0 || child < 0) return 1;
    struct sockaddr_in to_child = inet_sa(INADDR_LOOPBACK, local_port(child));
    struct sockaddr_in to_parent = inet_sa(INADDR_LOOPBACK, local_port(parent));
    int size = stream ? (int)sizeof chunk : 64;
    pid_t pid = fork();
    if (pid == 0) {
        close(parent);
        for (int i = 1; i <= n; i++) {
            if (recv(child, chunk, sizeof chunk, 0) != size) _exit(1);
            if (!stream || i % WINDOW == 0 || i == n)
                sendto(child, chunk, stream ? 1 : (size_t)size, 0, (struct sockaddr*)&to_parent,
                       sizeof to_parent);
        }
        _exit(0);
    }
    close(child);
    for (int i = 1; i <= n; i++) {
        if (sendto(parent, chunk, (size_t)size, 0, (struct sockaddr*)&to_child, sizeof to_child) != size)
            return 1;
        if ((!stream || i % WINDOW == 0 || i == n) && recv(parent, chunk, sizeof chunk, 0) < 0) return 1;
    }
    int status = 1;
    waitpid(pid, &status, 0);
    close(parent);
    return status != 0;
}

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n_text = getenv("BENCH_N");
    int n = n_text ? atoi(n_text) : 0;
    if (!op || n < 0 || (strcmp(op, "pingpong") && strcmp(op, "stream"))) {
        printf("bench: BENCH_OP (pingpong or stream) and BENCH_N are needed\n");
        return 2;
    }
    if (inet_lo_setup() < 0 || run(!strcmp(op, "stream"), n)) {
        printf("bench: %s failed\n", op);
        return 1;
    }
    printf("bench: repeats %d\n", n);
    tcdrain(1);
    return 0;
}
