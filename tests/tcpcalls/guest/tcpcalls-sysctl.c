/* The TCP settings of net.ipv4: every entry read and written through /proc/sys and the
   sysctl call, the defaults that do not depend on memory, times shown in seconds, the local
   port range refusing pairs the port allocator cannot walk, and a connection over "lo" per
   group showing that the engine follows what was written. */
#include "inet_guest.h"
#include <netinet/tcp.h>
#include <sys/sysctl.h>
#include <time.h>
#include <tavektest.h>

#define LO IP4(127, 0, 0, 1)
/* The first two parts of the three-part name given to sysctl; the number of the entry itself is
   the third. */
#define NET 3
#define NET_IPV4 5

/* One row describes an entry for both ways in: the name completes the /proc path, the number
   completes the sysctl name, and the count says how many ints either way carries. */
struct setting {
    const char* name;
    int number;
    /* At most 3, the size of the arrays that every_entry reads into. */
    int count;
    long fixed; /* the boot value, or -1 where memory sizes it */
};

/* The rows with a boot value all hold a single int, so comparing only the first value read covers
   them. */
static const struct setting settings[] = {
    {"tcp_timestamps", 33, 1, 1},        {"tcp_window_scaling", 34, 1, 1},
    {"tcp_sack", 35, 1, 1},              {"tcp_retrans_collapse", 36, 1, 1},
    {"tcp_syn_retries", 40, 1, 5},       {"tcp_synack_retries", 77, 1, 5},
    {"tcp_retries1", 47, 1, 3},          {"tcp_retries2", 48, 1, 15},
    {"tcp_orphan_retries", 75, 1, 0},    {"tcp_keepalive_time", 45, 1, 7200},
    {"tcp_keepalive_probes", 46, 1, 9},  {"tcp_keepalive_intvl", 68, 1, 75},
    {"tcp_fin_timeout", 49, 1, 60},      {"tcp_syncookies", 51, 1, 0},
    {"tcp_tw_recycle", 66, 1, 0},        {"tcp_stdurg", 52, 1, 0},
    {"tcp_rfc1337", 53, 1, 0},           {"tcp_abort_on_overflow", 76, 1, 0},
    {"tcp_max_syn_backlog", 55, 1, -1},  {"tcp_max_orphans", 78, 1, -1},
    {"tcp_max_tw_buckets", 79, 1, -1},   {"tcp_fack", 80, 1, 1},
    {"tcp_reordering", 81, 1, 3},        {"tcp_ecn", 82, 1, 0},
    {"tcp_dsack", 83, 1, 1},             {"tcp_mem", 84, 3, -1},
    {"tcp_wmem", 85, 3, -1},             {"tcp_rmem", 86, 3, -1},
    {"tcp_app_win", 87, 1, 31},          {"tcp_adv_win_scale", 88, 1, 2},
    {"ip_dynaddr", 9, 1, 0},             {"ip_local_port_range", 56, 2, -1},
};
#define SETTINGS (int)(sizeof settings / sizeof settings[0])

/* Callers use the result without a test, so a name passed here must be in the table; an unknown
   one gives NULL. */
static const struct setting* setting_named(const char* name) {
    for (int i = 0; i < SETTINGS; ++i)
        if (!strcmp(settings[i].name, name)) return &settings[i];
    return NULL;
}

/* The values of /proc/sys/net/ipv4/NAME: how many were read, or -1. */
static int proc_get(const char* name, int* values, int count) {
    char path[96], text[128];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    if (proc_read_file(path, text, sizeof text) < 0) return -1;
    int n = 0;
    char* at = text;
    /* strtol skips the white space between numbers, so tabs and spaces both separate. Values past
       count are ignored: a file of "4096 87380 174760" read with a count of 1 gives 4096 and
       returns 1. */
    while (n < count) {
        char* end;
        long v = strtol(at, &end, 10);
        /* No digits were taken, so the text has ended early. The result is then below count, which
           callers see as a mismatch, and the remaining values keep what they held. */
        if (end == at) break;
        values[n++] = (int)v;
        at = end;
    }
    return n;
}

