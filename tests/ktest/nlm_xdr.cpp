// The lock manager's codecs on hand-made messages: cookies, handles, names and owners that
// run past the end of the call or exceed their limits, the range conversions of both
// protocol generations, and the client side's refusal of ranges version 1 cannot carry.
#include <tavek/ktest.h>
#include <tavek/lockd_xdr.h>
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// A call's argument words, decoded in place as the server does. The words live in a ring
// of slots outside the kernel stack, which could not hold several messages.
u32 slots[8][600];
unsigned next_slot;

struct message {
    u32* w = slots[next_slot++ % 8];
    int n = 0;
    message& add(u32 v) {
        w[n++] = cpu_to_be32(v);
        return *this;
    }
    message& bytes(u32 len, u8 fill = 'a') {
        add(len);
        u8* p = reinterpret_cast<u8*>(w + n);
        memset(p, 0, XDR_QUADLEN(len) * 4);
        memset(p, fill, len);
        n += int(XDR_QUADLEN(len));
        return *this;
    }
};

u32 reply_area[1024];
svc_request rq;

svc_request* request_over(message& m, int words = -1) {
    memset(&rq, 0, sizeof rq);
    rq.argbuf.base = rq.argbuf.pos = m.w;
    rq.argbuf.len = unsigned(words < 0 ? m.n : words);
    rq.argbuf.capacity = 600;
    rq.resbuf.base = rq.resbuf.pos = reply_area;
    rq.resbuf.capacity = 1024;
    return &rq;
}

nlm_args args;
nlm_reboot reboot;
nlm_res res;

// cookie, exclusive, lock (name, handle, owner, svid, range) for versions 1 and 3.
message testargs(u32 cookie_len, u32 name_len, u32 fh_len, u32 oh_len, u32 off, u32 len) {
    message m;
    m.bytes(cookie_len, 'c').add(1).bytes(name_len, 'h').bytes(fh_len, 'f').bytes(oh_len, 'o').add(42).add(off).add(len);
    return m;
}

message testargs4(u32 fh_len, u64 off, u64 len) {
    message m;
    m.bytes(4, 'c').add(0).bytes(4, 'h').bytes(fh_len, 'f').bytes(8, 'o').add(7);
    m.add(u32(off >> 32)).add(u32(off)).add(u32(len >> 32)).add(u32(len));
    return m;
}

}  // namespace

KTEST(nlm_xdr, cookies) {
    message m0 = testargs(0, 4, 32, 8, 0, 0);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(m0), m0.w, &args), 1);
    KT_EXPECT_EQ(args.cookie.len, 4);
    KT_EXPECT_EQ(args.cookie.data[0] | args.cookie.data[3], 0);
    message m8 = testargs(8, 4, 32, 8, 0, 0);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(m8), m8.w, &args), 1);
    KT_EXPECT_EQ(args.cookie.len, 8);
    // Peers choose their cookies up to the protocol's 1024 bytes; one of 1024 comes back
    // whole in the reply, one of 1025 fails the decode.
    message m24 = testargs(24, 4, 32, 8, 0, 0);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(m24), m24.w, &args), 1);
    KT_EXPECT_EQ(args.cookie.len, 24);
    message big = testargs(1024, 4, 32, 8, 0, 0);
    big.w[1 + 256 - 1] = cpu_to_be32(0x63636378);  // the last 4 bytes: "cccx"
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(big), big.w, &args), 1);
    KT_EXPECT_EQ(args.cookie.len, 1024);
    KT_EXPECT_EQ(args.cookie.data[1023], 'x');
    res.cookie = args.cookie;
    res.status = NLM_LCK_GRANTED;
    KT_EXPECT_EQ(nlmsvc_codecs.res(&rq, reply_area, &res), 1);
    KT_EXPECT_EQ(rq.resbuf.len, 1 + 256 + 1u);
    KT_EXPECT_EQ(be32_to_cpu(reply_area[0]), 1024);
    KT_EXPECT(memcmp(reply_area + 1, args.cookie.data, 1024) == 0);
    KT_EXPECT_EQ(be32_to_cpu(reply_area[257]), NLM_LCK_GRANTED);
    message m1025 = testargs(1025, 4, 32, 8, 0, 0);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(m1025), m1025.w, &args), 0);
    // A cookie whose bytes are not all there.
    message cut;
    cut.add(8).add(0x41414141);
    KT_EXPECT_EQ(nlm4svc_codecs.testargs(request_over(cut), cut.w, &args), 0);
}

