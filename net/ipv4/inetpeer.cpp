// The inet peer store: an AVL tree of records by address with an idle list of the records
// nobody references, aged out by a timer that works harder as the store grows.
#include <tavek/inetpeer.h>
#include <tavek/interrupt.h>
#include <tavek/random.h>
#include <tavek/netdevice.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>

extern "C" {

constinit inet_peer_tunables inet_peer_conf = {
    .threshold = 65536 + 128,
    .minttl = 120 * 100,
    .maxttl = 600 * 100,
    .gc_mintime = 10 * 100,
    .gc_maxtime = 120 * 100,
};

constinit inet_peer inet_peer_empty = {&inet_peer_empty, &inet_peer_empty, nullptr, nullptr,
                                       0, 0, 0, 0, 0, 0, 0};
constinit inet_peer* inet_peer_root = &inet_peer_empty;
constinit int inet_peer_total = 0;
constinit inet_peer* inet_peer_idle_head = nullptr;
constinit inet_peer** inet_peer_idle_tail = &inet_peer_idle_head;
constinit kernel_timer inet_peer_timer = {{nullptr, nullptr}, 0, 0, nullptr};
static kmem_cache* peer_cache;

}  // extern "C"

namespace {

inet_peer* const empty = &inet_peer_empty;

struct link_stack {
    inet_peer** links[INET_PEER_MAXDEPTH];
    int depth = 0;
};

// Walks from the root, recording every link followed; returns the record or the empty node.
inet_peer* lookup(u32 addr, link_stack& st) {
    inet_peer** link = &inet_peer_root;
    st.depth = 0;
    for (;;) {
        inet_peer* p = *link;
        if (p == empty) return empty;
        st.links[st.depth++] = link;
        if (p->addr == addr) return p;
        link = addr < p->addr ? &p->left : &p->right;
        // The balance bounds the depth far below the stack; a full stack means a broken tree.
        if (st.depth == INET_PEER_MAXDEPTH) BUG();
    }
}

u16 max_u16(u16 a, u16 b) { return a > b ? a : b; }

void rebalance(inet_peer** const* links, int depth) {
    while (depth-- > 0) {
        inet_peer** link = links[depth];
        inet_peer* node = *link;
        inet_peer* l = node->left;
        inet_peer* r = node->right;
        u16 lh = l->height, rh = r->height;
        if (lh > rh + 1) {
            inet_peer* ll = l->left;
            inet_peer* lr = l->right;
            if (lr->height <= ll->height) {
                node->left = lr;
                node->height = u16(lr->height + 1);
                l->right = node;
                l->height = u16(node->height + 1);
                *link = l;
            } else {
                node->left = lr->right;
                node->height = u16(rh + 1);
                l->right = lr->left;
                l->height = u16(rh + 1);
                lr->left = l;
                lr->right = node;
                lr->height = u16(rh + 2);
                *link = lr;
            }
        } else if (rh > lh + 1) {
            inet_peer* rr = r->right;
            inet_peer* rl = r->left;
            if (rl->height <= rr->height) {
                node->right = rl;
                node->height = u16(rl->height + 1);
                r->left = node;
                r->height = u16(node->height + 1);
                *link = r;
            } else {
                node->right = rl->left;
                node->height = u16(lh + 1);
                r->left = rl->right;
                r->height = u16(lh + 1);
                rl->right = r;
                rl->left = node;
                rl->height = u16(lh + 2);
                *link = rl;
            }
        } else {
            node->height = u16(max_u16(lh, rh) + 1);
        }
    }
}

void idle_remove(inet_peer* p) {
    if (!p->idle_pprev) return;
    *p->idle_pprev = p->idle_next;
    if (p->idle_next)
        p->idle_next->idle_pprev = p->idle_pprev;
    else
        inet_peer_idle_tail = p->idle_pprev;
    p->idle_next = nullptr;
    p->idle_pprev = nullptr;
}

// Takes a record that cleanup holds once out of the tree and frees it, unless someone
// found it again meanwhile.
void unlink_peer(inet_peer* p) {
    local_bh_disable();
    if (p->refs != 1) {
        local_bh_enable();
        inet_peer_release(p);
        return;
    }
    link_stack st;
    if (lookup(p->addr, st) != p) BUG();
    inet_peer** plink = st.links[st.depth - 1];
    if (p->left == empty) {
        // The right subtree moves up whole and balanced; its link needs no visit.
        *plink = p->right;
        --st.depth;
    } else {
        // Its place goes to the rightmost record of its left subtree.
        if (st.depth == INET_PEER_MAXDEPTH) BUG();
        int slot = st.depth;
        inet_peer** link = &p->left;
        st.links[st.depth++] = link;
        while ((*link)->right != empty) {
            if (st.depth == INET_PEER_MAXDEPTH) BUG();
            link = &(*link)->right;
            st.links[st.depth++] = link;
        }
        inet_peer* t = *link;
        *link = t->left;
        t->left = p->left;
        t->right = p->right;
        t->height = p->height;
        *plink = t;
        st.links[slot] = &t->left;
        // The deepest link now holds t's old left subtree, unchanged.
        --st.depth;
    }
    rebalance(st.links, st.depth);
    --inet_peer_total;
    local_bh_enable();
    kmem_cache_free(peer_cache, p);
}

}  // namespace

