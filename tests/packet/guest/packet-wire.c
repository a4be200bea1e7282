/* The guest end of the packet-socket and device-layer wire tests: a command loop on the
   console that the host drives while it watches the TAP and sends frames with scapy. Each
   command ends with "packet-wire: end N", N its result (0 or a negative errno). Sockets live
   in numbered slots:
     addr DEV A.B.C.D      the address with a /24 mask, the device up
     up DEV | down DEV | flags DEV | index DEV | txqlen DEV N
     linkflags DEV         the flags routing netlink shows (with those of memberships)
     linkdump              a routing-netlink link dump, each read as "nlread HEX"
     open SLOT raw|dgram|old PROTO DEV|any   a packet socket (old: type 10, bound by name)
     close SLOT
     member SLOT add|drop mc|promisc|allmulti DEV [MAC]
     rcvbuf SLOT BYTES | prio SLOT N | filter SLOT FILE|none | copythresh SLOT N
     ring SLOT BLOCK_SIZE BLOCK_COUNT FRAME_SIZE FRAME_COUNT
     take SLOT MS [HEAD [queue]]
                           every frame until MS go by without one, a line each:
                           "frame LEN KEPT CLASS PROTO IFINDEX HEX" (HEX: the first HEAD
                           kept bytes, default 16; the old type gives "-" and the device
                           name for CLASS and IFINDEX; from a ring, each after a line
                           "ring-header MAC NET STATUS"; "queue": the receive queue of a
                           socket with a ring), then "taken N"
     count SLOT MS         the same frames counted: "counted N BYTES FIRST_MS LAST_MS"
     clock                 "clock MS", the guest's milliseconds since the program started
     wait SLOT MS          "woken 1" when poll says a frame came within MS, else "woken 0"
     stats SLOT            "stats P D", from the statistics option
     send SLOT LEN COUNT TYPE MAC [DEV]
                           COUNT frames of LEN bytes (raw and old: the whole frame with
                           this device's source address; datagram: the payload) to MAC;
                           byte 0 of the payload is the frame's number, byte 1 the
                           socket's priority; "sent OK REFUSED ERRNO"
     burst LEN TYPE MAC SLOT COUNT [SLOT COUNT]...
                           raw sends from several sockets on eth0 in one command
     write PATH VALUE | cat PATH | run PROG ARG... | asuser UID PROG ARG...
     quit */
#include <fcntl.h>
#include <filter_text.h>
#include <netinet/in.h>
#include <netlink.h>
#include <poll.h>
#include <procfile.h>
#include <stdio.h>
#include <sys/mman.h>
#include "ether_guest.h"
#include "packet_guest.h"
#include "tavektest.h"

#define SIOCGIFHWADDR 0x8927
#define SIOCSIFTXQLEN 0x8943
#define SLOTS 64

struct slot {
    int fd, type, prio;
    uint8_t* ring;
    uint32_t ring_size, block_size, per_block, frame_size, frames, head;
};

static struct slot slots[SLOTS];
static long elapsed_ms(void);
static char text[16384];
static uint8_t frame[65536];
static struct filter_insn program[4096];

static char* word(char** p) {
    while (**p == ' ') ++*p;
    char* w = *p;
    while (**p && **p != ' ') ++*p;
    if (**p) *(*p)++ = 0;
    return w;
}

static int read_line(char* line, int size) {
    int n = 0;
    char c;
    while (read(0, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
            if (!n) continue;
            line[n] = 0;
            return 1;
        }
        if (n < size - 1) line[n++] = c;
    }
    return 0;
}

static int device_request(const char* dev, unsigned cmd, struct if_request* r) {
    memset(r, 0, sizeof *r);
    if (strlen(dev) >= sizeof r->name) return -EINVAL;
    strcpy(r->name, dev);
    return ioctl(fd, cmd, r) < 0 ? -errno : 0;
}

static int device_index(const char* dev) {
    struct if_request r;
    if (!strcmp(dev, "any")) return 0;
    int e = device_request(dev, SIOCGIFINDEX, &r);
    return e ? e : r.u.value;
}

static int set_up(const char* dev, int up) {
    struct if_request r;
    int e = device_request(dev, SIOCGIFFLAGS, &r);
    if (e) return e;
    r.u.flags = (int16_t)(up ? r.u.flags | IFF_UP : r.u.flags & ~IFF_UP);
    return ioctl(fd, SIOCSIFFLAGS, &r) < 0 ? -errno : 0;
}