KTEST(nlm_xdr, handles_of_each_generation) {
    struct {
        bool v4;
        u32 len;
        int ok;
    } cases[] = {{false, 32, 1}, {false, 28, 0}, {false, 36, 0}, {true, 36, 1}, {true, 0, 1},
                 {true, 64, 1},  {true, 65, 0},  {true, 0x10040, 0}};
    for (auto& c : cases) {
        message m = c.v4 ? testargs4(c.len > 64 ? 0 : c.len, 0, 0) : testargs(4, 4, c.len, 8, 0, 0);
        if (c.v4 && c.len > 64) m.w[5] = cpu_to_be32(c.len);  // the handle's length word
        const nlm_server_codecs& k = c.v4 ? nlm4svc_codecs : nlmsvc_codecs;
        KT_EXPECT_EQ(k.testargs(request_over(m), m.w, &args), c.ok);
        if (c.ok) KT_EXPECT_EQ(args.lock.fh.size, c.len);
    }
    message m = testargs4(36, 0, 0);
    KT_EXPECT_EQ(nlm4svc_codecs.testargs(request_over(m), m.w, &args), 1);
    KT_EXPECT_EQ(args.lock.fh.data[35], 'f');
    KT_EXPECT_EQ(args.lock.fh.data[36], 0);
}

KTEST(nlm_xdr, fields_past_the_end_of_the_call_fail) {
    message whole = testargs(4, 8, 32, 8, 0, 0);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(whole), whole.w, &args), 1);
    // Every cut of the message short of its end fails, wherever it falls.
    for (int words = 0; words < whole.n; words++)
        KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(whole, words), whole.w, &args), 0);
    message lock4;
    lock4.bytes(4).add(1).add(0).bytes(4).bytes(16).bytes(8).add(1).add(0).add(0).add(0).add(0).add(0).add(3);
    KT_EXPECT_EQ(nlm4svc_codecs.lockargs(request_over(lock4), lock4.w, &args), 1);
    KT_EXPECT_EQ(args.monitor, 1);
    KT_EXPECT_EQ(args.state, 3);
    for (int words = 0; words < lock4.n; words++)
        KT_EXPECT_EQ(nlm4svc_codecs.lockargs(request_over(lock4, words), lock4.w, &args), 0);
    // A caller name and an owner above 1024 bytes, though all their bytes are there.
    message big_name = testargs(4, 1025, 32, 8, 0, 0);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(big_name), big_name.w, &args), 0);
    message big_owner = testargs(4, 4, 32, 1025, 0, 0);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(big_owner), big_owner.w, &args), 0);
    // A name length near 2^32 does not wrap the bound.
    message huge = testargs(4, 4, 32, 8, 0, 0);
    huge.w[3] = cpu_to_be32(0xfffffffcu);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(huge), huge.w, &args), 0);
}

