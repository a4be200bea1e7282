// Sockets of family 24 that carry a PPP session over another network; protocol slot 0 is
// PPP over Ethernet.
#pragma once
#include <tavek/types.h>
#include <tavek/ppp.h>
#include <tavek/net.h>
#include <tavek/sock.h>

constexpr int AF_PPPOX = 24;
constexpr int PX_PROTO_OE = 0;
constexpr unsigned PX_MAX_PROTO = 2;

// The state byte of a family-24 sock.
enum : u8 {
    PX_IDLE = 0x00,
    PX_CONNECTED = 0x01,
    PX_BOUND = 0x02,
    PX_RELAYING = 0x04,
    PX_STALE = 0x08,
    PX_CLOSED = 0x10,
};

enum : unsigned {
    PPPOEIOCRELAY = 0x8004b100,
    PPPOEIOCNORELAY = 0x2000b101,
};

struct [[gnu::packed]] pppoe_peer_addr {
    u16 sid;  // network byte order; 0 is none
    u8 remote[6];
    char dev[16];
};
static_assert(sizeof(pppoe_peer_addr) == 24);

struct [[gnu::packed]] pppox_sockaddr {
    u16 sa_family;
    u32 sa_protocol;
    pppoe_peer_addr sa_addr;
};
static_assert(sizeof(pppox_sockaddr) == 30);

// The 6 bytes after the Ethernet header.
struct [[gnu::packed]] pppoe_hdr {
    u8 ver_type;
    u8 code;
    u16 sid;
    u16 length;
};
static_assert(sizeof(pppoe_hdr) == 6);

constexpr u16 ETH_P_PPP_DISC = 0x8863;
constexpr u16 ETH_P_PPP_SES = 0x8864;
constexpr u8 PADT_CODE = 0xa7;

struct pppox_proto_ops {
    int (*create)(socket* sock);
    int (*ioctl)(socket* sock, unsigned cmd, unsigned long arg);
};

// A family-24 sock's own record (its protinfo pointer).
struct pppox_sock_info {
    ppp_channel chan;
    sock* sk;
    pppox_sock_info* next;
    netdevice* dev;
    pppoe_peer_addr pppoe_pa;
    pppox_sockaddr relay;
};

extern "C" {
int register_pppox_proto(int proto, const pppox_proto_ops* ops);
void unregister_pppox_proto(int proto);
void pppox_unbind_sock(sock* sk);
int pppox_sock_ioctl(socket* sock, unsigned cmd, unsigned long arg);
int pppox_sock_create(socket* sock, int protocol);
void pppox_module_exit();
void pppoe_module_exit();
}

inline pppox_sock_info* pppox_info(sock* sk) {
    return static_cast<pppox_sock_info*>(sk->protinfo.destruct_hook);
}
