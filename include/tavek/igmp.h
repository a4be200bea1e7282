// IPv4 multicast group membership, as the socket family and the devices reach it.
#pragma once

struct sock;

extern "C" {
// Leaves every group the sock joined.
void ip_mc_drop_socket(sock* sk);
}
