// The inet peer store: references and the idle list, the threshold, the boot threshold by
// memory size, and a long random run against a plain reference.
#include <tavek/inetpeer.h>
#include <tavek/ktest.h>
#include <tavek/timer.h>
#include <tavek/random.h>
#include <tavek/mm.h>

namespace {

// Boots the store once, stops its timer (the cases age it themselves) and empties it.
void ready() {
    if (!inet_peer_timer.function) inet_peer_boot_init();
    del_timer(&inet_peer_timer);
    while (inet_peer_cleanup_once(0) == 0) {
    }
}

int height(const inet_peer* p) { return p == &inet_peer_empty ? 0 : p->height; }

// Checks order, stored heights and the balance of every subtree; returns the record count.
int check_tree(ktest_context* kt, const inet_peer* p, u32 lo, u32 hi, bool& ok) {
    if (p == &inet_peer_empty) return 0;
    if (p->addr < lo || p->addr > hi) ok = false;
    int lh = height(p->left), rh = height(p->right);
    if (lh - rh > 1 || rh - lh > 1) ok = false;
    if (p->height != (lh > rh ? lh : rh) + 1) ok = false;
    int n = 1;
    if (p->left != &inet_peer_empty) n += check_tree(kt, p->left, lo, p->addr - 1, ok);
    if (p->right != &inet_peer_empty) n += check_tree(kt, p->right, p->addr + 1, hi, ok);
    return n;
}

}  // namespace

KTEST(peer, two_lookups_share_a_record_and_idle_once) {
    ready();
    inet_peer* a = inet_peer_find(0xc0000201, 1);
    inet_peer* b = inet_peer_find(0xc0000201, 1);
    KT_EXPECT(a && a == b);
    KT_EXPECT_EQ(a->refs, 2);
    KT_EXPECT_EQ(inet_peer_total, 1);
    KT_EXPECT_EQ(a->ip_id_next, ip_id_hash(0xc0000201) & 0xffff);
    inet_peer_release(a);
    KT_EXPECT(inet_peer_idle_head == nullptr);
    inet_peer_release(b);
    KT_EXPECT(inet_peer_idle_head == a && a->idle_next == nullptr);
    KT_EXPECT(inet_peer_idle_tail == &a->idle_next);
    KT_EXPECT_EQ(a->release_time, u32(jiffies));

    // Found again while idle: off the list, counter kept.
    a->ip_id_next = 4242;
    KT_EXPECT(inet_peer_find(0xc0000201, 0) == a);
    KT_EXPECT(inet_peer_idle_head == nullptr && a->idle_pprev == nullptr);
    KT_EXPECT_EQ(a->ip_id_next, 4242);
    KT_EXPECT(inet_peer_find(0xc0000202, 0) == nullptr);
    inet_peer_release(a);
    ready();
    KT_EXPECT_EQ(inet_peer_total, 0);
}

KTEST(peer, threshold_throws_out_the_oldest_idle_record) {
    ready();
    int saved = inet_peer_conf.threshold;
    inet_peer_conf.threshold = 2;
    inet_peer* a = inet_peer_find(0x0a000001, 1);
    inet_peer* b = inet_peer_find(0x0a000002, 1);
    KT_EXPECT_EQ(inet_peer_total, 2);  // reaching it finds nothing idle to remove
    inet_peer_release(b);
    inet_peer_release(a);  // b is now the oldest idle record
    inet_peer* c = inet_peer_find(0x0a000003, 1);
    KT_EXPECT_EQ(inet_peer_total, 2);
    KT_EXPECT(inet_peer_find(0x0a000002, 0) == nullptr);
    inet_peer* a2 = inet_peer_find(0x0a000001, 0);
    KT_EXPECT(a2 == a);
    // All in use: a fourth creation removes nothing.
    inet_peer* d = inet_peer_find(0x0a000004, 1);
    KT_EXPECT_EQ(inet_peer_total, 3);
    inet_peer_release(a2);
    inet_peer_release(c);
    inet_peer_release(d);
    inet_peer_conf.threshold = saved;
    ready();
}

