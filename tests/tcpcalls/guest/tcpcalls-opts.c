/* The level-6 options against the host's TCP (tcp-calls-peer.py plays the host): every option's
   range and read-back default, the lengths a caller can get wrong, deferred accept's rounding,
   the connection-information record read whole and in parts (and with its length changed by
   another process between reads), and on the wire the segment size in the SYN, the window
   clamp, quick ACKs and the record beside the host's `ss -tin`. */
#include "tcpcalls_guest.h"
#include <sys/mman.h>
#include <sys/wait.h>

enum { MSS_PORT = 9020, CLAMP_PORT = 9021, INFO_PORT = 9022, QUICK_PORT = 9023 };

static int get_int(int fd, int option, int* value) {
    socklen_t length = sizeof *value;
    return getsockopt(fd, SOL_TCP, option, value, &length) < 0 ? -errno : (int)length;
}

static int set_int(int fd, int option, int value) {
    return tc_setint(fd, SOL_TCP, option, value) < 0 ? errno : 0;
}

/* Ranges on a fresh socket: (option, value, errno of the set, value read back after it or
   -1 for "not checked"). */
static void ranges(void) {
    static const struct {
        int option, value, error, back;
    } cases[] = {
        {TCP_MAXSEG, 7, EINVAL, -1},       {TCP_MAXSEG, 8, 0, -1},
        {TCP_MAXSEG, 32767, 0, -1},     {TCP_MAXSEG, 32768, EINVAL, -1},
        {TCP_KEEPIDLE, 0, EINVAL, 7200},   {TCP_KEEPIDLE, 1, 0, 1},
        {TCP_KEEPIDLE, 32767, 0, 32767},   {TCP_KEEPIDLE, 32768, EINVAL, 7200},
        {TCP_KEEPINTVL, 0, EINVAL, 75},    {TCP_KEEPINTVL, 32767, 0, 32767},
        {TCP_KEEPCNT, 0, EINVAL, 9},       {TCP_KEEPCNT, 127, 0, 127},
        {TCP_KEEPCNT, 128, EINVAL, 9},   {TCP_SYNCNT, 0, EINVAL, 5},
        {TCP_SYNCNT, 127, 0, 127},         {TCP_SYNCNT, 128, EINVAL, 5},
        {TCP_LINGER2, 30, 0, 30},          {TCP_LINGER2, -5, 0, -1},
        {TCP_LINGER2, 61, 0, 60},          {TCP_WINDOW_CLAMP, 0, 0, 0},
        {TCP_WINDOW_CLAMP, 5, 0, 128},     {TCP_WINDOW_CLAMP, 9000, 0, 9000},
        {TCP_INFO, 1, ENOPROTOOPT, -1},    {99, 1, ENOPROTOOPT, -1},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0), back = 0;
        char name[48];
        snprintf(name, sizeof name, "option %d value %d", cases[i].option, cases[i].value);
        CHECK_INT(name, set_int(fd, cases[i].option, cases[i].value), cases[i].error);
        if (cases[i].back != -1 || cases[i].option == TCP_LINGER2) {
            CHECK_INT(name, get_int(fd, cases[i].option, &back), 4);
            CHECK_INT(name, back, cases[i].back);
        }
        close(fd);
    }
    /* No delay and cork exclude each other. */
    int fd = socket(AF_INET, SOCK_STREAM, 0), v = -1;
    CHECK_INT("defaults: no delay", get_int(fd, TCP_NODELAY, &v) == 4 ? v : -1, 0);
    CHECK_INT("cork", set_int(fd, TCP_CORK, 1), 0);
    CHECK_INT("no delay while corked", set_int(fd, TCP_NODELAY, 1), EINVAL);
    CHECK_INT("uncork", set_int(fd, TCP_CORK, 0), 0);
    CHECK_INT("no delay", set_int(fd, TCP_NODELAY, 1), 0);
    CHECK_INT("cork in no-delay mode", set_int(fd, TCP_CORK, 1), EINVAL);
    CHECK_INT("no delay reads 1", get_int(fd, TCP_NODELAY, &v) == 4 ? v : -1, 1);
    close(fd);
}

