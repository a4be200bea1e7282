/* Raw IPv4 sockets over "lo": sends with and without the user's header, fan-out to several
   socks of one protocol and the ICMP filter, bind, the raw option and the queue ioctls, ICMP
   errors on the error queue, /proc/net/raw, and the bad calls each refused with its error. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ipv4.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <tavektest.h>
#include <unistd.h>
#include "inet_guest.h"

/* Checks raw IPv4 sockets against the loopback interface: main sets up lo, then runs the groups in
   order and exits with the test library's result. Datagrams are either plain data, for which the
   kernel builds the header, or built whole in buf by crafted and sent on an IPPROTO_RAW socket.
   Received datagrams start with their IP header and usually land in the same buf, so what was sent
   is gone by then. Sockets of one protocol all get a copy of what arrives, so the groups drain or
   close theirs before moving on. Header fields are compared without byte swaps, which relies on a
   big-endian host. */
#define LOOPBACK 0x7f000001u
/* One of the protocol numbers set aside for experiments, so ordinary traffic does not reach these
   sockets. In /proc/net/raw it falls in slot 253 & 31 = 29. */
#define PROTO 253
#define FIONREAD_RAW 0x4004667f
#define OUTQ_RAW 0x40047473

static uint8_t buf[4096];

static struct sockaddr_in inet(uint32_t addr) {
    struct sockaddr_in a = {AF_INET, 0, {htonl(addr)}, {0}};
    return a;
}

static int receive(int fd, void* into, size_t size, int ms) {
    /* Waits for readability first and then reads without blocking, so a datagram that fails to
       arrive gives -1 instead of a hang. */
    return readable(fd, ms) ? (int)recv(fd, into, size, MSG_DONTWAIT) : -1;
}

/* An IPv4 header for a datagram of `total` bytes to 127.0.0.1, options after it. */
static int crafted(uint8_t protocol, uint16_t ident, uint16_t frag, const uint8_t* options, int optlen,
                   int total) {
    /* Leaves source, total length and checksum at 0 for the kernel. total may not exceed the 4096
       bytes of buf, and is handed back so that the caller can pass it on to the send. */
    memset(buf, 0, (size_t)total);
    struct ipv4_header* ip = (struct ipv4_header*)buf;
    /* The header length is kept in 4-byte words, so optlen must be a multiple of 4: 4 bytes of
       options make 24 / 4 = 6. */
    ip->version_ihl = (uint8_t)(0x40 | (20 + optlen) / 4);
    ip->ttl = 64;
    ip->protocol = protocol;
    /* ident and frag are stored exactly as given, without a swap. */
    ip->ident = ident;
    ip->frag_word = frag;
    ip->dest = htonl(LOOPBACK);
    if (optlen) memcpy(buf + 20, options, (size_t)optlen);
    /* Data bytes hold their own offset in the datagram, modulo 256, so that any one of them can be
       checked alone. */
    for (int i = 20 + optlen; i < total; i++) buf[i] = (uint8_t)i;
    return total;
}

static int send_to_lo(int fd, const void* data, size_t length) {
    struct sockaddr_in lo = inet(LOOPBACK);
    return (int)sendto(fd, data, length, 0, (struct sockaddr*)&lo, sizeof lo);
}

