/* mount -t nfs host:/path dir [-o options]: the server's MOUNT service, found through its port
   mapper, gives the root handle (MOUNT version 1 for NFS version 2, version 3 for NFS version
   3); mount(2) then gets the handle and the options in the kernel's mount record. */
#include <errno.h>
#include <nfs_mount.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include "mount_nfs.h"

/* Turns a host:/path source and an option string into a filled nfs_mount_record and passes it to
   mount(2). nfs_mount sets defaults, checks the host address and lets parse_options override the
   defaults. ask_mount then uses rpc_call, first to find the MOUNT port unless one was given, then
   to fetch the root handle into the record. The order matters: the options choose the version and
   transport ask_mount uses, and the handle must be in place before the mount call. Errors in the
   source or options return 2, later failures 1. */
#define PMAP_PROG 100000u
#define MOUNT_PROG 100005u
#define MNTPATHLEN 1024

/* State gathered while parsing. Only rec goes to the kernel as mount data; flags is passed as
   mount's own flags argument and is separate from rec.flags. */
struct nfs_options {
    struct nfs_mount_record rec;
    unsigned vers;
    unsigned mount_port; /* 0: ask the port mapper */
    unsigned long flags; /* mount(2) flags */
};

/* Option words without a value. Opposites act on the same bit, one setting and one clearing it, so
   the last one given wins: "soft,hard" ends with NFS_MOUNT_SOFT clear. */
static const struct {
    const char* name;
    uint32_t set, clear;
} flag_words[] = {
    {"soft", NFS_MOUNT_SOFT, 0},     {"hard", 0, NFS_MOUNT_SOFT},     {"intr", NFS_MOUNT_INTR, 0},
    {"nointr", 0, NFS_MOUNT_INTR},   {"posix", NFS_MOUNT_POSIX, 0},   {"noposix", 0, NFS_MOUNT_POSIX},
    {"nocto", NFS_MOUNT_NOCTO, 0},   {"cto", 0, NFS_MOUNT_NOCTO},     {"noac", NFS_MOUNT_NOAC, 0},
    {"ac", 0, NFS_MOUNT_NOAC},       {"tcp", NFS_MOUNT_TCP, 0},       {"udp", 0, NFS_MOUNT_TCP},
    {"nolock", NFS_MOUNT_NONLM, 0},  {"lock", 0, NFS_MOUNT_NONLM},    {"broken_suid", NFS_MOUNT_BROKEN_SUID, 0},
};

static int number(const char* opt, const char* v, uint32_t max, uint32_t* out) {
    char* end;
    unsigned long n = strtoul(v, &end, 10);
    /* The !*v test is needed because strtoul on an empty string leaves end at the terminator,
       which would pass for a full parse. The field is written only after all tests pass. */
    if (!*v || *end || n > max) {
        fprintf(stderr, "mount: bad number in %s=%s\n", opt, v);
        return -1;
    }
    *out = (uint32_t)n;
    return 0;
}

static int one_option(struct nfs_options* o, char* opt) {
    char* eq = strchr(opt, '=');
    if (!eq) {
        for (unsigned i = 0; i < sizeof flag_words / sizeof flag_words[0]; i++)
            if (!strcmp(opt, flag_words[i].name)) {
                o->rec.flags = (o->rec.flags | flag_words[i].set) & ~flag_words[i].clear;
                return 0;
            }
        /* flags starts from what the command line gave, so a later "rw" also cancels -r. */
        if (!strcmp(opt, "ro")) o->flags |= MS_RDONLY;
        else if (!strcmp(opt, "rw")) o->flags &= ~(unsigned long)MS_RDONLY;
        else if (!strcmp(opt, "defaults")) return 0;
        else {
            fprintf(stderr, "mount: unknown nfs option %s\n", opt);
            return -1;
        }
        return 0;
    }
    *eq = 0;
    /* The '=' has just been cut to a terminator, so opt is now the bare name and v the text after
       it. */
    const char* v = eq + 1;
    uint32_t n;
    /* Built on every call, not static, because the field pointers lead into the caller's record. */
    struct {
        const char* name;
        uint32_t* field;
        uint32_t max;
    } numbers[] = {
        {"rsize", &o->rec.rsize, 1u << 20},       {"wsize", &o->rec.wsize, 1u << 20},
        {"timeo", &o->rec.timeo, 1000000},        {"retrans", &o->rec.retrans, 65535},
        {"acregmin", &o->rec.acregmin, 1000000},  {"acregmax", &o->rec.acregmax, 1000000},
        {"acdirmin", &o->rec.acdirmin, 1000000},  {"acdirmax", &o->rec.acdirmax, 1000000},
        {"namlen", &o->rec.namlen, 255},
    };
    for (unsigned i = 0; i < sizeof numbers / sizeof numbers[0]; i++)
        if (!strcmp(opt, numbers[i].name)) return number(opt, v, numbers[i].max, numbers[i].field);
    if (!strcmp(opt, "actimeo")) {
        if (number(opt, v, 1000000, &n) < 0) return -1;
        o->rec.acregmin = o->rec.acregmax = o->rec.acdirmin = o->rec.acdirmax = n;
    } else if (!strcmp(opt, "port")) {
        if (number(opt, v, 65535, &n) < 0) return -1;
        o->rec.addr.port = (uint16_t)n;
    } else if (!strcmp(opt, "mountport")) {
        if (number(opt, v, 65535, &n) < 0) return -1;
        /* A value of 0 is the same as not giving the option: the port mapper is asked. */
        o->mount_port = n;
    } else if (!strcmp(opt, "vers") || !strcmp(opt, "nfsvers")) {
        /* Whole strings are compared, so "23" is refused and the first digit alone gives the
           version below. */
        if (strcmp(v, "2") && strcmp(v, "3")) {
            fprintf(stderr, "mount: nfs version %s is not 2 or 3\n", v);
            return -1;
        }
        o->vers = (unsigned)(*v - '0');
    } else if (!strcmp(opt, "proto")) {
        if (!strcmp(v, "tcp")) o->rec.flags |= NFS_MOUNT_TCP;
        else if (!strcmp(v, "udp")) o->rec.flags &= ~(uint32_t)NFS_MOUNT_TCP;
        else {
            fprintf(stderr, "mount: unknown protocol %s\n", v);
            return -1;
        }
    } else {
        fprintf(stderr, "mount: unknown nfs option %s=%s\n", opt, v);
        return -1;
    }
    return 0;
}

