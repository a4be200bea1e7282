// A scripted RPC server inside the kernel for the client's call suites: a kernel thread on a
// loopback UDP socket that answers each call as the case's script says, and records what it
// was sent.
#pragma once
#include <tavek/ktest.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>

namespace rpc_fixture {

constexpr u32 TEST_PROGRAM = 300999;
constexpr u16 UDP_PORT = 4000;
constexpr u16 TCP_PORT = 4001;

// What the server does with the next calls.
enum class reply : int {
    echo,            // accepted, success, the argument word back
    silent,          // no answer
    drop_first,      // no answer to the first transmission of each XID, then echo
    garbage_args,
    proc_unavail,
    rejected_cred,
    bad_cred,
    too_weak,
    verf_flavor3,
    verf_404,
    verf_huge,       // a verifier length near 2^32
    short_11,
    short_12,
    wrong_xid,       // the XID plus one
    cut_in_verifier,
    cut_in_accept,
    cut_in_result,
    not_reply,       // message type CALL
    big_result,      // a result longer than the receive buffer (TCP)
    other_port,      // the echo sent from another port of the server's host
};

// How the TCP server frames its replies.
enum class tcp_mode : int {
    whole,        // one last fragment
    fragments,    // fragments of 8 bytes
    bytewise,     // fragments of 12 bytes whose headers arrive a byte at a time
    close_once,   // the next call closes the connection unanswered
    huge_header,  // a fragment length near 2^31
    tiny_header,  // a fragment length of 2
    close_always, // every call closes the connection unanswered
    tiny_always,  // every reply with a fragment length of 2
};

struct server_log {
    int connections;
    int calls;             // datagrams or records taken
    u32 last_xid;
    u32 xids[64];
    unsigned long times[64];  // jiffies when each was taken
    u8 last_cred[128];     // the credential of the last call (flavour on)
    int last_cred_len;
    u16 last_src_port;
    int pmap_calls;
    u32 pmap_proc;
    u32 pmap_args[4];
};

// Whether the loopback port mapper knows the test program (at UDP_PORT or TCP_PORT).
extern bool pmap_registered;
// Whether the loopback port mapper leaves its calls unanswered.
extern bool pmap_silent;
// Ticks the loopback port mapper waits before each answer (a slow server host).
extern long pmap_delay;

extern reply script;
extern tcp_mode tcp_script;
extern server_log log;

// Brings up lo with 127.0.0.1 and the servers; once per boot.
bool ready();
void reset(reply r);

// The test program: NULL (0), ECHO (1) of one word, and BIG (2) whose reply is long.
extern rpc_program test_program;
extern rpc_stats test_stats;

// A client of the test program over UDP or TCP to the loopback servers.
rpc_clnt* client_to(u32 addr, u16 port, int proto, rpc_program* prog, u32 vers, u32 flavor, unsigned retries,
                    unsigned long step);
rpc_clnt* client(int proto, u32 flavor, unsigned retries = 3, unsigned long step = 10, bool bound = true);
void destroy(rpc_clnt* c);
int echo(rpc_clnt* c, u32 word, u32* out);

// Procedure routines for calls without arguments or results.
int encode_none(rpc_request_slot* slot, u32* p, void*);
int decode_none(rpc_request_slot* slot, u32* p, void*);

// The suites run on the boot task, which is the idle task and cannot sleep: it waits by
// letting the other tasks run until the ticks have passed.
void nap(long ticks);

// Kernel buffers pass for user ones while it lives.
struct kernel_space {
    unsigned long saved;
    kernel_space();
    ~kernel_space();
};

// Gives the interface an address with a /24 or /8 mask and brings it up: 0 or an error.
int interface_up(const char* name, u32 addr, u32 mask);

}  // namespace rpc_fixture
