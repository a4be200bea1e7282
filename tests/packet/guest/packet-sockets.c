/* Packet sockets on loopback: creation rights and types, binding and names, what raw and
   datagram sockets receive of sent and looped frames, sending with and without a link
   address, truncating reads, the old socket type, memberships, statistics and filters. */
#include <netlink.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tavektest.h>
#include "packet_guest.h"

/* Drives packet sockets through their system calls and compares results and errno values with
   fixed expectations. A frame is built in the shared frame buffer, sent on lo, and read back into
   buf by one or more watching sockets. Most tests open and close their own sockets, and the table
   test relies on that by counting the sockets left. Several tests change the state of lo itself
   and must put it back for those that follow. main sets lo before any of them runs. */
static int lo;
static uint8_t frame[64], buf[2048];
/* Two bytes longer than the largest frame lo takes, so the sending test can try 16450 bytes, which
   pass, and 16451, which do not. */
static uint8_t big[16436 + 14 + 2];

static void creation(void) {
    CHECK_INT("stream type refused", socket(AF_PACKET, SOCK_STREAM, 0) < 0 ? errno : 0,
              ESOCKTNOSUPPORT);
    pid_t child = fork();
    if (child == 0) {
        /* Giving up root is done in a child, because the parent needs its rights for the remaining
           tests. */
        setuid(1000);
        int fd = socket(AF_PACKET, SOCK_RAW, ETH_P_ALL);
        _exit(fd < 0 && errno == EPERM ? 0 : 1);
    }
    /* Starts as a failure, so a waitpid that stores nothing does not count as success. */
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_INT("a user without the raw-network right is refused", status, 0);
}

static void bind_and_names(void) {
    /* Opened with protocol 0, so the device and the protocol both come from the bind below. */
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    CHECK("raw socket", fd >= 0);
    struct packet_address a = pkt_addr(lo, TEST_TYPE);
    int short_ok = 1;
    /* Tries every length from 0 up to one byte less than the full address. errno is only looked at
       when bind has failed. */
    for (int len = 0; len < (int)sizeof a; ++len)
        if (bind(fd, (struct sockaddr*)&a, (socklen_t)len) == 0 || errno != EINVAL) short_ok = 0;
    CHECK("every short address is refused", short_ok);
    /* The length is now right, so the family is the only thing wrong with this address. */
    a.family = AF_INET;
    CHECK_INT("another family", bind(fd, (struct sockaddr*)&a, sizeof a) < 0 ? errno : 0, EINVAL);
    a = pkt_addr(9999, TEST_TYPE);
    CHECK_INT("no such device", bind(fd, (struct sockaddr*)&a, sizeof a) < 0 ? errno : 0, ENODEV);
    a = pkt_addr(lo, TEST_TYPE);
    CHECK_INT("bind to lo", bind(fd, (struct sockaddr*)&a, sizeof a), 0);
    struct packet_address got;
    /* The filler keeps fields the kernel did not write from matching by chance. */
    memset(&got, 0xee, sizeof got);
    socklen_t len = sizeof got;
    CHECK_INT("getsockname", getsockname(fd, (struct sockaddr*)&got, &len), 0);
    CHECK_INT("name length", len, 20);
    CHECK_INT("name family", got.family, AF_PACKET);
    CHECK_INT("name index", got.ifindex, lo);
    CHECK_INT("name protocol", got.protocol, TEST_TYPE);
    CHECK_INT("name hardware type", got.hw_type, 772);
    CHECK_INT("name address length", got.addr_len, 6);
    len = sizeof got;
    CHECK_INT("no peer name", getpeername(fd, (struct sockaddr*)&got, &len) < 0 ? errno : 0,
              EOPNOTSUPP);
    close(fd);
}

