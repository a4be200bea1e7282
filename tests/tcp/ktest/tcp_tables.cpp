// The TCP connection tables: bind conflicts, the ephemeral allocator, the hash chains and the
// lookups, and the port search of an active open.
#include <tavek/ktest.h>
#include <tavek/tcp.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include "net/core/socket_internal.h"

namespace {

constexpr u32 ADDR_A = 0xc0000201;  // 192.0.2.1
constexpr u32 ADDR_B = 0xc0000202;
constexpr u32 PEER_1 = 0xc6336401;  // 198.51.100.1
constexpr u32 PEER_2 = 0xc6336402;

void tables_ready() {
    // A size of zero means the tables are not built yet. The check lets any case run first or
    // alone without setting them up twice.
    if (!tcp_hashinfo.ehash_size) tcp_init();
}

// Gives a closed sock in no table, with one reference that belongs to the caller, or null when
// allocation fails. drop_sock is its counterpart.
sock* new_sock() {
    sk_boot_init();
    sock* sk = sk_alloc(2, gfp_kernel, 1);
    if (!sk) return nullptr;
    sock_init_data(nullptr, sk);
    sk->on_destruct = nullptr;
    sk->state = TCP_CLOSE;
    return sk;
}

// Leaves the hash chain, then the port's bucket, and only then frees the sock, since either list
// would otherwise point into freed memory. It also takes null and socks that were never hashed or
// bound.
void drop_sock(sock* sk) {
    if (!sk) return;
    tcp_unhash(sk);
    tcp_put_port(sk);
    sk_free(sk);
}

// The range and rover, restored when a case ends.
struct range_saved {
    // Member initialisers run before the constructor body, so the old values are saved before the
    // body overwrites them.
    int range[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    int rover = tcp_port_rover;
    range_saved(int low, int high) {
        sysctl_local_port_range[0] = low;
        sysctl_local_port_range[1] = high;
        // The search steps on from the rover, so starting one below the range makes low the first
        // port handed out.
        tcp_port_rover = low - 1;
    }
    ~range_saved() {
        sysctl_local_port_range[0] = range[0];
        sysctl_local_port_range[1] = range[1];
        tcp_port_rover = rover;
    }
};

bool bucket_exists(unsigned port) {
    // Masking with the size less one picks a slot only if the size is a power of two. Different
    // ports can share a slot, hence the comparison of the port itself.
    for (tcp_bind_bucket* tb = tcp_hashinfo.tcp_port_hash[port & unsigned(tcp_hashinfo.bhash_size - 1)].chain;
         tb; tb = tb->next)
        if (tb->port == port) return true;
    return false;
}

// An addr of 0 means any address and a dev of 0 no particular device. A reuse of 2 stands for a
// sock that shares its port regardless of the other.
struct bind_side {
    u8 reuse;
    bool listen;
    u32 addr;
    s32 dev;
};

// The first side already owns the port when the second asks for it.
struct bind_case {
    bind_side first, second;
    bool conflict;
};

}  // namespace

KTEST(tcp_tables, bind_conflicts_follow_reuse_address_and_device) {
    tables_ready();
    const bind_case cases[] = {
        {{0, false, 0, 0}, {0, false, 0, 0}, true},
        {{1, false, 0, 0}, {1, false, 0, 0}, false},        // both reuse, none listens
        {{1, true, 0, 0}, {1, false, 0, 0}, true},          // the owner listens
        {{1, false, 0, 0}, {0, false, 0, 0}, true},         // only the owner reuses
        {{0, false, ADDR_A, 0}, {0, false, ADDR_B, 0}, false},  // different addresses
        {{0, false, ADDR_A, 0}, {0, false, ADDR_A, 0}, true},
        {{0, false, ADDR_A, 0}, {0, false, 0, 0}, true},    // any address covers the bound one
        {{1, true, ADDR_A, 0}, {1, false, ADDR_B, 0}, false},
        {{1, true, ADDR_A, 0}, {1, true, ADDR_A, 0}, true},
        {{0, false, 0, 2}, {0, false, 0, 3}, false},        // different devices
        {{0, false, 0, 2}, {0, false, 0, 0}, false},
        {{2, false, 0, 0}, {0, false, 0, 0}, false},        // an owner that always shares
        {{0, false, 0, 0}, {2, false, 0, 0}, false},
    };
    constexpr u16 PORT = 6100;
    int n = 0;
    for (const bind_case& c : cases) {
        sock* a = new_sock();
        sock* b = new_sock();
        KT_EXPECT(a && b);
        if (!a || !b) break;
        // Everything the conflict check reads has to be in place before the bind, including the
        // listening state.
        a->reuse_addr = c.first.reuse;
        a->bound_addr = c.first.addr;
        a->bound_ifindex = c.first.dev;
        if (c.first.listen) a->state = TCP_LISTEN;
        b->reuse_addr = c.second.reuse;
        b->bound_addr = c.second.addr;
        b->bound_ifindex = c.second.dev;
        if (c.second.listen) b->state = TCP_LISTEN;
        KT_EXPECT_EQ(tcp_bind_port(a, PORT), 0);
        int got = tcp_bind_port(b, PORT);
        // Reported by hand with the row index, because a plain expectation would name the same
        // source line for every row.
        if (got != (c.conflict ? 1 : 0)) ktest_fail(kt, __FILE__, __LINE__, "bind case", n, c.conflict);
        // A refused sock must be left as it was: no port number, and no link into the bucket's
        // list of owners.
        KT_EXPECT_EQ(b->num, c.conflict ? 0 : PORT);
        KT_EXPECT_EQ(b->prev == nullptr, c.conflict);
        drop_sock(b);
        drop_sock(a);
        // The bucket goes with its last owner. If it stayed, the next row would meet a port that
        // is already taken.
        KT_EXPECT(!bucket_exists(PORT));
        n++;
    }
}

KTEST(tcp_tables, fast_reuse_holds_until_a_listener_joins) {
    tables_ready();
    constexpr u16 PORT = 6200;
    sock* s[4] = {};
    for (sock*& sk : s) {
        sk = new_sock();
        if (!sk) {
            KT_EXPECT(false);
            return;
        }
        sk->reuse_addr = 1;
    }
    KT_EXPECT_EQ(tcp_bind_port(s[0], PORT), 0);
    // A bound sock's prev holds a pointer to its bucket, hence the cast. Equal prev values in two
    // socks therefore mean one shared bucket.
    auto* tb = reinterpret_cast<tcp_bind_bucket*>(s[0]->prev);
    // A set fastreuse says that the owners so far all reuse and none listens, so another sock of
    // that kind can join without a look at each owner.
    KT_EXPECT_EQ(tb->fastreuse, 1);
    KT_EXPECT_EQ(tcp_bind_port(s[1], PORT), 0);
    KT_EXPECT_EQ(tb->fastreuse, 1);
    KT_EXPECT(s[1]->prev == s[0]->prev);
    // A reusing listener may join owners that do not listen, and ends the fast path.
    s[2]->state = TCP_LISTEN;
    KT_EXPECT_EQ(tcp_bind_port(s[2], PORT), 0);
    KT_EXPECT_EQ(tb->fastreuse, 0);
    // Now the listener stands in the way of everyone else.
    KT_EXPECT_EQ(tcp_bind_port(s[3], PORT), 1);
    // The state was set by hand and the sock never entered the listening table, so it is set back
    // by hand before the teardown.
    s[2]->state = TCP_CLOSE;
    for (sock* sk : s) drop_sock(sk);
    KT_EXPECT(!bucket_exists(PORT));
}

KTEST(tcp_tables, ephemeral_ports_come_from_the_range_until_it_is_used_up) {
    tables_ready();
    range_saved range(40000, 40003);
    sock* s[5] = {};
    for (sock*& sk : s) sk = new_sock();
    for (int i = 0; i < 4; i++) {
        KT_EXPECT_EQ(tcp_bind_port(s[i], 0), 0);
        // The rover starts at 39999, so the ports come in order: 40000, 40001, 40002, 40003.
        KT_EXPECT_EQ(s[i]->num, 40000 + i);
    }
    // All four ports have owners, so the search has to end with a refusal after one round instead
    // of circling forever.
    KT_EXPECT_EQ(tcp_bind_port(s[4], 0), 1);
    KT_EXPECT_EQ(s[4]->num, 0);
    // A released port is found again by the next search, from the rover on.
    tcp_put_port(s[1]);
    KT_EXPECT_EQ(s[1]->num, 0);
    KT_EXPECT(!bucket_exists(40001));
    KT_EXPECT_EQ(tcp_bind_port(s[4], 0), 0);
    KT_EXPECT_EQ(s[4]->num, 40001);
    // The rover stays on the port just given out, so the next search would begin behind it.
    KT_EXPECT_EQ(tcp_port_rover, 40001);
    for (sock* sk : s) drop_sock(sk);
    for (int p = 40000; p <= 40003; p++) KT_EXPECT(!bucket_exists(unsigned(p)));
}

KTEST(tcp_tables, established_chain_uses_sign_propagating_shifts) {
    tables_ready();
    // XOR of the keys 0x80000000: the arithmetic shifts give 0x7f807f80, logical ones 0x80808080.
    u32 mask = u32(tcp_hashinfo.ehash_size - 1);
    // Folding 0x80000000 with itself shifted right by 16 gives 0x7fff8000 when the sign is copied
    // in, and folding that with its shift by 8 gives 0x7f807f80.
    KT_EXPECT_EQ(u32(tcp_hashfn(0x80000000, 0, 0, 0)), 0x7f807f80u & mask);
    // The two results first differ in bit 8: their low nine bits are 0x180 and 0x080. A table of
    // 256 slots or fewer cannot tell them apart, so the check is skipped there.
    if (mask >= 0x1ff) KT_EXPECT(u32(tcp_hashfn(0x80000000, 0, 0, 0)) != (0x80808080u & mask));
    // The keys combine to 0x101. The shift by 16 adds nothing and the shift by 8 flips the lowest
    // bit, which leaves 0x100.
    KT_EXPECT_EQ(u32(tcp_hashfn(0x00000100, 0, 0, 0x0001)), 0x00000100u & mask);
}

KTEST(tcp_tables, established_lookup_matches_four_values_and_device) {
    tables_ready();
    sock* a = new_sock();
    sock* b = new_sock();
    if (!a || !b) {
        KT_EXPECT(false);
        return;
    }
    a->state = b->state = TCP_ESTABLISHED;
    a->bound_addr = b->bound_addr = ADDR_A;
    a->num = b->num = 7000;
    a->peer_addr = b->peer_addr = PEER_1;
    a->peer_port = 80;
    b->peer_port = 81;
    b->bound_ifindex = 4;
    // The addresses, ports and state must be final by now, because the slot is computed from them
    // once and the sock is not moved when they change later.
    tcp_sock_hash(a);
    tcp_sock_hash(b);
    KT_EXPECT(a->pprev && b->pprev);
    // Mind the order of arguments: the hash takes the local pair first, while the lookup below
    // takes the peer's pair first.
    KT_EXPECT_EQ(a->hash_slot, tcp_hashfn(ADDR_A, 7000, PEER_1, 80));

    // Device 9 still finds this sock because it is bound to no device. The other one, bound to
    // device 4, is found through that device only.
    sock* got = tcp_sock_lookup(PEER_1, 80, ADDR_A, 7000, 9);
    KT_EXPECT(got == a);
    if (got) sock_unref(got);
    got = tcp_sock_lookup(PEER_1, 81, ADDR_A, 7000, 4);
    KT_EXPECT(got == b);
    if (got) sock_unref(got);
    KT_EXPECT(tcp_sock_lookup(PEER_1, 81, ADDR_A, 7000, 5) == nullptr);  // bound elsewhere
    KT_EXPECT(tcp_sock_lookup(PEER_2, 80, ADDR_A, 7000, 0) == nullptr);
    KT_EXPECT(tcp_sock_lookup(PEER_1, 80, ADDR_B, 7000, 0) == nullptr);
    // Each successful lookup took a reference that was given back above, so just the creator's is
    // left.
    KT_EXPECT_EQ(a->refs, 1);

    tcp_unhash(a);
    KT_EXPECT(a->pprev == nullptr);
    KT_EXPECT(tcp_sock_lookup(PEER_1, 80, ADDR_A, 7000, 0) == nullptr);
    tcp_unhash(a);  // a second unhash is harmless
    drop_sock(a);
    drop_sock(b);
}

KTEST(tcp_tables, listener_lookup_scores_address_and_device) {
    tables_ready();
    constexpr u16 PORT = 6300;
    sock* any = new_sock();
    sock* addr = new_sock();
    sock* both = new_sock();
    sock* other = new_sock();
    if (!any || !addr || !both || !other) {
        KT_EXPECT(false);
        return;
    }
    any->state = TCP_LISTEN;
    any->num = PORT;
    // Alone in its slot: the fast path takes it.
    tcp_sock_hash(any);
    sock* got = tcp_v4_lookup_listener(ADDR_B, PORT, 3);
    KT_EXPECT(got == any);
    if (got) sock_unref(got);

    addr->state = both->state = other->state = TCP_LISTEN;
    addr->num = both->num = PORT;
    // 6300 and 6332 both leave 28 when divided by 32, so this sock lies in the same chain and only
    // the comparison of ports keeps it out of the results.
    other->num = PORT + 32;  // same slot, another port
    addr->bound_addr = both->bound_addr = ADDR_A;
    both->bound_ifindex = 3;
    tcp_sock_hash(other);
    tcp_sock_hash(both);
    tcp_sock_hash(addr);

    struct {
        u32 daddr;
        int dif;
        sock* want;
    } const cases[] = {
        {ADDR_A, 3, both}, {ADDR_A, 2, addr}, {ADDR_B, 3, any}, {ADDR_B, 0, any},
    };
    for (const auto& c : cases) {
        got = tcp_v4_lookup_listener(c.daddr, PORT, c.dif);
        KT_EXPECT(got == c.want);
        if (got) sock_unref(got);
    }
    got = tcp_v4_lookup_listener(ADDR_A, PORT + 32, 0);
    KT_EXPECT(got == other);
    if (got) sock_unref(got);
    // This port falls into the same slot too, but no sock in the chain has it.
    KT_EXPECT(tcp_v4_lookup_listener(ADDR_A, PORT + 64, 0) == nullptr);
    // Equal scores: the first in the chain stays.
    sock* twin = new_sock();
    twin->state = TCP_LISTEN;
    twin->num = PORT;
    tcp_sock_hash(twin);
    got = tcp_v4_lookup_listener(ADDR_B, PORT, 0);
    // The twin was hashed last and is found before the older wildcard, so new listeners go to the
    // head of the chain.
    KT_EXPECT(got == twin);
    if (got) sock_unref(got);

    sock* all[] = {any, addr, both, other, twin};
    for (sock* sk : all) {
        // Unhashed while still in the listening state it was hashed under. The state changes only
        // afterwards.
        tcp_unhash(sk);
        KT_EXPECT_EQ(sk->refs, 1);
        sk->state = TCP_CLOSE;
        drop_sock(sk);
    }
}

KTEST(tcp_tables, connect_shares_an_ephemeral_port_among_distinct_connections) {
    tables_ready();
    // With a single port in the range, each connection has to share 45000 or fail.
    range_saved range(45000, 45000);
    sock* s[4] = {};
    for (sock*& sk : s) {
        sk = new_sock();
        if (!sk) {
            KT_EXPECT(false);
            return;
        }
        sk->state = TCP_SYN_SENT;
        sk->bound_addr = sk->saddr = ADDR_A;
        sk->peer_port = 80;
    }
    s[0]->peer_addr = PEER_1;
    s[1]->peer_addr = PEER_2;
    s[2]->peer_addr = PEER_1;  // the same four values as the first
    KT_EXPECT_EQ(tcp_connect_hash(s[0]), 0);
    KT_EXPECT_EQ(s[0]->num, 45000);
    KT_EXPECT_EQ(s[0]->src_port, 45000);
    // The value -1 marks a bucket created by an active open, as opposed to the 0 or 1 that a bind
    // leaves.
    KT_EXPECT_EQ(reinterpret_cast<tcp_bind_bucket*>(s[0]->prev)->fastreuse, -1);
    KT_EXPECT_EQ(tcp_connect_hash(s[1]), 0);
    KT_EXPECT_EQ(s[1]->num, 45000);
    // The port could be shared, but the four values would equal those of the first connection, and
    // the range has no other port to try.
    KT_EXPECT_EQ(tcp_connect_hash(s[2]), -EADDRNOTAVAIL);
    KT_EXPECT(s[2]->prev == nullptr && s[2]->pprev == nullptr);
    // A port a connection took is not free for a bind.
    s[3]->state = TCP_CLOSE;
    // Refused both by the search and when asked for by number, for a bucket marked -1 is closed to
    // binds.
    KT_EXPECT_EQ(tcp_bind_port(s[3], 0), 1);
    KT_EXPECT_EQ(tcp_bind_port(s[3], 45000), 1);

    sock* got = tcp_sock_lookup(PEER_2, 80, ADDR_A, 45000, 0);
    KT_EXPECT(got == s[1]);
    if (got) sock_unref(got);

    // Closing releases the port with the last owner.
    for (sock* sk : s) tcp_change_state(sk, TCP_CLOSE);
    KT_EXPECT(!bucket_exists(45000));
    for (sock* sk : s) drop_sock(sk);
}

KTEST(tcp_tables, connect_from_a_bound_port_checks_uniqueness) {
    tables_ready();
    constexpr u16 PORT = 6400;
    sock* a = new_sock();
    sock* b = new_sock();
    sock* c = new_sock();
    if (!a || !b || !c) {
        KT_EXPECT(false);
        return;
    }
    sock* abc[] = {a, b, c};
    for (sock* sk : abc) {
        // Reuse on all three, with none listening, is what lets them bind the same address and
        // port.
        sk->reuse_addr = 1;
        sk->bound_addr = ADDR_A;
        KT_EXPECT_EQ(tcp_bind_port(sk, PORT), 0);
        // Marks the port as chosen by the user. This bit makes the port outlast the close further
        // down; without it the number would drop to 0, as in the next case.
        sk->user_set |= SOCK_BINDPORT_LOCK;
        sk->state = TCP_SYN_SENT;
        sk->peer_port = 25;
    }
    a->peer_addr = PEER_1;
    b->peer_addr = PEER_2;
    c->peer_addr = PEER_1;
    KT_EXPECT_EQ(tcp_connect_hash(a), 0);
    KT_EXPECT_EQ(tcp_connect_hash(b), 0);
    KT_EXPECT_EQ(tcp_connect_hash(c), -EADDRNOTAVAIL);
    KT_EXPECT(c->pprev == nullptr);
    // A user-bound port stays with the sock when it closes.
    tcp_change_state(a, TCP_CLOSE);
    KT_EXPECT(a->pprev == nullptr);
    KT_EXPECT_EQ(a->num, PORT);
    // The same connect that failed before now succeeds: the first sock still owns the port, but it
    // has left the hash chain, so the four values are free again.
    KT_EXPECT_EQ(tcp_connect_hash(c), 0);
    for (sock* sk : abc) drop_sock(sk);
    KT_EXPECT(!bucket_exists(PORT));
}

KTEST(tcp_tables, a_sole_owner_is_hashed_without_a_search) {
    tables_ready();
    sock* a = new_sock();
    if (!a) {
        KT_EXPECT(false);
        return;
    }
    KT_EXPECT_EQ(tcp_bind_port(a, 6500), 0);
    a->state = TCP_SYN_SENT;
    a->bound_addr = ADDR_A;
    a->peer_addr = PEER_1;
    a->peer_port = 22;
    // The sock is the only owner of its bucket, so no other connection can use this port and there
    // is nothing to compare it with.
    KT_EXPECT_EQ(tcp_connect_hash(a), 0);
    KT_EXPECT_EQ(a->hash_slot, tcp_hashfn(ADDR_A, 6500, PEER_1, 22));
    sock* got = tcp_sock_lookup(PEER_1, 22, ADDR_A, 6500, 0);
    KT_EXPECT(got == a);
    if (got) sock_unref(got);
    tcp_change_state(a, TCP_CLOSE);
    // SOCK_BINDPORT_LOCK was not set here, so closing gives the port back and the bucket goes with
    // it.
    KT_EXPECT_EQ(a->num, 0);
    KT_EXPECT(!bucket_exists(6500));
    drop_sock(a);
}
