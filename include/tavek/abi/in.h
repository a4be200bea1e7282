/* IPv4 socket records: the address, the socket address (family, port and address in network
   order, eight spare bytes) and the packet-information control message. */
#ifndef TAVEK_ABI_IN_H
#define TAVEK_ABI_IN_H
#include <tavek/abi/abi.h>

struct in_addr {
    unsigned int s_addr;
};
abi_pin_size(struct in_addr, 4);

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    struct in_addr sin_addr;
    unsigned char sin_zero[8];
};
abi_pin_size(struct sockaddr_in, 16);
abi_pin_offset(struct sockaddr_in, sin_addr, 4);

struct in_pktinfo {
    int ipi_ifindex;
    struct in_addr ipi_spec_dst;
    struct in_addr ipi_addr;
};
abi_pin_size(struct in_pktinfo, 12);

#endif
