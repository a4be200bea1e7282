/* IPv4 socket records: the address, the socket address (family, port and address in network
   order, eight spare bytes), the packet-information control message and the error-queue
   report. */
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

/* What a reader of the error queue is told about one error; the offender's address follows it
   in the control message. */
struct abi_record(extended_error, sock_extended_err) {
    unsigned int ee_errno;
    unsigned char ee_origin;
    unsigned char ee_type;
    unsigned char ee_code;
    unsigned char ee_pad;
    unsigned int ee_info;
    unsigned int ee_data;
};
abi_pin_size(struct abi_record(extended_error, sock_extended_err), 16);
abi_pin_offset(struct abi_record(extended_error, sock_extended_err), ee_info, 8);

#endif
