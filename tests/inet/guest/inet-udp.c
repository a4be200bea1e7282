/* UDP over "lo": transfers, ports from the rover, binding conflicts, which sock a datagram
   picks, broadcast to several, truncation, the queue ioctls, /proc/net/udp and the counters;
   the wire form seen by a packet socket (checksums, 0 sent as 0xFFFF, no checksum on
   request) and datagrams injected through one (checksum 0, lying lengths); bad
   call arguments; ICMP port unreachable as ECONNREFUSED and on the error queue. Buffers in
   use end where they started. */
#include "inet_guest.h"
#include <fcntl.h>
#include <sys/uio.h>
#include <tavektest.h>

/* Checks datagram sockets from both sides: through the ordinary calls, and through packet sockets
   that read or write the IP datagram itself. The small checksum and byte-order helpers serve both
   wire, which verifies what the kernel sent, and inject, which builds what the kernel is to
   receive. Delivery and ICMP reports are awaited with bounded polls, and counters are compared
   with a value taken shortly before. Each test closes the sockets it uses, because main compares
   the number of socket buffers before and after the whole run. */
#define LO IP4(127, 0, 0, 1)
/* Input routes refuse loopback addresses from outside: injected datagrams go to lo:1's
   address from one with no route, which the source check lets through. */
#define HERE IP4(192, 0, 2, 1)
#define PEER IP4(198, 51, 100, 2)
#define FIONREAD_ 0x4004667f
#define OUTQ_ 0x40047473

/* Interface index of the loopback, set by main before the tests start; wire and injected open
   their packet sockets on it. */
static int lo;

/* Folding once is not always enough: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and the second round
   gives 1. The loop runs until nothing is left above 16 bits. */
static uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

/* Adds big-endian 16-bit words to a running sum, which is returned unfolded so that sums can be
   chained. An odd last byte counts as the high half of a word padded with zero: 12 34 56 gives
   0x1234 + 0x5600 = 0x6834. */
