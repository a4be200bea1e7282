// UDP over IPv4: the header, the socket hash with its port allocation, the transport record
// behind IPv4 datagram sockets, and the handlers IPv4 input and ICMP reach.
#pragma once
#include <tavek/types.h>
#include <tavek/af_inet.h>
#include <tavek/inet_sock.h>

struct msghdr;
struct sockaddr;

// The UDP header as it lies on the wire, all fields big-endian.
struct udp_header {
    u16 source;
    u16 dest;
    u16 length;
    u16 check;
};
static_assert(sizeof(udp_header) == 8);

constexpr int UDP_HTABLE_SIZE = 128;

// The ioctls UDP answers itself: bytes queued for sending, bytes of the next datagram.
enum : unsigned { UDP_IOCTL_OUTQ = 0x40047473, UDP_IOCTL_INQ = 0x4004667f };

extern "C" {
// Socks by local port & 127, newest first.
extern sock* udp_hash[UDP_HTABLE_SIZE];
extern int udp_port_rover;
// The hash lock, held for the scope of one of these. On one processor it is bottom halves
// held off and has no storage of its own.
struct udp_hash_lock {
    udp_hash_lock() { local_bh_disable(); }
    ~udp_hash_lock() { local_bh_enable(); }
    udp_hash_lock(const udp_hash_lock&) = delete;
    udp_hash_lock& operator=(const udp_hash_lock&) = delete;
};

extern sock_prot udp_prot;
extern inet_protocol udp_protocol;

// get_port: 0 when the port is the sock's, 1 when it cannot be had.
int udp_bind_port(sock* sk, unsigned short port);
void udp_sock_hash(sock* sk);
void udp_sock_unhash(sock* sk);
// The best sock for a datagram (addresses and ports in network order), without a reference;
// the _hold form takes one.
sock* udp_sock_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
sock* udp_sock_lookup_hold(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);

int udp_receive(sk_buff* skb);
void udp_icmp_error(sk_buff* skb, u32 info);
// 0 when queued; -1 when dropped (and freed).
int udp_queue_datagram(sock* sk, sk_buff* skb);

int udp_sendmsg(sock* sk, msghdr* m, int length);
int udp_recv_msg(sock* sk, msghdr* m, int length, int noblock, int flags, int* address_length);
int udp_connect(sock* sk, sockaddr* address, int length);
int udp_disconnect(sock* sk, int flags);
int udp_ioctl(sock* sk, int cmd, unsigned long arg);
void udp_close_sock(sock* sk, long timeout);

int udp_proc_info(char* buffer, char** start, long offset, int length);
}