KTEST(nlm_xdr, ranges_decoded) {
    struct {
        u32 off, len;
        s64 start, end;
    } v1cases[] = {
        {100, 0, 100, LOCK_OFFSET_MAX},
        {0x7FFFFFF0u, 0x20, 0x7FFFFFF0, LOCK_OFFSET_MAX},
        {10, 5, 10, 14},
        {0, 1, 0, 0},
        // The 32-bit sum wraps to a positive end below the start.
        {0x7FFFFFF0u, 0x90000000u, 0x7FFFFFF0, LOCK_OFFSET_MAX},
        // Offsets past the signed word start at its last offset, never below 0.
        {0x80000000u, 10, 0x7FFFFFFF, LOCK_OFFSET_MAX},
        {0xFFFFFFFFu, 0, 0x7FFFFFFF, LOCK_OFFSET_MAX},
    };
    for (auto& c : v1cases) {
        message m = testargs(4, 4, 32, 8, c.off, c.len);
        KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(m), m.w, &args), 1);
        KT_EXPECT_EQ(args.lock.fl.start, c.start);
        KT_EXPECT_EQ(args.lock.fl.end, c.end);
        KT_EXPECT_EQ(args.lock.fl.type, F_WRLCK);
        KT_EXPECT_EQ(args.lock.fl.pid, 42);
    }
    struct {
        u64 off, len;
        s64 start, end;
    } v4cases[] = {
        {1ull << 32, 10, 1ll << 32, (1ll << 32) + 9},
        {1ull << 32, 0, 1ll << 32, LOCK_OFFSET_MAX},
        {0x7ffffffffffffff0ull, 0x100, 0x7ffffffffffffff0ll, LOCK_OFFSET_MAX},
        // The 64-bit sum wraps to a small end below the start.
        {0x10, ~0ull - 7, 0x10, LOCK_OFFSET_MAX},
        // Offsets past the largest file position sit at it.
        {1ull << 63, 10, LOCK_OFFSET_MAX, LOCK_OFFSET_MAX},
        {~0ull, 0, LOCK_OFFSET_MAX, LOCK_OFFSET_MAX},
    };
    for (auto& c : v4cases) {
        message m = testargs4(8, c.off, c.len);
        KT_EXPECT_EQ(nlm4svc_codecs.testargs(request_over(m), m.w, &args), 1);
        KT_EXPECT_EQ(args.lock.fl.start, c.start);
        KT_EXPECT_EQ(args.lock.fl.end, c.end);
        KT_EXPECT_EQ(args.lock.fl.type, F_RDLCK);
    }
}

KTEST(nlm_xdr, unlock_share_notify_and_reboot) {
    message u;
    u.bytes(4).bytes(4).bytes(32).bytes(8).add(1).add(0).add(0);
    KT_EXPECT_EQ(nlmsvc_codecs.unlockargs(request_over(u), u.w, &args), 1);
    KT_EXPECT_EQ(args.lock.fl.type, F_UNLCK);
    message s;
    s.bytes(4).bytes(4).bytes(32).bytes(8).add(2).add(1);
    KT_EXPECT_EQ(nlmsvc_codecs.shareargs(request_over(s), s.w, &args), 1);
    KT_EXPECT_EQ(args.fsm_mode, 2);
    KT_EXPECT_EQ(args.fsm_access, 1);
    KT_EXPECT_EQ(args.lock.fl.pid, -1);
    message n;
    n.bytes(6, 'n').add(9);
    KT_EXPECT_EQ(nlmsvc_codecs.notify(request_over(n), n.w, &args), 1);
    KT_EXPECT_EQ(args.lock.len, 6);
    KT_EXPECT_EQ(args.state, 9);
    message r;
    r.bytes(9, 'm').add(5).add(0xc0000201).add(0).add(0).add(0);
    KT_EXPECT_EQ(nlmsvc_codecs.reboot(request_over(r), r.w, &reboot), 1);
    KT_EXPECT_EQ(reboot.len, 9);
    KT_EXPECT_EQ(reboot.state, 5);
    KT_EXPECT_EQ(be32_to_cpu(reboot.addr), 0xc0000201);
    message big;
    big.bytes(1025, 'm').add(5).add(1);
    KT_EXPECT_EQ(nlm4svc_codecs.reboot(request_over(big), big.w, &reboot), 0);
    message noaddr;
    noaddr.bytes(4).add(5);
    KT_EXPECT_EQ(nlmsvc_codecs.reboot(request_over(noaddr), noaddr.w, &reboot), 0);
}

