/* framecap [-i DEV] [-p PROTO] [-d] [-f FILE] [-c COUNT] [-t MS] [-m] [-w]
   Prints the frames a packet socket receives: -i one device (default every one), -p one
   link-layer protocol (default all), -d without link headers, -f a filter program in the
   text `tcpdump -dd` prints, -c stop after COUNT frames, -t stop after MS milliseconds without
   a frame, -m through a receive ring instead of the queue. Each frame is printed as a line of
   its lengths and address and then its bytes in hex; with -w the frames form a pcap file
   instead, written to the serial line as hex lines between "--- pcap begin" and
   "--- pcap end" (the console would change raw bytes). */
#include <errno.h>
#include <fcntl.h>
#include <filter_text.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

/* Opens a packet socket, narrows it by protocol, device and filter, and passes each frame from
   recvfrom or from a shared ring to show, which prints text or pcap records. All hex goes through
   one 32-byte buffer, so pcap records run on across lines and the rest has to be flushed at the
   end. Binding comes before the filter and the ring, and a failure in any of these steps ends the
   program with status 1. */
#define SNAP 65535
/* A block holds exactly four frames, 32 in all, so the frames lie back to back and head *
   frame_size finds each one. */
#define RING_BLOCK 65536
#define RING_BLOCKS 8
#define RING_FRAME 16384

static struct filter_insn program[4096];
static unsigned char frame[SNAP];
static unsigned char out_line[32];
static int out_fill, pcap;

/* A call may leave a partly filled line behind, which the next call continues; only a full 32
   bytes are printed here. */
static void hex_bytes(const void* data, int n) {
    const unsigned char* p = data;
    for (int i = 0; i < n; ++i) {
        out_line[out_fill++] = p[i];
        if (out_fill == sizeof out_line) {
            for (int j = 0; j < out_fill; ++j) printf("%02x", out_line[j]);
            printf("\n");
            out_fill = 0;
        }
    }
}

static void hex_flush(void) {
    for (int j = 0; j < out_fill; ++j) printf("%02x", out_line[j]);
    if (out_fill) printf("\n");
    out_fill = 0;
}

/* Writes the highest byte first on any machine, so all the words of the pcap output share one byte
   order. */
static void put32(uint32_t v) {
    unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                          (unsigned char)v};
    hex_bytes(b, 4);
}

static void show(int index, const unsigned char* data, int caplen, int len,
                 const struct packet_address* a, uint32_t sec, uint32_t usec) {
    /* A pcap record is four words and the captured bytes. No flush follows, so the next record
       goes on in the same hex line. */
    if (pcap) {
        put32(sec);
        put32(usec);
        put32((uint32_t)caplen);
        put32((uint32_t)len);
        hex_bytes(data, caplen);
        return;
    }
    printf("frame %d len %d caplen %d class %d protocol %04x ifindex %d\n", index, len, caplen,
           a->pkt_type, a->protocol, (int)a->ifindex);
    hex_bytes(data, caplen);
    /* Ends the line even when it is short, so the next frame's text starts on a line of its own. */
    hex_flush();
}

static int load_filter(int fd, const char* path) {
    int file = open(path, O_RDONLY);
    if (file < 0) return -1;
    static char text[65536];
    /* Reads one byte less than the buffer holds, to leave room for the closing zero. */
    int n = (int)read(file, text, sizeof text - 1);
    close(file);
    if (n < 0) return -1;
    text[n] = 0;
    int count = filter_text_parse(text, program, 4096, 0);
    if (count <= 0) {
        /* A text that gives no instructions has to set errno itself, because main prints
           strerror(errno) for any failure here. */
        errno = EINVAL;
        return -1;
    }
    struct filter_program fp = {(uint16_t)count, program};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp);
}

static int device_index(int fd, const char* name) {
    struct if_request r;
    memset(&r, 0, sizeof r);
    /* strncpy may leave a long name without an end; the last byte is not copied to and stays 0
       from the memset. */
    strncpy(r.name, name, sizeof r.name - 1);
    return ioctl(fd, SIOCGIFINDEX, &r) < 0 ? -1 : r.u.value;
}

static void usage(void) {
    fprintf(stderr, "usage: framecap [-i DEV] [-p PROTO] [-d] [-f FILE] [-c COUNT] [-t MS] [-m] [-w]\n");
    exit(2);
}

