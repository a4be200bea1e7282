/* The receive ring of packet sockets on loopback: request checks, mapping sizes, where raw
   and datagram sockets put a frame, a full ring counting drops with the losing bit, the copy
   threshold, poll, rings of one and of many blocks, and changes refused while mapped. */
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <tavektest.h>
#include "packet_guest.h"

/* Each test opens its own socket, gives it a ring with set_ring, maps it, and sends frames to
   itself through loopback. A slot's status word says who owns it: the kernel sets RING_USER when
   it has filled the slot, and the test writes 0 to hand it back. The frame buffer holds the last
   frame built, so comparisons must come before the next send. The tests share lo, which main sets
   first. */
static int lo;
static uint8_t frame[4000], buf[4000];

/* Returns 0 or the errno, so refusals can be compared directly. Four zeros release the ring. */
static int set_ring(int fd, uint32_t bsize, uint32_t bcount, uint32_t fsize, uint32_t fcount) {
    struct ring_request r = {bsize, bcount, fsize, fcount};
    return setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &r, sizeof r) < 0 ? errno : 0;
}

/* The kernel accepts only the exact size of the whole ring at offset 0, and errno is left for the
   caller to check. */
static uint8_t* map_ring(int fd, size_t size) {
    void* p = mmap(0, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? 0 : (uint8_t*)p;
}

/* Treats the ring as one run of frames, which holds only while frames fill their blocks exactly.
   With 1024-byte frames, slot 3 starts at byte 3072. */
static struct ring_frame_header* at(uint8_t* ring, uint32_t fsize, int i) {
    return (struct ring_frame_header*)(ring + (size_t)fsize * (size_t)i);
}

/* The zero timeout makes this a look at the present state, without waiting. */
static int poll_now(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

static void send_test(int fd, int len, int seed) {
    test_frame(frame, len, TEST_TYPE, seed);
    send(fd, frame, (size_t)len, 0);
    readable(fd, 200); /* lets the looped copy through the receive road */
}

static void requests(void) {
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    /* The column want is the errno, with 0 for success. In the row that wraps, each block holds
       4096 / 512 = 8 frames, and 8 * 0x20000001 is 0x100000008, which 32 bits keep as 8. The
       request must still be refused, so the product cannot be trusted to 32 bits. */
    static const struct {
        uint32_t bsize, bcount, fsize, fcount;
        int want;
        const char* what;
    } cases[] = {
        {6000, 1, 2048, 2, EINVAL, "block size not a page multiple"},
        {4096, 1, 48, 85, EINVAL, "frame smaller than its header"},
        {4096, 1, 2056, 1, EINVAL, "frame size not a multiple of 16"},
        {4096, 2, 2048, 3, EINVAL, "frame count not blocks times frames"},
        {4096, 1, 8192, 0, EINVAL, "no frame fits a block"},
        {0, 0, 0, 1, EINVAL, "frames without blocks"},
        {4096, 0x40000000, 4096, 0x40000000, ENOMEM, "more blocks than memory"},
        {0x80000000u, 1, 0x80000000u, 1, ENOMEM, "a block larger than memory"},
        {4096, 0x20000001, 16 * 32, 8 * 0x20000001u, EINVAL, "a count whose product wraps"},
        {0, 0, 0, 0, 0, "an empty request without a ring"},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        CHECK_INT(cases[i].what,
                  set_ring(fd, cases[i].bsize, cases[i].bcount, cases[i].fsize, cases[i].fcount),
                  cases[i].want);
    struct ring_request r = {4096, 1, 2048, 2};
    /* The request is four 32-bit words, so 15 bytes is one short. */
    CHECK_INT("short request", setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &r, 15) < 0 ? errno : 0,
              EINVAL);
    CHECK("no ring, no mapping", !map_ring(fd, 4096) && errno == EINVAL);
    /* Two blocks of 4096 bytes make a ring of 8192, so both 4096 and 12288 are wrong sizes for the
       mapping. */
    CHECK_INT("a 4-frame ring", set_ring(fd, 4096, 2, 2048, 4), 0);
    CHECK("a smaller mapping", !map_ring(fd, 4096) && errno == EINVAL);
    CHECK("a larger mapping", !map_ring(fd, 12288) && errno == EINVAL);
    /* The size is right here, which leaves the offset as the only reason to refuse. */
    void* off = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096);
    CHECK("a mapping past offset 0", off == MAP_FAILED && errno == EINVAL);
    uint8_t* ring = map_ring(fd, 8192);
    CHECK("the whole ring maps", ring != 0);
    /* Neither a new shape nor a release may pull the pages from under a live mapping; both work
       after munmap. */
    CHECK_INT("changed while mapped", set_ring(fd, 4096, 1, 2048, 2), EBUSY);
    CHECK_INT("released while mapped", set_ring(fd, 0, 0, 0, 0), EBUSY);
    if (ring) munmap(ring, 8192);
    CHECK_INT("changed once unmapped", set_ring(fd, 4096, 1, 2048, 2), 0);
    CHECK_INT("released once unmapped", set_ring(fd, 0, 0, 0, 0), 0);
    /* With the ring released, frames must go to the socket's queue again. */
    send_test(fd, 60, 1);
    CHECK_INT("the queue serves again", recv(fd, buf, sizeof buf, MSG_DONTWAIT), 60);
    close(fd);
}

static void frame_layout(void) {
    int raw = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    int dgram = pkt_open(SOCK_DGRAM, TEST_TYPE, lo);
    CHECK_INT("raw ring", set_ring(raw, 4096, 1, 1024, 4), 0);
    CHECK_INT("datagram ring", set_ring(dgram, 4096, 1, 1024, 4), 0);
    uint8_t* r = map_ring(raw, 4096);
    uint8_t* d = map_ring(dgram, 4096);
    CHECK("mapped", r && d);
    if (!r || !d) return;
    CHECK("nothing to poll yet", !poll_now(raw));
    /* One send fills both rings, because both sockets are bound to this type on lo. */
    send_test(raw, 60, 3);
    CHECK("poll sees the filled frame", poll_now(raw));
    struct ring_frame_header* h = at(r, 1024, 0);
    CHECK_INT("raw status", h->status, RING_USER);
    CHECK_INT("raw len", h->len, 60);
    CHECK_INT("raw snaplen", h->snaplen, 60);
    /* The network header sits at 80, a multiple of 16, and the 14-byte link header goes right
       before it, at 80 - 14 = 66. */
    CHECK_INT("raw link header at 66", h->mac, 66);
    CHECK_INT("raw network header at 80", h->net, 80);
    CHECK("raw bytes", !memcmp(r + 66, frame, 60));
    struct packet_address* a = (struct packet_address*)(r + RING_ADDRESS_OFFSET);
    CHECK_INT("address family", a->family, AF_PACKET);
    CHECK_INT("address protocol", a->protocol, TEST_TYPE);
    CHECK_INT("address index", a->ifindex, lo);
    CHECK_INT("address class", a->pkt_type, PACKET_OTHERHOST);
    CHECK_INT("address hardware type", a->hw_type, 772);
    CHECK("a time stamp", h->sec != 0);
    h = at(d, 1024, 0);
    CHECK_INT("datagram status", h->status, RING_USER);
    /* A datagram socket leaves out the link header: 60 - 14 = 46 bytes, with both offsets pointing
       at the payload. */
    CHECK_INT("datagram snaplen", h->snaplen, 46);
    CHECK_INT("datagram data at 80", h->mac, 80);
    CHECK_INT("datagram network header at 80", h->net, 80);
    CHECK("datagram bytes", !memcmp(d + 80, frame + 14, 46));
    /* A frame that went into the ring is not queued as well. */
    CHECK("the queue stays empty", recv(raw, buf, sizeof buf, MSG_DONTWAIT) < 0);
    munmap(r, 4096);
    munmap(d, 4096);
    close(raw);
    close(dgram);
}

static void full_ring(void) {
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    set_ring(fd, 4096, 1, 1024, 4);
    uint8_t* r = map_ring(fd, 4096);
    if (!r) return (void)CHECK("mapped", 0);
    /* Seeds 10 to 13 fill the four slots, and the frames with seeds 14 and 15 find no room. */
    for (int i = 0; i < 6; ++i) send_test(fd, 60, 10 + i);
    int filled = 0;
    for (int i = 0; i < 4; ++i) filled += at(r, 1024, i)->status == RING_USER;
    CHECK_INT("four frames filled", filled, 4);
    /* The byte at offset 14 of a test frame is its seed plus 14, so slot 0 must hold 24 and slot 3
       must hold 27. */
    CHECK("frames in order",
          r[66 + 14] == (uint8_t)(10 + 14) && r[3 * 1024 + 66 + 14] == (uint8_t)(13 + 14));
    /* The kernel's position has wrapped to slot 0, so freeing that slot is enough for the next
       frame to land. */
    at(r, 1024, 0)->status = 0;
    send_test(fd, 60, 20);
    CHECK_INT("the next frame has the losing bit", at(r, 1024, 0)->status, RING_USER | RING_LOSING);
    CHECK("it holds the new frame", r[66 + 14] == (uint8_t)(20 + 14));
    struct packet_stats st;
    socklen_t len = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    CHECK_INT("drops", st.drops, 2);
    /* Packets include the drops: four filled, two dropped and one after the slot was freed make 7. */
    CHECK_INT("packets and drops", st.packets, 7);
    at(r, 1024, 1)->status = 0;
    send_test(fd, 60, 21);
    /* The losing bit stays on new frames until the drop count is read, and the read above reset
       it. */
    CHECK_INT("losing bit gone after reading the statistics", at(r, 1024, 1)->status, RING_USER);
    munmap(r, 4096);
    close(fd);
}

static void copy_threshold(void) {
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    set_ring(fd, 4096, 1, 2048, 2);
    uint8_t* r = map_ring(fd, 4096);
    if (!r) return (void)CHECK("mapped", 0);
    send_test(fd, 3000, 1);
    struct ring_frame_header* h = at(r, 2048, 0);
    /* A slot has 2048 bytes, of which 66 come before the frame, so 1982 of the 3000 bytes fit. */
    CHECK_INT("too long: cut to the frame", h->snaplen, 2048 - 66);
    CHECK_INT("too long: full length kept", h->len, 3000);
    CHECK_INT("without a threshold no copy", h->status, RING_USER);
    CHECK("nothing queued", recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0);
    int one = 1;
    CHECK_INT("copy threshold", setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &one, 4), 0);
    send_test(fd, 3000, 2);
    /* Slot 0 was not handed back, so the second frame goes to slot 1. */
    h = at(r, 2048, 1);
    CHECK_INT("with a threshold: copy bit", h->status, RING_USER | RING_COPY);
    struct packet_address from;
    socklen_t alen = sizeof from;
    memset(&from, 0, sizeof from);
    /* The ring still gets the cut frame, while the copy bit tells the reader that the whole one
       waits in the queue. */
    int n = (int)recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr*)&from, &alen);
    CHECK_INT("the whole frame queued", n, 3000);
    test_frame(frame, 3000, TEST_TYPE, 2);
    CHECK("its bytes", n == 3000 && !memcmp(buf, frame, 3000));
    CHECK_INT("with its address", from.ifindex, lo);
    munmap(r, 4096);
    close(fd);
}

