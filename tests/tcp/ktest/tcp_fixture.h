// The TCP test harness: one sock with its connection record, the IPv4 family's TCP services
// as doubles (state changes, TIME-WAIT, the timers, ports), address-family operations that
// checksum and capture every segment sent, and a builder of the peer's segments that hands
// them in as the receive entry would. Every segment in or out is printed as hex between
// markers, framed as raw IPv4, so that the console can be turned into a capture.
#pragma once
#include <tavek/ktest.h>
#include <tavek/tcp.h>
#include <tavek/tcp_doubles.h>
#include <tavek/sock.h>
#include <tavek/net.h>
#include <tavek/dst.h>

#define TCP_REQUIRE(cond)    \
    do {                     \
        if (!(cond)) {       \
            KT_EXPECT(cond); \
            return;          \
        }                    \
    } while (0)

namespace tcp_fixture {

constexpr u32 LOCAL_ADDR = 0xc0000201;  // 192.0.2.1
constexpr u32 PEER_ADDR = 0xc0000202;   // 192.0.2.2
constexpr u16 LOCAL_PORT = 4000;
constexpr u16 PEER_PORT = 5000;
constexpr u32 OUR_ISN = 0x10000000;
constexpr u32 PEER_ISN = 0x70000000;

// One segment the engine sent, as the wire has it.
struct sent_segment {
    u32 seq, ack;
    u8 flags;
    u8 tos;
    u16 window;
    u16 urg;
    u8 header_len;
    u8 options[40];
    u32 data_len;
    bool checksum_ok;
    bool shared_data;  // a clone of a queued buffer rather than a private copy
};

// What the peer sends: options as raw bytes, relative numbers resolved by the caller.
struct peer_segment {
    u8 flags = TCPF_ACK;
    u32 seq = 0;
    u32 ack = 0;
    u16 window = 65535;
    const u8* options = nullptr;
    int options_len = 0;
    int data_len = 0;
    u16 urg = 0;
    u8 tos = 0;
    bool bad_checksum = false;
    int doff_words = 0;  // 0: from the options
    u8 fill = 0;         // data byte i is fill + i
    const u8* data = nullptr;  // else these bytes
};

constexpr int MAX_SENT = 96;

struct rig {
    sock* sk;
    tcp_conn* tp;
    dst_cache_entry route;
    sent_segment sent[MAX_SENT];
    int sent_count;
    int xmit_result;       // what the device layer answers
    int resets_asked;      // a receive result of 1
    int state_changes;     // the sock's state-change callback
    int data_ready;
    int errors_reported;
    int time_wait_state;   // 0 until handed over
    int time_wait_timeout;
    long keepalive_ticks;  // -1: not armed
    int conn_request_result;
    int conn_requests;
    int pages_at_start;
    bool quiet;
    // The device keeps what it is given until the case lets go (a full transmit queue).
    bool hold_sent;
    sk_buff* held[8];
    int held_count;
    int rebuild_result;  // what the route check answers
};

extern rig* the_rig;

// The one rig the cases take in turn: a rig is large, and the test image's memory is not.
rig& shared_rig();

// Sets up a sock in CLOSE with a host route of MTU 1500 and advertised MSS 1460.
bool rig_open(rig& r);
// Frees what the rig holds; false (and a failure) when memory or buffers were left charged.
bool rig_close(ktest_context* kt, rig& r);

sk_buff* build_segment(const peer_segment& p);
// Hands a segment in as the receive entry does: the result, and 1 asks for a reset.
int deliver(rig& r, sk_buff* skb);
int deliver(rig& r, const peer_segment& p);

// An active open to the peer, answered with a SYN-ACK carrying the given options; ESTABLISHED
// on success. Both sides' sequence numbers then start at OUR_ISN + 1 and PEER_ISN + 1.
bool establish(rig& r, bool timestamps = true, bool sack = true, int wscale = 7, u16 mss = 1460);

// An established, quiet rig without timestamps (unless asked) whose peer offers a wide window
// and whose congestion window holds ten segments.
bool open_sending(rig& r, bool timestamps = false);

// A data segment of the peer at `offset` past its initial number, byte i the low byte of its
// sequence; with a timestamp when the connection uses them. The receive result.
int peer_data(rig& r, u32 offset, int len, u8 flags = TCPF_ACK, u16 urg = 0);

// The option bytes of a peer segment with a timestamp, optionally followed by SACK blocks.
int timestamp_option(u8* out, u32 tsval, u32 tsecr);
int sack_option(u8* out, const tcp_sack_block* blocks, int count);

const sent_segment* last_sent(const rig& r);
void forget_sent(rig& r);

// A queued data segment of `len` bytes at the end of the write queue, as the send call would
// build it; not sent.
sk_buff* queue_data_segment(rig& r, u32 len, u8 flags = TCPF_ACK, u32 tail_room = 0);
void release_held(rig& r);

// Runs a timer of the family as it would fire: retransmission or probe, delayed ACK.
void fire_retransmit_timer(rig& r);
void fire_delack_timer(rig& r);

// Makes the rig's sock an orphan that the engine may destroy: the orphan count and the
// reference that destruction gives back are taken here, and returned by release() when the
// sock was not destroyed. The sock then holds no port, as the doubles keep no port table.
struct orphan_hold {
    rig& r;
    int orphans_before;
    explicit orphan_hold(rig& rig_) : r(rig_), orphans_before(tcp_orphan_total) {
        sock_ref(r.sk);
        tcp_orphan_total++;
        r.sk->dead = 1;
        r.sk->num = 0;
    }
    bool destroyed() const { return r.sk->unlinked; }
    void release() {
        if (!r.sk->unlinked) {
            sock_unref(r.sk);
            tcp_orphan_total--;
        }
        r.sk->unlinked = 0;
    }
};

u32 net_count(u32 net_mib::*counter);
u32 tcp_count(u32 tcp_mib::*counter);

}  // namespace tcp_fixture
