// The filter bytecode of the socket-diagnostics dump: its audit and its interpreter. Every
// jump goes forward and lands on an instruction, at the program's end (accept) or one word past
// it (reject), and every operand lies inside it, so the interpreter never reads past the bytes
// the user gave.
#include <tavek/tcp_diag.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/sock.h>
#include <tavek/errno.h>

namespace {

inline const tcpdiag_filter_insn* insn_at(const u8* bc) { return reinterpret_cast<const tcpdiag_filter_insn*>(bc); }

// The bytes an instruction and its operand take.
int insn_size(const u8* bc, int remaining) {
    const tcpdiag_filter_insn* op = insn_at(bc);
    switch (op->code) {
    case TCPDIAG_BC_S_GE:
    case TCPDIAG_BC_S_LE:
    case TCPDIAG_BC_D_GE:
    case TCPDIAG_BC_D_LE:
        return 8;
    case TCPDIAG_BC_S_COND:
    case TCPDIAG_BC_D_COND: {
        if (remaining < 4 + int(sizeof(tcpdiag_host_cond))) return -1;
        auto* cond = reinterpret_cast<const tcpdiag_host_cond*>(bc + 4);
        if (cond->prefix_len > 32) return -1;
        return 4 + int(sizeof(tcpdiag_host_cond)) + (cond->prefix_len ? 4 : 0);
    }
    default:
        return 4;
    }
}

bool port_cond(u16 port, const u8* bc, bool at_least) {
    u16 operand = insn_at(bc + 4)->no;
    return at_least ? port >= operand : port <= operand;
}

bool host_cond(const u8* bc, u16 port, u32 addr) {
    auto* cond = reinterpret_cast<const tcpdiag_host_cond*>(bc + 4);
    if (cond->port != -1 && cond->port != port) return false;
    if (!cond->prefix_len) return true;
    const u32* want = reinterpret_cast<const u32*>(cond + 1);
    return tcpdiag_prefix_match(&addr, want, cond->prefix_len);
}

}  // namespace

extern "C" {

int tcpdiag_prefix_match(const u32* a, const u32* b, int bits) {
    int words = bits >> 5;
    for (int i = 0; i < words; i++)
        if (a[i] != b[i]) return 0;
    bits &= 31;
    if (bits) {
        u32 mask = ~0u << (32 - bits);
        if ((a[words] ^ b[words]) & mask) return 0;
    }
    return 1;
}

int tcpdiag_jump_ok(const u8* bc, int len, int cc) {
    while (len >= 0 && len >= cc) {
        if (len == cc) return 1;
        if (len < 4) return 0;
        int yes = insn_at(bc)->yes;
        if (yes < 4) return 0;
        bc += yes;
        len -= yes;
    }
    return 0;
}

int tcpdiag_filter_check(const u8* bc, int len) {
    const u8* start = bc;
    int r = len;
    while (r > 0) {
        if (r < 4) return -EINVAL;
        const tcpdiag_filter_insn* op = insn_at(bc);
        if (op->code > TCPDIAG_BC_D_COND) return -EINVAL;
        int size = insn_size(bc, r);
        // The "yes" step must pass over the operand and stay within the program.
        if (size < 0 || size > r || op->yes < size || op->yes > r) return -EINVAL;
        if (op->code != TCPDIAG_BC_NOP) {
            // One word past the end is how a program rejects.
            if (op->no < size || op->no > r + 4) return -EINVAL;
            if (op->no < r && !tcpdiag_jump_ok(start, len, r - op->no)) return -EINVAL;
        }
        bc += op->yes;
        r -= op->yes;
    }
    return r == 0 ? 0 : -EINVAL;
}

int tcpdiag_filter_run(const u8* bc, int len, sock* sk) {
    // A TIME-WAIT bucket shares the key fields; it has no user locks.
    u8 locks = sk->state == TCP_TIME_WAIT ? 0 : sk->user_set;
    while (len > 0) {
        const tcpdiag_filter_insn* op = insn_at(bc);
        bool yes = true;
        switch (op->code) {
        case TCPDIAG_BC_JMP:
            yes = false;
            break;
        case TCPDIAG_BC_S_GE:
            yes = port_cond(sk->num, bc, true);
            break;
        case TCPDIAG_BC_S_LE:
            yes = port_cond(sk->num, bc, false);
            break;
        case TCPDIAG_BC_D_GE:
            yes = port_cond(sk->peer_port, bc, true);
            break;
        case TCPDIAG_BC_D_LE:
            yes = port_cond(sk->peer_port, bc, false);
            break;
        case TCPDIAG_BC_AUTO:
            yes = !(locks & SOCK_BINDPORT_LOCK);
            break;
        case TCPDIAG_BC_S_COND:
            yes = host_cond(bc, sk->num, sk->bound_addr);
            break;
        case TCPDIAG_BC_D_COND:
            yes = host_cond(bc, sk->peer_port, sk->peer_addr);
            break;
        default:
            break;
        }
        int step = yes ? op->yes : op->no;
        // Only an audited program is run; a zero step would never end.
        if (step <= 0) return 0;
        bc += step;
        len -= step;
    }
    return len == 0;
}

}  // extern "C"
