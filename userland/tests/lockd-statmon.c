/* The guest's status monitor (statmon) with the port mapper (rpcmap): found through GETPORT,
   SM_STAT, SM_MON refused to an unprivileged port and taken from a privileged one, SM_NOTIFY
   answered by a call of the registered procedure from a privileged port of 127.0.0.1 with the
   monitored name, the new state and the 16 private bytes, SM_UNMON ending the callbacks, and
   malformed calls answered GARBAGE_ARGS. */
#include <stdio.h>
#include <netinet/in.h>
#include <poll.h>
#include "tavektest.h"
#include "ether_guest.h"

#define CB_PROG 300777u

static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static unsigned char* put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8),
    p[3] = (unsigned char)v;
    return p + 4;
}
static unsigned char* put_string(unsigned char* p, const char* s, uint32_t len) {
    p = put32(p, len);
    memset(p, 0, (len + 3) / 4 * 4);
    memcpy(p, s, len);
    return p + (len + 3) / 4 * 4;
}
static unsigned char* header(unsigned char* p, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc) {
    p = put32(p, xid), p = put32(p, 0), p = put32(p, 2);
    p = put32(p, prog), p = put32(p, vers), p = put32(p, proc);
    for (int i = 0; i < 4; i++) p = put32(p, 0);
    return p;
}

static int socket_at(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_port = htons(port);
    me.sin_addr.s_addr = htonl(IP(127, 0, 0, 1));
    if (s >= 0 && bind(s, (struct sockaddr*)&me, sizeof me) < 0) {
        close(s);
        return -1;
    }
    return s;
}

/* Sends msg from socket s to 127.0.0.1:port; the reply's length in `in`, or -1. */
static int exchange(int s, uint16_t port, const unsigned char* msg, int len, unsigned char* in, int room) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(IP(127, 0, 0, 1));
    if (sendto(s, msg, (size_t)len, 0, (struct sockaddr*)&to, sizeof to) != len) return -1;
    struct pollfd f = {s, POLLIN, 0};
    if (poll(&f, 1, 5000) != 1) return -1;
    return (int)recv(s, in, (size_t)room, 0);
}

static long pmap(uint32_t proc, uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port) {
    unsigned char msg[80], in[64], *p = header(msg, 1000 + proc, 100000, 2, proc);
    p = put32(p, prog), p = put32(p, vers), p = put32(p, prot), p = put32(p, port);
    int s = socket_at(0);
    int n = exchange(s, 111, msg, (int)(p - msg), in, sizeof in);
    close(s);
    return n == 28 && get32(in + 20) == 0 ? (long)get32(in + 24) : -1;
}

