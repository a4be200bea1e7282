/* ICMP over "lo": echo through the echoreq tool (plain, large and fragmented replies, record
   route and timestamps), the echo switches, timestamp requests, protocol- and port-unreachable
   errors with their quote, the path prober, which ICMP messages may be answered by an error,
   and malformed messages sent from a raw socket, each counted in /proc/net/snmp. */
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
#include <sys/time.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>
#include "inet_guest.h"
#include "tool_run.h"

/* Exercises the kernel's ICMP code on the loopback interface from inside a guest: main sets up lo,
   runs the groups one after another and exits with the test library's result. A group makes
   traffic by running a tool, whose text lands in out, or by building messages by hand for raw
   sockets. Answers are then checked at fixed offsets, because a raw IPv4 socket delivers the IP
   header in front of the ICMP message. SNMP counters are read before a send and compared after it,
   so other ICMP traffic would upset them. The groups share out and buf and therefore have to run
   in sequence. */
#define LOOPBACK 0x7f000001u
#define LO_BROADCAST 0x7fffffffu

static char out[16384];
/* Both the place where send_crafted builds a datagram and where most replies land, so a receive
   destroys what was sent. 70000 bytes leave room for the largest IPv4 datagram, 65535. */
static uint8_t buf[70000];

/* Runs a tool with the words of `line`; its output lands in out. */
static int run(const char* tool, const char* line) { return tool_run(tool, line, "/tmp/icmp-tool.out", out, sizeof out); }

static long icmp_counter(const char* name) { return snmp_counter("Icmp", name); }

static void write_sysctl(const char* name, const char* value) {
    char path[128];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    int fd = open(path, O_WRONLY);
    /* A short write fails the check just as a failed open does, and the switch's own name labels
       the failure. */
    CHECK(name, fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value));
    if (fd >= 0) close(fd);
}

/* Takes the address in host order and leaves the port 0, as raw sockets have no ports. */
static struct sockaddr_in inet(uint32_t addr) {
    struct sockaddr_in a = {AF_INET, 0, {htonl(addr)}, {0}};
    return a;
}

/* A raw ICMP socket that sees only the types in `keep`. */
static int icmp_socket(uint32_t keep) {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    /* A set bit in ICMP_FILTER blocks that type, so the wanted set is inverted: keeping type 0
       gives 0xfffffffe. The mask has 32 bits and says nothing about types above 31. */
    uint32_t filter = ~keep;
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return fd;
}

/* The next datagram within ms milliseconds, or -1. */
static int receive(int fd, void* into, size_t size, int ms) {
    return readable(fd, ms) ? (int)recv(fd, into, size, MSG_DONTWAIT) : -1;
}

/* Milliseconds since midnight UTC, the unit of IP and ICMP timestamps. The largest value is
   86399999, well inside 32 bits. */
static uint32_t ms_of_day(void) {
    struct timeval tv;
    gettimeofday(&tv, 0);
    return (uint32_t)(tv.tv_sec % 86400) * 1000 + (uint32_t)tv.tv_usec / 1000;
}

