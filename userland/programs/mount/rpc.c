/* The few RPC calls mount makes (port mapper, MOUNT): one call at a time over UDP, retried
   with a doubling wait, or over TCP as one record; every reply is checked against the bytes
   that arrived. */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include "mount_nfs.h"

/* Builds one RPC call message, sends it, and checks the answer before copying its results to the
   caller. rpc_call writes the header, credentials and arguments into a static buffer, gets a
   socket from connected, and then takes the TCP or the UDP path. Both hand the received bytes to
   results, which tells a reply to another call (-2) from a failed one (-1) and a good one (a byte
   count). The socket lives for one call and is closed before returning. */
#define UDP_TRIES 4
#define FIRST_WAIT_MS 1100
#define TCP_WAIT_MS 10000

/* 0 means not seeded yet; rpc_call seeds it on first use. */
static uint32_t next_xid;

static int credential(uint8_t* p) {
    struct utsname u;
    /* If uname fails, the name is an empty string instead of stack contents. */
    memset(&u, 0, sizeof u);
    uname(&u);
    size_t len = strlen(u.nodename);
    /* Caps the body at 52 bytes: two words, 32 name bytes and three words. rpc_call's buffer has
       room for that. */
    if (len > 32) len = 32;
    uint8_t* start = p;
    struct timeval tv;
    gettimeofday(&tv, 0);
    p = put32(p, (uint32_t)tv.tv_sec);
    p = put32(p, (uint32_t)len);
    memset(p, 0, (len + 3) & ~3u);
    memcpy(p, u.nodename, len);
    p += (len + 3) & ~3u;
    p = put32(p, (uint32_t)getuid());
    p = put32(p, (uint32_t)getgid());
    p = put32(p, 0); /* no other groups */
    return (int)(p - start);
}

static int bind_reserved(int fd) {
    for (int port = 1023; port >= 600; port--) {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0) return 0;
        /* Only a port in use is worth another try; an error such as missing permission would recur
           for each port. */
        if (errno != EADDRINUSE) return -1;
    }
    return -1;
}

