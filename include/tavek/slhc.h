// Van Jacobson compression of TCP/IP headers on a serial line: one state per line, shared by
// compressed SLIP and PPP. The caller frames; these routines only rewrite headers.
#pragma once
#include <tavek/types.h>

constexpr int SLHC_MAX_HEADER = 60;   // IPv4 or TCP header with its options
constexpr int SLHC_MAX_OPTIONS = 64;  // room kept for either header's options
// Room a rebuilt packet may need beyond its compressed form: both headers at their longest,
// less the smallest compressed header, rounded up.
constexpr int SLHC_UNCOMPRESS_ROOM = 120;

// First-byte kinds of a packet on the line.
enum : u8 {
    SL_TYPE_IP = 0x40,
    SL_TYPE_UNCOMPRESSED_TCP = 0x70,
    SL_TYPE_COMPRESSED_TCP = 0x80,
};

// Change-mask bits of a compressed header.
enum : u8 {
    SLHC_NEW_C = 0x40,
    SLHC_NEW_I = 0x20,
    SLHC_TCP_PUSH_BIT = 0x10,
    SLHC_NEW_S = 0x08,
    SLHC_NEW_A = 0x04,
    SLHC_NEW_W = 0x02,
    SLHC_NEW_U = 0x01,
    SLHC_SPECIAL_I = SLHC_NEW_S | SLHC_NEW_W | SLHC_NEW_U,               // echoed interactive
    SLHC_SPECIAL_D = SLHC_NEW_S | SLHC_NEW_A | SLHC_NEW_W | SLHC_NEW_U,  // unidirectional data
    SLHC_SPECIALS_MASK = SLHC_SPECIAL_D,
};

constexpr u8 SLF_TOSS = 0x01;

struct slhc_conn {
    u8 cs_this;
    slhc_conn* next;
    u8 cs_ip[20];
    u8 cs_tcp[20];
    u8 cs_ipopt[SLHC_MAX_OPTIONS];
    u8 cs_tcpopt[SLHC_MAX_OPTIONS];
};

struct slhc_state {
    slhc_conn* tstate;
    slhc_conn* rstate;
    u8 tslot_limit;
    u8 rslot_limit;
    u8 xmit_oldest;
    u8 xmit_current;
    u8 recv_current;
    u8 flags;
    u32 sls_o_nontcp;       // non-TCP packets sent unchanged
    u32 sls_o_tcp;          // TCP packets sent unchanged
    u32 sls_o_uncompressed; // uncompressed-TCP packets sent
    u32 sls_o_compressed;   // compressed packets sent
    u32 sls_o_searches;     // extra connection-table steps
    u32 sls_o_misses;       // searches that found no connection
    u32 sls_i_uncompressed;
    u32 sls_i_compressed;
    u32 sls_i_error;
    u32 sls_i_tossed;
    u32 sls_i_runt;
    u32 sls_i_badcheck;
};

extern "C" {
// A state with the given slot counts (1 to 255 each; another count leaves that direction
// without a table), or null when memory runs out.
slhc_state* slhc_init(int rslots, int tslots);
void slhc_free(slhc_state* comp);
// Returns the length to send and points *cpp at it: the packet itself, or ocp holding an
// uncompressed-TCP or compressed packet. ocp must hold isize bytes.
int slhc_compress(slhc_state* comp, u8* icp, int isize, u8* ocp, u8** cpp, int compress_cid);
// Rebuilds a compressed packet in place; the buffer needs SLHC_UNCOMPRESS_ROOM bytes past
// isize. Returns the new length, or 0 when the packet is refused.
int slhc_uncompress(slhc_state* comp, u8* icp, int isize);
// Takes in an uncompressed-TCP packet (its protocol byte becomes 6 again); 0 when refused.
int slhc_remember(slhc_state* comp, u8* icp, int isize);
int slhc_toss(slhc_state* comp);
}
