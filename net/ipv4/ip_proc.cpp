// /proc/net/sockstat, snmp and netstat: socket and fragment usage and the IPv4 counter sets,
// each formatted whole and then cut to the reader's window.
#include <tavek/ip.h>
#include <tavek/net.h>
#include <tavek/kernel.h>
#include <tavek/inetdevice.h>
#include <tavek/string.h>

namespace {

// Room the /proc reader hands over: one page.
constexpr int PAGE_TEXT = 4096;

struct text {
    char* buffer;
    int length = 0;
    void add(const char* format, ...) __printf(2, 3) {
        va_list args;
        va_start(args, format);
        if (length < PAGE_TEXT)
            length += vsnprintf(buffer + length, size_t(PAGE_TEXT - length), format, args);
        va_end(args);
        if (length > PAGE_TEXT - 1) length = PAGE_TEXT - 1;
    }
    template <typename Mib> void counters(const Mib (&set)[2]) {
        for (unsigned i = 0; i < snmp_count<Mib>; ++i) add(" %lu", (unsigned long)snmp_sum_at(set, i));
    }
};

int window(char* buffer, int length, char** start, long offset, int count) {
    if (offset >= length) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    int left = length - int(offset);
    return left < count ? left : count;
}

}  // namespace

extern "C" {

int sockstat_proc_read(char* buffer, char** start, long offset, int count) {
    char* first;
    int used = sock_used_info(buffer, &first, 0, PAGE_TEXT);
    if (first != buffer) memmove(buffer, first, size_t(used));
    text t{buffer, used};
    t.add("TCP: inuse %d orphan %d tw %d alloc %d mem %d\n", sockstat_inuse(IPPROTO_TCP),
          tcp_orphan_total, tcp_tw_live, tcp_sockets_allocated, tcp_pages_allocated);
    t.add("UDP: inuse %d\n", sockstat_inuse(IPPROTO_UDP));
    t.add("RAW: inuse %d\n", sockstat_inuse(IPPROTO_RAW));
    t.add("FRAG: inuse %d memory %d\n", ip_frag_nqueues, ip_frag_mem);
    return window(buffer, t.length, start, offset, count);
}

int snmp_proc_read(char* buffer, char** start, long offset, int count) {
    text t{buffer};
    t.add("Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
          "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes "
          "ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates\nIp: %d %d",
          inet_devconf_all.forwarding ? 1 : 2, sysctl_ip_default_ttl);
    t.counters(ip_statistics);
    t.add("\nIcmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs "
          "InRedirects InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks "
          "InAddrMaskReps OutMsgs OutErrors OutDestUnreachs OutTimeExcds OutParmProbs "
          "OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps OutTimestampReps "
          "OutAddrMasks OutAddrMaskReps\nIcmp:");
    t.counters(icmp_counters);
    t.add("\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
          "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts\nTcp:");
    t.counters(tcp_statistics);
    t.add("\nUdp: InDatagrams NoPorts InErrors OutDatagrams\nUdp:");
    t.counters(udp_counters);
    t.add("\n");
    return window(buffer, t.length, start, offset, count);
}

int netstat_proc_read(char* buffer, char** start, long offset, int count) {
    text t{buffer};
    t.add("TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled "
          "RcvPruned OfoPruned OutOfWindowIcmps LockDroppedIcmps ArpFilter TW TWRecycled "
          "TWKilled PAWSPassive PAWSActive PAWSEstab DelayedACKs DelayedACKLocked "
          "DelayedACKLost ListenOverflows ListenDrops TCPPrequeued TCPDirectCopyFromBacklog "
          "TCPDirectCopyFromPrequeue TCPPrequeueDropped TCPHPHits TCPHPHitsToUser TCPPureAcks "
          "TCPHPAcks TCPRenoRecovery TCPSackRecovery TCPSACKReneging TCPFACKReorder "
          "TCPSACKReorder TCPRenoReorder TCPTSReorder TCPFullUndo TCPPartialUndo TCPDSACKUndo "
          "TCPLossUndo TCPLoss TCPLostRetransmit TCPRenoFailures TCPSackFailures "
          "TCPLossFailures TCPFastRetrans TCPForwardRetrans TCPSlowStartRetrans TCPTimeouts "
          "TCPRenoRecoveryFail TCPSackRecoveryFail TCPSchedulerFailed TCPRcvCollapsed "
          "TCPDSACKOldSent TCPDSACKOfoSent TCPDSACKRecv TCPDSACKOfoRecv TCPAbortOnSyn "
          "TCPAbortOnData TCPAbortOnClose TCPAbortOnMemory TCPAbortOnTimeout TCPAbortOnLinger "
          "TCPAbortFailed TCPMemoryPressures\nTcpExt:");
    t.counters(net_statistics);
    t.add("\n");
    return window(buffer, t.length, start, offset, count);
}

}