static void raw_and_datagram_receive(void) {
    /* Sockets for ETH_P_ALL see a loopback frame twice, once going out and once coming back in.
       Those bound to one type see only the looped copy. */
    int raw_all = pkt_open(SOCK_RAW, ETH_P_ALL, lo);
    int dgram_all = pkt_open(SOCK_DGRAM, ETH_P_ALL, lo);
    int other = pkt_open(SOCK_RAW, TEST_TYPE2, lo);
    /* Index 0 binds to no particular device. */
    int any_device = pkt_open(SOCK_RAW, TEST_TYPE, 0);
    int sender = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    CHECK("sockets",
          raw_all >= 0 && dgram_all >= 0 && other >= 0 && any_device >= 0 && sender >= 0);
    test_frame(frame, 60, TEST_TYPE, 1);
    CHECK_INT("raw send", send(sender, frame, 60, 0), 60);
    struct packet_address from;
    /* The reads depend on the order of arrival: the outgoing copy is queued before the looped one. */
    int n = recv_frame(raw_all, buf, sizeof buf, &from);
    CHECK_INT("raw: outgoing copy whole", n, 60);
    CHECK_INT("raw: outgoing class", from.pkt_type, PACKET_OUTGOING);
    CHECK("raw: outgoing with its header", n == 60 && !memcmp(buf, frame, 60));
    n = recv_frame(raw_all, buf, sizeof buf, &from);
    CHECK_INT("raw: looped copy whole", n, 60);
    CHECK_INT("raw: looped class", from.pkt_type, PACKET_OTHERHOST);
    CHECK_INT("raw: address family", from.family, AF_PACKET);
    CHECK_INT("raw: address protocol", from.protocol, TEST_TYPE);
    CHECK_INT("raw: address index", from.ifindex, lo);
    CHECK_INT("raw: address hardware type", from.hw_type, 772);
    n = recv_frame(dgram_all, buf, sizeof buf, &from);
    /* A datagram socket strips the 14-byte link header, leaving 46 of 60 bytes. */
    CHECK_INT("datagram: outgoing copy without the header", n, 46);
    CHECK_INT("datagram: outgoing class", from.pkt_type, PACKET_OUTGOING);
    CHECK("datagram: payload", n == 46 && !memcmp(buf, frame + 14, 46));
    n = recv_frame(dgram_all, buf, sizeof buf, &from);
    CHECK_INT("datagram: looped copy without the header", n, 46);
    CHECK_INT("any device, one protocol", recv_frame(any_device, buf, sizeof buf, &from), 60);
    CHECK_INT("the sender sees the looped frame", recv_frame(sender, buf, sizeof buf, &from), 60);
    /* This socket is bound to lo as well, so only its different type can keep the frame from it. */
    CHECK("another protocol sees nothing", !readable(other, 100));
    /* The looped frame was read just above, and nothing else may follow it on the sending socket. */
    CHECK("the taps' copies skip the sender", !readable(sender, 100));
    close(raw_all);
    close(dgram_all);
    close(other);
    close(any_device);
    close(sender);
}

