// What the PPP-over-Ethernet files share: the session hash and the frame paths.
#pragma once
#include <tavek/if_pppox.h>

extern "C" {
extern const ppp_channel_ops pppoe_chan_ops;
extern const pppox_proto_ops pppoe_proto;

// The session hash; each takes and drops the hash lock itself.
int pppoe_insert(pppox_sock_info* po);
pppox_sock_info* pppoe_remove(u16 sid, const u8* remote);
// The sock connected to the session with a reference taken, or null.
sock* pppoe_get_sock(u16 sid, const u8* remote);

int pppoe_deliver(sock* sk, sk_buff* skb);
int pppoe_send_frame(sock* sk, sk_buff* skb);
int pppoe_session_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt);
int pppoe_discovery_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt);
int pppoe_netdev_event(notifier_block* nb, unsigned long event, void* data);
int pppoe_proc_read(char* page, char** start, long offset, int count);
}
