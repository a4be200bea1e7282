/* The dummy network module: the device it makes (dummy0, then dummy1 beside it), its flags,
   queue length and address as routing netlink shows them, frames sent through a packet
   socket counted in /proc/net/dev and nothing received, and counters back at zero after a
   reload. */
#include "module_guest.h"
#include <errno.h>
#include <netlink.h>
#include <stdint.h>
#include <tavektest.h>

#define DUMMY "/lib/modules/dummy.o"
#define RTM_NEWLINK 16
#define RTM_GETLINK 18
#define IFLA_ADDRESS 1
#define IFLA_IFNAME 3
#define IFLA_STATS 7
#define IFF_NOARP 0x80
#define IFF_MULTICAST 0x1000
#define IFF_BROADCAST 0x2

struct link_seen {
    int found;
    uint32_t flags;
    uint32_t tx_packets, tx_bytes;
    int address_len;
    uint8_t address[8];
};

static char buf[16384];

/* The link named `name` in a routing-netlink dump. */
static struct link_seen link_of(const char* name) {
    struct link_seen seen;
    memset(&seen, 0, sizeof seen);
    int fd = netlink_route_open();
    if (fd < 0) return seen;
    struct {
        struct netlink_header h;
        uint8_t family, pad;
        uint16_t type;
        int32_t index;
        uint32_t flags, change;
    } r;
    memset(&r, 0, sizeof r);
    r.h.msg_len = sizeof r;
    r.h.msg_type = RTM_GETLINK;
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT;
    r.h.msg_seq = 1;
    netlink_route_send(fd, &r, sizeof r);
    for (int reads = 0, done = 0; !done && reads < 20; reads++) {
        int left = recv(fd, buf, sizeof buf, 0);
        if (left < 0) break;
        for (struct netlink_header* h = (struct netlink_header*)buf; NETLINK_OK(h, left);
             h = NETLINK_NEXT(h, left)) {
            if (h->msg_type != RTM_NEWLINK) {
                done = 1;
                break;
            }
            uint32_t flags = *(uint32_t*)((char*)h + 24);
            struct link_seen here;
            memset(&here, 0, sizeof here);
            here.flags = flags;
            for (unsigned at = 32; at + 4 <= h->msg_len;) {
                uint16_t len = *(uint16_t*)((char*)h + at), type = *(uint16_t*)((char*)h + at + 2);
                if (len < 4 || at + len > h->msg_len) break;
                char* data = (char*)h + at + 4;
                if (type == IFLA_IFNAME && !strcmp(data, name)) here.found = 1;
                if (type == IFLA_STATS && len == 4 + 23 * 4) {
                    here.tx_packets = ((uint32_t*)data)[1];
                    here.tx_bytes = ((uint32_t*)data)[3];
                }
                if (type == IFLA_ADDRESS && len - 4 <= 8) {
                    here.address_len = len - 4;
                    memcpy(here.address, data, (size_t)(len - 4));
                }
                at += NETLINK_ALIGN(len);
            }
            if (here.found) seen = here;
        }
    }
    close(fd);
    return seen;
}

static void device_settings(void) {
    struct link_seen l = link_of("dummy0");
    CHECK("dummy0 in the link dump", l.found);
    CHECK("no ARP", l.flags & IFF_NOARP);
    CHECK("no multicast", !(l.flags & IFF_MULTICAST));
    CHECK("broadcast from the Ethernet defaults", l.flags & IFF_BROADCAST);
    CHECK_INT("transmit queue length", if_value("dummy0", SIOCGIFTXQLEN), 0);
    static const uint8_t zero[6];
    CHECK_INT("address length", l.address_len, 6);
    CHECK("all-zero address", !memcmp(l.address, zero, 6));
}

static int send_frame(int fd, int ifindex, int len) {
    static uint8_t frame[1514];
    memset(frame, 0, sizeof frame);
    memset(frame, 0xff, 6); /* a broadcast of a local experimental type */
    frame[12] = 0x88;
    frame[13] = 0xb5;
    struct packet_address to;
    memset(&to, 0, sizeof to);
    to.family = AF_PACKET;
    to.protocol = 0x88b5;
    to.ifindex = ifindex;
    return (int)sendto(fd, frame, (size_t)len, 0, (struct sockaddr*)&to, sizeof to);
}

static void counting(void) {
    int ifindex = if_index("dummy0");
    CHECK("dummy0 has an index", ifindex > 0);
    int flags = if_flags("dummy0", 0, 0);
    CHECK("dummy0 comes up", flags >= 0 && if_flags("dummy0", 1, flags | IFF_UP) >= 0);
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    CHECK("packet socket", fd >= 0);
    CHECK_INT("60-byte frame sent", send_frame(fd, ifindex, 60), 60);
    CHECK_INT("1514-byte frame sent", send_frame(fd, ifindex, 1514), 1514);
    close(fd);
    unsigned long c[16];
    CHECK_INT("dummy0 in /proc/net/dev", netdev_counters("dummy0", c), 0);
    CHECK_INT("transmitted packets", c[9], 2);
    CHECK_INT("transmitted bytes", c[8], 1574);
    CHECK_INT("received packets", c[1], 0);
    CHECK_INT("received bytes", c[0], 0);
    struct link_seen l = link_of("dummy0");
    CHECK("the same counts through routing netlink", l.tx_packets == 2 && l.tx_bytes == 1574);
    if_flags("dummy0", 1, flags & ~IFF_UP);
}

int main(void) {
    CHECK_INT("insmod dummy", insmod(DUMMY, NULL), 0);
    unsigned long c[16];
    CHECK_INT("dummy0 listed", netdev_counters("dummy0", c), 0);
    device_settings();

    CHECK_INT("a second copy loads", insmod(DUMMY, "dummy_b"), 0);
    CHECK_INT("the second copy is dummy1", netdev_counters("dummy1", c), 0);
    CHECK("dummy1 has no ARP either", link_of("dummy1").flags & IFF_NOARP);
    CHECK_INT("rmmod the second copy", rmmod("dummy_b"), 0);
    CHECK_INT("dummy1 gone", netdev_counters("dummy1", c), -1);
    CHECK_INT("dummy0 stays", netdev_counters("dummy0", c), 0);

    counting();
    CHECK_INT("rmmod dummy", rmmod("dummy"), 0);
    CHECK_INT("dummy0 gone", netdev_counters("dummy0", c), -1);
    CHECK("no link left", !link_of("dummy0").found);

    CHECK_INT("insmod dummy again", insmod(DUMMY, NULL), 0);
    CHECK_INT("dummy0 listed again", netdev_counters("dummy0", c), 0);
    CHECK("counters start at zero", c[0] == 0 && c[1] == 0 && c[8] == 0 && c[9] == 0);
    device_settings();
    counting();
    CHECK_INT("rmmod dummy again", rmmod("dummy"), 0);
    return tt_done();
}