static void sending(void) {
    int watch = pkt_open(SOCK_RAW, ETH_P_ALL, lo);
    int dgram = pkt_open(SOCK_DGRAM, TEST_TYPE, lo);
    int raw = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    int unbound = socket(AF_PACKET, SOCK_RAW, 0);
    /* The type in this address differs from the one dgram is bound to, so the check on the built
       header shows which of the two is used. */
    struct packet_address to = pkt_addr(lo, TEST_TYPE2), from;
    memcpy(to.addr, "\x02\0\0\0\0\x09", 6);
    to.addr_len = 6;
    test_frame(frame, 60, TEST_TYPE2, 7);
    /* Only the payload is passed; the kernel puts a 14-byte header before it, which makes 60 bytes
       again. */
    CHECK_INT("datagram send", sendto(dgram, frame + 14, 46, 0, (struct sockaddr*)&to, sizeof to),
              46);
    int n = recv_incoming(watch, buf, sizeof buf, &from);
    CHECK_INT("built frame length", n, 60);
    /* Bytes 12 and 13 hold the type, high byte first. A frame too short to have them gives -1,
       which cannot match. */
    CHECK_INT("built frame type", n >= 14 ? buf[12] << 8 | buf[13] : -1, TEST_TYPE2);
    CHECK("built frame payload", n == 60 && !memcmp(buf + 14, frame + 14, 46));
    CHECK("loopback's header carries no destination", n == 60 && !memcmp(buf, "\0\0\0\0\0\0", 6));
    /* Empties the queue so that later reads do not pick up frames from this part. */
    drain(watch);

    /* The header takes 14 bytes, so 13 is too short, while 14 is accepted with an empty payload. */
    CHECK_INT("runt raw frame", send(raw, frame, 13, 0) < 0 ? errno : 0, EINVAL);
    CHECK_INT("header-only raw frame", send(raw, frame, 14, 0), 14);
    CHECK_INT("too long", send(raw, big, sizeof big - 1, 0) < 0 ? errno : 0, EMSGSIZE);
    CHECK_INT("MTU plus header", send(raw, big, sizeof big - 2, 0), (int)sizeof big - 2);
    to = pkt_addr(9999, TEST_TYPE);
    /* Sending to an unknown index gives ENXIO, unlike binding to one, which gives ENODEV. */
    CHECK_INT("no such device",
              sendto(raw, frame, 60, 0, (struct sockaddr*)&to, sizeof to) < 0 ? errno : 0, ENXIO);
    to = pkt_addr(lo, TEST_TYPE);
    int short_ok = 1;
    /* Starts at 1, since a bound socket may send without any address, as the earlier sends do. */
    for (int len = 1; len < (int)sizeof to; ++len)
        if (sendto(raw, frame, 60, 0, (struct sockaddr*)&to, (socklen_t)len) >= 0 ||
            errno != EINVAL)
            short_ok = 0;
    CHECK("every short destination is refused", short_ok);
    /* With neither a bind nor an address there is no device to send on. */
    CHECK_INT("unbound without destination", send(unbound, frame, 60, 0) < 0 ? errno : 0, ENXIO);

    /* Down: sends fail and bound hooks stop with ENETDOWN; up brings them back. */
    int flags = lo_flags(0, 0);
    /* Clears only the up bit and keeps the flags read before, so the device can be brought back as
       it was. */
    lo_flags(1, flags & ~IFF_UP);
    CHECK_INT("device down", send(raw, frame, 60, 0) < 0 ? errno : 0, ENETDOWN);
    int err = 0;
    socklen_t elen = sizeof err;
    /* Reading SO_ERROR also clears the pending error, so it does not come back from the later
       reads on watch. */
    getsockopt(watch, SOL_SOCKET, SO_ERROR, &err, &elen);
    CHECK_INT("bound sock told of the device going down", err, ENETDOWN);
    lo_flags(1, flags | IFF_UP);
    /* Earlier sends left frames on watch, and they must go before the next read can prove that the
       socket receives again. */
    drain(watch);
    test_frame(frame, 60, TEST_TYPE, 3);
    CHECK_INT("send after up", send(raw, frame, 60, 0), 60);
    CHECK_INT("the hook came back with the device", recv_incoming(watch, buf, sizeof buf, &from),
              60);
    close(watch);
    close(dgram);
    close(raw);
    close(unbound);
}

static void truncating_reads(void) {
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    int stamp[2];
    /* The stamp is that of the last frame read, so there is none yet; the same call succeeds near
       the end of the test. */
    CHECK_INT("no time stamp before a read", ioctl(fd, 0x8906, stamp) < 0 ? errno : 0, ENOENT);
    test_frame(frame, 60, TEST_TYPE, 9);
    /* The three frames are used up in turn: one by the short read, one by the read asking for the
       full length, and one by the peek and the read after it. */
    for (int i = 0; i < 3; ++i) send(fd, frame, 60, 0);
    readable(fd, 1000);
    int queued = -1;
    CHECK_INT("bytes readable", ioctl(fd, 0x4004667F, &queued), 0);
    /* The answer is the length of the first frame, 60, and not the 180 bytes of all three. */
    CHECK_INT("first frame's length", queued, 60);
    struct iovec v = {buf, 10};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    /* The 50 bytes that do not fit are thrown away with the frame and are not returned by the next
       read. */
    CHECK_INT("short read", recvmsg(fd, &m, 0), 10);
    CHECK("truncation flag", m.msg_flags & MSG_TRUNC);
    CHECK("the bytes", !memcmp(buf, frame, 10));
    /* MSG_TRUNC makes the return value the frame's real length, although only 10 bytes are stored. */
    CHECK_INT("full length asked", recv(fd, buf, 10, MSG_TRUNC), 60);
    CHECK_INT("peek", recv(fd, buf, sizeof buf, MSG_PEEK), 60);
    /* The refused call takes nothing from the queue, so the peeked frame is still there for the
       next read. */
    CHECK_INT("bad flags", recv(fd, buf, sizeof buf, MSG_OOB) < 0 ? errno : 0, EINVAL);
    CHECK_INT("read after peek", recv(fd, buf, sizeof buf, 0), 60);
    CHECK_INT("time stamp after a read", ioctl(fd, 0x8906, stamp), 0);
    /* Confirms that each of the three frames was consumed exactly once. */
    CHECK_INT("nothing left", recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 ? errno : 0, EAGAIN);
    close(fd);
}

