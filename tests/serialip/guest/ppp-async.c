/* The asynchronous PPP discipline on a pty: frames written through /dev/ppp appear on the
   master with flags, escapes and FCS as the ACCM and flags say, and framed bytes written to
   the master arrive as frames; LCP snooping, the channel ioctls, a unit on the link, and the
   channel going away under the daemon. */
#include "ppp_guest.h"
#include <tavektest.h>

static uint32_t tx_map[8] = {0xffffffffu, 0, 0, 0x60000000u, 0, 0, 0, 0};

/* The framing a sender does, written here from the RFC: lcp escapes every control byte. */
static int encode(uint8_t* out, int flag, const uint8_t* p, int n, int lcp) {
    int o = 0;
    if (flag) out[o++] = 0x7e;
    uint16_t fcs = (uint16_t)~ppp_fcs(0xffff, p, n);
    uint8_t tail[2] = {(uint8_t)fcs, (uint8_t)(fcs >> 8)};
    for (int i = 0; i < n + 2; i++) {
        uint8_t c = i < n ? p[i] : tail[i - n];
        if ((lcp && c < 0x20) || (tx_map[c >> 5] >> (c & 31)) & 1) {
            out[o++] = 0x7d;
            out[o++] = c ^ 0x20;
        } else {
            out[o++] = c;
        }
    }
    out[o++] = 0x7e;
    return o;
}

/* Bytes for the master to write: every control byte escaped, as the receive map wants. */
static int wire(uint8_t* out, const uint8_t* p, int n) {
    uint32_t keep[8];
    memcpy(keep, tx_map, sizeof keep);
    memset(tx_map, 0, sizeof tx_map);
    tx_map[0] = 0xffffffffu;
    tx_map[3] = 0x60000000u;
    int o = encode(out, 1, p, n, 0);
    memcpy(tx_map, keep, sizeof keep);
    return o;
}

static int same(const uint8_t* a, int na, const uint8_t* b, int nb) {
    if (na == nb && memcmp(a, b, (size_t)na) == 0) return 1;
    printf("got %d bytes:", na);
    for (int i = 0; i < na && i < 48; i++) printf(" %02x", a[i]);
    printf("\nwant %d bytes:", nb);
    for (int i = 0; i < nb && i < 48; i++) printf(" %02x", b[i]);
    printf("\n");
    return 0;
}

static int m, line, chan;

static void set_flags(int fd, int v) { ioctl(fd, PPPIOCWRFLAGS, &v); }

