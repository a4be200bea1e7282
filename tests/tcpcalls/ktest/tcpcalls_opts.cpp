// The level-6 options: ranges and read-back defaults, no delay against cork, deferred accept,
// the window clamp, quick ACK, short and negative lengths, and the connection record read
// whole and in parts.
#include "tcp_calls_fixture.h"
#include "tests/exec/ktest/exec_fixture.h"
#include <tavek/errno.h>

using namespace tcp_fixture;

namespace {

int set_int(rig& r, int name, int value, int length = 4) {
    return tcp_setsockopt(r.sk, SOL_TCP, name, reinterpret_cast<char*>(&value), length);
}

int get_int(rig& r, int name, int* value) {
    int length = 4;
    int err = tcp_getsockopt(r.sk, SOL_TCP, name, reinterpret_cast<char*>(value), &length);
    return err ? err : (length == 4 ? 0 : -1000 - length);
}

u32 be32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

}  // namespace

KTEST(tcpcalls_opts, ranges_and_read_back) {
    user_limit_scope kernel_buffers(0);
    struct {
        int name;
        int value;
        int err;
        int back;
    } cases[] = {
        {TCP_MAXSEG, 7, -EINVAL, 0},
        {TCP_MAXSEG, 32768, -EINVAL, 0},
        {TCP_MAXSEG, 8, 0, 8},  // read back from the limit while closed
        {TCP_MAXSEG, 32767, 0, 32767},
        {TCP_KEEPIDLE, 0, -EINVAL, 7200},  // the default, in seconds
        {TCP_KEEPIDLE, 32768, -EINVAL, 7200},
        {TCP_KEEPIDLE, 30, 0, 30},
        {TCP_KEEPINTVL, 0, -EINVAL, 75},
        {TCP_KEEPINTVL, 32767, 0, 32767},
        {TCP_KEEPCNT, 128, -EINVAL, 9},
        {TCP_KEEPCNT, 127, 0, 127},
        {TCP_SYNCNT, 0, -EINVAL, 5},
        {TCP_SYNCNT, 1, 0, 1},
        {TCP_LINGER2, -5, 0, -1},
        {TCP_LINGER2, 61, 0, 60},  // above the default: the default
        {TCP_LINGER2, 20, 0, 20},
        {TCP_WINDOW_CLAMP, 5, 0, 128},
        {TCP_WINDOW_CLAMP, 0, 0, 0},  // allowed while closed
        {TCP_WINDOW_CLAMP, 70000, 0, 70000},
        {TCP_QUICKACK, 0, 0, 0},
        {TCP_QUICKACK, 1, 0, 1},
        {TCP_INFO, 1, -ENOPROTOOPT, 0},  // read only
        {99, 1, -ENOPROTOOPT, 0},
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        r.tp->cur_mss = 0;  // not connected yet
        KT_EXPECT_EQ(set_int(r, c.name, c.value), c.err);
        int back = -12345;
        if (c.name != TCP_INFO && c.name != 99) {
            KT_EXPECT_EQ(get_int(r, c.name, &back), 0);
            KT_EXPECT_EQ(back, c.back);
        }
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_opts, short_lengths_faults_and_other_levels) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    for (int length = 0; length < 4; length++) KT_EXPECT_EQ(set_int(r, TCP_NODELAY, 1, length), -EINVAL);
    KT_EXPECT_EQ(r.tp->nagle_mode, 0);
    {
        user_limit_scope user(1);
        KT_EXPECT_EQ(tcp_setsockopt(r.sk, SOL_TCP, TCP_NODELAY, reinterpret_cast<char*>(0xc0000000), 4), -EFAULT);
    }
    // A 2-byte read of an int gives its first two bytes: the high half here.
    KT_EXPECT_EQ(set_int(r, TCP_WINDOW_CLAMP, 0x12345), 0);
    u8 two[4] = {0xee, 0xee, 0xee, 0xee};
    int length = 2;
    KT_EXPECT_EQ(tcp_getsockopt(r.sk, SOL_TCP, TCP_WINDOW_CLAMP, reinterpret_cast<char*>(two), &length), 0);
    KT_EXPECT_EQ(length, 2);
    KT_EXPECT_EQ(two[0], 0x00);
    KT_EXPECT_EQ(two[1], 0x01);
    KT_EXPECT_EQ(two[2], 0xee);
    // A negative length is compared unsigned for the int options: the whole int.
    int value = 0;
    length = -1;
    KT_EXPECT_EQ(tcp_getsockopt(r.sk, SOL_TCP, TCP_WINDOW_CLAMP, reinterpret_cast<char*>(&value), &length), 0);
    KT_EXPECT_EQ(length, 4);
    KT_EXPECT_EQ(value, 0x12345);
    // Other levels go to the family, which the harness does not have.
    KT_EXPECT_EQ(tcp_setsockopt(r.sk, 0, 1, reinterpret_cast<char*>(&value), 4), -ENOPROTOOPT);
    rig_close(kt, r);
}