static int connected(const struct rpc_target* t, const char* what) {
    int fd = socket(AF_INET, t->tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: socket: %s\n", what, strerror(errno));
        return -1;
    }
    /* Must come before connect, which would otherwise pick a local port itself. */
    if (t->reserved && bind_reserved(fd) < 0) {
        fprintf(stderr, "%s: no reserved port: %s\n", what, strerror(errno));
        close(fd);
        return -1;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(t->port);
    a.sin_addr.s_addr = t->addr;
    /* On a UDP socket this sends nothing but fixes the peer, so plain send and recv work and
       datagrams from other addresses are not delivered. */
    if (connect(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        fprintf(stderr, "%s: connect: %s\n", what, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

static int wait_readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    /* 1 when readable, 0 on timeout, a negative errno on error; callers stop on anything below 1. */
    return r < 0 ? -errno : r;
}

/* Reads one whole record (its fragments joined) into buf: its length, or -1. */
static int read_record(int fd, uint8_t* buf, int room) {
    int have = 0;
    for (;;) {
        uint8_t mark[4];
        int got = 0;
        /* TCP may deliver even these four bytes in pieces. */
        while (got < 4) {
            if (wait_readable(fd, TCP_WAIT_MS) <= 0) return -1;
            ssize_t n = read(fd, mark + got, (size_t)(4 - got));
            if (n <= 0) return -1;
            got += (int)n;
        }
        /* The top bit marks the last fragment and the rest is the length: 0x80000064 is a final
           fragment of 100 bytes. */
        uint32_t len = get32(mark) & 0x7fffffffu;
        /* have never exceeds room, so the difference is not negative and the cast is sound.
           Testing before reading keeps the fragment inside buf. */
        if (len > (uint32_t)(room - have)) return -1;
        for (uint32_t done = 0; done < len;) {
            if (wait_readable(fd, TCP_WAIT_MS) <= 0) return -1;
            ssize_t n = read(fd, buf + have + done, len - done);
            if (n <= 0) return -1;
            done += (uint32_t)n;
        }
        have += (int)len;
        if (get32(mark) & 0x80000000u) return have;
    }
}

static const char* accept_text(uint32_t s) {
    switch (s) {
    case 1: return "program unavailable";
    case 2: return "program version mismatch";
    case 3: return "procedure unavailable";
    case 4: return "garbage arguments";
    case 5: return "system error";
    default: return "unknown accept status";
    }
}

/* The results of a reply to xid, or -1 after a message. */
static int results(const uint8_t* r, int n, uint32_t xid, uint8_t* reply, int room, const char* what) {
    if (n < 12 || get32(r) != xid || get32(r + 4) != 1) return -2; /* not ours: keep waiting */
    if (get32(r + 8) != 0) {
        fprintf(stderr, "%s: call denied by the server\n", what);
        return -1;
    }
    if (n < 20) goto short_reply;
    uint32_t vlen = get32(r + 16);
    /* The limit on vlen keeps the sum from wrapping. 24 is the 20 bytes up to the verifier's data
       plus the status word after it: with vlen 5, padded to 8, n must be at least 32, the status
       is at 28 and the results start at 32. */
    if (vlen > 400 || (uint32_t)n < 24 + ((vlen + 3) & ~3u)) goto short_reply;
    int at = 20 + (int)((vlen + 3) & ~3u);
    uint32_t status = get32(r + at);
    at += 4;
    if (status) {
        fprintf(stderr, "%s: %s\n", what, accept_text(status));
        return -1;
    }
    if (n - at > room) {
        fprintf(stderr, "%s: reply of %d bytes is too long\n", what, n);
        return -1;
    }
    memcpy(reply, r + at, (size_t)(n - at));
    /* 0 is a success with no result bytes. */
    return n - at;
short_reply:
    fprintf(stderr, "%s: reply cut short (%d bytes)\n", what, n);
    return -1;
}

int rpc_call(const struct rpc_target* t, uint32_t prog, uint32_t vers, uint32_t proc, const uint8_t* args,
             int alen, uint8_t* reply, int room, const char* what) {
    static uint8_t msg[2048], in[4096];
    /* Mark, header and credentials take at most 96 bytes, so arguments of this size fit msg. */
    if (alen > 1024) return -1;
    if (!next_xid) {
        struct timeval tv;
        gettimeofday(&tv, 0);
        next_xid = ((uint32_t)tv.tv_sec << 12) ^ (uint32_t)tv.tv_usec ^ ((uint32_t)getpid() << 20);
    }
    /* When the counter wraps to 0 it is stepped again, since 0 would cause a new seeding. */
    uint32_t xid = ++next_xid ? next_xid : ++next_xid;
    uint8_t* p = msg + 4; /* room for the TCP record mark */
    p = put32(p, xid);
    p = put32(p, 0);
    p = put32(p, 2);
    p = put32(p, prog);
    p = put32(p, vers);
    p = put32(p, proc);
    if (t->auth_unix) {
        /* The credential length is known only after the body is written, so its place is kept and
           filled in afterwards. */
        uint8_t* len = p + 4;
        p = put32(p, 1);
        int n = credential(p + 4);
        put32(len, (uint32_t)n);
        p += 4 + n;
    } else {
        p = put32(p, 0);
        p = put32(p, 0);
    }
    p = put32(p, 0);
    p = put32(p, 0);
    memcpy(p, args, (size_t)alen);
    p += alen;
    int mlen = (int)(p - msg - 4);
    int fd = connected(t, what);
    if (fd < 0) return -1;
    int result = -1;
    if (t->tcp) {
        /* The whole call goes as one final fragment; mlen does not count the mark itself. */
        put32(msg, 0x80000000u | (uint32_t)mlen);
        if (write(fd, msg, (size_t)mlen + 4) != mlen + 4) {
            fprintf(stderr, "%s: send: %s\n", what, strerror(errno));
        } else {
            int n = read_record(fd, in, sizeof in);
            if (n < 0) fprintf(stderr, "%s: no reply over TCP\n", what);
            else result = results(in, n, xid, reply, room, what);
            /* This connection carries a single call, so there is no other reply to wait for. */
            if (result == -2) {
                fprintf(stderr, "%s: reply does not match the call\n", what);
                result = -1;
            }
        }
        close(fd);
        return result;
    }
    int wait = FIRST_WAIT_MS;
    /* The waits are 1100, 2200, 4400 and 8800 ms, 16.5 seconds in all. Each try sends the same
       xid, so a late answer to an earlier try still counts. */
    for (int tries = 0; tries < UDP_TRIES && result == -1; tries++, wait *= 2) {
        if (send(fd, msg + 4, (size_t)mlen, 0) != mlen) {
            fprintf(stderr, "%s: send: %s\n", what, strerror(errno));
            break;
        }
        struct timeval start, now;
        gettimeofday(&start, 0);
        for (;;) {
            gettimeofday(&now, 0);
            /* Measured from the send, so unrelated datagrams do not extend the wait. */
            long left = wait - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000);
            if (left <= 0 || wait_readable(fd, (int)left) <= 0) break;
            ssize_t n = recv(fd, in, sizeof in, 0);
            if (n < 0) {
                /* An ICMP error for an earlier try: the next try tells. */
                if (errno == ECONNREFUSED) continue;
                break;
            }
            result = results(in, (int)n, xid, reply, room, what);
            /* A refusal or a malformed reply is final as well: results has already printed why,
               and no further try is made. */
            if (result != -2) goto done;
            /* Back to -1, which the outer loop needs to go on to the next try. */
            result = -1;
        }
    }
    fprintf(stderr, "%s: no reply over UDP\n", what);
done:
    close(fd);
    return result;
}
