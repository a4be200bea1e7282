/* Route lookups and the route cache over "lo": the routeq tool's output gets (with source,
   output interface and TOS) and input gets (naming an interface), its errors, the cache
   filled by UDP traffic as /proc/net/rt_cache and a cache dump show it, reads of that file
   in uneven steps, rt_cache_stat's one line, and a flush that empties the cache. */
#include "inet_guest.h"
#include <sys/wait.h>
#include <tavektest.h>
#include "tool_run.h"

#define OUT "/tmp/routeq.out"
#define HERE IP4(192, 0, 2, 1)

static char text[8192];

static int routeq(const char* line) { return tool_run("/bin/routeq", line, OUT, text, sizeof text); }

static int has(const char* what) { return strstr(text, what) != 0; }

static void gets(void) {
    CHECK_INT("get 127.0.0.1", routeq("get 127.0.0.1"), 0);
    CHECK("a local route through lo from 127.0.0.1",
          has("route 127.0.0.1 from 127.0.0.1 dev lo") || (has("route 127.0.0.1") && has("dev lo")));
    CHECK("of type local, cloned, with the local flag", has("type 2 ") && has(" local") && has(" cloned"));
    CHECK("and its eight cache words", has("cache refs ") && has(" tsage "));

    CHECK_INT("get with a source and TOS", routeq("get 192.0.2.1 from 192.0.2.1 tos 0x10"), 0);
    CHECK("carries the TOS", has("tos 0x10"));
    CHECK("and the source", has("from 192.0.2.1"));
    CHECK_INT("get naming the output interface", routeq("get 127.0.0.2 oif lo"), 0);
    CHECK("leaves by it", has("dev lo"));
    CHECK_INT("get with notify", routeq("get 127.0.0.1 notify"), 0);
    CHECK("asks for notification", has(" notify") && has("flags 0x"));

    /* Input routes: a datagram arriving on lo for 192.0.2.1 from a routable-by-nothing source. */
    CHECK_INT("an input get", routeq("get 192.0.2.1 from 198.51.100.2 iif lo"), 0);
    CHECK("is a local input route", has("iif lo") && has("type 2 ") && has(" local"));
    CHECK_INT("an input get from a loopback source is refused", routeq("get 192.0.2.1 from 127.0.0.1 iif lo"), 1);
    CHECK("as a martian", has("martian"));

    CHECK_INT("a destination with no route", routeq("get 198.51.100.9"), 1);
    CHECK("is unreachable", has("network is unreachable"));
    CHECK_INT("an unknown interface", routeq("get 127.0.0.1 oif nosuch0"), 2);
    CHECK("is named so", has("no such interface"));
    CHECK_INT("a TOS past 255", routeq("get 127.0.0.1 tos 256"), 2);
}

static int rows_whole(const char* t, int n) {
    if (n < 128 || n % 128) return 0;
    for (int i = 0; i < n; i += 128)
        if (t[i + 127] != '\n') return 0;
    return 1;
}

static void cache_files(void) {
    CHECK_INT("a flush at once", routeq("flush 0"), 0);
    int n = proc_read_file("/proc/net/rt_cache", text, sizeof text);
    CHECK_INT("after it only the header", n, 128);
    CHECK("which names the columns", !strncmp(text, "Iface\tDestination\tGateway \tFlags", 32));

    /* Traffic over lo makes output routes to 127.0.0.1 and 192.0.2.1. */
    int r = udp_bound(0, 0, 0), s = udp_bound(0, 0, 0);
    uint32_t dests[] = {INADDR_LOOPBACK, HERE};
    char b[8];
    for (int i = 0; i < 2; ++i) {
        struct sockaddr_in to = inet_sa(dests[i], local_port(r));
        sendto(s, "r", 1, 0, (struct sockaddr*)&to, sizeof to);
        udp_recv(r, b, sizeof b, 0);
    }
    close(r);
    close(s);

    static char whole[8192], steps[8192];
    n = proc_read_file("/proc/net/rt_cache", whole, sizeof whole);
    CHECK("whole 128-byte rows", rows_whole(whole, n));
    /* An on-link route's gateway is its destination. */
    CHECK("a local row for 127.0.0.1 on lo", strstr(whole, "lo\t7F000001\t7F000001\t80000000\t") != 0);
    CHECK("and for 192.0.2.1", strstr(whole, "lo\tC0000201\tC0000201\t80000000\t") != 0);
    int header_rows = 0;
    for (int i = 0; i < n; i += 128) header_rows += !strncmp(whole + i, "Iface", 5);
    CHECK_INT("the header only at offset 0", header_rows, 1);
    const int chunks[] = {1, 127, 128, 129, 4096};
    for (unsigned i = 0; i < sizeof chunks / sizeof *chunks; ++i) {
        int m = proc_read_chunked("/proc/net/rt_cache", steps, sizeof steps, chunks[i]);
        CHECK_INT("a read in steps gives the same length", m, n);
        CHECK("and the same rows", m == n && !memcmp(whole, steps, (size_t)n));
    }

    CHECK_INT("the cache dump", routeq("cache"), 0);
    CHECK("lists the cached route to 127.0.0.1", has("route 127.0.0.1") && has(" cloned"));

    char stat[512];
    n = proc_read_file("/proc/net/rt_cache_stat", stat, sizeof stat);
    /* Fifteen 8-digit words, 14 gaps of which two are double, a space before the newline. */
    CHECK_INT("rt_cache_stat is one line of 15 words", n, 15 * 8 + 16 + 1 + 1);
    CHECK("with its two double spaces", stat[8] == ' ' && stat[9] == ' ' && stat[n - 2] == ' ' && stat[n - 1] == '\n');
    /* The tenth word, past the second double space. */
    CHECK("and counts the output routes made", strtol(stat + 83, 0, 16) > 0);

    CHECK_INT("flush", routeq("flush 0"), 0);
    CHECK_INT("empties the cache again", proc_read_file("/proc/net/rt_cache", whole, sizeof whole), 128);
    CHECK_INT("a bad delay", routeq("flush soon"), 2);
}

int main(void) {
    CHECK("lo up with 127.0.0.1", inet_lo_setup() > 0);
    CHECK_INT("and 192.0.2.1 on lo:1", inet_lo_alias("lo:1", HERE), 0);
    gets();
    cache_files();
    return tt_done();
}
