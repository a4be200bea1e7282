/* Replays the frames of /test/frames.pcap through a raw packet socket on loopback, once per
   filter of /test/filters.txt and once more through a receive ring, and prints which frames
   the filtered socket kept, with the lengths of those it cut, for the host to compare with
   an independent reading of the same capture. Frame i carries i in its source address. */
#include <fcntl.h>
#include <filter_text.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <tavektest.h>
#include "packet_guest.h"

/* Loads a capture into memory, then for each filter sends every frame twice over: once to a
   receiver that reads its queue and once to one that reads a mapped ring. The receiver is emptied
   after each send, and the length of what arrived goes into kept under the frame's own index. The
   report then turns kept into a line of hex digits followed by the cut lengths. The frame table,
   kept and lo are shared, so lo and the capture must be set up before the first replay. */
#define MAX_FRAMES 1024
#define RING_FRAME 8192
#define RING_FRAMES 32

static uint8_t* frames[MAX_FRAMES];
static int lengths[MAX_FRAMES];
static int count;
/* The length received for each frame, with 0 for a frame the filter dropped. */
static int kept[MAX_FRAMES];
static uint8_t buf[RING_FRAME];
static struct filter_insn program[4096];
static int lo;

/* Reads until end of file or an error and returns a zero-terminated buffer, or null if the file
   does not open. The buffer stays allocated because frames and the filter text point into it. */
static char* read_all(const char* path, int* size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    int room = 1 << 16, n = 0;
    char* data = malloc((size_t)room + 1);
    for (;;) {
        /* Each allocation is one byte larger than room, which leaves space for the final zero even
           when the data fills it. */
        if (n == room) {
            room *= 2;
            data = realloc(data, (size_t)room + 1);
        }
        int got = (int)read(fd, data + n, (size_t)(room - n));
        if (got <= 0) break;
        n += got;
    }
    close(fd);
    data[n] = 0;
    *size = n;
    return data;
}

/* Reads big-endian without swap and little-endian with it. */
static uint32_t word(const uint8_t* p, int swap) {
    return swap ? (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]
                : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int load_capture(void) {
    int size;
    uint8_t* data = (uint8_t*)read_all("/test/frames.pcap", &size);
    if (!data || size < 24) return -1;
    /* The bytes d4 c3 b2 a1 read as 0xd4c3b2a1, which marks a little-endian file, so later words
       are read with swap. */
    int swap = word(data, 0) == 0xd4c3b2a1;
    if (!swap && word(data, 0) != 0xa1b2c3d4) return -1;
    /* A 24-byte file header comes first, then records with a 16-byte header holding the captured
       length at offset 8. */
    for (int at = 24; at + 16 <= size && count < MAX_FRAMES; ++count) {
        uint32_t caplen = word(data + at + 8, swap);
        if (at + 16 + (int)caplen > size) return -1;
        frames[count] = data + at + 16;
        lengths[count] = (int)caplen;
        at += 16 + (int)caplen;
    }
    return count;
}

/* The frame's own index, from the last two bytes of its source address. */
static int frame_index(const uint8_t* f, int len) {
    return len >= 12 ? f[10] << 8 | f[11] : -1;
}

/* Frames whose index is outside the capture are ignored, so stray traffic on loopback does not
   reach the result. */
static void note(const uint8_t* f, int len) {
    int i = frame_index(f, len);
    if (i >= 0 && i < count) kept[i] = len;
}

/* Attaches the filter before any frame is sent, and returns -1 if a step fails. A null ring leaves
   the socket on its ordinary queue. */
static int open_receiver(const struct filter_insn* p, int n, uint8_t** ring) {
    int fd = pkt_open(SOCK_RAW, ETH_P_ALL, lo);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct filter_program fp = {(uint16_t)n, (struct filter_insn*)p};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) < 0) return -1;
    if (ring) {
        /* Block and frame have the same size, so each block holds one frame and the mapping is 32
           * 8192 bytes. */
        struct ring_request r = {RING_FRAME, RING_FRAMES, RING_FRAME, RING_FRAMES};
        if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &r, sizeof r) < 0) return -1;
        void* m = mmap(0, RING_FRAME * RING_FRAMES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return -1;
        *ring = m;
    }
    return fd;
}

