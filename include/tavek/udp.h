// UDP over IPv4.
#pragma once
#include <tavek/types.h>

struct sock;
struct sockaddr;

extern "C" {
int udp_connect(sock* sk, sockaddr* address, int length);
int udp_disconnect(sock* sk, int flags);
}