/* Writes text to /proc/sys/net/ipv4/NAME: 0, or the errno of the write. */
static int proc_set(const char* name, const char* text) {
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0) return errno;
    /* The text goes out in a single write, so that a pair or triple is judged as a unit. The errno
       is taken before close, which could overwrite it. */
    int result = write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : errno;
    close(fd);
    return result;
}

/* The sysctl call on net.ipv4.NUMBER: reads into old (when given) and writes new (when
   given); 0, or errno. */
static int raw_call(int number, int* old, size_t* oldlen, const int* new_values, size_t newlen) {
    int name[3] = {NET, NET_IPV4, number};
    /* A null old pointer makes this a pure write, a null new pointer a pure read. The cast only
       drops the const, as sysctl takes the new value through a plain void pointer. */
    return sysctl(name, 3, old, oldlen, (void*)new_values, newlen) < 0 ? errno : 0;
}

/* Returns the number of ints the call reported, or the errno negated so that it cannot pass for a
   count. The length goes in as room and comes out as bytes stored: for tcp_mem 12 goes in, and 12
   coming back gives 3. */
static int raw_get(const struct setting* s, int* values) {
    size_t length = sizeof(int) * (size_t)s->count;
    int error = raw_call(s->number, values, &length, NULL, 0);
    return error ? -error : (int)(length / sizeof(int));
}

/* Unlike raw_get, a failure is the positive errno, so callers can compare it with EINVAL directly.
   The array must hold as many ints as the row's count. */
static int raw_set(const struct setting* s, const int* values) {
    return raw_call(s->number, NULL, NULL, values, sizeof(int) * (size_t)s->count);
}

/* Joins the values with single spaces and ends with a newline, as in "4096 20000 174760". Since
   snprintf returns the length it wanted, the buffer must be big enough for all of them: three ints
   need at most 37 bytes with the terminator, and the caller gives 64. */
static void text_of(const int* values, int count, char* out, size_t size) {
    size_t at = 0;
    for (int i = 0; i < count; ++i) at += (size_t)snprintf(out + at, size - at, i ? " %d" : "%d", values[i]);
    snprintf(out + at, size - at, "\n");
}

/* The check carries the entry's name, so a failed write is reported under it. Callers here rely on
   that and ignore the result. */
static int setting_set(const char* name, const char* text) {
    int error = proc_set(name, text);
    CHECK(name, error == 0);
    return error;
}

/* Every entry: the two ways of reading agree, the fixed defaults, and a value written one way
   read back the other way, then the old one restored. */
static void every_entry(void) {
    for (int i = 0; i < SETTINGS; ++i) {
        const struct setting* s = &settings[i];
        /* Zeroed so that a short read compares against known values and not against stale stack
           contents. */
        int shown[3] = {0}, raw[3] = {0}, back[3] = {0};
        CHECK_INT(s->name, proc_get(s->name, shown, s->count), s->count);
        CHECK_INT(s->name, raw_get(s, raw), s->count);
        CHECK(s->name, !memcmp(shown, raw, sizeof(int) * (size_t)s->count));
        if (s->fixed >= 0) CHECK_INT(s->name, shown[0], s->fixed);

        int changed[3];
        memcpy(changed, shown, sizeof changed);
        /* Only the first value moves, by one, so a three-value entry also shows that its other
           values survive the write. An on/off entry at 1 becomes 2, so this also needs such
           entries to take more than 0 and 1. */
        changed[0] += 1;
        char text[64];
        text_of(changed, s->count, text, sizeof text);
        CHECK_INT(s->name, proc_set(s->name, text), 0);
        CHECK_INT(s->name, raw_get(s, back), s->count);
        CHECK(s->name, !memcmp(back, changed, sizeof(int) * (size_t)s->count));

        /* The directions are now swapped: the call writes and /proc reads. It also puts the old
           value back, which the later tests need because they start from the defaults. */
        CHECK_INT(s->name, raw_set(s, shown), 0);
        CHECK_INT(s->name, proc_get(s->name, back, s->count), s->count);
        CHECK(s->name, !memcmp(back, shown, sizeof(int) * (size_t)s->count));
    }
}

static int port_range(int* range) { return proc_get("ip_local_port_range", range, 2); }

/* The socket is not bound first, so connect picks the local port from ip_local_port_range;
   local_port_range depends on that. */
static int connect_lo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = inet_sa(LO, port);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        /* Callers read errno after a -1 to learn why connect failed, so it is kept across the
           close. */
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

