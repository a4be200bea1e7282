/* The IPv4 and ICMP headers as they lie on the wire, the ICMP types the tools use, the raw
   socket's ICMP filter, and the Internet checksum. */
#ifndef _NETINET_IPV4_H
#define _NETINET_IPV4_H
#include <stdint.h>
#include <stddef.h>

struct ipv4_header {
    uint8_t version_ihl;
    uint8_t tos;
    uint16_t total_length;
    uint16_t ident;
    uint16_t frag_word;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t check;
    uint32_t source;
    uint32_t dest;
};

#define IPV4_DF 0x4000
#define IPV4_MF 0x2000

struct icmp_message {
    uint8_t type;
    uint8_t code;
    uint16_t checksum;
    union {
        struct {
            uint16_t id;
            uint16_t sequence;
        } echo;
        uint32_t gateway;
        struct {
            uint16_t unused;
            uint16_t mtu;
        } frag;
        uint32_t rest;
    } un;
};

#define ICMP_TYPE_ECHOREPLY 0
#define ICMP_TYPE_DEST_UNREACH 3
#define ICMP_TYPE_SOURCE_QUENCH 4
#define ICMP_TYPE_REDIRECT 5
#define ICMP_TYPE_ECHO 8
#define ICMP_TYPE_TIME_EXCEEDED 11
#define ICMP_TYPE_PARAMETERPROB 12
#define ICMP_TYPE_TIMESTAMP 13
#define ICMP_TYPE_TIMESTAMPREPLY 14
#define ICMP_TYPE_ADDRESS 17
#define ICMP_TYPE_ADDRESSREPLY 18

/* The raw socket level and its one option: bit t set keeps ICMP type t away. */
#define SOL_RAW 255
#define ICMP_FILTER 1

/* Option types of the IPv4 header. */
#define IPOPT_END 0
#define IPOPT_NOP 1
#define IPOPT_RR 7
#define IPOPT_TS 68
#define IPOPT_LSRR 131
#define IPOPT_SSRR 137
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3

/* The folded, complemented one's-complement sum of a block. */
uint16_t inet_sum(const void* data, size_t length);

#endif