static void transmit_framing(void) {
    uint8_t got[256], want[256];
    int zero = 0;
    CHECK("ACCM 0 through the link", ioctl(chan, PPPIOCWRACCM, &zero) == 0);
    int v = -1;
    CHECK("ACCM reads back", ioctl(chan, PPPIOCRDACCM, &v) == 0 && v == 0);
    set_flags(chan, PPPF_ACFC | PPPF_PFC);
    const uint8_t lcp[] = {0xc0, 0x21, 0x01, 0x01, 0x00, 0x04};
    CHECK_INT("an LCP request written", write(chan, lcp, sizeof lcp), (int)sizeof lcp);
    const uint8_t lcp_full[] = {0xff, 0x03, 0xc0, 0x21, 0x01, 0x01, 0x00, 0x04};
    int n = drain(m, got, sizeof got);
    int w = encode(want, 1, lcp_full, sizeof lcp_full, 1);
    CHECK("LCP goes as if nothing were negotiated", same(got, n, want, w));
    CHECK("it starts 7e ff 7d 23", n > 4 && got[0] == 0x7e && got[1] == 0xff && got[2] == 0x7d && got[3] == 0x23);

    memset(tx_map, 0, sizeof tx_map);
    tx_map[3] = 0x60000000u;
    const uint8_t ip[] = {0x00, 0x21, 0x45, 0x00, 0x7e, 0x7d, 0x01, 0x5e};
    write(chan, ip, sizeof ip);
    n = drain(m, got, sizeof got);
    w = encode(want, 0, ip + 1, sizeof ip - 1, 0);
    CHECK("within a second: no opening flag, no address, one protocol byte",
          same(got, n, want, w));
    nap_ms(1100);
    write(chan, ip, sizeof ip);
    n = drain(m, got, sizeof got);
    w = encode(want, 1, ip + 1, sizeof ip - 1, 0);
    CHECK("after a second of silence: an opening flag", same(got, n, want, w));

    uint32_t x[8] = {0, 0, 0, 0, 0, 0, 0, 0x80000000u};
    CHECK("the extended map written", ioctl(chan, PPPIOCWRXACCM, x) == 0);
    uint32_t rx[8];
    CHECK("and read", ioctl(chan, PPPIOCRDXACCM, rx) == 0);
    CHECK("0x7d and 0x7e stay escaped", rx[3] == 0x60000000u && rx[7] == 0x80000000u && rx[0] == 0);
    set_flags(chan, 0);
    memcpy(tx_map, rx, sizeof tx_map);
    write(chan, ip, sizeof ip);
    n = drain(m, got, sizeof got);
    const uint8_t ip_full[] = {0xff, 0x03, 0x00, 0x21, 0x45, 0x00, 0x7e, 0x7d, 0x01, 0x5e};
    w = encode(want, 0, ip_full, sizeof ip_full, 0);
    CHECK("0xff escaped by the map", same(got, n, want, w) && got[0] == 0x7d && got[1] == 0xdf);
    memset(x, 0xff, sizeof x);
    ioctl(chan, PPPIOCWRXACCM, x);
    ioctl(chan, PPPIOCRDXACCM, rx);
    CHECK("0x5e is never escaped", rx[2] == 0xbfffffffu);

    /* Back to the defaults for what follows. */
    uint32_t dflt[8] = {0xffffffffu, 0, 0, 0x60000000u, 0, 0, 0, 0};
    ioctl(chan, PPPIOCWRXACCM, dflt);
    memcpy(tx_map, dflt, sizeof tx_map);
}

/* Frames the master sends arrive on the link's file as they were, whatever their framing. */
static void receive_framing(void) {
    uint8_t buf[2048], out[4200];
    const uint8_t lcp[] = {0xff, 0x03, 0xc0, 0x21, 0x01, 0x02, 0x00, 0x04};
    int o = wire(out, lcp, sizeof lcp);
    write(m, out, (size_t)o);
    int n = read_frame(chan, buf, sizeof buf, 500);
    CHECK("ff 03 c0 21 ... arrives as c0 21 ...", same(buf, n, lcp + 2, sizeof lcp - 2));

    const uint8_t pfc[] = {0x21, 0x45, 0x00, 0x11};
    o = wire(out, pfc, sizeof pfc);
    write(m, out, (size_t)o);
    n = read_frame(chan, buf, sizeof buf, 500);
    const uint8_t pfc_up[] = {0x00, 0x21, 0x45, 0x00, 0x11};
    CHECK("21 45 ... arrives as 00 21 45 ...", same(buf, n, pfc_up, sizeof pfc_up));

    /* Junk that must pass nothing up, then one good frame. */
    o = wire(out, lcp, sizeof lcp);
    out[1] ^= 0x01; /* the address byte changed: a bad FCS */
    int k = o;
    const uint8_t aborted[] = {0x7e, 0xff, 0x03, 0xc0, 0x21, 0x7d, 0x7e, 0x7e, 0x7e, 0x7e};
    memcpy(out + k, aborted, sizeof aborted);
    k += (int)sizeof aborted;
    /* A frame over the MRU. */
    static uint8_t big[1600];
    big[0] = 0xff, big[1] = 0x03, big[2] = 0x00, big[3] = 0x21;
    for (unsigned i = 4; i < sizeof big; i++) big[i] = (uint8_t)(0x30 + i % 64);
    k += wire(out + k, big, sizeof big);
    write(m, out, (size_t)k);
    const uint8_t last[] = {0xc0, 0x21, 0x09, 0x01, 0x00, 0x04};
    o = wire(out, last, sizeof last);
    /* A control byte of the receive map inside a frame is dropped. */
    memmove(out + 4, out + 3, (size_t)(o - 3));
    out[3] = 0x11;
    write(m, out, (size_t)o + 1);
    n = read_frame(chan, buf, sizeof buf, 500);
    CHECK("bad FCS, 7d 7e, empty and oversized frames pass nothing; a stray control byte "
          "is dropped",
          same(buf, n, last, sizeof last));
    int flags = 0;
    CHECK_INT("every kind of byte was seen", ioctl(chan, PPPIOCRDFLAGS, &flags) == 0 ? flags : -1,
              0x0f000000);
    int mru = 576;
    ioctl(chan, PPPIOCWRMRU, &mru);
    mru = 0;
    CHECK_INT("an MRU below 1500 is 1500", ioctl(chan, PPPIOCRDMRU, &mru) == 0 ? mru : -1, 1500);
}