KTEST(nlm_xdr, server_test_reply_with_its_holder) {
    message empty;
    memset(&res, 0, sizeof res);
    res.cookie.len = 2;
    res.cookie.data[0] = 7;
    res.status = NLM_LCK_GRANTED;
    svc_request* r = request_over(empty);
    KT_EXPECT_EQ(nlmsvc_codecs.testres(r, r->resbuf.pos, &res), 1);
    KT_EXPECT_EQ(r->resbuf.len, 3);
    static u8 owner[3] = {1, 2, 3};
    res.status = NLM_LCK_DENIED;
    res.lock.fl.type = F_WRLCK;
    res.lock.fl.pid = 5;
    res.lock.fl.start = 0;
    res.lock.fl.end = 9;
    res.lock.oh = {3, owner};
    r = request_over(empty);
    KT_EXPECT_EQ(nlmsvc_codecs.testres(r, r->resbuf.pos, &res), 1);
    const u32 want[] = {2, 0x07000000, 1, 1, 5, 3, 0x01020300, 0, 10};
    KT_EXPECT_EQ(r->resbuf.len, 9);
    for (int i = 0; i < 9; i++) KT_EXPECT_EQ(be32_to_cpu(reply_area[i]), want[i]);
    // A holder of the 2^31 bytes from 0 is told with its whole length.
    res.lock.fl.end = 0x7fffffff;
    r = request_over(empty);
    KT_EXPECT_EQ(nlmsvc_codecs.testres(r, r->resbuf.pos, &res), 1);
    KT_EXPECT_EQ(be32_to_cpu(reply_area[8]), 0x80000000u);
    res.lock.fl.end = 9;
    // Version 4: 64-bit offset and length, two words each.
    r = request_over(empty);
    KT_EXPECT_EQ(nlm4svc_codecs.testres(r, r->resbuf.pos, &res), 1);
    KT_EXPECT_EQ(r->resbuf.len, 11);
    KT_EXPECT_EQ(be32_to_cpu(reply_area[10]), 10);
    // No room for the reply: the encoder refuses instead of writing past the buffer.
    r = request_over(empty);
    r->resbuf.capacity = 6;
    KT_EXPECT_EQ(nlmsvc_codecs.testres(r, r->resbuf.pos, &res), 0);
}