static uint32_t sum16(const uint8_t* p, int len, uint32_t sum) {
    for (int i = 0; i + 1 < len; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += (uint32_t)p[len - 1] << 8;
    return sum;
}

/* The sum of the pseudo-header, UDP header and data: 0xFFFF when the checksum is right. */
static uint16_t udp_sum(uint32_t src, uint32_t dst, const uint8_t* udp, int len) {
    /* Addresses are in host order, 17 is UDP's protocol number, and len enters the sum as the
       pseudo-header's length as well as bounding the data. With the checksum field set to 0, the
       complement of the result is the checksum to store, which is how injected uses it. */
    uint32_t s = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 17 + (uint32_t)len;
    return fold(sum16(udp, len, s));
}

/* Stores the low 16 bits in network order, byte by byte, so the place in the packet need not be
   aligned. */
static void put16(uint8_t* p, unsigned v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static unsigned get16(const uint8_t* p) { return (unsigned)(p[0] << 8 | p[1]); }

static void transfers(void) {
    /* Port 0 lets the kernel choose for a, while b asks for 4001; the checks below rely on the
       third argument 0 leaving address reuse off. */
    int a = udp_bound(LO, 0, 0), b = udp_bound(LO, 4001, 0);
    CHECK("two UDP sockets bound on 127.0.0.1", a >= 0 && b >= 0);
    if (a < 0 || b < 0) return;
    uint16_t pa = local_port(a), pb = local_port(b);
    CHECK("the rover's port lies in 1024-4999", pa >= 1024 && pa <= 4999);
    CHECK_INT("and the given one", pb, 4001);
    /* Room for the largest datagram in the receive buffer. */
    int room = 256 * 1024;
    setsockopt(a, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

    struct sockaddr_in to = inet_sa(LO, pb), from;
    CHECK_INT("sendto", sendto(a, "hello", 5, 0, (struct sockaddr*)&to, sizeof to), 5);
    char buf[70000];
    CHECK_INT("recvfrom", udp_recv(b, buf, sizeof buf, &from), 5);
    CHECK("the bytes arrive", !memcmp(buf, "hello", 5));
    CHECK_INT("the sender's port", ntohs(from.sin_port), pa);
    CHECK_INT("the sender's address", ntohl(from.sin_addr.s_addr), LO);

    /* Connected: send and recv without addresses; the peer name is the connected one. */
    to = inet_sa(LO, pa);
    CHECK_INT("connect", connect(b, (struct sockaddr*)&to, sizeof to), 0);
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    CHECK_INT("getpeername", getpeername(b, (struct sockaddr*)&peer, &plen), 0);
    CHECK_INT("the peer's port", ntohs(peer.sin_port), pa);
    CHECK_INT("send on a connected socket", send(b, "back", 4, 0), 4);
    CHECK_INT("recv of it", udp_recv(a, buf, sizeof buf, 0), 4);

    /* The largest datagram goes through in fragments; one byte more does not fit IPv4. */
    for (int i = 0; i < 65507; ++i) buf[i] = (char)(i * 7);
    /* An IPv4 datagram holds at most 65535 bytes; less 20 for the IP header and 8 for the UDP
       header, 65507 remain for data. */
    CHECK_INT("a 65507-byte datagram", send(b, buf, 65507, 0), 65507);
    static char got[70000];
    CHECK_INT("arrives whole", udp_recv(a, got, sizeof got, 0), 65507);
    CHECK("with its bytes", !memcmp(buf, got, 65507));
    CHECK_INT("65508 bytes do not fit", send(b, buf, 65508, 0) < 0 ? errno : 0, EMSGSIZE);
    CHECK_INT("65536 bytes are refused", send(b, buf, 65536, 0) < 0 ? errno : 0, EMSGSIZE);

    /* A disconnect through AF_UNSPEC leaves the bound port. */
    struct sockaddr_in none;
    /* A zeroed address has family 0, which is AF_UNSPEC. */
    memset(&none, 0, sizeof none);
    CHECK_INT("disconnect", connect(b, (struct sockaddr*)&none, sizeof none), 0);
    CHECK_INT("no peer after it", getpeername(b, (struct sockaddr*)&peer, &plen) < 0 ? errno : 0, ENOTCONN);
    /* The port was given by an explicit bind, so dropping the peer must not release it. */
    CHECK_INT("the bound port stays", local_port(b), pb);
    CHECK_INT("send without an address", send(b, "x", 1, 0) < 0 ? errno : 0, ENOTCONN);

    /* An unbound socket gets its port on the first send. */
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    to = inet_sa(LO, pb);
    CHECK_INT("a send binds automatically", sendto(c, "q", 1, 0, (struct sockaddr*)&to, sizeof to), 1);
    uint16_t pc = local_port(c);
    CHECK("to a port of the range", pc >= 1024 && pc <= 4999);
    /* The receive fills in from before its port is looked at. If nothing arrives the value is 0,
       which can't equal a port in the range. */
    CHECK_INT("from that port", udp_recv(b, buf, sizeof buf, &from) == 1 ? ntohs(from.sin_port) : 0, pc);
    close(a);
    close(b);
    close(c);
}

static void binding(void) {
    int a = udp_bound(LO, 3999, 0);
    CHECK("bind 127.0.0.1:3999", a >= 0);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = inet_sa(0, 3999);
    CHECK_INT("the wildcard on that port is in use", bind(b, (struct sockaddr*)&at, sizeof at) < 0 ? errno : 0, EADDRINUSE);
    close(b);
    close(a);
    a = udp_bound(LO, 3999, 1);
    b = udp_bound(0, 3999, 1);
    CHECK("both with SO_REUSEADDR share the port", a >= 0 && b >= 0);
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    at = inet_sa(LO, 3999);
    /* Sharing needs the option on every socket involved: c has not set it, so it is refused
       although both holders have. */
    CHECK_INT("but not with one that lacks it", bind(c, (struct sockaddr*)&at, sizeof at) < 0 ? errno : 0, EADDRINUSE);
    CHECK_INT("a second bind of a bound socket", bind(a, (struct sockaddr*)&at, sizeof at) < 0 ? errno : 0, EINVAL);
    /* The failed bind left c unbound, so this one and the next are judged by the address given and
       not by an earlier binding. */
    at = inet_sa(IP4(203, 0, 113, 1), 0);
    CHECK_INT("an address not on this host", bind(c, (struct sockaddr*)&at, sizeof at) < 0 ? errno : 0, EADDRNOTAVAIL);
    CHECK_INT("a short address", bind(c, (struct sockaddr*)&at, 15) < 0 ? errno : 0, EINVAL);
    close(a);
    close(b);
    close(c);
}

/* Three sockets on one port: the connected one takes its peer's datagrams, the one bound to
   the address takes the rest before the wildcard. */
static void best_match(void) {
    /* All three on port 4100 need SO_REUSEADDR to coexist. Two of them have the same local
       address, so until conn is connected nothing sets it apart from bound. */
    int any = udp_bound(0, 4100, 1), bound = udp_bound(LO, 4100, 1), conn = udp_bound(LO, 4100, 1);
    /* The peer's address and port must be exactly the ones conn connects to below, or its datagram
       would not be matched to that socket. */
    int peer = udp_bound(IP4(127, 0, 0, 2), 1000, 0), other = udp_bound(IP4(127, 0, 0, 3), 0, 0);
    CHECK("five sockets", any >= 0 && bound >= 0 && conn >= 0 && peer >= 0 && other >= 0);
    struct sockaddr_in to = inet_sa(IP4(127, 0, 0, 2), 1000);
    CHECK_INT("connect the third", connect(conn, (struct sockaddr*)&to, sizeof to), 0);
    to = inet_sa(LO, 4100);
    char buf[16];
    /* Both datagrams go to the same destination and differ only in their source, so the source
       alone decides which socket receives them. */
    sendto(peer, "P", 1, 0, (struct sockaddr*)&to, sizeof to);
    sendto(other, "O", 1, 0, (struct sockaddr*)&to, sizeof to);
    CHECK_INT("the peer's datagram to the connected socket", udp_recv(conn, buf, sizeof buf, 0) == 1 ? buf[0] : 0, 'P');
    CHECK_INT("the other to the address-bound one", udp_recv(bound, buf, sizeof buf, 0) == 1 ? buf[0] : 0, 'O');
    /* Both datagrams have been read from the other two sockets, so a third arrival here would be a
       duplicate. The wait of 100 ms gives it time to show. */
    CHECK("nothing for the wildcard", !readable(any, 100));
    close(any);
    close(bound);
    close(conn);
    close(peer);
    close(other);
}

static void broadcast(void) {
    int a = udp_bound(0, 4200, 1), b = udp_bound(0, 4200, 1), s = udp_bound(LO, 0, 0);
    CHECK("two receivers and a sender", a >= 0 && b >= 0 && s >= 0);
    struct sockaddr_in to = inet_sa(IP4(127, 255, 255, 255), 4200);
    CHECK_INT("broadcast needs SO_BROADCAST", sendto(s, "B", 1, 0, (struct sockaddr*)&to, sizeof to) < 0 ? errno : 0, EACCES);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    CHECK_INT("with it the send goes", sendto(s, "B", 1, 0, (struct sockaddr*)&to, sizeof to), 1);
    char buf[4];
    /* Each receiver must get a copy of the single datagram sent, where a datagram to one address
       goes to a single socket. */
    CHECK_INT("the first receiver has it", udp_recv(a, buf, sizeof buf, 0), 1);
    CHECK_INT("the second as well", udp_recv(b, buf, sizeof buf, 0), 1);
    close(a);
    close(b);
    close(s);
}

static void reading(void) {
    int r = udp_bound(LO, 0, 0), s = udp_bound(LO, 0, 0);
    struct sockaddr_in to = inet_sa(LO, local_port(r));
    /* Starts at -1 so that the 0 expected below has to come from the ioctl. */
    int queued = -1;
    CHECK_INT("nothing readable yet", ioctl(r, FIONREAD_, &queued) == 0 ? queued : -1, 0);
    sendto(s, "0123456789", 10, 0, (struct sockaddr*)&to, sizeof to);
    sendto(s, "abc", 3, 0, (struct sockaddr*)&to, sizeof to);
    readable(r, 1000);
    /* 10 and not 13: the two datagrams waiting are not added up, since one read never returns more
       than one of them. */
    CHECK_INT("FIONREAD gives the first datagram's length", ioctl(r, FIONREAD_, &queued) == 0 ? queued : -1, 10);
    CHECK_INT("the send queue is empty again", ioctl(s, OUTQ_, &queued) == 0 ? queued : -1, 0);
    /* Address 4 is not mapped in the process, so storing the answer must fail with an error. */
    CHECK_INT("the queue ioctls check their pointer", ioctl(r, FIONREAD_, (void*)4) < 0 ? errno : 0, EFAULT);
    char buf[16];
    /* The peek leaves the datagram queued, so the recvmsg below sees the same ten bytes from the
       start. */
    CHECK_INT("a peek", recv(r, buf, 4, MSG_PEEK), 4);
    struct iovec v = {buf, 4};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    /* Four of the ten bytes fit. The call returns the number copied, and MSG_TRUNC in the flags is
       the sign that six were dropped. */
    CHECK_INT("a short read gives the buffer's length", recvmsg(r, &m, 0), 4);
    CHECK("with MSG_TRUNC", m.msg_flags & MSG_TRUNC);
    CHECK("and the first bytes", !memcmp(buf, "0123", 4));
    CHECK_INT("the rest is gone: the next read is the next datagram", recv(r, buf, sizeof buf, MSG_DONTWAIT), 3);
    CHECK_INT("an empty queue", recv(r, buf, sizeof buf, MSG_DONTWAIT) < 0 ? errno : 0, EAGAIN);
    close(r);
    close(s);
}

/* /proc/net/udp: 128-byte rows; a bound socket's row names its address and port. */
static void proc_rows(void) {
    int a = udp_bound(LO, 4321, 0);
    static char text[16384];
    int n = proc_read_file("/proc/net/udp", text, sizeof text);
    /* At least two rows of 128 bytes are needed, the header and that of the socket just bound. */
    CHECK("the file is whole rows", n >= 256 && n % 128 == 0);
    CHECK("the header", !strncmp(text, "  sl  local_address rem_address   st tx_queue", 45));
    int ok = 1;
    for (int i = 0; i + 128 <= n; i += 128) ok &= text[i + 127] == '\n';
    CHECK("each row ends at byte 127", ok);
    /* Port 4321 is 0x10E1, and the 97 in front is 4321 mod 128. The remote side is all zeros as
       the socket is not connected. */
    char* bound = strstr(text, "  97: 7F000001:10E1 00000000:0000 07 ");
    CHECK("the bound row: chain, address and port", bound != 0);
    if (bound) {
        /* The last column would be where the sock lies in kernel memory: it reads zero. */
        char row[129];
        memcpy(row, bound, 128);
        row[128] = 0;
        /* Strips the padding and newline from the end, so that the last space left in the row is
           the one just before its final column. */
        for (int end = 127; end > 0 && (row[end] == ' ' || row[end] == '\n'); end--) row[end] = 0;
        char* last = strrchr(row, ' ');
        CHECK("no kernel address in the row", last && !strcmp(last + 1, "00000000"));
    }
    /* Read in uneven steps, the text is the same. */
    static char steps[16384];
    /* 129 is one more than a row, so each full read begins one byte further into a row than the
       last: at byte 0, then 1, then 2. Offsets inside a row are thereby exercised, not just row
       boundaries. The set of sockets must stay the same between the reads for the texts to agree. */
    int m = proc_read_chunked("/proc/net/udp", steps, sizeof steps, 129);
    CHECK("reads of 129 bytes give the same text", m == n && !memcmp(text, steps, (size_t)n));
    m = proc_read_chunked("/proc/net/udp", steps, sizeof steps, 1);
    CHECK("reads of 1 byte as well", m == n && !memcmp(text, steps, (size_t)n));
    static char stat[1024];
    proc_read_file("/proc/net/sockstat", stat, sizeof stat);
    /* The count is compared with one taken just before, so sockets held by others don't matter as
       long as they stay the same. */
    int before = (int)proc_field(strstr(stat, "UDP:") ? strstr(stat, "UDP:") : stat, "UDP: inuse");
    int b = udp_bound(LO, 0, 0);
    proc_read_file("/proc/net/sockstat", stat, sizeof stat);
    CHECK_INT("sockstat counts a new UDP socket", proc_field(strstr(stat, "UDP:") ? strstr(stat, "UDP:") : stat, "UDP: inuse"), before + 1);
    close(a);
    close(b);
}

/* The next datagram to port, as it crossed "lo": IP header and all. */
static int captured(int cap, uint16_t port, uint8_t* pkt, int len) {
    struct packet_address from;
    for (int tries = 0; tries < 8; ++tries) {
        int n = recv_incoming(cap, pkt, len, &from);
        if (n < 28) return -1;
        int ihl = (pkt[0] & 15) * 4;
        if (pkt[9] == 17 && get16(pkt + ihl + 2) == port) return n;
    }
    return -1;
}

static void wire(void) {
    /* Opened before anything is sent, as a packet socket sees only traffic from then on. With
       SOCK_DGRAM the link header is left off, so each packet begins with its IP header. */
    int cap = pkt_open(SOCK_DGRAM, 0x0800, lo);
    int r = udp_bound(LO, 0, 0), s = udp_bound(LO, 0, 0);
    CHECK("a capture on lo and two UDP sockets", cap >= 0 && r >= 0 && s >= 0);
    uint16_t pr = local_port(r), ps = local_port(s);
    struct sockaddr_in to = inet_sa(LO, pr);
    uint8_t pkt[256];
    char buf[64];

    sendto(s, "checksummed", 11, 0, (struct sockaddr*)&to, sizeof to);
    int n = captured(cap, pr, pkt, sizeof pkt);
    CHECK_INT("the datagram on the wire", n, 20 + 8 + 11);
    if (n > 0) {
        /* With a 20-byte IP header, the UDP source port is at 20, the length at 24 and the
           checksum at 26. The length counts header and data: 8 + 11 = 19. */
        CHECK_INT("its length field", get16(pkt + 24), 19);
        CHECK_INT("its source port", get16(pkt + 20), ps);
        CHECK("a checksum is set", get16(pkt + 26) != 0);
        CHECK_INT("and right", udp_sum(LO, LO, pkt + 20, 19), 0xffff);
    }
    /* Takes the datagram out of the queue, so the receives below return the later ones. */
    udp_recv(r, buf, sizeof buf, 0);

    /* Two payload bytes that make the computed checksum 0: it goes out as 0xFFFF. */
    uint8_t h[10];
    put16(h, ps);
    put16(h + 2, pr);
    put16(h + 4, 10);
    put16(h + 6, 0);
    h[8] = h[9] = 0;
    /* The sum over the header to come, with checksum and data still zero. Adding x, its distance
       from 0xFFFF, as the two data bytes brings the total to 0xFFFF, whose complement is 0. If
       rest were 0x1234, x would be 0xEDCB. In UDP a 0 on the wire means that there is no checksum,
       so a computed 0 has to be sent in its other form. */
    uint16_t rest = udp_sum(LO, LO, h, 10);
    uint16_t x = (uint16_t)(0xffff - rest);
    uint8_t payload[2] = {(uint8_t)(x >> 8), (uint8_t)x};
    sendto(s, payload, 2, 0, (struct sockaddr*)&to, sizeof to);
    n = captured(cap, pr, pkt, sizeof pkt);
    CHECK_INT("a computed 0 is sent as 0xFFFF", n > 0 ? get16(pkt + 26) : -1, 0xffff);
    CHECK_INT("and received", udp_recv(r, buf, sizeof buf, 0), 2);

    int on = 1;
    /* Set on the sender, and the receiver is left as it was: it must take a datagram whose
       checksum field is 0 without checking it. */
    CHECK_INT("SO_NO_CHECK", setsockopt(s, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    sendto(s, "plain", 5, 0, (struct sockaddr*)&to, sizeof to);
    n = captured(cap, pr, pkt, sizeof pkt);
    CHECK_INT("without a checksum the field is 0", n > 0 ? (int)get16(pkt + 26) : -1, 0);
    CHECK_INT("and the datagram is taken", udp_recv(r, buf, sizeof buf, 0), 5);
    close(cap);
    close(r);
    close(s);
}

/* An IPv4 datagram from PEER to HERE carrying the given UDP bytes. */
static int inject(int out, const uint8_t* udp, int len) {
    /* The room of 128 bytes allows up to 108 bytes of UDP after the 20-byte header. */
    uint8_t pkt[128];
    memset(pkt, 0, 20);
    /* Version 4 and a header of five 32-bit words, so no options. */
    pkt[0] = 0x45;
    put16(pkt + 2, (unsigned)(20 + len));
    put16(pkt + 4, 0x4242);
    pkt[8] = 64;
    pkt[9] = 17;
    put16(pkt + 12, PEER >> 16);
    put16(pkt + 14, PEER & 0xffff);
    put16(pkt + 16, HERE >> 16);
    put16(pkt + 18, HERE & 0xffff);
    /* Computed last, because the sum covers the fields above, and with its own two bytes still
       zero from the memset. */
    put16(pkt + 10, (uint16_t)~fold(sum16(pkt, 20, 0)));
    memcpy(pkt + 20, udp, (size_t)len);
    struct packet_address a = pkt_addr(lo, 0x0800);
    a.addr_len = 6;
    /* Returns what sendto took, IP header included: 20 bytes of UDP give 40. */
    return (int)sendto(out, pkt, (size_t)(20 + len), 0, (struct sockaddr*)&a, sizeof a);
}

static void injected(void) {
    int out = pkt_open(SOCK_DGRAM, 0x0800, lo);
    /* Bound to HERE and not to LO, as this is the destination that inject writes into its packets. */
    int r = udp_bound(HERE, 0, 0);
    uint16_t pr = local_port(r);
    uint8_t u[40];
    char buf[64];
    struct sockaddr_in from;
    /* 8 header bytes and 12 of data, the checksum filled in by set_sum. */
    #define SETUP(len_field, check_field)                                   \
        do {                                                                \
            put16(u, 2222);                                                 \
            put16(u + 2, pr);                                               \
            put16(u + 4, (len_field));                                      \
            put16(u + 6, 0);                                                \
            memcpy(u + 8, "abcdefghijkl", 12);                              \
            put16(u + 6, (check_field));                                    \
        } while (0)

    SETUP(20, 0);
    CHECK_INT("an injected datagram without a checksum", inject(out, u, 20), 40);

    CHECK_INT("is accepted", udp_recv(r, buf, sizeof buf, &from), 12);
    CHECK_INT("from its port", ntohs(from.sin_port), 2222);

    SETUP(20, 0);
    /* SETUP has left the checksum field at 0, which the sum needs. The complement of that sum is
       the value that makes the receiver's total 0xFFFF. */
    put16(u + 6, (uint16_t)~udp_sum(PEER, HERE, u, 20));
    inject(out, u, 20);
    CHECK_INT("one with a right checksum", udp_recv(r, buf, sizeof buf, 0), 12);


    /* A length field shorter than the datagram trims it; the sum covers the trimmed part. */
    SETUP(14, 0);
    /* Summed over 14 bytes, though all 20 are injected: the receiver has to cut the datagram to
       its length field before it checks. What remains is 14 - 8 = 6 bytes of data. */
    put16(u + 6, (uint16_t)~udp_sum(PEER, HERE, u, 14));
    inject(out, u, 20);
    CHECK_INT("a length below the packet trims it", udp_recv(r, buf, sizeof buf, 0), 6);
    CHECK("to its first bytes", !memcmp(buf, "abcdef", 6));

    long errors = snmp_counter("Udp", "InErrors");
    /* 7 is below the 8-byte header, while 21 and 0xffff claim more than the 20 bytes present. The
       checksum is 0 in each, so the length alone is the reason for rejecting them. */
    long short_cases[] = {7, 0, 21, 0xffff};
    for (unsigned i = 0; i < sizeof short_cases / sizeof *short_cases; ++i) {
        SETUP((unsigned)short_cases[i], 0);
        inject(out, u, 20);
    }
    /* Waiting for the time-out shows that none of the four was delivered, and gives them time to
       be counted before the counter is read. */
    CHECK_INT("lengths 7, 0 and past the packet are short packets", udp_recv(r, buf, sizeof buf, 0) < 0 ? errno : 0, ETIMEDOUT);
    CHECK_INT("each counted", snmp_counter("Udp", "InErrors"), errors + 4);
    /* A datagram shorter than a UDP header. */
    inject(out, u, 5);
    /* At least five more than the starting value, the four bad lengths and this one. */
    CHECK_INT("and one shorter than its header", snmp_counter("Udp", "InErrors") >= errors + 5, 1);

    /* To a port nobody has: NoPorts. */
    long noports = snmp_counter("Udp", "NoPorts");
    SETUP(20, 0);
    /* Replaces the destination port that SETUP has filled in. */
    put16(u + 2, 4998);
    inject(out, u, 20);
    /* Nothing is expected on r; the call serves as a wait of up to 100 ms before the counter is
       read. */
    readable(r, 100);
    CHECK_INT("a datagram to a closed port counts in NoPorts", snmp_counter("Udp", "NoPorts"), noports + 1);
    close(out);
    close(r);
}

/* Waits for the socket to have data or an error. */
static int pending(int fd) {
    struct pollfd p = {fd, POLLIN | POLLERR, 0};
    return poll(&p, 1, 1000) == 1;
}

/* A datagram to a closed port brings ICMP port unreachable back: a connected socket reads
   ECONNREFUSED, an unconnected one nothing; with IP_RECVERR the report waits on the error
   queue with the offender's address and the datagram's bytes. */
static void closed_port(void) {
    int c = udp_bound(LO, 0, 0), u = udp_bound(LO, 0, 0);
    struct sockaddr_in to = inet_sa(LO, 4997);
    char buf[64];
    /* Connecting a datagram socket sends nothing, so a closed port can't be noticed yet. The first
       send succeeds too, and the refusal arrives afterwards as an ICMP message. */
    CHECK_INT("connect to a closed port", connect(c, (struct sockaddr*)&to, sizeof to), 0);
    CHECK_INT("the send goes out", send(c, "knock", 5, 0), 5);
    pending(c);
    CHECK_INT("the next read is refused", recv(c, buf, sizeof buf, MSG_DONTWAIT) < 0 ? errno : 0, ECONNREFUSED);
    /* Reporting the error clears it, so the second read finds a plain empty queue. */
    CHECK_INT("once", recv(c, buf, sizeof buf, MSG_DONTWAIT) < 0 ? errno : 0, EAGAIN);
    sendto(u, "knock", 5, 0, (struct sockaddr*)&to, sizeof to);
    pending(u);
    int err = -1;
    socklen_t len = sizeof err;
    getsockopt(u, SOL_SOCKET, SO_ERROR, &err, &len);
    CHECK_INT("an unconnected socket is told nothing", err, 0);

    int on = 1;
    CHECK_INT("IP_RECVERR", setsockopt(u, SOL_IP, IP_RECVERR, &on, sizeof on), 0);
    struct iovec v = {buf, sizeof buf};
    /* The union gives the byte buffer the alignment that a cmsghdr needs. */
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
    CHECK_INT("an empty error queue", recvmsg(u, &m, MSG_ERRQUEUE) < 0 ? errno : 0, EAGAIN);
    sendto(u, "knock twice", 11, 0, (struct sockaddr*)&to, sizeof to);
    pending(u);
    /* Reading SO_ERROR also clears it. The report on the error queue is separate and still there
       for the recvmsg below. */
    CHECK_INT("the report also sets the pending error", getsockopt(u, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : -1, ECONNREFUSED);
    struct sockaddr_in offender_name;
    m.msg_name = &offender_name;
    m.msg_namelen = sizeof offender_name;
    CHECK_INT("the error queue holds the datagram's bytes", recvmsg(u, &m, MSG_ERRQUEUE), 11);
    CHECK("which are the ones sent", !memcmp(buf, "knock twice", 11));
    /* The name is the address the datagram was sent to. The host that sent the ICMP message is
       given separately, in the control data. */
    CHECK_INT("named by the destination it went to", ntohs(offender_name.sin_port), 4997);
    struct cmsghdr* h = CMSG_FIRSTHDR(&m);
    CHECK("a control message of level 0, type 11, 32 bytes",
          h && h->cmsg_level == SOL_IP && h->cmsg_type == IP_RECVERR && h->cmsg_len == CMSG_LEN(32));
    if (h) {
        struct sock_extended_err ee;
        /* Copied out rather than read in place, so nothing depends on how the control data is
           aligned. */
        memcpy(&ee, CMSG_DATA(h), sizeof ee);
        CHECK_INT("its error", ee.ee_errno, ECONNREFUSED);
        CHECK_INT("from ICMP", ee.ee_origin, SO_EE_ORIGIN_ICMP);
        CHECK("port unreachable", ee.ee_type == 3 && ee.ee_code == 3);
        struct sockaddr_in off;
        memcpy(&off, CMSG_DATA(h) + sizeof ee, sizeof off);
        CHECK_INT("sent by 127.0.0.1", ntohl(off.sin_addr.s_addr), LO);
    }
    /* Into a short buffer: the truncated flag. */
    sendto(u, "knock thrice", 12, 0, (struct sockaddr*)&to, sizeof to);
    pending(u);
    /* Takes the pending error away, so that it can't be reported by a later call in place of the
       result being tested. */
    getsockopt(u, SOL_SOCKET, SO_ERROR, &err, &len);
    v.iov_len = 4;
    /* recvmsg has overwritten this with the length it used, so the full size is put back before
       the structure is used again. */
    m.msg_controllen = sizeof control;
    CHECK_INT("a short read of the queue", recvmsg(u, &m, MSG_ERRQUEUE), 4);
    CHECK("is flagged truncated", m.msg_flags & MSG_TRUNC);
    /* Switching the option off empties the queue. */
    sendto(u, "again", 5, 0, (struct sockaddr*)&to, sizeof to);
    pending(u);
    getsockopt(u, SOL_SOCKET, SO_ERROR, &err, &len);
    on = 0;
    setsockopt(u, SOL_IP, IP_RECVERR, &on, sizeof on);
    /* With the full buffer restored, a report still in the queue would be returned with its five
       bytes instead of EAGAIN. */
    v.iov_len = sizeof buf;
    m.msg_controllen = sizeof control;
    CHECK_INT("IP_RECVERR off clears the queue", recvmsg(u, &m, MSG_ERRQUEUE) < 0 ? errno : 0, EAGAIN);
    close(c);
    close(u);
}

/* The family's own refusals around datagram sockets. */
static void family(void) {
    CHECK("a socket type past 10 is refused", socket(AF_INET, 11, 0) < 0);
    CHECK_INT("a raw socket of protocol 0", socket(AF_INET, SOCK_RAW, 0) < 0 ? errno : 0, ESOCKTNOSUPPORT);
    CHECK_INT("a datagram socket of protocol 6", socket(AF_INET, SOCK_DGRAM, 6) < 0 ? errno : 0, ESOCKTNOSUPPORT);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in name;
    socklen_t len = sizeof name;
    /* Filled with a nonzero byte so that each zero found afterwards must have been written by the
       call, the padding in sin_zero included. */
    memset(&name, 0xa5, sizeof name);
    CHECK_INT("a new socket's name", getsockname(s, (struct sockaddr*)&name, &len), 0);
    CHECK("is 0.0.0.0:0 with zeroed padding", len == sizeof name && name.sin_addr.s_addr == 0 && name.sin_port == 0 &&
          !memcmp(name.sin_zero, "\0\0\0\0\0\0\0\0", 8));
    CHECK_INT("shutdown with how 3", shutdown(s, 3) < 0 ? errno : 0, EINVAL);
    CHECK_INT("shutdown of an unconnected socket", shutdown(s, SHUT_RDWR) < 0 ? errno : 0, ENOTCONN);
    close(s);
}

static void bad_arguments(void) {
    int s = udp_bound(LO, 0, 0);
    char buf[16] = "x";
    struct sockaddr_in to = inet_sa(LO, 0);
    CHECK_INT("port 0", sendto(s, buf, 1, 0, (struct sockaddr*)&to, sizeof to) < 0 ? errno : 0, EINVAL);
    /* A valid port now, so that in the next calls the length, the family or the flag is the one
       thing wrong. */
    to = inet_sa(LO, 9);
    CHECK_INT("an address of 15 bytes", sendto(s, buf, 1, 0, (struct sockaddr*)&to, 15) < 0 ? errno : 0, EINVAL);
    to.sin_family = 1;
    CHECK_INT("another family", sendto(s, buf, 1, 0, (struct sockaddr*)&to, sizeof to) < 0 ? errno : 0, EINVAL);
    to.sin_family = AF_INET;
    CHECK_INT("MSG_OOB", sendto(s, buf, 1, MSG_OOB, (struct sockaddr*)&to, sizeof to) < 0 ? errno : 0, EOPNOTSUPP);
    CHECK_INT("connect with a short address", connect(s, (struct sockaddr*)&to, 8) < 0 ? errno : 0, EINVAL);
    to.sin_family = 1;
    CHECK_INT("connect to another family", connect(s, (struct sockaddr*)&to, sizeof to) < 0 ? errno : 0, EAFNOSUPPORT);

    /* Vectors whose lengths sum past 2^31. */
    to = inet_sa(LO, local_port(s));
    /* Both vectors point at the same 16 bytes while claiming 0x7fffffff each, 0xfffffffe together.
       The lengths must be refused before any data is copied. */
    struct iovec v[2] = {{buf, 0x7fffffff}, {buf, 0x7fffffff}};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = v;
    m.msg_iovlen = 2;
    CHECK("a send of vectors past 2^31 fails", sendmsg(s, &m, 0) < 0);
    CHECK("a receive of them as well", recvmsg(s, &m, MSG_DONTWAIT) < 0);
    v[0].iov_len = 0x80000000u;
    m.msg_iovlen = 1;
    CHECK("one vector of 2^31 bytes", sendmsg(s, &m, 0) < 0);

    /* Control messages: shorter than their header, past the area, packet information of
       the wrong size. */
    v[0].iov_len = 1;
    union {
        struct cmsghdr h;
        char bytes[64];
    } c;
    memset(&c, 0, sizeof c);
    m.msg_control = &c;
    c.h.cmsg_level = SOL_IP;
    c.h.cmsg_type = IP_PKTINFO;
    /* 8 is less than a control header and 65 is past the 64-byte area. The last two carry 11 and
       13 bytes of data, one less and one more than the 12 of the packet information. */
    size_t lengths[] = {8, 65, CMSG_LEN(11), CMSG_LEN(13)};
    for (unsigned i = 0; i < 4; ++i) {
        c.h.cmsg_len = lengths[i];
        /* Keeps the area itself valid so that the message's own length is at fault: 8 is raised to
           12, leaving room for a header, and 65 is cut to the 64 bytes that exist. The other two
           lengths are used as they are. */
        m.msg_controllen = lengths[i] > 64 ? 64 : (lengths[i] < 12 ? 12 : lengths[i]);
        CHECK_INT("a bad control message", sendmsg(s, &m, 0) < 0 ? errno : 0, EINVAL);
    }
    CHECK("nothing was sent by any of them", !readable(s, 100));
    close(s);
}

int main(void) {
    lo = inet_lo_setup();
    CHECK("lo up with 127.0.0.1", lo > 0);
    /* The alias must exist before injected runs, which binds its receiver to that address. */
    CHECK_INT("and 192.0.2.1 on lo:1", inet_lo_alias("lo:1", HERE), 0);
    if (lo <= 0) return tt_done();
    inet_buffers_settle();
    /* The starting count is taken after the interface is set up and buffers have settled, so that
       work of the set-up is not mistaken for a loss. A test that left a socket open with data
       queued would make the final comparison fail. */
    long buffers = skbuffs_in_use();
    transfers();
    binding();
    best_match();
    broadcast();
    reading();
    proc_rows();
    wire();
    injected();
    closed_port();
    family();
    bad_arguments();
    CHECK_INT("socket buffers in use are back where they started", skbuffs_in_use(), buffers);
    return tt_done();
}
