/* netif [DEV [up | down | mtu N | txqlen N | addr A.B.C.D [MASK] | name NEW | FLAG on|off]]
   Shows and changes network interfaces through the interface ioctls. Without arguments it
   shows every device of /proc/net/dev; with a device alone, that one: flags, MTU, index,
   queue length, link and broadcast addresses, and the IPv4 address when it has one. FLAG is
   promisc, allmulti, noarp, debug, ... (the device flags by name). Exit status 1 with the
   device and the reason on an error, 2 for a wrong command line. */
#include <errno.h>
#include <iface.h>
#include <netlink.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Queries and changes interfaces by filling a request structure with the device name and passing
   it to ioctl on one datagram socket, which main opens before anything else and the helpers share.
   Reads go through a helper that clears the structure first; writes fill it themselves, since the
   new value must survive until the call. Each helper returns an exit status that main passes on: 1
   when the system refuses, 2 when an argument cannot be parsed. */
static int fd;

/* For reads only: clearing the structure wipes any value placed in it beforehand. A name that
   leaves no room for its terminator fails with EINVAL, so callers can report it through errno like
   an ioctl failure. */
static int request(const char* dev, unsigned cmd, struct if_request* r) {
    if (strlen(dev) >= sizeof r->name) {
        errno = EINVAL;
        return -1;
    }
    memset(r, 0, sizeof *r);
    strcpy(r->name, dev);
    return ioctl(fd, cmd, r);
}

static int fail(const char* dev, const char* what) {
    fprintf(stderr, "netif: %s: %s: %s\n", dev, what, strerror(errno));
    return 1;
}

/* Takes a socket address: 2 bytes of family and 2 of port come before the four address bytes. */
static void print_ipv4(const char* label, const uint8_t* sa) {
    printf(" %s %u.%u.%u.%u", label, sa[4], sa[5], sa[6], sa[7]);
}

/* Only the flags query is mandatory; a later query that fails just leaves its field out. One
   structure is reused, so each answer is printed before the next request clears it. */
static int show(const char* dev) {
    struct if_request r;
    if (request(dev, SIOCGIFFLAGS, &r) < 0) return fail(dev, "flags");
    printf("%s: flags=", dev);
    /* The mask drops the bits that sign extension adds to a 16-bit value: 0x9003 would otherwise
       become 0xffff9003. */
    iface_print_flags((unsigned)r.u.flags & 0xffff);
    if (request(dev, SIOCGIFMTU, &r) == 0) printf(" mtu %d", r.u.value);
    if (request(dev, SIOCGIFINDEX, &r) == 0) printf(" index %d", r.u.value);
    if (request(dev, SIOCGIFTXQLEN, &r) == 0) printf(" txqlen %d", r.u.value);
    printf("\n");
    if (request(dev, SIOCGIFHWADDR, &r) == 0) {
        /* The address family is read high byte first, so bytes 0 and 1 print as link/1. */
        printf("    link/%u ", (unsigned)(r.u.bytes[0] << 8 | r.u.bytes[1]));
        iface_print_hw(r.u.bytes + 2, 6);
        printf("\n");
    }
    if (request(dev, SIOCGIFADDR, &r) == 0) {
        printf("   ");
        print_ipv4("inet", r.u.bytes);
        if (request(dev, SIOCGIFNETMASK, &r) == 0) print_ipv4("mask", r.u.bytes);
        if (request(dev, SIOCGIFBRDADDR, &r) == 0) print_ipv4("broadcast", r.u.bytes);
        printf("\n");
    }
    return 0;
}

static int show_all(void) {
    static char text[8192];
    if (proc_read_file("/proc/net/dev", text, sizeof text) < 0) {
        fprintf(stderr, "netif: /proc/net/dev: %s\n", strerror(errno));
        return 1;
    }
    int status = 0;
    char* line = strchr(text, '\n');
    /* Skips the two heading lines, leaving line on the newline before the first device, or null if
       the text is shorter. */
    line = line ? strchr(line + 1, '\n') : 0;
    while (line && *++line) {
        char* colon = strchr(line, ':');
        char* end = strchr(line, '\n');
        /* A colon beyond the end of this line belongs to a later one, so this line names no
           device. */
        if (!colon || (end && colon > end)) break;
        *colon = 0;
        while (*line == ' ') ++line;
        /* One failing device does not stop the rest, but its status is kept for the exit code. */
        status |= show(line);
        /* Back on the newline, which the loop condition steps over. */
        line = end ? end : colon + 1;
        if (!end) break;
    }
    return status;
}

/* Reads the current flags first so that the others are kept: setting 0x1 on 0x1002 writes 0x1003.
   The second call uses ioctl directly because request would erase the flags just computed. */
