// The TCP connection tables: bind buckets and the local-port allocator, the listening and
// established chains, and the lookups the receive path makes in them. One processor:
// holding bottom halves off is the only exclusion the tables need.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/tcp_doubles.h>
#include <tavek/af_inet.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/inet_sock.h>

extern "C" {
// tcp_est_hash has 2 * ehash_size chains: connections in the first half, TIME-WAIT buckets of the
// same slot in the second. tcp_listen_users counts walkers of the listening chains, for whom
// writers wait.
constinit tcp_hash_tables tcp_hashinfo = {
    .tcp_est_hash = nullptr,
    .tcp_port_hash = nullptr,
    .bhash_size = 0,
    .ehash_size = 0,
    .tcp_listen_hash = {},
    .tcp_listen_users = 0,
    .tcp_listen_wait = WAIT_QUEUE_HEAD_INIT(tcp_hashinfo.tcp_listen_wait),
};
constinit int sysctl_local_port_range[2] = {1024, 4999};
// The port tried last, shared by bind and connect. It starts one below the range so that the first
// candidate is the lowest port; tcp_init sets it again once the range is final.
constinit int tcp_port_rover = 1024 - 1;
constinit int sysctl_tcp_max_tw_buckets = 16384;
constinit int sysctl_tcp_max_orphans = 8192;
constinit int tcp_tw_reuse = 0;
constinit kmem_cache* tcp_openreq_cachep = nullptr;
constinit kmem_cache* tcp_bucket_cachep = nullptr;
constinit kmem_cache* tcp_timewait_cachep = nullptr;
// The in-kernel suites' doubles of these services; null outside them.
constinit tcp_service_doubles* tcp_doubles = nullptr;
}

namespace {

inline void prot_inuse(sock* sk, int n) {
    if (sk->prot_ops) sk->prot_ops->inuse += n;
}

// The mask picks a valid slot only if bhash_size is a power of two. With 512 slots, ports 1025 and
// 1537 both fall in slot 1.
inline int bhashfn(unsigned port) { return int(port & unsigned(tcp_hashinfo.bhash_size - 1)); }

// The owners of a port with the sock's reuse and device: may the sock join them?
bool bind_conflict(sock* sk, tcp_bind_bucket* tb) {
    // True means a clash, so the sock may not join. Owners on another device, or with reuse_addr
    // above 1, do not count; where both sides set reuse_addr, only a listening owner does. Of the
    // rest, equal addresses clash, and an unset address clashes with any.
    for (sock* o = tb->owners; o; o = o->port_next) {
        if (o == sk || o->reuse_addr > 1) continue;
        if (o->bound_ifindex != sk->bound_ifindex) continue;
        if (sk->reuse_addr && o->reuse_addr && o->state != TCP_LISTEN) continue;
        if (!o->bound_addr || !sk->bound_addr || o->bound_addr == sk->bound_addr) return true;
    }
    return false;
}

// Bottom halves must be off. port_pprev holds the address of the pointer that leads to the sock,
// so it can leave the list without a search, and sk->prev keeps the bucket itself.
void join_bucket(sock* sk, tcp_bind_bucket* tb, unsigned short port) {
    sk->num = port;
    sk->port_next = tb->owners;
    if (tb->owners) tb->owners->port_pprev = &sk->port_next;
    tb->owners = sk;
    sk->port_pprev = &tb->owners;
    sk->prev = reinterpret_cast<sock*>(tb);
}

tcp_bind_bucket* find_bucket(unsigned port) {
    tcp_bind_bucket* tb = tcp_hashinfo.tcp_port_hash[bhashfn(port)].chain;
    while (tb && tb->port != port) tb = tb->next;
    return tb;
}

void bucket_free_if_unused(tcp_bind_bucket* tb) {
    // A bucket lives as long as it has owners. It leaves the chain before it is freed, so tb must
    // not be used after this call.
    if (tb->owners) return;
    if (tb->next) tb->next->pprev = tb->pprev;
    *tb->pprev = tb->next;
    kmem_cache_free(tcp_bucket_cachep, tb);
}

// The next candidate of the ephemeral range after the rover.
int next_rover(int rover, int low, int high) {
    rover++;
    // Going below the range is handled as well as passing its end, because the range can change
    // under a saved rover. With 1024 to 4999, both 4999 and 7000 lead to 1024.
    if (rover < low || rover > high) rover = low;
    return rover;
}

void est_link_head(tcp_est_chain* head, sock* sk) {
    sk->hash_next = head->chain;
    if (sk->hash_next) sk->hash_next->pprev = &sk->hash_next;
    head->chain = sk;
    sk->pprev = &head->chain;
    // Linked: its first destroy is not a double one and drops the socket's reference.
    sk->unlinked = 0;
}

}  // namespace