static void echo_through_the_tool(void) {
    CHECK_INT("echoreq status", run("/bin/echoreq", "-c 3 127.0.0.1"), 0);
    CHECK("three replies", strstr(out, "3 packets transmitted, 3 received") != 0);
    CHECK("reply line", strstr(out, "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64") != 0);

    /* Replies beyond the loopback MTU leave as fragments, summed across all of them. */
    static const char* sizes[] = {"0", "1", "1471", "20000", "65507"};
    /* The sizes run from no data at all to the largest that fits: 65507 + 8 bytes of ICMP header +
       20 of IP header = 65535. With a loopback MTU of 16436, 20000 and 65507 need fragments while
       1471 does not. */
    for (unsigned i = 0; i < sizeof sizes / sizeof *sizes; i++) {
        char line[64];
        snprintf(line, sizeof line, "-c 1 -s %s 127.0.0.1", sizes[i]);
        int status = run("/bin/echoreq", line);
        CHECK_INT(sizes[i], status, 0);
        if (status) tt_say("%s", out);
    }

    CHECK_INT("record route status", run("/bin/echoreq", "-c 1 -R 127.0.0.1"), 0);
    CHECK("record route comes back", strstr(out, "RR: 127.0.0.1") != 0);
    if (!strstr(out, "RR: 127.0.0.1")) tt_say("%s", out);

    uint32_t before = ms_of_day();
    CHECK_INT("timestamp status", run("/bin/echoreq", "-c 1 -T tsonly 127.0.0.1"), 0);
    uint32_t after = ms_of_day();
    char* line = strstr(out, "TS: ");
    CHECK("timestamps come back", line != 0);
    if (line) {
        /* Skips the four characters of "TS: " to reach the number. */
        unsigned long stamp = strtoul(line + 4, 0, 10);
        /* Allows a second of slack on both sides. The slack is added to the smaller side rather
           than subtracted from the larger, so the unsigned values cannot wrap below zero just
           after midnight. */
        CHECK("stamp is the time of day", stamp + 1000 >= before && stamp <= after + 1000);
    } else {
        tt_say("%s", out);
    }
    CHECK_INT("timestamp with addresses", run("/bin/echoreq", "-c 1 -T tsandaddr 127.0.0.1"), 0);
    CHECK("address beside the stamp", strstr(out, "TS: 127.0.0.1 ") != 0);

    /* One byte more than the largest size above: 65508 + 28 = 65536, which the 16-bit total length
       cannot hold. Status 2 marks a refusal, where 1 marks a request without a reply. */
    CHECK_INT("oversized request refused", run("/bin/echoreq", "-c 1 -s 65508 127.0.0.1"), 2);
    /* A route and stamps past the header's 40 bytes of options: refused before they are built. */
    CHECK_INT("options past 40 bytes refused",
              run("/bin/echoreq", "-T tsprespec -P 127.0.0.1 -P 127.0.0.1 -P 127.0.0.1 -g 127.0.0.1 -g 127.0.0.1 127.0.0.1"), 2);
    /* Status 2 is also what the oversized request gives, so the message is needed to tell that the
       options were the reason. */
    CHECK("said why", strstr(out, "do not fit in 40 bytes") != 0);
}

static void echo_switches(void) {
    write_sysctl("icmp_echo_ignore_all", "1");
    /* Nothing answers here, so the tool is given a wait of 300 and has to end with status 1. */
    CHECK_INT("ignored echo", run("/bin/echoreq", "-c 1 -w 300 127.0.0.1"), 1);
    CHECK("nothing came back", strstr(out, "1 packets transmitted, 0 received") != 0);
    /* The switch is system-wide and outlives this process's descriptor, so it is put back before
       anything else needs an echo. */
    write_sysctl("icmp_echo_ignore_all", "0");
    CHECK_INT("answered again", run("/bin/echoreq", "-c 1 -w 300 127.0.0.1"), 0);

    /* Broadcast: refused without the option, answered with it unless the switch says no. */
    int fd = icmp_socket(1u << ICMP_TYPE_ECHOREPLY);
    struct icmp_message m = {ICMP_TYPE_ECHO, 0, 0, {.echo = {0x4242, 1}}};
    /* The sum is taken while the checksum field is still 0 and is stored as returned, without a
       byte swap. */
    m.checksum = inet_sum(&m, sizeof m);
    struct sockaddr_in bc = inet(LO_BROADCAST);
    CHECK_INT("broadcast without the option", sendto(fd, &m, sizeof m, 0, (struct sockaddr*)&bc, sizeof bc), -1);
    CHECK_INT("EACCES", errno, EACCES);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    CHECK_INT("broadcast echo sent", sendto(fd, &m, sizeof m, 0, (struct sockaddr*)&bc, sizeof bc), (int)sizeof m);
    int n = receive(fd, buf, sizeof buf, 1000);
    /* 28 bytes are the 20 of the IP header and the 8 of the echo message, which makes buf[20] the
       ICMP type. */
    CHECK("broadcast echo answered", n == 28 && buf[20] == ICMP_TYPE_ECHOREPLY);
    write_sysctl("icmp_echo_ignore_broadcasts", "1");
    /* Read before the send, so that the single ignored request accounts for the whole difference. */
    long errors = icmp_counter("InErrors");
    sendto(fd, &m, sizeof m, 0, (struct sockaddr*)&bc, sizeof bc);
    /* Silence can only be shown by waiting it out. The wait also gives the request time to be
       counted before InErrors is read again. */
    CHECK_INT("ignored broadcast echo", receive(fd, buf, sizeof buf, 300), -1);
    CHECK_INT("counted as an error", icmp_counter("InErrors"), errors + 1);
    write_sysctl("icmp_echo_ignore_broadcasts", "0");
    close(fd);
}