KTEST(tcpcalls_opts, no_delay_against_cork) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    static u8 data[100];
    KT_EXPECT_EQ(set_int(r, TCP_CORK, 1), 0);
    KT_EXPECT_EQ(set_int(r, TCP_NODELAY, 1), -EINVAL);
    KT_EXPECT_EQ(send_bytes(r, data, 100), 100);
    KT_EXPECT_EQ(r.sent_count, 0);  // corked: only full segments
    KT_EXPECT_EQ(set_int(r, TCP_CORK, 0), 0);
    KT_EXPECT_EQ(r.sent_count, 1);  // uncorking pushes the partial one at once
    KT_EXPECT_EQ(r.sent[0].data_len, 100u);
    KT_EXPECT_EQ(set_int(r, TCP_NODELAY, 1), 0);
    KT_EXPECT_EQ(set_int(r, TCP_CORK, 1), -EINVAL);
    int v = 0;
    KT_EXPECT_EQ(get_int(r, TCP_NODELAY, &v), 0);
    KT_EXPECT_EQ(v, 1);
    KT_EXPECT_EQ(get_int(r, TCP_MAXSEG, &v), 0);
    KT_EXPECT_EQ(v, int(r.tp->cur_mss));
    rig_close(kt, r);
}

KTEST(tcpcalls_opts, deferred_accept_rounds_to_doublings) {
    user_limit_scope kernel_buffers(0);
    struct {
        int seconds;
        u8 stored;
        int back;
    } cases[] = {
        {0, 0, 0}, {-3, 0, 0}, {1, 1, 3}, {3, 1, 3}, {4, 2, 6}, {7, 3, 12},
        // Past 3 x 2^29 the bounds would wrap in 32 bits and the read-back pass an int.
        {0x7fffffff, 31, 0x7fffffff},
        {1610612736, 30, 1610612736},
    };
    for (auto& c : cases) {
        rig& r = shared_rig();
        TCP_REQUIRE(rig_open(r));
        r.quiet = true;
        KT_EXPECT_EQ(set_int(r, TCP_DEFER_ACCEPT, c.seconds), 0);
        KT_EXPECT_EQ(r.tp->accept_defer_time, c.stored);
        int back = -1;
        KT_EXPECT_EQ(get_int(r, TCP_DEFER_ACCEPT, &back), 0);
        KT_EXPECT_EQ(back, c.back);
        rig_close(kt, r);
    }
}

KTEST(tcpcalls_opts, clamp_zero_only_while_closed_and_quick_ack) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(open_sending(r));
    r.tp->window_ceiling = 5000;
    KT_EXPECT_EQ(set_int(r, TCP_WINDOW_CLAMP, 0), -EINVAL);
    KT_EXPECT_EQ(r.tp->window_ceiling, 5000u);
    // An ACK is scheduled: quick ACK sends it now.
    tcp_mark_ack_due(r.tp);
    r.tp->delack.interactive = 1;
    forget_sent(r);
    KT_EXPECT_EQ(set_int(r, TCP_QUICKACK, 2), 0);
    KT_EXPECT_EQ(r.sent_count, 1);
    KT_EXPECT_EQ(r.tp->delack.interactive, 1);  // an even value goes back to interactive
    rig_close(kt, r);
}

KTEST(tcpcalls_opts, connection_record_whole_and_in_parts) {
    user_limit_scope kernel_buffers(0);
    rig& r = shared_rig();
    TCP_REQUIRE(rig_open(r));
    r.quiet = true;
    TCP_REQUIRE(establish(r, true, true, 7));
    r.tp->rto = 40;
    r.tp->srtt = 80;  // 10 ticks, kept times 8
    r.tp->cwnd = 7;
    static u8 whole[100];
    memset(whole, 0xee, sizeof whole);
    int length = 200;
    KT_EXPECT_EQ(tcp_getsockopt(r.sk, SOL_TCP, TCP_INFO, reinterpret_cast<char*>(whole), &length), 0);
    KT_EXPECT_EQ(length, 92);
    KT_EXPECT_EQ(whole[92], 0xee);
    KT_EXPECT_EQ(whole[0], TCP_ESTABLISHED);
    KT_EXPECT_EQ(whole[5], 1 | 2 | 4);  // timestamps, SACK, window scaling
    KT_EXPECT_EQ(whole[6] >> 4, 7);
    KT_EXPECT_EQ(whole[7], 0);
    KT_EXPECT_EQ(be32(whole + 8), 400000u);  // rto in microseconds
    KT_EXPECT_EQ(be32(whole + 16), u32(r.tp->cur_mss));
    KT_EXPECT_EQ(be32(whole + 48), 0u);
    KT_EXPECT_EQ(be32(whole + 68), 100000u);  // smoothed RTT in microseconds
    KT_EXPECT_EQ(be32(whole + 80), 7u);
    KT_EXPECT_EQ(be32(whole + 84), u32(r.tp->advertised_mss));
    static const int parts[] = {1, 8, 91, 0};
    for (int part : parts) {
        static u8 piece[100];
        memset(piece, 0xee, sizeof piece);
        length = part;
        KT_EXPECT_EQ(tcp_getsockopt(r.sk, SOL_TCP, TCP_INFO, reinterpret_cast<char*>(piece), &length), 0);
        KT_EXPECT_EQ(length, part);
        KT_EXPECT_EQ(piece[part], 0xee);
        KT_EXPECT_EQ(memcmp(piece, whole, size_t(part)), 0);
    }
    // A negative length is refused, not copied.
    length = -1;
    KT_EXPECT_EQ(tcp_getsockopt(r.sk, SOL_TCP, TCP_INFO, reinterpret_cast<char*>(whole), &length), -EINVAL);
    rig_close(kt, r);
}