extern "C" void tcp_hash_established(sock* sk) {
    if (sk->pprev) printk("KERNEL: assertion (sk->pprev==NULL) failed at tcp_ipv4(%d)\n", 350);
    // The slot depends on both addresses and both ports, so they must be final before this call.
    // Bottom halves must be off.
    int h = tcp_hashfn(sk->bound_addr, sk->num, sk->peer_addr, sk->peer_port);
    sk->hash_slot = h;
    est_link_head(&tcp_hashinfo.tcp_est_hash[h], sk);
    prot_inuse(sk, 1);
}

namespace {

void listen_wake() { __wake_up(&tcp_hashinfo.tcp_listen_wait, 3, 1); }

// Both keys of a sock or TIME-WAIT bucket compared in one word.
inline u32 port_pair(u16 remote, u16 local) { return (u32(remote) << 16) | local; }

// Works on a sock and on a TIME-WAIT bucket because both have these fields. raddr is the peer and
// laddr our side; one bound to no device accepts a segment from any.
template <typename T> bool matches(const T* s, u32 raddr, u32 laddr, u32 ports, int dif) {
    return s->peer_addr == raddr && s->bound_addr == laddr &&
           port_pair(s->peer_port, s->num) == ports && (!s->bound_ifindex || s->bound_ifindex == dif);
}

}  // namespace