static void timestamps(void) {
    int fd = icmp_socket(1u << ICMP_TYPE_TIMESTAMPREPLY);
    struct sockaddr_in lo = inet(LOOPBACK);
    /* Type, code, an empty checksum, identifier 0x1234, sequence 7 and an originate stamp of de ad
       be ef. That stamp need not be a real time, since the reply is only expected to copy it; the
       receive and transmit stamps stay 0. */
    uint8_t req[20] = {ICMP_TYPE_TIMESTAMP, 0, 0, 0, 0x12, 0x34, 0, 7, 0xde, 0xad, 0xbe, 0xef};
    uint16_t sum = inet_sum(req, sizeof req);
    memcpy(req + 2, &sum, 2);
    uint32_t before = ms_of_day();
    CHECK_INT("timestamp sent", sendto(fd, req, sizeof req, 0, (struct sockaddr*)&lo, sizeof lo), 20);
    int n = receive(fd, buf, sizeof buf, 1000);
    /* 20 bytes of IP header and 20 of ICMP: an 8-byte header with three 4-byte stamps. */
    CHECK_INT("timestamp reply length", n, 40);
    if (n == 40) {
        uint8_t* r = buf + 20;
        uint32_t recv_time, xmit_time;
        memcpy(&recv_time, r + 12, 4);
        memcpy(&xmit_time, r + 16, 4);
        CHECK("reply type and code", r[0] == ICMP_TYPE_TIMESTAMPREPLY && r[1] == 0);
        CHECK("identifier and sequence kept", !memcmp(r + 4, req + 4, 4));
        CHECK("originate copied", !memcmp(r + 8, req + 8, 4));
        CHECK("receive = transmit", recv_time == xmit_time);
        /* The stamp is compared without ntohl, so this relies on a host whose byte order is
           network order. The ident check in protocol_unreachable relies on the same. */
        CHECK("time of day", recv_time + 1000 >= before && recv_time <= ms_of_day() + 1000);
        /* Summing a message together with its stored checksum gives 0 when it is intact, so
           inet_sum serves for both making and verifying. */
        CHECK_INT("reply checksum", inet_sum(r, 20), 0);
    }
    /* Three data bytes: an error, no reply. */
    long errors = icmp_counter("InErrors");
    /* 8 bytes of header and 3 of the 12 data bytes a timestamp needs. The checksum is made correct
       below, which leaves the length as the thing to be refused. */
    uint8_t short_req[11] = {ICMP_TYPE_TIMESTAMP, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3};
    sum = inet_sum(short_req, sizeof short_req);
    memcpy(short_req + 2, &sum, 2);
    sendto(fd, short_req, sizeof short_req, 0, (struct sockaddr*)&lo, sizeof lo);
    CHECK_INT("short timestamp unanswered", receive(fd, buf, sizeof buf, 300), -1);
    CHECK_INT("short timestamp counted", icmp_counter("InErrors"), errors + 1);
    close(fd);
}