/* Our request, then the peer's ack: only an ack of the request we sent changes the line. */
static void lcp_snooping(void) {
    uint8_t got[256], out[256], buf[256];
    const uint8_t req[] = {0xc0, 0x21, 0x01, 0x07, 0x00, 0x0e, 0x01, 0x04,
                           0x03, 0xe8, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00};
    uint8_t ack[] = {0xff, 0x03, 0xc0, 0x21, 0x02, 0x08, 0x00, 0x0e, 0x01, 0x04,
                     0x03, 0xe8, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00};
    write(chan, req, sizeof req);
    drain(m, got, sizeof got);
    int o = wire(out, ack, sizeof ack);
    write(m, out, (size_t)o);
    read_frame(chan, buf, sizeof buf, 500);
    int mru = 0, raccm = 0;
    ioctl(chan, PPPIOCRDMRU, &mru);
    ioctl(chan, PPPIOCRDRACCM, &raccm);
    CHECK("an ack of another request changes nothing", mru == 1500 && raccm == -1);
    write(chan, req, sizeof req);
    drain(m, got, sizeof got);
    ack[5] = 0x07;
    o = wire(out, ack, sizeof ack);
    write(m, out, (size_t)o);
    int n = read_frame(chan, buf, sizeof buf, 500);
    CHECK("the ack still reaches the daemon", n == (int)sizeof ack - 2);
    ioctl(chan, PPPIOCRDMRU, &mru);
    ioctl(chan, PPPIOCRDRACCM, &raccm);
    CHECK_INT("the acked MRU applies", mru, 1000);
    CHECK_INT("the acked receive map applies", raccm, 0);
    /* Our own ack with an option of length 0: the scan ends instead of looping on it. */
    const uint8_t loop_req[] = {0xc0, 0x21, 0x02, 0x0a, 0x00, 0x08, 0x05, 0x00, 0x01, 0x04};
    write(chan, loop_req, sizeof loop_req);
    CHECK("an option of length 0 is survived", drain(m, got, sizeof got) > 0);
    int dflt = -1;
    ioctl(chan, PPPIOCWRRACCM, &dflt);
    mru = 1500;
    ioctl(chan, PPPIOCWRMRU, &mru);
}