extern "C" {

int tcp_hashfn(u32 laddr, u16 lport, u32 faddr, u16 fport) {
    // Signed on purpose: the shifts propagate the sign, which places the chain.
    s32 h = s32(laddr ^ lport ^ faddr ^ fport);
    h ^= h >> 16;
    h ^= h >> 8;
    return int(u32(h) & u32(tcp_hashinfo.ehash_size - 1));
}

tcp_bind_bucket* tcp_bucket_create(tcp_bind_chain* head, unsigned short port) {
    // Runs with bottom halves off, hence the atomic allocation. The chain is not searched for the
    // port: the caller must have found none, and has to add an owner, since a bucket is freed when
    // its last owner leaves.
    auto* tb = static_cast<tcp_bind_bucket*>(kmem_cache_alloc(tcp_bucket_cachep, gfp_atomic));
    if (!tb) return nullptr;
    tb->port = port;
    tb->fastreuse = 0;
    tb->owners = nullptr;
    tb->next = head->chain;
    if (tb->next) tb->next->pprev = &tb->next;
    head->chain = tb;
    tb->pprev = &head->chain;
    return tb;
}

// Returns 0 when the sock owns the port and 1 when it is taken, the range is used up or memory is
// short. Port 0 asks for one to be chosen.
int tcp_bind_port(sock* sk, unsigned short port) {
    TCP_DOUBLE(get_port, sk, port);
    local_bh_disable();
    tcp_bind_bucket* tb = nullptr;
    int result = 1;
    if (!port) {
        int low = sysctl_local_port_range[0], high = sysctl_local_port_range[1];
        int remaining = high - low + 1;
        int rover = tcp_port_rover;
        bool found = false;
        while (remaining > 0) {
            rover = next_rover(rover, low, high);
            // An automatic choice accepts only a port without a bucket, so no conflict test is
            // needed. The range 1024 to 4999 allows 3976 attempts.
            if (!find_bucket(unsigned(rover))) {
                found = true;
                break;
            }
            remaining--;
        }
        tcp_port_rover = rover;
        if (!found) goto out;
        port = u16(rover);
    } else {
        tb = find_bucket(port);
        if (tb && tb->owners) {
            // fastreuse above 0 records that the owners allow reuse and none was listening when it
            // joined, so a sock of the same kind may join without a scan. A reuse_addr above 1
            // joins regardless.
            bool joins = sk->reuse_addr > 1 ||
                         (tb->fastreuse > 0 && sk->reuse_addr && sk->state != TCP_LISTEN);
            if (!joins && bind_conflict(sk, tb)) goto out;
        }
    }
    if (!tb) {
        tb = tcp_bucket_create(&tcp_hashinfo.tcp_port_hash[bhashfn(port)], port);
        if (!tb) goto out;
    }
    // The first owner sets the mark; a later one that refuses reuse or listens clears it. Clearing
    // also ends the -1 that tcp_connect_hash gives its own buckets, and with it the sharing of
    // that port by automatic connects.
    if (!tb->owners)
        tb->fastreuse = sk->reuse_addr && sk->state != TCP_LISTEN ? 1 : 0;
    else if (tb->fastreuse && (!sk->reuse_addr || sk->state == TCP_LISTEN))
        tb->fastreuse = 0;
    if (!sk->prev) join_bucket(sk, tb, port);
    if (sk->prev != reinterpret_cast<sock*>(tb))
        printk("KERNEL: assertion (sk->prev == (struct sock *) tb) failed at tcp_ipv4(%d)\n", 275);
    result = 0;
out:
    local_bh_enable();
    return result;
}

void __tcp_put_port(sock* sk) {
    // Bottom halves must be off; tcp_put_port is the form for callers who have them on. Without a
    // bucket there is nothing to do, so a second call is harmless. The bucket may be freed at the
    // end, so the sock's pointer to it is cleared first.
    auto* tb = reinterpret_cast<tcp_bind_bucket*>(sk->prev);
    if (!tb) return;
    if (sk->port_next) sk->port_next->port_pprev = sk->port_pprev;
    *sk->port_pprev = sk->port_next;
    sk->port_next = nullptr;
    sk->port_pprev = nullptr;
    sk->prev = nullptr;
    sk->num = 0;
    bucket_free_if_unused(tb);
}

void tcp_put_port(sock* sk) {
    TCP_DOUBLE(put_port, sk);
    local_bh_disable();
    __tcp_put_port(sk);
    local_bh_enable();
}

void tcp_inherit_port(sock* listener, sock* child) {
    local_bh_disable();
    auto* tb = reinterpret_cast<tcp_bind_bucket*>(listener->prev);
    // The child shares the listener's port without a conflict test, and each of them holds the
    // bucket as an owner.
    if (tb) join_bucket(child, tb, listener->num);
    local_bh_enable();
}

void tcp_listen_wlock() {
    // Called with bottom halves off, and returns that way with no walker left on the listening
    // chains. It may sleep in between, so it needs process context, and what the caller read from
    // the tables before is out of date.
    if (!tcp_hashinfo.tcp_listen_users) return;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue_exclusive(&tcp_hashinfo.tcp_listen_wait, &wait);
    for (;;) {
        // The state is set before the count is tested: a wake-up that falls between the test and
        // schedule() then makes the task runnable again and is not lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!tcp_hashinfo.tcp_listen_users) break;
        local_bh_enable();
        schedule();
        local_bh_disable();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&tcp_hashinfo.tcp_listen_wait, &wait);
}

void tcp_sock_hash(sock* sk) {
    TCP_DOUBLE(hash, sk);
    if (sk->state == TCP_CLOSE) return;
    local_bh_disable();
    if (sk->state == TCP_LISTEN) {
        if (sk->pprev) printk("KERNEL: assertion (sk->pprev==NULL) failed at tcp_ipv4(%d)\n", 350);
        // The wait comes before the head is read, because other socks may join or leave the chain
        // while this one sleeps.
        tcp_listen_wlock();
        sock** head = &tcp_hashinfo.tcp_listen_hash[sk->num & (TCP_LHTABLE_SIZE - 1)];
        sk->hash_next = *head;
        if (sk->hash_next) sk->hash_next->pprev = &sk->hash_next;
        *head = sk;
        sk->pprev = head;
        sk->unlinked = 0;
        prot_inuse(sk, 1);
        // Waiters are exclusive and a walker wakes one at a time, so each writer passes the
        // wake-up on.
        listen_wake();
    } else {
        tcp_hash_established(sk);
    }
    local_bh_enable();
}

void tcp_unhash(sock* sk) {
    if (!sk->pprev) return;
    local_bh_disable();
    // Remembered now for the wake-up at the end. The sock must still be in TCP_LISTEN when it
    // comes here, or the walkers would not be waited for.
    bool listening = sk->state == TCP_LISTEN;
    if (listening) tcp_listen_wlock();
    // Tested again because the wait above can sleep and someone else may have unlinked the sock.
    // The unlinking is the same for both tables, as pprev points at whatever leads to the sock.
    if (sk->pprev) {
        if (sk->hash_next) sk->hash_next->pprev = sk->pprev;
        *sk->pprev = sk->hash_next;
        sk->hash_next = nullptr;
        sk->pprev = nullptr;
        prot_inuse(sk, -1);
    }
    local_bh_enable();
    if (listening) listen_wake();
}

sock* tcp_listener_best(sock* sk, u32 daddr, unsigned short hnum, int dif) {
    sock* best = nullptr;
    int best_score = 0;
    for (; sk; sk = sk->hash_next) {
        if (sk->num != hnum) continue;
        // One point for the port, one more for a bound address and one for a bound device; a
        // binding that does not fit rules the sock out. A listener on the address scores 2 and
        // beats a wildcard with 1; 3 cannot be beaten, and on a tie the first one stays.
        int score = 1;
        if (sk->bound_addr) {
            if (sk->bound_addr != daddr) continue;
            score++;
        }
        if (sk->bound_ifindex) {
            if (sk->bound_ifindex != dif) continue;
            score++;
        }
        if (score == 3) return sk;
        if (score > best_score) {
            best = sk;
            best_score = score;
        }
    }
    return best;
}

sock* tcp_v4_lookup_listener(u32 daddr, unsigned short hnum, int dif) {
    sock* sk = tcp_hashinfo.tcp_listen_hash[hnum & (TCP_LHTABLE_SIZE - 1)];
    // An empty slot takes the other branch, where the scoring returns null. The result carries a
    // reference that the caller must drop.
    if (sk && sk->num == hnum && !sk->hash_next && (!sk->bound_addr || sk->bound_addr == daddr) &&
        !sk->bound_ifindex) {
        // Alone in its slot and bound to nothing narrower: no scoring needed.
    } else {
        sk = tcp_listener_best(sk, daddr, hnum, dif);
    }
    if (sk) sock_ref(sk);
    return sk;
}

sock* __tcp_v4_lookup_established(u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
    // Before tcp_init the size is 0 and there is no table to look in.
    if (!tcp_hashinfo.ehash_size) return nullptr;
    u32 ports = port_pair(sport, hnum);
    int h = tcp_hashfn(daddr, hnum, saddr, sport);
    for (sock* sk = tcp_hashinfo.tcp_est_hash[h].chain; sk; sk = sk->hash_next)
        if (matches(sk, saddr, daddr, ports, dif)) {
            sock_ref(sk);
            return sk;
        }
    for (sock* s = tcp_hashinfo.tcp_est_hash[h + tcp_hashinfo.ehash_size].chain; s; s = s->hash_next) {
        tcp_tw_bucket* tw = tcp_as_tw(s);
        if (matches(tw, saddr, daddr, ports, dif)) {
            // The bucket counts references separately from socks. The result is a sock pointer in
            // type only: the caller must test for TCP_TIME_WAIT before using it as one, and
            // tcp_lookup_put does so when releasing it.
            __atomic_add_fetch(&tw->refs, 1, __ATOMIC_RELAXED);
            return s;
        }
    }
    return nullptr;
}

sock* __tcp_v4_lookup(u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
    // Connections come first, so a listener sees only segments that belong to no connection or
    // TIME-WAIT bucket.
    sock* sk = __tcp_v4_lookup_established(saddr, sport, daddr, hnum, dif);
    return sk ? sk : tcp_v4_lookup_listener(daddr, hnum, dif);
}

sock* tcp_sock_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif) {
    local_bh_disable();
    sock* sk = __tcp_v4_lookup(saddr, sport, daddr, dport, dif);
    local_bh_enable();
    return sk;
}