static int parse_options(struct nfs_options* o, const char* text) {
    if (!text) return 0;
    static char copy[1024];
    /* A length of 1023 is the longest that leaves room for the terminator. The copy is needed
       because parsing cuts the text at commas and equals signs. */
    if (strlen(text) >= sizeof copy) {
        fprintf(stderr, "mount: options too long\n");
        return -1;
    }
    strcpy(copy, text);
    for (char* opt = copy; opt && *opt;) {
        char* comma = strchr(opt, ',');
        if (comma) *comma = 0;
        /* Empty pieces are skipped, so "soft,,ro" gives two options. */
        if (*opt && one_option(o, opt) < 0) return -1;
        opt = comma ? comma + 1 : 0;
    }
    return 0;
}

/* A dotted IPv4 address in network order, or 0. */
static uint32_t parse_addr(const char* s, size_t len) {
    uint32_t a = 0;
    int parts = 0;
    size_t i = 0;
    while (i < len) {
        /* Each round must start at a digit, which refuses an empty part as in 1..2.3. */
        if (s[i] < '0' || s[i] > '9') return 0;
        unsigned v = 0;
        size_t digits = 0;
        while (i < len && s[i] >= '0' && s[i] <= '9' && digits < 4) v = v * 10 + (unsigned)(s[i++] - '0'), digits++;
        /* The scan takes up to four digits so that a part such as 0001 is seen as too long; v
           stays below 10000 and cannot overflow. */
        if (v > 255 || digits > 3) return 0;
        a = a << 8 | v;
        parts++;
        if (i < len) {
            if (s[i] != '.' || parts == 4) return 0;
            i++;
            /* Refuses a trailing dot, which would otherwise end the loop unnoticed. */
            if (i == len) return 0;
        }
    }
    return parts == 4 ? a : 0;
}

static const char* mount_status(uint32_t s) {
    switch (s) {
    case 10004: return "operation not supported";
    case 10006: return "server fault";
    /* Status values below 200 are read as errno numbers. */
    default: return s < 200 ? strerror((int)s) : "unknown status";
    }
}

static void print_handle(const char* source, const uint8_t* h, unsigned len) {
    /* Two digits a byte plus the terminator; len must not exceed NFS_MOUNT_HANDLE_LEN. */
    char hex[2 * NFS_MOUNT_HANDLE_LEN + 1];
    for (unsigned i = 0; i < len; i++) sprintf(hex + 2 * i, "%02x", h[i]);
    hex[2 * len] = 0;
    printf("mount: root handle of %s: %s (%u bytes)\n", source, hex, len);
}