static int parse_mac(const char* s, uint8_t* out) {
    for (int i = 0; i < 6; ++i) {
        char* end;
        unsigned long b = strtoul(s, &end, 16);
        if (end == s || b > 255 || *end != (i < 5 ? ':' : 0)) return -EINVAL;
        out[i] = (uint8_t)b;
        s = end + 1;
    }
    return 0;
}

static struct slot* slot_of(char** rest) {
    int n = atoi(word(rest));
    if (n < 0 || n >= SLOTS || slots[n].fd < 0) return 0;
    return &slots[n];
}

static int open_slot(char* rest) {
    int n = atoi(word(&rest));
    const char* kind = word(&rest);
    unsigned proto = (unsigned)strtoul(word(&rest), 0, 0);
    const char* dev = word(&rest);
    if (n < 0 || n >= SLOTS || slots[n].fd >= 0) return -EINVAL;
    int type = !strcmp(kind, "raw") ? SOCK_RAW : !strcmp(kind, "dgram") ? SOCK_DGRAM
             : !strcmp(kind, "old") ? SOCK_PACKET : -1;
    if (type < 0) return -EINVAL;
    int s = socket(AF_PACKET, type, (int)htons((uint16_t)proto));
    if (s < 0) return -errno;
    int e = 0;
    if (type == SOCK_PACKET) {
        struct packet_address_old a;
        memset(&a, 0, sizeof a);
        a.family = AF_PACKET;
        strncpy(a.device, dev, sizeof a.device - 1);
        a.protocol = htons((uint16_t)proto);
        /* The old bind takes the generic 16-byte address: the protocol is the socket's. */
        if (strcmp(dev, "any") && bind(s, (struct sockaddr*)&a, 16) < 0) e = -errno;
    } else {
        int index = device_index(dev);
        struct packet_address a = pkt_addr(index < 0 ? 0 : index, htons((uint16_t)proto));
        if (index < 0) e = index;
        else if (bind(s, (struct sockaddr*)&a, sizeof a) < 0) e = -errno;
    }
    if (e) {
        close(s);
        return e;
    }
    slots[n] = (struct slot){s, type, 0, 0, 0, 0, 0, 0, 0, 0};
    return 0;
}

