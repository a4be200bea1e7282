// The family table, creation and release of sockets with their in-use count, and the file a
// socket gets as a descriptor.
#include "sock_fixture.h"
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>

using namespace sock_fixture;

// The case registers and unregisters the family twice, which shows that a freed slot can be taken
// again. It must end with the family absent, because the next case expects -EAFNOSUPPORT for it
// before registering it.
KTEST(sock, register_refuses_a_taken_or_impossible_slot) {
    layer_ready();
    KT_EXPECT_EQ(sock_register(&test_family_record), 0);
    KT_EXPECT_EQ(sock_register(&test_family_record), -EEXIST);
    static constexpr socket_family too_high = {NPROTO, test_create, {0, 0}};
    KT_EXPECT_EQ(sock_register(&too_high), -ENOBUFS);
    KT_EXPECT_EQ(sock_unregister(NPROTO), -1);
    KT_EXPECT_EQ(sock_unregister(test_family), 0);
    KT_EXPECT_EQ(sock_register(&test_family_record), 0);
    KT_EXPECT_EQ(sock_unregister(test_family), 0);
}

KTEST(sock, create_checks_family_and_type_and_counts_sockets) {
    layer_ready();
    socket* s = nullptr;
    KT_EXPECT_EQ(sock_create(NPROTO, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
    KT_EXPECT_EQ(sock_create(-1, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
    KT_EXPECT_EQ(sock_create(test_family, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);  // not registered
    sock_register(&test_family_record);
    // The family is registered by now, so these two refusals come from the type and not from a
    // missing family.
    KT_EXPECT_EQ(sock_create(test_family, 11, 0, &s), -EINVAL);
    KT_EXPECT_EQ(sock_create(test_family, -1, 0, &s), -EINVAL);
    int before = sockets_in_use;
    KT_EXPECT_EQ(sock_create(test_family, SOCK_DGRAM, 0, &s), 0);
    KT_EXPECT_EQ(sockets_in_use, before + 1);
    if (s) {
        KT_EXPECT_EQ(s->sstate, SS_UNCONNECTED);
        KT_EXPECT_EQ(s->type, SOCK_DGRAM);
        // sock_init_data, called by test_create, ties the two objects together: the sock sleeps on
        // the socket's own wait queue and points back to the socket.
        KT_EXPECT(s->sk && s->sk->sleep_queue == &s->wait && s->sk->socket == s);
        // 0140000 is the socket file type, and 0777 gives all permission bits.
        KT_EXPECT_EQ(s->inode->i_mode, 0140777);
        KT_EXPECT(socki_lookup(s->inode) == s);
        sock_release(s);
    }
    KT_EXPECT_EQ(sockets_in_use, before);
    sock_unregister(test_family);
}

// The descriptor's file is named "[inode number]" under the socket file system's root
// "socket:", and its close releases the socket.
KTEST(sock, mapped_socket_is_named_by_its_inode) {
    test_socket t;
    SOCK_REQUIRE(t.s);
    socket* s = t.s;
    int fd = sock_map_fd(s);
    SOCK_REQUIRE(fd >= 0);
    // Without this, the fixture's destructor would release the socket a second time after
    // sys_close has done so.
    t.s = nullptr;  // the descriptor owns it now
    int error = 0;
    socket* looked_up = sockfd_lookup(fd, &error);
    KT_EXPECT(looked_up == s);
    // A successful lookup holds a reference to the file. Were it kept, sys_close below would not
    // be the last put, and the in-use count would not drop.
    if (looked_up) sockfd_put(looked_up);
    file* f = s->file;
    char want[24];
    snprintf(want, sizeof want, "[%lu]", (unsigned long)s->inode->i_ino);
    KT_EXPECT_EQ(int(f->f_dentry->d_name.len), int(strlen(want)));
    KT_EXPECT_EQ(memcmp(f->f_dentry->d_name.name, want, strlen(want)), 0);
    dentry* root = f->f_dentry->d_parent;
    KT_EXPECT_EQ(int(root->d_name.len), 7);
    KT_EXPECT_EQ(memcmp(root->d_name.name, "socket:", 7), 0);
    KT_EXPECT(file_is_socket(f));
    KT_EXPECT(f->f_ops->open(s->inode, f) == -ENXIO);
    int before = sockets_in_use;
    KT_EXPECT_EQ(sys_close(unsigned(fd)), 0);
    KT_EXPECT_EQ(sockets_in_use, before - 1);
    KT_EXPECT(sockfd_lookup(fd, &error) == nullptr);
    KT_EXPECT_EQ(error, -EBADF);
}