static void lengths(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0), value = 1;
    for (socklen_t n = 0; n < 4; ++n) {
        char name[32];
        snprintf(name, sizeof name, "set length %u", (unsigned)n);
        CHECK_INT(name, setsockopt(fd, SOL_TCP, TCP_NODELAY, &value, n) < 0 ? errno : 0, EINVAL);
    }
    /* A 2-byte read of an int option gives its first two bytes: the high half here. */
    CHECK_INT("keepidle", set_int(fd, TCP_KEEPIDLE, 0x1234), 0);
    unsigned char two[4] = {0xee, 0xee, 0xee, 0xee};
    socklen_t length = 2;
    CHECK("2-byte read", getsockopt(fd, SOL_TCP, TCP_KEEPIDLE, two, &length) == 0 && length == 2);
    CHECK("the high half", two[0] == 0 && two[1] == 0 && two[2] == 0xee);
    /* Taken as unsigned, a negative length asks for all four bytes. */
    int negative = -1;
    CHECK("negative length", getsockopt(fd, SOL_TCP, TCP_KEEPIDLE, &value, (socklen_t*)&negative) == 0 &&
                                 negative == 4 && value == 0x1234);
    negative = -1;
    char info[200];
    CHECK_INT("record with a negative length",
              getsockopt(fd, SOL_TCP, TCP_INFO, info, (socklen_t*)&negative) < 0 ? errno : 0, EINVAL);
    CHECK_INT("bad address", getsockopt(fd, SOL_TCP, TCP_KEEPIDLE, (void*)4, &length) < 0 ? errno : 0, EFAULT);
    close(fd);

    /* Deferred accept rounds up to 3 x 2^n seconds; a huge value still reads back positive. */
    static const int asked[] = {1, 3, 4, 7}, back[] = {3, 3, 6, 12};
    for (int i = 0; i < 4; ++i) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int v = 0;
        CHECK_INT("defer accept", set_int(fd, TCP_DEFER_ACCEPT, asked[i]), 0);
        CHECK_INT("defer accept read back", get_int(fd, TCP_DEFER_ACCEPT, &v) == 4 ? v : -1, back[i]);
        close(fd);
    }
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int v = 0;
    CHECK_INT("defer accept 2^31-1", set_int(fd, TCP_DEFER_ACCEPT, 0x7fffffff), 0);
    CHECK("reads back a positive int", get_int(fd, TCP_DEFER_ACCEPT, &v) == 4 && v > 0);
    close(fd);
}

/* The record read whole and in parts: each part is the start of the whole. */
static void record_parts(int fd, struct tcp_conn_info* whole) {
    socklen_t length = 200;
    char big[200];
    CHECK("record", getsockopt(fd, SOL_TCP, TCP_INFO, big, &length) == 0 && length == 92);
    memcpy(whole, big, sizeof *whole);
    static const socklen_t parts[] = {1, 8, 91};
    for (int i = 0; i < 3; ++i) {
        unsigned char part[92];
        memset(part, 0xee, sizeof part);
        length = parts[i];
        CHECK("record part", getsockopt(fd, SOL_TCP, TCP_INFO, part, &length) == 0 && length == parts[i]);
        /* The first eight bytes hold no timer; nothing is written past the length. */
        CHECK("record part matches", !memcmp(part, whole, parts[i] < 8 ? parts[i] : 8));
        CHECK("nothing past the length", part[parts[i]] == 0xee);
    }
}

/* The record's length word lives in memory that a child keeps changing (8, -1, 1000): each
   read takes one value, so a call either copies at most 92 bytes or refuses the negative one,
   and never writes past the record. */
static void length_changed_meanwhile(int fd) {
    unsigned char* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK("shared page", page != MAP_FAILED);
    if (page == MAP_FAILED) return;
    volatile int* length = (volatile int*)page;
    volatile int* stop = (volatile int*)(page + 4);
    *length = 8;
    pid_t child = fork();
    if (child == 0) {
        static const int values[] = {8, -1, 1000};
        for (int i = 0; !*stop; ++i) {
            *length = values[i % 3];
            tc_nap(1);
        }
        _exit(0);
    }
    unsigned char buf[200];
    long ok = 0, refused = 0, other = 0, overrun = 0;
    long began = tc_now_ms();
    while (tc_now_ms() - began < 1500) {
        memset(buf, 0xee, sizeof buf);
        int r = getsockopt(fd, SOL_TCP, TCP_INFO, buf, (socklen_t*)length);
        if (r == 0) ok++;
        else if (errno == EINVAL) refused++;
        else other++;
        for (int i = 92; i < (int)sizeof buf; ++i) overrun += buf[i] != 0xee;
    }
    *stop = 1;
    int status;
    waitpid(child, &status, 0);
    tt_say("tcpcalls: record reads with a changing length: %ld copied, %ld refused, %ld other\n", ok, refused, other);
    CHECK("every read copied or refused", other == 0 && ok > 0 && refused > 0);
    CHECK_INT("nothing written past the record", overrun, 0);
    munmap(page, 4096);
}