static int close_slot(char* rest) {
    struct slot* s = slot_of(&rest);
    if (!s) return -EBADF;
    if (s->ring) munmap(s->ring, s->ring_size);
    int e = close(s->fd) < 0 ? -errno : 0;
    *s = (struct slot){-1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return e;
}

static int member(char* rest) {
    struct slot* s = slot_of(&rest);
    const char* verb = word(&rest);
    const char* kind = word(&rest);
    int index = device_index(word(&rest));
    if (!s || index <= 0) return !s ? -EBADF : index ? index : -ENODEV;
    struct packet_membership m;
    memset(&m, 0, sizeof m);
    m.ifindex = index;
    m.type = !strcmp(kind, "mc") ? PACKET_MR_MULTICAST : !strcmp(kind, "promisc") ? PACKET_MR_PROMISC
           : PACKET_MR_ALLMULTI;
    if (m.type == PACKET_MR_MULTICAST) {
        if (parse_mac(word(&rest), m.address)) return -EINVAL;
        m.alen = 6;
    }
    int name = !strcmp(verb, "add") ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
    return setsockopt(s->fd, SOL_PACKET, name, &m, sizeof m) < 0 ? -errno : 0;
}

static int int_option(char* rest, int name) {
    struct slot* s = slot_of(&rest);
    int v = atoi(word(&rest));
    if (!s) return -EBADF;
    if (setsockopt(s->fd, SOL_SOCKET, name, &v, sizeof v) < 0) return -errno;
    if (name == SO_PRIORITY) s->prio = v;
    return 0;
}

static int filter(char* rest) {
    struct slot* s = slot_of(&rest);
    const char* path = word(&rest);
    if (!s) return -EBADF;
    if (!strcmp(path, "none")) return setsockopt(s->fd, SOL_SOCKET, SO_DETACH_FILTER, 0, 0) < 0 ? -errno : 0;
    if (proc_read_file(path, text, sizeof text) < 0) return -ENOENT;
    int n = filter_text_parse(text, program, 4096, 0);
    if (n < 0) return -EINVAL;
    struct filter_program p = {(uint16_t)n, program};
    return setsockopt(s->fd, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof p) < 0 ? -errno : 0;
}

static int ring(char* rest) {
    struct slot* s = slot_of(&rest);
    struct ring_request r;
    r.block_size = (uint32_t)strtoul(word(&rest), 0, 0);
    r.block_count = (uint32_t)strtoul(word(&rest), 0, 0);
    r.frame_size = (uint32_t)strtoul(word(&rest), 0, 0);
    r.frame_count = (uint32_t)strtoul(word(&rest), 0, 0);
    if (!s || s->ring) return -EBADF;
    if (setsockopt(s->fd, SOL_PACKET, PACKET_RX_RING, &r, sizeof r) < 0) return -errno;
    void* m = mmap(0, r.block_size * r.block_count, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
    if (m == MAP_FAILED) return -errno;
    s->ring = m;
    s->ring_size = r.block_size * r.block_count;
    s->block_size = r.block_size;
    s->per_block = r.block_size / r.frame_size;
    s->frame_size = r.frame_size;
    s->frames = r.frame_count;
    s->head = 0;
    return 0;
}

static void print_frame(int len, int kept, const struct packet_address* a, const uint8_t* data, int head) {
    printf("frame %d %d %d %04x %d ", len, kept, a->pkt_type, ntohs(a->protocol), a->ifindex);
    for (int i = 0; i < kept && i < head; ++i) printf("%02x", data[i]);
    printf("\n");
}

/* The old type's address names the device and carries no packet class. */
static void print_old_frame(int len, int kept, const struct packet_address_old* a, const uint8_t* data,
                            int head) {
    printf("frame %d %d - %04x %.14s ", len, kept, ntohs(a->protocol), a->device);
    for (int i = 0; i < kept && i < head; ++i) printf("%02x", data[i]);
    printf("\n");
}

/* The next frame of the ring, handed back to the kernel once printed; 0 when none is ready. */
static int take_ring_frame(struct slot* s, int head) {
    uint8_t* at = s->ring + (size_t)(s->head / s->per_block) * s->block_size +
                  (size_t)(s->head % s->per_block) * s->frame_size;
    struct ring_frame_header* h = (struct ring_frame_header*)at;
    if (!h->status) return 0;
    struct packet_address* a = (struct packet_address*)(at + RING_ADDRESS_OFFSET);
    printf("ring-header %u %u %u\n", h->mac, h->net, h->status);
    print_frame((int)h->len, (int)h->snaplen, a, at + h->mac, head);
    h->status = 0;
    s->head = (s->head + 1) % s->frames;
    return 1;
}

/* Whether the receive queue (not the ring) has a frame within ms. */
static int queue_readable(struct slot* s, int ms) {
    if (!s->ring) return readable(s->fd, ms);
    for (long end = elapsed_ms() + ms;;) {
        uint8_t b;
        if (recv(s->fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0) return 1;
        if (elapsed_ms() >= end) return 0;
        nap(10);
    }
}

/* Whether the ring's next frame is the program's within ms (poll also wakes for frames that
   went to the receive queue, so the frame's status decides). */
static int ring_ready(struct slot* s, int ms) {
    uint8_t* at = s->ring + (size_t)(s->head / s->per_block) * s->block_size +
                  (size_t)(s->head % s->per_block) * s->frame_size;
    for (long end = elapsed_ms() + ms;;) {
        if (((struct ring_frame_header*)at)->status) return 1;
        if (elapsed_ms() >= end) return 0;
        readable(s->fd, 10);
    }
}

static int take(char* rest) {
    struct slot* s = slot_of(&rest);
    int ms = atoi(word(&rest));
    char* h = word(&rest);
    int head = *h ? atoi(h) : 16, taken = 0;
    int from_queue = !strcmp(word(&rest), "queue");
    if (!s) return -EBADF;
    for (;;) {
        if (s->ring && !from_queue) {
            if (take_ring_frame(s, head)) {
                ++taken;
                continue;
            }
        } else {
            union {
                struct packet_address a;
                struct packet_address_old old;
            } from;
            socklen_t alen = sizeof from;
            int n = (int)recvfrom(s->fd, frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC,
                                  (struct sockaddr*)&from, &alen);
            if (n >= 0) {
                int kept = n < (int)sizeof frame ? n : (int)sizeof frame;
                if (s->type == SOCK_PACKET)
                    print_old_frame(n, kept, &from.old, frame, head);
                else
                    print_frame(n, kept, &from.a, frame, head);
                ++taken;
                continue;
            }
        }
        if (s->ring && !from_queue ? !ring_ready(s, ms) : !queue_readable(s, ms)) break;
    }
    printf("taken %d\n", taken);
    return 0;
}

static time_t started;

/* Milliseconds since the program started (the time of day in milliseconds overflows a long). */
static long elapsed_ms(void) {
    struct timeval t;
    gettimeofday(&t, 0);
    return (long)(t.tv_sec - started) * 1000L + t.tv_usec / 1000;
}

/* Frames until MS go by without one, counted, not printed: "counted N BYTES FIRST_MS LAST_MS"
   with the guest's clock at the first and the last. */
static int count_frames(char* rest) {
    struct slot* s = slot_of(&rest);
    int ms = atoi(word(&rest));
    if (!s || s->ring) return -EBADF;
    long n = 0, bytes = 0, first = 0, last = 0;
    for (;;) {
        int got = (int)recv(s->fd, frame, sizeof frame, MSG_DONTWAIT);
        if (got >= 0) {
            last = elapsed_ms();
            if (!n++) first = last;
            bytes += got;
            continue;
        }
        if (!readable(s->fd, ms)) break;
    }
    printf("counted %ld %ld %ld %ld\n", n, bytes, first, last);
    return 0;
}

static int wait_frame(char* rest) {
    struct slot* s = slot_of(&rest);
    int ms = atoi(word(&rest));
    if (!s) return -EBADF;
    printf("woken %d\n", readable(s->fd, ms));
    return 0;
}

static int stats(char* rest) {
    struct slot* s = slot_of(&rest);
    if (!s) return -EBADF;
    struct packet_stats st;
    socklen_t len = sizeof st;
    if (getsockopt(s->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) < 0) return -errno;
    printf("stats %u %u\n", st.packets, st.drops);
    return 0;
}

static int send_from(struct slot* s, int len, int count, unsigned type, const uint8_t* dst, const char* dev) {
    int e;
    if (len < 0 || len > (int)sizeof frame) return -EINVAL;
    int index = device_index(dev);
    struct if_request hw;
    if (index < 0 || (e = device_request(dev, SIOCGIFHWADDR, &hw))) return index < 0 ? index : e;
    int body = s->type == SOCK_DGRAM ? 0 : 14;
    if (body && len >= 14) {
        memcpy(frame, dst, 6);
        memcpy(frame + 6, hw.u.bytes + 2, 6);
        frame[12] = (uint8_t)(type >> 8);
        frame[13] = (uint8_t)type;
    }
    int ok = 0, refused = 0, last = 0;
    for (int i = 0; i < count; ++i) {
        for (int k = body; k < len; ++k) frame[k] = (uint8_t)(k - body + i);
        if (len > body) frame[body] = (uint8_t)i;
        if (len > body + 1) frame[body + 1] = (uint8_t)s->prio;
        long n;
        if (s->type == SOCK_PACKET) {
            struct packet_address_old a;
            memset(&a, 0, sizeof a);
            a.family = AF_PACKET;
            strncpy(a.device, dev, sizeof a.device - 1);
            a.protocol = htons((uint16_t)type);
            n = sendto(s->fd, frame, (size_t)len, 0, (struct sockaddr*)&a, sizeof a);
        } else {
            struct packet_address a = pkt_addr(index, htons((uint16_t)type));
            a.addr_len = 6;
            memcpy(a.addr, dst, 6);
            n = sendto(s->fd, frame, (size_t)len, 0, (struct sockaddr*)&a, sizeof a);
        }
        if (n == len) {
            ++ok;
        } else {
            ++refused;
            last = n < 0 ? errno : EIO;
        }
    }
    printf("sent %d %d %d\n", ok, refused, last);
    return 0;
}

static int send_frames(char* rest) {
    struct slot* s = slot_of(&rest);
    int len = atoi(word(&rest)), count = atoi(word(&rest));
    unsigned type = (unsigned)strtoul(word(&rest), 0, 0);
    uint8_t dst[6];
    int e = parse_mac(word(&rest), dst);
    char* dev = word(&rest);
    if (!s) return -EBADF;
    if (e) return e;
    return send_from(s, len, count, type, dst, *dev ? dev : "eth0");
}

/* Several sockets' frames on eth0 in one go: no command's round trip between them. */
static int burst(char* rest) {
    int len = atoi(word(&rest));
    unsigned type = (unsigned)strtoul(word(&rest), 0, 0);
    uint8_t dst[6];
    int e = parse_mac(word(&rest), dst);
    if (e) return e;
    while (*rest) {
        struct slot* s = slot_of(&rest);
        int count = atoi(word(&rest));
        if (!s) return -EBADF;
        if ((e = send_from(s, len, count, type, dst, "eth0"))) return e;
    }
    return 0;
}

/* An IPv4 address with a /24 mask, and the device up (an inet socket takes the requests). */
static int set_address(char* rest) {
    char* dev = word(&rest);
    uint8_t a[4];
    if (!parse_ipv4(word(&rest), a)) return -EINVAL;
    int saved = fd;
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fd = saved;
        return -errno;
    }
    int e = configure(dev, IP(a[0], a[1], a[2], a[3]));
    close(fd);
    fd = saved;
    return e;
}

static int show_flags(char* rest) {
    struct if_request r;
    int e = device_request(word(&rest), SIOCGIFFLAGS, &r);
    if (!e) printf("flags 0x%x\n", r.u.flags & 0xffff);
    return e;
}

/* The device's flags as routing netlink shows them, with the bits that memberships set. */
static int link_flags(char* rest) {
    static char reply[8192];
    int index = device_index(word(&rest));
    if (index <= 0) return index ? index : -ENODEV;
    int s = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, 0, 0};
    struct {
        struct netlink_header h;
        uint8_t family, pad;
        uint16_t type;
        int32_t index;
        uint32_t flags, change;
    } r;
    memset(&r, 0, sizeof r);
    r.h.msg_len = sizeof r;
    r.h.msg_type = 18; /* get link */
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT;
    int flags = -ENODEV;
    if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) < 0 ||
        sendto(s, &r, sizeof r, 0, (struct sockaddr*)&a, sizeof a) < 0) {
        flags = -errno;
        goto out;
    }
    for (int reads = 0; reads < 20; ++reads) {
        int left = (int)recv(s, reply, sizeof reply, 0);
        if (left < 0) break;
        for (struct netlink_header* h = (struct netlink_header*)reply; NETLINK_OK(h, left);
             h = NETLINK_NEXT(h, left)) {
            if (h->msg_type == NETLINK_MSG_DONE) goto out;
            if (*(int32_t*)((char*)h + 20) == index) flags = (int)*(uint32_t*)((char*)h + 24);
        }
    }
