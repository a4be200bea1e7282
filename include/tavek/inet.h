// The IPv4 family as other families reach it.
#pragma once
#include <tavek/net.h>

extern "C" {
// The operations of IPv4 datagram sockets: other families pass the address and routing
// requests to its ioctl.
extern const socket_ops inet_dgram_ops;
}