/* Small segments from the host with delayed ACKs (quick ACK off, so interactive): a read
   leaves the ACK to its timer, while turning quick ACK on after the read sends it at once.
   The host times each ACK on the wire. */
static void quick_ack(void) {
    tc_step("quickack");
    int fd = tc_connect(QUICK_PORT);
    CHECK("quickack connect", fd >= 0);
    char b[100];
    for (int round = 0; round < 3; ++round) {
        CHECK_INT("quick ACK off", set_int(fd, TCP_QUICKACK, 0), 0);
        int v = -1;
        CHECK_INT("reads 0", get_int(fd, TCP_QUICKACK, &v) == 4 ? v : -1, 0);
        CHECK_INT("a small segment", (int)read(fd, b, sizeof b), 100);
        if (round == 1) CHECK_INT("quick ACK on", set_int(fd, TCP_QUICKACK, 1), 0);
        tc_nap(300);
    }
    CHECK_INT("done", write(fd, "k", 1), 1);
    close(fd);
}

static void on_the_wire(void) {
    tc_step("mss");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK_INT("maxseg 1000", set_int(fd, TCP_MAXSEG, 1000), 0);
    struct sockaddr_in a = inet_sa(HOST_ADDR, MSS_PORT);
    CHECK("mss connect", connect(fd, (struct sockaddr*)&a, sizeof a) == 0);
    int v = 0;
    CHECK("mss read", get_int(fd, TCP_MAXSEG, &v) == 4 && v > 0 && v <= 1000);
    /* The limit caps what is sent; the host counts the segment sizes. */
    CHECK_INT("data under the limit", (int)tc_send_pattern(fd, 71, 30000, 30000), 30000);
    close(fd);

    tc_step("clamp");
    fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK_INT("clamp 5000", set_int(fd, TCP_WINDOW_CLAMP, 5000), 0);
    a = inet_sa(HOST_ADDR, CLAMP_PORT);
    CHECK("clamp connect", connect(fd, (struct sockaddr*)&a, sizeof a) == 0);
    /* The host sends 64 KB; the window it is offered never passes the clamp. */
    char chunk[4096];
    long got = 0, r;
    while ((r = read(fd, chunk, sizeof chunk)) > 0) got += r;
    CHECK_INT("clamped transfer", got, 65536);
    CHECK_INT("clamp after the connection", set_int(fd, TCP_WINDOW_CLAMP, 0), EINVAL);
    close(fd);

    tc_step("info");
    fd = tc_connect(INFO_PORT);
    CHECK("info connect", fd >= 0);
    CHECK_INT("some data", (int)tc_send_pattern(fd, 70, 20000, 4096), 20000);
    tc_nap(300);
    struct tcp_conn_info info;
    record_parts(fd, &info);
    length_changed_meanwhile(fd);
    printf("tcpcalls: info state %u options %u wscales %u/%u mss %u rto %u rtt %u cwnd %u ssthresh %u retrans %u\n",
           info.tcpi_state, info.tcpi_options, info.tcpi_wscales >> 4, info.tcpi_wscales & 15, info.tcpi_snd_mss,
           info.tcpi_rto_us, info.tcpi_rtt_us, info.tcpi_snd_cwnd, info.tcpi_snd_ssthresh, info.tcpi_retrans);
    CHECK_INT("established", info.tcpi_state, 1);
    CHECK_INT("marker", write(fd, "m", 1), 1);
    char b;
    CHECK_INT("the host looked", read(fd, &b, 1), 1);
    close(fd);
}

int main(void) {
    CHECK("eth0 up", tc_net_setup() == 0);
    long buffers = skbuffs_in_use(), pages = tcp_pages();
    ranges();
    lengths();
    on_the_wire();
    quick_ack();
    tc_step("done");
    tc_nap(500);
    inet_buffers_settle();
    long after = skbuffs_in_use(), pages_after = tcp_pages_settle(pages);
    tt_say("tcpcalls: socket buffers %ld before, %ld after; TCP pages %ld before, %ld after\n", buffers, after, pages,
           pages_after);
    CHECK("socket buffers back at their start", after >= 0 && after <= buffers);
    CHECK("TCP's pages back at their start", pages >= 0 && pages_after >= 0 && pages_after <= pages);
    tt_report();
    return tt_done();
}