static void old_type(void) {
    int fd = socket(AF_PACKET, SOCK_PACKET, TEST_TYPE);
    CHECK("old type", fd >= 0);
    struct sockaddr a;
    /* Clearing the address first also leaves the device name zero-terminated. */
    memset(&a, 0, sizeof a);
    a.sa_family = AF_PACKET;
    strcpy(a.sa_data, "nosuch");
    CHECK_INT("no such device", bind(fd, &a, sizeof a) < 0 ? errno : 0, ENODEV);
    strcpy(a.sa_data, "lo");
    /* This socket type binds with a plain 16-byte sockaddr; the longer address it uses for sending
       is refused here. */
    CHECK_INT("wrong length", bind(fd, &a, 18) < 0 ? errno : 0, EINVAL);
    CHECK_INT("bind by name", bind(fd, &a, sizeof a), 0);
    struct sockaddr name;
    socklen_t len = sizeof name;
    CHECK_INT("getsockname", getsockname(fd, &name, &len), 0);
    CHECK_INT("name length", len, 16);
    CHECK_STR("device name", name.sa_data, "lo");
    test_frame(frame, 60, TEST_TYPE, 5);
    /* Each send must name its device, even though the socket is bound to lo. A bound SOCK_RAW
       socket can send without an address. */
    CHECK_INT("no destination", send(fd, frame, 60, 0) < 0 ? errno : 0, ENOTCONN);
    /* This address holds a device name and a protocol and takes 18 bytes. A destination of 15
       bytes is too short even for the name part. */
    struct packet_address_old to;
    memset(&to, 0, sizeof to);
    to.family = AF_PACKET;
    strcpy(to.device, "lo");
    to.protocol = TEST_TYPE;
    CHECK_INT("short destination",
              sendto(fd, frame, 60, 0, (struct sockaddr*)&to, 15) < 0 ? errno : 0, EINVAL);
    CHECK_INT("send by name", sendto(fd, frame, 60, 0, (struct sockaddr*)&to, sizeof to), 60);
    struct packet_address_old from;
    memset(&from, 0, sizeof from);
    len = sizeof from;
    CHECK("looped back", readable(fd, 1000));
    int n = (int)recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr*)&from, &len);
    CHECK_INT("whole frame with its header", n, 60);
    CHECK("bytes", n == 60 && !memcmp(buf, frame, 60));
    CHECK_INT("old address length", len, 18);
    /* On receive the family field holds the hardware type, the same 772 that hw_type gives for the
       newer sockets, and not AF_PACKET. */
    CHECK_INT("old address carries the hardware type", from.family, 772);
    CHECK_STR("old address device", from.device, "lo");
    CHECK_INT("old address protocol", from.protocol, TEST_TYPE);
    close(fd);
}

/* The device flags of lo as routing netlink shows them (with the membership bits), or -1. */
static int lo_link_flags(void) {
    static char reply[8192];
    int fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, 0, 0};
    /* The request is a netlink header followed by a 16-byte link message. Replies have the same
       layout, which the offsets in the loop below depend on. */
    struct {
        struct netlink_header h;
        uint8_t family, pad;
        uint16_t type;
        int32_t index;
        uint32_t flags, change;
    } r;
    memset(&r, 0, sizeof r);
    r.h.msg_len = sizeof r;
    r.h.msg_type = 18; /* get link */
    /* NETLINK_F_ROOT asks for all links at once, so the replies must be searched for lo. */
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT;
    int flags = -1;
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0 ||
        sendto(fd, &r, sizeof r, 0, (struct sockaddr*)&a, sizeof a) < 0)
        goto out;
    /* One read may carry several messages, and the list may need several reads. The search stops
       when lo is found, at the end message, on an error, or after 20 reads. */
    for (int reads = 0; reads < 20 && flags < 0; ++reads) {
        int left = (int)recv(fd, reply, sizeof reply, 0);
        if (left < 0) break;
        for (struct netlink_header* h = (struct netlink_header*)reply; NETLINK_OK(h, left);
             h = NETLINK_NEXT(h, left)) {
            if (h->msg_type == NETLINK_MSG_DONE) goto out;
            /* Flags are at 24: the 16-byte header and 8 bytes of family, type and index. The
               attributes start at 32, and 4 more bytes skip the first one's header, so the name is
               expected to be the first attribute. */
            if (!strcmp((char*)h + 32 + 4, "lo")) flags = (int)*(uint32_t*)((char*)h + 24);
        }
    }
