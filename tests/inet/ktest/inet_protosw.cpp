// The IPv4 protocol switch: which entry a socket type and protocol pick, the wildcard and
// the refused raw protocol 0, permanent entries, and the capability an entry asks for.
#include "tests/sockets/ktest/sock_fixture.h"
#include <tavek/af_inet.h>
#include <tavek/inet_sock.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <tavek/string.h>

namespace {

int hashed;
void count_hash(sock*) { ++hashed; }
void unhash(sock*) {}
void close_sock(sock* sk, long) { inet_sock_release(sk); }

sock_prot test_prot = {.close = close_sock, .hash = count_hash, .unhash = unhash, .name = "TEST"};
sock_prot other_prot = {.close = close_sock, .hash = count_hash, .unhash = unhash, .name = "OTHER"};

inet_protosw dgram_entry = {nullptr, nullptr, 2, 17, &test_prot, &inet_dgram_ops, -1, 0, INET_PROTOSW_PERMANENT};
inet_protosw dgram_rival = {nullptr, nullptr, 2, 17, &other_prot, &inet_dgram_ops, -1, 0, 0};
inet_protosw raw_wildcard = {nullptr, nullptr, 3, 0, &test_prot, &inet_dgram_ops, 13, 0, INET_PROTOSW_REUSE};
inet_protosw raw_icmp = {nullptr, nullptr, 3, 1, &other_prot, &inet_dgram_ops, 13, 0, 0};
inet_protosw illegal = {nullptr, nullptr, 11, 1, &other_prot, &inet_dgram_ops, -1, 0, 0};

bool ready;
void switch_ready() {
    sock_fixture::layer_ready();
    if (ready) return;
    ready = true;
    sock_register(&inet_family_ops);
    inet_register_protosw(&dgram_entry);
    inet_register_protosw(&dgram_rival);  // refused: the permanent entry stays
    inet_register_protosw(&raw_wildcard);
    inet_register_protosw(&illegal);
}

// Creates a socket and reports its transport and protocol; the socket is released again.
struct made {
    int err;
    sock_prot* prot;
    int proto;
    int header_included;
    int reuse;
};
made create(int type, int protocol) {
    socket* s = nullptr;
    made m{};
    m.err = sock_create(2, type, protocol, &s);
    if (m.err == 0 && s) {
        m.prot = s->sk->prot_ops;
        m.proto = s->sk->proto;
        m.header_included = inet_part(s->sk)->header_included;
        m.reuse = s->sk->reuse_addr;
        sock_release(s);
    }
    return m;
}

}  // namespace

KTEST(inet, protocol_switch_choices) {
    switch_ready();
    made m = create(2, 0);
    KT_EXPECT_EQ(m.err, 0);
    KT_EXPECT(m.prot == &test_prot);
    KT_EXPECT_EQ(m.proto, 17);
    KT_EXPECT_EQ(create(2, 6).err, -ESOCKTNOSUPPORT);
    KT_EXPECT_EQ(create(3, 0).err, -ESOCKTNOSUPPORT);
    KT_EXPECT_EQ(create(2, 256).err, -EINVAL);
    KT_EXPECT_EQ(create(2, -1).err, -EINVAL);
    KT_EXPECT_EQ(create(4, 0).err, -ESOCKTNOSUPPORT);

    int before = hashed;
    m = create(3, 255);
    KT_EXPECT_EQ(m.err, 0);
    KT_EXPECT_EQ(m.header_included, 1);
    KT_EXPECT_EQ(m.reuse, 1);
    KT_EXPECT_EQ(hashed, before + 1);  // a raw sock is hashed at once
    KT_EXPECT(create(3, 1).prot == &test_prot);

    // A later entry for raw ICMP goes in front of the wildcard, and its removal restores it.
    inet_register_protosw(&raw_icmp);
    KT_EXPECT(create(3, 1).prot == &other_prot);
    KT_EXPECT(create(3, 17).prot == &test_prot);
    inet_unregister_protosw(&raw_icmp);
    KT_EXPECT(create(3, 1).prot == &test_prot);
    // The permanent entry cannot be removed.
    inet_unregister_protosw(&dgram_entry);
    KT_EXPECT(create(2, 17).prot == &test_prot);
}

KTEST(inet, raw_sockets_need_raw_network_access) {
    switch_ready();
    unsigned long caps = current->caps_effective;
    current->caps_effective &= ~(1ul << 13);
    KT_EXPECT_EQ(create(3, 1).err, -EPERM);
    KT_EXPECT_EQ(create(2, 17).err, 0);
    current->caps_effective = caps;
    KT_EXPECT_EQ(create(3, 1).err, 0);
}

KTEST(inet, socket_names_carry_no_stale_bytes) {
    switch_ready();
    socket* s = nullptr;
    KT_EXPECT_EQ(sock_create(2, 2, 0, &s), 0);
    if (!s) return;
    sockaddr_in name;
    memset(&name, 0xa5, sizeof name);
    int length = 0;
    KT_EXPECT_EQ(inet_sock_getname(s, reinterpret_cast<sockaddr*>(&name), &length, 0), 0);
    KT_EXPECT_EQ(length, int(sizeof name));
    const u8 zero[8] = {};
    KT_EXPECT_EQ(memcmp(name.sin_zero, zero, sizeof zero), 0);
    sock_release(s);
}

namespace {

int init_closes, init_destroys;
int refuse_init(sock*) { return -ENOMEM; }
int count_destroy(sock*) {
    ++init_destroys;
    return 0;
}
void count_close(sock* sk, long) {
    ++init_closes;
    inet_sock_release(sk);
}
sock_prot failing_init_prot = {.close = count_close, .init = refuse_init, .destroy = count_destroy,
                               .unhash = unhash, .name = "NOINIT"};
inet_protosw failing_init_entry = {nullptr, nullptr, 4, 99, &failing_init_prot, &inet_dgram_ops, -1, 0, 0};

}  // namespace

KTEST(inet, a_refused_transport_init_frees_the_sock_once) {
    switch_ready();
    inet_register_protosw(&failing_init_entry);
    init_closes = init_destroys = 0;
    // The sock is released by the family itself; the socket's release must not reach it again.
    KT_EXPECT_EQ(create(4, 99).err, -ENOMEM);
    KT_EXPECT_EQ(init_destroys, 1);
    KT_EXPECT_EQ(init_closes, 0);
    inet_unregister_protosw(&failing_init_entry);
}
