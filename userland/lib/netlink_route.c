/* The routing-netlink socket the network tools share, and dotted IPv4 addresses. */
#include <errno.h>
#include <netlink.h>
#include <stdlib.h>
#include <sys/socket.h>

int netlink_route_open(void) {
    int fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, 0, 0};
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0) return -1;
    return fd;
}

int netlink_route_send(int fd, const void* message, uint32_t length) {
    struct netlink_addr to = {AF_NETLINK_FAMILY, 0, 0, 0};
    return sendto(fd, message, length, 0, (struct sockaddr*)&to, sizeof to) < 0 ? -errno : 0;
}

int parse_ipv4(const char* s, uint8_t out[4]) {
    for (int i = 0; i < 4; i++) {
        char* end;
        long v = strtol(s, &end, 10);
        if (end == s || v < 0 || v > 255 || (i < 3 ? *end != '.' : *end != 0)) return 0;
        out[i] = (uint8_t)v;
        s = end + 1;
    }
    return 1;
}