out:
    if (s >= 0) close(s);
    if (flags >= 0) printf("linkflags 0x%x\n", flags);
    return flags < 0 ? flags : 0;
}

/* A link dump as the kernel sends it: each read's bytes in hex on a line "nlread HEX", for a
   decoder on the host. */
static int link_dump(void) {
    static uint8_t reply[8192];
    int s = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, 0, 0};
    struct {
        struct netlink_header h;
        uint8_t family, pad;
        uint16_t type;
        int32_t index;
        uint32_t flags, change;
    } r;
    memset(&r, 0, sizeof r);
    r.h.msg_len = sizeof r;
    r.h.msg_type = 18; /* get link */
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ROOT;
    r.h.msg_seq = 77;
    int e = 0;
    if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) < 0 ||
        sendto(s, &r, sizeof r, 0, (struct sockaddr*)&a, sizeof a) < 0) {
        e = -errno;
        goto out;
    }
    for (int reads = 0, done = 0; reads < 20 && !done; ++reads) {
        int n = (int)recv(s, reply, sizeof reply, 0);
        if (n < 0) {
            e = -errno;
            break;
        }
        printf("nlread ");
        for (int i = 0; i < n; ++i) printf("%02x", reply[i]);
        printf("\n");
        int left = n;
        for (struct netlink_header* h = (struct netlink_header*)reply; NETLINK_OK(h, left); h = NETLINK_NEXT(h, left))
            if (h->msg_type == NETLINK_MSG_DONE) done = 1;
    }
