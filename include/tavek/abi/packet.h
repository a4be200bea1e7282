/* The records of packet sockets: the link-level address, the old device-name address, a
   membership request, the statistics, a ring request and the head of every ring frame. */
#ifndef TAVEK_ABI_PACKET_H
#define TAVEK_ABI_PACKET_H
#include <tavek/abi/abi.h>

struct packet_address {
    unsigned short family;
    unsigned short protocol;
    int ifindex;
    unsigned short hw_type;
    unsigned char pkt_type;
    unsigned char addr_len;
    unsigned char addr[8];
};
abi_pin_size(struct packet_address, 20);
abi_pin_offset(struct packet_address, hw_type, 8);

struct packet_address_old {
    unsigned short family;
    char device[14];
    unsigned short protocol;
};
abi_pin_size(struct packet_address_old, 18);

struct packet_membership {
    int ifindex;
    unsigned short type;
    unsigned short alen;
    unsigned char address[8];
};
abi_pin_size(struct packet_membership, 16);

struct packet_stats {
    unsigned int packets;
    unsigned int drops;
};
abi_pin_size(struct packet_stats, 8);

struct ring_request {
    unsigned int block_size;
    unsigned int block_count;
    unsigned int frame_size;
    unsigned int frame_count;
};
abi_pin_size(struct ring_request, 16);

/* The head of every ring frame; the packet's address follows at its fixed offset. */
struct ring_frame_header {
    unsigned int status;
    unsigned int len;
    unsigned int snaplen;
    unsigned short mac;
    unsigned short net;
    unsigned int sec;
    unsigned int usec;
};
abi_pin_size(struct ring_frame_header, 24);
abi_pin_offset(struct ring_frame_header, mac, 12);
abi_pin_offset(struct ring_frame_header, sec, 16);

#endif
