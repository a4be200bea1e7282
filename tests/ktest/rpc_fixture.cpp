// The scripted loopback servers of the RPC call suites.
#include "rpc_fixture.h"
#include <tavek/init.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/netdevice.h>
#include <tavek/inetdevice.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/thread.h>
#include "core/init/init_internal.h"

namespace rpc_fixture {

// The limit belongs to the current task, so the object must be created and destroyed on the same
// task. Saving the old value lets nested objects unwind in reverse order.
kernel_space::kernel_space() : saved(current->thread.address_limit) { current->thread.address_limit = 0; }
kernel_space::~kernel_space() { current->thread.address_limit = saved; }

// The task stays runnable and yields over and over instead of sleeping. time_before() compares by
// signed difference, so the wait still ends when jiffies wraps.
void nap(long ticks) {
    unsigned long until = jiffies + (unsigned long)ticks;
    while (time_before(jiffies, until)) schedule();
}

reply script = reply::echo;
server_log log;

namespace {


// Writes one big-endian word and moves the caller's pointer past it. memcpy is used because the
// byte buffers need not be aligned for a u32.
void put(u8*& p, u32 v) {
    u32 be = cpu_to_be32(v);
    memcpy(p, &be, 4);
    p += 4;
}
u32 get(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return be32_to_cpu(v);
}

u32 seen_once[64];
int seen_count;

// Remembers up to 64 XIDs; past that a new one is not stored and counts as unseen at each
// transmission. reset() empties the list through seen_count.
bool seen_before(u32 xid) {
    for (int i = 0; i < seen_count; i++)
        if (seen_once[i] == xid) return true;
    if (seen_count < 64) seen_once[seen_count++] = xid;
    return false;
}

// The reply to one call (from its XID on): its length, or 0 for none.
int make_reply(const u8* call, int n, u8* out, int room) {
    // Six words come before the credential: XID, message type, RPC version, program, version and
    // procedure. That puts the procedure at byte 20 and the credential at 24.
    if (n < 24) return 0;
    u32 xid = get(call);
    u32 proc = get(call + 20);
    int at = 24;
    u32 cred_len = n >= at + 8 ? get(call + at + 4) : 0;
    // The 400-byte limit is tested first, so the rounding and the sum after it stay small. A body
    // of 5 bytes takes 2 words, 16 bytes with its flavour and length.
    if (cred_len > 400 || at + 8 + int(XDR_QUADLEN(cred_len)) * 4 > n) return 0;
    // The length counts the flavour and length words and is logged in full, even where the copy
    // stops at 128 bytes.
    log.last_cred_len = int(8 + XDR_QUADLEN(cred_len) * 4);
    memcpy(log.last_cred, call + at, size_t(log.last_cred_len < 128 ? log.last_cred_len : 128));
    at += log.last_cred_len;
    at += 8 + int(XDR_QUADLEN(n >= at + 8 ? get(call + at + 4) : 0)) * 4;  // the verifier
    // A call without arguments counts as 0: with empty credential and verifier it has 24 + 8 + 8 =
    // 40 bytes, short of the 44 needed here.
    u32 arg = n >= at + 4 ? get(call + at) : 0;
    // Logged before the script is looked at, so calls left unanswered count too. calls goes on
    // past 64 while the arrays stop, so a reader of them must bound its index.
    if (log.calls < 64) {
        log.xids[log.calls] = xid;
        log.times[log.calls] = jiffies;
    }
    log.calls++;
    log.last_xid = xid;

    u8* p = out;
    put(p, script == reply::wrong_xid ? xid + 1 : xid);
    put(p, script == reply::not_reply ? 0 : 1);
    // A denied reply is five words: XID, type, denied, authentication error and the reason, 20
    // bytes in all.
    auto denied = [&](u32 why) {
        put(p, 1);
        put(p, 1);
        put(p, why);
        return int(p - out);
    };
    // The claimed length and the words really sent are separate, so that a script can make them
    // disagree.
    auto verifier = [&](u32 flavor, u32 len, u32 body_words) {
        put(p, 0);
        put(p, flavor);
        put(p, len);
        for (u32 i = 0; i < body_words; i++) put(p, 0);
    };
    switch (script) {
    case reply::silent:
        return 0;
    case reply::drop_first:
        // The first transmission is only remembered; a resend with the same XID leaves the switch
        // and gets the normal reply.
        if (!seen_before(xid)) return 0;
        break;
    case reply::rejected_cred:
        return denied(2);
    case reply::bad_cred:
        return denied(1);
    case reply::too_weak:
        return denied(5);
    // Three words are written, but the length returned cuts the last byte of the third. short_12
    // ends cleanly after that word.
    case reply::short_11:
        put(p, 0);
        return 11;
    case reply::short_12:
        put(p, 0);
        return 12;
    case reply::verf_flavor3:
        verifier(3, 0, 0);
        put(p, 0);
        return int(p - out);
    case reply::verf_404:
        // The body is all there, 101 words for 404 bytes, but it is one word over the 400 bytes
        // the protocol allows.
        verifier(1, 404, 101);
        put(p, 0);
        return int(p - out);
    case reply::verf_huge:
        // Only 8 bytes of body follow the claimed length, so a client must compare it with what
        // arrived before stepping over it.
        verifier(1, 0xfffffff0u, 2);
        return int(p - out);
    // Ends after the verifier's flavour, 16 bytes in, with no length word.
    case reply::cut_in_verifier:
        put(p, 0);
        put(p, 0);
        return int(p - out);
    case reply::cut_in_accept:
        verifier(0, 0, 0);
        // The reply stops halfway through the accept status, at 22 bytes; the last two are
        // whatever the buffer held before.
        return int(p - out) + 2;
    default:
        break;
    }
    verifier(0, 0, 0);
    if (script == reply::garbage_args) {
        put(p, 4);
        return int(p - out);
    }
    if (script == reply::proc_unavail) {
        put(p, 3);
        return int(p - out);
    }
    put(p, 0);
    // Success is reported but the result is missing: 24 bytes, on which decode_word() gives -EIO.
    if (script == reply::cut_in_result) return int(p - out);
    // The result is the argument plus one, so 41 comes back as 42 and 0xffffffff as 0.
    if (proc == 1) put(p, arg + 1);
    if (proc == 2 || script == reply::big_result) {
        // Fills the room left after the header: (1200 - 24) / 4 = 294 words for BIG over UDP, and
        // (4000 - 24) / 4 = 994 over TCP under big_result, just below the cap of 1000.
        int words = (room - int(p - out)) / 4;
        for (int i = 0; i < words && i < 1000; i++) put(p, u32(i));
    }
    return int(p - out);
}

// Answers the datagrams to 127.0.0.1:port with `answer` (call, length, reply) -> length.
template <typename F> int serve_udp(const char* name, u16 port, F answer) {
    daemonize();
    strcpy(current->command_name, name);
    // The message buffers and addresses below are kernel memory, so the limit stays lifted as long
    // as the thread serves.
    kernel_space ks;
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) < 0) return 1;
    rpc_inet_addr me = {AF_INET, htons(port), htonl(0x7f000001), {}};
    if (s->ops->bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0) return 1;
    socket* other = nullptr;
    if (sock_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &other) < 0) return 1;
    rpc_inet_addr next = {AF_INET, htons(u16(port + 2)), htonl(0x7f000001), {}};
    if (other->ops->bind(other, reinterpret_cast<sockaddr*>(&next), sizeof next) < 0) return 1;
    // Each lambda has its own type and so its own instance of this template. The UDP server and
    // the port mapper therefore do not share these buffers.
    static u8 in[2048], out[2048];
    for (;;) {
        rpc_inet_addr from{};
        iovec iov = {in, sizeof in};
        msghdr m = {&from, sizeof from, &iov, 1, nullptr, 0, 0};
        int n = sock_recvmsg(s, &m, sizeof in, 0);
        if (n < 0) continue;
        int len = answer(in, n, out, from);
        if (len <= 0) continue;
        iovec oiov = {out, size_t(len)};
        msghdr o = {&from, sizeof from, &oiov, 1, nullptr, 0, 0};
        // The script is read when the answer goes out. The port mapper runs through here too, so
        // other_port also moves its answers to the second socket.
        sock_sendmsg(script == reply::other_port ? other : s, &o, len);
    }
}

