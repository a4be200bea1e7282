// The IPv4 layer: the header, receive and local delivery, the protocol table, reassembly,
// forwarding, options, output and fragmentation, and the level-0 socket options.
#pragma once
#include <tavek/types.h>
#include <tavek/byteorder.h>
#include <tavek/inet_sock.h>
#include <tavek/abi/in.h>

struct sk_buff;
struct sock;
struct netdevice;
struct packet_handler;
struct rt_cache_entry;
struct msghdr;

// The IPv4 header as it lies on the wire (all fields big-endian); options follow.
struct ip_header {
    u8 version_ihl;  // version in the high nibble, length in words in the low
    u8 tos;
    u16 total_length;
    u16 ident;
    u16 frag_word;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 source;
    u32 dest;

    unsigned ihl() const { return version_ihl & 0x0f; }
    unsigned version() const { return version_ihl >> 4; }
};
static_assert(sizeof(ip_header) == 20);

enum : u16 { IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff };

enum : u8 { IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_TCP = 6, IPPROTO_UDP = 17,
            IPPROTO_RAW = 255 };

// Option types and the layout of their bytes.
enum : u8 {
    IPOPT_END = 0,
    IPOPT_NOOP = 1,
    IPOPT_RR = 7,
    IPOPT_TIMESTAMP = 68,
    IPOPT_SEC = 130,
    IPOPT_LSRR = 131,
    IPOPT_SID = 136,
    IPOPT_SSRR = 137,
    IPOPT_RA = 148,
};
constexpr u8 IPOPT_COPIED = 0x80;
enum : u8 { IPOPT_OPTVAL = 0, IPOPT_OLEN = 1, IPOPT_OFFSET = 2, IPOPT_MINOFF = 4 };
enum : u8 { IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3 };
constexpr unsigned MAX_IPOPTLEN = 40;

// A send's own copy of its sock's IP options: a setsockopt while the send sleeps frees the
// sock's record.
struct ip_options_copy {
    ip_options_record r;
    u8 data[MAX_IPOPTLEN];
};
ip_options_record* ip_options_snapshot(ip_options_copy* copy, const ip_options_record* opt);

// Level-0 socket options.
enum : int {
    IP_TOS = 1,
    IP_TTL = 2,
    IP_HDRINCL = 3,
    IP_OPTIONS = 4,
    IP_ROUTER_ALERT = 5,
    IP_RECVOPTS = 6,
    IP_RETOPTS = 7,
    IP_PKTINFO = 8,
    IP_PKTOPTIONS = 9,
    IP_MTU_DISCOVER = 10,
    IP_RECVERR = 11,
    IP_RECVTTL = 12,
    IP_RECVTOS = 13,
    IP_MTU = 14,
    IP_FREEBIND = 15,
    IP_MULTICAST_IF = 32,
    IP_MULTICAST_TTL = 33,
    IP_MULTICAST_LOOP = 34,
    IP_ADD_MEMBERSHIP = 35,
    IP_DROP_MEMBERSHIP = 36,
};

// The packet-information control message.

enum : int { IP_CMSG_TYPE_RECVERR = 11 };
enum : u32 { MSG_ERRQUEUE_FLAG = 0x2000 };

// Copies a send's payload: non-zero on a fault.
using ip_fill_fn = int (*)(const void* source, u8* to, unsigned offset, unsigned length);

// The pieces of a reply that ip_answer_packet copies, with the running checksum.
struct reply_parts {
    struct {
        const u8* base;
        unsigned length;
    } vec[2];
    int count;
    u32 csum;
    int csum_pos;  // in 16-bit words from the start of the copied data; 0 = none
};

// A raw sock that takes router-alert packets on the forwarding road.
struct alert_listener {
    alert_listener* next;
    sock* sk;
    void (*destructor)(sock*);
};

// Where the datagram builder's fragments fall: the payload step between fragments and the
// last fragment, which is built first.
struct ip_frag_plan {
    int step;
    int last_offset;
    int last_length;
};

// Message flags seen by the builders.
enum : unsigned { MSG_PROBE_FLAG = 0x10, MSG_DONTWAIT_FLAG = 0x40 };

