// A test-only socket family for driving the socket layer from inside the kernel: its socks are
// plain generic socks, and everything else is the "not supported" stubs.
#pragma once
#include <tavek/ktest.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include "net/core/socket_internal.h"

// A precondition of the rest of a case.
#define SOCK_REQUIRE(cond)      \
    do {                        \
        if (!(cond)) {          \
            KT_EXPECT(cond);    \
            return;             \
        }                       \
    } while (0)

namespace sock_fixture {

// A family number no family of this system uses.
constexpr int test_family = 30;

inline int test_release(socket* s) {
    sock* sk = s->sk;
    if (!sk) return 0;
    s->sk = nullptr;
    sock_detach(sk);
    sock_unref(sk);
    return 0;
}

inline constexpr socket_ops test_ops = {
    test_family,        test_release,       sock_no_bind,       sock_no_connect,
    sock_no_socketpair, sock_no_accept,     sock_no_getname,    datagram_poll,
    sock_no_ioctl,      sock_no_listen,     sock_no_shutdown,   sock_no_setsockopt,
    sock_no_getsockopt, sock_no_sendmsg,    sock_no_recvmsg,    sock_no_mmap,
    sock_no_sendpage,
};

inline int test_create(socket* s, int) {
    sock* sk = sk_alloc(test_family, gfp_kernel, 1);
    if (!sk) return -ENOMEM;
    s->ops = &test_ops;
    sock_init_data(s, sk);
    return 0;
}

inline constexpr socket_family test_family_record = {test_family, test_create, {0, 0}};

// The suites run before the socket layer's boot set-up.
inline void layer_ready() {
    sk_boot_init();
    skb_boot_init();
    sockfs_boot_init();
}

// A socket of the test family, registered for the fixture's life.
struct test_socket {
    socket* s = nullptr;
    sock* sk = nullptr;
    test_socket() {
        layer_ready();
        sock_register(&test_family_record);
        if (sock_create(test_family, SOCK_DGRAM, 0, &s) == 0) sk = s->sk;
    }
    ~test_socket() {
        if (s) sock_release(s);
        sock_unregister(test_family);
    }
    test_socket(const test_socket&) = delete;
    test_socket& operator=(const test_socket&) = delete;
};

// A buffer of `size` data bytes, charged to nobody.
inline sk_buff* data_buffer(unsigned size, u8 fill = 0x5a) {
    sk_buff* skb = alloc_skb(size, gfp_kernel);
    if (!skb) return nullptr;
    u8* p = skb_grow_tail(skb, size);
    for (unsigned i = 0; i < size; ++i) p[i] = u8(fill + i);
    return skb;
}

}  // namespace sock_fixture