out:
    if (s >= 0) close(s);
    return e;
}

static int txqlen(char* rest) {
    struct if_request r;
    const char* dev = word(&rest);
    int n = atoi(word(&rest));
    memset(&r, 0, sizeof r);
    strncpy(r.name, dev, sizeof r.name - 1);
    r.u.value = n;
    return ioctl(fd, SIOCSIFTXQLEN, &r) < 0 ? -errno : 0;
}

static int cat(char* rest) {
    int n = proc_read_file(word(&rest), text, sizeof text);
    if (n < 0) return -ENOENT;
    printf("%s", text);
    return 0;
}

static int write_file(char* rest) {
    char* path = word(&rest);
    int f = open(path, O_WRONLY);
    if (f < 0) return -errno;
    int n = (int)write(f, rest, strlen(rest));
    int e = n < 0 ? -errno : 0;
    close(f);
    return e;
}

/* A tool run by a user without the administration rights: its exit status. */
static int run_as_user(char* rest) {
    int uid = atoi(word(&rest));
    char* argv[16];
    int argc = 0;
    for (char* w = word(&rest); *w && argc < 15; w = word(&rest)) argv[argc++] = w;
    argv[argc] = NULL;
    if (!argc || uid <= 0) return -EINVAL;
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(uid) < 0) _exit(126);
        execve(argv[0], argv, environ);
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -ECHILD;
}

