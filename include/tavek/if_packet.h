// Packet sockets (family 17): the records programs exchange with them and the family's set-up.
#pragma once
#include <tavek/types.h>
#include <tavek/abi/packet.h>

constexpr int SOL_PACKET = 263;
enum : int {
    PACKET_ADD_MEMBERSHIP = 1,
    PACKET_DROP_MEMBERSHIP = 2,
    PACKET_RX_RING = 5,
    PACKET_STATISTICS = 6,
    PACKET_COPY_THRESH = 7,
};

// packet_membership.type
enum : u16 { PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2 };

enum : u32 {
    RING_KERNEL = 0,
    RING_USER = 1,
    RING_COPY = 2,
    RING_LOSING = 4,
    RING_CSUMNOTREADY = 8,
};
constexpr unsigned RING_ADDRESS_OFFSET = 32;
constexpr unsigned RING_HEADER_LEN = 52;

extern "C" {
int pkt_init();
void pkt_exit();
}
