// The IPv4 part of a sock, the IP layer's per-buffer control blocks, the options record they
// carry, the transport-protocol registration and the IPv4 counter sets.
#pragma once
#include <tavek/types.h>
#include <tavek/interrupt.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/abi/in.h>

// Received or socket IP options: positions are counted from the start of the IP header.
// Built from user bytes, the option bytes follow the record in the same block.
struct ip_options_record {
    u32 first_hop;
    u8 optlen;
    u8 srr_pos;
    u8 rr_pos;
    u8 ts_pos;
    // The flag byte, most significant bit first.
    u8 set_by_user : 1;
    u8 holds_data : 1;
    u8 strict_route : 1;
    u8 srr_hit : 1;
    u8 changed : 1;
    u8 rr_wants_addr : 1;
    u8 ts_wants_time : 1;
    u8 ts_wants_addr : 1;
    u8 alert_pos;
    u8 spare[2];
};
static_assert(sizeof(ip_options_record) == 12);

// The option bytes of a record that holds its own.
inline u8* ip_options_data(ip_options_record* opt) { return reinterpret_cast<u8*>(opt + 1); }
inline const u8* ip_options_data(const ip_options_record* opt) {
    return reinterpret_cast<const u8*>(opt + 1);
}

// The IPv4 part of a sock, in its family area.
struct inet_sock_part {
    s32 unicast_ttl;
    s32 tos_value;
    u32 cmsg_wanted;
    ip_options_record* sock_ip_options;
    u8 header_included;
    u8 mcast_ttl;
    u8 mcast_loop;
    u8 report_errors : 1;
    u8 nonlocal_bind : 1;
    u16 next_ident;
    u8 pmtu_mode;
    s32 mcast_ifindex;
    u32 mcast_source;
    void* mcast_groups;
};
static_assert(sizeof(inet_sock_part) == 36);
static_assert(__builtin_offsetof(inet_sock_part, next_ident) == 20);
static_assert(__builtin_offsetof(inet_sock_part, mcast_ifindex) == 24);

inline inet_sock_part* inet_part(sock* sk) { return sock_protinfo<inet_sock_part>(sk); }

// inet_sock_part.cmsg_wanted
enum : u32 {
    IP_CMSG_PKTINFO = 1,
    IP_CMSG_TTL = 2,
    IP_CMSG_TOS = 4,
    IP_CMSG_RECVOPTS = 8,
    IP_CMSG_RETOPTS = 16,
};

// inet_sock_part.pmtu_mode
enum : u8 { IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2 };

// The IP control block at the start of a buffer's control area; TCP's follows it.
struct ip_cb {
    ip_options_record opt;
    u8 ip_flags;
};
static_assert(sizeof(ip_cb) == 16);

inline ip_cb* skb_ip_cb(sk_buff* skb) { return reinterpret_cast<ip_cb*>(skb->control); }
inline const ip_cb* skb_ip_cb(const sk_buff* skb) {
    return reinterpret_cast<const ip_cb*>(skb->control);
}

enum : u8 { EE_ORIGIN_NONE = 0, EE_ORIGIN_LOCAL = 1, EE_ORIGIN_ICMP = 2 };

// The control block of an error-queue buffer.
struct err_cb {
    ip_cb ip;
    extended_error ee;
    u16 addr_offset;  // of the offending destination, from the network header
    u16 port;         // network order
};
static_assert(sizeof(err_cb) == 36);
static_assert(sizeof(err_cb) <= sizeof(sk_buff::control));

inline err_cb* skb_err_cb(sk_buff* skb) { return reinterpret_cast<err_cb*>(skb->control); }

// Filled from a send's control messages.
struct send_params {
    u32 addr;
    s32 ifindex;
    ip_options_record* opt;
};
static_assert(sizeof(send_params) == 12);

// A transport protocol's registration in the IPv4 protocol table.
struct inet_protocol {
    int (*handler)(sk_buff* skb);
    void (*err_handler)(sk_buff* skb, u32 info);
    inet_protocol* next;
    u8 protocol;
    u8 copy : 1;  // a later record on the chain has the same protocol number
    void* data;
    const char* name;
};
static_assert(sizeof(inet_protocol) == 24);

constexpr int MAX_INET_PROTOS = 32;

// ---- The IPv4 counter sets: copy 0 counts in bottom-half context, copy 1 elsewhere ----

struct ip_mib {
    u32 InReceives, InHdrErrors, InAddrErrors, ForwDatagrams, InUnknownProtos, InDiscards,
        InDelivers, OutRequests, OutDiscards, OutNoRoutes, ReasmTimeout, ReasmReqds, ReasmOKs,
        ReasmFails, FragOKs, FragFails, FragCreates;
};
static_assert(sizeof(ip_mib) == 17 * 4);

