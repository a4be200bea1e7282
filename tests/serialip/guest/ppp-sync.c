/* The synchronous PPP discipline on a pty: one frame per write with only address and control
   in front, checked byte for byte on the master, and frames from the master one per write. */
#include "ppp_guest.h"
#include <tavektest.h>

/* A failed read comes in as na = -1, matches no expected length and prints "got -1 bytes:".
   Callers keep -1 out of nb, since two lengths of -1 would reach memcmp as a huge size. */
static int same(const uint8_t* a, int na, const uint8_t* b, int nb) {
    if (na == nb && memcmp(a, b, (size_t)na) == 0) return 1;
    printf("got %d bytes:", na);
    for (int i = 0; i < na && i < 32; i++) printf(" %02x", a[i]);
    printf("\n");
    return 0;
}

/* The master m is non-blocking, line is the slave holding the discipline, and chan is the /dev/ppp
   file on that line's channel. The tests share all three, so flags and file modes left by one
   affect the next. */
static int m, line, chan;

struct tx_case {
    const char* name;
    int flags;
    uint8_t in[8];
    int n_in;
    uint8_t out[10];
    int n_out;
};

/* Under both flags IPv4 shrinks from 00 21 45 00 to 21 45 00, but LCP code 1 keeps ff 03 and its
   full protocol. Code 8 loses ff 03. */
static const struct tx_case tx_cases[] = {
    {"IPv4 with address and control", 0, {0x00, 0x21, 0x45, 0x00}, 4,
     {0xff, 0x03, 0x00, 0x21, 0x45, 0x00}, 6},
    {"protocol compressed", PPPF_PFC, {0x00, 0x21, 0x45, 0x00}, 4, {0xff, 0x03, 0x21, 0x45, 0x00}, 5},
    {"address and control left out", PPPF_PFC | PPPF_ACFC, {0x00, 0x21, 0x45, 0x00}, 4,
     {0x21, 0x45, 0x00}, 3},
    {"LCP keeps everything", PPPF_PFC | PPPF_ACFC, {0xc0, 0x21, 0x01, 0x01, 0x00, 0x04}, 6,
     {0xff, 0x03, 0xc0, 0x21, 0x01, 0x01, 0x00, 0x04}, 8},
    {"LCP code 8 is not configuration", PPPF_ACFC, {0xc0, 0x21, 0x08, 0x01, 0x00, 0x04}, 6,
     {0xc0, 0x21, 0x08, 0x01, 0x00, 0x04}, 6},
};

static void transmit(void) {
    uint8_t got[64];
    for (unsigned i = 0; i < sizeof tx_cases / sizeof tx_cases[0]; i++) {
        const struct tx_case* c = &tx_cases[i];
        int f = c->flags;
        ioctl(chan, PPPIOCWRFLAGS, &f);
        write(chan, c->in, (size_t)c->n_in);
        /* The master does not wait, so a frame not yet on the line gives -1 and fails the case. */
        int n = (int)read(m, got, sizeof got);
        CHECK(c->name, same(got, n, c->out, c->n_out));
    }
    /* Without compression each frame below is 2 + 3 = 5 bytes, 10 together; errors_counted also
       expects ff 03 in front. */
    int f = 0;
    ioctl(chan, PPPIOCWRFLAGS, &f);
    /* Two frames in a row: two reads, no bytes between them. */
    const uint8_t a[] = {0x80, 0x21, 0x01}, b[] = {0x80, 0x21, 0x02};
    write(chan, a, 3);
    write(chan, b, 3);
    int n = drain(m, got, sizeof got);
    const uint8_t both[] = {0xff, 0x03, 0x80, 0x21, 0x01, 0xff, 0x03, 0x80, 0x21, 0x02};
    CHECK("frames follow each other with nothing added", same(got, n, both, sizeof both));
}

/* Input is what the master puts on the line; output is what chan reads, starting with a two-byte
   protocol. */
struct rx_case {
    const char* name;
    uint8_t in[8];
    int n_in;
    uint8_t out[8];
    int n_out; /* -1: nothing arrives */
};

/* An odd first byte is a whole compressed protocol, so 21 grows to 00 21. An even one such as 80
   needs a second byte, so alone it is an error. */
static const struct rx_case rx_cases[] = {
    {"ff 03 c0 21 ... arrives as c0 21 ...", {0xff, 0x03, 0xc0, 0x21, 0x09, 0x01}, 6,
     {0xc0, 0x21, 0x09, 0x01}, 4},
    {"21 45 arrives as 00 21 45", {0x21, 0x45}, 2, {0x00, 0x21, 0x45}, 3},
    {"ff 03 alone is an error", {0xff, 0x03}, 2, {0}, -1},
    {"one even byte is an error", {0x80}, 1, {0}, -1},
    {"80 21 arrives unchanged", {0x80, 0x21, 0x01}, 3, {0x80, 0x21, 0x01}, 3},
};

static void receive(void) {
    uint8_t buf[64];
    /* A dropped frame must show as EAGAIN; a blocking read would hang here. */
    fcntl(chan, F_SETFL, O_NONBLOCK);
    for (unsigned i = 0; i < sizeof rx_cases / sizeof rx_cases[0]; i++) {
        const struct rx_case* c = &rx_cases[i];
        write(m, c->in, (size_t)c->n_in);
        int n = (int)read(chan, buf, sizeof buf);
        if (c->n_out < 0)
            CHECK(c->name, n < 0 && errno == EAGAIN);
        else
            CHECK(c->name, same(buf, n, c->out, c->n_out));
    }
    /* A frame longer than the buffer, then a normal one. */
    static uint8_t big[1600];
    memset(big, 0x55, sizeof big);
    /* The header is well formed, so only the length can get this frame dropped. */
    big[0] = 0xff, big[1] = 0x03, big[2] = 0xc0, big[3] = 0x21;
    write(m, big, sizeof big);
    CHECK("a frame over the MRU is dropped", read(chan, buf, sizeof buf) < 0 && errno == EAGAIN);
    write(m, rx_cases[0].in, 6);
    CHECK("the next frame is received", same(buf, (int)read(chan, buf, sizeof buf), rx_cases[0].out, 4));
    fcntl(chan, F_SETFL, 0);
}