/* A header-included datagram to 127.0.0.1 of `total` bytes with these protocol bytes. */
static int send_crafted(int raw, uint8_t protocol, const uint8_t* options, int optlen,
                        const uint8_t* payload, int length, int total) {
    /* Builds in buf, so total must be at least the header plus the payload and at most the size of
       buf. Source, total length and header checksum stay 0 for the kernel to complete. */
    memset(buf, 0, (size_t)total);
    struct ipv4_header* ip = (struct ipv4_header*)buf;
    int ihl = 20 + optlen;
    /* The low four bits count the header in 4-byte words, so optlen has to be a multiple of 4.
       Four bytes of options give 24 / 4 = 6 and a first byte of 0x46. */
    ip->version_ihl = (uint8_t)(0x40 | ihl / 4);
    ip->ttl = 64;
    ip->protocol = protocol;
    ip->ident = htons(0x1234);
    ip->dest = htonl(LOOPBACK);
    memcpy(buf + 20, options, (size_t)optlen);
    memcpy(buf + ihl, payload, (size_t)length);
    /* Bytes after the payload hold their own offset modulo 256, which lets a quote be checked at
       any position without keeping a copy. */
    for (int i = ihl + length; i < total; i++) buf[i] = (uint8_t)i;
    struct sockaddr_in lo = inet(LOOPBACK);
    return (int)sendto(raw, buf, (size_t)total, 0, (struct sockaddr*)&lo, sizeof lo);
}

static void protocol_unreachable(void) {
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int fd = icmp_socket(1u << ICMP_TYPE_DEST_UNREACH);
    long before = icmp_counter("OutDestUnreachs");
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    /* No socket for protocol 253 is open in this program, so nothing here takes the datagram. At
       1500 bytes it is longer than the quote may be, which brings the 576-byte limit into play. */
    CHECK_INT("crafted sent", send_crafted(raw, 253, 0, 0, payload, 8, 1500), 1500);
    static uint8_t r[2000];
    int n = receive(fd, r, sizeof r, 1000);
    /* 576 - 20 - 8 bytes of the offending datagram are quoted. */
    CHECK_INT("error length", n, 576);
    if (n == 576) {
        struct ipv4_header* ip = (struct ipv4_header*)r;
        CHECK_INT("outer header checksum", inet_sum(r, 20), 0);
        /* 0xc0 is the internetwork control precedence, and differs from the TOS of 0 in the
           offending datagram. */
        CHECK_INT("outer TOS", ip->tos, 0xc0);
        CHECK_INT("outer TTL", ip->ttl, 64);
        CHECK_INT("type", r[20], ICMP_TYPE_DEST_UNREACH);
        CHECK_INT("code", r[21], 2);
        CHECK_INT("ICMP checksum", inet_sum(r + 20, 556), 0);
        /* The quote starts after the outer IP header and the ICMP header, 20 + 8 = 28; its own
           payload starts 20 bytes later, at 48. */
        struct ipv4_header* quoted = (struct ipv4_header*)(r + 28);
        CHECK_INT("quoted protocol", quoted->protocol, 253);
        CHECK_INT("quoted ident", quoted->ident, 0x1234);
        /* r[148] is byte 148 - 28 = 120 of the offending datagram, where send_crafted stored its
           offset, 20 + 100. */
        CHECK("quoted bytes", !memcmp(r + 48, payload, 8) && r[48 + 100] == (uint8_t)(20 + 100));
    }
    CHECK_INT("OutDestUnreachs", icmp_counter("OutDestUnreachs"), before + 1);
    close(fd);
    close(raw);
}

/* A bad record-route pointer makes a parameter problem; whether it is sent depends on what
   the offending datagram carried. */