static int listener(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in a = inet_sa(LO, port);
    /* Lets bind succeed while old connections on the port are still in TIME_WAIT, for instance
       when the test is run again. */
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* The backlog lets a connect complete before anyone calls accept. The tests need this because
       one thread plays both ends, and local_port_range never accepts at all. */
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0 || listen(fd, 8) < 0) return -1;
    return fd;
}

/* The range the port allocator walks: both ends kept within 1..65535, low below high, a bad
   pair refused whole by both writers; a narrowed range gives its ports and then
   EADDRNOTAVAIL. */
static void local_port_range(void) {
    int saved[2], now[2];
    CHECK_INT("range read", port_range(saved), 2);
    /* Each text breaks the rule in its own way: a zero low end, a high end one past 65535, equal
       ends, reversed ends, a negative low end, and a number too large for an int. */
    static const char* const refused[] = {"0 5000\n", "5000 65536\n", "5000 5000\n",
                                          "6000 5000\n", "-1 10\n", "1024 99999999999\n"};
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        CHECK_INT(refused[i], proc_set("ip_local_port_range", refused[i]), EINVAL);
        CHECK_INT("range kept", port_range(now), 2);
        /* Both ends are compared, since a writer that stored values as it parsed them would keep
           the 5000 of "5000 65536" and lose the old low end. */
        CHECK(refused[i], now[0] == saved[0] && now[1] == saved[1]);
    }
    static const int raw_refused[][2] = {{0, 5000}, {5000, 65536}, {7000, 7000}, {9000, 8000}};
    const struct setting* s = setting_named("ip_local_port_range");
    for (unsigned i = 0; i < sizeof raw_refused / sizeof raw_refused[0]; ++i) {
        CHECK_INT("raw pair refused", raw_set(s, raw_refused[i]), EINVAL);
        CHECK_INT("range kept", port_range(now), 2);
        CHECK("range kept", now[0] == saved[0] && now[1] == saved[1]);
    }
    /* A low end alone past the high one is refused too. */
    int low_only = saved[1] + 1;
    /* Four bytes replace the low end only and leave the high end standing. With a high end of 4999
       the pair would become 5000 and 4999, so the new value must be judged together with the old
       one. */
    CHECK_INT("low end past high", raw_call(s->number, NULL, NULL, &low_only, sizeof low_only), EINVAL);
    /* Three bytes do not make up even one int. */
    CHECK_INT("odd length", raw_call(s->number, NULL, NULL, saved, 3), EINVAL);

    int fd = listener(7100);
    CHECK("listener", fd >= 0);
    /* Two ports are left. The connections below share one destination address and port, so each
       needs a local port of its own. */
    CHECK_INT("narrow", proc_set("ip_local_port_range", "40000 40001\n"), 0);
    int a = connect_lo(7100), b = connect_lo(7100);
    CHECK("two connects", a >= 0 && b >= 0);
    int pa = a >= 0 ? local_port(a) : 0, pb = b >= 0 ? local_port(b) : 0;
    CHECK("ports from the range", pa >= 40000 && pa <= 40001 && pb >= 40000 && pb <= 40001 && pa != pb);
    /* The first two connections must still be open here, as they are what holds both ports. */
    int c = connect_lo(7100);
    CHECK_INT("range exhausted", c < 0 ? errno : 0, EADDRNOTAVAIL);
    if (c >= 0) close(c);
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    close(fd);
    /* The later tests open many more connections than a range of two ports could serve. */
    CHECK_INT("restored", raw_set(s, saved), 0);
}

static int info_of(int fd, struct tcp_conn_info* info) {
    socklen_t length = sizeof *info;
    memset(info, 0, sizeof *info);
    /* Success also requires that the kernel filled the whole record. After a failure the caller
       may find zeros in it, because it was cleared first. */
    return getsockopt(fd, SOL_TCP, TCP_INFO, info, &length) == 0 && length == sizeof *info ? 0 : -1;
}