struct icmp_mib {
    u32 InMsgs, InErrors, InDestUnreachs, InTimeExcds, InParmProbs, InSrcQuenchs, InRedirects,
        InEchos, InEchoReps, InTimestamps, InTimestampReps, InAddrMasks, InAddrMaskReps, OutMsgs,
        OutErrors, OutDestUnreachs, OutTimeExcds, OutParmProbs, OutSrcQuenchs, OutRedirects,
        OutEchos, OutEchoReps, OutTimestamps, OutTimestampReps, OutAddrMasks, OutAddrMaskReps;
};
static_assert(sizeof(icmp_mib) == 26 * 4);

struct tcp_mib {
    u32 RtoAlgorithm, RtoMin, RtoMax, MaxConn, ActiveOpens, PassiveOpens, AttemptFails,
        EstabResets, CurrEstab, InSegs, OutSegs, RetransSegs, InErrs, OutRsts;
};
static_assert(sizeof(tcp_mib) == 14 * 4);

struct udp_mib {
    u32 InDatagrams, NoPorts, InErrors, OutDatagrams;
};
static_assert(sizeof(udp_mib) == 4 * 4);

struct net_mib {
    u32 SyncookiesSent, SyncookiesRecv, SyncookiesFailed, EmbryonicRsts, PruneCalled, RcvPruned,
        OfoPruned, OutOfWindowIcmps, LockDroppedIcmps, ArpFilter, TW, TWRecycled, TWKilled,
        PAWSPassive, PAWSActive, PAWSEstab, DelayedACKs, DelayedACKLocked, DelayedACKLost,
        ListenOverflows, ListenDrops, TCPPrequeued, TCPDirectCopyFromBacklog,
        TCPDirectCopyFromPrequeue, TCPPrequeueDropped, TCPHPHits, TCPHPHitsToUser, TCPPureAcks,
        TCPHPAcks, TCPRenoRecovery, TCPSackRecovery, TCPSACKReneging, TCPFACKReorder,
        TCPSACKReorder, TCPRenoReorder, TCPTSReorder, TCPFullUndo, TCPPartialUndo, TCPDSACKUndo,
        TCPLossUndo, TCPLoss, TCPLostRetransmit, TCPRenoFailures, TCPSackFailures,
        TCPLossFailures, TCPFastRetrans, TCPForwardRetrans, TCPSlowStartRetrans, TCPTimeouts,
        TCPRenoRecoveryFail, TCPSackRecoveryFail, TCPSchedulerFailed, TCPRcvCollapsed,
        TCPDSACKOldSent, TCPDSACKOfoSent, TCPDSACKRecv, TCPDSACKOfoRecv, TCPAbortOnSyn,
        TCPAbortOnData, TCPAbortOnClose, TCPAbortOnMemory, TCPAbortOnTimeout, TCPAbortOnLinger,
        TCPAbortFailed, TCPMemoryPressures;
};
static_assert(sizeof(net_mib) == 65 * 4);

extern "C" {
extern ip_mib ip_statistics[2];
extern icmp_mib icmp_counters[2];
extern tcp_mib tcp_statistics[2];
extern udp_mib udp_counters[2];
extern net_mib net_statistics[2];
}

// What /proc/net/sockstat shows of the transports, kept by them.
extern "C" {
extern int tcp_sockets_allocated;
extern int tcp_orphan_total;
extern int tcp_pages_allocated;
extern int tcp_tw_live;
// The socks in use of the transport of this protocol number (6, 17 or 255 for raw).
int sockstat_inuse(int protocol);
}

// Raises one counter of a set in the copy of the current context.
template <typename Mib> inline void snmp_add(Mib (&set)[2], u32 Mib::*counter, u32 n = 1) {
    set[irq_stat[0].bh_count ? 0 : 1].*counter += n;
}
template <typename Mib> inline void snmp_inc(Mib (&set)[2], u32 Mib::*counter) {
    snmp_add(set, counter, 1);
}
// What the files show: both copies together.
template <typename Mib> inline u32 snmp_sum(const Mib (&set)[2], u32 Mib::*counter) {
    return set[0].*counter + set[1].*counter;
}
// The n-th counter of a set in its file order, summed.
template <typename Mib> inline u32 snmp_sum_at(const Mib (&set)[2], unsigned n) {
    return reinterpret_cast<const u32*>(&set[0])[n] + reinterpret_cast<const u32*>(&set[1])[n];
}
template <typename Mib> constexpr unsigned snmp_count = sizeof(Mib) / sizeof(u32);

#define IP_INC_STATS(field) snmp_inc(ip_statistics, &ip_mib::field)
#define IP_ADD_STATS(field, n) snmp_add(ip_statistics, &ip_mib::field, (n))
#define ICMP_INC_STATS(field) snmp_inc(icmp_counters, &icmp_mib::field)
#define TCP_INC_STATS(field) snmp_inc(tcp_statistics, &tcp_mib::field)
#define UDP_INC_STATS(field) snmp_inc(udp_counters, &udp_mib::field)
#define NET_INC_STATS(field) snmp_inc(net_statistics, &net_mib::field)