static void many_blocks(void) {
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    CHECK_INT("8 blocks of 2 pages", set_ring(fd, 8192, 8, 4096, 16), 0);
    uint8_t* r = map_ring(fd, 8 * 8192);
    if (!r) return (void)CHECK("mapped", 0);
    int in_order = 1;
    /* Forty frames go round the 16 slots twice and half again; frame 17, for example, must be in
       slot 1. */
    for (int i = 0; i < 40; ++i) {
        send_test(fd, 100, i);
        struct ring_frame_header* h = at(r, 4096, i % 16);
        if (h->status != RING_USER || h->len != 100 ||
            r[(i % 16) * 4096 + 66 + 20] != (uint8_t)(i + 20))
            in_order = 0;
        /* Without this the seventeenth frame would find slot 0 occupied and be dropped. */
        h->status = 0;
    }
    CHECK("frames go round the ring in order, handed back each time", in_order);
    struct packet_stats st;
    socklen_t len = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    CHECK_INT("no drops", st.drops, 0);
    munmap(r, 8 * 8192);
    close(fd);
}

/* A poll that sleeps on an empty ring wakes when another process's frame fills it. */
static void poll_wakes(void) {
    int fd = pkt_open(SOCK_RAW, TEST_TYPE, lo);
    set_ring(fd, 4096, 1, 1024, 4);
    uint8_t* r = map_ring(fd, 4096);
    if (!r) return (void)CHECK("mapped", 0);
    pid_t child = fork();
    if (child == 0) {
        int out = pkt_open(SOCK_RAW, TEST_TYPE2, lo);
        /* The delay gives the parent time to fall asleep in poll while the ring is still empty. */
        poll(0, 0, 300);
        test_frame(frame, 60, TEST_TYPE, 6);
        /* Leaves at once with the result as exit status, so the child does not go on into the
           parent's tests. */
        _exit(send(out, frame, 60, 0) == 60 ? 0 : 1);
    }
    struct pollfd p = {fd, POLLIN, 0};
    /* The five-second limit turns a missed wake-up into a failed check rather than a hang. */
    CHECK_INT("poll wakes", poll(&p, 1, 5000), 1);
    CHECK("readable", p.revents & POLLIN);
    CHECK_INT("the frame is there", at(r, 1024, 0)->status, RING_USER);
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_INT("the sender", status, 0);
    munmap(r, 4096);
    close(fd);
}

int main(void) {
    lo = lo_up();
    CHECK("lo is up", lo > 0);
    requests();
    frame_layout();
    full_ring();
    copy_threshold();
    many_blocks();
    poll_wakes();
    return tt_done();
}