int main(int argc, char** argv) {
    const char* device = 0;
    const char* filter = 0;
    /* A count of -1 means no limit, and a negative idle makes poll wait for as long as it takes. */
    long protocol = 0x0003, count = -1, idle = -1;
    int datagram = 0, ring_mode = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        int more = i + 1 < argc;
        if (!strcmp(a, "-i") && more) device = argv[++i];
        else if (!strcmp(a, "-p") && more) protocol = strtol(argv[++i], 0, 0);
        else if (!strcmp(a, "-f") && more) filter = argv[++i];
        else if (!strcmp(a, "-c") && more) count = strtol(argv[++i], 0, 0);
        else if (!strcmp(a, "-t") && more) idle = strtol(argv[++i], 0, 0);
        else if (!strcmp(a, "-d")) datagram = 1;
        else if (!strcmp(a, "-m")) ring_mode = 1;
        else if (!strcmp(a, "-w")) pcap = 1;
        else usage();
    }
    if (protocol < 0 || protocol > 0xffff) usage();
    int fd = socket(AF_PACKET, datagram ? SOCK_DGRAM : SOCK_RAW, (int)protocol);
    if (fd < 0) {
        fprintf(stderr, "framecap: socket: %s\n", strerror(errno));
        return 1;
    }
    struct packet_address bound;
    memset(&bound, 0, sizeof bound);
    bound.family = AF_PACKET;
    bound.protocol = (uint16_t)protocol;
    /* Without -i the index stays 0 from the memset, which binds to every device. */
    if (device && (bound.ifindex = device_index(fd, device)) < 0) {
        fprintf(stderr, "framecap: %s: no such device\n", device);
        return 1;
    }
    if (bind(fd, (struct sockaddr*)&bound, sizeof bound) < 0) {
        fprintf(stderr, "framecap: bind: %s\n", strerror(errno));
        return 1;
    }
    if (filter && load_filter(fd, filter) < 0) {
        fprintf(stderr, "framecap: %s: %s\n", filter, strerror(errno));
        return 1;
    }
    unsigned char* ring = 0;
    int frame_size = RING_FRAME, frames = RING_BLOCKS * (RING_BLOCK / RING_FRAME), head = 0;
    if (ring_mode) {
        struct ring_request r = {RING_BLOCK, RING_BLOCKS, (uint32_t)frame_size, (uint32_t)frames};
        void* m = MAP_FAILED;
        /* The ring must be set up before there is anything to map. If that is refused, m stays
           MAP_FAILED and both failures share one message. */
        if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &r, sizeof r) == 0)
            m = mmap(0, RING_BLOCK * RING_BLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            fprintf(stderr, "framecap: ring: %s\n", strerror(errno));
            return 1;
        }
        ring = m;
    }
    if (pcap) {
        printf("--- pcap begin\n");
        /* The pcap file header, written once before any record. Its last word is the link type,
           which differs under -d because those frames start without a link header. */
        put32(0xa1b2c3d4);
        hex_bytes("\0\2\0\4", 4);
        put32(0);
        put32(0);
        put32(SNAP);
        put32(datagram ? 101 : 1);
    }
    int seen = 0;
    while (count < 0 || seen < count) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, idle < 0 ? -1 : (int)idle);
        /* A quiet spell of the -t length ends the capture, as does a failed poll; the closing pcap
           lines are still written. */
        if (ready <= 0) break;
        if (ring) {
            struct ring_frame_header* h = (struct ring_frame_header*)(ring + head * frame_size);
            /* A nonzero status marks a slot holding a frame. Emptying all such slots here lets one
               poll serve many frames, with the -c limit checked for each. */
            while (h->status && (count < 0 || seen < count)) {
                show(seen++, (unsigned char*)h + h->mac, (int)h->snaplen, (int)h->len,
                     (struct packet_address*)((unsigned char*)h + RING_ADDRESS_OFFSET), h->sec,
                     h->usec);
                /* Gives the slot back to the kernel, which may then overwrite it, so show has to
                   be finished with the bytes. */
                h->status = 0;
                head = (head + 1) % frames;
                h = (struct ring_frame_header*)(ring + head * frame_size);
            }
            continue;
        }
        struct packet_address from;
        socklen_t alen = sizeof from;
        /* MSG_TRUNC returns the frame's full length even when it was cut to the buffer, so n can
           exceed it and caplen is limited below. MSG_DONTWAIT keeps the call from blocking if
           nothing is there after all. */
        int n = (int)recvfrom(fd, frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC,
                              (struct sockaddr*)&from, &alen);
        if (n < 0) continue;
        /* The two values become the record's seconds and microseconds, and stay 0 if the ioctl
           fills in nothing. */
        int stamp[2] = {0, 0};
        ioctl(fd, 0x8906, stamp);
        show(seen++, frame, n < (int)sizeof frame ? n : (int)sizeof frame, n, &from, (uint32_t)stamp[0],
             (uint32_t)stamp[1]);
    }
    if (pcap) {
        hex_flush();
        printf("--- pcap end\n");
    }
    return 0;
}
