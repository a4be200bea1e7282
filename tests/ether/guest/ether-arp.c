/* ARP against the host's stack: eth0 is 192.0.2.2/24 on the host's TAP, eth1 198.51.100.1/24
   on an unplugged board. The host drives each step: it asks for our addresses (arping, and
   frames of its own making), and ends a step with a request from 192.0.2.10N, whose entry
   here says the step's frames have all arrived. The ARP ioctls, /proc/net/arp, published
   entries and the proxy switches are checked from here; the answers on the wire by the host.
   An address nobody answers sends our packets back as host unreachable, to an echo request
   and to a connected UDP socket. */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <procfile.h>
#include "tavektest.h"
#include "ether_guest.h"

#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955
#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20

struct arpreq {
    struct sockaddr_in4 pa;
    struct {
        uint16_t family;
        uint8_t data[14];
    } ha;
    int32_t flags;
    struct sockaddr_in4 mask;
    char dev[16];
};

static char text[8192];

static struct arpreq request(uint32_t a, const char* dev, int flags) {
    struct arpreq r;
    memset(&r, 0, sizeof r);
    r.pa.family = 2;
    r.pa.addr = a;
    r.flags = flags;
    if (dev) strcpy(r.dev, dev);
    return r;
}

static int arp(unsigned cmd, struct arpreq* r) { return ioctl(fd, cmd, r) < 0 ? -errno : 0; }

static int get(uint32_t a, struct arpreq* out) {
    *out = request(a, "eth0", 0);
    return arp(SIOCGARP, out);
}

static int set_mac(uint32_t a, const char* dev, int flags, const uint8_t* mac) {
    struct arpreq r = request(a, dev, flags);
    r.ha.family = 1;
    if (mac) memcpy(r.ha.data, mac, 6);
    return arp(SIOCSARP, &r);
}

static int forget(uint32_t a, const char* dev) {
    struct arpreq r = request(a, dev, 0);
    return arp(SIOCDARP, &r);
}

static int publish(unsigned cmd, uint32_t a, const char* dev, uint32_t mask) {
    struct arpreq r = request(a, dev, ATF_PUBL | ATF_NETMASK);
    r.mask.family = 2;
    r.mask.addr = mask;
    return arp(cmd, &r);
}

/* Waits (at most 90 s) for the entry of the host's step marker 192.0.2.10N. */
static void step_done(int n) {
    struct arpreq r;
    int e = -1;
    for (int i = 0; i < 900 && (e = get(IP(192, 0, 2, 100 + n), &r)) != 0; i++) nap(100);
    char what[48];
    snprintf(what, sizeof what, "the host ended step %d", n);
    CHECK_INT(what, e, 0);
}

static void step(int n, const char* name) {
    printf("ether-arp: step %d %s\n", n, name);
    step_done(n);
}

static int write_file(const char* path, const char* value) {
    int f = open(path, O_WRONLY);
    if (f < 0) return -errno;
    int n = (int)write(f, value, strlen(value));
    close(f);
    return n == (int)strlen(value) ? 0 : -EIO;
}

/* Frames eth0 has received, from /proc/net/dev, or -1. */
static long eth0_received(void) {
    if (proc_read_file("/proc/net/dev", text, sizeof text) < 0) return -1;
    const char* at = strstr(text, "eth0:");
    if (!at) return -1;
    char* end;
    strtol(at + 5, &end, 10); /* bytes */
    const char* p = end;
    long packets = strtol(p, &end, 10);
    return end == p ? -1 : packets;
}

/* An entry made incomplete through the neighbour tool: the kernel then resolves it. */
static int resolve(const char* addr) {
    char* argv[] = {"/bin/nbr", "add", (char*)addr, "dev", "eth0", "state", "incomplete", NULL};
    return run(argv);
}