void tcp_lookup_put(sock* sk) {
    if (sk->state == TCP_TIME_WAIT)
        tcp_tw_put(tcp_as_tw(sk));
    else
        sock_unref(sk);
}

void tcp_tw_put(tcp_tw_bucket* tw) {
    // The last reference frees the bucket. The ordering makes writes by earlier holders complete
    // before the memory is given back.
    if (__atomic_sub_fetch(&tw->refs, 1, __ATOMIC_ACQ_REL) == 0)
        kmem_cache_free(tcp_timewait_cachep, tw);
}

// Checks that the four-part address is free and, if so, enters the sock in the table in the same
// step; bottom halves must be off throughout. Returns 0 or -EADDRNOTAVAIL. twp is set by callers
// who choose the port themselves and retire the bucket later; null means the port was given.
int tcp_connect_unique(sock* sk, u16 lport, tcp_tw_bucket** twp) {
    // The names follow an incoming segment: daddr is our own address, raddr the peer's.
    u32 daddr = sk->bound_addr, raddr = sk->peer_addr;
    u32 ports = port_pair(sk->peer_port, lport);
    int dif = sk->bound_ifindex;
    int h = tcp_hashfn(daddr, lport, raddr, sk->peer_port);
    tcp_est_chain* head = &tcp_hashinfo.tcp_est_hash[h];
    tcp_conn* tp = tcp_sk(sk);
    tcp_tw_bucket* tw = nullptr;

    for (sock* s = tcp_hashinfo.tcp_est_hash[h + tcp_hashinfo.ehash_size].chain; s; s = s->hash_next) {
        tcp_tw_bucket* t = tcp_as_tw(s);
        // A matching bucket blocks the address unless it has timestamps. For an automatically
        // chosen port, tcp_tw_reuse must also be on and the last timestamp at least 2 seconds old;
        // a given port skips these two conditions.
        if (!matches(t, raddr, daddr, ports, dif)) continue;
        // A bucket without timestamps cannot tell old segments from new: keep waiting.
        if (!t->ts_recent_time ||
            (twp && (!tcp_tw_reuse || tcp_seconds_now() - t->ts_recent_time < 2)))
            return -EADDRNOTAVAIL;
        // The new connection starts beyond a full unscaled window of the old one: snd_nxt 1000
        // gives 66537. A sum that wraps to 0 becomes 1. The timestamps are carried over so that
        // late segments of the old connection can be told apart.
        u32 seq = t->snd_nxt + 65535 + 2;
        tp->queued_end_seq = seq ? seq : 1;
        tp->ts_recent = t->ts_recent;
        tp->ts_recent_time = t->ts_recent_time;
        // This reference keeps the bucket alive until it is retired, below or by the caller that
        // receives it through twp.
        __atomic_add_fetch(&t->refs, 1, __ATOMIC_RELAXED);
        tw = t;
        break;
    }
    if (!tw) {
        // Needed only when no bucket matched.
        for (sock* s = head->chain; s; s = s->hash_next)
            if (matches(s, raddr, daddr, ports, dif)) return -EADDRNOTAVAIL;
    }

    if (sk->pprev) printk("KERNEL: assertion (sk->pprev==NULL) failed at tcp_ipv4(%d)\n", 350);
    sk->num = lport;
    sk->src_port = lport;
    sk->hash_slot = h;
    if (tw) {
        est_link_head(head, sk);
    } else {
        // The tail: a new connection is looked for after the older ones it shares a chain with.
        sock** link = &head->chain;
        while (*link) link = &(*link)->hash_next;
        sk->hash_next = nullptr;
        *link = sk;
        sk->pprev = link;
    }
    prot_inuse(sk, 1);

    // A caller with twp gets the bucket, or null, and must deschedule, kill and put it.
    if (twp) {
        *twp = tw;
        if (tw) NET_INC_STATS(TWRecycled);
    } else if (tw) {
        // Nobody to hand the bucket to: it is retired here.
        NET_INC_STATS(TWRecycled);
        tcp_tw_deschedule(tw);
        tcp_timewait_kill(tw);
        tcp_tw_put(tw);
    }
    return 0;
}