out:
    /* Reached on every path, including a failed socket call, where there is nothing to close. */
    if (fd >= 0) close(fd);
    return flags;
}

/* Returns 1 if one line names both lo and the address, 0 if none does, and -1 if the table cannot
   be read. */
static int mcast_listed(const char* hex) {
    static char text[4096];
    if (proc_read_file("/proc/net/dev_mcast", text, sizeof text) < 0) return -1;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        /* Cuts the text into lines in place, so that strstr cannot match the device on one line
           and the address on another. */
        if (end) *end = 0;
        if (strstr(line, " lo ") && strstr(line, hex)) return 1;
        if (!end) break;
        line = end + 1;
    }
    return 0;
}

/* Returns 0 or the errno. The option length is passed apart from the structure so that a short
   request can be tried. Exactly alen bytes are copied, so alen must not exceed the address field. */
static int membership(int fd, int name, int ifindex, int type, const char* addr, int alen,
                      int len) {
    struct packet_membership m;
    memset(&m, 0, sizeof m);
    m.ifindex = ifindex;
    m.type = (uint16_t)type;
    m.alen = (uint16_t)alen;
    if (addr) memcpy(m.address, addr, (size_t)alen);
    return setsockopt(fd, SOL_PACKET, name, &m, (socklen_t)len) < 0 ? errno : 0;
}

static void memberships(void) {
    const char* group = "\x01\x00\x5e\x00\x00\xfb";
    int fd = pkt_open(SOCK_RAW, ETH_P_ALL, lo);
    CHECK_INT("join", membership(fd, PACKET_ADD_MEMBERSHIP, lo, 0, group, 6, 16), 0);
    /* Joining twice counts twice: the first drop leaves the group listed, and the second removes
       it. */
    CHECK_INT("join again", membership(fd, PACKET_ADD_MEMBERSHIP, lo, 0, group, 6, 16), 0);
    CHECK_INT("listed", mcast_listed("01005e0000fb"), 1);
    CHECK_INT("drop once", membership(fd, PACKET_DROP_MEMBERSHIP, lo, 0, group, 6, 16), 0);
    CHECK_INT("still listed", mcast_listed("01005e0000fb"), 1);
    CHECK_INT("drop again", membership(fd, PACKET_DROP_MEMBERSHIP, lo, 0, group, 6, 16), 0);
    CHECK_INT("gone", mcast_listed("01005e0000fb"), 0);
    /* Both joins have been taken back, so there is nothing left for a third drop to find. */
    CHECK_INT("third drop", membership(fd, PACKET_DROP_MEMBERSHIP, lo, 0, group, 6, 16),
              EADDRNOTAVAIL);
    CHECK_INT("short request", membership(fd, PACKET_ADD_MEMBERSHIP, lo, 0, group, 6, 15), EINVAL);
    CHECK_INT("no such device", membership(fd, PACKET_ADD_MEMBERSHIP, 9999, 0, group, 6, 16),
              ENODEV);
    /* Addresses on lo have six bytes, and this one has seven. */
    CHECK_INT("address too long",
              membership(fd, PACKET_ADD_MEMBERSHIP, lo, 0, "\1\2\3\4\5\6\7", 7, 16), EINVAL);

    CHECK_INT("promiscuous", membership(fd, PACKET_ADD_MEMBERSHIP, lo, PACKET_MR_PROMISC, 0, 0, 16),
              0);
    CHECK_INT("all-multicast",
              membership(fd, PACKET_ADD_MEMBERSHIP, lo, PACKET_MR_ALLMULTI, 0, 0, 16), 0);
    /* Joined again so that the socket holds three kinds of membership when it is closed, and the
       close has to undo them all. */
    CHECK_INT("joined at close", membership(fd, PACKET_ADD_MEMBERSHIP, lo, 0, group, 6, 16), 0);
    int flags = lo_link_flags();
    /* The test for a positive value matters, because a failed lookup gives -1, which has every
       flag bit set. */
    CHECK("device promiscuous", flags > 0 && (flags & IFF_PROMISC));
    CHECK("device all-multicast", flags > 0 && (flags & IFF_ALLMULTI));
    close(fd);
    flags = lo_link_flags();
    CHECK("device flags", flags > 0);
    CHECK("close undoes promiscuous", !(flags & IFF_PROMISC));
    CHECK("close undoes all-multicast", !(flags & IFF_ALLMULTI));
    CHECK_INT("close leaves the group", mcast_listed("01005e0000fb"), 0);
}

