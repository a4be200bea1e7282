// The timers of a TCP sock, their handlers and the decisions taken in them: back-off, when a
// connection is given up, keepalive probing and a listener's SYN-ACK retries.
#pragma once
#include <tavek/sock.h>

extern "C" {
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;

void tcp_init_xmit_timers(sock* sk);
void tcp_write_timer_fire(unsigned long data);
void tcp_delack_fire(unsigned long data);
void tcp_keepalive_fire(unsigned long data);
void tcp_synack_scan(sock* sk);
// The connection is closed with the soft error, or ETIMEDOUT.
void tcp_timeout_abort(sock* sk);
// 1: the sock was reset and closed.
int tcp_orphan_pressure_check(sock* sk, int do_reset);
int tcp_orphan_retry_limit(sock* sk, int alive);
int tcp_retry_limit_check(sock* sk);
}