extern "C" {

int inet_peer_threshold_for(u32 pages) {
    int t = 65536 + 128;
    if (pages <= 8192) t >>= 1;
    if (pages <= 4096) t >>= 1;
    if (pages <= 2048) t >>= 2;
    return t;
}

void inet_peer_boot_init() {
    inet_peer_conf.threshold = inet_peer_threshold_for(num_physpages);
    peer_cache = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, slab_hwcache_align,
                                   nullptr, nullptr);
    if (!peer_cache) panic("IP: failed to allocate inet_peer_cache\n");
    init_timer(&inet_peer_timer);
    inet_peer_timer.function = inet_peer_expire_tick;
    unsigned long maxtime = (unsigned long)inet_peer_conf.gc_maxtime;
    inet_peer_timer.expires = jiffies + net_random() % maxtime + maxtime;
    add_timer(&inet_peer_timer);
}

inet_peer* inet_peer_find(u32 addr, int create) {
    link_stack st;
    local_bh_disable();
    inet_peer* p = lookup(addr, st);
    if (p != empty) {
        ++p->refs;
        idle_remove(p);
        local_bh_enable();
        return p;
    }
    local_bh_enable();
    if (!create || !peer_cache) return nullptr;

    auto* n = static_cast<inet_peer*>(kmem_cache_alloc(peer_cache, gfp_atomic));
    if (!n) return nullptr;
    n->addr = addr;
    n->refs = 1;
    n->ip_id_next = u16(ip_id_hash(addr));
    n->tcp_stamp = 0;
    n->tcp_stamp_time = 0;

    local_bh_disable();
    p = lookup(addr, st);
    if (p != empty) {
        ++p->refs;
        idle_remove(p);
        local_bh_enable();
        kmem_cache_free(peer_cache, n);
        return p;
    }
    n->left = n->right = empty;
    n->height = 1;
    n->idle_next = nullptr;
    n->idle_pprev = nullptr;
    inet_peer** link = st.depth ? st.links[st.depth - 1] : &inet_peer_root;
    if (st.depth) {
        inet_peer* parent = *link;
        link = addr < parent->addr ? &parent->left : &parent->right;
    }
    *link = n;
    rebalance(st.links, st.depth);
    ++inet_peer_total;
    bool full = inet_peer_total >= inet_peer_conf.threshold;
    local_bh_enable();
    if (full) inet_peer_cleanup_once(0);
    return n;
}

void inet_peer_release(inet_peer* p) {
    local_bh_disable();
    if (--p->refs == 0) {
        p->release_time = u32(jiffies);
        p->idle_next = nullptr;
        p->idle_pprev = inet_peer_idle_tail;
        *inet_peer_idle_tail = p;
        inet_peer_idle_tail = &p->idle_next;
    }
    local_bh_enable();
}

int inet_peer_cleanup_once(unsigned long ttl) {
    local_bh_disable();
    inet_peer* p = inet_peer_idle_head;
    if (!p || time_after(p->release_time + ttl, jiffies)) {
        local_bh_enable();
        return -1;
    }
    idle_remove(p);
    ++p->refs;
    local_bh_enable();
    unlink_peer(p);
    return 0;
}

// The threshold is at least 1 (its handler refuses less); these guard the divisions anyway.
static unsigned long threshold_div() {
    return inet_peer_conf.threshold > 0 ? (unsigned long)inet_peer_conf.threshold : 1;
}

unsigned long inet_peer_current_ttl() {
    unsigned long total = (unsigned long)inet_peer_total;
    if (inet_peer_total >= inet_peer_conf.threshold) return (unsigned long)inet_peer_conf.minttl;
    unsigned long maxttl = (unsigned long)inet_peer_conf.maxttl;
    unsigned long minttl = (unsigned long)inet_peer_conf.minttl;
    return maxttl - (maxttl - minttl) / 100 * total / threshold_div() * 100;
}

unsigned long inet_peer_current_period() {
    unsigned long total = (unsigned long)inet_peer_total;
    unsigned long maxtime = (unsigned long)inet_peer_conf.gc_maxtime;
    unsigned long mintime = (unsigned long)inet_peer_conf.gc_mintime;
    unsigned long cut = (maxtime - mintime) / 100 * total / threshold_div() * 100;
    // Past the threshold the cut outgrows the span, and the unsigned period would wrap to a
    // timer that never comes; the store is then as full as it gets: run at the shortest.
    if (cut > maxtime - mintime) return mintime;
    return maxtime - cut;
}

void inet_peer_expire_tick(unsigned long) {
    unsigned long ttl = inet_peer_current_ttl();
    for (int i = 0; i < 30; ++i)
        if (inet_peer_cleanup_once(ttl)) break;
    unsigned long period = inet_peer_current_period();
    if (period < 1) period = 1;
    mod_timer(&inet_peer_timer, jiffies + period);
}

}
