/* PPP over a board port against the host (tests/serialip/ppp-peer.py): for each case the host
   names on the console, pppup brings the link up on /dev/ttyS1 with the case's options, a
   ping and a TCP transfer cross it to the host's own stack (the "vj" cases take one from the
   host too), and the line is taken back from the discipline, which ends the link. The
   "multilink" cases bundle /dev/ttyS1 and /dev/ttyS2 and take a transfer from the host. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <tavektest.h>
#include <unistd.h>

#define TTY_SET_LDISC 0x5423
#define PPPIOCMKUNIT 0xc004743e
#define PPPIOCWRCOMP 0x800c744d
#define SIOCPPPCOMPSTATS 0x89f2

/* The unit's compression statistics as the host reads them: for each direction uncompressed,
   compressed and incompressible packets, then bytes. */
static void print_compstats(const char* name) {
    struct {
        char name[16];
        void* data;
        char pad[8];
    } ifr;
    unsigned st[20];
    memset(&ifr, 0, sizeof ifr);
    memset(st, 0, sizeof st);
    int s = socket(2, 2, 0), r = -1;
    /* The case's unit is the one that is up. */
    for (int unit = 0; unit < 8 && r < 0 && s >= 0; unit++) {
        snprintf(ifr.name, sizeof ifr.name, "ppp%d", unit);
        ifr.data = st;
        r = ioctl(s, SIOCPPPCOMPSTATS, &ifr);
    }
    if (r < 0) {
        printf("PPP COMPSTATS %s failed: %s\n", name, strerror(errno));
    } else {
        printf("PPP COMPSTATS %s tx %u %u %u %u %u %u rx %u %u %u %u %u %u\n", name, st[1], st[3], st[5],
               st[0], st[2], st[4], st[11], st[13], st[15], st[10], st[12], st[14]);
    }
    if (s >= 0) close(s);
}

/* A compression method nothing registered: the kernel asks the module loader for it by
   name ("ppp-compress-N") and refuses it. */
static void unregistered_compressor(void) {
    int fd = open("/dev/ppp", O_RDWR), unit = -1;
    unsigned char opt[4] = {99, 4, 0, 0};
    struct {
        unsigned char* ptr;
        unsigned length;
        int transmit;
    } req = {opt, 4, 1};
    CHECK("ccp-module: a unit", fd >= 0 && ioctl(fd, PPPIOCMKUNIT, &unit) == 0);
    errno = 0;
    CHECK("ccp-module: option 99 is refused", ioctl(fd, PPPIOCWRCOMP, &req) < 0 && errno == EINVAL);
    close(fd);
    char log[512];
    int lf = open("/tmp/modprobe.log", O_RDONLY), n = lf >= 0 ? (int)read(lf, log, sizeof log - 1) : -1;
    log[n > 0 ? n : 0] = 0;
    printf("PPP MODPROBE %s\n", log);
    if (lf >= 0) close(lf);
}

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

/* /proc/net/pppoe, whole; its length. */
static int read_sessions(char* out, int room) {
    int fd = open("/proc/net/pppoe", O_RDONLY), got = 0;
    for (int r; fd >= 0 && got < room - 1 && (r = (int)read(fd, out + got, (size_t)(room - 1 - got))) > 0;)
        got += r;
    if (fd >= 0) close(fd);
    out[got] = 0;
    return got;
}

static int eth_up(const char* dev) {
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r;
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "%s", dev);
    r.flags = 0x1 | 0x2 | 0x1000; /* up, broadcast, multicast */
    int s = socket(2, 2, 0), ok = s >= 0 && ioctl(s, 0x8914, &r) == 0;
    if (s >= 0) close(s);
    return ok;
}

/* The pid of the running pppup (its keeper, once the link is up), or -1. */
static int pppup_pid(void) {
    DIR* d = opendir("/proc");
    int found = -1;
    for (struct dirent64* e; d && found < 0 && (e = readdir(d));) {
        char path[64], stat[128];
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        int fd = open(path, O_RDONLY), n = fd >= 0 ? (int)read(fd, stat, sizeof stat - 1) : -1;
        if (fd >= 0) close(fd);
        if (n <= 0) continue;
        stat[n] = 0;
        char* end = strstr(stat, "(pppup) ");
        if (end && end[8] != 'Z') found = atoi(stat);
    }
    if (d) closedir(d);
    return found;
}

/* PPP over the Ethernet board: pppup finds the concentrator and runs the session; "hangup"
   cases end with the concentrator's PADT before the link is up, the others carry a ping
   and a TCP transfer, show the session in /proc/net/pppoe, and end when the concentrator
   sends its PADT. */