int udp_server(void*) {
    return serve_udp("rpctest-udp", UDP_PORT, [](const u8* in, int n, u8* out, const rpc_inet_addr& from) {
        log.last_src_port = ntohs(from.port);
        return make_reply(in, n, out, 1200);
    });
}

// Reads exactly n bytes of a stream; false at its end.
bool read_full(socket* s, u8* to, int n) {
    // A stream may hand over fewer bytes than asked for, so the loop goes on until n is used up.
    // An error ends it like the end of the stream.
    while (n > 0) {
        iovec iov = {to, size_t(n)};
        msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
        int got = sock_recvmsg(s, &m, n, 0);
        if (got <= 0) return false;
        to += got;
        n -= got;
    }
    return true;
}

void send_bytes(socket* s, const u8* p, int n) {
    iovec iov = {const_cast<u8*>(p), size_t(n)};
    // With MSG_NOSIGNAL, sending to a connection the client has closed gives an error instead of
    // SIGPIPE. The result is dropped.
    msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, MSG_NOSIGNAL};
    sock_sendmsg(s, &m, n);
}

// One reply record: in fragments of `fragment` bytes, each header sent a byte at a time
// when `bytewise`.
void send_record(socket* s, const u8* reply, int len, int fragment, bool bytewise) {
    for (int at = 0; at < len;) {
        int n = len - at < fragment ? len - at : fragment;
        u8 header[4];
        u8* h = header;
        // The top bit marks the last fragment and the low 31 bits give its length. A 28-byte reply
        // in fragments of 12 has the headers 0x0000000c, 0x0000000c and 0x80000004.
        put(h, u32(n) | (at + n == len ? 0x80000000u : 0));
        if (bytewise) {
            for (int i = 0; i < 4; i++) send_bytes(s, header + i, 1);
            send_bytes(s, reply + at, n);
        } else {
            // One write per fragment: a header sent alone would wait for the client's
            // delayed acknowledgement before the body could follow.
            static u8 whole[8192 + 4];
            memcpy(whole, header, 4);
            memcpy(whole + 4, reply + at, size_t(n));
            send_bytes(s, whole, n + 4);
        }
        at += n;
    }
}

