/* Netlink as programs see it: the 16-byte header of every message, the 12-byte address and
   the payload of an error message. */
#ifndef TAVEK_ABI_NETLINK_H
#define TAVEK_ABI_NETLINK_H
#include <tavek/abi/abi.h>

/* Several messages may follow each other in a buffer, each 4-aligned. */
struct netlink_header {
    unsigned int msg_len; /* header included, not rounded up */
    unsigned short msg_type;
    unsigned short msg_flags;
    unsigned int msg_seq;
    unsigned int msg_port;
};
abi_pin_size(struct netlink_header, 16);
abi_pin_offset(struct netlink_header, msg_seq, 8);

struct netlink_addr {
    unsigned short family; /* 16 */
    unsigned short pad;
    unsigned int port_id; /* 0: the kernel */
    unsigned int groups;  /* bit n-1 stands for group n */
};
abi_pin_size(struct netlink_addr, 12);

/* The payload of an error message: the error (0 acknowledges), then the request's header, or
   the whole request for an error. */
struct netlink_error_payload {
    int error;
    struct netlink_header request;
};
abi_pin_size(struct netlink_error_payload, 20);

#endif