static void bad_socket_calls(void) {
    /* Lets buffers still in flight drain away, so that the count compared at the end belongs to
       this function. */
    inet_buffers_settle();
    long buffers = skbuffs_in_use();
    /* Cleared so that a value left by an earlier call cannot pass for the expected error. */
    errno = 0;
    CHECK_INT("raw with protocol 0", socket(AF_INET, SOCK_RAW, 0), -1);
    CHECK_INT("ESOCKTNOSUPPORT", errno, ESOCKTNOSUPPORT);
    CHECK("socket type 11", socket(AF_INET, 11, IPPROTO_ICMP) < 0);
    /* The protocol field of an IPv4 header is 8 bits wide, so 255 is the highest number that fits. */
    CHECK("protocol 256", socket(AF_INET, SOCK_RAW, 256) < 0);

    int hdr = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int on = 0;
    socklen_t len = sizeof on;
    /* The && folds any nonzero option value to 1 and a failed getsockopt to 0. The option was not
       set here: opening the socket with protocol 255 is enough. */
    CHECK_INT("protocol 255 includes the header", getsockopt(hdr, SOL_IP, IP_HDRINCL, &on, &len) == 0 && on, 1);
    static const struct {
        const char* name;
        int ihl, total, flags, error;
    } sends[] = {
        {"shorter than a header", 5, 10, 0, EINVAL},
        {"19 bytes", 5, 19, 0, EINVAL},
        {"IHL 4", 4, 40, 0, EINVAL},
        {"IHL past the data", 15, 40, 0, EINVAL},
        {"longer than 65535", 5, 65536, 0, EMSGSIZE},
        {"out-of-band", 5, 40, MSG_OOB, EOPNOTSUPP},
    };
    static uint8_t big[65536];
    /* 10 and 19 bytes cannot hold the 20-byte header, IHL 4 claims only 16, and IHL 15 claims 60
       of the 40 bytes sent. 65536 is one more than the total length field can express, and gets an
       error of its own. */
    for (unsigned i = 0; i < sizeof sends / sizeof *sends; i++) {
        /* Only the start is cleared, since the header bytes are all that is written; the rest of
           the static array is still zero. */
        memset(big, 0, 64);
        big[0] = (uint8_t)(0x40 | sends[i].ihl);
        big[9] = PROTO;
        struct sockaddr_in lo = inet(LOOPBACK);
        errno = 0;
        int r = (int)sendto(hdr, big, (size_t)sends[i].total, sends[i].flags, (struct sockaddr*)&lo, sizeof lo);
        CHECK_INT(sends[i].name, r, -1);
        CHECK_INT(sends[i].name, errno, sends[i].error);
    }

    int fd = socket(AF_INET, SOCK_RAW, PROTO);
    struct sockaddr_in a = inet(LOOPBACK);
    /* 8 bytes cover the family, port and address, but a full sockaddr_in is 16, and the shorter
       length is refused. */
    CHECK_INT("short address", sendto(fd, "x", 1, 0, (struct sockaddr*)&a, 8), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    a.sin_family = AF_UNIX;
    CHECK_INT("family 1", sendto(fd, "x", 1, 0, (struct sockaddr*)&a, sizeof a), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    a.sin_family = AF_UNSPEC;
    /* This send succeeds, so its datagram also reaches fd itself, which has the same protocol. It
       is not read and goes away when fd is closed. */
    CHECK_INT("family 0 taken as IPv4", sendto(fd, "x", 1, 0, (struct sockaddr*)&a, sizeof a), 1);
    /* The address given to the previous send is not remembered, so without a connect there is no
       destination. */
    CHECK_INT("no address, not connected", send(fd, "x", 1, 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    CHECK_INT("receive out-of-band", recv(fd, buf, sizeof buf, MSG_OOB | MSG_DONTWAIT), -1);
    CHECK_INT("EOPNOTSUPP", errno, EOPNOTSUPP);

    uint32_t filter = 0;
    /* The filter picks ICMP types and so exists only on a socket opened for IPPROTO_ICMP. */
    CHECK_INT("filter on protocol 253", setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, 4), -1);
    CHECK_INT("EOPNOTSUPP", errno, EOPNOTSUPP);
    int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK_INT("unknown raw option", setsockopt(icmp, SOL_RAW, 2, &filter, 4), -1);
    CHECK_INT("ENOPROTOOPT", errno, ENOPROTOOPT);
    filter = 0x12345678;
    CHECK_INT("filter set", setsockopt(icmp, SOL_RAW, ICMP_FILTER, &filter, 4), 0);
    /* A shorter value overwrites just the first bytes of the stored filter. On a big-endian host
       those are the high half, so 0x12345678 becomes 0xabcd5678. */
    uint16_t half = 0xabcd;
    CHECK_INT("two bytes of filter", setsockopt(icmp, SOL_RAW, ICMP_FILTER, &half, 2), 0);
    uint32_t got = 0;
    /* Offers more room than the filter has; the call is to bring the length down to the 4 bytes
       really written. */
    len = 8;
    CHECK_INT("filter read", getsockopt(icmp, SOL_RAW, ICMP_FILTER, &got, &len), 0);
    CHECK_INT("at most four bytes", len, 4);
    CHECK_INT("first half replaced", got, 0xabcd5678);
    /* All bits set, which is -1 once the kernel takes the length as a signed int. */
    len = (socklen_t)-1;
    CHECK_INT("negative length", getsockopt(icmp, SOL_RAW, ICMP_FILTER, &got, &len), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    /* Address 16 lies in the unmapped first page, so the copy must end in EFAULT instead of a
       crash. */
    CHECK_INT("filter from a bad pointer", setsockopt(icmp, SOL_RAW, ICMP_FILTER, (void*)16, 4), -1);
    CHECK_INT("EFAULT", errno, EFAULT);
    len = 4;
    CHECK_INT("filter to a bad pointer", getsockopt(icmp, SOL_RAW, ICMP_FILTER, (void*)16, &len), -1);
    CHECK_INT("EFAULT", errno, EFAULT);
    CHECK_INT("queue ioctl to a bad pointer", ioctl(icmp, FIONREAD_RAW, (void*)16), -1);
    CHECK_INT("EFAULT", errno, EFAULT);

    struct sockaddr_in b = inet(0x0a090909);
    CHECK_INT("bind to a foreign address", bind(fd, (struct sockaddr*)&b, sizeof b), -1);
    CHECK_INT("EADDRNOTAVAIL", errno, EADDRNOTAVAIL);
    b = inet(LOOPBACK);
    CHECK_INT("bind with a short address", bind(fd, (struct sockaddr*)&b, 8), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    /* The sockets are closed before the final count because a datagram still queued on one of them
       holds a buffer. */
    close(icmp);
    close(fd);
    close(hdr);
    inet_buffers_settle();
    CHECK_INT("socket buffers back to their count", skbuffs_in_use(), buffers);
}

/* The user's header is completed: source, length, identification and checksum. */
static void header_included(void) {
    /* The sending socket can carry any protocol number in its header but is not the one to
       receive; the PROTO socket gets the datagrams. */
    int hdr = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int rx = socket(AF_INET, SOCK_RAW, PROTO);
    static const struct {
        const char* name;
        uint16_t ident, frag;
        int fresh_ident;
    } cases[] = {
        {"identification kept", 0x4321, 0, 0},
        {"identification 0 with DF stays 0", 0, IPV4_DF, 0},
        {"identification 0 is chosen", 0, 0, 1},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof *cases; i++) {
        /* The total length is then set to a wrong 9999, to show that the kernel writes the true 60
           over it. */
        int total = crafted(PROTO, cases[i].ident, cases[i].frag, 0, 0, 60);
        ((struct ipv4_header*)buf)->total_length = 9999;
        CHECK_INT(cases[i].name, send_to_lo(hdr, buf, (size_t)total), total);
        int n = receive(rx, buf, sizeof buf, 1000);
        CHECK_INT("delivered whole", n, 60);
        /* By now buf holds the datagram as delivered, so the fields below are the kernel's and not
           those crafted put there. */
        struct ipv4_header* ip = (struct ipv4_header*)buf;
        CHECK_INT("total length set", ip->total_length, 60);
        CHECK_INT("source filled in", ip->source, LOOPBACK);
        CHECK_INT("header checksum", inet_sum(buf, 20), 0);
        /* The last byte still holds its offset from crafted, so the data came through whole and
           unshifted. */
        CHECK("payload intact", buf[59] == 59);
        /* A chosen identification cannot be predicted, so nothing is compared in that case; the
           pair of sends below covers it. */
        if (!cases[i].fresh_ident) CHECK_INT(cases[i].name, ip->ident, cases[i].ident);
    }
    /* The chosen identifications differ from one datagram to the next. */
    uint16_t idents[2];
    /* 20 bytes are a header with no data, which must still be delivered. */
    for (int i = 0; i < 2; i++) {
        int total = crafted(PROTO, 0, 0, 0, 0, 20);
        send_to_lo(hdr, buf, (size_t)total);
        CHECK_INT("bare header delivered", receive(rx, buf, sizeof buf, 1000), 20);
        idents[i] = ((struct ipv4_header*)buf)->ident;
    }
    CHECK("chosen identifications differ", idents[0] != idents[1]);
    close(rx);
    close(hdr);
}

/* Declared early because fan_out_and_filter counts table rows too, while the body stands with the
   other /proc readers. */
static int proc_rows(int slot, int num);

static void fan_out_and_filter(void) {
    /* Neither socket is bound or connected, so both match anything of protocol 253, including what
       a itself sends. */
    int a = socket(AF_INET, SOCK_RAW, PROTO), b = socket(AF_INET, SOCK_RAW, PROTO);
    CHECK_INT("sent without header", send_to_lo(a, "hello", 5), 5);
    for (int i = 0; i < 2; i++) {
        int fd = i ? b : a;
        struct sockaddr_in from;
        socklen_t fl = sizeof from;
        struct pollfd p = {fd, POLLIN, 0};
        /* Bounded wait, after which MSG_DONTWAIT turns a missing copy into a failed check. */
        poll(&p, 1, 1000);
        int n = (int)recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr*)&from, &fl);
        /* 20 bytes of built header and the 5 of "hello". */
        CHECK_INT(i ? "second sock gets it" : "sender's own sock gets it", n, 25);
        struct ipv4_header* ip = (struct ipv4_header*)buf;
        CHECK("built header", ip->version_ihl == 0x45 && ip->protocol == PROTO && ip->ttl == 64 &&
                                  ip->source == LOOPBACK && inet_sum(buf, 20) == 0);
        CHECK("data after it", !memcmp(buf + 20, "hello", 5));
        CHECK("sender's address", fl == sizeof from && from.sin_family == AF_INET &&
                                      from.sin_addr.s_addr == LOOPBACK && from.sin_port == 0);
    }
    /* A datagram that does not fit the buffer is cut and flagged. */
    send_to_lo(a, "hello", 5);
    struct iovec v = {buf, 10};
    struct msghdr m = {0, 0, &v, 1, 0, 0, 0};
    struct pollfd p = {b, POLLIN, 0};
    /* The recvmsg below may block, so the datagram is waited for first. */
    poll(&p, 1, 1000);
    CHECK_INT("cut datagram", recvmsg(b, &m, 0), 10);
    /* 10 of the 25 bytes fit. The rest is discarded with the datagram and cannot be read by a
       second call. */
    CHECK("truncation flag", m.msg_flags & MSG_TRUNC);
    /* Takes a's own copy of the second "hello" off its queue; b's was used up by the cut read. */
    while (receive(a, buf, sizeof buf, 100) >= 0) {
    }

    /* A sock bound to 127.0.0.2 sees only what is sent there. */
    int bound = socket(AF_INET, SOCK_RAW, PROTO);
    struct sockaddr_in two = inet(0x7f000002);
    CHECK_INT("bind to 127.0.0.2", bind(bound, (struct sockaddr*)&two, sizeof two), 0);
    send_to_lo(a, "one", 3);
    CHECK_INT("not for the bound sock", receive(bound, buf, sizeof buf, 300), -1);
    /* Only the return value matters here, so the count goes into a throwaway int. */
    CHECK_INT("bound sock: nothing queued", ioctl(bound, FIONREAD_RAW, &(int){0}), 0);
    sendto(a, "two", 3, 0, (struct sockaddr*)&two, sizeof two);
    struct pollfd pb = {bound, POLLIN, 0};
    poll(&pb, 1, 1000);
    int queued = -1;
    CHECK_INT("queue ioctl", ioctl(bound, FIONREAD_RAW, &queued), 0);
    /* The count includes the IP header: 20 + 3 bytes of "two". */
    CHECK_INT("first datagram's length", queued, 23);
    int outq = -1;
    CHECK_INT("output queue ioctl", ioctl(bound, OUTQ_RAW, &outq), 0);
    CHECK("output queue count", outq >= 0);
    /* No wait is needed, since the ioctl has already seen the datagram in the queue. */
    CHECK_INT("for the bound sock", receive(bound, buf, sizeof buf, 0), 23);
    close(bound);

    /* A disconnect undoes the connect and leaves the sock in the table, hearing everyone. */
    int listed = proc_rows(PROTO & 31, PROTO);
    int peer = socket(AF_INET, SOCK_RAW, PROTO);
    struct sockaddr_in lo = inet(LOOPBACK), unspec = {AF_UNSPEC, 0, {0}, {0}};
    CHECK_INT("connect", connect(peer, (struct sockaddr*)&lo, sizeof lo), 0);
    CHECK_INT("disconnect", connect(peer, (struct sockaddr*)&unspec, sizeof unspec), 0);
    /* proc_rows matches just rows whose local address is all zeros, so the extra row also shows
       that the disconnect left no local address behind. */
    CHECK_INT("disconnected sock still listed", proc_rows(PROTO & 31, PROTO), listed + 1);
    send_to_lo(a, "three", 5);
    CHECK_INT("disconnected sock still receives", receive(peer, buf, sizeof buf, 1000), 25);
    close(peer);
    /* A sock bound to an address keeps it through a connect and a disconnect. */
    bound = socket(AF_INET, SOCK_RAW, PROTO);
    CHECK_INT("bind again", bind(bound, (struct sockaddr*)&two, sizeof two), 0);
    CHECK_INT("connect the bound sock", connect(bound, (struct sockaddr*)&lo, sizeof lo), 0);
    CHECK_INT("disconnect the bound sock", connect(bound, (struct sockaddr*)&unspec, sizeof unspec), 0);
    send_to_lo(a, "four", 4);
    CHECK_INT("bound sock still deaf to 127.0.0.1", receive(bound, buf, sizeof buf, 300), -1);
    sendto(a, "five", 4, 0, (struct sockaddr*)&two, sizeof two);
    CHECK_INT("bound sock hears 127.0.0.2", receive(bound, buf, sizeof buf, 1000), 24);
    close(bound);
    /* Sockets a and b were given copies of everything sent above, and both queues are emptied
       before the sockets close. */
    while (receive(a, buf, sizeof buf, 100) >= 0) {
    }
    while (receive(b, buf, sizeof buf, 0) >= 0) {
    }
    close(a);
    close(b);

    /* ICMP socks: the one filtering echo requests sees only the reply. */
    int quiet = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), all = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    /* A set bit blocks its type, so this lets everything through except echo requests. */
    uint32_t no_requests = 1u << ICMP_TYPE_ECHO;
    setsockopt(quiet, SOL_RAW, ICMP_FILTER, &no_requests, sizeof no_requests);
    struct icmp_message echo = {ICMP_TYPE_ECHO, 0, 0, {.echo = {0x5151, 9}}};
    echo.checksum = inet_sum(&echo, sizeof echo);
    CHECK_INT("echo sent", send_to_lo(all, &echo, sizeof echo), 8);
    int types[2] = {-1, -1};
    /* Types are kept in order of arrival. 28 bytes are 20 of IP header and 8 of echo message, and
       any other length is recorded as -1. */
    for (int i = 0; i < 2; i++) types[i] = receive(all, buf, sizeof buf, 1000) == 28 ? buf[20] : -1;
    CHECK("unfiltered sock: request then reply", types[0] == ICMP_TYPE_ECHO && types[1] == ICMP_TYPE_ECHOREPLY);
    CHECK("filtered sock: the reply", receive(quiet, buf, sizeof buf, 1000) == 28 && buf[20] == ICMP_TYPE_ECHOREPLY);
    /* The request went out before the reply, so if it had passed the filter it would show up by
       now. */
    CHECK_INT("filtered sock: nothing more", receive(quiet, buf, sizeof buf, 200), -1);
    close(quiet);
    close(all);
}

/* A bad record-route pointer draws a parameter problem, reported to the raw socks of the
   offending protocol that asked for errors. */
static void errors_reported(void) {
    int hdr = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int asked = socket(AF_INET, SOCK_RAW, PROTO), silent = socket(AF_INET, SOCK_RAW, PROTO);
    int on = 1;
    /* An unconnected raw socket hears of ICMP errors only after asking with IP_RECVERR; silent
       stays as the counterexample. */
    CHECK_INT("errors asked for", setsockopt(asked, SOL_IP, IP_RECVERR, &on, sizeof on), 0);
    struct iovec v = {buf, sizeof buf};
    char control[128];
    struct msghdr m = {0, 0, &v, 1, control, sizeof control, 0};
    /* Shows that the queue starts out empty, so the entry read later comes from the datagram sent
       below. */
    CHECK_INT("empty error queue", recvmsg(asked, &m, MSG_ERRQUEUE | MSG_DONTWAIT), -1);
    CHECK_INT("EAGAIN", errno, EAGAIN);

    static const uint8_t bad_rr[4] = {IPOPT_RR, 3, 2, IPOPT_END};
    /* 40 bytes are a 24-byte header, options included, and 16 bytes of data. */
    int total = crafted(PROTO, 0x77, 0, bad_rr, 4, 40);
    CHECK_INT("offending datagram sent", send_to_lo(hdr, buf, (size_t)total), total);
    struct pollfd p = {asked, POLLERR, 0};
    poll(&p, 1, 1000);
    int err = 0;
    socklen_t len = sizeof err;
    /* Reading SO_ERROR also clears it. A failing getsockopt gives -1, which cannot be mistaken for
       EPROTO. */
    CHECK_INT("pending error", getsockopt(asked, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : -1, EPROTO);
    memset(control, 0, sizeof control);
    /* recvmsg writes its results into these fields, so both are reset before the message header is
       used again. */
    m.msg_controllen = sizeof control;
    m.msg_flags = 0;
    int n = (int)recvmsg(asked, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    /* The quoted header is stripped with its options, leaving 40 - 24 = 16 bytes. */
    CHECK_INT("quoted payload after the quoted header", n, 16);
    CHECK("flagged as from the error queue", m.msg_flags & MSG_ERRQUEUE);
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    CHECK("error control message", c && c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
    if (c) {
        struct sock_extended_err* ee = (struct sock_extended_err*)CMSG_DATA(c);
        CHECK_INT("errno", ee->ee_errno, EPROTO);
        CHECK_INT("origin", ee->ee_origin, SO_EE_ORIGIN_ICMP);
        CHECK_INT("type", ee->ee_type, ICMP_TYPE_PARAMETERPROB);
        /* Offset of the bad byte in the offending header: the option starts at 20 and its pointer
           is the third byte, 20 + 2. */
        CHECK_INT("pointer", ee->ee_info, 22);
        /* The address of the host that sent the error lies directly behind the extended error in
           the control data. */
        struct sockaddr_in* who = (struct sockaddr_in*)SO_EE_OFFENDER(ee);
        CHECK_INT("offender", who->sin_addr.s_addr, LOOPBACK);
    }
    CHECK_INT("the sock that did not ask hears nothing", recvmsg(silent, &m, MSG_ERRQUEUE | MSG_DONTWAIT), -1);
    len = sizeof err;
    getsockopt(silent, SOL_SOCKET, SO_ERROR, &err, &len);
    CHECK_INT("and has no error pending", err, 0);
    close(silent);
    close(asked);
    close(hdr);
}

/* Rows of /proc/net/raw with this slot and local port. */
static int proc_rows(int slot, int num) {
    static char text[16384];
    if (proc_read_chunked("/proc/net/raw", text, sizeof text, 100) < 0) return -1;
    char want[32];
    /* For slot 29 and protocol 253 this is "  29: 00000000:00FD ". The zero address limits the
       count to sockets not bound to an address. */
    snprintf(want, sizeof want, "%4d: 00000000:%04X ", slot, num);
    int rows = 0;
    /* The step past each match keeps strstr from finding the same row again. */
    for (char* p = text; (p = strstr(p, want)); p++) {
        rows++;
        /* The last column would be where the sock lies in kernel memory: it reads zero. */
        char row[129];
        memcpy(row, p, 128);
        row[128] = 0;
        /* Strips the padding and the newline, so that the last space left is the one before the
           final column. */
        for (int end = 127; end > 0 && (row[end] == ' ' || row[end] == '\n'); end--) row[end] = 0;
        char* last = strrchr(row, ' ');
        CHECK("no kernel address in the row", last && !strcmp(last + 1, "00000000"));
    }
    CHECK("header row", !strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue", 54));
    /* The heading is padded to the same width as the rows, so the whole text is a multiple of 128. */
    CHECK("rows of 128 bytes", strlen(text) % 128 == 0);
    return rows;
}

/* Returns -1 when the file cannot be read. */
static long raw_inuse(void) {
    static char text[1024];
    if (proc_read_file("/proc/net/sockstat", text, sizeof text) < 0) return -1;
    return proc_field(text, "RAW: inuse");
}

static void proc_file(void) {
    /* Taken as a base and compared by difference, so sockets open elsewhere do not matter as long
       as they stay open. */
    int before = proc_rows(PROTO & 31, PROTO);
    long inuse = raw_inuse();
    int a = socket(AF_INET, SOCK_RAW, PROTO), b = socket(AF_INET, SOCK_RAW, PROTO);
    /* The slot follows from the protocol, so two sockets of one protocol have to appear as
       separate rows under the same number. */
    CHECK_INT("two rows, one slot number", proc_rows(PROTO & 31, PROTO), before + 2);
    CHECK_INT("counted in sockstat", raw_inuse(), inuse + 2);
    close(a);
    close(b);
    CHECK_INT("rows gone with the socks", proc_rows(PROTO & 31, PROTO), before);
    CHECK_INT("and from sockstat", raw_inuse(), inuse);
}

int main(void) {
    CHECK("lo with 127.0.0.1", inet_lo_setup() >= 0);
    bad_socket_calls();
    header_included();
    fan_out_and_filter();
    errors_reported();
    proc_file();
    return tt_done();
}