/* A unit on the link: its frames go out on the line, the line's network frames reach it. */
static void unit_on_link(void) {
    uint8_t got[256], out[256], buf[256];
    int u = -1;
    int uf = open("/dev/ppp", O_RDWR);
    ioctl(uf, PPPIOCMKUNIT, &u);
    CHECK("the link joins the unit", ioctl(chan, PPPIOCLINKUNIT, &u) == 0);
    CHECK("a second join refuses", ioctl(chan, PPPIOCLINKUNIT, &u) < 0 && errno == EINVAL);
    int n = -1;
    CHECK("the line tells its unit", ioctl(line, PPPIOCRDUNIT, &n) == 0 && n == u);
    const uint8_t ipcp[] = {0x80, 0x21, 0x01, 0x01, 0x00, 0x04};
    write(uf, ipcp, sizeof ipcp);
    n = drain(m, got, sizeof got);
    const uint8_t ipcp_full[] = {0xff, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x04};
    int w = encode(out, 0, ipcp_full, sizeof ipcp_full, 0);
    int skip = n > 0 && got[0] == 0x7e; /* a flag, when a second has passed */
    CHECK("the unit's frame leaves on the line", same(got + skip, n - skip, out, w));

    const uint8_t ip[] = {0xff, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00, 0x14};
    int o = wire(out, ip, sizeof ip);
    write(m, out, (size_t)o);
    o = wire(out, ip, sizeof ip);
    out[1] ^= 0x01;
    write(m, out, (size_t)o);
    const uint8_t lcp[] = {0xff, 0x03, 0xc0, 0x21, 0x09, 0x02, 0x00, 0x04};
    o = wire(out, lcp, sizeof lcp);
    write(m, out, (size_t)o);
    n = read_frame(chan, buf, sizeof buf, 500);
    CHECK("LCP from a joined link still goes to the link's file", same(buf, n, lcp + 2, sizeof lcp - 2));
    fcntl(uf, F_SETFL, O_NONBLOCK);
    CHECK("and not to the unit's", read(uf, buf, sizeof buf) < 0 && errno == EAGAIN);
    uint32_t st[19];
    ppp_stats(u, st);
    CHECK_INT("an IPv4 frame is counted while the device is down", st[ST_RX_PACKETS], 1);
    CHECK_INT("its bytes", st[ST_RX_BYTES], 4);
    CHECK_INT("a bad FCS is a receive error", st[ST_RX_ERRORS], 1);
    CHECK("unlink", ioctl(chan, PPPIOCUNLINK, 0) == 0);
    CHECK("unlink again refuses", ioctl(chan, PPPIOCUNLINK, 0) < 0 && errno == EINVAL);
    close(uf);
}

/* The line leaves the discipline while the daemon holds the link. */
static void channel_goes(void) {
    uint8_t out[64], buf[64];
    const uint8_t lcp[] = {0xff, 0x03, 0xc0, 0x21, 0x09, 0x03, 0x00, 0x04};
    int o = wire(out, lcp, sizeof lcp);
    write(m, out, (size_t)o);
    int tty_disc = 0;
    CHECK("back to the terminal discipline", ioctl(line, TTY_SET_LDISC, &tty_disc) == 0);
    CHECK_INT("the queued frame still reads", read(chan, buf, sizeof buf), 6);
    CHECK_INT("then end of file", read(chan, buf, sizeof buf), 0);
    struct pollfd p = {chan, POLLIN, 0};
    CHECK("poll reports hang-up", poll(&p, 1, 0) == 1 && (p.revents & POLLHUP));
    int n = 0;
    CHECK("the channel's ioctls are gone", ioctl(chan, PPPIOCRDMRU, &n) < 0 && errno == ENOTTY);
    int u = -1;
    int uf = open("/dev/ppp", O_RDWR);
    ioctl(uf, PPPIOCMKUNIT, &u);
    CHECK("a dead link cannot join a unit", ioctl(chan, PPPIOCLINKUNIT, &u) < 0 && errno == EINVAL);
    close(uf);
    close(chan);
}

int main(void) {
    line = ppp_pty(3, &m);
    CHECK("discipline 3 on a pty", line >= 0);
    int idx = -1;
    CHECK("the line has a channel", ioctl(line, PPPIOCRDCHAN, &idx) == 0 && idx >= 1);
    int n = -1;
    CHECK("and no unit", ioctl(line, PPPIOCRDUNIT, &n) == 0 && n == -1);
    CHECK("reads through the line refuse", read(line, &n, 1) < 0 && errno == EAGAIN);
    chan = ppp_join_line(line);
    CHECK("joined from /dev/ppp", chan >= 0);
    transmit_framing();
    receive_framing();
    lcp_snooping();
    unit_on_link();
    channel_goes();
    return tt_done();
}
