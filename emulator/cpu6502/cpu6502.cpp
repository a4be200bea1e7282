/*
 * Emulates a 65C02-style processor one instruction at a time. step() fetches an opcode, takes its
 * addressing mode and base cost from two tables, lets address() turn the operand into an effective
 * address, then carries out the operation in one switch. The arithmetic and branch helpers work on
 * the same register set r; cycles accumulates the cost of whatever runs, and stopped_ suspends
 * fetching. reset() loads the program counter from its vector, so it has to come before the first
 * step(), while interrupt() is meant to be called between instructions.
 */
#include "cpu6502/cpu6502.h"

namespace ruze {

namespace {

// Addressing mode of every opcode: i implied, A accumulator, # immediate, z zero page,
// x/y zero page indexed, a absolute, X/Y absolute indexed, I (zp,x), J (zp),y, Z (zp),
// n (abs), N (abs,x), r relative, b zero page and relative (BBR/BBS).
constexpr char modes[] =
    "iI#izzzzi#Aiaaab" "rJZizxxziYAiaXXb" "aI#izzzzi#Aiaaab" "rJZixxxziYAiXXXb"
    "iI#izzzzi#Aiaaab" "rJZixxxziYiiaXXb" "iI#izzzzi#Ainaab" "rJZixxxziYiiNXXb"
    "rI#izzzzi#iiaaab" "rJZixxyziYiiaXXb" "#I#izzzzi#iiaaab" "rJZixxyziYiiXXYb"
    "#I#izzzzi#iiaaab" "rJZixxxziYiiaXXb" "#I#izzzzi#iiaaab" "rJZixxxziYiiaXXb";

// Cycles without page crossings, taken branches and decimal mode.
constexpr char base_cycles[] =
    "7621535532216465" "2551546524216465" "6621335542214465" "2551446524214465"
    "6621335532213465" "2551446524318465" "6621335542216465" "2551446524416465"
    "2621333522214445" "2651444525214555" "2621333522214445" "2551444524214445"
    "2621335522234465" "2551446524334475" "2621335522214465" "2551446524414475";

} // namespace

// A, X, Y and the flags not named here keep their old values; only the stack pointer, I, D, B and
// the program counter get defined ones.
void Cpu6502::reset() {
    r.s = 0xfd;
    r.p = uint8_t((r.p | flag_i | flag_u) & ~(flag_d | flag_b));
    r.pc = rd16(0xfffc);
    stopped_ = false;
    cycles += 7;
}

// A masked IRQ returns without pushing, charging cycles or clearing stopped_; an NMI ignores I.
// The caller has to present the request again if it should be taken later.
void Cpu6502::interrupt(bool nmi) {
    if (!nmi && (r.p & flag_i)) return;
    push(uint8_t(r.pc >> 8));
    push(uint8_t(r.pc));
    push(uint8_t((r.p | flag_u) & ~flag_b));
    r.p = uint8_t((r.p | flag_i) & ~flag_d);
    r.pc = rd16(nmi ? 0xfffa : 0xfffe);
    stopped_ = false;
    cycles += 7;
}

void Cpu6502::adc(uint8_t m) {
    unsigned c = r.p & flag_c;
    if (!(r.p & flag_d)) {
        unsigned sum = r.a + m + c;
        set(flag_v, ~(r.a ^ m) & (r.a ^ sum) & 0x80);
        set(flag_c, sum > 0xff);
        r.a = uint8_t(sum);
        nz(r.a);
        return;
    }
    // Decimal mode adds the low digits first and carries into the high ones. With A = 0x58, m =
    // 0x46 and carry set, lo is 15, which becomes 0x15; the sum is 0xa5, corrected to 0x105,
    // leaving A = 0x05 with carry set (58 + 46 + 1 = 105).
    unsigned lo = (r.a & 0x0f) + (m & 0x0f) + c;
    if (lo >= 0x0a) lo = ((lo + 0x06) & 0x0f) + 0x10;
    unsigned sum = (r.a & 0xf0) + (m & 0xf0) + lo;
    set(flag_v, ~(r.a ^ m) & (r.a ^ sum) & 0x80);
    if (sum >= 0xa0) sum += 0x60;
    set(flag_c, sum > 0xff);
    r.a = uint8_t(sum);
    nz(r.a);
}

void Cpu6502::sbc(uint8_t m) {
    // Carry is an inverted borrow: clear means one more is subtracted.
    int borrow = (r.p & flag_c) ? 0 : 1;
    int diff = int(r.a) - int(m) - borrow;
    set(flag_v, (r.a ^ m) & (r.a ^ unsigned(diff)) & 0x80);
    int result = diff;
    // The decimal correction is applied to the binary difference: 0x42 - 0x15 gives 0x2d, and the
    // low digit borrowed, so 6 comes off to leave 0x27. Carry and overflow still come from the
    // uncorrected difference.
    if (r.p & flag_d) {
        int lo = int(r.a & 0x0f) - int(m & 0x0f) - borrow;
        if (diff < 0) result -= 0x60;
        if (lo < 0) result -= 0x06;
    }
    set(flag_c, diff >= 0);
    r.a = uint8_t(result);
    nz(r.a);
}

// Carry set means no borrow, as after a subtraction, but V and the register stay as they were.
// Comparing 0x10 with 0x20 clears carry and takes N and Z from 0xf0.
void Cpu6502::compare(uint8_t reg, uint8_t m) {
    set(flag_c, reg >= m);
    nz(uint8_t(reg - m));
}

// Consumes the operand bytes and returns where the data lies. `extra` is written only when
// indexing leaves the base's page, so the caller must pass it in as 0: 0x12f0 + 0x20 = 0x1310 sets
// it.
uint16_t Cpu6502::address(int mode, unsigned& extra) {
    uint16_t base, ea;
    switch (mode) {
    case 'z': return fetch();
    // The narrowing keeps the indexed address in page zero: 0xf0 + 0x20 wraps to 0x10.
    case 'x': return uint8_t(fetch() + r.x);
    case 'y': return uint8_t(fetch() + r.y);
    case 'a': return fetch16();
    case 'X': base = fetch16(); ea = uint16_t(base + r.x); break;
    case 'Y': base = fetch16(); ea = uint16_t(base + r.y); break;
    case 'I': return rd16_zp(uint8_t(fetch() + r.x));
    case 'J': base = rd16_zp(fetch()); ea = uint16_t(base + r.y); break;
    case 'Z': return rd16_zp(fetch());
    // The operand is its own data, so its address is returned and a later load reads it like any
    // other memory.
    default: return r.pc++;   // immediate
    }
    if ((base ^ ea) & 0xff00) extra = 1;
    return ea;
}

unsigned Cpu6502::branch(bool taken) {
    // The offset byte is consumed even when the branch is not taken. The distance counts from the
    // byte after it, so on a two-byte branch 0xfe (-2) jumps back to the branch itself.
    int8_t offset = int8_t(fetch());
    if (!taken) return 0;
    uint16_t target = uint16_t(r.pc + offset);
    // A taken branch costs one cycle more, or two if the target is in another page than the
    // following instruction.
    unsigned extra = ((target ^ r.pc) & 0xff00) ? 2 : 1;
    r.pc = target;
    return extra;
}

unsigned Cpu6502::step() {
    // Time still advances by one cycle per call, so a caller that runs until a cycle count is
    // reached does not hang.
    if (stopped_) {
        cycles += 1;
        return 1;
    }
    uint8_t op = fetch();
    int mode = modes[op];
    unsigned n = unsigned(base_cycles[op] - '0');
    unsigned page = 0;   // the page-crossing cycle, for the instructions that pay it
    uint16_t ea = 0;
    // The modes left out have no operand or fetch it in their own case below. Passing them to
    // address() would fall into its immediate case and skip a byte.
    bool memory = mode != 'i' && mode != 'A' && mode != 'r' && mode != 'b' && mode != 'n' && mode != 'N';
    // JSR's operand is an address, not an access.
    if (op == 0x20) memory = false;
    // The bit instructions fetch their own operands.
    if ((op & 0x07) == 0x07) memory = false;
    if (memory) ea = address(mode, page);
    // Reading happens only when a case asks for it, so plain stores never read their target.
    auto load = [&]() { return rd(ea); };
    // Read-modify-write on the accumulator or on memory.
    auto modify = [&](auto fn) {
        if (mode == 'A') {
            r.a = fn(r.a);
        } else {
            wr(ea, fn(rd(ea)));
        }
    };
    auto asl = [&](uint8_t v) { set(flag_c, v & 0x80); v = uint8_t(v << 1); nz(v); return v; };
    auto lsr = [&](uint8_t v) { set(flag_c, v & 1); v = uint8_t(v >> 1); nz(v); return v; };
    // The old carry has to be saved before set() replaces it: 0x81 with carry set becomes 0x03,
    // carry set again.
    auto rol = [&](uint8_t v) { uint8_t c = r.p & flag_c; set(flag_c, v & 0x80); v = uint8_t(v << 1 | c); nz(v); return v; };
    auto ror = [&](uint8_t v) { uint8_t c = r.p & flag_c; set(flag_c, v & 1); v = uint8_t(v >> 1 | c << 7); nz(v); return v; };
    auto inc = [&](uint8_t v) { v++; nz(v); return v; };
    auto dec = [&](uint8_t v) { v--; nz(v); return v; };

    // Columns 7 and f: the bit instructions RMB/SMB and BBR/BBS.
    if ((op & 0x0f) == 0x07) {
        uint8_t zp = fetch();
        // Bits 4 to 6 of the opcode number the bit and bit 7 chooses set or clear: 0xb7 sets bit
        // 3. No flags change.
        uint8_t bit = uint8_t(1u << ((op >> 4) & 7));
        uint8_t v = rd(zp);
        wr(zp, op & 0x80 ? uint8_t(v | bit) : uint8_t(v & ~bit));
    } else if ((op & 0x0f) == 0x0f) {
        uint8_t zp = fetch();
        uint8_t bit = uint8_t(1u << ((op >> 4) & 7));
        bool is_set = rd(zp) & bit;
        // The zero-page byte must already be fetched, because branch() takes the next byte as its
        // offset.
        n += branch(op & 0x80 ? is_set : !is_set);
    } else {
        switch (op) {
        // Loads, stores and the accumulator operations.
        case 0xa9: case 0xa5: case 0xb5: case 0xad: case 0xbd: case 0xb9: case 0xa1: case 0xb1: case 0xb2:
            r.a = load(); nz(r.a); n += page; break;
        case 0xa2: case 0xa6: case 0xb6: case 0xae: case 0xbe: r.x = load(); nz(r.x); n += page; break;
        case 0xa0: case 0xa4: case 0xb4: case 0xac: case 0xbc: r.y = load(); nz(r.y); n += page; break;
        // Indexed stores ignore `page`, since their table entry is fixed: 0x9d costs 5, where the
        // load 0xbd costs 4 plus any crossing.
        case 0x85: case 0x95: case 0x8d: case 0x9d: case 0x99: case 0x81: case 0x91: case 0x92: wr(ea, r.a); break;
        case 0x86: case 0x96: case 0x8e: wr(ea, r.x); break;
        case 0x84: case 0x94: case 0x8c: wr(ea, r.y); break;
        case 0x64: case 0x74: case 0x9c: case 0x9e: wr(ea, 0); break;
        case 0x09: case 0x05: case 0x15: case 0x0d: case 0x1d: case 0x19: case 0x01: case 0x11: case 0x12:
            r.a |= load(); nz(r.a); n += page; break;
        case 0x29: case 0x25: case 0x35: case 0x2d: case 0x3d: case 0x39: case 0x21: case 0x31: case 0x32:
            r.a &= load(); nz(r.a); n += page; break;
        case 0x49: case 0x45: case 0x55: case 0x4d: case 0x5d: case 0x59: case 0x41: case 0x51: case 0x52:
            r.a ^= load(); nz(r.a); n += page; break;
        case 0x69: case 0x65: case 0x75: case 0x6d: case 0x7d: case 0x79: case 0x61: case 0x71: case 0x72:
            adc(load()); n += page + ((r.p & flag_d) ? 1 : 0); break;
        case 0xe9: case 0xe5: case 0xf5: case 0xed: case 0xfd: case 0xf9: case 0xe1: case 0xf1: case 0xf2:
            sbc(load()); n += page + ((r.p & flag_d) ? 1 : 0); break;
        case 0xc9: case 0xc5: case 0xd5: case 0xcd: case 0xdd: case 0xd9: case 0xc1: case 0xd1: case 0xd2:
            compare(r.a, load()); n += page; break;
        case 0xe0: case 0xe4: case 0xec: compare(r.x, load()); break;
        case 0xc0: case 0xc4: case 0xcc: compare(r.y, load()); break;
        // The immediate form changes only Z; N and V stay.
        case 0x89: set(flag_z, !(r.a & load())); break;
        case 0x24: case 0x34: case 0x2c: case 0x3c: {
            uint8_t m = load();
            r.p = uint8_t((r.p & ~(flag_n | flag_v)) | (m & (flag_n | flag_v)));
            set(flag_z, !(r.a & m));
            n += page;
            break;
        }
        // Z reports the bits A shared with memory before the write, here and in the clearing form
        // below.
        case 0x04: case 0x0c: { uint8_t m = load(); set(flag_z, !(r.a & m)); wr(ea, m | r.a); break; }
        case 0x14: case 0x1c: { uint8_t m = load(); set(flag_z, !(r.a & m)); wr(ea, uint8_t(m & ~r.a)); break; }
        // Shifts and increments (the shifts by abs,x pay the page crossing on these parts).
        case 0x0a: case 0x06: case 0x16: case 0x0e: case 0x1e: modify(asl); n += page; break;
        case 0x4a: case 0x46: case 0x56: case 0x4e: case 0x5e: modify(lsr); n += page; break;
        case 0x2a: case 0x26: case 0x36: case 0x2e: case 0x3e: modify(rol); n += page; break;
        case 0x6a: case 0x66: case 0x76: case 0x6e: case 0x7e: modify(ror); n += page; break;
        // Unlike the shifts, indexed increments and decrements add no crossing cycle; the table
        // gives them a flat 7.
        case 0x1a: case 0xe6: case 0xf6: case 0xee: case 0xfe: modify(inc); break;
        case 0x3a: case 0xc6: case 0xd6: case 0xce: case 0xde: modify(dec); break;
        case 0xe8: r.x++; nz(r.x); break;
        case 0xca: r.x--; nz(r.x); break;
        case 0xc8: r.y++; nz(r.y); break;
        case 0x88: r.y--; nz(r.y); break;
        // Transfers and the stack.
        case 0xaa: r.x = r.a; nz(r.x); break;
        case 0x8a: r.a = r.x; nz(r.a); break;
        case 0xa8: r.y = r.a; nz(r.y); break;
        case 0x98: r.a = r.y; nz(r.a); break;
        case 0xba: r.x = r.s; nz(r.x); break;
        case 0x9a: r.s = r.x; break;
        case 0x48: push(r.a); break;
        case 0xda: push(r.x); break;
        case 0x5a: push(r.y); break;
        case 0x08: push(uint8_t(r.p | flag_b | flag_u)); break;
        case 0x68: r.a = pull(); nz(r.a); break;
        case 0xfa: r.x = pull(); nz(r.x); break;
        case 0x7a: r.y = pull(); nz(r.y); break;
        // In r.p itself B stays clear and U set; B exists only in pushed copies.
        case 0x28: r.p = uint8_t((pull() | flag_u) & ~flag_b); break;
        // Flags.
        case 0x18: set(flag_c, false); break;
        case 0x38: set(flag_c, true); break;
        case 0x58: set(flag_i, false); break;
        case 0x78: set(flag_i, true); break;
        case 0xb8: set(flag_v, false); break;
        case 0xd8: set(flag_d, false); break;
        case 0xf8: set(flag_d, true); break;
        // Branches and jumps.
        case 0x10: n += branch(!(r.p & flag_n)); break;
        case 0x30: n += branch(r.p & flag_n); break;
        case 0x50: n += branch(!(r.p & flag_v)); break;
        case 0x70: n += branch(r.p & flag_v); break;
        case 0x90: n += branch(!(r.p & flag_c)); break;
        case 0xb0: n += branch(r.p & flag_c); break;
        case 0xd0: n += branch(!(r.p & flag_z)); break;
        case 0xf0: n += branch(r.p & flag_z); break;
        case 0x80: n += branch(true); break;
        case 0x4c: r.pc = ea; break;
        case 0x6c: r.pc = rd16(fetch16()); break;
        // X is added to the pointer's address, not to the target read from it.
        case 0x7c: r.pc = rd16(uint16_t(fetch16() + r.x)); break;
        case 0x20: {
            uint16_t target = fetch16();
            // The pushed address is that of JSR's last byte, and RTS adds the missing one: a call
            // at 0x1000 pushes 0x1002 and returns to 0x1003.
            uint16_t back = uint16_t(r.pc - 1);
            push(uint8_t(back >> 8));
            push(uint8_t(back));
            r.pc = target;
            break;
        }
        // The low byte is pulled in a statement of its own because two pulls in one expression
        // would have no fixed order.
        case 0x60: { uint16_t lo = pull(); r.pc = uint16_t((lo | pull() << 8) + 1); break; }
        case 0x40: {
            // Pulls in the reverse of the order interrupt() and BRK push. The address is exact, so
            // nothing is added as in RTS.
            r.p = uint8_t((pull() | flag_u) & ~flag_b);
            uint16_t lo = pull();
            r.pc = uint16_t(lo | pull() << 8);
            break;
        }
        case 0x00: {
            uint16_t back = uint16_t(r.pc + 1);   // past the signature byte
            push(uint8_t(back >> 8));
            push(uint8_t(back));
            push(uint8_t(r.p | flag_b | flag_u));
            r.p = uint8_t((r.p | flag_i) & ~flag_d);
            r.pc = rd16(0xfffe);
            break;
        }
        case 0xcb: case 0xdb: stopped_ = true; break;   // WAI, STP: nothing on the board wakes them
        default: break;   // the remaining opcodes are NOPs of their size (the operand was skipped above)
        }
    }
    cycles += n;
    return n;
}

} // namespace ruze
