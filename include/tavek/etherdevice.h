// Ethernet-style link headers, the Ethernet device defaults, loopback and the registration
// wrappers drivers use.
#pragma once
#include <tavek/netdevice.h>
#include <tavek/neighbour.h>

constexpr unsigned ETH_ALEN = 6;
// Two addresses of ETH_ALEN bytes plus the 2-byte type give 6 + 6 + 2 = 14, the size the assertion
// on ethhdr checks.
constexpr unsigned ETH_HLEN = 14;
// This value and ETH_P_802_2 lie below 0x0600, where the header's last field is an 802.3 length,
// so neither can be mistaken for a protocol number carried on the wire.
constexpr u16 ETH_P_802_3 = 0x0001;
constexpr u16 ETH_P_802_2 = 0x0004;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u16 ETH_P_ARP = 0x0806;

struct ethhdr {
    u8 destination[ETH_ALEN];
    u8 source[ETH_ALEN];
    // On the wire these two bytes are in network byte order, at offset 12. Packing also lets the
    // header be read at an odd address.
    u16 type;
} __attribute__((packed));
static_assert(sizeof(ethhdr) == 14);

// Clients chain through next, so a client must stay allocated while it is still linked. The two
// callbacks carry the receive and transmit directions.
struct datalink_client {
    u16 type_len;
    u8 type[8];
    const char* name;
    u16 header_length;
    int (*receive)(sk_buff*, netdevice*, packet_handler*);
    void (*push_header)(datalink_client*, sk_buff*, const u8* destination);
    datalink_client* next;
};

extern "C" {
int eth_push_header(sk_buff* skb, netdevice* dev, u16 type, const void* destination,
                    const void* source, unsigned length);
int eth_resolve_header(sk_buff* skb);
u16 eth_type_trans(sk_buff* skb, netdevice* dev);
int eth_source_addr(sk_buff* skb, u8* address);
int eth_hh_fill(neighbour* n, header_cache* hh);
void eth_hh_refresh(header_cache* hh, netdevice* dev, const u8* address);
datalink_client* p8023_client_create();
void p8023_client_destroy(datalink_client* client);

// Drivers' side (drivers/net).
extern netdevice loopback_dev;
extern netdevice* netdev_boot_list;
void ether_setup(netdevice* dev);
int eth_set_hw_address(netdevice* dev, void* address);
int eth_set_mtu(netdevice* dev, int mtu);
netdevice* alloc_dev(int priv_size);
netdevice* alloc_etherdev(int priv_size);
netdevice* netdev_alloc_setup(int priv_size, const char* pattern, void (*setup)(netdevice*));
netdevice* init_etherdev(netdevice* dev, int priv_size);
int register_netdev(netdevice* dev);
void unregister_netdev(netdevice* dev);
void netdev_driver_setup();
int loopback_setup(netdevice* dev);
// Interrupt autoprobing for old drivers; this platform's probe finds no line.
void autoirq_setup(int waittime);
int autoirq_report(int waittime);
}
