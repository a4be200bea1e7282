/* PPP over a board port against the host (tests/ppp/ppp-peer.py): for each case the host
   names on the console, pppup brings the link up on /dev/ttyS1 with the case's options, a
   ping and a TCP transfer cross it to the host's own stack (the "vj" cases take one from the
   host too), and the line is taken back from the discipline, which ends the link. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <tavektest.h>
#include <unistd.h>

#define TTY_SET_LDISC 0x5423

static int run(char** argv) {
    pid_t c = fork();
    if (c == 0) {
        execve(argv[0], argv, 0);
        _exit(127);
    }
    int status = -1;
    waitpid(c, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

static int read_line(char* buf, int room) {
    int n = 0;
    while (n < room - 1) {
        char c;
        if (read(0, &c, 1) != 1) return -1;
        if (c == '\n' || c == '\r') {
            if (n) break;
            continue;
        }
        buf[n++] = c;
    }
    buf[n] = 0;
    return n;
}

int main(void) {
    char line[200], name[64];
    for (;;) {
        printf("PPP CASE?\n");
        if (read_line(line, sizeof line) < 0 || !strcmp(line, "done")) break;
        /* "NAME BYTES pppup-options..." */
        char* words[16];
        int n = 0;
        char* save = 0;
        for (char* w = strtok_r(line, " ", &save); w && n < 12; w = strtok_r(0, " ", &save))
            words[n++] = w;
        if (n < 2) break;
        snprintf(name, sizeof name, "%s", words[0]);
        char* bytes = words[1];
        char* up[20] = {"/bin/pppup"};
        int k = 1;
        for (int i = 2; i < n; i++) up[k++] = words[i];
        up[k++] = "/dev/ttyS1";
        up[k++] = "192.0.2.2";
        up[k++] = "192.0.2.1";
        up[k] = 0;
        char what[96];
        snprintf(what, sizeof what, "%s: the link comes up", name);
        if (!CHECK(what, run(up) == 0)) continue;
        char* ping[] = {"/bin/echoreq", "-c", "3", "-s", "200", "192.0.2.1", 0};
        snprintf(what, sizeof what, "%s: ping", name);
        CHECK(what, run(ping) == 0);
        char* tcp[] = {"/bin/tcpsource", "192.0.2.1", "5001", "-n", bytes, 0};
        snprintf(what, sizeof what, "%s: TCP transfer", name);
        CHECK(what, run(tcp) == 0);
        if (!strncmp(name, "vj", 2)) {
            /* The host connects once it sees this, retrying until the sink listens. */
            char* sink[] = {"/bin/tcpsink", "5002", 0};
            printf("PPP SINK %s\n", name);
            snprintf(what, sizeof what, "%s: TCP transfer from the host", name);
            CHECK(what, run(sink) == 0);
        }
        /* The unit's counters, for the host to judge the frames it spoiled. */
        static char table[4096];
        int dev = open("/proc/net/dev", O_RDONLY), got = 0;
        for (int r; dev >= 0 && got < (int)sizeof table - 1 && (r = (int)read(dev, table + got, sizeof table - 1 - got)) > 0;)
            got += r;
        if (dev >= 0) close(dev);
        table[got] = 0;
        char* row = strstr(table, "ppp0:");
        if (row) printf("PPP STATS %.*s\n", (int)strcspn(row, "\n"), row);
        /* Taking the line back ends the channel, the daemon and the unit. */
        int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        int disc = 0;
        snprintf(what, sizeof what, "%s: the line leaves PPP", name);
        CHECK(what, fd >= 0 && ioctl(fd, TTY_SET_LDISC, &disc) == 0);
        close(fd);
        struct timespec settle = {1, 0};
        nanosleep(&settle, 0);
        printf("PPP CASE DONE %s\n", name);
    }
    return tt_done();
}