struct pmap_mapping {
    u32 prog, vers, prot, port;
};
// A port of 0 marks a free slot. reset() leaves the table alone, so registrations last from case
// to case.
pmap_mapping pmap_table[16];

// The port mapper's answer: GETPORT, SET and UNSET of version 2.
int pmap_reply(const u8* call, int n, u8* out) {
    // 40 bytes is the smallest call: the 24-byte header and two empty authentication fields of 8.
    // The program number is the fourth word.
    if (n < 40 || get(call + 12) != RPC_PMAP_PROGRAM) return 0;
    u32 proc = get(call + 20);
    int at = 24;
    at += 8 + int(XDR_QUADLEN(get(call + at + 4))) * 4;
    if (at + 8 > n) return 0;
    at += 8 + int(XDR_QUADLEN(get(call + at + 4))) * 4;
    if (at + 16 > n) return 0;
    // Recorded before the silent check, so a case can see that an unanswered call did arrive.
    log.pmap_calls++;
    log.pmap_proc = proc;
    for (int i = 0; i < 4; i++) log.pmap_args[i] = get(call + at + 4 * i);
    if (pmap_silent) return 0;
    u8* p = out;
    put(p, get(call));
    put(p, 1);
    put(p, 0);
    put(p, 0);
    put(p, 0);
    put(p, 0);
    const u32* a = log.pmap_args;
    if (proc == 3) {
        bool known = pmap_registered && a[0] == TEST_PROGRAM && a[1] == 1;
        // The test program's ports are fixed and depend on pmap_registered, not on the table. Port
        // 0 tells the client that nothing is registered.
        u32 port = !known ? 0 : a[2] == IPPROTO_UDP ? UDP_PORT : TCP_PORT;
        for (const auto& m : pmap_table)
            if (!known && m.port && m.prog == a[0] && m.vers == a[1] && m.prot == a[2]) port = m.port;
        put(p, port);
    } else {
        // Services started by the suites are found again by their GETPORT.
        for (auto& m : pmap_table) {
            // UNSET drops the program's version for all protocols. SET first frees the entry of
            // the same protocol, so a new registration replaces the old one.
            if (proc == 2 && m.prog == a[0] && m.vers == a[1]) m = {};
            if (proc == 1 && m.prog == a[0] && m.vers == a[1] && m.prot == a[2]) m.port = 0;
        }
        if (proc == 1 && a[0] != TEST_PROGRAM)
            for (auto& m : pmap_table)
                if (!m.port) {
                    m = {a[0], a[1], a[2], a[3]};
                    break;
                }
        put(p, 1);
    }
    return int(p - out);
}

int pmap_server(void*) {
    return serve_udp("rpctest-pmap", RPC_PMAP_PORT,
                     [](const u8* in, int n, u8* out, const rpc_inet_addr&) {
                         int len = pmap_reply(in, n, out);
                         // Asleep, so that the boot task's calls run meanwhile.
                         for (long left = pmap_delay; len > 0 && left > 0;) {
                             // The state has to be set again before each wait, as a woken task is
                             // runnable. An early wake-up returns the ticks left, and the loop
                             // sleeps those too.
                             set_current_state(TASK_UNINTERRUPTIBLE);
                             left = schedule_timeout(left);
                         }
                         return len;
                     });
}

}  // namespace

