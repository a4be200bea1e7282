// The classic packet-filter machine: the checker that makes every accepted program end, and
// the interpreter with its loads from the packet, its headers and the buffer's attributes.
#include <tavek/filter.h>
#include <tavek/skbuff.h>
#include <tavek/netdevice.h>
#include <tavek/byteorder.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

enum : u16 {
    LD_IMM = 0x00, LDX_IMM = 0x01, ST = 0x02, STX = 0x03,
    ADD_K = 0x04, ADD_X = 0x0c, SUB_K = 0x14, SUB_X = 0x1c, MUL_K = 0x24, MUL_X = 0x2c,
    DIV_K = 0x34, DIV_X = 0x3c, OR_K = 0x44, OR_X = 0x4c, AND_K = 0x54, AND_X = 0x5c,
    LSH_K = 0x64, LSH_X = 0x6c, RSH_K = 0x74, RSH_X = 0x7c, NEG = 0x84,
    JA = 0x05, JEQ_K = 0x15, JEQ_X = 0x1d, JGT_K = 0x25, JGT_X = 0x2d,
    JGE_K = 0x35, JGE_X = 0x3d, JSET_K = 0x45, JSET_X = 0x4d,
    RET_K = 0x06, RET_A = 0x16, TAX = 0x07, TXA = 0x87,
    LD_W_ABS = 0x20, LD_H_ABS = 0x28, LD_B_ABS = 0x30,
    LD_W_IND = 0x40, LD_H_IND = 0x48, LD_B_IND = 0x50,
    LD_MEM = 0x60, LDX_MEM = 0x61, LD_LEN = 0x80, LDX_LEN = 0x81, LDX_MSH = 0xb1,
};

u32 big_endian(const u8* p, int size) {
    u32 v = 0;
    for (int i = 0; i < size; ++i) v = v << 8 | p[i];
    return v;
}

// A load of `size` bytes at a header-relative address: the whole load must lie in the data.
bool load_header(const sk_buff* skb, const u8* base, s32 offset, int size, u32* value) {
    if (!base) return false;
    uintptr_t at = uintptr_t(base) + uintptr_t(s64(offset));
    if (at < uintptr_t(skb->head) || at >= uintptr_t(skb->tail) ||
        uintptr_t(skb->tail) - at < uintptr_t(size))
        return false;
    *value = big_endian(reinterpret_cast<const u8*>(at), size);
    return true;
}

bool load(const sk_buff* skb, s32 offset, int size, u32* value) {
    if (offset >= 0) {
        u32 linear = skb_linear_len(skb);
        if (u32(offset) <= linear && u32(size) <= linear - u32(offset)) {
            *value = big_endian(skb->data + offset, size);
            return true;
        }
        u8 bytes[4];
        if (skb_copy_bits(skb, offset, bytes, size)) return false;
        *value = big_endian(bytes, size);
        return true;
    }
    if (offset >= SKF_AD_OFF) {
        switch (offset - SKF_AD_OFF) {
        case SKF_AD_PROTOCOL: *value = ntohs(skb->protocol); return true;
        case SKF_AD_PKTTYPE: *value = skb->pkt_class; return true;
        case SKF_AD_IFINDEX: *value = skb->device ? u32(skb->device->if_index) : 0; return true;
        default: return false;
        }
    }
    if (offset >= SKF_NET_OFF)
        return load_header(skb, skb->network_hdr, offset - SKF_NET_OFF, size, value);
    if (offset >= SKF_LL_OFF)
        return load_header(skb, skb->link_hdr, offset - SKF_LL_OFF, size, value);
    return false;
}

u32 shift_left(u32 a, u32 count) {
    count &= 63;
    return count >= 32 ? 0 : a << count;
}
u32 shift_right(u32 a, u32 count) {
    count &= 63;
    return count >= 32 ? 0 : a >> count;
}

int load_size(u16 code) { return (code & 0x18) == 0x00 ? 4 : (code & 0x18) == 0x08 ? 2 : 1; }

}  // namespace

