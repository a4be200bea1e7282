/* Netlink as programs see it: the 16-byte message header, the 12-byte address, the reserved
   message types and the header flags. */
#ifndef _NETLINK_H
#define _NETLINK_H
#include <stdint.h>

#define AF_NETLINK_FAMILY 16

#include <tavek/abi/netlink.h>

#define NETLINK_MSG_NOOP 1
#define NETLINK_MSG_ERROR 2
#define NETLINK_MSG_DONE 3
#define NETLINK_MSG_OVERRUN 4
#define NETLINK_MIN_TYPE 16

#define NETLINK_F_REQUEST 0x1
#define NETLINK_F_MULTI 0x2
#define NETLINK_F_ACK 0x4
#define NETLINK_F_ECHO 0x8
#define NETLINK_F_ROOT 0x100
#define NETLINK_F_MATCH 0x200
#define NETLINK_F_ATOMIC 0x400
#define NETLINK_F_REPLACE 0x100
#define NETLINK_F_EXCL 0x200
#define NETLINK_F_CREATE 0x400
#define NETLINK_F_APPEND 0x800

#define NETLINK_ALIGN(len) (((len) + 3u) & ~3u)
#define NETLINK_HDRLEN ((uint32_t)sizeof(struct netlink_header))
#define NETLINK_PAYLOAD(h) ((void*)((char*)(h) + NETLINK_HDRLEN))
/* The message after h, within a buffer that has left bytes from h on. */
#define NETLINK_NEXT(h, left) \
    ((left) -= NETLINK_ALIGN((h)->msg_len), (struct netlink_header*)((char*)(h) + NETLINK_ALIGN((h)->msg_len)))
#define NETLINK_OK(h, left) \
    ((left) >= (int)NETLINK_HDRLEN && (h)->msg_len >= NETLINK_HDRLEN && (int)(h)->msg_len <= (left))

/* A routing-netlink socket bound to a port of its own, or -1; a send to the kernel, 0 or
   -errno; and a dotted IPv4 address into its four bytes, 1 or 0 when it is not one. */
int netlink_route_open(void);
int netlink_route_send(int fd, const void* message, uint32_t length);
int parse_ipv4(const char* text, uint8_t out[4]);

#endif