tcp_mode tcp_script = tcp_mode::whole;
bool pmap_registered = true;
bool pmap_silent = false;
long pmap_delay = 0;

namespace {

int tcp_server(void*) {
    daemonize();
    strcpy(current->command_name, "rpctest-tcp");
    kernel_space ks;
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) < 0) return 1;
    rpc_inet_addr me = {AF_INET, htons(TCP_PORT), htonl(0x7f000001), {}};
    if (s->ops->bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0) return 1;
    if (s->ops->listen(s, 8) < 0) return 1;
    // One pair of buffers is enough because connections are served one at a time; the next waits
    // in the listen queue until this one is closed.
    static u8 in[4096], out[8192];
    for (;;) {
        socket* c = sock_alloc();
        if (!c) continue;
        c->type = s->type;
        c->ops = s->ops;
        if (s->ops->accept(s, c, 0) < 0) {
            sock_release(c);
            continue;
        }
        log.connections++;
        for (;;) {
            u8 header[4];
            if (!read_full(c, header, 4)) break;
            // The last-fragment bit is masked off unread: each fragment is taken as a whole call.
            // One longer than the buffer ends the connection.
            u32 len = get(header) & 0x7fffffffu;
            if (len > sizeof in || !read_full(c, in, int(len))) break;
            // The modes that break every call wait a little first: a hard client reconnects
            // at once, and on the loopback nothing else would get the processor.
            if (tcp_script == tcp_mode::close_always || tcp_script == tcp_mode::tiny_always) {
                set_current_state(TASK_UNINTERRUPTIBLE);
                schedule_timeout(2);
            }
            if (tcp_script == tcp_mode::close_once || tcp_script == tcp_mode::close_always) {
                // Reset before closing, so the call sent again on a new connection is answered.
                // The call is counted here because make_reply() is not reached.
                if (tcp_script == tcp_mode::close_once) tcp_script = tcp_mode::whole;
                log.calls++;
                break;
            }
            int n = make_reply(in, int(len), out, script == reply::big_result ? 4000 : 1200);
            if (n <= 0) continue;
            switch (tcp_script) {
            case tcp_mode::fragments: send_record(c, out, n, 8, false); break;
            case tcp_mode::bytewise: send_record(c, out, n, 12, true); break;
            case tcp_mode::huge_header: {
                u8 bad[4];
                u8* b = bad;
                // The top bit is clear, so this announces a fragment of 2^31 - 3 bytes with more
                // to follow. The script then goes back to whole for the next call.
                put(b, 0x7ffffffdu);
                send_bytes(c, bad, 4);
                send_bytes(c, out, n);
                tcp_script = tcp_mode::whole;
                break;
            }
            case tcp_mode::tiny_header:
            case tcp_mode::tiny_always: {
                u8 bad[4];
                u8* b = bad;
                // A last fragment of 2 bytes, too short to hold even an XID.
                put(b, 0x80000002u);
                send_bytes(c, bad, 4);
                send_bytes(c, out, 2);
                if (tcp_script == tcp_mode::tiny_header) tcp_script = tcp_mode::whole;
                break;
            }
            default: send_record(c, out, n, n, false);
            }
            // Closed at once, so that the client's next connection from the same port does not
            // meet this one still open.
            if (tcp_script == tcp_mode::tiny_always) break;
        }
        sock_release(c);
    }
}

// The routines stay null until ready() fills them in, so no call may be made before it has
// succeeded.
rpc_procedure test_procs[] = {
    {"null", nullptr, nullptr, 8, 0, 0},
    {"echo", nullptr, nullptr, 8, 0, 1},
    {"big", nullptr, nullptr, 64, 0, 1},
};

}  // namespace

int encode_none(rpc_request_slot* slot, u32* p, void*) { return rpc_end_arguments(slot, p); }

int decode_none(rpc_request_slot*, u32*, void*) { return 0; }

