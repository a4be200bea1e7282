// Builds the main table from a route list handed over as the RAM disk and prints the answer
// for every address asked, so that the host can compare it with its own routing table.
// The list is text, one request a line:
//   add u|l|b|r|p DEST LEN GATEWAY METRIC [TOS]    (unicast, local, blackhole, unreachable, prohibit)
//   get ADDR [TOS]
// and each answer is printed as "fib: ADDR unicast GATEWAY", "fib: ADDR local" or
// "fib: ADDR error N" (N the positive error number; 101 when no route matches).
#include "fib_fixture.h"
#include <asm/setup.h>
#include <tavek/kernel.h>

using namespace fib_fixture;

KTEST_OWN_BOOT(fib_oracle);

namespace {

struct cursor {
    const char* p;
    const char* end;
    void skip_blanks() {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
    }
    bool word(const char* w) {
        skip_blanks();
        unsigned n = unsigned(strlen(w));
        if (unsigned(end - p) < n || memcmp(p, w, n) != 0) return false;
        p += n;
        return true;
    }
    bool number(u32* v) {
        skip_blanks();
        if (p >= end || *p < '0' || *p > '9') return false;
        u32 x = 0;
        while (p < end && *p >= '0' && *p <= '9') x = x * 10 + u32(*p++ - '0');
        *v = x;
        return true;
    }
    bool address(u32* a) {
        u32 x = 0;
        for (int i = 0; i < 4; ++i) {
            u32 part;
            if (!number(&part) || part > 255) return false;
            if (i < 3) {
                if (p >= end || *p != '.') return false;
                ++p;
            }
            x = x << 8 | part;
        }
        *a = x;
        return true;
    }
    bool letter(char* c) {
        skip_blanks();
        if (p >= end) return false;
        *c = *p++;
        return true;
    }
    void next_line() {
        while (p < end && *p != '\n') ++p;
        if (p < end) ++p;
    }
};

void print_addr(char* out, u32 a) { sprintf(out, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

int type_of(char c) {
    switch (c) {
    case 'u': return RTN_UNICAST;
    case 'l': return RTN_LOCAL;
    case 'b': return RTN_BLACKHOLE;
    case 'r': return RTN_UNREACHABLE;
    case 'p': return RTN_PROHIBIT;
    }
    return -1;
}

}  // namespace

KTEST(fib_oracle, answers_for_the_route_list) {
    reset();
    KT_EXPECT(initrd_image_start && initrd_image_end > initrd_image_start);
    if (!initrd_image_start) return;
    cursor c{reinterpret_cast<const char*>(initrd_image_start), reinterpret_cast<const char*>(initrd_image_end)};
    int added = 0, asked = 0, line = 0;
    while (c.p < c.end && *c.p) {
        ++line;
        char kind, a[24], g[16];
        u32 dst, len, gw, metric;
        if (c.word("add")) {
            bool ok = c.letter(&kind) && c.address(&dst) && c.number(&len) && c.address(&gw) && c.number(&metric);
            int type = ok ? type_of(kind) : -1;
            KT_EXPECT(type > 0);
            u32 tos = 0;
            c.number(&tos);
            if (type > 0) {
                request req(type, dst, int(len));
                req.r.tos = u8(tos);
                if (gw) req.via(gw);
                else if (type == RTN_LOCAL) req.dev();
                if (metric) req.metric(metric);
                int err = req.insert();
                if (err) ktest_fail(kt, __FILE__, __LINE__, "a listed route is refused", err, line);
                else ++added;
            }
        } else if (c.word("get")) {
            bool ok = c.address(&dst);
            KT_EXPECT(ok);
            u32 tos = 0;
            c.number(&tos);
            route_key key{};
            key.dest = dst;
            key.tos = u8(tos);
            fib_result res{};
            // The tables' own answers, local first: a reject route's error is kept.
            int err = fib_table_local->lookup(fib_table_local, &key, &res);
            if (err > 0) err = fib_table_main->lookup(fib_table_main, &key, &res);
            print_addr(a, dst);
            if (tos) sprintf(a + strlen(a), "/%u", tos);
            if (err == 0) {
                print_addr(g, res.fi->nh.gw);
                if (res.type == RTN_LOCAL) printk("fib: %s local\n", a);
                else printk("fib: %s unicast %s\n", a, g);
                fib_res_put(&res);
            } else {
                printk("fib: %s error %d\n", a, err > 0 ? ENETUNREACH : -err);
            }
            ++asked;
        }
        c.next_line();
    }
    printk("fib: %d routes, %d answers\n", added, asked);
    KT_EXPECT(added > 0 && asked > 0);
    reset();
}
