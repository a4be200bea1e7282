// TCP socket diagnostics over netlink: the records of requests and replies, and the filter
// bytecode a dump may carry.
#pragma once
#include <tavek/types.h>

struct sock;

// One filter instruction; the offsets count bytes from its start.
struct tcpdiag_filter_insn {
    u8 code;
    u8 yes;
    u16 no;
};
static_assert(sizeof(tcpdiag_filter_insn) == 4);

enum : u8 {
    TCPDIAG_BC_NOP = 0,
    TCPDIAG_BC_JMP = 1,
    TCPDIAG_BC_S_GE = 2,
    TCPDIAG_BC_S_LE = 3,
    TCPDIAG_BC_D_GE = 4,
    TCPDIAG_BC_D_LE = 5,
    TCPDIAG_BC_AUTO = 6,
    TCPDIAG_BC_S_COND = 7,
    TCPDIAG_BC_D_COND = 8,
};

// Follows a source or destination condition; the address words the prefix needs follow it.
struct tcpdiag_host_cond {
    u8 family;
    u8 prefix_len;
    u16 pad;
    s32 port;  // -1: any
};
static_assert(sizeof(tcpdiag_host_cond) == 8);

extern "C" {
// 0, or -EINVAL for a program that could jump outside itself or read past its end.
int tcpdiag_filter_check(const u8* bc, int len);
// Whether an instruction starts where `cc` bytes of the program remain.
int tcpdiag_jump_ok(const u8* bc, int len, int cc);
// 1 when an audited program accepts the sock or TIME-WAIT bucket.
int tcpdiag_filter_run(const u8* bc, int len, sock* sk);
int tcpdiag_prefix_match(const u32* a, const u32* b, int bits);
}