KTEST(nlm_xdr, client_ranges_and_names) {
    static u32 out[300];
    static rpc_request_slot slot;
    memset(&slot, 0, sizeof slot);
    slot.send_buf.head.base = out;
    memset(&args, 0, sizeof args);
    static char name[] = "guest";
    static u8 owner[8] = {'1', '@', 'g', 'u', 'e', 's', 't', 0};
    args.lock.caller = name;
    args.lock.oh = {7, owner};
    args.lock.fh.size = 5;
    memset(args.lock.fh.data, 0xee, 5);
    args.lock.fl.type = F_WRLCK;
    args.lock.fl.start = 0;
    args.lock.fl.end = LOCK_OFFSET_MAX;
    kxdrproc test1 = nlm_program.version[1]->procs[1].encode;
    kxdrproc test4 = nlm_program.version[4]->procs[1].encode;
    KT_EXPECT_EQ(test1(&slot, out, &args), 0);
    // cookie (empty), exclusive, name (1 + 2), handle (1 + 8), owner (1 + 2), svid, offset, length.
    KT_EXPECT_EQ(slot.send_buf.len, 4 * 20);
    KT_EXPECT_EQ(be32_to_cpu(out[1]), 1);
    KT_EXPECT_EQ(be32_to_cpu(out[5]), 32);
    KT_EXPECT_EQ(be32_to_cpu(out[18]), 0);
    KT_EXPECT_EQ(be32_to_cpu(out[19]), 0);
    struct {
        s64 start, end;
        int want;
    } v1cases[] = {{0x80000000ll, LOCK_OFFSET_MAX, -EIO}, {0, 0x80000000ll, -EIO}, {0x7fffffff, 0x7fffffff, 0},
                   {-5, 10, 0}};
    for (auto& c : v1cases) {
        args.lock.fl.start = c.start;
        args.lock.fl.end = c.end;
        KT_EXPECT_EQ(test1(&slot, out, &args), c.want);
        KT_EXPECT_EQ(nlm_program.version[1]->procs[2].encode(&slot, out, &args), c.want);
        KT_EXPECT_EQ(nlm_program.version[3]->procs[4].encode(&slot, out, &args), c.want);
    }
    // The 2^31 bytes from 0 go out with their whole length, and the server takes them back
    // to the same last offset: the last signed byte stays locked.
    args.lock.fl.start = 0;
    args.lock.fl.end = 0x7fffffff;
    KT_EXPECT_EQ(test1(&slot, out, &args), 0);
    KT_EXPECT_EQ(be32_to_cpu(out[18]), 0);
    KT_EXPECT_EQ(be32_to_cpu(out[19]), 0x80000000u);
    KT_EXPECT_EQ(nlm_program.version[1]->procs[2].encode(&slot, out, &args), 0);
    KT_EXPECT_EQ(be32_to_cpu(out[20]), 0x80000000u);
    static nlm_args back_args;
    message back = testargs(4, 4, 32, 8, 0, 0x80000000u);
    KT_EXPECT_EQ(nlmsvc_codecs.testargs(request_over(back), back.w, &back_args), 1);
    KT_EXPECT_EQ(back_args.lock.fl.start, 0);
    KT_EXPECT_EQ(back_args.lock.fl.end, 0x7fffffff);
    // Version 4 carries any range; a handle of 5 bytes goes out as 5 bytes and 3 zeros.
    args.lock.fl.start = 1ll << 40;
    args.lock.fl.end = (1ll << 40) + 99;
    memset(out, 0xff, sizeof out);
    KT_EXPECT_EQ(test4(&slot, out, &args), 0);
    KT_EXPECT_EQ(be32_to_cpu(out[5]), 5);
    KT_EXPECT_EQ(be32_to_cpu(out[7]), 0xee000000u);
    int at = 12;
    KT_EXPECT_EQ(be32_to_cpu(out[at]), 0x100);
    KT_EXPECT_EQ(be32_to_cpu(out[at + 1]), 0);
    KT_EXPECT_EQ(be32_to_cpu(out[at + 3]), 100);
    KT_EXPECT_STREQ(nlm_procedure_name(23), "nlm_undef");
    KT_EXPECT_STREQ(nlm_procedure_name(24), "unknown");
    KT_EXPECT_STREQ(nlm_procedure_name(2), "nlm_lock");
}

KTEST(nlm_xdr, client_test_reply_bounded_by_what_arrived) {
    static u32 in[64];
    static rpc_request_slot slot;
    memset(&slot, 0, sizeof slot);
    slot.recv_buf.head.base = in;
    slot.recv_buf.head.length = sizeof in;
    // cookie, denied, exclusive, svid, owner of 4 bytes, offset 10, length 0.
    const u32 words[] = {4, 0x01020304, 1, 1, 77, 4, 0x61626364, 10, 0};
    for (int i = 0; i < 9; i++) in[i] = cpu_to_be32(words[i]);
    kxdrproc dec = nlm_program.version[1]->procs[1].decode;
    slot.received = 36;
    KT_EXPECT_EQ(dec(&slot, in, &res), 0);
    KT_EXPECT_EQ(res.status, 1);
    KT_EXPECT_EQ(res.lock.fl.pid, 77);
    KT_EXPECT_EQ(res.lock.fl.type, F_WRLCK);
    KT_EXPECT_EQ(res.lock.fl.start, 10);
    KT_EXPECT_EQ(res.lock.fl.end, LOCK_OFFSET_MAX);
    for (int got = 0; got < 36; got += 4) {
        slot.received = got;
        KT_EXPECT_EQ(dec(&slot, in, &res), -EIO);
    }
    // A cookie past the protocol's limit.
    in[0] = cpu_to_be32(1025);
    slot.received = 36;
    KT_EXPECT_EQ(nlm_program.version[4]->procs[2].decode(&slot, in, &res), -EIO);
}
