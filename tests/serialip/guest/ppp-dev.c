/* /dev/ppp: units by number and by -1, joining from a second file, detaching, reading with a
   short buffer, poll, the loopback queue, the unit ioctls and the device's statistics. */
#include "ppp_guest.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavektest.h>

/* Drives the PPP device through plain system calls, each group of checks making its own units and
   closing them before the next begins. The first helper opens a fresh file and asks for a unit,
   where -1 means any free number; it stores the number only on success and keeps the ioctl's errno
   across the close, which callers test. A unit lives as long as the file that made it, so closing
   or detaching that file is how the checks make a unit vanish. Loopback lets frames be counted and
   read back without a link. */
static int make_unit(int want, int* got) {
    int f = open("/dev/ppp", O_RDWR);
    if (f < 0) return -1;
    int n = want;
    if (ioctl(f, PPPIOCMKUNIT, &n) < 0) {
        int e = errno;
        close(f);
        errno = e;
        return -1;
    }
    *got = n;
    return f;
}

/* Asks the network side rather than /dev/ppp, so it shows whether the unit's interface is there.
   The version reply is six bytes, so eight are enough. */
static int device_exists(int unit) {
    char v[8] = {0};
    return ppp_dev_ioctl(unit, SIOCPPPVERSION, v) == 0;
}

static void unit_numbers(void) {
    int u[3], f[3];
    for (int i = 0; i < 3; i++) f[i] = make_unit(-1, &u[i]);
    CHECK("three units", f[0] >= 0 && f[1] >= 0 && f[2] >= 0);
    CHECK("numbered 0, 1, 2", u[0] == 0 && u[1] == 1 && u[2] == 2);
    int n = -1;
    CHECK("the unit reads its number", ioctl(f[2], PPPIOCRDUNIT, &n) == 0 && n == 2);
    CHECK("ppp1 is a network device", device_exists(1));
    int dup_unit;
    CHECK("a number in use", make_unit(0, &dup_unit) < 0 && errno == EEXIST);
    /* Only the middle unit goes, leaving a hole between 0 and 2 that the next request for any
       number must fill. */
    close(f[1]);
    CHECK("ppp1 leaves with its owner", !device_exists(1));
    int again;
    int f1 = make_unit(-1, &again);
    CHECK_INT("the freed number comes back", again, 1);
    int u40;
    int f40 = make_unit(40, &u40);
    CHECK("unit 40 makes a second map level", f40 >= 0 && u40 == 40 && device_exists(40));
    int next;
    /* Units 0, 1, 2 and 40 are all held here, so 3 is the answer only if the search starts from
       the bottom instead of following the last number given. */
    int f3 = make_unit(-1, &next);
    CHECK_INT("the smallest free number after 40", next, 3);
    close(f3);
    close(f40);
    close(f1);
    /* The file for unit 1 was closed above, and its descriptor number may have been used again
       since. */
    for (int i = 0; i < 3; i++)
        if (i != 1) close(f[i]);
}

static void unattached(void) {
    int f = open("/dev/ppp", O_RDWR);
    char b[4];
    CHECK("an unattached read", read(f, b, 4) < 0 && errno == ENXIO);
    CHECK("an unattached write", write(f, b, 4) < 0 && errno == ENXIO);
    int n = 0;
    CHECK("an unattached unit ioctl", ioctl(f, PPPIOCRDUNIT, &n) < 0 && errno == ENOTTY);
    n = 77;
    CHECK("joining a unit that is not there", ioctl(f, PPPIOCJOINUNIT, &n) < 0 && errno == ENXIO);
    n = 100000;
    CHECK("joining a channel that is not there",
          ioctl(f, PPPIOCJOINCHAN, &n) < 0 && errno == ENXIO);
    struct pollfd p = {f, POLLIN | POLLOUT, 0};
    /* A zero timeout makes poll return at once; the result 0 means that not even POLLOUT is set
       before a unit is attached. */
    CHECK("an unattached file polls as nothing", poll(&p, 1, 0) == 0);
    close(f);
}

/* The first two bytes are the protocol, which the byte statistics leave out. The lengths differ,
   10 and 8, so a read tells which frame it got. */
static const uint8_t frame_a[] = {0x00, 0x21, 0x45, 0x00, 0x00, 0x14, 1, 2, 3, 4};
static const uint8_t frame_b[] = {0x00, 0x21, 0x45, 0x00, 0x00, 0x14, 9, 9};

