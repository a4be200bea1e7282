// Network devices: the record of one interface, its statistics and the interface request
// that user programs exchange with the device core.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/timer.h>

struct sk_buff;
struct netdevice;
struct neighbour;
struct neigh_parms;
struct header_cache;
struct qdisc;
struct dev_mc_entry;
struct loaded_module;
struct interface_request;
struct interface_map;

constexpr unsigned IFNAMSIZ = 16;
constexpr unsigned MAX_ADDR_LEN = 8;

// link_state bits.
enum : u32 {
    LINK_XOFF = 0x01,
    LINK_START = 0x02,
    LINK_PRESENT = 0x04,
    LINK_SCHED = 0x08,
    LINK_NOCARRIER = 0x10,
    LINK_RX_SCHED = 0x20,
};

// Interface flags as user programs see them.
enum : u16 {
    IFF_UP = 0x1,
    IFF_BROADCAST = 0x2,
    IFF_DEBUG = 0x4,
    IFF_LOOPBACK = 0x8,
    IFF_POINTOPOINT = 0x10,
    IFF_NOTRAILERS = 0x20,
    IFF_RUNNING = 0x40,
    IFF_NOARP = 0x80,
    IFF_PROMISC = 0x100,
    IFF_ALLMULTI = 0x200,
    IFF_MASTER = 0x400,
    IFF_SLAVE = 0x800,
    IFF_MULTICAST = 0x1000,
    IFF_PORTSEL = 0x2000,
    IFF_AUTOMEDIA = 0x4000,
    IFF_DYNAMIC = 0x8000,
};

// Feature bits.
enum : u32 {
    NETIF_F_SG = 0x01,
    NETIF_F_IP_CSUM = 0x02,
    NETIF_F_NO_CSUM = 0x04,
    NETIF_F_HW_CSUM = 0x08,
    NETIF_F_DYNALLOC = 0x10,
    NETIF_F_HIGHDMA = 0x20,
    NETIF_F_FRAGLIST = 0x40,
};

struct netdev_stats {
    u32 rx_packets, tx_packets, rx_bytes, tx_bytes;
    u32 rx_errors, tx_errors, rx_dropped, tx_dropped;
    u32 multicast, collisions;
    u32 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors;
    u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors;
    u32 rx_compressed, tx_compressed;
};
static_assert(sizeof(netdev_stats) == 23 * 4);

struct netdevice {
    char name[IFNAMSIZ];
    u32 shm_rx_end, shm_rx_start;
    u32 shm_end, shm_start;
    u32 io_base;
    u32 irq;
    u8 port_select;
    u8 dma;
    u32 link_state;
    netdevice* next;
    int (*init)(netdevice*);
    netdevice* next_on_output;
    s32 if_index;
    s32 if_link;
    netdev_stats* (*get_stats)(netdevice*);
    u32 last_tx_time;
    u32 last_rx_time;
    u16 flags;
    u16 user_flags;
    u16 private_flags;
    u32 mtu;
    u16 hw_type;
    u16 header_len;
    void* priv;
    netdevice* master;
    u8 broadcast_addr[MAX_ADDR_LEN];
    u8 hw_addr[MAX_ADDR_LEN];
    u8 hw_addr_len;
    dev_mc_entry* mc_list;
    u32 mc_count;
    s32 promisc_count, allmulti_count;
    s32 watchdog_ticks;
    kernel_timer watchdog_timer;
    void* ip_ptr;
    void* dn_ptr;
    void* ip6_ptr;
    list_link poll_link;
    s32 rx_quota, rx_weight;
    qdisc* qdisc;
    struct qdisc* qdisc_parked;
    struct qdisc* qdisc_list;
    u32 tx_qlen;
    u32 tx_lock;
    s32 tx_lock_owner;
    u32 queue_lock;
    s32 refcount;
    s32 deadbeaf;
    u32 features;
    void (*uninit)(netdevice*);
    void (*destructor)(netdevice*);
    int (*open)(netdevice*);
    int (*stop)(netdevice*);
    int (*transmit)(sk_buff*, netdevice*);
    int (*poll)(netdevice*, int* budget);
    int (*push_header)(sk_buff*, netdevice*, u16 type, const void* destination,
                       const void* source, unsigned length);
    int (*resolve_header)(sk_buff*);
    void (*set_multicast_list)(netdevice*);
    int (*set_hw_address)(netdevice*, void* address);
    int (*ioctl)(netdevice*, interface_request*, int code);
    int (*set_config)(netdevice*, interface_map*);
    int (*fill_header_cache)(neighbour*, header_cache*);
    void (*update_header_cache)(header_cache*, netdevice*, const u8* address);
    int (*change_mtu)(netdevice*, int mtu);
    void (*tx_timeout)(netdevice*);
    void* unused_slots_a[3];
    int (*parse_header)(sk_buff*, u8* address);
    int (*neigh_setup)(netdevice*, neigh_parms*);
    void* unused_slot_b;
    loaded_module* owner;
};

extern "C" {
int netdev_boot_init();
}

extern "C" {
// The device of that name (at most 16 bytes compared), or null; no reference is taken.
netdevice* __dev_get_by_name(const char* name);
}