/* A connection over "lo" and its accepted end; the client's record. */
static int negotiated(uint16_t port, struct tcp_conn_info* info) {
    int l = listener(port);
    int c = connect_lo(port);
    int s = l >= 0 ? accept(l, NULL, NULL) : -1;
    /* The record is read while both ends are open, as it describes the live connection; the
       sockets are closed only afterwards. */
    int ok = c >= 0 && s >= 0 && info_of(c, info) == 0;
    if (c >= 0) close(c);
    if (s >= 0) close(s);
    if (l >= 0) close(l);
    return ok ? 0 : -1;
}

/* The option switches, reordering and the buffer sizes, as a new connection takes them. */
static void engine_takes_them(void) {
    struct tcp_conn_info info;
    CHECK_INT("defaults", negotiated(7101, &info), 0);
    /* An exact match, so it also shows that ECN is absent while tcp_ecn is 0. */
    CHECK_INT("options offered", info.tcpi_options, TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE);
    CHECK_INT("reordering", info.tcpi_reordering, 3);

    /* The settings hold for the whole system, so over "lo" both ends of the next connection follow
       them. That is why ECN, which both sides must agree to, can be the one option left. */
    setting_set("tcp_timestamps", "0\n");
    setting_set("tcp_sack", "0\n");
    setting_set("tcp_window_scaling", "0\n");
    setting_set("tcp_ecn", "1\n");
    setting_set("tcp_reordering", "5\n");
    CHECK_INT("switched", negotiated(7102, &info), 0);
    CHECK_INT("options switched", info.tcpi_options, TCPI_OPT_ECN);
    CHECK_INT("reordering taken", info.tcpi_reordering, 5);
    CHECK_INT("no scales", info.tcpi_wscales, 0);
    /* These literals are the boot values from the table, put back before the buffer sizes are
       tried. */
    setting_set("tcp_timestamps", "1\n");
    setting_set("tcp_sack", "1\n");
    setting_set("tcp_window_scaling", "1\n");
    setting_set("tcp_ecn", "0\n");
    setting_set("tcp_reordering", "3\n");

    int rmem[3], wmem[3];
    CHECK_INT("tcp_rmem", proc_get("tcp_rmem", rmem, 3), 3);
    CHECK_INT("tcp_wmem", proc_get("tcp_wmem", wmem, 3), 3);
    char text[64];
    /* Only the middle of the three values changes, the size a new socket starts with. The lower
       and upper limits are written back as they were. */
    snprintf(text, sizeof text, "%d %d %d\n", rmem[0], 20000, rmem[2]);
    setting_set("tcp_rmem", text);
    snprintf(text, sizeof text, "%d %d %d\n", wmem[0], 12000, wmem[2]);
    setting_set("tcp_wmem", text);
    /* Opened after both writes, so that it starts with the new sizes. */
    int fd = socket(AF_INET, SOCK_STREAM, 0), value = 0;
    socklen_t length = sizeof value;
    CHECK("receive buffer", getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0 && value == 20000);
    /* getsockopt writes the length back, so it is set again before each call. */
    length = sizeof value;
    CHECK("send buffer", getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0 && value == 12000);
    close(fd);
    CHECK_INT("tcp_rmem back", raw_set(setting_named("tcp_rmem"), rmem), 0);
    CHECK_INT("tcp_wmem back", raw_set(setting_named("tcp_wmem"), wmem), 0);
}

