// The byte counts the socket calls hand to a family: a caller's count above the largest int
// must reach the family as that largest int, never as a negative size.
#include "sock_fixture.h"
#include <tavek/errno.h>
#include <tavek/syscalls.h>
#include <tavek/file_table.h>

using namespace sock_fixture;

namespace {

constexpr int counting_family = 29;
// The size last handed to the family, written by both record functions and read back by the test
// after each call.
constinit int seen_size = 0;

// Notes the size and moves no bytes, so a four-byte buffer will do for counts of 2 GB and more.
int record_send(socket*, msghdr*, int size, scm_cookie*) {
    seen_size = size;
    return 0;
}
int record_recv(socket*, msghdr*, int size, int, scm_cookie*) {
    seen_size = size;
    return 0;
}

// The entries are matched by position, so their order must follow the members of socket_ops.
constexpr socket_ops counting_ops = {
    counting_family,    test_release,       sock_no_bind,       sock_no_connect,
    sock_no_socketpair, sock_no_accept,     sock_no_getname,    datagram_poll,
    sock_no_ioctl,      sock_no_listen,     sock_no_shutdown,   sock_no_setsockopt,
    sock_no_getsockopt, record_send,        record_recv,        sock_no_mmap,
    sock_no_sendpage,
};

int counting_create(socket* s, int protocol) {
    int error = test_create(s, protocol);
    // The table is put in only after test_create has succeeded, so that sends and receives on this
    // socket end in the record functions.
    if (!error) s->ops = &counting_ops;
    return error;
}

constexpr socket_family counting_record = {counting_family, counting_create, {0, 0}};

}  // namespace

KTEST(sock, counts_above_the_largest_int_reach_the_family_cut) {
    layer_ready();
    SOCK_REQUIRE(sock_register(&counting_record) == 0);
    int fd = int(sys_socket(counting_family, SOCK_DGRAM, 0));
    KT_EXPECT(fd >= 0);
    if (fd >= 0) {
        using call = long (*)(int fd, size_t count);
        // Static, so the lambdas can use it without a capture; with one they would not convert to
        // the plain function pointer in row.
        static char buffer[4];
        struct row {
            call c;
            size_t count;
        } rows[] = {
            {[](int f, size_t n) { return sys_read(unsigned(f), buffer, n); }, 0xfffffff0u},
            {[](int f, size_t n) { return sys_write(unsigned(f), buffer, n); }, 0x80000000u},
            {[](int f, size_t n) { return sys_sendto(f, buffer, n, 0, nullptr, 0); }, 0xfffffff0u},
            {[](int f, size_t n) { return sys_send(f, buffer, n, 0); }, 0xffffffffu},
            {[](int f, size_t n) { return sys_recvfrom(f, buffer, n, 0, nullptr, nullptr); },
             0x80000000u},
            {[](int f, size_t n) { return sys_recv(f, buffer, n, 0); }, 0xfffffff0u},
        };
        for (const row& r : rows) {
            // Reset for each row, or a call that never reached the family would pass on the value
            // left by the row before.
            seen_size = -1;
            KT_EXPECT_EQ(r.c(fd, r.count), 0);
            // Taken as a 32-bit int, 0xfffffff0 would be -16 and 0x80000000 the lowest negative
            // value; both must arrive as 2147483647.
            KT_EXPECT_EQ(seen_size, 0x7fffffff);
        }
        KT_EXPECT_EQ(sys_close(unsigned(fd)), 0);
    }
    // Outside the if, so the family is removed even when no socket could be opened.
    sock_unregister(counting_family);
}
