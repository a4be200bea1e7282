/* The address, socket and count helpers of the TCP tools. */
#include <errno.h>
#include <netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <tcp_tool.h>
#include <unistd.h>

/* Text arguments become numbers, IPv4 endpoints and ready sockets. tcp_tool_count reads the port
   for tcp_tool_endpoint, which fills the address that tcp_tool_connect and tcp_tool_listen use.
   Those two print their own error and return -1, or return a descriptor the caller must close. */
long tcp_tool_count(const char* text) {
    if (!text || !*text) return -1;
    long value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        /* The limit is tested before multiplying, so value cannot overflow: after 214748364 a 7
           gives 2147483647 and passes, while an 8 is refused. */
        if (value > (0x7fffffffL - (*p - '0')) / 10) return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

int tcp_tool_endpoint(const char* host, const char* port, struct sockaddr_in* out) {
    uint8_t b[4];
    long p = tcp_tool_count(port);
    if (p < 0 || p > 65535) return 0;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)p);
    /* With no host the zeroed address stays, which means any local address; tcp_tool_listen relies
       on it. */
    if (!host) return 1;
    if (!parse_ipv4(host, b)) return 0;
    out->sin_addr.s_addr = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    return 1;
}

int tcp_tool_connect(const char* tool, const char* host, const char* port) {
    struct sockaddr_in to;
    if (!tcp_tool_endpoint(host, port, &to)) {
        fprintf(stderr, "%s: bad address %s:%s\n", tool, host, port);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) < 0) {
        /* The message comes before close, which could change errno. */
        fprintf(stderr, "%s: connect: %s\n", tool, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int tcp_tool_listen(const char* tool, const char* port, int backlog) {
    struct sockaddr_in at;
    if (!tcp_tool_endpoint(0, port, &at)) {
        fprintf(stderr, "%s: bad port %s\n", tool, port);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    /* This must precede bind, so that a restarted server can take a port whose old connections
       still linger. */
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, (struct sockaddr*)&at, sizeof at) < 0 || listen(fd, backlog) < 0) {
        fprintf(stderr, "%s: listen: %s\n", tool, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}