KTEST(peer, idle_records_age_out_by_ttl) {
    ready();
    inet_peer* a = inet_peer_find(0x0a000009, 1);
    inet_peer_release(a);
    a->release_time = u32(jiffies - 50);
    KT_EXPECT_EQ(inet_peer_cleanup_once(100), -1);  // still fresh
    KT_EXPECT_EQ(inet_peer_cleanup_once(50), 0);
    KT_EXPECT_EQ(inet_peer_total, 0);
    KT_EXPECT(inet_peer_idle_head == nullptr);
    // The timer's figures: an empty store waits longest and keeps records longest.
    KT_EXPECT_EQ(inet_peer_current_ttl(), (unsigned long)inet_peer_conf.maxttl);
    KT_EXPECT_EQ(inet_peer_current_period(), (unsigned long)inet_peer_conf.gc_maxtime);
    // Past the threshold the period stays at the shortest instead of wrapping.
    int saved = inet_peer_conf.threshold;
    inet_peer* p[3];
    for (u32 i = 0; i < 3; ++i) p[i] = inet_peer_find(0x0a000100 + i, 1);
    inet_peer_conf.threshold = 1;
    KT_EXPECT_EQ(inet_peer_current_period(), (unsigned long)inet_peer_conf.gc_mintime);
    KT_EXPECT_EQ(inet_peer_current_ttl(), (unsigned long)inet_peer_conf.minttl);
    inet_peer_conf.threshold = saved;
    for (auto* q : p) inet_peer_release(q);
    ready();
}

KTEST(peer, boot_threshold_follows_memory) {
    struct { u32 megabytes; int threshold; } cases[] = {
        {4, 4104}, {8, 4104}, {16, 16416}, {32, 32832}, {64, 65664}, {256, 65664},
    };
    for (auto& c : cases) KT_EXPECT_EQ(inet_peer_threshold_for(c.megabytes * 256), c.threshold);
    // And the store booted on this machine took its own memory's figure.
    ready();
    KT_EXPECT_EQ(inet_peer_conf.threshold, inet_peer_threshold_for(num_physpages));
}

KTEST(peer, ascending_inserts_stay_balanced) {
    ready();
    inet_peer* held[200];
    bool ok = true;
    for (u32 i = 0; i < 200; ++i) {
        held[i] = inet_peer_find(0xc6336400 + i, 1);
        check_tree(kt, inet_peer_root, 0, 0xffffffff, ok);
    }
    KT_EXPECT(ok);
    KT_EXPECT(height(inet_peer_root) <= 9);  // 1.44 log2(201)
    for (auto* p : held) inet_peer_release(p);
    ready();
    KT_EXPECT(inet_peer_root == &inet_peer_empty);
}

// Random finds and releases against a sorted table of (address, references), with the tree,
// the idle order and the count checked after every step.
KTEST(peer, random_run_matches_a_plain_reference) {
    ready();
    constexpr int keys = 96;
    struct slot { inet_peer* p; int refs; u32 released_order; };
    static slot ref[keys];
    for (auto& s : ref) s = {nullptr, 0, 0};
    u32 seed = 12345, order = 0;
    auto next = [&] { seed = seed * 1103515245 + 12345; return seed >> 8; };
    bool tree_ok = true, idle_ok = true, count_ok = true, refs_ok = true;
    for (int step = 0; step < 100000; ++step) {
        u32 r = next();
        int k = int(r % keys);
        u32 addr = 0x0a000000 + u32(k) * 0x01010101u;  // spread over the whole range
        if ((r >> 12) % 3 != 0 || ref[k].refs == 0) {
            inet_peer* p = inet_peer_find(addr, (r >> 16) & 7 ? 1 : 0);
            if (!p) {
                if (ref[k].p) refs_ok = false;
                continue;
            }
            if (ref[k].p && ref[k].p != p) refs_ok = false;
            ref[k].p = p;
            ++ref[k].refs;
        } else {
            inet_peer_release(ref[k].p);
            if (--ref[k].refs == 0) ref[k].released_order = ++order;
        }
        // Now and then let the cleanup take an idle record, as the timer would.
        if ((r & 0xf) == 0) {
            inet_peer* oldest = inet_peer_idle_head;
            if (inet_peer_cleanup_once(0) == 0)
                for (auto& s : ref)
                    if (s.p == oldest) s.p = nullptr;
        }
        bool ok = true;
        int n = check_tree(kt, inet_peer_root, 0, 0xffffffff, ok);
        if (!ok) tree_ok = false;
        int live = 0;
        for (auto& s : ref) {
            if (s.p) ++live;
            if (s.p && s.p->refs != s.refs) refs_ok = false;
        }
        if (n != live || n != inet_peer_total) count_ok = false;
        u32 last = 0;
        for (inet_peer* p = inet_peer_idle_head; p; p = p->idle_next) {
            slot* s = nullptr;
            for (auto& t : ref)
                if (t.p == p) s = &t;
            if (!s || s->refs != 0 || s->released_order <= last) idle_ok = false;
            if (s) last = s->released_order;
        }
        if (inet_peer_empty.height != 0) tree_ok = false;
        if (!(tree_ok && idle_ok && count_ok && refs_ok)) break;
    }
    KT_EXPECT(tree_ok);
    KT_EXPECT(idle_ok);
    KT_EXPECT(count_ok);
    KT_EXPECT(refs_ok);
    for (auto& s : ref)
        while (s.refs-- > 0) inet_peer_release(s.p);
    ready();
    KT_EXPECT_EQ(inet_peer_total, 0);
}
