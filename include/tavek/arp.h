// ARP: the IPv4 neighbour table, the packets that fill it, its ioctls and /proc/net/arp.
#pragma once
#include <tavek/types.h>

struct sk_buff;
struct netdevice;
struct neigh_table;
struct neigh_ops;
struct packet_handler;
struct rt_cache_entry;

// Hardware types of the link layers ARP knows.
enum : u16 {
    ARPHRD_ETHER = 1,
    ARPHRD_IEEE802 = 6,
    ARPHRD_DLCI = 15,
    ARPHRD_IEEE802_TR = 800,
    ARPHRD_FDDI = 774,
};

enum : u16 { ARPOP_REQUEST = 1, ARPOP_REPLY = 2 };

// The fixed head of an ARP packet; the addresses follow.
struct arp_header {
    u16 hw_type;
    u16 proto_type;
    u8 hw_len;
    u8 proto_len;
    u16 op;
};
static_assert(sizeof(arp_header) == 8);

// The ARP ioctl record.
struct arp_request_record {
    u16 pa_family;
    u16 pa_port;
    u32 pa_addr;
    u8 pa_zero[8];
    u16 ha_family;
    u8 ha_data[14];
    s32 flags;
    u16 mask_family;
    u16 mask_port;
    u32 mask_addr;
    u8 mask_zero[8];
    char device[16];
};
static_assert(sizeof(arp_request_record) == 68);

enum : s32 {
    ATF_COM = 0x02,
    ATF_PERM = 0x04,
    ATF_PUBL = 0x08,
    ATF_NETMASK = 0x20,
    ATF_DONTPUB = 0x40,
};

enum : unsigned { SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955 };

extern "C" {
// 0 when the link destination was written and the packet can go; 1 when ARP queued or
// dropped the packet.
int arp_find(u8* destination, sk_buff* skb);
// Binds a route's next hop to its ARP neighbour (the route then holds a reference): 0, or
// -ENOBUFS when the neighbour table is full, or another negative error.
int arp_bind_route_neigh(rt_cache_entry* rt);

// The IPv4 neighbour table.
extern neigh_table arp_tbl;
extern neigh_ops arp_broken_ops;
extern packet_handler arp_packet_handler;
// Removes every ARP entry of a device.
void arp_flush_device(netdevice* dev);
// The ARP requests of family 2's ioctl: delete, get and set an entry.
int arp_ioctl_handler(unsigned cmd, void* user_request);
// Builds and sends one ARP packet; missing hardware addresses default to the device's own
// (sender) and its broadcast address (destination).
void arp_send(int op, u16 link_type, u32 target, netdevice* dev, u32 sender, const u8* dest_hw,
              const u8* sender_hw, const u8* target_hw);
int arp_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt);
// The link address of an IPv4 group on a device: 0, or -EINVAL for a link without a map
// (the broadcast address instead when allowed).
int arp_mcast_map(u32 group, u8* hw_out, const netdevice* dev, int allow_broadcast);
int arp_proc_info(char* buffer, char** start, long offset, int length);
void arp_boot_init();
}
