// What the socket layer's own files share.
#pragma once
#include <tavek/types.h>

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