/* With the loopback flag the unit's outbound frames come back to its own file. */
static void loopback_queue(void) {
    int u;
    int f = make_unit(-1, &u);
    int flags = PPPF_LOOPBACK;
    CHECK("loopback on", ioctl(f, PPPIOCWRFLAGS, &flags) == 0);
    struct pollfd p = {f, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLHUP, 0};
    /* The whole mask is compared, so a stray POLLIN or POLLHUP fails too; -1 stands for poll not
       returning one file. */
    CHECK_INT("nothing queued: POLLOUT only", poll(&p, 1, 0) == 1 ? p.revents : -1,
              POLLOUT | POLLWRNORM);
    CHECK_INT("a frame written", write(f, frame_a, sizeof frame_a), (int)sizeof frame_a);
    write(f, frame_b, sizeof frame_b);
    p.revents = 0;
    CHECK_INT("a queued frame: POLLIN too", poll(&p, 1, 0) == 1 ? p.revents : -1,
              POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
    uint8_t buf[64];
    /* Nine bytes are offered for a ten-byte frame. The failed read still takes the frame off the
       queue, which is why the next one returns frame_b. */
    CHECK("a buffer one byte short", read(f, buf, sizeof frame_a - 1) < 0 && errno == EOVERFLOW);
    int n = (int)read(f, buf, sizeof buf);
    CHECK("the next read has the following frame",
          n == (int)sizeof frame_b && memcmp(buf, frame_b, sizeof frame_b) == 0);
    /* The queue is empty again at this point, so of these 40 frames 33 stay and 7 are counted as
       errors. */
    for (int i = 0; i < 40; i++) write(f, frame_a, sizeof frame_a);
    uint32_t st[19];
    CHECK("statistics", ppp_stats(u, st) == 0);
    CHECK_INT("frames past 33 queued are transmit errors", st[ST_TX_ERRORS], 7);
    /* Two frames from before plus these 40: the 7 that found the queue full are counted as sent as
       well. */
    CHECK_INT("every frame counted as sent", st[ST_TX_PACKETS], 42);
    /* 41 frames of 8 bytes and one of 6 give 334. */
    CHECK_INT("bytes without the protocol", st[ST_TX_BYTES],
              (sizeof frame_a - 2) * 41 + sizeof frame_b - 2);
    int queued = 0;
    /* Without this the read after the last queued frame would wait instead of ending the loop. */
    fcntl(f, F_SETFL, O_NONBLOCK);
    while (read(f, buf, sizeof buf) > 0) queued++;
    CHECK_INT("33 frames queued", queued, 33);
    CHECK("then nothing: EAGAIN", read(f, buf, sizeof buf) < 0 && errno == EAGAIN);
    close(f);
}

/* A second file on the unit reads what is queued after the owner goes, then end of file. */
static void owner_goes(void) {
    int u;
    int f = make_unit(-1, &u);
    int flags = PPPF_LOOPBACK;
    ioctl(f, PPPIOCWRFLAGS, &flags);
    int g = open("/dev/ppp", O_RDWR);
    CHECK("joining the unit", ioctl(g, PPPIOCJOINUNIT, &u) == 0);
    /* The frame must be queued before the owner closes, since the unit goes with it; the joined
       file then has one frame left to read. */
    write(g, frame_a, sizeof frame_a);
    close(f);
    uint8_t buf[64];
    CHECK_INT("the queued frame still reads", read(g, buf, sizeof buf), (int)sizeof frame_a);
    CHECK_INT("then end of file", read(g, buf, sizeof buf), 0);
    /* POLLHUP is reported whether asked for or not, so POLLIN alone is enough here. */
    struct pollfd p = {g, POLLIN, 0};
    CHECK("poll reports hang-up", poll(&p, 1, 0) == 1 && (p.revents & POLLHUP));
    close(g);
}

static void detach(void) {
    int u;
    int f = make_unit(-1, &u);
    /* dup gives a second descriptor for the same open file, not a second opening, and that sharing
       is what the detach refuses. */
    int d = dup(f);
    CHECK("detach with the file shared refuses",
          ioctl(f, PPPIOCDETACH, 0) < 0 && errno == EINVAL);
    int n = -1;
    CHECK("and leaves the unit alive and attached",
          ioctl(f, PPPIOCRDUNIT, &n) == 0 && n == u && device_exists(u));
    close(d);
    CHECK("detach by the owner alone", ioctl(f, PPPIOCDETACH, 0) == 0);
    CHECK("shuts the unit down", !device_exists(u));
    CHECK("and leaves the file unattached",
          ioctl(f, PPPIOCRDUNIT, &n) < 0 && errno == ENOTTY);
    /* Asking for the old number by name, not -1, also proves that the detach released it. */
    int again = u;
    CHECK("the file can make a unit again", ioctl(f, PPPIOCMKUNIT, &again) == 0 && again == u);
    close(f);
}

static void unit_ioctls(void) {
    int u;
    int f = make_unit(-1, &u);
    int v = -1;
    CHECK("flags written with every bit", ioctl(f, PPPIOCWRFLAGS, &v) == 0);
    /* Cleared first so that the value checked comes from the ioctl and not from the -1 written
       before. */
    v = 0;
    CHECK_INT("keep only the unit's", ioctl(f, PPPIOCRDFLAGS, &v) == 0 ? v : -1, 0x4eec);
    v = 0;
    ioctl(f, PPPIOCWRFLAGS, &v);
    v = 5;
    ioctl(f, PPPIOCWRDEBUG, &v);
    v = 0;
    CHECK("debug word", ioctl(f, PPPIOCRDDEBUG, &v) == 0 && v == 5);
    /* The pair is a protocol number and its mode; the mode starts as -1, and is set to it again
       below, so that a read which stores nothing is noticed. */
    int32_t np[2] = {0x21, -1};
    CHECK("IPv4 mode reads", ioctl(f, PPPIOCRDNPMODE, np) == 0 && np[1] == 0);
    np[1] = 3;
    ioctl(f, PPPIOCWRNPMODE, np);
    np[1] = -1;
    CHECK("IPv4 mode stored", ioctl(f, PPPIOCRDNPMODE, np) == 0 && np[1] == 3);
    int32_t bad[2] = {0xc021, 0};
    CHECK("a protocol outside the table", ioctl(f, PPPIOCRDNPMODE, bad) < 0 && errno == EINVAL);
    uint32_t idle[2] = {~0u, ~0u};
    CHECK("idle times read", ioctl(f, PPPIOCRDIDLE, idle) == 0 && idle[0] != ~0u);
    /* Receive slots in the high half, transmit in the low; a count the table cannot hold
       leaves that side without state rather than failing the unit. */
    int32_t slots[] = {15 << 16 | 15, 0x0f, 255 << 16 | 3, 0x7fff << 16 | 0xffff};
    int slots_ok = 1;
    /* The results are gathered with &=, so one refusal fails the check but the remaining values
       are still tried. */
    for (unsigned i = 0; i < sizeof slots / sizeof slots[0]; i++)
        slots_ok &= ioctl(f, PPPIOCVJSLOTS, &slots[i]) == 0;
    CHECK("VJ slots set", slots_ok);
    CHECK("VJ slots from a bad address", ioctl(f, PPPIOCVJSLOTS, (void*)8) < 0 && errno == EFAULT);
    CHECK("an unknown unit ioctl", ioctl(f, 0x40047499, &v) < 0 && errno == ENOTTY);
    CHECK("a bad address", ioctl(f, PPPIOCRDUNIT, (void*)8) < 0 && errno == EFAULT);

    uint8_t big[96];
    /* The fill shows how far the driver wrote: bytes still 0xaa count as untouched. The statistics
       are 19 words of 4 bytes, 76 in all, and this unit has carried no frames that could put 0xaa
       in a counter. */
    memset(big, 0xaa, sizeof big);
    CHECK("SIOCPPPSTATS", ppp_dev_ioctl(u, SIOCPPPSTATS, big) == 0);
    int written = 0;
    for (int i = 0; i < 76; i++) written += big[i] != 0xaa;
    CHECK("76 bytes written, not one more", written == 76 && big[76] == 0xaa);
    memset(big, 0xaa, sizeof big);
    CHECK("SIOCPPPVERSION", ppp_dev_ioctl(u, SIOCPPPVERSION, big) == 0);
    CHECK("\"2.4.2\" and its zero", memcmp(big, "2.4.2", 6) == 0 && big[6] == 0xaa);
    memset(big, 0xaa, sizeof big);
    CHECK("SIOCPPPCOMPSTATS", ppp_dev_ioctl(u, SIOCPPPCOMPSTATS, big) == 0);
    int zeros = 0;
    /* The fill is not zero, so each zero found was written by the driver. */
    for (int i = 0; i < 80; i++) zeros += big[i] == 0;
    CHECK("80 zero bytes without a compressor", zeros == 80 && big[80] == 0xaa);
    CHECK("a bad buffer", ppp_dev_ioctl(u, SIOCPPPSTATS, (void*)8) < 0 && errno == EFAULT);
    close(f);
}

static void unprivileged(void) {
    /* A node anyone may open, so that the refusal is the driver's own. */
    unlink("/tmp/ppp-any");
    CHECK("a node for everyone", mknod("/tmp/ppp-any", S_IFCHR | 0666, (108 << 8) | 0) == 0);
    /* mknod's mode is cut by the umask, so the permissions are set again; otherwise the open could
       fail on the node itself with EACCES. */
    chmod("/tmp/ppp-any", 0666);
    pid_t c = fork();
    if (c == 0) {
        /* Only the child gives up its privilege, since the parent could not get it back. */
        setuid(1000);
        int f = open("/tmp/ppp-any", O_RDWR);
        _exit(f < 0 && errno == EPERM ? 0 : 1);
    }
    /* If fork or waitpid fails, -1 stays here and does not read as a normal exit, so the check
       fails. */
    int status = -1;
    waitpid(c, &status, 0);
    CHECK("a user without the privilege gets EPERM", WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void) {
    /* This comes first because it expects numbers 0, 1 and 2, which holds only while no other unit
       exists. */
    unit_numbers();
    unattached();
    loopback_queue();
    owner_goes();
    detach();
    unit_ioctls();
    unprivileged();
    return tt_done();
}
