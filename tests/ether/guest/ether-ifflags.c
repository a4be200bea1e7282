/* The Ethernet interfaces through the interface ioctls: each eth device found has the address
   of its board's PROM, comes up running and goes down again, and shows in /proc/net/dev.
   With /test/ether-wait present (the shared-interrupt test) it reads /dev/hdc while the host
   sends frames, and waits for them to be counted before taking the interfaces down. */
#include <errno.h>
#include <fcntl.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include "tavektest.h"

#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFHWADDR 0x8927
#define IFF_UP 0x1
#define IFF_RUNNING 0x40

struct ifreq {
    char name[16];
    union {
        struct {
            unsigned short family;
            unsigned char data[14];
        } addr;
        short flags;
    } u;
};

static char text[16384];

/* The receive count of a device in /proc/net/dev, or -1. */
static long rx_packets(const char* name) {
    if (proc_read_file("/proc/net/dev", text, sizeof text) < 0) return -1;
    char key[24];
    snprintf(key, sizeof key, "%s:", name);
    char* at = strstr(text, key);
    if (!at) return -1;
    char* p = at + strlen(key);
    char* end;
    strtol(p, &end, 10);   /* bytes */
    if (end == p) return -1;
    p = end;
    long packets = strtol(p, &end, 10);
    return end == p ? -1 : packets;
}

static int set_up(int s, const char* name, int up) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, name);
    if (ioctl(s, SIOCGIFFLAGS, &r) < 0) return -1;
    r.u.flags = (short)(up ? (r.u.flags | IFF_UP) : (r.u.flags & ~IFF_UP));
    if (ioctl(s, SIOCSIFFLAGS, &r) < 0) return -1;
    if (ioctl(s, SIOCGIFFLAGS, &r) < 0) return -1;
    return r.u.flags & (IFF_UP | IFF_RUNNING);
}

int main(void) {
    static const char* const names[] = {"eth0", "eth1", "eth2"};
    int found[3] = {0, 0, 0};
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK("a socket for the ioctls", s >= 0);
    for (int i = 0; i < 3; i++) {
        struct ifreq r;
        memset(&r, 0, sizeof r);
        strcpy(r.name, names[i]);
        if (ioctl(s, SIOCGIFHWADDR, &r) < 0) {
            CHECK_INT("a missing device says so", errno, ENODEV);
            continue;
        }
        found[i] = 1;
        const unsigned char* m = r.u.addr.data;
        printf("ether-ifflags: %s %02x:%02x:%02x:%02x:%02x:%02x\n", names[i], m[0], m[1], m[2], m[3], m[4], m[5]);
        CHECK_INT("hardware type Ethernet", r.u.addr.family, 1);
        CHECK_INT("the address's last byte is the port's number", m[5], i + 1);
        CHECK_INT("up and running", set_up(s, names[i], 1), IFF_UP | IFF_RUNNING);
        CHECK("listed in /proc/net/dev", rx_packets(names[i]) >= 0);
    }
    CHECK("eth0 was found", found[0]);
    printf("ether-ifflags: ready\n");
    if (access("/test/ether-wait", F_OK) == 0) {
        int fd = open("/dev/hdc", O_RDONLY);
        CHECK("the X-Surf's disk opens", fd >= 0);
        static unsigned char buf[65536];
        unsigned long sum = 0;
        for (int pass = 0; fd >= 0 && pass < 4; pass++) {
            lseek(fd, 0, SEEK_SET);
            unsigned long this_sum = 0;
            for (int k = 0; k < 16; k++) {
                ssize_t n = read(fd, buf, sizeof buf);
                CHECK("a whole read of the disk", n == (ssize_t)sizeof buf);
                for (ssize_t j = 0; j < n; j++) this_sum = this_sum * 31 + buf[j];
            }
            if (pass && this_sum != sum) CHECK("the same data on every pass", 0);
            sum = this_sum;
        }
        if (fd >= 0) close(fd);
        printf("ether-ifflags: disk sum %08lx\n", sum & 0xffffffffUL);
        for (int t = 0; t < 300; t++) {
            int done = 1;
            for (int i = 0; i < 3; i++)
                if (found[i] && rx_packets(names[i]) < 200) done = 0;
            if (done) break;
            struct timespec tick = {0, 100000000};
            nanosleep(&tick, 0);
        }
        for (int i = 0; i < 3; i++)
            if (found[i]) {
                long n = rx_packets(names[i]);
                printf("ether-ifflags: %s received %ld\n", names[i], n);
                CHECK("every frame the host sent was counted", n >= 200);
            }
    }
    for (int i = 0; i < 3; i++)
        if (found[i]) CHECK_INT("down", set_up(s, names[i], 0), 0);
    return tt_done();
}
