/* The level-0 socket options and the ancillary data of IPv4 on UDP sockets over "lo": the
   option ranges and short reads, the path MTU with and without a route, packet information,
   TTL and TOS received as control messages, packet information on send choosing the source,
   IP options set on a socket and read back by the receiver, and router alert refused. */
#include "inet_guest.h"
#include <sys/uio.h>
#include <tavektest.h>

/* In host byte order: compared with fields that went through ntohl, and put through htonl before
   it is stored in an address field. */
#define HERE IP4(192, 0, 2, 1)

/* Index of the loopback interface, set by main before the tests; ancillary expects it in the
   packet information. */
static int lo;

static int get_int(int fd, int name, int* value, socklen_t* len) {
    *len = sizeof *value;
    /* The call overwrites len with the length it returned, hence the reset before each read. A
       failed call may leave the value as it was, so callers look at the result first. */
    return getsockopt(fd, SOL_IP, name, value, len);
}

static void ranges(void) {
    int s = socket(AF_INET, SOCK_DGRAM, 0), v;
    socklen_t len;
    v = 0;
    /* A call that succeeds counts as 0 here, so a leftover errno is never mistaken for the
       refusal. */
    CHECK_INT("TTL 0 is refused", setsockopt(s, SOL_IP, IP_TTL, &v, sizeof v) < 0 ? errno : 0, EINVAL);
    v = 256;
    CHECK_INT("TTL 256 as well", setsockopt(s, SOL_IP, IP_TTL, &v, sizeof v) < 0 ? errno : 0, EINVAL);
    /* Move the TTL off its default first; otherwise the 64 read back below would not show that -1
       reset anything. */
    v = 9;
    setsockopt(s, SOL_IP, IP_TTL, &v, sizeof v);
    v = -1;
    CHECK_INT("TTL -1", setsockopt(s, SOL_IP, IP_TTL, &v, sizeof v), 0);
    CHECK_INT("gives the default back", get_int(s, IP_TTL, &v, &len) == 0 ? v : -1, 64);
    /* Starts at 0, so a call that writes nothing fails the check for 64. */
    unsigned char byte = 0;
    len = 1;
    CHECK_INT("a 1-byte read of an int option", getsockopt(s, SOL_IP, IP_TTL, &byte, &len), 0);
    CHECK("holds the value in its one byte", len == 1 && byte == 64);
    /* The socket is not connected yet and so has no route to take an MTU from; the connect further
       down supplies one. */
    CHECK_INT("the path MTU needs a route", get_int(s, IP_MTU, &v, &len) < 0 ? errno : 0, ENOTCONN);
    v = 3;
    CHECK_INT("discovery mode 3 is refused", setsockopt(s, SOL_IP, IP_MTU_DISCOVER, &v, sizeof v) < 0 ? errno : 0, EINVAL);
    v = 1;
    /* The value 1 is an ordinary "on", so the refusal comes from the kind of socket. The two
       raw-only options answer with different errors. */
    CHECK_INT("router alert is for raw sockets", setsockopt(s, SOL_IP, IP_ROUTER_ALERT, &v, sizeof v) < 0 ? errno : 0, EINVAL);
    CHECK_INT("header-include as well", setsockopt(s, SOL_IP, IP_HDRINCL, &v, sizeof v) < 0 ? errno : 0, ENOPROTOOPT);
    struct sockaddr_in to = inet_sa(INADDR_LOOPBACK, 9);
    /* Connecting a UDP socket sends nothing, so no receiver is needed on port 9. */
    connect(s, (struct sockaddr*)&to, sizeof to);
    struct inet_ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "lo");
    int mtu = ioctl(s, 0x8921, &r) == 0 ? (int)((uint32_t)r.family << 16 | r.port) : -1;
    CHECK_INT("connected, the path MTU is lo's", get_int(s, IP_MTU, &v, &len) == 0 ? v : -1, mtu);
    close(s);
}