/* Errors are counted by the unit the link is joined to. */
static void errors_counted(void) {
    int u = -1;
    int uf = open("/dev/ppp", O_RDWR);
    ioctl(uf, PPPIOCMKUNIT, &u);
    /* The link is joined before the bad frames are sent, so those dropped in receive() stay out of
       the expected count of two. */
    ioctl(chan, PPPIOCLINKUNIT, &u);
    static uint8_t big[1600];
    memset(big, 0x21, sizeof big);
    const uint8_t junk[] = {0xff, 0x03};
    write(m, junk, 2);
    write(m, big, sizeof big);
    /* Protocol 21 in its one-byte form makes this the one good packet, after the bare ff 03 and
       the 1600-byte frame. */
    const uint8_t ip[] = {0x21, 0x45, 0x00, 0x00, 0x14};
    write(m, ip, sizeof ip);
    uint32_t st[19];
    ppp_stats(u, st);
    CHECK_INT("two receive errors", st[ST_RX_ERRORS], 2);
    CHECK_INT("one IPv4 frame", st[ST_RX_PACKETS], 1);
    /* The unit's own frame goes out whole through the link. */
    const uint8_t ipcp[] = {0x80, 0x21, 0x01, 0x01, 0x00, 0x04};
    write(uf, ipcp, sizeof ipcp);
    uint8_t got[32];
    const uint8_t want[] = {0xff, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x04};
    CHECK("the unit's frame on the line", same(got, (int)read(m, got, sizeof got), want, sizeof want));
    close(uf);
}

static void channel_ioctls(void) {
    int v = 100;
    ioctl(chan, PPPIOCWRMRU, &v);
    v = 0;
    CHECK_INT("MRU below 1500 reads 1500", ioctl(chan, PPPIOCRDMRU, &v) == 0 ? v : -1, 1500);
    v = 0x0f000000 | PPPF_PFC;
    ioctl(chan, PPPIOCWRFLAGS, &v);
    v = 0;
    CHECK_INT("receive bits are only stored", ioctl(chan, PPPIOCRDFLAGS, &v) == 0 ? v : -1,
              0x0f000000 | PPPF_PFC);
    uint32_t x[8];
    memset(x, 0xff, sizeof x);
    ioctl(chan, PPPIOCWRXACCM, x);
    ioctl(chan, PPPIOCRDXACCM, x);
    /* Bit 30 of word 2 is character 2 * 32 + 30 = 94, or 0x5e. Escaping it would send 0x5e ^ 0x20
       = 0x7e, the flag byte, so the kernel clears that bit. */
    CHECK("the extended map as the asynchronous line keeps it", x[2] == 0xbfffffffu);
    CHECK("a terminal ioctl still works", ioctl(line, TTY_GET_ATTR, x) == 0);
}

/* The discipline on both ends of the pty: the far end's receive wakes this end's writer
   while its write is still running, and every frame must still cross exactly once. */
static void both_ends(void) {
    int disc = 14;
    CHECK("discipline 14 on the master too", ioctl(m, TTY_SET_LDISC, &disc) == 0);
    int mchan = ppp_join_line(m);
    CHECK("the master's channel joined", mchan >= 0);
    fcntl(mchan, F_SETFL, O_NONBLOCK);
    /* channel_ioctls left PPPF_PFC and the receive bits set. */
    int f = 0;
    ioctl(chan, PPPIOCWRFLAGS, &f);
    /* The third byte differs, so a repeated or swapped frame shows up. The comparison has no ff 03
       because the receiving end strips it. */
    const uint8_t a[] = {0x80, 0x21, 0x01, 0x07, 0x00, 0x04}, b[] = {0x80, 0x21, 0x02, 0x07, 0x00, 0x04};
    uint8_t got[32];
    write(chan, a, sizeof a);
    CHECK("the first frame arrives", same(got, (int)read(mchan, got, sizeof got), a, sizeof a));
    write(chan, b, sizeof b);
    CHECK("the second frame arrives next", same(got, (int)read(mchan, got, sizeof got), b, sizeof b));
    CHECK("and nothing else", read(mchan, got, sizeof got) < 0 && errno == EAGAIN);
    close(mchan);
    int zero = 0;
    ioctl(m, TTY_SET_LDISC, &zero);
}

int main(void) {
    line = ppp_pty(14, &m);
    CHECK("discipline 14 on a pty", line >= 0);
    chan = ppp_join_line(line);
    CHECK("joined from /dev/ppp", chan >= 0);
    /* The order matters: errors_counted needs the flags at 0, which channel_ioctls changes, and
       both_ends puts the discipline on the master, where the earlier tests read and write raw
       bytes. */
    transmit();
    receive();
    errors_counted();
    channel_ioctls();
    both_ends();
    int zero = 0;
    /* Leaving the discipline ends the channel, so the blocking read on chan returns 0, end of
       file. */
    ioctl(line, TTY_SET_LDISC, &zero);
    uint8_t b[4];
    CHECK_INT("the link ends with the discipline", read(chan, b, sizeof b), 0);
    return tt_done();
}
