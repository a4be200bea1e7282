/* Packet sockets: their address records, options, ring frames and filter programs, and the
   interface requests that name a device. */
#ifndef _PACKET_H
#define _PACKET_H
#include <stdint.h>

#define SOL_PACKET 263
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7

#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4

#define ETH_P_ALL 0x0003

#include <tavek/abi/packet.h>
#define RING_USER 1
#define RING_COPY 2
#define RING_LOSING 4
#define RING_ADDRESS_OFFSET 32

struct filter_insn {
    uint16_t code;
    uint8_t jt;
    uint8_t jf;
    uint32_t k;
};

struct filter_program {
    uint16_t len;
    struct filter_insn* insns;
};

/* The interface request of the device ioctls. */
struct if_request {
    char name[16];
    union {
        int32_t value;
        int16_t flags;
        uint8_t bytes[16];
    } u;
};
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFINDEX 0x8933
#define IFF_UP 0x1
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200

#endif
