// The diagnostics filter bytecode: the audit refuses programs that could leave themselves, and
// the interpreter's port, address and lock conditions.
#include <tavek/ktest.h>
#include <tavek/tcp_diag.h>
#include <tavek/tcp.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include "net/core/socket_internal.h"
#include <tavek/tcp_ipv4.h>
#include <tavek/netlink.h>
#include <tavek/skbuff.h>
#include <tavek/slab.h>

namespace {

// Assembles filter bytecode piece by piece. There is no bounds check, so a program must fit the 64
// bytes; the longest one below takes 28. The bytes start out uninitialised, which is why the table
// loops clear them.
struct program {
    u8 bytes[64];
    int len = 0;
    // Both steps are byte distances from the start of this instruction: yes is taken when the test
    // passes, no when it fails. A step that reaches len exactly accepts, and one to len + 4
    // rejects.
    void op(u8 code, u8 yes, u16 no) {
        tcpdiag_filter_insn i = {code, yes, no};
        memcpy(bytes + len, &i, 4);
        len += 4;
    }
    // A port operand is a whole instruction slot with the value in the no field, so a port test
    // spans 8 bytes and its yes step is 8, not 4.
    void word(u16 operand) { op(0, 0, operand); }
    // The address follows only when the prefix is not zero. Together with its instruction a
    // condition takes 16 bytes with an address and 12 without, and the steps of the caller must
    // match. A port of -1 matches any port.
    void cond(u8 prefix, s32 port, u32 addr) {
        tcpdiag_host_cond c = {2, prefix, 0, port};
        memcpy(bytes + len, &c, 8);
        len += 8;
        if (prefix) {
            memcpy(bytes + len, &addr, 4);
            len += 4;
        }
    }
};

}  // namespace

// Take the 8 byte program of a jump and a NOP: a no step of 8 is its end and 12 the reject word,
// both allowed, while 16 is refused. Steps must also land on an instruction: with a port test at
// byte 4 its operand lies at byte 8, so a no step of 8 from the start is refused.
KTEST(tcp_diag, audit_refuses_jumps_out_of_the_program) {
    struct {
        const char* what;
        int (*build)(program&);
        int want;
    } const cases[] = {
        {"empty", [](program&) { return 0; }, 0},
        {"one NOP to the end", [](program& p) { p.op(TCPDIAG_BC_NOP, 4, 0); return 0; }, 0},
        {"a NOP past the end", [](program& p) { p.op(TCPDIAG_BC_NOP, 8, 0); return 0; }, -EINVAL},
        {"a step of zero", [](program& p) { p.op(TCPDIAG_BC_NOP, 0, 0); p.op(TCPDIAG_BC_NOP, 4, 0); return 0; }, -EINVAL},
        {"a port test and its operand",
         [](program& p) { p.op(TCPDIAG_BC_S_GE, 8, 8); p.word(1000); return 0; }, 0},
        {"an operand cut off", [](program& p) { p.op(TCPDIAG_BC_S_GE, 4, 4); return 0; }, -EINVAL},
        {"yes landing on the operand",
         [](program& p) { p.op(TCPDIAG_BC_S_GE, 4, 8); p.word(1000); return 0; }, -EINVAL},
        {"no past the reject word", [](program& p) { p.op(TCPDIAG_BC_JMP, 4, 16); p.op(TCPDIAG_BC_NOP, 4, 0); return 0; }, -EINVAL},
        {"no to the reject word", [](program& p) { p.op(TCPDIAG_BC_JMP, 4, 12); p.op(TCPDIAG_BC_NOP, 4, 0); return 0; }, 0},
        {"no to the end", [](program& p) { p.op(TCPDIAG_BC_JMP, 4, 8); p.op(TCPDIAG_BC_NOP, 4, 0); return 0; }, 0},
        {"no into an operand",
         [](program& p) { p.op(TCPDIAG_BC_JMP, 4, 8); p.op(TCPDIAG_BC_S_LE, 8, 8); p.word(7); return 0; }, -EINVAL},
        {"an unknown code", [](program& p) { p.op(9, 4, 4); return 0; }, -EINVAL},
        {"a host condition", [](program& p) { p.op(TCPDIAG_BC_D_COND, 16, 16); p.cond(24, -1, 0xc0000200); return 0; }, 0},
        {"a prefix over 32 bits",
         [](program& p) { p.op(TCPDIAG_BC_D_COND, 16, 16); p.cond(33, -1, 0); return 0; }, -EINVAL},
        {"a condition cut short",
         [](program& p) { p.op(TCPDIAG_BC_D_COND, 12, 12); p.cond(24, -1, 0); p.len -= 4; return 0; }, -EINVAL},
        {"a partial instruction", [](program& p) { p.op(TCPDIAG_BC_NOP, 4, 0); p.len += 2; return 0; }, -EINVAL},
    };
    for (const auto& c : cases) {
        program p;
        // Some cases change len by hand, and the partial instruction counts two bytes that nothing
        // wrote. Clearing the buffer keeps their content fixed.
        memset(p.bytes, 0, sizeof p.bytes);
        c.build(p);
        int got = tcpdiag_filter_check(p.bytes, p.len);
        if (got != c.want) ktest_fail_str(kt, __FILE__, __LINE__, "case", c.what, "");
    }
}