static void errors_about_icmp(void) {
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int fd = icmp_socket(1u << ICMP_TYPE_PARAMETERPROB);
    /* A record-route option of 3 bytes whose pointer is 2. The smallest valid pointer is 4, the
       first byte after the type, length and pointer bytes. */
    static const uint8_t bad_rr[4] = {IPOPT_RR, 3, 2, IPOPT_END};
    static const struct {
        const char* name;
        uint8_t protocol, type;
        int answered;
    } cases[] = {
        {"about an echo request", IPPROTO_ICMP, ICMP_TYPE_ECHO, 1},
        {"about a timestamp reply", IPPROTO_ICMP, ICMP_TYPE_TIMESTAMPREPLY, 1},
        {"about a destination unreachable", IPPROTO_ICMP, ICMP_TYPE_DEST_UNREACH, 0},
        {"about a redirect", IPPROTO_ICMP, ICMP_TYPE_REDIRECT, 0},
        {"about type 30", IPPROTO_ICMP, 30, 0},
        {"about protocol 253", 253, 0, 1},
    };
    /* A datagram carrying an ICMP error must not draw another error, or two hosts could go on
       answering each other. Queries and replies may draw one, as may another protocol; type 30 is
       expected to stay unanswered like the errors. */
    for (unsigned i = 0; i < sizeof cases / sizeof *cases; i++) {
        uint8_t icmp[8] = {cases[i].type, 0, 0, 0, 0, 0, 0, 0};
        uint16_t sum = inet_sum(icmp, 8);
        memcpy(icmp + 2, &sum, 2);
        long before = icmp_counter("OutParmProbs");
        /* 20 bytes of header, 4 of options and 8 of message make the 32, so no filler is added.
           For protocol 253 the same 8 bytes are plain data. */
        send_crafted(raw, cases[i].protocol, bad_rr, 4, icmp, 8, 32);
        int n = receive(fd, buf, sizeof buf, cases[i].answered ? 1000 : 300);
        CHECK(cases[i].name, cases[i].answered ? n > 28 && buf[20] == ICMP_TYPE_PARAMETERPROB : n < 0);
        /* buf[24] is the pointer field, 4 bytes into the ICMP message. It counts from the start of
           the offending header: 20 fixed bytes + 2 into the option = 22. */
        if (cases[i].answered && n > 28) CHECK_INT("pointer at the bad byte", buf[24], 22);
        /* answered is 1 or 0 and doubles as the expected rise of the counter. */
        CHECK_INT("OutParmProbs", icmp_counter("OutParmProbs"), before + cases[i].answered);
    }
    close(fd);
    close(raw);
}

/* A UDP datagram to a closed port: port unreachable, quoting the header and the data. */
static void port_unreachable(void) {
    int fd = icmp_socket(1u << ICMP_TYPE_DEST_UNREACH);
    /* Both ports are picked by the kernel. Closing gone afterwards yields a port number that was
       just in use and now has no listener. */
    int sender = udp_bound(INADDR_LOOPBACK, 0, 0), gone = udp_bound(INADDR_LOOPBACK, 0, 0);
    uint16_t from = local_port(sender), closed = local_port(gone);
    close(gone);
    long before = icmp_counter("OutDestUnreachs");
    struct sockaddr_in to = inet_sa(INADDR_LOOPBACK, closed);
    CHECK_INT("datagram to a closed port", sendto(sender, "probe", 5, 0, (struct sockaddr*)&to, sizeof to), 5);
    int n = receive(fd, buf, sizeof buf, 1000);
    CHECK_INT("error length", n, 20 + 8 + 20 + 8 + 5);
    if (n == 61) {
        uint16_t ports[2];
        /* 48 = 20 + 8 + 20, the start of the quoted UDP header, whose first four bytes are the
           source and destination ports. */
        memcpy(ports, buf + 48, 4);
        CHECK("port unreachable", buf[20] == ICMP_TYPE_DEST_UNREACH && buf[21] == 3);
        CHECK("quotes the UDP header", buf[28 + 9] == IPPROTO_UDP && ports[0] == from && ports[1] == closed);
        CHECK("and the data", !memcmp(buf + 56, "probe", 5));
        /* 61 bytes received less the outer IP header leave 41 for the ICMP message. */
        CHECK_INT("ICMP checksum", inet_sum(buf + 20, 41), 0);
    }
    CHECK_INT("OutDestUnreachs", icmp_counter("OutDestUnreachs"), before + 1);
    close(sender);
    close(fd);

    CHECK_INT("path prober", run("/bin/pathprobe", "127.0.0.1"), 0);
    CHECK("the destination answers at hop 1", strstr(out, " 1: 127.0.0.1 reached") != 0);
    CHECK("the loopback MTU", strstr(out, "pmtu 16436 hops 1") != 0);
    if (!strstr(out, "pmtu 16436 hops 1")) tt_say("%s", out);
    CHECK_INT("path prober: no hops allowed", run("/bin/pathprobe", "-m 0 127.0.0.1"), 2);
}