static void take_queue(int fd) {
    struct packet_address from;
    socklen_t alen;
    int n;
    /* The call overwrites alen, so it is set again for each read. Outgoing copies are skipped
       because the looped copy of the same frame follows. */
    while (alen = sizeof from, (n = (int)recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                                   (struct sockaddr*)&from, &alen)) >= 0)
        if (from.pkt_type != PACKET_OUTGOING) note(buf, n);
}

/* Returns the first slot still empty, which the next call must start from. */
static int take_ring(uint8_t* ring, int head) {
    for (;;) {
        struct ring_frame_header* h = (struct ring_frame_header*)(ring + head * RING_FRAME);
        if (!h->status) return head;
        struct packet_address* a = (struct packet_address*)((uint8_t*)h + RING_ADDRESS_OFFSET);
        if (a->pkt_type != PACKET_OUTGOING) note((uint8_t*)h + h->mac, (int)h->snaplen);
        /* Clearing the status gives the slot back to the kernel, so it comes after the frame has
           been noted. */
        h->status = 0;
        head = (head + 1) % RING_FRAMES;
    }
}

static void report(const char* mode, int f) {
    printf("result %s %d ", mode, f);
    for (int i = 0; i < count; i += 4) {
        int nibble = 0;
        /* The first frame of each four is the highest bit: keeping frames 0 and 2 gives 8 | 2,
           printed as a. */
        for (int b = 0; b < 4; ++b)
            if (i + b < count && kept[i + b]) nibble |= 8 >> b;
        printf("%x", nibble);
    }
    for (int i = 0; i < count; ++i)
        if (kept[i] && kept[i] != lengths[i]) printf(" %d/%d", i, kept[i]);
    printf("\n");
}

static void replay(int sender, int f, const struct filter_insn* p, int n, int through_ring) {
    uint8_t* ring = 0;
    int fd = open_receiver(p, n, through_ring ? &ring : 0);
    CHECK("receiver with the filter", fd >= 0);
    if (fd < 0) return;
    memset(kept, 0, sizeof kept);
    struct packet_address to = pkt_addr(lo, 0);
    int head = 0, sent = 0;
    for (int i = 0; i < count; ++i) {
        if (sendto(sender, frames[i], (size_t)lengths[i], 0, (struct sockaddr*)&to, sizeof to) ==
            lengths[i])
            ++sent;
        /* Emptying after every send keeps a long capture from filling the 32 slots, which the drop
           count below confirms. */
        if (ring)
            head = take_ring(ring, head);
        else
            take_queue(fd);
    }
    CHECK_INT("every frame sent", sent, count);
    struct packet_stats st;
    socklen_t len = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    CHECK_INT("no frame dropped", st.drops, 0);
    report(ring ? "ring" : "queue", f);
    if (ring) munmap(ring, RING_FRAME * RING_FRAMES);
    close(fd);
}

int main(void) {
    lo = lo_up();
    CHECK("lo is up", lo > 0);
    CHECK("capture loaded", load_capture() > 0);
    int size;
    const char* text = read_all("/test/filters.txt", &size);
    CHECK("filters loaded", text != 0);
    int sender = socket(AF_PACKET, SOCK_RAW, 0);
    printf("frames %d\n", count);
    for (int f = 0; text && *text; ++f) {
        /* The parser moves text past the program it read. Zero instructions at the end of the text
           means there are no more filters. */
        int n = filter_text_parse(text, program, 4096, &text);
        if (n == 0 && !*text) break;
        CHECK("filter text", n > 0);
        if (n <= 0) break;
        /* Both runs carry the same filter number, so the host can pair their results. */
        replay(sender, f, program, n, 0);
        replay(sender, f, program, n, 1);
    }
    static char table[4096];
    int a = pkt_open(SOCK_DGRAM, TEST_TYPE, lo);
    if (proc_read_file("/proc/net/packet", table, sizeof table) > 0)
        printf("--- begin /proc/net/packet\n%s--- end /proc/net/packet\n", table);
    close(a);
    close(sender);
    return tt_done();
}