static void lo_set_up(int up) {
    int flags = lo_flags(0, 0);
    /* Leaves the device alone if its flags could not be read, since -1 would switch on every flag. */
    if (flags >= 0) lo_flags(1, up ? flags | IFF_UP : flags & ~IFF_UP);
}

/* A membership counts on the device while the device is up: taking it down withdraws it,
   bringing it up gives it back, and neither a drop nor a close while down takes it twice. */
static void memberships_across_down(void) {
    const char* group = "\x01\x00\x5e\x00\x00\xfc";
    /* The socket is bound to no device; it is the membership requests that name lo. */
    int fd = pkt_open(SOCK_RAW, ETH_P_ALL, 0);
    CHECK_INT("promiscuous before down", membership(fd, PACKET_ADD_MEMBERSHIP, lo, PACKET_MR_PROMISC, 0, 0, 16), 0);
    CHECK_INT("all-multicast before down",
              membership(fd, PACKET_ADD_MEMBERSHIP, lo, PACKET_MR_ALLMULTI, 0, 0, 16), 0);
    lo_set_up(0);
    /* Going down has already withdrawn both memberships, so the close must forget them without
       taking them off the device a second time. */
    close(fd);
    lo_set_up(1);
    int flags = lo_link_flags();
    CHECK("up again after a close while down", flags > 0 && (flags & IFF_UP));
    /* Read only after lo is up again, when a membership that was wrongly kept would have come
       back. */
    CHECK("a close while down leaves it not promiscuous", !(flags & (IFF_PROMISC | IFF_ALLMULTI)));

    fd = pkt_open(SOCK_RAW, ETH_P_ALL, 0);
    CHECK_INT("promiscuous again", membership(fd, PACKET_ADD_MEMBERSHIP, lo, PACKET_MR_PROMISC, 0, 0, 16), 0);
    lo_set_up(0);
    /* The drop must succeed although the device does not count the membership at this moment, and
       bringing lo up must not restore it. */
    CHECK_INT("dropped while down", membership(fd, PACKET_DROP_MEMBERSHIP, lo, PACKET_MR_PROMISC, 0, 0, 16), 0);
    lo_set_up(1);
    flags = lo_link_flags();
    CHECK("a drop while down leaves it not promiscuous", flags > 0 && !(flags & IFF_PROMISC));

    lo_set_up(0);
    /* A request made while lo is down is accepted and remembered, and takes effect when the device
       comes up. */
    CHECK_INT("promiscuous asked while down",
              membership(fd, PACKET_ADD_MEMBERSHIP, lo, PACKET_MR_PROMISC, 0, 0, 16), 0);
    CHECK_INT("joined while down", membership(fd, PACKET_ADD_MEMBERSHIP, lo, 0, group, 6, 16), 0);
    lo_set_up(1);
    flags = lo_link_flags();
    CHECK("promiscuous once up", flags > 0 && (flags & IFF_PROMISC));
    CHECK_INT("listed once up", mcast_listed("01005e0000fc"), 1);
    /* Memberships that began while lo was down must be undone by a close just like the others. */
    close(fd);
    flags = lo_link_flags();
    CHECK("a close undoes what was asked while down", flags > 0 && !(flags & IFF_PROMISC));
    CHECK_INT("and leaves the group", mcast_listed("01005e0000fc"), 0);
}