// Gives the sock a local port if it has none and enters it in the established table. Returns 0 or
// -EADDRNOTAVAIL, also when no bucket can be allocated.
int tcp_connect_hash(sock* sk) {
    unsigned short snum = sk->num;
    if (!snum) {
        int low = sysctl_local_port_range[0], high = sysctl_local_port_range[1];
        int remaining = high - low + 1;
        int rover = tcp_port_rover;
        tcp_tw_bucket* tw = nullptr;
        local_bh_disable();
        for (; remaining > 0; remaining--) {
            rover = next_rover(rover, low, high);
            tcp_bind_chain* head = &tcp_hashinfo.tcp_port_hash[bhashfn(unsigned(rover))];
            tcp_bind_bucket* tb = find_bucket(unsigned(rover));
            bool hashed = false;
            if (!tb) {
                tb = tcp_bucket_create(head, u16(rover));
                if (!tb) break;
                // Marks a bucket made by an automatic connect. Further connects may share such a
                // port as long as the peers differ; buckets with 0 or more came from tcp_bind_port
                // and are passed over.
                tb->fastreuse = -1;
            } else if (tb->fastreuse >= 0) {
                continue;
            } else {
                if (!tb->owners)
                    printk("KERNEL: assertion (tb->owners != NULL) failed at tcp_ipv4(%d)\n", 684);
                // Success has already put the sock in the table, so it must not be hashed again
                // below.
                if (tcp_connect_unique(sk, u16(rover), &tw)) continue;
                hashed = true;
            }
            tcp_port_rover = rover;
            // Joining sets sk->num, from which tcp_hash_established computes the slot, so it has
            // to come first.
            join_bucket(sk, tb, u16(rover));
            if (!hashed) {
                sk->src_port = u16(rover);
                tcp_hash_established(sk);
            }
            local_bh_enable();
            // The old bucket is retired once the port is settled and bottom halves are on again.
            if (tw) {
                tcp_tw_deschedule(tw);
                tcp_timewait_kill(tw);
                tcp_tw_put(tw);
            }
            return 0;
        }
        tcp_port_rover = rover;
        local_bh_enable();
        return -EADDRNOTAVAIL;
    }

    local_bh_disable();
    auto* tb = reinterpret_cast<tcp_bind_bucket*>(sk->prev);
    // As sole owner of its port, the sock cannot collide with another connection from it, and the
    // search is skipped.
    if (tb && tb->owners == sk && !sk->port_next) {
        tcp_hash_established(sk);
        local_bh_enable();
        return 0;
    }
    int result = tcp_connect_unique(sk, snum, nullptr);
    local_bh_enable();
    return result;
}