/* Messages too short or too strange to handle: counted, dropped, nothing answered, and no
   socket buffer left behind. */
static void malformed_messages(void) {
    /* Buffers from the earlier groups have to be gone before the count is taken, or their later
       release would hide a leak here. */
    inet_buffers_settle();
    long buffers = skbuffs_in_use();
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    struct sockaddr_in lo = inet(LOOPBACK);
    static const struct {
        const char* name;
        uint8_t bytes[32];
        int length;
        int errors;
    } cases[] = {
        {"empty", {0}, 0, 1},
        {"shorter than a header", {ICMP_TYPE_ECHO, 0}, 7, 1},
        {"type 40", {40, 0}, 8, 1},
        {"router advertisement", {9, 0}, 8, 1},
        {"unreachable quoting 19 bytes", {ICMP_TYPE_DEST_UNREACH, 3}, 27, 1},
        {"unreachable quoting IHL 4", {ICMP_TYPE_DEST_UNREACH, 3, 0, 0, 0, 0, 0, 0, 0x44}, 28, 1},
        {"time exceeded, no quoted ports", {ICMP_TYPE_TIME_EXCEEDED, 0, 0, 0, 0, 0, 0, 0, 0x45}, 28, 0},
        {"unreachable code 16", {ICMP_TYPE_DEST_UNREACH, 16, 0, 0, 0, 0, 0, 0, 0x45}, 28, 0},
        {"redirect quoting 10 bytes", {ICMP_TYPE_REDIRECT, 1}, 18, 1},
        {"mask request", {ICMP_TYPE_ADDRESS, 0}, 12, 0},
        {"mask reply", {ICMP_TYPE_ADDRESSREPLY, 0}, 12, 0},
    };
    /* The lengths sit at the limits: 27 is 8 + 19, one byte short of a quoted IPv4 header, and
       0x44 claims a header of 16 bytes. Where 0x45 quotes a whole header with no ports behind it,
       the message is dropped without counting as an error. */
    for (unsigned i = 0; i < sizeof cases / sizeof *cases; i++) {
        uint8_t m[32];
        memcpy(m, cases[i].bytes, sizeof m);
        /* The checksum occupies bytes 2 and 3, which the empty message does not have. The others
           get a correct one, so that a bad sum is not what gets them dropped. */
        if (cases[i].length >= 4) {
            uint16_t sum = inet_sum(m, (size_t)cases[i].length);
            memcpy(m + 2, &sum, 2);
        }
        long errors = icmp_counter("InErrors"), messages = icmp_counter("InMsgs");
        long out_msgs = icmp_counter("OutMsgs");
        CHECK_INT(cases[i].name, sendto(fd, m, (size_t)cases[i].length, 0, (struct sockaddr*)&lo, sizeof lo),
                  cases[i].length);
        /* No reply is due, so there is nothing to wait on; 20 ms give the message time to be
           handled before the counters are read. */
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, 0);
        CHECK_INT("InMsgs", icmp_counter("InMsgs"), messages + 1);
        CHECK_INT("InErrors", icmp_counter("InErrors"), errors + cases[i].errors);
        /* OutMsgs must not move at all, so the raw send above is not expected to count in it
           either. */
        CHECK_INT("no answer", icmp_counter("OutMsgs"), out_msgs);
    }
    /* This socket has no filter and is not read, so copies queued on it are released by the close,
       which must come before the final count. */
    close(fd);
    inet_buffers_settle();
    CHECK_INT("socket buffers back to their count", skbuffs_in_use(), buffers);
}

int main(void) {
    CHECK("lo with 127.0.0.1", inet_lo_setup() >= 0);
    echo_through_the_tool();
    echo_switches();
    timestamps();
    protocol_unreachable();
    errors_about_icmp();
    port_unreachable();
    malformed_messages();
    return tt_done();
}