// Runs each program against one socket whose ports and addresses are set by hand. The result is 1
// when the program ends exactly at its length and 0 when a failed test steps past it.
KTEST(tcp_diag, filters_test_ports_addresses_and_locks) {
    sk_boot_init();
    sock* sk = sk_alloc(2, gfp_kernel, 1);
    if (!sk) {
        KT_EXPECT(false);
        return;
    }
    sk->state = TCP_ESTABLISHED;
    sk->num = 8080;
    sk->peer_port = 40000;
    sk->bound_addr = 0xc0000201;
    sk->peer_addr = 0xc6336407;

    struct {
        const char* what;
        void (*build)(program&);
        int want;
    } const cases[] = {
        {"source port at least 8000", [](program& p) { p.op(TCPDIAG_BC_S_GE, 8, 12); p.word(8000); }, 1},
        {"source port at most 8000", [](program& p) { p.op(TCPDIAG_BC_S_LE, 8, 12); p.word(8000); }, 0},
        {"destination port at least 50000", [](program& p) { p.op(TCPDIAG_BC_D_GE, 8, 12); p.word(50000); }, 0},
        {"destination in 198.51.100.0/24",
         [](program& p) { p.op(TCPDIAG_BC_D_COND, 16, 20); p.cond(24, -1, 0xc6336400); }, 1},
        {"destination in 192.0.2.0/24",
         [](program& p) { p.op(TCPDIAG_BC_D_COND, 16, 20); p.cond(24, -1, 0xc0000200); }, 0},
        {"source host and port", [](program& p) { p.op(TCPDIAG_BC_S_COND, 16, 20); p.cond(32, 8080, 0xc0000201); }, 1},
        {"source port mismatch", [](program& p) { p.op(TCPDIAG_BC_S_COND, 12, 16); p.cond(0, 22, 0); }, 0},
        {"not user-bound", [](program& p) { p.op(TCPDIAG_BC_AUTO, 4, 8); }, 1},
        // "port 22 or port 8080": a passed first test goes on to a jump to the end, a failed
        // one jumps to the second test.
        {"an alternative", [](program& p) {
             // The first condition fills bytes 0 to 11, the jump 12 to 15 and the second condition
             // 16 to 27. Port 8080 fails the first test and steps to 16, passes there and steps 12
             // to 28, the end, so it is accepted. Had the first test passed, the jump at 12 would
             // have gone 16 further, also to 28.
             p.op(TCPDIAG_BC_S_COND, 12, 16);
             p.cond(0, 22, 0);
             p.op(TCPDIAG_BC_JMP, 4, 16);
             p.op(TCPDIAG_BC_S_COND, 12, 16);
             p.cond(0, 8080, 0);
         }, 1},
        {"neither alternative", [](program& p) {
             // Same layout, but both tests fail: from 0 to 16, then 16 more to 32, one word past
             // the end.
             p.op(TCPDIAG_BC_S_COND, 12, 16);
             p.cond(0, 22, 0);
             p.op(TCPDIAG_BC_JMP, 4, 16);
             p.op(TCPDIAG_BC_S_COND, 12, 16);
             p.cond(0, 23, 0);
         }, 0},
    };
    for (const auto& c : cases) {
        program p;
        memset(p.bytes, 0, sizeof p.bytes);
        c.build(p);
        // A failed test here jumps one word past the end, which rejects; the audit lets it in.
        if (tcpdiag_filter_check(p.bytes, p.len)) ktest_fail_str(kt, __FILE__, __LINE__, "audit", c.what, "");
        int got = tcpdiag_filter_run(p.bytes, p.len, sk);
        if (got != c.want) ktest_fail_str(kt, __FILE__, __LINE__, "case", c.what, "");
    }
    sk->user_set |= SOCK_BINDPORT_LOCK;
    program p;
    p.op(TCPDIAG_BC_AUTO, 4, 8);
    // The same program accepted this socket in the table; the lock alone turns the answer. The no
    // step of 8 is one word past the 4 byte program.
    KT_EXPECT_EQ(tcpdiag_filter_run(p.bytes, p.len, sk), 0);
    sk_free(sk);

    const u32 a[] = {0xc0000201}, b[] = {0xc00002ff};
    // The two addresses agree in their first 24 bits and differ in the 25th, as the last bytes are
    // 0x01 and 0xff. A zero prefix compares nothing and matches.
    KT_EXPECT_EQ(tcpdiag_prefix_match(a, b, 24), 1);
    KT_EXPECT_EQ(tcpdiag_prefix_match(a, b, 25), 0);
    KT_EXPECT_EQ(tcpdiag_prefix_match(a, b, 0), 1);
}

