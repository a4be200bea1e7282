// Raw IPv4 sockets: the table by protocol, fan-out of received packets and ICMP errors, and
// the transport record of socket type 3.
#pragma once
#include <tavek/types.h>

struct sk_buff;
struct sock;
struct ip_header;
struct sock_prot;
struct inet_protosw;
struct sockaddr;
struct msghdr;

constexpr int RAW_HTABLE_SIZE = 32;

// The level of the raw socket options, and its one option.
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;

// A raw sock's own state, in the transport area of the sock.
struct raw_sock_part {
    u32 icmp_filter;  // bit t set keeps ICMP type t away
};

extern "C" {
// Raw socks by protocol & 31, newest first; a non-empty slot is the sign to call raw_fan_out.
extern sock* raw_sock_table[RAW_HTABLE_SIZE];
extern sock_prot raw_sock_prot;
// The protocol-switch entry of socket type 3: any protocol, capability 13.
extern inet_protosw raw_protosw;

void raw_sock_hash(sock* sk);
void raw_sock_unhash(sock* sk);
sock* raw_sock_lookup(sock* first, u16 protocol, u32 remote, u32 local, s32 ifindex);
// Clones to every matching raw sock but the last, which is returned held.
sock* raw_fan_out(sk_buff* skb, ip_header* iph, int slot);
void raw_report_icmp(sock* sk, sk_buff* skb, u32 info);
int raw_receive(sock* sk, sk_buff* skb);
int raw_queue_packet(sock* sk, sk_buff* skb);
int raw_proc_info(char* buffer, char** start, long offset, int length);

// The operations of raw_sock_prot.
void raw_close_sock(sock* sk, long timeout);
int raw_sock_init(sock* sk);
int raw_sock_bind(sock* sk, sockaddr* address, int length);
int raw_send_msg(sock* sk, msghdr* msg, int length);
int raw_recv_msg(sock* sk, msghdr* msg, int length, int noblock, int flags, int* address_length);
int raw_set_option(sock* sk, int level, int name, char* value, int length);
int raw_get_option(sock* sk, int level, int name, char* value, int* length);
int raw_sock_ioctl(sock* sk, int cmd, unsigned long arg);
}