static int run_tool(char* rest) {
    char* argv[16];
    int argc = 0;
    for (char* w = word(&rest); *w && argc < 15; w = word(&rest)) argv[argc++] = w;
    argv[argc] = NULL;
    if (!argc) return -EINVAL;
    int status = run(argv);
    return status < 0 ? -ECHILD : status;
}

int main(void) {
    for (int i = 0; i < SLOTS; ++i) slots[i].fd = -1;
    struct timeval t0;
    gettimeofday(&t0, 0);
    started = t0.tv_sec;
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK("a socket for the interface ioctls", fd >= 0);
    static char line[1024];
    printf("packet-wire: ready\n");
    while (read_line(line, sizeof line)) {
        char* rest = line;
        char* verb = word(&rest);
        int r;
        if (!strcmp(verb, "quit")) break;
        if (!*verb) continue;
        if (!strcmp(verb, "addr")) {
            r = set_address(rest);
        } else if (!strcmp(verb, "up") || !strcmp(verb, "down")) {
            r = set_up(word(&rest), verb[0] == 'u');
        } else if (!strcmp(verb, "flags")) {
            r = show_flags(rest);
        } else if (!strcmp(verb, "linkdump")) {
            r = link_dump();
        } else if (!strcmp(verb, "linkflags")) {
            r = link_flags(rest);
        } else if (!strcmp(verb, "index")) {
            r = device_index(word(&rest));
            if (r > 0) printf("index %d\n", r), r = 0;
        } else if (!strcmp(verb, "txqlen")) {
            r = txqlen(rest);
        } else if (!strcmp(verb, "open")) {
            r = open_slot(rest);
        } else if (!strcmp(verb, "close")) {
            r = close_slot(rest);
        } else if (!strcmp(verb, "member")) {
            r = member(rest);
        } else if (!strcmp(verb, "rcvbuf")) {
            r = int_option(rest, SO_RCVBUF);
        } else if (!strcmp(verb, "copythresh")) {
            struct slot* sl = slot_of(&rest);
            int v = atoi(word(&rest));
            r = !sl ? -EBADF : setsockopt(sl->fd, SOL_PACKET, PACKET_COPY_THRESH, &v, sizeof v) < 0 ? -errno : 0;
        } else if (!strcmp(verb, "prio")) {
            r = int_option(rest, SO_PRIORITY);
        } else if (!strcmp(verb, "filter")) {
            r = filter(rest);
        } else if (!strcmp(verb, "ring")) {
            r = ring(rest);
        } else if (!strcmp(verb, "take")) {
            r = take(rest);
        } else if (!strcmp(verb, "count")) {
            r = count_frames(rest);
        } else if (!strcmp(verb, "clock")) {
            printf("clock %ld\n", elapsed_ms());
            r = 0;
        } else if (!strcmp(verb, "wait")) {
            r = wait_frame(rest);
        } else if (!strcmp(verb, "stats")) {
            r = stats(rest);
        } else if (!strcmp(verb, "send")) {
            r = send_frames(rest);
        } else if (!strcmp(verb, "burst")) {
            r = burst(rest);
        } else if (!strcmp(verb, "write")) {
            r = write_file(rest);
        } else if (!strcmp(verb, "cat")) {
            r = cat(rest);
        } else if (!strcmp(verb, "asuser")) {
            r = run_as_user(rest);
        } else if (!strcmp(verb, "run")) {
            r = run_tool(rest);
        } else {
            r = -EINVAL;
        }
        printf("packet-wire: end %d\n", r);
    }
    for (int i = 0; i < SLOTS; ++i)
        if (slots[i].fd >= 0) close(slots[i].fd);
    CHECK("the host ended the session", 1);
    return tt_done();
}
