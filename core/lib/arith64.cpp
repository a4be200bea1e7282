// The 64-bit helpers that the compiler calls on a 32-bit processor. Shift-and-subtract
// division: slow, but used only for time arithmetic and formatting.
typedef unsigned long long u64;
typedef long long s64;

namespace {
// Long division in binary: each step brings the next bit of n into r, and where d fits it is
// subtracted and that quotient bit set. For n = 2^32 and d = 3 this gives 1431655765, remainder 1.
u64 udivmod(u64 n, u64 d, u64* rem) {
    if (d == 0) {          // the caller's fault; answer something defined rather than loop
        if (rem) *rem = n;
        return ~0ull;
    }
    u64 q = 0, r = 0;
    // When both values fit in 32 bits the processor divides directly. Dividing as u64 here would
    // call __udivdi3 and so come back to this function.
    if ((n >> 32) == 0 && (d >> 32) == 0) {
        unsigned nn = unsigned(n), dd = unsigned(d);
        if (rem) *rem = nn % dd;
        return nn / dd;
    }
    for (int i = 63; i >= 0; --i) {
        r = (r << 1) | ((n >> i) & 1);
        if (r >= d) {
            r -= d;
            q |= 1ull << i;
        }
    }
    if (rem) *rem = r;
    return q;
}
}

// Only the compiler calls these, by name; no header of ours has a reason to.
extern "C" {
u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
u64 __udivmoddi4(u64 n, u64 d, u64* r);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);
s64 __ashldi3(s64 a, int b);
u64 __lshrdi3(u64 a, int b);
s64 __ashrdi3(s64 a, int b);
int __cmpdi2(s64 a, s64 b);
int __ucmpdi2(u64 a, u64 b);
}

extern "C" {
u64 __udivdi3(u64 n, u64 d) { return udivmod(n, d, nullptr); }
u64 __umoddi3(u64 n, u64 d) { u64 r; udivmod(n, d, &r); return r; }
u64 __udivmoddi4(u64 n, u64 d, u64* r) { return udivmod(n, d, r); }
s64 __divdi3(s64 n, s64 d) {
    bool neg = (n < 0) != (d < 0);
    // Negating after the conversion to unsigned gives the right magnitude even for the most
    // negative value, where signed negation overflows. Quotients round toward zero: -7 / 2 gives
    // -3.
    u64 q = udivmod(n < 0 ? -u64(n) : u64(n), d < 0 ? -u64(d) : u64(d), nullptr);
    return neg ? -s64(q) : s64(q);
}
s64 __moddi3(s64 n, s64 d) {
    u64 r;
    udivmod(n < 0 ? -u64(n) : u64(n), d < 0 ? -u64(d) : u64(d), &r);
    // The remainder takes the sign of n alone: -7 % 2 is -1, and 7 % -2 is 1.
    return n < 0 ? -s64(r) : s64(r);
}
s64 __ashldi3(s64 a, int b) {
    unsigned hi = unsigned(u64(a) >> 32), lo = unsigned(a);
    // Zero must leave early, since the 32 - b below would shift a 32-bit half by 32, which is
    // undefined.
    if (b == 0) return a;
    if (b >= 32) { hi = lo << (b - 32); lo = 0; }
    else { hi = (hi << b) | (lo >> (32 - b)); lo <<= b; }
    return s64((u64(hi) << 32) | lo);
}
u64 __lshrdi3(u64 a, int b) {
    unsigned hi = unsigned(a >> 32), lo = unsigned(a);
    if (b == 0) return a;
    if (b >= 32) { lo = hi >> (b - 32); hi = 0; }
    else { lo = (lo >> b) | (hi << (32 - b)); hi >>= b; }
    return (u64(hi) << 32) | lo;
}
s64 __ashrdi3(s64 a, int b) {
    int hi = int(u64(a) >> 32);
    unsigned lo = unsigned(a);
    if (b == 0) return a;
    // The arithmetic shift by 31 fills the high half with copies of the sign bit.
    if (b >= 32) { lo = unsigned(hi >> (b - 32)); hi >>= 31; }
    else { lo = (lo >> b) | (unsigned(hi) << (32 - b)); hi >>= b; }
    return s64((u64(unsigned(hi)) << 32) | lo);
}
// The compiler expects 0, 1 and 2 for less, equal and greater, not -1, 0 and 1.
int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : a > b ? 2 : 1; }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : a > b ? 2 : 1; }
}