static void pppoe_case(const char* name, char** words, int n) {
    char what[96];
    snprintf(what, sizeof what, "%s: eth0 up", name);
    CHECK(what, eth_up("eth0"));
    char* up[20] = {"/bin/pppup", "-E", "eth0"};
    int k = 3;
    for (int i = 2; i < n && k < 16; i++) up[k++] = words[i];
    up[k++] = "192.0.2.2";
    up[k++] = "192.0.2.1";
    up[k] = 0;
    static char table[2048];
    if (strstr(name, "hangup")) {
        snprintf(what, sizeof what, "%s: the concentrator's PADT ends the session", name);
        CHECK(what, run(up) != 0);
        read_sessions(table, sizeof table);
        snprintf(what, sizeof what, "%s: no session is left", name);
        CHECK(what, strchr(table, '\n') == strrchr(table, '\n'));
        return;
    }
    snprintf(what, sizeof what, "%s: the link comes up", name);
    if (!CHECK(what, run(up) == 0)) return;
    /* Stopped and continued, the keeper's wait is cut short; the link must go on. */
    int keeper = pppup_pid();
    snprintf(what, sizeof what, "%s: the keeper stops and continues", name);
    if (CHECK(what, keeper > 0 && kill(keeper, SIGSTOP) == 0)) {
        struct timespec t = {0, 300000000};
        nanosleep(&t, 0);
        kill(keeper, SIGCONT);
        nanosleep(&t, 0);
        snprintf(what, sizeof what, "%s: the keeper still runs", name);
        CHECK(what, pppup_pid() == keeper);
    }
    char* ping[] = {"/bin/echoreq", "-c", "3", "-s", "200", "192.0.2.1", 0};
    snprintf(what, sizeof what, "%s: ping", name);
    CHECK(what, run(ping) == 0);
    char* tcp[] = {"/bin/tcpsource", "192.0.2.1", "5001", words[1][0] == '/' ? "-f" : "-n", words[1], 0};
    snprintf(what, sizeof what, "%s: TCP transfer", name);
    CHECK(what, run(tcp) == 0);
    if (strstr(name, "bench")) print_compstats(name);
    read_sessions(table, sizeof table);
    printf("PPP PPPOE %s\n%sPPP PPPOE END\n", name, table);
    /* The concentrator ends the session now; pppup's keeper closes it. */
    printf("PPP PADT %s\n", name);
    int gone = 0;
    for (int tries = 0; tries < 100 && !gone; tries++) {
        struct timespec t = {0, 200000000};
        nanosleep(&t, 0);
        read_sessions(table, sizeof table);
        gone = strchr(table, '\n') == strrchr(table, '\n');
    }
    snprintf(what, sizeof what, "%s: the PADT ended the session", name);
    CHECK(what, gone);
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
        for (char* w = strtok_r(line, " ", &save); w && n < 16; w = strtok_r(0, " ", &save))
            words[n++] = w;
        if (n < 2) break;
        snprintf(name, sizeof name, "%s", words[0]);
        if (!strncmp(name, "pppoe", 5)) {
            pppoe_case(name, words, n);
            printf("PPP CASE DONE %s\n", name);
            continue;
        }
        if (!strcmp(name, "ccp-module")) {
            unregistered_compressor();
            printf("PPP CASE DONE %s\n", name);
            continue;
        }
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
        /* A path instead of a count sends that file. */
        char* tcp[] = {"/bin/tcpsource", "192.0.2.1", "5001", bytes[0] == '/' ? "-f" : "-n", bytes, 0};
        snprintf(what, sizeof what, "%s: TCP transfer", name);
        CHECK(what, run(tcp) == 0);
        int ccp = !strncmp(name, "ccp", 3);
        if (!strncmp(name, "vj", 2) || ccp || !strncmp(name, "multilink", 9)) {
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
        if (strstr(name, "ccp")) print_compstats(name);
        /* Taking the line back ends the channel, the daemon and the unit; a bundle's second
           line goes back too. */
        int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        int disc = 0;
        snprintf(what, sizeof what, "%s: the line leaves PPP", name);
        CHECK(what, fd >= 0 && ioctl(fd, TTY_SET_LDISC, &disc) == 0);
        close(fd);
        if (!strncmp(name, "multilink", 9)) {
            fd = open("/dev/ttyS2", O_RDWR | O_NOCTTY);
            snprintf(what, sizeof what, "%s: the second line leaves PPP", name);
            CHECK(what, fd >= 0 && ioctl(fd, TTY_SET_LDISC, &disc) == 0);
            close(fd);
        }
        struct timespec settle = {1, 0};
        nanosleep(&settle, 0);
        printf("PPP CASE DONE %s\n", name);
    }
    return tt_done();
}