// The state change every close-down and handshake goes through.
void tcp_change_state(sock* sk, int state) {
    TCP_DOUBLE(change_state, sk, state);
    int old = sk->state;
    // CurrEstab changes only on entering or leaving TCP_ESTABLISHED, not when the state is set to
    // what it was. Adding u32(-1) subtracts one modulo 2^32.
    if (old == TCP_ESTABLISHED && state != TCP_ESTABLISHED)
        snmp_add(tcp_statistics, &tcp_mib::CurrEstab, u32(-1));
    if (state == TCP_ESTABLISHED && old != TCP_ESTABLISHED) TCP_INC_STATS(CurrEstab);
    if (state == TCP_CLOSE) {
        // The old state must still be in place, because tcp_unhash tells a listener by it; the new
        // one is stored last. A port bound by the user is kept, so the sock can be used again on
        // it.
        tcp_unhash(sk);
        if (sk->prev && !(sk->user_set & SOCK_BINDPORT_LOCK)) tcp_put_port(sk);
    }
    sk->state = u8(state);
}

}  // extern "C"

// ---- Boot-time sizing ----

namespace {

int order_for(unsigned long goal) {
    // Smallest order whose pages cover the goal: 256 pages give 8, 300 give 9, and 0 or 1 give 0.
    int order = 0;
    while ((1ul << order) < goal) order++;
    return order;
}

}  // namespace