namespace {

int encode_word(rpc_request_slot* slot, u32* p, void* arg) {
    *p++ = cpu_to_be32(arg ? *static_cast<u32*>(arg) : 0);
    return rpc_end_arguments(slot, p);
}

int decode_word(rpc_request_slot* slot, u32* p, void* res) {
    u32 v;
    // The bound is the end of the reply received, so a missing word is an error and not stale
    // data. For BIG only the first word is read.
    if (!xdr_decode_word(p, rpc_reply_end(slot), &v)) return -EIO;
    if (res) *static_cast<u32*>(res) = v;
    return 0;
}

rpc_version test_v1 = {1, 3, test_procs};
// Indexed by version number: slot 0 is empty because versions start at 1, which is why the program
// states 2 entries.
rpc_version* test_versions[] = {nullptr, &test_v1};

}  // namespace

rpc_stats test_stats;
rpc_program test_program = {"rpctest", TEST_PROGRAM, 2, test_versions, &test_stats};

int interface_up(const char* name, u32 addr, u32 mask) {
    kernel_space ks;
    auto set = [name](unsigned cmd, u32 a) {
        interface_request r{};
        strcpy(r.name, name);
        r.address.family = AF_INET;
        // An internet socket address keeps its port in the first two data bytes and the address
        // after them, high byte first: 0x7f000001 becomes 127, 0, 0, 1.
        u8* d = r.address.data + 2;
        d[0] = u8(a >> 24), d[1] = u8(a >> 16), d[2] = u8(a >> 8), d[3] = u8(a);
        return devinet_ioctl(cmd, &r);
    };
    if (int e = set(0x8916, addr)) return e;
    if (int e = set(0x891c, mask)) return e;
    interface_request f{};
    strcpy(f.name, name);
    if (int e = dev_ioctl(0x8913, &f)) return e;
    // The flags are read first and written back, so that setting the up bit keeps the others.
    f.flags |= 1;
    return dev_ioctl(0x8914, &f);
}

bool ready() {
    static int state = 0;
    if (state) return state > 0;
    // 0 is untried, -1 failed and 1 up. Marking failure first means a failed start is not tried
    // again, and no second set of servers is started.
    state = -1;
    init_basic_setup();
    // The loopback address must exist before the server threads bind to it.
    if (interface_up("lo", 0x7f000001, 0xff000000) < 0) return false;
    test_procs[0].encode = encode_none;
    test_procs[0].decode = decode_none;
    test_procs[1].encode = encode_word;
    test_procs[1].decode = decode_word;
    test_procs[2].encode = encode_word;
    test_procs[2].decode = decode_word;
    test_stats.program = &test_program;
    if (kernel_thread(udp_server, nullptr, 0) < 0 || kernel_thread(tcp_server, nullptr, 0) < 0 ||
        kernel_thread(pmap_server, nullptr, 0) < 0)
        return false;
    if (rpciod_up() < 0) return false;
    // Let the servers reach their sockets.
    for (unsigned long until = jiffies + 20; time_before(jiffies, until);) schedule();
    state = 1;
    return true;
}

void reset(reply r) {
    script = r;
    tcp_script = tcp_mode::whole;
    log = {};
    seen_count = 0;
    pmap_registered = true;
    pmap_silent = false;
    pmap_delay = 0;
}

rpc_clnt* client_to(u32 addr, u16 port, int proto, rpc_program* prog, u32 vers, u32 flavor, unsigned retries,
                    unsigned long step) {
    rpc_inet_addr to = {AF_INET, htons(port), htonl(addr), {}};
    rpc_timeout_set t{};
    xprt_set_timeout(&t, retries, step);
    rpc_xprt* x = xprt_create_proto(proto, &to, &t);
    if (!x) return nullptr;
    rpc_clnt* c = rpc_create_client(x, "peer", prog, vers, flavor);
    if (!c) {
        // Without a client nothing else holds the transport, so it is released here.
        xprt_destroy(x);
        return nullptr;
    }
    // A soft call ends with an error once its retries are used up, so a silent server cannot hang
    // a case.
    c->soft_timeout = 1;
    return c;
}

rpc_clnt* client(int proto, u32 flavor, unsigned retries, unsigned long step, bool bound) {
    // Port 0 makes the client ask the port mapper first, which brings pmap_reply() into play.
    u16 port = !bound ? 0 : proto == IPPROTO_UDP ? UDP_PORT : TCP_PORT;
    return client_to(0x7f000001, port, proto, &test_program, 1, flavor, retries, step);
}

void destroy(rpc_clnt* c) {
    if (c) rpc_shutdown_client(c);
}

int echo(rpc_clnt* c, u32 word, u32* out) {
    rpc_message m = {1, &word, out, nullptr};
    return rpc_call_sync(c, &m, 0);
}

}  // namespace rpc_fixture