static void mac_text(const uint8_t* m, char* out) {
    sprintf(out, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

/* Requests that are refused before any entry is touched. */
static void refusals(void) {
    static const struct {
        const char* what;
        unsigned cmd;
        uint16_t family;
        int flags;
        uint32_t mask;
        const char* dev;
        uint16_t hw_family;
        int err;
    } cases[] = {
        {"get without a device", SIOCGARP, 2, 0, 0, 0, 0, -ENODEV},
        {"an unknown device", SIOCGARP, 2, 0, 0, "eth9", 0, -ENODEV},
        {"a family other than IPv4", SIOCGARP, 10, 0, 0, "eth0", 0, -EPFNOSUPPORT},
        {"a netmask on an entry not published", SIOCSARP, 2, ATF_NETMASK, 0, "eth0", 1, -EINVAL},
        {"a published netmask of 255.255.255.0", SIOCSARP, 2, ATF_PUBL | ATF_NETMASK, IP(255, 255, 255, 0), "eth0",
         1, -EINVAL},
        {"a complete entry of another hardware type", SIOCSARP, 2, ATF_COM, 0, "eth0", 772, -EINVAL},
        {"a published delete with another netmask", SIOCDARP, 2, ATF_PUBL | ATF_NETMASK, IP(255, 0, 0, 0), "eth0",
         1, -EINVAL},
        {"get of an address without an entry", SIOCGARP, 2, 0, 0, "eth0", 0, -ENXIO},
        {"delete of an address without an entry", SIOCDARP, 2, 0, 0, "eth0", 0, -ENXIO},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct arpreq r = request(IP(192, 0, 2, 200), cases[i].dev, cases[i].flags);
        r.pa.family = cases[i].family;
        r.mask.addr = cases[i].mask;
        r.ha.family = cases[i].hw_family;
        CHECK_INT(cases[i].what, arp(cases[i].cmd, &r), cases[i].err);
    }
    CHECK_INT("a record the kernel cannot read", ioctl(fd, SIOCGARP, (void*)16) < 0 ? -errno : 0, -EFAULT);
}

/* Entries set by hand: permanent and stale, with and without a device, and deleted. */
static void admin_entries(void) {
    static const uint8_t mac50[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x50};
    static const uint8_t mac51[6] = {0x02, 0x00, 0x00, 0x0a, 0xbc, 0xde};
    struct arpreq r;
    CHECK_INT("set a permanent entry", set_mac(IP(192, 0, 2, 50), "eth0", ATF_PERM, mac50), 0);
    CHECK_INT("get it", get(IP(192, 0, 2, 50), &r), 0);
    CHECK_INT("permanent and complete", r.flags, ATF_PERM | ATF_COM);
    CHECK("its address", memcmp(r.ha.data, mac50, 6) == 0);
    CHECK_INT("its hardware type", r.ha.family, 1);
    CHECK_STR("its device", r.dev, "eth0");
    CHECK_INT("set a complete entry; the route finds the device", set_mac(IP(192, 0, 2, 51), 0, ATF_COM, mac51), 0);
    CHECK_INT("get it on eth0", get(IP(192, 0, 2, 51), &r), 0);
    CHECK_INT("complete, not permanent", r.flags, ATF_COM);
    CHECK("/proc/net/arp lists both, with upper-case pairs",
          proc_read_file("/proc/net/arp", text, sizeof text) > 0 &&
              strstr(text, "192.0.2.50       0x1         0x6         02:00:00:00:00:50     *        eth0\n") &&
              strstr(text, "192.0.2.51       0x1         0x2         02:00:00:0A:BC:DE     *        eth0\n"));
    CHECK_INT("delete the permanent one", forget(IP(192, 0, 2, 50), "eth0"), 0);
    CHECK_INT("a deleted entry is no longer complete", get(IP(192, 0, 2, 50), &r) == 0 ? r.flags : -1, 0);
    CHECK_INT("delete the other without a device", forget(IP(192, 0, 2, 51), 0), 0);
}

static int connected_udp(uint32_t to, int recverr) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {AF_INET, htons(9), {htonl(to)}, {0}};
    if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) < 0) return -1;
    if (recverr && setsockopt(s, SOL_IP, IP_RECVERR, &recverr, sizeof recverr) < 0) return -1;
    return s;
}

/* An address on eth0's link that nobody answers: after ARP's three probes the queued
   packets come back to their senders as host unreachable. */
