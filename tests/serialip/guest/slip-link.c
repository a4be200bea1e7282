/* SLIP on the first IOBlix port (/dev/ttyS1) against the host's relay: /test/slip-case holds
   "MODE KEEPALIVE OUTFILL BYTES [SPEED]". slipup attaches the line as 192.0.2.2 with the host at
   192.0.2.1; then, with BYTES, the host is pinged and sent BYTES over TCP (port 7010), the
   connection held until the host closed it; with a
   keepalive, the test waits for the kernel to hang the silent line up; with an outfill, it
   idles while the host counts the delimiters. */
#include <stdio.h>
#include <procfile.h>
#include "tavektest.h"
#include "ether_guest.h"

static char text[256];

static int tool(char* argv[]) {
    printf("slip-link: running");
    for (int i = 0; argv[i]; i++) printf(" %s", argv[i]);
    printf("\n");
    return run(argv);
}

/* Asked of /proc/net/dev first: a request for an interface that does not exist yet would
   send the kernel looking for a module. */
static int line_up(void) {
    static char devs[4096];
    if (proc_read_file("/proc/net/dev", devs, sizeof devs) < 0 || !strstr(devs, "sl0:")) return 0;
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "sl0");
    return ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.u.flags & 1);
}

int main(void) {
    char mode[16] = "slip", speed[16] = "115200";
    int keepalive = 0, outfill = 0;
    long bytes = 0;
    if (proc_read_file("/test/slip-case", text, sizeof text) > 0) {
        char* p = text;
        int i = 0;
        while (*p && *p != ' ' && i < 15) mode[i++] = *p++;
        mode[i] = 0;
        keepalive = (int)strtol(p, &p, 10);
        outfill = (int)strtol(p, &p, 10);
        bytes = strtol(p, &p, 10);
        long rate = strtol(p, &p, 10);
        if (rate > 0) snprintf(speed, sizeof speed, "%ld", rate);
    }
    char k[8], o[8];
    snprintf(k, sizeof k, "%d", keepalive);
    snprintf(o, sizeof o, "%d", outfill);
    char* up[] = {"/bin/slipup", "/dev/ttyS1", mode, "192.0.2.2", "192.0.2.1", "-k", k, "-o", o, "-s", speed, NULL};
    fd = socket(2, SOCK_DGRAM, 0);
    CHECK("a socket for the ioctls", fd >= 0);
    pid_t slipup = fork();
    if (slipup == 0) {
        execve(up[0], up, environ);
        _exit(127);
    }
    long start = now_ms();
    while (!line_up() && now_ms() - start < 10000) nap(100);
    CHECK("sl0 comes up", line_up());
    printf("slip-link: ready %s\n", mode);

    if (bytes) {
        char* ping[] = {"/bin/echoreq", "-c", "3", "192.0.2.1", NULL};
        CHECK_INT("the host answers pings", tool(ping), 0);
        char n[16];
        snprintf(n, sizeof n, "%ld", bytes);
        char* send[] = {"/bin/tcpsource", "192.0.2.1", "7010", "-n", n, "-k", NULL};
        CHECK_INT("a TCP transfer to the host", tool(send), 0);
    }
    int status = -1;
    if (keepalive) {
        /* The host sends nothing now: the line is hung up after one or two intervals. */
        start = now_ms();
        while (waitpid(slipup, &status, WNOHANG) == 0 && now_ms() - start < 4000L * keepalive) nap(100);
        CHECK("slipup ended with the hang-up", WIFEXITED(status) && WEXITSTATUS(status) == 0);
        printf("slip-link: hung up after %ld ms\n", now_ms() - start);
    } else {
        if (outfill) nap(1000L * (3 * outfill + 1));
        printf("slip-link: done\n");
        nap(300);
    }
    return tt_done();
}
