// Packet sockets (family 17): the records programs exchange with them and the family's set-up.
#pragma once
#include <tavek/types.h>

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

struct packet_address {
    u16 family;
    u16 protocol;
    s32 ifindex;
    u16 hw_type;
    u8 pkt_type;
    u8 addr_len;
    u8 addr[8];
};
static_assert(sizeof(packet_address) == 20);

struct packet_address_old {
    u16 family;
    char device[14];
    u16 protocol;
};
static_assert(sizeof(packet_address_old) == 18);

struct packet_membership {
    s32 ifindex;
    u16 type;
    u16 alen;
    u8 address[8];
};
static_assert(sizeof(packet_membership) == 16);

struct packet_stats {
    u32 packets;
    u32 drops;
};
static_assert(sizeof(packet_stats) == 8);

struct ring_request {
    u32 block_size;
    u32 block_count;
    u32 frame_size;
    u32 frame_count;
};
static_assert(sizeof(ring_request) == 16);

// The head of every ring frame; the packet's address follows at RING_ADDRESS_OFFSET.
struct ring_frame_header {
    u32 status;
    u32 len;
    u32 snaplen;
    u16 mac;
    u16 net;
    u32 sec;
    u32 usec;
};
static_assert(sizeof(ring_frame_header) == 24);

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
