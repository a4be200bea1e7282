/* TCP_INFO's connection-information record: 92 bytes in the processor's byte order; times in
   microseconds or milliseconds. */
#ifndef TAVEK_ABI_TCP_H
#define TAVEK_ABI_TCP_H
#include <tavek/abi/abi.h>

/* Bits of tcpi_options. */
enum { TCPI_OPT_TIMESTAMPS = 1, TCPI_OPT_SACK = 2, TCPI_OPT_WSCALE = 4, TCPI_OPT_ECN = 8 };

struct tcp_conn_info {
    unsigned char tcpi_state;
    unsigned char tcpi_ca_state;
    unsigned char tcpi_retransmits;
    unsigned char tcpi_probes;
    unsigned char tcpi_backoff;
    unsigned char tcpi_options;
    unsigned char tcpi_wscales; /* send scale in the high four bits, receive scale in the low */
    unsigned char tcpi_pad;
    unsigned int tcpi_rto_us;
    unsigned int tcpi_ato_us;
    unsigned int tcpi_snd_mss;
    unsigned int tcpi_rcv_mss;
    unsigned int tcpi_unacked;
    unsigned int tcpi_sacked;
    unsigned int tcpi_lost;
    unsigned int tcpi_retrans;
    unsigned int tcpi_fackets;
    unsigned int tcpi_last_data_sent_ms;
    unsigned int tcpi_last_ack_sent_ms;
    unsigned int tcpi_last_data_recv_ms;
    unsigned int tcpi_last_ack_recv_ms;
    unsigned int tcpi_pmtu;
    unsigned int tcpi_rcv_ssthresh;
    unsigned int tcpi_rtt_us;
    unsigned int tcpi_rttvar_us;
    unsigned int tcpi_snd_ssthresh;
    unsigned int tcpi_snd_cwnd;
    unsigned int tcpi_advmss;
    unsigned int tcpi_reordering;
};
abi_pin_size(struct tcp_conn_info, 92);
abi_pin_offset(struct tcp_conn_info, tcpi_rto_us, 8);
abi_pin_offset(struct tcp_conn_info, tcpi_reordering, 88);

#endif