extern "C" {
extern inet_protocol* ipv4_protocols[MAX_INET_PROTOS];
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_no_pmtu_disc;
extern int sysctl_ipfrag_high_thresh;
extern int sysctl_ipfrag_low_thresh;
extern int sysctl_ipfrag_time;
extern const u8 tos_to_priority[16];
extern alert_listener* alert_listeners;

// Receive and local delivery.
int ip_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt);
int ip_rcv_routed(sk_buff* skb);
int ip_deliver_local(sk_buff* skb);
int ip_deliver_local_finish(sk_buff* skb);
int ip_run_protocols(sk_buff* skb, ip_header* iph, inet_protocol* chain, int force_copy);
int ip_router_alert_deliver(sk_buff* skb);
void inet_add_protocol(inet_protocol* proto);
int inet_del_protocol(inet_protocol* proto);
u32 in_aton(const char* text);

// Reassembly.
sk_buff* ip_defrag(sk_buff* skb);
extern int ip_frag_nqueues;
extern int ip_frag_mem;

// Forwarding.
int ip_forward(sk_buff* skb);
int ip_forward_send(sk_buff* skb);
// The header checksum after the TTL drops by one, both in host order.
u16 ip_decrease_ttl_check(u16 check);

// Options.
int ip_options_compile(ip_options_record* opt, sk_buff* skb);
void ip_options_undo(ip_options_record* opt);
int ip_options_from_user(ip_options_record** place, const u8* bytes, int length, int user);
void ip_options_write(sk_buff* skb, const ip_options_record* opt, u32 daddr,
                      rt_cache_entry* rt, int is_frag);
int ip_options_reply(ip_options_record* reply, sk_buff* skb);
void ip_options_strip_for_fragment(sk_buff* skb);
void ip_options_forward(sk_buff* skb);
int ip_options_srr_receive(sk_buff* skb);

// Output.
int ip_queue_xmit(sk_buff* skb);
int ip_send_with_new_header(sk_buff* skb, sock* sk, u32 saddr, u32 daddr,
                            ip_options_record* opt);
int ip_datagram_build(sock* sk, ip_fill_fn fill, const void* source, unsigned length,
                      send_params* params, rt_cache_entry* rt, unsigned flags);
int ip_datagram_build_slow(sock* sk, ip_fill_fn fill, const void* source, unsigned length,
                           send_params* params, rt_cache_entry* rt, unsigned flags);
int ip_fragment(sk_buff* skb, int (*output)(sk_buff*));
// Whether a sock's packets on this route carry DF.
bool ip_wants_dont_fragment(sock* sk, const rt_cache_entry* rt);
// Makes the head private and writable with at least this much room (16 or more) before it.
int ip_make_writable(sk_buff* skb, unsigned headroom);
// 0, or -EMSGSIZE when the path leaves less than eight bytes per fragment.
int ip_slow_plan(int payload, int mtu, int optlen, ip_frag_plan* plan);
// The payload of the next fragment ip_fragment cuts.
int ip_fragment_piece(int left, int room);
int ip_output_unicast(sk_buff* skb);
int ip_output_multi(sk_buff* skb);
int ip_finish_output(sk_buff* skb);
int ip_finish_output2(sk_buff* skb);
int ip_local_out_done(sk_buff* skb);
int ip_queue_xmit_finish(sk_buff* skb);
int ip_loop_back_copy(sk_buff* skb);
void ip_answer_packet(sock* ctl, sk_buff* skb, reply_parts* parts, unsigned length);
int reply_fill(const void* parts, u8* to, unsigned offset, unsigned length);
void ip_send_check(ip_header* iph);

// Socket options, ancillary data and the error queue.
int ip_set_option(sock* sk, int level, int option, char* value, int length);
int ip_get_option(sock* sk, int level, int option, char* value, int* length);
void ip_cmsg_recv(msghdr* msg, sk_buff* skb);
int ip_cmsg_parse(msghdr* msg, send_params* params);
int ip_alert_register(sock* sk, int on, void (*destructor)(sock*));
void ip_queue_icmp_error(sock* sk, sk_buff* skb, int error, u16 port, u32 info, u8* payload);
void ip_queue_local_error(sock* sk, int error, u32 daddr, u16 port, u32 info);
int ip_read_error_queue(sock* sk, msghdr* msg, int length);

// The files of /proc/net.
int sockstat_proc_read(char* buffer, char** start, long offset, int length);
int snmp_proc_read(char* buffer, char** start, long offset, int length);
int netstat_proc_read(char* buffer, char** start, long offset, int length);
}

inline ip_header* skb_ip_header(const sk_buff* skb) {
    return reinterpret_cast<ip_header*>(skb->network_hdr);
}
