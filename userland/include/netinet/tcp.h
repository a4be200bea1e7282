/* TCP's level-6 socket options and the connection-information record of TCP_INFO. */
#ifndef _NETINET_TCP_H
#define _NETINET_TCP_H
#include <stdint.h>

#define SOL_TCP 6

#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12

/* Bits of tcpi_options. */
#define TCPI_OPT_TIMESTAMPS 1
#define TCPI_OPT_SACK 2
#define TCPI_OPT_WSCALE 4
#define TCPI_OPT_ECN 8

/* 92 bytes, in the machine's own (big-endian) order; times in microseconds or milliseconds. */
struct tcp_conn_info {
    uint8_t tcpi_state;
    uint8_t tcpi_ca_state;
    uint8_t tcpi_retransmits;
    uint8_t tcpi_probes;
    uint8_t tcpi_backoff;
    uint8_t tcpi_options;
    uint8_t tcpi_wscales; /* send scale in the high four bits, receive scale in the low */
    uint8_t tcpi_pad;
    uint32_t tcpi_rto_us;
    uint32_t tcpi_ato_us;
    uint32_t tcpi_snd_mss;
    uint32_t tcpi_rcv_mss;
    uint32_t tcpi_unacked;
    uint32_t tcpi_sacked;
    uint32_t tcpi_lost;
    uint32_t tcpi_retrans;
    uint32_t tcpi_fackets;
    uint32_t tcpi_last_data_sent_ms;
    uint32_t tcpi_last_ack_sent_ms;
    uint32_t tcpi_last_data_recv_ms;
    uint32_t tcpi_last_ack_recv_ms;
    uint32_t tcpi_pmtu;
    uint32_t tcpi_rcv_ssthresh;
    uint32_t tcpi_rtt_us;
    uint32_t tcpi_rttvar_us;
    uint32_t tcpi_snd_ssthresh;
    uint32_t tcpi_snd_cwnd;
    uint32_t tcpi_advmss;
    uint32_t tcpi_reordering;
};
_Static_assert(sizeof(struct tcp_conn_info) == 92, "the record is 92 bytes");

#endif