static int set_flags(const char* dev, unsigned set, unsigned clear) {
    struct if_request r;
    if (request(dev, SIOCGIFFLAGS, &r) < 0) return fail(dev, "flags");
    r.u.flags = (int16_t)(((unsigned)r.u.flags & 0xffff & ~clear) | set);
    if (ioctl(fd, SIOCSIFFLAGS, &r) < 0) return fail(dev, "set flags");
    return 0;
}

static int set_value(const char* dev, unsigned cmd, const char* text, const char* what) {
    char* end;
    /* strtoll sets errno only on failure, so an old value must not be mistaken for a range error. */
    errno = 0;
    /* Base 0 accepts hexadecimal and octal too: 0x5dc is 1500 and 010 is 8. */
    long long v = strtoll(text, &end, 0);
    if (!*text || *end) {
        fprintf(stderr, "netif: %s: %s: not a number: %s\n", dev, what, text);
        return 2;
    }
    /* The value is sent as 32 bits; 2147483648 is refused here instead of wrapping to a negative
       number. */
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        fprintf(stderr, "netif: %s: %s: out of range: %s\n", dev, what, text);
        return 2;
    }
    struct if_request r;
    if (strlen(dev) >= sizeof r.name) {
        errno = EINVAL;
        return fail(dev, what);
    }
    memset(&r, 0, sizeof r);
    strcpy(r.name, dev);
    r.u.value = (int32_t)v;
    if (ioctl(fd, cmd, &r) < 0) return fail(dev, what);
    return 0;
}

static int set_ipv4(const char* dev, unsigned cmd, const char* text, const char* what) {
    struct if_request r;
    uint8_t a[4];
    if (!parse_ipv4(text, a)) {
        fprintf(stderr, "netif: %s: %s: not an IPv4 address: %s\n", dev, what, text);
        return 2;
    }
    if (strlen(dev) >= sizeof r.name) {
        errno = EINVAL;
        return fail(dev, what);
    }
    memset(&r, 0, sizeof r);
    strcpy(r.name, dev);
    /* The family's low byte is the second one; the high byte stays 0 from the memset, as does the
       port. */
    r.u.bytes[1] = AF_INET;
    memcpy(r.u.bytes + 4, a, 4);
    if (ioctl(fd, cmd, &r) < 0) return fail(dev, what);
    return 0;
}

static int rename_device(const char* dev, const char* name) {
    struct if_request r;
    /* The new name travels in the value part of the request, so it is checked against that size
       and not against the name field. */
    if (strlen(dev) >= sizeof r.name || strlen(name) >= sizeof r.u.bytes) {
        errno = EINVAL;
        return fail(dev, "rename");
    }
    memset(&r, 0, sizeof r);
    strcpy(r.name, dev);
    strcpy((char*)r.u.bytes, name);
    if (ioctl(fd, SIOCSIFNAME, &r) < 0) return fail(dev, "rename");
    return 0;
}

static int usage(void) {
    fprintf(stderr, "usage: netif [DEV [up | down | mtu N | txqlen N | addr A.B.C.D [MASK] | "
                    "name NEW | FLAG on|off]]\n");
    return 2;
}

int main(int argc, char** argv) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fprintf(stderr, "netif: socket: %s\n", strerror(errno));
        return 1;
    }
    if (argc == 1) return show_all();
    const char* dev = argv[1];
    if (argc == 2) return show(dev);
    const char* verb = argv[2];
    if (!strcmp(verb, "up") && argc == 3) return set_flags(dev, IFF_UP, 0);
    if (!strcmp(verb, "down") && argc == 3) return set_flags(dev, 0, IFF_UP);
    if (!strcmp(verb, "mtu") && argc == 4) return set_value(dev, SIOCSIFMTU, argv[3], "mtu");
    if (!strcmp(verb, "txqlen") && argc == 4) return set_value(dev, SIOCSIFTXQLEN, argv[3], "txqlen");
    if (!strcmp(verb, "name") && argc == 4) return rename_device(dev, argv[3]);
    if (!strcmp(verb, "addr") && (argc == 4 || argc == 5)) {
        int e = set_ipv4(dev, SIOCSIFADDR, argv[3], "address");
        /* The mask is set only after the address was accepted; otherwise the address step's status
           is returned. */
        return e || argc == 4 ? e : set_ipv4(dev, SIOCSIFNETMASK, argv[4], "mask");
    }
    /* Zero means the word is no known flag, and it ends at the usage message, as does any value
       but on or off. */
    unsigned flag = iface_flag_of(verb);
    if (flag && argc == 4 && (!strcmp(argv[3], "on") || !strcmp(argv[3], "off")))
        return !strcmp(argv[3], "on") ? set_flags(dev, flag, 0) : set_flags(dev, 0, flag);
    return usage();
}
