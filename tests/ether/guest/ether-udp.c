/* UDP and ICMP over the Ethernet port against the host's stack: eth0 is 192.0.2.2/24. Each
   step is the udpio tool (or the echo-request tool) run from here; the host plays the other
   end and reads the tools' reports on the console:
     1. echoes of the host's datagrams of 1 to 1,472 bytes;
     2. a transfer from the host in bursts, its losses beside the UDP receive-queue drops;
     3. a transfer to the host in bursts;
     4. a group joined by a socket: the host's datagrams to it arrive, then it is left;
     5. the host pinged by address, once ARP has its entry. */
#include <stdio.h>
#include <procfile.h>
#include "tavektest.h"
#include "ether_guest.h"

static char text[8192];

/* The Udp InErrors counter of /proc/net/snmp, or -1. */
static long udp_in_errors(void) {
    if (proc_read_file("/proc/net/snmp", text, sizeof text) < 0) return -1;
    const char* names = strstr(text, "Udp: ");
    const char* values = names ? strstr(names + 5, "Udp: ") : NULL;
    if (!values) return -1;
    int column = 0;
    for (const char* p = names + 5; *p && *p != '\n' && strncmp(p, "InErrors", 8); p++)
        if (*p == ' ') column++;
    const char* p = values + 5;
    for (int i = 0; i < column && p; i++) {
        p = strchr(p, ' ');
        if (p) p++;
    }
    return p ? strtol(p, NULL, 10) : -1;
}

static int tool(const char* line) {
    static char copy[256];
    char* argv[16];
    int argc = 0;
    strncpy(copy, line, sizeof copy - 1);
    for (char* w = copy; *w && argc < 15;) {
        argv[argc++] = w;
        while (*w && *w != ' ') w++;
        while (*w == ' ') *w++ = 0;
    }
    argv[argc] = NULL;
    printf("ether-udp: running %s\n", line);
    return run(argv);
}

int main(void) {
    /* The size of the transfers: /test/ether-udp-bytes when the host wrote one. */
    long bytes = 1 << 20;
    if (proc_read_file("/test/ether-udp-bytes", text, sizeof text) > 0) bytes = atol(text);
    char line[128];
    fd = socket(17, SOCK_DGRAM, 0);
    CHECK("a packet socket for the ioctls", fd >= 0);
    CHECK_INT("eth0 is 192.0.2.2/24 and up", configure("eth0", IP(192, 0, 2, 2)), 0);
    printf("ether-udp: ready\n");
    CHECK_INT("the host's datagrams echoed", tool("/bin/udpio echo 7000 9"), 0);

    long errors = udp_in_errors();
    snprintf(line, sizeof line, "/bin/udpio sink 7002 %ld", bytes);
    CHECK_INT("the host's transfer taken", tool(line), 0);
    printf("ether-udp: receive-queue drops %ld\n", udp_in_errors() - errors);

    nap(500);  // the host's receiver is ready by now
    snprintf(line, sizeof line, "/bin/udpio source 192.0.2.1 7003 %ld 1472 8 20", bytes);
    CHECK_INT("a transfer to the host", tool(line), 0);

    CHECK_INT("the group's datagrams", tool("/bin/udpio sink 7001 1000 join 239.1.2.3 192.0.2.2"), 0);
    nap(500);  // the filter after the leave, for the host to see
    CHECK_INT("the host pinged", tool("/bin/echoreq -c 3 192.0.2.1"), 0);
    printf("ether-udp: done\n");
    return tt_done();
}
