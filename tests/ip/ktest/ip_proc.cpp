// The IPv4 statistics files: their exact headers, one value per name, and reads past the end.
#include "ip_fixture.h"
#include <tavek/ktest.h>
#include <tavek/slab.h>
#include <tavek/inetdevice.h>

using namespace ip_fixture;

namespace {

// Words of the line after the one that starts with the title, or -1 when the shapes differ.
int values_after(const char* text, const char* title) {
    // Counts spaces, one before each word, so "Udp: a b" above "Udp: 1 2" returns 2.
    const char* p = text;
    size_t n = strlen(title);
    while (*p) {
        // The space after the title has to match too, so a longer word that merely begins with it
        // is passed over.
        if (!strncmp(p, title, n) && p[n] == ' ') {
            int names = 0;
            const char* q = p + n;
            for (; *q && *q != '\n'; ++q)
                if (*q == ' ') ++names;
            // The values must be on the very next line and carry the same title.
            if (*q != '\n' || strncmp(q + 1, title, n)) return -1;
            int values = 0;
            for (q += 1 + n; *q && *q != '\n'; ++q) {
                if (*q == ' ') {
                    // One space, then digits.
                    if (q[1] < '0' || q[1] > '9') return -1;
                    ++values;
                }
            }
            return values == names ? values : -1;
        }
        while (*p && *p != '\n') ++p;
        if (*p) ++p;
    }
    return -1;
}

}  // namespace

KTEST(ip, snmp_shows_one_value_per_name) {
    char* page = static_cast<char*>(kmalloc(4096, gfp_kernel));
    char* start;
    int forwarding = inet_devconf_all.forwarding;
    // The setting is global, so it is saved and put back below. With forwarding off, the first Ip
    // value must be 2, followed by the default TTL of 64.
    inet_devconf_all.forwarding = 0;
    int n = snmp_proc_read(page, &start, 0, 4096);
    KT_EXPECT(n > 0 && start == page);
    // The returned text is ended by hand before the string functions run over it.
    page[n] = 0;
    KT_EXPECT_EQ(values_after(page, "Ip:"), 19);
    KT_EXPECT_EQ(values_after(page, "Icmp:"), 26);
    KT_EXPECT_EQ(values_after(page, "Tcp:"), 14);
    KT_EXPECT_EQ(values_after(page, "Udp:"), 4);
    // The first line holds the names, so the values begin just after its newline.
    const char* second = strchr(page, '\n') + 1;
    KT_EXPECT_EQ(strncmp(second, "Ip: 2 64 ", 9), 0);
    KT_EXPECT_EQ(page[n - 1], '\n');
    // A window inside the text, and one past its end.
    KT_EXPECT_EQ(snmp_proc_read(page, &start, 10, 5), 5);
    // A read at an offset returns its bytes through start, which points into the page rather than
    // at its beginning.
    KT_EXPECT(start == page + 10);
    // At offset n or beyond it the answer is 0, which a reader takes as end of file.
    KT_EXPECT_EQ(snmp_proc_read(page, &start, n, 4096), 0);
    KT_EXPECT_EQ(snmp_proc_read(page, &start, n + 100, 4096), 0);
    inet_devconf_all.forwarding = forwarding;

    n = netstat_proc_read(page, &start, 0, 4096);
    page[n] = 0;
    KT_EXPECT_EQ(values_after(page, "TcpExt:"), 65);
    kfree(page);
}

KTEST(ip, sockstat_shows_fragment_memory) {
    char* page = static_cast<char*>(kmalloc(4096, gfp_kernel));
    char* start;
    int n = sockstat_proc_read(page, &start, 0, 4096);
    KT_EXPECT(n > 0);
    page[n] = 0;
    KT_EXPECT_EQ(strncmp(page, "sockets: used ", 14), 0);
    char want[64];
    // Built from the live counters, so the test holds whatever fragment queues earlier tests left
    // behind.
    snprintf(want, sizeof(want), "FRAG: inuse %d memory %d\n", ip_frag_nqueues, ip_frag_mem);
    KT_EXPECT(strstr(page, want) != nullptr);
    // The leading newline ties each name to the start of a line.
    KT_EXPECT(strstr(page, "\nTCP: inuse ") && strstr(page, "\nUDP: inuse ") &&
              strstr(page, "\nRAW: inuse "));
    kfree(page);
}