extern "C" void tcp_init() {
    tcp_openreq_cachep = kmem_cache_create("tcp_open_request", sizeof(tcp_open_request), 0, slab_hwcache_align, nullptr, nullptr);
    if (!tcp_openreq_cachep) panic("tcp_init: Cannot alloc open_request cache.");
    tcp_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0,
                                          slab_hwcache_align, nullptr, nullptr);
    if (!tcp_bucket_cachep) panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");
    tcp_timewait_cachep = kmem_cache_create("tcp_tw_bucket", sizeof(tcp_tw_bucket), 0,
                                            slab_hwcache_align, nullptr, nullptr);
    if (!tcp_timewait_cachep) panic("tcp_init: Cannot alloc tcp_tw_bucket cache.");

    // The goal is in pages and grows with memory: 131072 pages give 256 and order 8, 65536 pages
    // give 32 and order 5.
    unsigned long goal = num_physpages >= 131072 ? num_physpages >> 9 : num_physpages >> 11;
    int order = order_for(goal);
    tcp_est_chain* est = nullptr;
    int ehash_size;
    do {
        // Slots are counted for one half of the table and trimmed to a power of two for the mask
        // in tcp_hashfn. Order 5 gives 131072 / 16 = 8192 slots, thus 16384 chains. When the
        // allocation fails, a lower order is tried with a new count.
        ehash_size = int((4096ul << order) / 16);
        while (ehash_size & (ehash_size - 1)) ehash_size--;
        est = reinterpret_cast<tcp_est_chain*>(__get_free_pages(gfp_atomic, u32(order)));
    } while (!est && --order > 0);
    if (!est) panic("Failed to allocate TCP established hash table\n");
    for (int i = 0; i < 2 * ehash_size; i++) est[i].chain = nullptr;

    tcp_bind_chain* bind = nullptr;
    int bhash_size = 0;
    do {
        bhash_size = int((4096ul << order) / sizeof(tcp_bind_chain));
        // Here continue goes to the loop condition, which lowers the order, so an oversized table
        // is made smaller without an allocation. The search starts from the order the first table
        // got, and the limits below depend on what is left of it.
        if (bhash_size > 65536 && order > 0) continue;
        bind = reinterpret_cast<tcp_bind_chain*>(__get_free_pages(gfp_atomic, u32(order)));
    } while (!bind && --order >= 0);
    if (!bind) panic("Failed to allocate TCP bind hash table\n");
    for (int i = 0; i < bhash_size; i++) {
        bind[i].lock = 0;
        bind[i].chain = nullptr;
    }
    // The tables are published after their chains have been cleared.
    tcp_hashinfo.tcp_est_hash = est;
    tcp_hashinfo.ehash_size = ehash_size;
    tcp_hashinfo.tcp_port_hash = bind;
    tcp_hashinfo.bhash_size = bhash_size;

    // Orders 3 and 4 keep the defaults. Order 8 allows 4096 << 4 = 65536 orphans; order 1 starts
    // the ports at 2048 and cuts the TIME-WAIT limit to 16384 >> 2 = 4096.
    if (order > 4) {
        sysctl_local_port_range[0] = 32768;
        sysctl_local_port_range[1] = 61000;
        sysctl_tcp_max_tw_buckets = 180000;
        sysctl_tcp_max_orphans = 4096 << (order - 4);
        sysctl_tcp_max_syn_backlog = 1024;
    } else if (order <= 2) {
        sysctl_local_port_range[0] = 1024 * (3 - order);
        sysctl_tcp_max_tw_buckets >>= 3 - order;
        sysctl_tcp_max_orphans >>= 3 - order;
        sysctl_tcp_max_syn_backlog = 128;
    }
    tcp_port_rover = sysctl_local_port_range[0] - 1;

    sysctl_tcp_mem[0] = 768 << order;
    sysctl_tcp_mem[1] = 1024 << order;
    sysctl_tcp_mem[2] = 1536 << order;
    // Keeps neighbouring limits at most 512 apart, from the top down, as the lowest is derived
    // from the corrected middle one. Order 5 turns 24576, 32768, 49152 into 48128, 48640, 49152;
    // order 0 leaves 768, 1024, 1536 as they are.
    if (sysctl_tcp_mem[2] - sysctl_tcp_mem[1] > 512) sysctl_tcp_mem[1] = sysctl_tcp_mem[2] - 512;
    if (sysctl_tcp_mem[1] - sysctl_tcp_mem[0] > 512) sysctl_tcp_mem[0] = sysctl_tcp_mem[1] - 512;
    if (order <= 2) {
        sysctl_tcp_wmem[2] = 65536;
        sysctl_tcp_rmem[0] = 4096;
        sysctl_tcp_rmem[1] = 43689;
        sysctl_tcp_rmem[2] = 87378;
    }
    printk("<6>TCP: Hash tables configured (established %d bind %d)\n", 2 * ehash_size, bhash_size);
    tcp_sysctl_register();
}