/* One datagram with its control messages; the length, or -1. */
static int recv_with(int fd, char* buf, int size, char* control, int csize, struct msghdr* m,
                     struct sockaddr_in* from) {
    /* Static because the caller's msghdr still points at it after the return. The next call
       overwrites it. */
    static struct iovec v;
    v.iov_base = buf;
    v.iov_len = (size_t)size;
    memset(m, 0, sizeof *m);
    m->msg_name = from;
    m->msg_namelen = sizeof *from;
    m->msg_iov = &v;
    m->msg_iovlen = 1;
    m->msg_control = control;
    /* Room on the way in, bytes used on the way out; find walks the messages by the value recvmsg
       leaves here. */
    m->msg_controllen = (size_t)csize;
    if (!readable(fd, 1000)) return -1;
    return (int)recvmsg(fd, m, MSG_DONTWAIT);
}

/* The result points into the caller's control buffer, so it holds only until the next receive into
   that buffer. Null when no such message came. */
static struct cmsghdr* find(struct msghdr* m, int type) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == SOL_IP && c->cmsg_type == type) return c;
    return 0;
}

static void ancillary(void) {
    int r = udp_bound(0, 0, 0), s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, ttl = 7, tos = 0x10;
    setsockopt(r, SOL_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(r, SOL_IP, IP_RECVTTL, &on, sizeof on);
    setsockopt(r, SOL_IP, IP_RECVTOS, &on, sizeof on);
    setsockopt(s, SOL_IP, IP_TTL, &ttl, sizeof ttl);
    setsockopt(s, SOL_IP, IP_TOS, &tos, sizeof tos);
    struct sockaddr_in to = inet_sa(HERE, local_port(r)), from;
    sendto(s, "anc", 3, 0, (struct sockaddr*)&to, sizeof to);
    char buf[16], control[256];
    struct msghdr m;
    CHECK_INT("a datagram with its control messages", recv_with(r, buf, sizeof buf, control, sizeof control, &m, &from), 3);
    struct cmsghdr* c = find(&m, IP_PKTINFO);
    CHECK("packet information", c && c->cmsg_len == CMSG_LEN(sizeof(struct in_pktinfo)));
    if (c) {
        struct in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        CHECK_INT("names lo", info.ipi_ifindex, lo);
        CHECK_INT("and the destination", ntohl(info.ipi_addr.s_addr), HERE);
        CHECK_INT("and the local address to answer from", ntohl(info.ipi_spec_dst.s_addr), HERE);
    }
    /* Switched on with IP_RECVTTL, but the message itself has type IP_TTL; TOS follows the same
       pattern. */
    c = find(&m, IP_TTL);
    /* Stays -1 when the message is missing, which fails the check. */
    int got = -1;
    if (c) memcpy(&got, CMSG_DATA(c), sizeof got);
    CHECK_INT("the TTL it came with", got, 7);
    c = find(&m, IP_TOS);
    /* The TOS travels as a single byte, unlike the TTL, which is copied as an int. */
    CHECK_INT("and the TOS", c ? *CMSG_DATA(c) : -1, 0x10);

    /* A short control area: what fits, and MSG_CTRUNC. */
    sendto(s, "anc", 3, 0, (struct sockaddr*)&to, sizeof to);
    /* Room for one packet information message while three kinds are switched on. The data is not
       affected: all 3 bytes still arrive. */
    CHECK_INT("into a short control area", recv_with(r, buf, sizeof buf, control, (int)CMSG_SPACE(sizeof(struct in_pktinfo)), &m, &from), 3);
    CHECK("the rest is cut off and flagged", m.msg_flags & MSG_CTRUNC);

    /* Packet information on send picks the source address. */
    union {
        /* Gives the byte array the alignment a control message header needs. */
        struct cmsghdr h;
        char bytes[CMSG_SPACE(sizeof(struct in_pktinfo))];
    } out;
    memset(&out, 0, sizeof out);
    out.h.cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    out.h.cmsg_level = SOL_IP;
    out.h.cmsg_type = IP_PKTINFO;
    struct in_pktinfo pick;
    /* The interface index stays 0, so only the source address is chosen. */
    memset(&pick, 0, sizeof pick);
    pick.ipi_spec_dst.s_addr = htonl(HERE);
    memcpy(CMSG_DATA(&out.h), &pick, sizeof pick);
    to = inet_sa(INADDR_LOOPBACK, local_port(r));
    struct iovec v = {"src", 3};
    struct msghdr sm;
    memset(&sm, 0, sizeof sm);
    sm.msg_name = &to;
    sm.msg_namelen = sizeof to;
    sm.msg_iov = &v;
    sm.msg_iovlen = 1;
    sm.msg_control = &out;
    sm.msg_controllen = sizeof out;
    CHECK_INT("a send with packet information", sendmsg(s, &sm, 0), 3);
    CHECK_INT("arrives", recv_with(r, buf, sizeof buf, control, sizeof control, &m, &from), 3);
    CHECK_INT("from the address it chose", ntohl(from.sin_addr.s_addr), HERE);
    close(r);
    close(s);
}

static void options(void) {
    int r = udp_bound(0, 0, 0), s = socket(AF_INET, SOCK_DGRAM, 0), on = 1;
    /* Record route with room for two addresses, then end of list. */
    unsigned char rr[12] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    /* Length 11 is 3 bytes of type, length and pointer plus two 4-byte slots; the twelfth byte
       pads the options to a multiple of four. */
    CHECK_INT("IP_OPTIONS with record route", setsockopt(s, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0);
    unsigned char back[40];
    socklen_t len = sizeof back;
    CHECK_INT("read back", getsockopt(s, SOL_IP, IP_OPTIONS, back, &len), 0);
    CHECK("as they were set", len == sizeof rr && !memcmp(back, rr, 3));
    setsockopt(r, SOL_IP, IP_RECVOPTS, &on, sizeof on);
    struct sockaddr_in to = inet_sa(INADDR_LOOPBACK, local_port(r)), from;
    CHECK_INT("a send with them", sendto(s, "opt", 3, 0, (struct sockaddr*)&to, sizeof to), 3);
    char buf[16], control[256];
    struct msghdr m;
    CHECK_INT("arrives", recv_with(r, buf, sizeof buf, control, sizeof control, &m, &from), 3);
    struct cmsghdr* c = find(&m, IP_RECVOPTS);
    CHECK("the receiver sees the options", c && c->cmsg_len >= CMSG_LEN(11));
    if (c) {
        unsigned char* o = CMSG_DATA(c);
        CHECK("a record route", o[0] == 7 && o[1] == 11);
        uint32_t first;
        memcpy(&first, o + 3, 4);
        /* The pointer counts from 1, so 4 means the first slot, at offset 3. One recorded address
           moves it to 8. */
        CHECK("holding the sender's address", o[2] >= 8 && ntohl(first) == INADDR_LOOPBACK);
    }
    /* The IP header is at most 60 bytes, 20 of them fixed, which leaves 40 for options. */
    CHECK_INT("options of 41 bytes are too long", setsockopt(s, SOL_IP, IP_OPTIONS, back, 41) < 0 ? errno : 0, EINVAL);
    CHECK_INT("empty options clear them", setsockopt(s, SOL_IP, IP_OPTIONS, rr, 0), 0);
    /* The earlier read shrank len to 12; give the whole buffer again. */
    len = sizeof back;
    CHECK_INT("so none are read back", getsockopt(s, SOL_IP, IP_OPTIONS, back, &len) == 0 ? (int)len : -1, 0);
    close(r);
    close(s);
}

int main(void) {
    lo = inet_lo_setup();
    CHECK("lo up with 127.0.0.1", lo > 0);
    CHECK_INT("and 192.0.2.1 on lo:1", inet_lo_alias("lo:1", HERE), 0);
    /* The baseline must be taken after the set-up has settled and before the first test socket, or
       the comparison at the end means nothing. */
    inet_buffers_settle();
    long buffers = skbuffs_in_use();
    ranges();
    ancillary();
    options();
    /* Each test closes its sockets, so a buffer still held by then was lost on one of the paths
       above. */
    CHECK_INT("socket buffers in use are back where they started", skbuffs_in_use(), buffers);
    return tt_done();
}