/* The root handle from the server's MOUNT service into the record; 0 or -1. */
static int ask_mount(struct nfs_options* o, const char* source, const char* path, int verbose) {
    int tcp = (o->rec.flags & NFS_MOUNT_TCP) != 0;
    uint32_t mvers = o->vers == 3 ? 3 : 1;
    /* Set up for the port mapper first: port 111, UDP, no reserved port and no credentials. The
       same struct is changed for the MOUNT call further down. */
    struct rpc_target t = {o->rec.addr.addr, 111, 0, 0, 0};
    uint8_t args[8 + MNTPATHLEN], reply[512];
    int n;
    unsigned port = o->mount_port;
    if (!port) {
        uint8_t* p = args;
        p = put32(p, MOUNT_PROG);
        p = put32(p, mvers);
        /* IP protocol numbers: the port mapper keeps a separate port for each transport. */
        p = put32(p, tcp ? 6 : 17);
        p = put32(p, 0);
        n = rpc_call(&t, PMAP_PROG, 2, 3, args, (int)(p - args), reply, sizeof reply, "mount: port mapper");
        if (n < 0) return -1;
        if (n < 4) {
            fprintf(stderr, "mount: port mapper: reply cut short\n");
            return -1;
        }
        port = get32(reply);
        /* Port 0 is the port mapper's answer for a service that is not registered. The upper bound
           keeps the cast to uint16_t below from dropping bits. */
        if (!port || port > 65535) {
            fprintf(stderr, "mount: %s has no MOUNT version %u over %s\n", o->rec.hostname, mvers, tcp ? "TCP" : "UDP");
            return -1;
        }
    }
    if (verbose) printf("mount: MOUNT version %u at port %u over %s\n", mvers, port, tcp ? "TCP" : "UDP");
    size_t plen = strlen(path);
    if (plen > MNTPATHLEN) {
        fprintf(stderr, "mount: path longer than %d bytes\n", MNTPATHLEN);
        return -1;
    }
    uint8_t* p = put32(args, (uint32_t)plen);
    /* XDR pads a string with zeros to a multiple of four: a 5-byte path takes 8 bytes and the
       length word still says 5. Clearing before the copy supplies the padding. */
    memset(p, 0, (plen + 3) & ~3u);
    memcpy(p, path, plen);
    p += (plen + 3) & ~3u;
    t.port = (uint16_t)port;
    t.tcp = tcp;
    t.reserved = 1;
    t.auth_unix = 1;
    n = rpc_call(&t, MOUNT_PROG, mvers, 1, args, (int)(p - args), reply, sizeof reply, "mount: MOUNT");
    if (n < 0) return -1;
    if (n < 4) goto short_reply;
    uint32_t status = get32(reply);
    if (status) {
        fprintf(stderr, "mount: %s refused %s: %s\n", o->rec.hostname, path, mount_status(status));
        return -1;
    }
    unsigned len;
    const uint8_t* h;
    if (mvers == 1) {
        /* A version 1 handle has a fixed size and follows the status directly; version 3 puts a
           length word before it. */
        if (n < 4 + NFS2_FHSIZE) goto short_reply;
        len = NFS2_FHSIZE;
        h = reply + 4;
    } else {
        if (n < 8) goto short_reply;
        uint32_t l = get32(reply + 4);
        /* Checked before the sum below, so 8 + l cannot wrap and the copy fits the record. */
        if (l > NFS_MOUNT_HANDLE_LEN) {
            fprintf(stderr, "mount: the server's root handle is %u bytes, more than %d\n", l, NFS_MOUNT_HANDLE_LEN);
            return -1;
        }
        if ((uint32_t)n < 8 + l) goto short_reply;
        len = l;
        h = reply + 8;
    }
    o->rec.root.size = (uint16_t)len;
    memcpy(o->rec.root.data, h, len);
    /* A handle of this size is stored in old_root too, whichever version supplied it. */
    if (len == NFS2_FHSIZE) memcpy(o->rec.old_root, h, NFS2_FHSIZE);
    if (verbose) print_handle(source, h, len);
    return 0;
short_reply:
    fprintf(stderr, "mount: MOUNT: reply cut short (%d bytes)\n", n);
    return -1;
}

int nfs_mount(const char* source, const char* dir, const char* options, unsigned long flags, int verbose) {
    static struct nfs_options o;
    memset(&o, 0, sizeof o);
    o.vers = 2;
    o.flags = flags;
    o.rec.version = NFS_MOUNT_VERSION;
    /* Defaults go in before parse_options, so that given options replace them. */
    o.rec.acregmin = 3;
    o.rec.acregmax = 60;
    o.rec.acdirmin = 30;
    o.rec.acdirmax = 60;
    const char* colon = strchr(source, ':');
    if (!colon || colon == source || colon[1] != '/') {
        fprintf(stderr, "mount: %s is not host:/path\n", source);
        return 2;
    }
    size_t hlen = (size_t)(colon - source);
    uint32_t addr = parse_addr(source, hlen);
    if (!addr) {
        fprintf(stderr, "mount: the host of %s must be an IPv4 address\n", source);
        return 2;
    }
    /* parse_addr has passed the host, so hlen is at most 15, as in 255.255.255.255. memcpy adds no
       terminator; the record was zeroed above. */
    memcpy(o.rec.hostname, source, hlen);
    o.rec.addr.family = 2;
    o.rec.addr.addr = addr;
    if (parse_options(&o, options) < 0) return 2;
    /* Set after all options are read, so "vers=3,vers=2" does not leave the bit behind. */
    if (o.vers == 3) o.rec.flags |= NFS_MOUNT_VER3;
    if (ask_mount(&o, source, colon + 1, verbose) < 0) return 1;
    if (mount(source, dir, "nfs", o.flags | 0xc0ed0000, &o.rec) < 0) {
        fprintf(stderr, "mount: %s on %s: %s\n", source, dir, strerror(errno));
        return 1;
    }
    return 0;
}