static uint16_t statmon_port;
static const unsigned char priv[16] = {10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

/* SM_MON (2) or SM_UNMON (3) of 10.1.2.3 for CB_PROG/1/16 from local port `from`: the reply
   words after the accept status into out; the number of them, or -1. */
static int mon(uint32_t proc, uint16_t from, uint32_t* out) {
    unsigned char msg[200], in[128], *p = header(msg, 2000 + proc + from, 100024, 1, proc);
    p = put_string(p, "10.1.2.3", 8);
    p = put_string(p, "guest", 5);
    p = put32(p, CB_PROG), p = put32(p, 1), p = put32(p, 16);
    if (proc == 2) memcpy(p, priv, 16), p += 16;
    int s = socket_at(from);
    int n = s >= 0 ? exchange(s, statmon_port, msg, (int)(p - msg), in, sizeof in) : -1;
    close(s);
    if (n < 24 || get32(in + 20) != 0) return -1;
    int words = (n - 24) / 4;
    for (int i = 0; i < words && i < 4; i++) out[i] = get32(in + 24 + 4 * i);
    return words;
}

/* SM_NOTIFY of `name` with state st from an ordinary port. */
static int notify(const char* name, uint32_t st) {
    unsigned char msg[200], in[64], *p = header(msg, 3000 + st, 100024, 1, 6);
    p = put_string(p, name, (uint32_t)strlen(name));
    p = put32(p, st);
    int s = socket_at(0);
    int n = exchange(s, statmon_port, msg, (int)(p - msg), in, sizeof in);
    close(s);
    return n == 24 && get32(in + 20) == 0 ? 0 : -1;
}

int main(void) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_INT("lo up", configure("lo", IP(127, 0, 0, 1)), 0);
    char* rpcmap[] = {"/bin/rpcmap", 0};
    CHECK_INT("rpcmap starts", run(rpcmap), 0);
    char* statmon[] = {"/bin/statmon", 0};
    CHECK_INT("statmon starts", run(statmon), 0);
    long port = pmap(3, 100024, 1, 17, 0);
    CHECK("statmon is registered over UDP", port > 0 && port < 65536);
    statmon_port = (uint16_t)port;

    /* The callback program: registered with the port mapper like the lock manager. */
    int cb = socket_at(0);
    struct sockaddr_in me;
    socklen_t ml = sizeof me;
    getsockname(cb, (struct sockaddr*)&me, &ml);
    CHECK_INT("callback registered", pmap(1, CB_PROG, 1, 17, ntohs(me.sin_port)), 1);

    unsigned char msg[2200], in[256], *p;
    uint32_t w[4];
    /* SM_STAT: succ and an odd state. */
    p = header(msg, 1, 100024, 1, 1);
    p = put_string(p, "anyhost", 7);
    int s = socket_at(0);
    int n = exchange(s, statmon_port, msg, (int)(p - msg), in, sizeof in);
    CHECK_INT("SM_STAT reply", n, 32);
    CHECK_INT("SM_STAT succ", get32(in + 24), 0);
    CHECK("state is odd", get32(in + 28) & 1);

    CHECK_INT("SM_MON from port 2000", mon(2, 2000, w), 2);
    CHECK_INT("refused", w[0], 1);
    CHECK_INT("SM_MON from port 900", mon(2, 900, w), 2);
    CHECK_INT("accepted", w[0], 0);

    /* A reboot notice for the monitored name: the callback arrives, privileged and local. */
    CHECK_INT("SM_NOTIFY", notify("10.1.2.3", 7), 0);
    struct pollfd f = {cb, POLLIN, 0};
    CHECK("callback arrives", poll(&f, 1, 5000) == 1);
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    n = (int)recvfrom(cb, in, sizeof in, 0, (struct sockaddr*)&from, &fl);
    CHECK_INT("callback length", n, 40 + 12 + 4 + 16);
    CHECK_INT("from 127.0.0.1", ntohl(from.sin_addr.s_addr), IP(127, 0, 0, 1));
    CHECK("from a privileged port", ntohs(from.sin_port) < 1024);
    CHECK_INT("program", get32(in + 12), CB_PROG);
    CHECK_INT("procedure 16", get32(in + 20), 16);
    CHECK_INT("name length", get32(in + 40), 8);
    CHECK("name", memcmp(in + 44, "10.1.2.3", 8) == 0);
    CHECK_INT("state", get32(in + 52), 7);
    CHECK("private bytes", memcmp(in + 56, priv, 16) == 0);
    /* The reply ends statmon's wait. */
    unsigned char r[24], *q = r;
    q = put32(q, get32(in)), q = put32(q, 1), q = put32(q, 0), q = put32(q, 0), q = put32(q, 0), q = put32(q, 0);
    sendto(cb, r, sizeof r, 0, (struct sockaddr*)&from, fl);

    /* An unprivileged SM_UNMON leaves the monitor; a privileged one ends it. */
    CHECK_INT("SM_UNMON from port 2001", mon(3, 2001, w), 1);
    CHECK_INT("SM_NOTIFY again", notify("10.1.2.3", 9), 0);
    CHECK("still called back", poll(&f, 1, 5000) == 1);
    n = (int)recvfrom(cb, in, sizeof in, 0, (struct sockaddr*)&from, &fl);
    q = r;
    q = put32(q, get32(in)), q = put32(q, 1), q = put32(q, 0), q = put32(q, 0), q = put32(q, 0), q = put32(q, 0);
    sendto(cb, r, sizeof r, 0, (struct sockaddr*)&from, fl);
    CHECK_INT("SM_UNMON from port 901", mon(3, 901, w), 1);
    CHECK_INT("SM_NOTIFY after UNMON", notify("10.1.2.3", 11), 0);
    CHECK("no callback", poll(&f, 1, 3000) == 0);
    CHECK_INT("other names call nobody", notify("10.1.2.4", 13), 0);
    CHECK("no callback for them", poll(&f, 1, 2000) == 0);

    /* A name of 1025 bytes, and a call cut in its name: GARBAGE_ARGS. */
    static char big[1025];
    memset(big, 'a', sizeof big);
    p = header(msg, 5, 100024, 1, 6);
    p = put_string(p, big, sizeof big);
    p = put32(p, 1);
    n = exchange(s, statmon_port, msg, (int)(p - msg), in, sizeof in);
    CHECK_INT("long name", n >= 24 ? (long)get32(in + 20) : -1, 4);
    p = header(msg, 6, 100024, 1, 2);
    p = put32(p, 100);
    n = exchange(s, statmon_port, msg, (int)(p - msg), in, sizeof in);
    CHECK_INT("cut name", n >= 24 ? (long)get32(in + 20) : -1, 4);
    /* Another version and procedure. */
    p = header(msg, 7, 100024, 2, 0);
    n = exchange(s, statmon_port, msg, (int)(p - msg), in, sizeof in);
    CHECK_INT("version 2", n >= 24 ? (long)get32(in + 20) : -1, 2);
    p = header(msg, 8, 100024, 1, 7);
    n = exchange(s, statmon_port, msg, (int)(p - msg), in, sizeof in);
    CHECK_INT("procedure 7", n >= 24 ? (long)get32(in + 20) : -1, 3);
    close(s);
    return tt_done();
}