extern "C" {

int sk_chk_filter(const sock_filter_insn* program, unsigned count) {
    if (count >= 0x1fffffff || count == 0) return -EINVAL;
    for (unsigned i = 0; i < count; ++i) {
        const sock_filter_insn& f = program[i];
        if ((f.code & 7) == 5) {
            if ((f.code & 0xf0) == 0) {
                if (f.k >= count - i - 1) return -EINVAL;
            } else if (i + f.jt + 1 >= count || i + f.jf + 1 >= count) {
                return -EINVAL;
            }
        }
        if ((f.code == ST || f.code == STX || f.code == LD_MEM || f.code == LDX_MEM) &&
            f.k >= BPF_MEMWORDS)
            return -EINVAL;
    }
    return (program[count - 1].code & 7) == 6 ? 0 : -EINVAL;
}

unsigned sk_run_filter(const sk_buff* skb, const sock_filter_insn* program, unsigned count) {
    u32 a = 0, x = 0;
    // Cleared on every run: a program must not read out what an earlier run left behind.
    u32 mem[BPF_MEMWORDS] = {};
    u32 linear = skb_linear_len(skb);
    for (unsigned pc = 0; pc < count; ++pc) {
        const sock_filter_insn& f = program[pc];
        u32 value;
        switch (f.code) {
        case LD_IMM: a = f.k; break;
        case LDX_IMM: x = f.k; break;
        case ST: if (f.k >= BPF_MEMWORDS) return 0; mem[f.k] = a; break;
        case STX: if (f.k >= BPF_MEMWORDS) return 0; mem[f.k] = x; break;
        case LD_MEM: if (f.k >= BPF_MEMWORDS) return 0; a = mem[f.k]; break;
        case LDX_MEM: if (f.k >= BPF_MEMWORDS) return 0; x = mem[f.k]; break;
        case ADD_K: a += f.k; break;
        case ADD_X: a += x; break;
        case SUB_K: a -= f.k; break;
        case SUB_X: a -= x; break;
        case MUL_K: a *= f.k; break;
        case MUL_X: a *= x; break;
        case DIV_K: if (!f.k) return 0; a /= f.k; break;
        case DIV_X: if (!x) return 0; a /= x; break;
        case OR_K: a |= f.k; break;
        case OR_X: a |= x; break;
        case AND_K: a &= f.k; break;
        case AND_X: a &= x; break;
        case LSH_K: a = shift_left(a, f.k); break;
        case LSH_X: a = shift_left(a, x); break;
        case RSH_K: a = shift_right(a, f.k); break;
        case RSH_X: a = shift_right(a, x); break;
        case NEG: a = -a; break;
        case JA:
            // Checked programs never jump out; an unchecked one must not wrap the counter.
            if (f.k >= count - pc - 1) return 0;
            pc += f.k;
            break;
        case JEQ_K: pc += a == f.k ? f.jt : f.jf; break;
        case JEQ_X: pc += a == x ? f.jt : f.jf; break;
        case JGT_K: pc += a > f.k ? f.jt : f.jf; break;
        case JGT_X: pc += a > x ? f.jt : f.jf; break;
        case JGE_K: pc += a >= f.k ? f.jt : f.jf; break;
        case JGE_X: pc += a >= x ? f.jt : f.jf; break;
        case JSET_K: pc += (a & f.k) ? f.jt : f.jf; break;
        case JSET_X: pc += (a & x) ? f.jt : f.jf; break;
        case RET_K: return f.k;
        case RET_A: return a;
        case TAX: x = a; break;
        case TXA: a = x; break;
        case LD_W_ABS: case LD_H_ABS: case LD_B_ABS:
            if (!load(skb, s32(f.k), load_size(f.code), &value)) return 0;
            a = value;
            break;
        case LD_W_IND: case LD_H_IND: case LD_B_IND:
            if (!load(skb, s32(x + f.k), load_size(f.code), &value)) return 0;
            a = value;
            break;
        case LD_LEN: a = skb->length; break;
        case LDX_LEN: x = skb->length; break;
        case LDX_MSH:
            if (s32(f.k) < 0 || f.k >= linear) return 0;
            x = u32(skb->data[f.k] & 0xf) << 2;
            break;
        default: return 0;
        }
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(sk_chk_filter);
EXPORT_SYMBOL(sk_run_filter);
