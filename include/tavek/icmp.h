// ICMP: the receive handler, errors about received packets, replies under the per-route
// rate limit, and the reply socket everything leaves through.
#pragma once
#include <tavek/types.h>

struct sk_buff;
struct sock;
struct socket;
struct socket_family;
struct rt_cache_entry;
struct dst_cache_entry;
struct inet_protocol;
struct ip_options_record;

enum : u8 {
    ICMP_ECHOREPLY = 0,
    ICMP_DEST_UNREACH = 3,
    ICMP_SOURCE_QUENCH = 4,
    ICMP_REDIRECT = 5,
    ICMP_ECHO = 8,
    ICMP_TIME_EXCEEDED = 11,
    ICMP_PARAMETERPROB = 12,
    ICMP_TIMESTAMP = 13,
    ICMP_TIMESTAMPREPLY = 14,
    ICMP_INFO_REQUEST = 15,
    ICMP_INFO_REPLY = 16,
    ICMP_ADDRESS = 17,
    ICMP_ADDRESSREPLY = 18,
};
constexpr u8 NR_ICMP_TYPES = 18;
constexpr u8 ICMP_FRAG_NEEDED = 4;
constexpr u8 ICMP_SR_FAILED = 5;
constexpr u8 NR_ICMP_UNREACH = 15;

// The ICMP header as it lies on the wire.
struct icmp_header {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            u16 id;
            u16 sequence;
        } echo;
        u32 gateway;
        struct {
            u16 unused;
            u16 mtu;
        } frag;
        u32 rest;
    } un;
};
static_assert(sizeof(icmp_header) == 8);

// What a transport reports for each destination-unreachable code.
struct icmp_error_kind {
    int errno_value;
    unsigned fatal : 1;
};

// One message being sent: its header, what it quotes and the reply options.
struct icmp_build_record {
    icmp_header header;
    u32 times[3];  // originate, receive, transmit: timestamp replies only
    u32 csum;
    sk_buff* about;
    int quote_offset;  // from about->data
    int quote_length;
    int header_length;  // 8, or 20 for a timestamp reply
    struct {
        ip_options_record* record() { return reinterpret_cast<ip_options_record*>(bytes); }
        alignas(4) u8 bytes[12 + 40];
    } replyopts;
};

extern "C" {
extern const icmp_error_kind icmp_unreach_errors[16];
extern inet_protocol icmp_protocol;
extern socket* icmp_reply_socket;
extern int icmp_ctl_holder;

extern int sysctl_icmp_echo_ignore_all;
extern int sysctl_icmp_echo_ignore_broadcasts;
extern int sysctl_icmp_ignore_bogus_error_responses;
extern int sysctl_icmp_ratelimit;
extern int sysctl_icmp_ratemask;

// Reports an error about a received packet to its sender (info in network order).
void icmp_send(sk_buff* skb, int type, int code, u32 info);
int xrlim_allow(dst_cache_entry* dst, int timeout);
// Whether a message of this type and code may go out on the route now.
int icmp_rate_allows(rt_cache_entry* rt, int type, int code);
int icmp_receive(sk_buff* skb);
void icmp_send_reply(icmp_build_record* record, sk_buff* request);
void icmp_count_out(int type);
// Whether messages of this type are errors, which no error may answer.
int icmp_type_is_error(int type);
int icmp_copy_bits(const void* record, u8* to, unsigned offset, unsigned length);
int icmp_ctl_acquire();
void icmp_ctl_release();

void icmp_handle_discard(sk_buff* skb);
void icmp_handle_unreach(sk_buff* skb);
void icmp_handle_redirect(sk_buff* skb);
void icmp_handle_echo(sk_buff* skb);
void icmp_handle_timestamp(sk_buff* skb);
void icmp_handle_mask_request(sk_buff* skb);
void icmp_handle_mask_reply(sk_buff* skb);

// Boot: the reply socket, made through the family's create, and net.ipv4's ICMP switches.
void icmp_reply_socket_init(const socket_family* family);
}
