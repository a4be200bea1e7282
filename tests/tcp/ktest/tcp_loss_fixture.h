// Cases of loss recovery and retransmission: a flight of equal segments sent on an
// established rig, the peer's ACKs with SACK blocks and timestamps, and a check that the
// scoreboard's counts agree with the marks on the queue.
#pragma once
#include "tcp_fixture.h"

namespace tcp_loss {

using namespace tcp_fixture;

struct flight {
    u32 base;
    u32 len;
    u32 seq(int i) const { return base + u32(i) * len; }
    u32 end(int i) const { return seq(i + 1); }
    tcp_sack_block block(int from, int to) const { return {seq(from), end(to)}; }
};

// `count` segments of `len` bytes, as many sent as cwnd allows; the first is segment 0.
bool open_flight(rig& r, flight& f, int count, u32 len, bool sack, bool timestamps = false, u32 cwnd = 10);

struct peer_ack {
    u32 ack;
    const tcp_sack_block* blocks = nullptr;
    int block_count = 0;
    u8 flags = TCPF_ACK;
    u32 tsecr = 0;  // with timestamps: 0 echoes now
};
int send_ack(rig& r, const peer_ack& a);
int send_ack(rig& r, u32 ack, const tcp_sack_block* blocks = nullptr, int block_count = 0);

// Fails the case when a count of the record disagrees with the marks on the queue, or a
// retransmission timer is due with nothing in flight or without a gap.
void expect_scoreboard(ktest_context* kt, rig& r, int line);
#define EXPECT_SCOREBOARD(r) tcp_loss::expect_scoreboard(kt, r, __LINE__)

// Segments sent with this sequence number since the last forget_sent.
int sent_with_seq(const rig& r, u32 seq);

}  // namespace tcp_loss
