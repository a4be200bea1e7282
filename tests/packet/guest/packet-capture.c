/* Runs the capture tool on loopback, once through the queue and once through the ring, with
   the filter program of /test/capture.txt and pcap output, while this program sends frames
   of two types and lengths from 14 to 1500 bytes; the host reads the captures back. */
#include <stdio.h>
#include <sys/wait.h>
#include <tavektest.h>
#include "packet_guest.h"

static uint8_t frame[1514];

static void capture(char* mode) {
    char* argv[] = {"framecap", "-i", "lo", "-f", "/test/capture.txt", "-c", "10", "-t", "3000",
                    "-w", mode, 0};
    if (!*mode) argv[10] = 0;
    pid_t child = fork();
    if (child == 0) {
        char* envp[] = {0};
        execve("/bin/framecap", argv, envp);
        _exit(127);
    }
    int lo = lo_up();
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    poll(0, 0, 500); /* the tool binds first */
    static const int lengths[] = {14, 60, 1514, 200, 99};
    for (int i = 0; i < 10; ++i) {
        int len = lengths[i / 2];
        test_frame(frame, len, i % 2 ? TEST_TYPE2 : TEST_TYPE, i);
        CHECK_INT("sent", send(fd, frame, (size_t)len, 0), len);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_INT("the tool ends by its count", status, 0);
    close(fd);
}

int main(void) {
    capture("");
    capture("-m");
    return tt_done();
}