static void statistics(void) {
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    int small = 256;
    /* The buffer has to be too small for the 20 frames sent below without a read in between, or
       nothing would be dropped. */
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    test_frame(frame, 60, TEST_TYPE, 2);
    for (int i = 0; i < 20; ++i) send(fd, frame, 60, 0);
    readable(fd, 1000);
    int kept = 0;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++kept;
    struct packet_stats st;
    socklen_t len = sizeof st;
    CHECK_INT("statistics", getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len), 0);
    CHECK_INT("length", len, 8);
    CHECK("a full queue drops", st.drops > 0);
    /* Packets count frames kept and frames dropped, so if 3 were kept, 17 drops make up the 20. */
    CHECK_INT("packets count the drops too", st.packets, kept + st.drops);
    CHECK_INT("all frames seen", st.packets, 20);
    len = sizeof st;
    /* Getting the statistics resets them, so a second read with no traffic in between gives zeros. */
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    CHECK("reading cleared them", st.packets == 0 && st.drops == 0);
    /* A caller may ask for less than the whole structure and gets just that many bytes. */
    len = 4;
    CHECK_INT("short read of them", getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len), 0);
    CHECK_INT("short length", len, 4);
    len = sizeof st;
    CHECK_INT("other level",
              getsockopt(fd, SOL_SOCKET + 1, PACKET_STATISTICS, &st, &len) < 0 ? errno : 0,
              ENOPROTOOPT);
    CHECK_INT("other name", getsockopt(fd, SOL_PACKET, 99, &st, &len) < 0 ? errno : 0, ENOPROTOOPT);
    int value = 1;
    CHECK_INT("unknown option", setsockopt(fd, SOL_PACKET, 99, &value, 4) < 0 ? errno : 0,
              ENOPROTOOPT);
    /* The value is an int, and two bytes of it are not enough. */
    CHECK_INT("copy threshold length",
              setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &value, 2) < 0 ? errno : 0, EINVAL);
    close(fd);
}

/* Large enough to hold a real program of 4097 instructions, one of the lengths that must be
   refused. */
static struct filter_insn prog[4100];

/* Returns 0 or the errno. The count is stored in 16 bits, so 65535 is the largest n that can be
   passed. */
static int attach(int fd, const struct filter_insn* p, int n) {
    struct filter_program fp = {(uint16_t)n, (struct filter_insn*)p};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) < 0 ? errno : 0;
}

/* Sends a 60-byte frame on the socket itself and returns the length that comes back after its
   filter. Anything else that arrives stays queued, which is why callers drain before looking at
   other frames. */
static int received_length(int fd, uint16_t type) {
    test_frame(frame, 60, type, 4);
    send(fd, frame, 60, 0);
    struct packet_address from;
    return recv_frame(fd, buf, sizeof buf, &from);
}

