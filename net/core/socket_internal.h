// What the socket layer's own files share.
#pragma once
#include <tavek/types.h>
#include <tavek/net.h>
#include <tavek/file_table.h>

struct file_operations;
struct socket;
struct msghdr;
struct iovec;

extern "C" {
extern const file_operations socket_file_ops;
// Creates the sock cache and sizes the default buffer limits.
void sk_boot_init();
void net_core_sysctl_init();
int sockfs_boot_init();
}

// The message of a plain read or write: one vector entry over the caller's buffer.
void sock_single_msg(msghdr* m, iovec* entry, void* buffer, size_t size);

// A socket of a descriptor, held for one call.
struct socket_ref {
    int error = 0;  // before s: the lookup sets it
    socket* s;
    explicit socket_ref(int fd) : s(sockfd_lookup(fd, &error)) {}
    ~socket_ref() {
        if (s) sockfd_put(s);
    }
    socket_ref(const socket_ref&) = delete;
    socket_ref& operator=(const socket_ref&) = delete;
};

// A non-blocking file makes every call on it a don't-wait call.
inline int file_msg_flags(const file* f) { return (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0; }
