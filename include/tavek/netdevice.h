// Network devices: the record of one interface, its statistics and the interface request
// that user programs exchange with the device core.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/timer.h>
#include <tavek/notifier.h>
#include <tavek/skbuff.h>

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

// Events of the network-device notifier chain; the data is the netdevice.
enum : unsigned long {
    NETDEV_UP = 1,
    NETDEV_DOWN = 2,
    NETDEV_CHANGE = 4,
    NETDEV_REGISTER = 5,
    NETDEV_UNREGISTER = 6,
    NETDEV_CHANGEMTU = 7,
    NETDEV_CHANGEADDR = 8,
    NETDEV_GOING_DOWN = 9,
    NETDEV_CHANGENAME = 10,
};

struct interface_map {
    u32 shm_start;
    u32 shm_end;
    u16 io_base;
    u8 irq;
    u8 dma;
    u8 port_select;
};

// The argument of the interface ioctls: a name, then one of the union's readings.
struct interface_request {
    char name[IFNAMSIZ];
    union {
        struct {
            u16 family;
            u8 data[14];
        } address;
        s32 value;
        s16 flags;  // the first 16 bits
        char new_name[IFNAMSIZ];
        interface_map map;
    };
};
static_assert(sizeof(interface_request) == 32);

struct interface_list_request {
    s32 length;
    void* buffer;
};
static_assert(sizeof(interface_list_request) == 8);

// A family's part of the interface list: (device, buffer or null for a size query, room)
// -> bytes written or needed, negative on a fault.
using gifconf_fn = int (*)(netdevice*, void* buffer, int room);

struct netdev_boot_setting {
    char name[IFNAMSIZ];
    interface_map map;
};

// A protocol's (or a tap's) registration for received packets.
constexpr u16 ETH_P_ALL = 3;
struct packet_handler {
    u16 type;
    netdevice* device;
    int (*receive)(sk_buff*, netdevice*, packet_handler*);
    void* priv;
    packet_handler* next;
};

struct softnet_queue {
    s32 throttled;
    s32 congestion;
    s32 avg_backlog;
    sk_buff_queue rx_backlog;
    list_link poll_list;
    netdevice* output_queue;
    sk_buff* completion_queue;
    netdevice backlog_dev;
};

struct rx_stats {
    u32 total;
    u32 dropped;
    u32 time_squeeze;
    u32 throttled;
    u32 fastroute[4];
    u32 fastroute_spare;
    u32 cpu_collision;
};

// Results of enqueueing and of netif_rx.
enum : int {
    NET_XMIT_SUCCESS = 0,
    NET_XMIT_DROP = 1,
    NET_XMIT_CN = 2,
    NET_XMIT_BYPASS = 4,
};
enum : int {
    NET_RX_SUCCESS = 0,
    NET_RX_DROP = 1,
    NET_RX_CN_LOW = 2,
    NET_RX_CN_MOD = 3,
    NET_RX_CN_HIGH = 4,
};

extern "C" {
extern netdevice* dev_base;
extern u32 dev_base_lock;
extern notifier_block* netdev_chain;
extern softnet_queue softnet_data[1];
extern rx_stats netdev_rx_stats[1];
extern int netdev_boot_phase;
// net.core tunables of the roads.
extern int netdev_max_backlog;
extern int weight_p;
extern int no_cong;
extern int lo_cong;
extern int mod_cong;
// Adds the net.core directory of tunables (made by the socket-buffer set-up).
void net_core_sysctl_register();

int netdev_boot_init();

netdevice* __dev_get_by_name(const char* name);
netdevice* dev_get_by_name(const char* name);
int dev_get(const char* name);
netdevice* __dev_get_by_index(int index);
netdevice* dev_get_by_index(int index);
netdevice* dev_find_by_hwaddr(u16 type, const u8* address);
int dev_new_index();
int dev_alloc_name(netdevice* dev, const char* pattern);
netdevice* dev_alloc(const char* pattern, int* error);

int register_netdevice(netdevice* dev);
int unregister_netdevice(netdevice* dev);
void netdev_finish_unregister(netdevice* dev);
int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);

int dev_open(netdevice* dev);
int dev_close(netdevice* dev);
int dev_apply_flags(netdevice* dev, unsigned flags);
unsigned dev_get_flags(const netdevice* dev);
void dev_set_promiscuity(netdevice* dev, int inc);
void dev_set_allmulti(netdevice* dev, int inc);
void netdev_state_change(netdevice* dev);
int netdev_set_master(netdevice* slave, netdevice* master);
void dev_load(const char* name);

// The interface requests (0x8910-0x8995, 0x89f0-0x89ff) of the socket families' ioctls.
int dev_ioctl(unsigned code, void* user);
int register_gifconf(unsigned family, gifconf_fn handler);

int netdev_add_boot_setting(const char* name, const interface_map* map);
int netdev_apply_boot_setup(netdevice* dev);

void dev_add_pack(packet_handler* pt);
void dev_remove_pack(packet_handler* pt);
int dev_queue_xmit(sk_buff* skb);
void dev_queue_xmit_taps(sk_buff* skb, netdevice* dev);
sk_buff* skb_checksum_help(sk_buff* skb);
int netif_rx(sk_buff* skb);
int netif_receive_skb(sk_buff* skb);
int default_rebuild_header(sk_buff* skb);
// Puts a device on the poll list (started devices only).
void netif_rx_schedule(netdevice* dev);
// Puts a device on the output queue for the transmit softirq.
void netif_schedule(netdevice* dev);

// Utilities shared by the network code.
unsigned long net_random();
void net_srandom(unsigned long entropy);
int net_ratelimit();
extern int net_msg_cost;
extern int net_msg_burst;
}

inline void dev_hold(netdevice* dev) { __atomic_add_fetch(&dev->refcount, 1, __ATOMIC_SEQ_CST); }
inline void dev_put(netdevice* dev) {
    if (__atomic_sub_fetch(&dev->refcount, 1, __ATOMIC_SEQ_CST) == 0)
        netdev_finish_unregister(dev);
}

inline bool netif_running(const netdevice* dev) { return dev->link_state & LINK_START; }
inline bool netif_carrier_ok(const netdevice* dev) { return !(dev->link_state & LINK_NOCARRIER); }
inline bool netif_queue_stopped(const netdevice* dev) { return dev->link_state & LINK_XOFF; }
inline bool netif_device_present(const netdevice* dev) { return dev->link_state & LINK_PRESENT; }
inline void netif_stop_queue(netdevice* dev) {
    __atomic_or_fetch(&dev->link_state, LINK_XOFF, __ATOMIC_SEQ_CST);
}
inline void netif_start_queue(netdevice* dev) {
    __atomic_and_fetch(&dev->link_state, ~u32(LINK_XOFF), __ATOMIC_SEQ_CST);
}
// A driver that can send again: the queue runs from the transmit softirq.
inline void netif_wake_queue(netdevice* dev) {
    if (__atomic_fetch_and(&dev->link_state, ~u32(LINK_XOFF), __ATOMIC_SEQ_CST) & LINK_XOFF)
        netif_schedule(dev);
}

extern "C" {
// The device of that name (at most 16 bytes compared), or null; no reference is taken.
netdevice* __dev_get_by_name(const char* name);
}