static void filters(void) {
    int small = 0;
    int fd = pkt_open(SOCK_RAW, ETH_P_ALL, lo);
    int sender = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    /* A filter returns the number of bytes to keep, so this one cuts every frame to 20 and a
       return of 0 drops the frame. */
    const struct filter_insn cut20[] = {{0x06, 0, 0, 20}};
    /* The first instruction loads the frame's protocol through a special negative offset. If it
       equals TEST_TYPE, control goes on to the next instruction and keeps the frame; otherwise it
       skips one and returns 0. */
    const struct filter_insn by_protocol[] = {{0x28, 0, 0, (uint32_t)-4096},
                                              {0x15, 0, 1, TEST_TYPE},
                                              {0x06, 0, 0, 0xffff},
                                              {0x06, 0, 0, 0}};
    /* Jumps count from the following instruction, so a jump of 2 from index 0 goes to index 3 in a
       program of two. */
    const struct filter_insn past_end[] = {{0x15, 2, 0, 0}, {0x06, 0, 0, 1}};
    /* The scratch words are numbered 0 to 15, which makes 16 the first one outside. */
    const struct filter_insn scratch16[] = {{0x02, 0, 0, 16}, {0x06, 0, 0, 1}};
    const struct filter_insn no_return[] = {{0x06, 0, 0, 1}, {0x00, 0, 0, 1}};
    const struct filter_insn drop_all[] = {{0x06, 0, 0, 0}};
    CHECK_INT("cut to 20", attach(fd, cut20, 1), 0);
    CHECK_INT("frames cut", received_length(fd, TEST_TYPE), 20);
    drain(fd);
    CHECK_INT("jump past the end", attach(fd, past_end, 2), EINVAL);
    CHECK_INT("scratch word 16", attach(fd, scratch16, 2), EINVAL);
    CHECK_INT("no return at the end", attach(fd, no_return, 2), EINVAL);
    CHECK_INT("no instructions", attach(fd, cut20, 0), EINVAL);
    CHECK_INT("no program", attach(fd, 0, 1), EINVAL);
    for (int i = 0; i < 4100; ++i) prog[i] = (struct filter_insn){0x06, 0, 0, 1};
    CHECK_INT("4097 instructions", attach(fd, prog, 4097), EINVAL);
    /* The array has only 4100 entries, so a count of 65535 must be refused before the program is
       read. */
    CHECK_INT("65535 instructions", attach(fd, prog, 65535), EINVAL);
    /* This length gets past the limit on instructions and fails on the socket's option memory,
       hence the different errno. */
    CHECK_INT("past the option memory", attach(fd, prog, 2000), ENOMEM);
    struct filter_program fp = {1, (struct filter_insn*)cut20};
    CHECK_INT("option length", setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, 7) < 0 ? errno : 0,
              EINVAL);
    /* A refused program must leave the filter attached before it in force, so frames are still cut
       to 20. */
    CHECK_INT("bad programs left the old one", received_length(fd, TEST_TYPE), 20);
    drain(fd);
    CHECK_INT("by protocol", attach(fd, by_protocol, 4), 0);
    test_frame(frame, 60, TEST_TYPE2, 1);
    /* The unwanted type is sent first, so a filter that let it through would make it the first
       frame read below. */
    send(sender, frame, 60, 0);
    test_frame(frame, 60, TEST_TYPE, 1);
    send(sender, frame, 60, 0);
    struct packet_address from;
    int n = recv_incoming(fd, buf, sizeof buf, &from);
    CHECK("only the protocol kept", n == 60 && buf[13] == (TEST_TYPE & 0xff));
    drain(fd);
    CHECK_INT("drop all", attach(fd, drop_all, 1), 0);
    /* The buffer still holds a frame of TEST_TYPE, which the filter before this one would have
       kept. */
    send(sender, frame, 60, 0);
    CHECK("nothing kept", !readable(fd, 200));
    CHECK_INT("detach", setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &small, sizeof small), 0);
    CHECK_INT("whole again", received_length(fd, TEST_TYPE), 60);
    /* The filter is already gone, so a second detach reports an error. */
    CHECK_INT("nothing to detach",
              setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &small, sizeof small) < 0 ? errno : 0,
              ENONET);
    close(fd);
    close(sender);
}

static void proc_table(void) {
    static char text[4096];
    int a = pkt_open(SOCK_RAW, TEST_TYPE, lo), b = pkt_open(SOCK_DGRAM, 0, 0);
    int n = proc_read_file("/proc/net/packet", text, sizeof text);
    CHECK("read /proc/net/packet", n > 0);
    printf("--- begin /proc/net/packet\n%s--- end /proc/net/packet\n", text);
    int lines = 0;
    for (int i = 0; i < n; ++i) lines += text[i] == '\n';
    /* One header line and two sockets make 3. A socket left open by an earlier test would add a
       line and fail this check. */
    CHECK_INT("a line per sock after the header", lines, 3);
    CHECK("header",
          !strncmp(text, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56));
    close(a);
    close(b);
    /* More socks than one page of lines: the whole table, alike in large and small reads. */
    static char whole[16384], pieces[16384];
    int fds[90];
    for (int i = 0; i < 90; ++i) fds[i] = socket(AF_PACKET, SOCK_RAW, 0);
    n = proc_read_file("/proc/net/packet", whole, sizeof whole);
    /* Reading 97 bytes at a time splits lines and crosses the page boundary, so a position lost
       between reads would show as missing or repeated text. */
    int m = proc_read_chunked("/proc/net/packet", pieces, sizeof pieces, 97);
    lines = 0;
    for (int i = 0; i < n; ++i) lines += whole[i] == '\n';
    CHECK_INT("a line per sock past a page", lines, 91);
    /* The length must pass 4096, or the table would fit one page and the test would prove nothing. */
    CHECK("the same text in small reads", n == m && n > 4096 && !memcmp(whole, pieces, (size_t)n));
    for (int i = 0; i < 90; ++i) close(fds[i]);
}

int main(void) {
    lo = lo_up();
    CHECK("lo is up", lo > 0);
    creation();
    bind_and_names();
    raw_and_datagram_receive();
    sending();
    truncating_reads();
    old_type();
    memberships();
    memberships_across_down();
    statistics();
    filters();
    proc_table();
    return tt_done();
}