static void unreachable(uint32_t addr, const char* text) {
    int told = connected_udp(addr, 1), quiet = connected_udp(addr, 0);
    CHECK("two sockets connected to the address, one asking for errors", told >= 0 && quiet >= 0);
    CHECK_INT("a datagram queued for resolution", send(told, "lost", 4, 0), 4);
    CHECK_INT("and another", send(quiet, "lost", 4, 0), 4);
    char* ping[] = {"/bin/echoreq", "-c", "1", "-w", "8000", (char*)text, NULL};
    CHECK_INT("the echo request gets no reply", run(ping), 1);
    struct pollfd p = {told, POLLERR, 0};
    CHECK_INT("the socket asking for errors has one", poll(&p, 1, 5000), 1);
    CHECK_INT("its next send fails", send(told, "again", 5, 0) < 0 ? errno : 0, EHOSTUNREACH);
    char buf[16];
    struct iovec v = {buf, sizeof buf};
    union {
        struct cmsghdr h;
        char bytes[128];
    } control;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = &control;
    m.msg_controllen = sizeof control;
    CHECK_INT("its error queue holds the datagram", recvmsg(told, &m, MSG_ERRQUEUE), 4);
    struct cmsghdr* h = CMSG_FIRSTHDR(&m);
    struct sock_extended_err ee;
    memset(&ee, 0, sizeof ee);
    if (h && h->cmsg_level == SOL_IP && h->cmsg_type == IP_RECVERR) memcpy(&ee, CMSG_DATA(h), sizeof ee);
    CHECK_INT("with the error", ee.ee_errno, EHOSTUNREACH);
    CHECK("from ICMP host unreachable", ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 && ee.ee_code == 1);
    struct sockaddr_in offender;
    memset(&offender, 0, sizeof offender);
    if (h) memcpy(&offender, CMSG_DATA(h) + sizeof ee, sizeof offender);
    CHECK_INT("sent by our own address", (long)ntohl(offender.sin_addr.s_addr), (long)IP(192, 0, 2, 2));
    int err = -1;
    socklen_t len = sizeof err;
    getsockopt(quiet, SOL_SOCKET, SO_ERROR, &err, &len);
    CHECK_INT("the other socket is told nothing (a soft error)", err, 0);
    close(told);
    close(quiet);
}

