// Netlink: the message family through which user programs talk to kernel services and kernel
// services announce events. The message header, the address, the per-sock and per-buffer
// records, and the calls kernel services make.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <tavek/skbuff.h>
#include <tavek/abi/netlink.h>

struct sock;
struct socket;
struct notifier_block;

constexpr int NETLINK_FAMILY = 16;
constexpr int NETLINK_UNITS = 32;
// Dump parts are buffers of this fixed size.
constexpr unsigned NETLINK_DUMP_PART_SIZE = 3936;

enum : u16 {
    NETLINK_MSG_NOOP = 1,
    NETLINK_MSG_ERROR = 2,
    NETLINK_MSG_DONE = 3,
    NETLINK_MSG_OVERRUN = 4,
    NETLINK_MIN_TYPE = 16,
};

enum : u16 {
    NETLINK_F_REQUEST = 1,
    NETLINK_F_MULTI = 2,
    NETLINK_F_ACK = 4,
    NETLINK_F_ECHO = 8,
    // get requests
    NETLINK_F_ROOT = 0x100,
    NETLINK_F_MATCH = 0x200,
    NETLINK_F_ATOMIC = 0x400,
    // new-object requests
    NETLINK_F_REPLACE = 0x100,
    NETLINK_F_EXCL = 0x200,
    NETLINK_F_CREATE = 0x400,
    NETLINK_F_APPEND = 0x800,
};

constexpr u32 netlink_align(u32 len) { return (len + 3) & ~3u; }
constexpr u32 NETLINK_HDRLEN = sizeof(netlink_header);
// The total length of a message with a payload of len bytes, not rounded.
constexpr u32 netlink_msg_length(u32 len) { return len + NETLINK_HDRLEN; }
inline void* netlink_payload(netlink_header* h) { return reinterpret_cast<u8*>(h) + NETLINK_HDRLEN; }

// The netlink layout of a buffer's control area, filled by the sender.
struct netlink_skb_info {
    u32 sender_pid, sender_uid, sender_gid;
    u32 sender_port;
    u32 sender_groups;
    u32 dest_port;
    u32 dest_groups;
    u32 sender_caps;  // the sending task's effective capabilities at send time
};
static_assert(sizeof(netlink_skb_info) == 32);
static_assert(sizeof(netlink_skb_info) <= sizeof(sk_buff::control));

inline netlink_skb_info* netlink_cb(sk_buff* skb) { return reinterpret_cast<netlink_skb_info*>(skb->control); }
inline const netlink_skb_info* netlink_cb(const sk_buff* skb) {
    return reinterpret_cast<const netlink_skb_info*>(skb->control);
}

struct netlink_dump_state;
using netlink_dump_fn = int (*)(sk_buff* skb, netlink_dump_state* state);
using netlink_done_fn = int (*)(netlink_dump_state* state);

struct netlink_dump_state {
    sk_buff* request;  // one reference held
    netlink_header request_header;
    netlink_dump_fn dump_fn;  // > 0: a part was filled and more follow
    netlink_done_fn done_fn;
    int cursor_family;
    long cursor[4];  // the dump function's position, zero at the start
};

enum : u32 { NETLINK_CONGESTED = 1 };

struct netlink_sock_info {
    u32 port_id;  // 0: not bound (a kernel socket is listed with 0)
    u32 listen_groups;
    u32 peer_port_id;
    u32 peer_groups;
    u32 status;  // NETLINK_CONGESTED
    int (*direct_handler)(int protocol, sk_buff* skb);
    wait_queue_head senders_wait;
    netlink_dump_state* cb;
    u32 cb_lock;  // nothing to lock on one processor
    void (*input)(sock* sk, int len);
};

enum : int { NETLINK_OPEN_LISTEN = 1, NETLINK_OPEN_SEND = 2 };
enum : unsigned long { NETLINK_EVENT_RELEASE = 1 };

// What the release notifier chain is told.
struct netlink_release_event {
    u32 port_id;
    int protocol;
};

extern "C" {
sock* netlink_kernel_create(int unit, void (*input)(sock* sk, int len));
int netlink_unicast(sock* ssk, sk_buff* skb, u32 port_id, int nonblock);
void netlink_broadcast(sock* ssk, sk_buff* skb, u32 port_id, u32 groups, u32 allocation);
void netlink_set_err(sock* ssk, u32 port_id, u32 groups, int code);
int netlink_dump_start(sock* ssk, sk_buff* skb, const netlink_header* h, netlink_dump_fn dump,
                       netlink_done_fn done);
void netlink_ack(sk_buff* in_skb, netlink_header* h, int error);
void netlink_set_nonroot(int unit, int flags);
int netlink_register_notifier(notifier_block* nb);
int netlink_unregister_notifier(notifier_block* nb);
int netlink_attach(int unit, int (*handler)(int protocol, sk_buff* skb));
void netlink_detach(int unit);
int netlink_post(int unit, sk_buff* skb);

int netlink_family_init();
void netlink_family_exit();
}