/* Times written in seconds reach the engine in ticks: the per-socket reads fall back on them. */
static void times_and_counts(void) {
    /* Each value differs from the boot value in the table (30 against 60 for tcp_fin_timeout, for
       example), so a write that had no effect cannot pass. */
    static const struct {
        const char* name;
        int option, value;
    } cases[] = {
        {"tcp_fin_timeout", TCP_LINGER2, 30},   {"tcp_keepalive_time", TCP_KEEPIDLE, 600},
        {"tcp_keepalive_intvl", TCP_KEEPINTVL, 20}, {"tcp_keepalive_probes", TCP_KEEPCNT, 4},
        {"tcp_syn_retries", TCP_SYNCNT, 2},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct setting* s = setting_named(cases[i].name);
        int saved, value = 0;
        /* A single int is enough room, since the settings named in the cases all have a count of
           1. */
        CHECK_INT(s->name, proc_get(s->name, &saved, 1), 1);
        /* Alternate the writers: even cases through /proc, odd ones through the call. */
        if (i % 2) {
            CHECK_INT(s->name, raw_set(s, &cases[i].value), 0);
        } else {
            char text[16];
            snprintf(text, sizeof text, "%d\n", cases[i].value);
            setting_set(s->name, text);
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        socklen_t length = sizeof value;
        CHECK(s->name, getsockopt(fd, SOL_TCP, cases[i].option, &value, &length) == 0);
        /* The socket has no value of its own, so the option reports the system's setting. It comes
           back in seconds: 30 written must read as 30, which a missing conversion to or from ticks
           would break. */
        CHECK_INT(s->name, value, cases[i].value);
        close(fd);
        CHECK_INT(s->name, raw_set(s, &saved), 0);
    }
}

/* Bytes sent one way over "lo" with both ends non-blocking, the reader draining as the writer
   fills: how many arrived. */
static long exchanged(uint16_t port, long total) {
    int l = listener(port);
    int c = connect_lo(port);
    int s = l >= 0 ? accept(l, NULL, NULL) : -1;
    long sent = 0, got = 0;
    if (c >= 0 && s >= 0) {
        /* One thread both sends and receives. A blocking send on a full buffer would wait for a
           reader that could never run. */
        fcntl(c, F_SETFL, O_NONBLOCK);
        fcntl(s, F_SETFL, O_NONBLOCK);
        char buf[4096];
        memset(buf, 'x', sizeof buf);
        /* The idle count covers rounds in a row in which no byte moved. After 2,000 of them, at
           least 2 seconds of pauses, the loop gives up, and a stalled connection shows as a result
           below total instead of a hang. */
        for (int idle = 0; got < total && idle < 2000;) {
            /* The last send is cut to what remains, so exactly total bytes are offered; after that
               n is -1 and the loop only drains. Receiving into the same buffer does no harm, as
               its bytes are all 'x' and only their number is checked. */
            ssize_t n = sent < total ? send(c, buf, sizeof buf < (size_t)(total - sent) ? sizeof buf : (size_t)(total - sent), 0) : -1;
            if (n > 0) sent += n;
            ssize_t r = recv(s, buf, sizeof buf, 0);
            if (r > 0) got += r;
            if (n <= 0 && r <= 0) {
                ++idle;
                struct timespec pause = {0, 1000000};
                nanosleep(&pause, 0);
            } else {
                idle = 0;
            }
        }
    }
    if (c >= 0) close(c);
    if (s >= 0) close(s);
    if (l >= 0) close(l);
    return got;
}

/* Values a writer cannot store as the engine holds them are refused and change nothing; the
   extreme ones it takes still leave connections working. */
static void extremes(void) {
    /* Counts a connection holds in a byte. */
    static const char* const bytes[] = {"tcp_reordering", "tcp_syn_retries", "tcp_synack_retries",
                                        "tcp_retries1", "tcp_retries2", "tcp_orphan_retries",
                                        "tcp_keepalive_probes"};
    int saved, now;
    for (unsigned i = 0; i < sizeof bytes / sizeof bytes[0]; ++i) {
        const struct setting* b = setting_named(bytes[i]);
        CHECK_INT(b->name, proc_get(b->name, &saved, 1), 1);
        /* Cut to a byte, 300 would become 44, 256 would become 0 and -1 would become 255, so a
           writer that truncated would store a plausible wrong count. */
        CHECK_INT(b->name, proc_set(b->name, "300\n"), EINVAL);
        int big = 256, negative = -1, top = 255;
        CHECK_INT(b->name, raw_set(b, &big), EINVAL);
        CHECK_INT(b->name, raw_set(b, &negative), EINVAL);
        CHECK_INT(b->name, proc_get(b->name, &now, 1), 1);
        /* One look after three refusals is enough: whichever of them had stored something would
           show here. */
        CHECK_INT(b->name, now, saved);
        /* The largest count that fits a byte, so the limit lies exactly between 255 and 256. */
        CHECK_INT(b->name, raw_set(b, &top), 0);
        CHECK_INT(b->name, proc_get(b->name, &now, 1), 1);
        CHECK_INT(b->name, now, 255);
        CHECK_INT(b->name, raw_set(b, &saved), 0);
    }
    const struct setting* s = setting_named("tcp_reordering");
    CHECK_INT("reordering read", proc_get(s->name, &saved, 1), 1);
    CHECK_INT("reordering 255", proc_set(s->name, "255\n"), 0);
    struct tcp_conn_info info;
    /* The extreme value must also work in use: a fresh connection has to be set up with it and
       report it. */
    CHECK_INT("reordering 255 taken", negotiated(7103, &info), 0);
    CHECK_INT("reordering 255 taken", info.tcpi_reordering, 255);
    CHECK_INT("reordering back", raw_set(s, &saved), 0);

    /* Seconds whose ticks do not fit an int. */
    static const char* const times[] = {"tcp_keepalive_time", "tcp_keepalive_intvl", "tcp_fin_timeout"};
    for (unsigned i = 0; i < sizeof times / sizeof times[0]; ++i) {
        const struct setting* t = setting_named(times[i]);
        CHECK_INT(t->name, proc_get(t->name, &saved, 1), 1);
        /* The limits here fit 100 ticks a second. 42949673 seconds would then be 4294967300 ticks,
           which wraps to 4 in 32 bits, and -21474837 would wrap to a positive count, so a test of
           the product alone would miss both. */
        CHECK_INT(t->name, proc_set(t->name, "42949673\n"), EINVAL);
        CHECK_INT(t->name, proc_set(t->name, "-21474837\n"), EINVAL);
        /* The first value too large: 2147483700 ticks against an int's 2147483647. The 21474836
           accepted below gives 2147483600, which still fits. */
        int huge = 21474837;
        CHECK_INT(t->name, raw_set(t, &huge), EINVAL);
        CHECK_INT(t->name, proc_get(t->name, &now, 1), 1);
        CHECK_INT(t->name, now, saved);
        CHECK_INT(t->name, proc_set(t->name, "21474836\n"), 0);
        CHECK_INT(t->name, proc_get(t->name, &now, 1), 1);
        CHECK_INT(t->name, now, 21474836);
        CHECK_INT(t->name, raw_set(t, &saved), 0);
    }
    /* A negative time would be taken as a huge unsigned tick count by the timers. */
    for (unsigned i = 0; i < sizeof times / sizeof times[0]; ++i) {
        const struct setting* t = setting_named(times[i]);
        int negative = -1, one = 1;
        CHECK_INT(t->name, proc_get(t->name, &saved, 1), 1);
        CHECK_INT(t->name, proc_set(t->name, "-1\n"), EINVAL);
        CHECK_INT(t->name, raw_set(t, &negative), EINVAL);
        CHECK_INT(t->name, proc_get(t->name, &now, 1), 1);
        CHECK_INT(t->name, now, saved);
        /* One second is taken, so the refusal above is of the sign and not of small values. */
        CHECK_INT(t->name, raw_set(t, &one), 0);
        CHECK_INT(t->name, proc_get(t->name, &now, 1), 1);
        CHECK_INT(t->name, now, 1);
        CHECK_INT(t->name, raw_set(t, &saved), 0);
    }
    {
        /* A socket's keepalive idle time still follows the setting that stood. */
        int fd = socket(AF_INET, SOCK_STREAM, 0), idle = 0, standing = 0;
        socklen_t n = sizeof idle;
        CHECK_INT("keepalive time", proc_get("tcp_keepalive_time", &standing, 1), 1);
        /* The standing value was read before this write, so the option read next shows whether the
           refused value reached the sockets. */
        CHECK_INT("refused keepalive time", proc_set("tcp_keepalive_time", "-7200\n"), EINVAL);
        CHECK("keepalive idle default", getsockopt(fd, SOL_TCP, TCP_KEEPIDLE, &idle, &n) == 0);
        CHECK_INT("keepalive idle default", idle, standing);
        /* And its FIN-WAIT-2 time the FIN timeout that stood. */
        int linger2 = 0;
        n = sizeof linger2;
        CHECK_INT("fin timeout", proc_get("tcp_fin_timeout", &standing, 1), 1);
        CHECK_INT("refused fin timeout", proc_set("tcp_fin_timeout", "-60\n"), EINVAL);
        CHECK("FIN-WAIT-2 default", getsockopt(fd, SOL_TCP, TCP_LINGER2, &linger2, &n) == 0);
        CHECK_INT("FIN-WAIT-2 default", linger2, standing);
        close(fd);
    }

    /* Buffer sizes below what the socket options allow: a default receive buffer of 1 byte
       left connect waiting, a ceiling of 0 or less left connections carrying nothing. */
    static const struct {
        /* A row holds two different bad triples for one entry, the text for /proc and the ints for
           the call, so each writer is tried with its own. */
        const char *name, *text;
        int raw[3];
    } small[] = {
        {"tcp_rmem", "4096 1 174760\n", {4096, 255, 174760}},
        {"tcp_rmem", "4096 0 174760\n", {4096, 87380, -1}},
        {"tcp_rmem", "-1 87380 174760\n", {4096, 87380, 255}},
        {"tcp_wmem", "4096 16384 0\n", {4096, 16384, -5}},
        {"tcp_wmem", "4096 -1 131072\n", {4096, 2047, 131072}},
        {"tcp_wmem", "-1 16384 131072\n", {-1, 16384, 131072}},
    };
    for (unsigned i = 0; i < sizeof small / sizeof small[0]; ++i) {
        const struct setting* m = setting_named(small[i].name);
        int before[3], after[3];
        CHECK_INT(m->name, proc_get(m->name, before, 3), 3);
        CHECK_INT(small[i].text, proc_set(m->name, small[i].text), EINVAL);
        CHECK_INT(small[i].text, raw_set(m, small[i].raw), EINVAL);
        CHECK_INT(m->name, proc_get(m->name, after, 3), 3);
        /* The whole triple is compared, as one bad value must keep the two good ones beside it
           from being stored as well. */
        CHECK(small[i].text, !memcmp(before, after, sizeof before));
    }
    {
        int rmem[3], wmem[3];
        CHECK_INT("tcp_rmem", proc_get("tcp_rmem", rmem, 3), 3);
        CHECK_INT("tcp_wmem", proc_get("tcp_wmem", wmem, 3), 3);
        /* The least that is accepted: 256 here and 2048 for sending, one above the 255 and 2047
           refused in the table. The first value may be 0, though not negative. */
        CHECK_INT("smallest receive sizes", proc_set("tcp_rmem", "0 256 256\n"), 0);
        CHECK_INT("smallest send sizes", proc_set("tcp_wmem", "0 2048 2048\n"), 0);
        /* Being accepted is not enough: 100,000 bytes must still get through buffers this small,
           many times over. */
        CHECK_INT("smallest sizes carry data", exchanged(7106, 100000), 100000);
        CHECK_INT("tcp_rmem back", raw_set(setting_named("tcp_rmem"), rmem), 0);
        CHECK_INT("tcp_wmem back", raw_set(setting_named("tcp_wmem"), wmem), 0);
    }

    /* The steepest window scale with the largest receive ceiling. */
    int rmem[3], scale;
    CHECK_INT("tcp_rmem", proc_get("tcp_rmem", rmem, 3), 3);
    CHECK_INT("tcp_adv_win_scale", proc_get("tcp_adv_win_scale", &scale, 1), 1);
    char text[64];
    /* The largest int as the ceiling, with the lower two values kept. */
    snprintf(text, sizeof text, "%d %d %d\n", rmem[0], rmem[1], 0x7fffffff);
    setting_set("tcp_rmem", text);
    setting_set("tcp_adv_win_scale", "-31\n");
    /* Under the steepest scale only the setting up of a connection is checked. Data is sent after
       the scale is set to 1, with the ceiling still at its top. */
    CHECK_INT("steep scale, top ceiling", negotiated(7104, &info), 0);
    setting_set("tcp_adv_win_scale", "1\n");
    CHECK_INT("top ceiling carries data", exchanged(7105, 200000), 200000);
    CHECK_INT("tcp_adv_win_scale back", raw_set(setting_named("tcp_adv_win_scale"), &scale), 0);
    CHECK_INT("tcp_rmem back", raw_set(setting_named("tcp_rmem"), rmem), 0);
}

int main(void) {
    /* Comes first because the connections in these tests all run over 127.0.0.1. */
    CHECK("lo with 127.0.0.1", inet_lo_setup() >= 0);
    /* Runs before the other tests because it compares the entries with their boot values. The
       tests share the system's settings, so each must put back what it changes. */
    every_entry();
    local_port_range();
    engine_takes_them();
    times_and_counts();
    extremes();
    return tt_done();
}