int main(void) {
    struct arpreq r;
    char mac[24];
    fd = socket(17, SOCK_DGRAM, 0);
    CHECK("a packet socket for the ioctls", fd >= 0);
    CHECK_INT("eth0 is 192.0.2.2/24 and up", configure("eth0", IP(192, 0, 2, 2)), 0);
    CHECK_INT("eth1 is 198.51.100.1/24 and up", configure("eth1", IP(198, 51, 100, 1)), 0);
    /* Errors about our own packets come back to us through the loopback device. */
    CHECK_INT("lo is 127.0.0.1", if_set_addr("lo", SIOCSIFADDR, IP(127, 0, 0, 1)), 0);
    CHECK_INT("and up", if_up("lo"), 0);
    CHECK_INT("forwarding on", write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
    printf("ether-arp: ready\n");

    /* The host's arping left its entry here, stale. */
    step_done(0);
    CHECK_INT("the host's entry", get(IP(192, 0, 2, 1), &r), 0);
    CHECK_INT("complete", r.flags, ATF_COM);
    mac_text(r.ha.data, mac);
    printf("ether-arp: host is at %s\n", mac);

    refusals();
    admin_entries();

    /* A published entry for an address behind eth1 is answered on eth0. */
    CHECK_INT("publish 198.51.100.5 on eth0", publish(SIOCSARP, IP(198, 51, 100, 5), "eth0", 0xffffffff), 0);
    CHECK("/proc/net/arp lists the published entry",
          proc_read_file("/proc/net/arp", text, sizeof text) > 0 &&
              strstr(text, "198.51.100.5     0x1         0xc         00:00:00:00:00:00     *        eth0\n"));
    step(1, "published");

    /* The proxy switch of eth0, and the media of the two devices. */
    CHECK_INT("proxy_arp on for eth0", publish(SIOCSARP, 0, "eth0", 0), 0);
    CHECK_INT("eth0 on medium 1", write_file("/proc/sys/net/ipv4/conf/eth0/medium_id", "1\n"), 0);
    CHECK_INT("eth1 on medium 1", write_file("/proc/sys/net/ipv4/conf/eth1/medium_id", "1\n"), 0);
    step(2, "same-medium");
    CHECK_INT("eth1 on medium 2", write_file("/proc/sys/net/ipv4/conf/eth1/medium_id", "2\n"), 0);
    step(3, "other-medium");
    CHECK_INT("proxy_arp off for eth0", publish(SIOCDARP, 0, "eth0", 0), 0);
    CHECK_INT("unpublish 198.51.100.5", publish(SIOCDARP, IP(198, 51, 100, 5), "eth0", 0xffffffff), 0);
    CHECK_INT("unpublished twice", publish(SIOCDARP, IP(198, 51, 100, 5), "eth0", 0xffffffff), -ENOENT);
    CHECK_INT("proxy_arp on for every device", publish(SIOCSARP, 0, 0, 0), 0);
    CHECK("net.ipv4.conf.all.proxy_arp shows it",
          proc_read_file("/proc/sys/net/ipv4/conf/all/proxy_arp", text, sizeof text) > 0 && text[0] == '1');
    CHECK_INT("and off again", publish(SIOCDARP, 0, 0, 0), 0);
    write_file("/proc/sys/net/ipv4/conf/eth0/medium_id", "0\n");
    write_file("/proc/sys/net/ipv4/conf/eth1/medium_id", "0\n");
    step(4, "proxy-off");

    /* Two gratuitous replies for the host's address, the second within a second of the
       first; and an unsolicited reply for an address without an entry. */
    step(5, "gratuitous");
    CHECK_INT("the host's entry after the gratuitous replies", get(IP(192, 0, 2, 1), &r), 0);
    mac_text(r.ha.data, mac);
    CHECK_STR("the first reply moved it; the second came too soon", mac, "02:00:00:00:aa:01");
    CHECK_INT("an unsolicited reply made no entry", get(IP(192, 0, 2, 77), &r), -ENXIO);

    /* Probes, requests for addresses that are never ours, and malformed packets. */
    step(6, "odd-requests");
    CHECK_INT("a request from our own address made no entry", get(IP(192, 0, 2, 2), &r), -ENXIO);
    CHECK_INT("the probe from 0.0.0.0 made no entry", get(0, &r), -ENXIO);

    /* All-hosts frames pass the chip's filter, frames to a group outside it do not. */
    long before = eth0_received();
    step(7, "multicast");
    long after = eth0_received();
    printf("ether-arp: %ld frames arrived during the multicast step\n", after - before);
    CHECK_INT("20 all-hosts frames and the step's end arrived, no others", after - before, 21);

    /* Our own requests: one the host answers, one nobody does. */
    char host_mac[24];
    CHECK_INT("the host's entry", get(IP(192, 0, 2, 1), &r), 0);
    mac_text(r.ha.data, host_mac);
    long began = now_ms();
    CHECK_INT("192.0.2.3 made incomplete", resolve("192.0.2.3"), 0);
    CHECK_INT("192.0.2.99 made incomplete", resolve("192.0.2.99"), 0);
    int e = -1;
    for (int i = 0; i < 100 && ((e = get(IP(192, 0, 2, 3), &r)) != 0 || r.flags != ATF_COM); i++) nap(100);
    CHECK_INT("192.0.2.3 resolved", e == 0 ? r.flags : e, ATF_COM);
    mac_text(r.ha.data, mac);
    CHECK_STR("to the host's address", mac, host_mac);
    /* Three probes a second apart, then failed: the table as the neighbour tool lists it. */
    while (now_ms() - began < 4500) nap(100);
    char* list[] = {"/bin/nbr", "list", NULL};
    CHECK_INT("the table listed", run(list), 0);
    step(8, "resolved");
    unreachable(IP(192, 0, 2, 98), "192.0.2.98");

    /* Echo requests both ways: ours to the host, then the host's to us. */
    char* ping[] = {"/bin/echoreq", "-c", "3", "192.0.2.1", NULL};
    CHECK_INT("the host answers our echo requests", run(ping), 0);
    step(9, "ping");

    CHECK("/proc/net/arp reads", proc_read_file("/proc/net/arp", text, sizeof text) > 0);
    printf("%s", text);
    CHECK("the header line",
          strncmp(text, "IP address       HW type     Flags       HW address            Mask     Device\n", 79) == 0);
    step(10, "done");
    return tt_done();
}
