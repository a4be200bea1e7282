/* PPP-over-Ethernet sockets on loopback, where a session's peer is the device's own address:
   the family's protocol slots, connecting and names, what a session socket sends coming back
   to it, frames crafted through a raw packet socket (Ethernet padding, a length field past
   the frame, a bad version byte, strangers' ids), short reads, a second socket on a taken
   session, the rights a session needs, the MRU ioctls, /proc/net/pppoe and the PADT. */
#include <netinet/in.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tavektest.h>
#include "packet_guest.h"

#define AF_PPPOX 24
#define PPPIOCRDCHAN 0x40047437
#define PPPIOCRDMRU 0x40047453
#define PPPIOCWRMRU 0x80047452
#define SES 0x8864
#define DISC 0x8863

struct __attribute__((packed)) pppox_address {
    uint16_t family;
    uint32_t protocol;
    uint16_t sid;
    uint8_t remote[6];
    char dev[16];
};

static int lo, raw;
static uint8_t buf[2048];

static struct pppox_address session(uint16_t sid) {
    struct pppox_address a;
    memset(&a, 0, sizeof a);
    a.family = AF_PPPOX;
    a.sid = htons(sid);
    strcpy(a.dev, "lo");
    return a;
}

static int open_session(uint16_t sid) {
    int fd = socket(AF_PPPOX, SOCK_STREAM, 0);
    struct pppox_address a = session(sid);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* A frame of `total` bytes from and to the device's own (zero) address. */
static void craft(uint16_t type, uint8_t ver, uint8_t code, uint16_t sid, uint16_t len_field,
                  int n, int total, int seed) {
    uint8_t f[128];
    memset(f, 0, sizeof f);
    f[12] = (uint8_t)(type >> 8), f[13] = (uint8_t)type;
    f[14] = ver, f[15] = code, f[16] = (uint8_t)(sid >> 8), f[17] = (uint8_t)sid;
    f[18] = (uint8_t)(len_field >> 8), f[19] = (uint8_t)len_field;
    for (int i = 0; i < n; i++) f[20 + i] = (uint8_t)(seed + i);
    struct packet_address a = pkt_addr(lo, htons(type));
    sendto(raw, f, (size_t)total, 0, (struct sockaddr*)&a, sizeof a);
}

static int next_payload(int fd, int room) {
    if (!readable(fd, 1000)) return -1;
    return (int)recv(fd, buf, (size_t)room, MSG_DONTWAIT);
}

static void slots(void) {
    CHECK_INT("protocol 1 has no slot", socket(AF_PPPOX, SOCK_STREAM, 1) < 0 ? errno : 0,
              EPROTONOSUPPORT);
    CHECK_INT("protocol 5 is no protocol", socket(AF_PPPOX, SOCK_STREAM, 5) < 0 ? errno : 0,
              EPROTOTYPE);
    int fd = socket(AF_PPPOX, SOCK_STREAM, 0);
    CHECK("a PPPoE socket", fd >= 0);
    int index = 0;
    CHECK_INT("no channel before connecting", ioctl(fd, PPPIOCRDCHAN, &index) < 0 ? errno : 0,
              ENOTCONN);
    CHECK_INT("no sending before connecting", send(fd, buf, 4, 0) < 0 ? errno : 0, ENOTCONN);
    struct pppox_address a = session(0x1234);
    CHECK_INT("a short address", connect(fd, (struct sockaddr*)&a, 10) < 0 ? errno : 0, EINVAL);
    strcpy(a.dev, "nodev7");
    CHECK_INT("no such device", connect(fd, (struct sockaddr*)&a, sizeof a) < 0 ? errno : 0,
              ENODEV);
    close(fd);
}

static void rights(void) {
    pid_t child = fork();
    if (child == 0) {
        setuid(1000);
        int fd = socket(AF_PPPOX, SOCK_STREAM, 0);
        struct pppox_address a = session(0x777);
        _exit(fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof a) < 0 && errno == EPERM ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_INT("a user without the raw-network right gets no session", status, 0);
}

static void a_session(void) {
    int fd = open_session(0x1234);
    CHECK("connected to session 1234 on lo", fd >= 0);
    if (fd < 0) return;
    struct pppox_address got;
    socklen_t len = sizeof got;
    memset(&got, 0xee, sizeof got);
    CHECK_INT("peer name", getpeername(fd, (struct sockaddr*)&got, &len), 0);
    CHECK_INT("name length", len, 30);
    CHECK("name fields", got.family == AF_PPPOX && got.protocol == 0 && ntohs(got.sid) == 0x1234 &&
                             !strcmp(got.dev, "lo"));
    int mru = 0;
    CHECK_INT("PPPIOCRDMRU", ioctl(fd, PPPIOCRDMRU, &mru), 0);
    CHECK_INT("the device MTU less 10", mru, 16426);
    int v = 16426;
    CHECK_INT("an MRU of MTU - 10 is too big", ioctl(fd, PPPIOCWRMRU, &v) < 0 ? errno : 0, EINVAL);
    v = 1492;
    CHECK_INT("a smaller one is taken", ioctl(fd, PPPIOCWRMRU, &v), 0);

    char text[1024];
    int n = proc_read_file("/proc/net/pppoe", text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    CHECK("the /proc/net/pppoe header", !strncmp(text, "Id       Address              Device\n", 37));
    CHECK("the session's line", strstr(text, "\n00001234 00:00:00:00:00:00       lo\n") != NULL);

    /* What the socket sends comes back through lo to it. */
    uint8_t out[20];
    for (int i = 0; i < 20; i++) out[i] = (uint8_t)(0x40 + i);
    CHECK_INT("send 20 bytes", (int)send(fd, out, sizeof out, 0), 20);
    CHECK_INT("the 20 bytes come back", next_payload(fd, sizeof buf), 20);
    CHECK("the same bytes", !memcmp(buf, out, 20));

    /* Padding, a length past the frame, a bad version, another id: only the payload of the
       padded frame, then the marker, arrive. */
    craft(SES, 0x11, 0, 0x1234, 4, 4, 60, 1);
    craft(SES, 0x11, 0, 0x1234, 200, 40, 60, 9);
    craft(SES, 0x12, 0, 0x1234, 4, 4, 60, 9);
    craft(SES, 0x11, 0, 0x1235, 4, 4, 60, 9);
    craft(SES, 0x11, 0, 0x1234, 3, 3, 60, 100);
    memset(buf, 0xee, sizeof buf);
    CHECK_INT("the padded frame's four bytes", next_payload(fd, sizeof buf), 4);
    CHECK("its bytes", buf[0] == 1 && buf[3] == 4 && buf[4] == 0xee);
    CHECK_INT("then the marker", next_payload(fd, sizeof buf), 3);
    CHECK("the marker's bytes", buf[0] == 100);
    CHECK_INT("nothing else", recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 ? errno : 0, EAGAIN);

    /* A caller's buffer smaller than the payload gets what fits. */
    craft(SES, 0x11, 0, 0x1234, 50, 50, 70, 20);
    CHECK_INT("a 3-byte read", next_payload(fd, 3), 3);
    CHECK("the first three", buf[0] == 20 && buf[2] == 22);

    CHECK_INT("a second socket on the session", open_session(0x1234) < 0 ? errno : 0, EALREADY);
    craft(SES, 0x11, 0, 0x1234, 5, 5, 60, 30);
    CHECK_INT("the first still receives", next_payload(fd, sizeof buf), 5);

    /* A PADT for another session changes nothing; one for this session ends it. */
    craft(DISC, 0x11, 0xa7, 0x4321, 0, 0, 60, 0);
    readable(fd, 100);
    CHECK_INT("sending after another session's PADT", (int)send(fd, out, 4, 0), 4);
    next_payload(fd, sizeof buf);
    craft(DISC, 0x11, 0xa7, 0x1234, 0, 0, 60, 0);
    readable(fd, 100);
    CHECK_INT("sending after the PADT", send(fd, out, 4, 0) < 0 ? errno : 0, ENOTCONN);
    close(fd);
    n = proc_read_file("/proc/net/pppoe", text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    CHECK("the session's line is gone", strstr(text, "00001234") == NULL);
}

int main(void) {
    lo = lo_up();
    CHECK("lo is up", lo > 0);
    raw = socket(AF_PACKET, SOCK_RAW, 0);
    CHECK("a raw packet socket", raw >= 0);
    slots();
    rights();
    a_session();
    return tt_done();
}
