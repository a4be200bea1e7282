/* The receive path against the host's TCP (tcp-calls-peer.py plays the host, which sends what
   each step asks for in its request: seed, length and the host's write size, or one of the
   special sizes below): peeking, FIONREAD without the FIN, end of stream, wait-all, the
   receive time-out, the low-water mark, a bulk receive into a blocking reader with its
   prequeue counters and the window it offers, small segments into a stopped reader compacted
   without loss, a reader emptying a shrunk window (its update goes out at once), and bad
   buffers. */
#include "tcpcalls_guest.h"
#include <sys/mman.h>
#include <sys/uio.h>

enum { SOURCE = 9002, SINK = 9001, TRICKLE = 9050, HELD = 9051 };
#define FIONREAD 0x4004667F

/* A connection whose host side sends `length` bytes of the seed's pattern in writes of
   `piece`, then closes. */
static int source(uint32_t seed, long length, long piece) {
    int fd = tc_connect(SOURCE);
    if (fd >= 0 && tc_request(fd, seed, (uint32_t)length, (uint32_t)piece) < 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

static void small_reads(void) {
    tc_step("peek");
    unsigned char b[2000], want[2000];
    for (int i = 0; i < 2000; ++i) want[i] = stream_pattern(80, i);
    int fd = source(80, 1000, 1000);
    tc_nap(300);
    int n = 0;
    CHECK("FIONREAD counts the data, not the FIN", ioctl(fd, FIONREAD, &n) == 0 && n == 1000);
    CHECK_INT("peek", recv(fd, b, 10, MSG_PEEK), 10);
    CHECK("peeked bytes", !memcmp(b, want, 10));
    CHECK_INT("the peeked data is still there", tc_read_all(fd, b, 1000), 1000);
    CHECK("read bytes", !memcmp(b, want, 1000));
    CHECK_INT("end of stream", read(fd, b, 10), 0);
    CHECK_INT("and again", read(fd, b, 10), 0);
    close(fd);

    tc_step("waitall");
    /* 1,000 bytes in writes of 100 with pauses between: one call gets them all. */
    fd = source(81, 1000, -100);
    CHECK_INT("wait-all waits for the whole length", recv(fd, b, 1000, MSG_WAITALL), 1000);
    close(fd);
    fd = source(82, 300, 300);
    CHECK_INT("wait-all ends at end of stream", recv(fd, b, 1000, MSG_WAITALL), 300);
    close(fd);

    tc_step("rcvtimeo");
    fd = tc_connect(SINK);
    struct timeval t = {0, 300000};
    CHECK("SO_RCVTIMEO", setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0);
    long began = tc_now_ms();
    CHECK_INT("nothing within the time", read(fd, b, 10) < 0 ? errno : 0, EAGAIN);
    CHECK("after it", tc_now_ms() - began >= 250);
    close(fd);

    tc_step("lowat");
    /* 100 bytes, then 400 more half a second later: the reader waits for 500. */
    fd = source(83, 500, -400);
    CHECK("SO_RCVLOWAT", tc_setint(fd, SOL_SOCKET, SO_RCVLOWAT, 500) == 0);
    CHECK_INT("the low-water mark", read(fd, b, sizeof b), 500);
    close(fd);
}

static void bulk(void) {
    tc_step("bulk");
    static const char* const names[] = {"TCPPrequeued", "TCPDirectCopyFromPrequeue", "TCPDirectCopyFromBacklog",
                                        "TCPHPHitsToUser"};
    long before[4];
    for (int i = 0; i < 4; ++i) before[i] = tcpext(names[i]);
    int fd = source(84, 4 << 20, 65536);
    CHECK_INT("4 MB into a blocking reader", stream_read_checked(fd, 84), 4 << 20);
    close(fd);
    long risen = 0;
    for (int i = 0; i < 4; ++i) {
        long now = tcpext(names[i]);
        tt_say("tcpcalls: %s rose by %ld\n", names[i], now - before[i]);
        if (now > before[i]) risen++;
    }
    CHECK("the prequeue was used", tcpext("TCPPrequeued") > before[0]);
    CHECK("direct copies to the reader", tcpext("TCPHPHitsToUser") > before[3]);
    char text[64];
    if (proc_read_file("/proc/sys/net/ipv4/tcp_rmem", text, sizeof text) > 0) {
        for (char* p = text; *p; ++p)
            if (*p == '\t' || *p == '\n') *p = *p == '\n' ? 0 : ' ';
        printf("tcpcalls: tcp_rmem %s\n", text);
    }

    tc_step("stopped");
    /* 3,000 segments of 40 bytes while the reader sleeps: compacted, nothing lost. */
    long collapsed = tcpext("TCPRcvCollapsed"), pruned = tcpext("PruneCalled");
    fd = source(85, 120000, -40);
    tc_nap(4000);
    CHECK_INT("every small segment's bytes", stream_read_checked(fd, 85), 120000);
    close(fd);
    tt_say("tcpcalls: TCPRcvCollapsed rose by %ld, PruneCalled by %ld\n", tcpext("TCPRcvCollapsed") - collapsed,
           tcpext("PruneCalled") - pruned);
    CHECK("compacted", tcpext("TCPRcvCollapsed") > collapsed || tcpext("PruneCalled") > pruned);
}

/* The host sends 50,000 bytes and keeps the connection open: unread, they shrink the window
   the guest offers to well under half its largest. A second later the reader empties the
   buffer, and the window update must go out then (the host checks the wire), not wait for
   anything the host might send. */
static void shrunk_window(void) {
    tc_step("shrunk");
    int fd = tc_connect(HELD);
    CHECK("held source", fd >= 0 && tc_request(fd, 88, 50000, 0) == 0);
    tc_nap(1000);
    static unsigned char b[50000];
    CHECK_INT("the queued bytes", tc_read_all(fd, b, 50000), 50000);
    int right = 1;
    for (int i = 0; i < 50000; ++i) right &= b[i] == stream_pattern(88, i);
    CHECK("as sent", right);
    tc_step("drained");
    tc_nap(2000);
    close(fd);
}

static void bad_buffers(void) {
    tc_step("bad");
    int fd = source(86, 100, 100);
    tc_nap(300);
    unsigned char* ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK("read-only page", ro != MAP_FAILED);
    CHECK_INT("receive into a read-only buffer", recv(fd, ro, 100, 0) < 0 ? errno : 0, EFAULT);
    unsigned char b[200];
    CHECK_INT("the data stays for the next read", tc_read_all(fd, b, 100), 100);
    close(fd);
    munmap(ro, 4096);

    fd = tc_connect(SINK);
    CHECK("sink", fd >= 0 && tc_request(fd, 87, 0, 0) == 0);
    struct iovec v[3] = {{b, 0x40000000}, {b, 0x40000000}, {b, 16}};
    CHECK_INT("vectors past 2^31", writev(fd, v, 3) < 0 ? errno : 0, EINVAL);
    /* A write that faults half way returns what it copied before the fault: whole segment
       copies, so the segment the fault fell in is not counted, and not sent either. */
    unsigned char* two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (int i = 0; i < 4096; ++i) two[i] = stream_pattern(87, i);
    munmap(two + 4096, 4096);
    long copied = write(fd, two, 8192);
    CHECK("a fault in the middle", copied > 0 && copied <= 4096);
    CHECK_INT("a fault at once", write(fd, two + 4096, 100) < 0 ? errno : 0, EFAULT);
    shutdown(fd, SHUT_WR);
    CHECK_INT("the bytes returned arrived, and no others", tc_verdict(fd), copied);
    close(fd);
    munmap(two, 4096);
}

int main(void) {
    CHECK("eth0 up", tc_net_setup() == 0);
    long buffers = skbuffs_in_use(), pages = tcp_pages();
    small_reads();
    bulk();
    shrunk_window();
    bad_buffers();
    tc_step("done");
    tc_nap(500);
    inet_buffers_settle();
    long after = skbuffs_in_use();
    tt_say("tcpcalls: socket buffers %ld before, %ld after\n", buffers, after);
    CHECK("socket buffers back at their start", after >= 0 && after <= buffers);
    long pages_after = tcp_pages_settle(pages);
    tt_say("tcpcalls: TCP pages %ld before, %ld after\n", pages, pages_after);
    CHECK("TCP's pages back at their start", pages >= 0 && pages_after >= 0 && pages_after <= pages);
    tt_report();
    return tt_done();
}