KTEST(tcp_diag, replies_carry_the_record_and_no_kernel_address) {
    // The tables are set up once for the whole kernel, so this runs only if nothing has done it
    // before.
    if (!tcp_hashinfo.ehash_size) tcp_init();
    sk_boot_init();
    skb_boot_init();
    sock* sk = sk_alloc(2, gfp_kernel, 1);
    if (!sk) {
        KT_EXPECT(false);
        return;
    }
    sock_init_data(nullptr, sk);
    sk->on_destruct = nullptr;
    KT_EXPECT_EQ(tcp_sock_setup(sk), 0);
    sk->family = 2;
    sk->state = TCP_ESTABLISHED;
    sk->num = 8080;
    sk->peer_port = 40000;
    sk->bound_addr = 0xc0000201;
    sk->peer_addr = 0xc6336407;
    tcp_conn* tp = tcp_sk(sk);
    // These give the queue sizes checked below: 500 - 200 = 300 bytes unacknowledged and 90 - 80 =
    // 10 bytes unread.
    tp->queued_end_seq = 500;
    tp->snd_una = 200;
    tp->rcv_nxt = 90;
    tp->copied_seq = 80;

    sk_buff* skb = alloc_skb(260, gfp_kernel);
    if (!skb) { KT_EXPECT(false); return; }
    int len = tcpdiag_build_reply(skb, sk, 3, 77, 5);
    // The netlink header takes 16 bytes and the record 72. The extension mask of 3 adds 20 and 96,
    // for 204 in all, which fits the 260 byte buffer.
    KT_EXPECT_EQ(len, 16 + 72 + 20 + 96);
    auto* h = reinterpret_cast<netlink_header*>(skb->data);
    KT_EXPECT_EQ(h->msg_len, u32(len));
    KT_EXPECT_EQ(h->msg_type, 18);
    KT_EXPECT_EQ(h->msg_seq, 5u);
    KT_EXPECT_EQ(h->msg_port, 77u);
    auto* r = reinterpret_cast<tcpdiag_reply*>(h + 1);
    KT_EXPECT_EQ(r->state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(r->id.sport, 8080);
    KT_EXPECT_EQ(r->id.dst[0], 0xc6336407u);
    KT_EXPECT_EQ(r->wqueue, 300u);
    KT_EXPECT_EQ(r->rqueue, 10u);
    // The cookie identifies the socket to user space, so it must not be the low half of the kernel
    // pointer.
    KT_EXPECT(r->id.cookie[0] != u32(reinterpret_cast<uintptr_t>(sk)));
    KT_EXPECT_EQ(r->id.cookie[1], 0u);
    u32 first_cookie = r->id.cookie[0];
    // The same record gets the same cookie, so that a lookup by cookie works.
    skb_cut(skb, 0);
    // The buffer was emptied first, so the new record starts at data again. With no extensions
    // asked for, only header and record remain.
    KT_EXPECT_EQ(tcpdiag_build_reply(skb, sk, 0, 77, 6), 16 + 72);
    KT_EXPECT_EQ(reinterpret_cast<tcpdiag_reply*>(skb->data + 16)->id.cookie[0], first_cookie);
    // No room: nothing is written.
    sk_buff* small = alloc_skb(64, gfp_kernel);
    if (!small) { KT_EXPECT(false); return; }
    KT_EXPECT_EQ(tcpdiag_build_reply(small, sk, 0, 77, 6), -1);
    // A reply that does not fit must leave the buffer as it was, so that a dump does not end in
    // half a record.
    KT_EXPECT_EQ(small->length, 0u);
    kfree_skb(small);
    kfree_skb(skb);
    // The state was written by hand, so it is taken back by hand before the teardown, and the
    // socket is marked dead before it is freed.
    sk->state = TCP_CLOSE;
    tcp_sock_teardown(sk);
    sk->dead = 1;
    sk_free(sk);
}
