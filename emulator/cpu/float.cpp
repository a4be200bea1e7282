// Floating point: double and single precision arithmetic with the FPSCR status and
// enable bits, conversions, compares, moves and the FPSCR instructions. The host's IEEE
// unit computes; the PowerPC rules for NaNs, invalid operations and flags are applied here.
#include <cfenv>
#include <cmath>
#include <cstring>
#include "cpu/interp.h"

#pragma STDC FENV_ACCESS ON

namespace ruze {
using namespace interp;

namespace {

enum : uint32_t {
    fx = 0x80000000, fex = 0x40000000, vx = 0x20000000, ox = 0x10000000, ux = 0x08000000,
    zx = 0x04000000, xx = 0x02000000, vxsnan = 0x01000000, vxisi = 0x00800000, vxidi = 0x00400000,
    vxzdz = 0x00200000, vximz = 0x00100000, vxvc = 0x00080000, fr = 0x00040000, fi = 0x00020000,
    fprf = 0x0001f000, fpcc = 0x0000f000, reserved = 0x800, vxsoft = 0x400, vxsqrt = 0x200, vxcvi = 0x100,
    ve = 0x80, oe = 0x40, ue = 0x20, ze = 0x10, xe = 0x08, rn = 0x03,
    vx_all = vxsnan | vxisi | vxidi | vxzdz | vximz | vxvc | vxsoft | vxsqrt | vxcvi,
    // Bits an instruction can only set through the flags it raises, never by writing.
    sticky = fx | ox | ux | zx | xx | vx_all,
};

constexpr uint64_t sign_bit = 0x8000000000000000ull, quiet_bit = 0x0008000000000000ull;
constexpr uint64_t default_nan = 0x7ff8000000000000ull;

inline uint64_t bits(double d) { uint64_t b; std::memcpy(&b, &d, 8); return b; }
inline double value(uint64_t b) { double d; std::memcpy(&d, &b, 8); return d; }
inline uint64_t fr_bits(const Impl& s, unsigned r) { return bits(s.fpr[r]); }
inline void set_fr(Impl& s, unsigned r, uint64_t b) { s.fpr[r] = value(b); }

inline bool is_nan(uint64_t b) { return (b & ~sign_bit) > 0x7ff0000000000000ull; }
inline bool is_snan(uint64_t b) { return is_nan(b) && !(b & quiet_bit); }
inline bool is_inf(uint64_t b) { return (b & ~sign_bit) == 0x7ff0000000000000ull; }
inline bool is_zero(uint64_t b) { return (b & ~sign_bit) == 0; }

inline bool fp_ok(Impl& s) {
    if (RUZE_LIKELY(s.msr & msr_fp)) return true;
    s.raise(vec_fp_unavailable, s.pc, 0);
    return false;
}

// Result class for FPRF: C, <, >, =, ?.
uint32_t classify(uint64_t b, bool single) {
    bool neg = b & sign_bit;
    if (is_nan(b)) return 0x11;
    if (is_inf(b)) return neg ? 0x09 : 0x05;
    if (is_zero(b)) return neg ? 0x12 : 0x02;
    bool denorm = single ? std::fabs(value(b)) < 1.17549435082228750797e-38 : ((b >> 52) & 0x7ff) == 0;
    if (denorm) return neg ? 0x18 : 0x14;
    return neg ? 0x08 : 0x04;
}

// The host's status flags and rounding mode. On x86-64 the library calls save and reload
// the whole x87 environment on every clear; here the x87 status word is cleared only when
// it holds a flag (double arithmetic never sets one, the library's helpers might) and SSE's
// MXCSR is read and written directly. Both units keep the same rounding mode, as the
// library's own calls do.
#if defined(__x86_64__)
namespace host_fp {
constexpr uint32_t flag_bits = 0x3d;   // invalid, zero divide, overflow, underflow, inexact
constexpr uint32_t divbyzero = 0x04, overflow = 0x08, underflow = 0x10, inexact = 0x20;
inline uint32_t get_mxcsr() { uint32_t m; __asm__ volatile("stmxcsr %0" : "=m"(m) : : "memory"); return m; }
inline void set_mxcsr(uint32_t m) { __asm__ volatile("ldmxcsr %0" : : "m"(m) : "memory"); }
inline uint16_t x87_status() { uint16_t w; __asm__ volatile("fnstsw %0" : "=a"(w) : : "memory"); return w; }
// `x87`: a library call runs before the flags are read, and may use the x87 unit.
inline void clear(bool x87) {
    uint32_t m = get_mxcsr();
    if (m & flag_bits) set_mxcsr(m & ~flag_bits);
    if (x87 && (x87_status() & flag_bits)) __asm__ volatile("fnclex" : : : "memory");
}
inline uint32_t raised(bool x87) { return (get_mxcsr() | (x87 ? x87_status() : 0)) & flag_bits; }
// Host rounding control, 0 nearest, 1 down, 2 up, 3 toward zero (both units' encoding).
inline unsigned get_round() { return (get_mxcsr() >> 13) & 3; }
inline void set_round(unsigned rc) {
    set_mxcsr((get_mxcsr() & ~0x6000u) | (rc << 13));
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    cw = uint16_t((cw & ~0x0c00u) | (rc << 10));
    __asm__ volatile("fldcw %0" : : "m"(cw) : "memory");
}
// FPSCR RN (nearest, toward zero, up, down) in the host's encoding.
constexpr unsigned from_rn[4] = {0, 3, 2, 1};
// A fused multiply-add in SSE when the host has it: the library's may use the x87 unit.
const bool has_fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
}();
__attribute__((target("fma"))) double fma_sse(double a, double b, double c) { return __builtin_fma(a, b, c); }
inline double fma(double a, double b, double c) { return has_fma ? fma_sse(a, b, c) : std::fma(a, b, c); }
} // namespace host_fp

// Host rounding follows FPSCR RN for the duration of one operation. `library`: the
// operation calls the maths library (fma, sqrt, nearbyint), not only inline SSE arithmetic.
struct Rounding {
    int saved = -1;
    bool library;
    explicit Rounding(uint32_t fpscr, bool toward_zero = false, bool library_ = true) : library(library_) {
        unsigned mode = toward_zero ? 1 : fpscr & rn;
        host_fp::clear(library);
        if (mode) {
            saved = int(host_fp::get_round());
            host_fp::set_round(host_fp::from_rn[mode]);
        }
    }
    ~Rounding() { if (saved >= 0) host_fp::set_round(unsigned(saved)); }
    uint32_t flags() const {
        uint32_t f = host_fp::raised(library);
        return (f & host_fp::overflow ? ox : 0) | (f & host_fp::underflow ? ux : 0) |
               (f & host_fp::inexact ? xx | fi : 0) | (f & host_fp::divbyzero ? zx : 0);
    }
};
#else
struct Rounding {
    int saved = -1;
    explicit Rounding(uint32_t fpscr, bool toward_zero = false, bool = true) {
        unsigned mode = toward_zero ? 1 : fpscr & rn;
        std::feclearexcept(FE_ALL_EXCEPT);
        if (mode) {
            saved = std::fegetround();
            static const int modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
            std::fesetround(modes[mode]);
        }
    }
    ~Rounding() { if (saved >= 0) std::fesetround(saved); }
    uint32_t flags() const {
        int f = std::fetestexcept(FE_ALL_EXCEPT);
        return (f & FE_OVERFLOW ? ox : 0) | (f & FE_UNDERFLOW ? ux : 0) | (f & FE_INEXACT ? xx | fi : 0) |
               (f & FE_DIVBYZERO ? zx : 0);
    }
};
namespace host_fp {
constexpr bool has_fma = false;
inline double fma(double a, double b, double c) { return std::fma(a, b, c); }
} // namespace host_fp
#endif

inline uint32_t summary(uint32_t f) {
    f = (f & vx_all) ? f | vx : f & ~vx;
    uint32_t enabled = ((f & vx) && (f & ve)) || ((f & ox) && (f & oe)) || ((f & ux) && (f & ue)) ||
                       ((f & zx) && (f & ze)) || ((f & xx) && (f & xe));
    return enabled ? f | fex : f & ~fex;
}

// Fold the exception bits an operation raised into FPSCR (FX on any new one) and take the
// enabled-exception program interrupt if MSR allows it.
void update_fpscr(Impl& s, uint32_t raised) {
    uint32_t old = s.fpscr;
    uint32_t f = old | (raised & sticky);
    if ((f & ~old) & (sticky & ~fx)) f |= fx;
    s.fpscr = summary(f);
}
inline void cr1(Impl& s) { set_crf(s, 1, s.fpscr >> 28); }
void complete(Impl& s, uint32_t i) {
    if (rc_bit(i)) cr1(s);
    if ((s.fpscr & fex) && (s.msr & (msr_fe0 | msr_fe1))) s.raise_program(prog_fp);
    else next(s);
}

// Write an arithmetic result with its status. A trapping invalid operation or zero divide
// leaves the target and FPRF untouched.
void finish(Impl& s, uint32_t i, uint64_t result, uint32_t raised, bool single) {
    bool suppress = ((raised & vx_all) && (s.fpscr & ve)) || ((raised & zx) && (s.fpscr & ze));
    if (suppress) {
        s.fpscr &= ~(fr | fi);
    } else {
        set_fr(s, rd(i), result);
        s.fpscr = (s.fpscr & ~(fr | fi | fprf)) | (raised & fi) | (classify(result, single) << 12);
    }
    update_fpscr(s, raised);
    complete(s, i);
}

inline uint64_t quiet(uint64_t b) { return b | quiet_bit; }
inline uint64_t single_nan(uint64_t b) { return b & ~uint64_t(0x1fffffff); }

enum class Op { add, sub, mul, div, madd, msub, nmadd, nmsub, sqrt, res, rsqrte };

// The exact sum of two doubles as a rounded sum and its error (no overflow).
inline void two_sum(double a, double b, double& s, double& t) {
#pragma clang fp contract(off)
    s = a + b;
    double bv = s - a;
    t = (a - (s - bv)) + (b - bv);
}

// Double add, subtract and multiply rounded to nearest, with the result normal, at least
// 2^-969 in magnitude and finite: nothing can overflow or underflow, and whether the result
// is exact follows from its error term, which double arithmetic then computes exactly
// (the two-sum, and the fused residual of the product). That spares reading the host's
// flags, which waits for its floating-point unit. The fused forms the same way, with all
// operands and the result well inside the normal range: x * z + b - r is then exactly the
// sum of two doubles computed from them (the error of a fused multiply-add). False: take
// the general road.
template <Op OP> inline bool nearest_exactness(uint32_t fpscr, double x, double y, double z, uint64_t& r, bool& inexact) {
#pragma clang fp contract(off)
    if constexpr (OP == Op::madd || OP == Op::msub || OP == Op::nmadd || OP == Op::nmsub) {
        if ((fpscr & rn) || !host_fp::has_fma) return false;
        const double b = OP == Op::msub || OP == Op::nmsub ? -y : y;
        auto inside = [](double v) {   // 2^-900 <= |v| < 2^1000
            uint64_t m = bits(v) & ~sign_bit;
            return m >= 0x07b0000000000000ull && m < 0x7e70000000000000ull;
        };
        const double out = host_fp::fma(x, z, b), u1 = x * z;
        if (!inside(out) || !inside(u1) || !(b == 0.0 || inside(b))) return false;
        const double u2 = host_fp::fma(x, z, -u1);
        double a1, a2, b1, b2, r2;
        two_sum(b, u2, a1, a2);
        two_sum(u1, a1, b1, b2);
        const double g = (b1 - out) + b2;
        r2 = g + a2;
        inexact = r2 != 0.0;
        r = bits(out);
        return true;
    } else if constexpr (OP == Op::add || OP == Op::sub || OP == Op::mul) {
        if (fpscr & rn) return false;
        if (OP == Op::mul && !host_fp::has_fma) return false;
        double b = OP == Op::sub ? -y : y, out = OP == Op::mul ? x * z : x + b;
        uint64_t m = bits(out) & ~sign_bit;
        if (m < 0x0360000000000000ull || m >= 0x7ff0000000000000ull) return false;
        if constexpr (OP == Op::mul) {
            inexact = host_fp::fma(x, z, -out) != 0.0;
        } else {
            double bv = out - x;
            inexact = (x - (out - bv)) + (b - bv) != 0.0;
        }
        r = bits(out);
        return true;
    }
    (void)fpscr, (void)x, (void)y, (void)z, (void)r, (void)inexact;
    return false;
}

// The optional instructions: no model of the table has fsqrt; the 601 lacks the graphics
// group (fres, frsqrte, fsel, stfiwx).
template <Op OP> bool optional_present(const Impl& s) {
    if (OP == Op::sqrt) return s.family == Family::generic;
    if (OP == Op::res || OP == Op::rsqrte) return s.family != Family::f601;
    return true;
}

template <Op OP, bool SINGLE> void arith(Impl& s, uint32_t i) {
    if (!model_has(s, optional_present<OP>(s)) || !fp_ok(s)) return;
    uint64_t a = fr_bits(s, ra(i)), b = fr_bits(s, rb(i)), c = fr_bits(s, rc(i));
    constexpr bool unary = OP == Op::sqrt || OP == Op::res || OP == Op::rsqrte;
    constexpr bool uses_c = OP == Op::mul || OP == Op::madd || OP == Op::msub || OP == Op::nmadd || OP == Op::nmsub;
    constexpr bool uses_b = OP != Op::mul;
    constexpr bool fused = uses_c && OP != Op::mul;
    uint32_t raised = 0;

    // NaN operands: the first of A, B, C (as used) comes back quieted.
    uint64_t ops[3];
    unsigned n = 0;
    if (!unary) ops[n++] = a;
    if (uses_b) ops[n++] = b;
    if (uses_c) ops[n++] = c;
    for (unsigned k = 0; k < n; ++k)
        if (is_snan(ops[k])) raised |= vxsnan;
    // ∞ × 0 is invalid whatever the addend, also when the addend is a NaN.
    if (fused && ((is_inf(a) && is_zero(c)) || (is_zero(a) && is_inf(c)))) raised |= vximz;
    for (unsigned k = 0; k < n; ++k)
        if (is_nan(ops[k])) {
            uint64_t r = quiet(ops[k]);
            return finish(s, i, SINGLE ? single_nan(r) : r, raised, SINGLE);
        }

    // Invalid operations that produce the default NaN.
    double x = value(a), y = value(b), z = value(c);
    bool sub_like = OP == Op::sub || OP == Op::msub || OP == Op::nmsub;
    if (OP == Op::add || OP == Op::sub) {
        if (is_inf(a) && is_inf(b) && (((a ^ b) & sign_bit) != 0) != sub_like) raised |= vxisi;
    } else if (OP == Op::mul || fused) {
        if ((is_inf(a) && is_zero(c)) || (is_zero(a) && is_inf(c))) raised |= vximz;
        else if (fused && is_inf(b) && (is_inf(a) || is_inf(c))) {
            bool prod_neg = (a ^ c) & sign_bit, b_neg = b & sign_bit;
            if ((prod_neg != b_neg) != sub_like) raised |= vxisi;
        }
    } else if (OP == Op::div) {
        if (is_inf(a) && is_inf(b)) raised |= vxidi;
        else if (is_zero(a) && is_zero(b)) raised |= vxzdz;
    } else if (OP == Op::sqrt || OP == Op::rsqrte) {
        if ((b & sign_bit) && !is_zero(b)) raised |= vxsqrt;
    }
    if (raised & vx_all) return finish(s, i, default_nan, raised, SINGLE);

    auto compute = [&]() -> double {
        volatile double vx_ = x, vy = y, vz = z;
        volatile double out;
        switch (OP) {
        case Op::add: out = vx_ + vy; break;
        case Op::sub: out = vx_ - vy; break;
        case Op::mul: out = vx_ * vz; break;
        case Op::div: out = vx_ / vy; break;
        case Op::madd: case Op::nmadd: out = host_fp::fma(vx_, vz, vy); break;
        case Op::msub: case Op::nmsub: out = host_fp::fma(vx_, vz, -vy); break;
        case Op::sqrt: out = std::sqrt(vy); break;
        case Op::res: out = 1.0 / vy; break;
        case Op::rsqrte: out = 1.0 / std::sqrt(vy); break;
        }
        return out;
    };
    const bool library = (fused && !host_fp::has_fma) || OP == Op::sqrt || OP == Op::rsqrte;
    uint64_t r;
    if constexpr (SINGLE) {
        // Rounded to odd in double, then once to single: a single rounding of the exact
        // result. Tininess is judged before rounding, as the architecture does.
        uint64_t d;
        uint32_t first;
        {
            Rounding round(s.fpscr, true, library);
            d = bits(compute());
            first = round.flags();
        }
        if ((first & xx) && !is_inf(d)) d |= 1;
        else if (!(first & xx)) {   // exact: only the sign of a zero can depend on the mode
            Rounding round(s.fpscr, false, library);
            d = bits(compute());
        }
        {
            Rounding round(s.fpscr, false, false);
            volatile double in = value(d);
            volatile float f = float(in);
            r = bits(double(f));
            raised |= round.flags() | (first & (xx | fi | zx));
        }
        if ((raised & xx) && !is_zero(d) && std::fabs(value(d)) < 0x1p-126) raised |= ux;
    } else if (bool inexact; nearest_exactness<OP>(s.fpscr, x, y, z, r, inexact)) {
        raised |= inexact ? xx | fi : 0;
    } else {
        {
            Rounding round(s.fpscr, false, library);
            r = bits(compute());
            raised |= round.flags();
        }
        // The host judges tininess after rounding: a result rounded up to the smallest
        // normal was tiny before if rounding toward zero leaves it below.
        if ((raised & xx) && (r & ~sign_bit) == 0x0010000000000000ull) {
            Rounding round(s.fpscr, true, library);
            if ((bits(compute()) & ~sign_bit) < 0x0010000000000000ull) raised |= ux;
        }
    }
    if ((OP == Op::nmadd || OP == Op::nmsub) && !is_nan(r)) r ^= sign_bit;
    finish(s, i, r, raised, SINGLE || OP == Op::res);
}

void fsel(Impl& s, uint32_t i) {
    if (!model_has(s, s.family != Family::f601) || !fp_ok(s)) return;
    uint64_t a = fr_bits(s, ra(i));
    bool ge = !is_nan(a) && (is_zero(a) || !(a & sign_bit));
    set_fr(s, rd(i), fr_bits(s, ge ? rc(i) : rb(i)));
    complete(s, i);
}

void frsp(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    uint64_t b = fr_bits(s, rb(i));
    uint32_t raised = 0;
    if (is_nan(b)) {
        if (is_snan(b)) raised |= vxsnan;
        return finish(s, i, single_nan(quiet(b)), raised, true);
    }
    uint64_t r;
    {
        Rounding round(s.fpscr, false, false);
        volatile double in = value(b);
        volatile float f = float(in);
        r = bits(double(f));
        raised |= round.flags();
    }
    if ((raised & xx) && !is_zero(b) && std::fabs(value(b)) < 0x1p-126) raised |= ux;
    finish(s, i, r, raised, true);
}

// Convert to a 32-bit integer. The upper word reads as the sign extension of the result.
template <bool TOWARD_ZERO> void fctiw(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    uint64_t b = fr_bits(s, rb(i));
    uint32_t raised = 0;
    int32_t result;
    if (is_nan(b)) {
        raised |= vxcvi | (is_snan(b) ? vxsnan : 0);
        result = INT32_MIN;
    } else {
        Rounding round(s.fpscr, TOWARD_ZERO);
        volatile double in = value(b);
        double r = std::nearbyint(in);
        if (r > 2147483647.0) { result = INT32_MAX; raised |= vxcvi; }
        else if (r < -2147483648.0) { result = INT32_MIN; raised |= vxcvi; }
        else {
            result = int32_t(r);
            if (r != value(b)) raised |= xx | fi;
        }
    }
    bool invalid = raised & vx_all, suppress = invalid && (s.fpscr & ve);
    s.fpscr &= ~(fr | fi);
    if (!suppress) {
        // The upper word is undefined: it reads as the sign extension of the result, or 0
        // for a NaN. An invalid conversion reports the QNaN class.
        set_fr(s, rd(i), is_nan(b) ? uint64_t(uint32_t(result)) : uint64_t(int64_t(result)));
        s.fpscr |= raised & fi;
        if (invalid) s.fpscr = (s.fpscr & ~fprf) | (0x11 << 12);
    }
    update_fpscr(s, raised);
    complete(s, i);
}

template <bool ORDERED> void fcmp(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    uint64_t a = fr_bits(s, ra(i)), b = fr_bits(s, rb(i));
    uint32_t c, raised = 0;
    if (is_nan(a) || is_nan(b)) {
        c = 1;
        bool snan = is_snan(a) || is_snan(b);
        if (snan) raised |= vxsnan;
        if (ORDERED && (!snan || !(s.fpscr & ve))) raised |= vxvc;
    } else {
        double x = value(a), y = value(b);
        c = x < y ? 8 : x > y ? 4 : 2;
    }
    set_crf(s, (i >> 23) & 7, c);
    s.fpscr = (s.fpscr & ~fpcc) | (c << 12);
    update_fpscr(s, raised);
    if ((s.fpscr & fex) && (s.msr & (msr_fe0 | msr_fe1))) s.raise_program(prog_fp);
    else next(s);
}

// Moves change no status bits.
template <int OP> void fmove(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    uint64_t b = fr_bits(s, rb(i));
    switch (OP) {
    case 0: break;                 // fmr
    case 1: b ^= sign_bit; break;  // fneg
    case 2: b &= ~sign_bit; break; // fabs
    default: b |= sign_bit; break; // fnabs
    }
    set_fr(s, rd(i), b);
    if (rc_bit(i)) cr1(s);
    next(s);
}

void mffs(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    set_fr(s, rd(i), s.fpscr);   // the upper word is undefined; it reads 0
    if (rc_bit(i)) cr1(s);
    next(s);
}

// FEX and VX always follow the other bits; FX is written directly only here.
void write_fpscr(Impl& s, uint32_t value, uint32_t field_mask) {
    field_mask &= ~reserved;
    s.fpscr = summary((s.fpscr & ~field_mask) | (value & field_mask));
}
void mtfsf(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    unsigned fm = (i >> 17) & 0xff;
    uint32_t m = 0;
    for (unsigned f = 0; f < 8; ++f)
        if (fm & (0x80 >> f)) m |= 0xf0000000u >> (4 * f);
    write_fpscr(s, uint32_t(fr_bits(s, rb(i))), m & ~(fex | vx));
    complete(s, i);
}
void mtfsfi(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    unsigned sh = 28 - 4 * ((i >> 23) & 7);
    write_fpscr(s, ((i >> 12) & 0xf) << sh, (0xfu << sh) & ~(fex | vx));
    complete(s, i);
}
template <bool SET> void mtfsb(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    uint32_t bit = 0x80000000u >> rd(i);
    if (!(bit & (fex | vx))) {
        uint32_t f = SET ? s.fpscr | bit : s.fpscr & ~bit;
        if (SET && (bit & sticky & ~fx) && !(s.fpscr & bit)) f |= fx;
        s.fpscr = summary(f);
    }
    complete(s, i);
}
void mcrfs(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    unsigned sh = 28 - 4 * ((i >> 18) & 7);
    set_crf(s, (i >> 23) & 7, (s.fpscr >> sh) & 0xf);
    s.fpscr = summary(s.fpscr & ~((0xfu << sh) & sticky));
    next(s);
}

// A-form instructions: the frC field is part of the extended-opcode bits, so each one
// takes 32 rows.
void set_a(Handler* t, unsigned xo5, Handler no_rc, Handler with_rc) {
    for (unsigned c = 0; c < 32; ++c) DecodeTables::set(t, (c << 5) | xo5, no_rc, with_rc);
}
template <Op OP, bool SINGLE> void set_arith(Handler* t, unsigned xo5) {
    set_a(t, xo5, T<arith<OP, SINGLE>>, T<arith<OP, SINGLE>>);
}

} // namespace

void interp::install_float(DecodeTables& t) {
    set_arith<Op::div, false>(t.op63, 18);
    set_arith<Op::sub, false>(t.op63, 20);
    set_arith<Op::add, false>(t.op63, 21);
    set_arith<Op::sqrt, false>(t.op63, 22);
    set_a(t.op63, 23, T<fsel>, T<fsel>);
    set_arith<Op::mul, false>(t.op63, 25);
    set_arith<Op::rsqrte, false>(t.op63, 26);
    set_arith<Op::msub, false>(t.op63, 28);
    set_arith<Op::madd, false>(t.op63, 29);
    set_arith<Op::nmsub, false>(t.op63, 30);
    set_arith<Op::nmadd, false>(t.op63, 31);

    set_arith<Op::div, true>(t.op59, 18);
    set_arith<Op::sub, true>(t.op59, 20);
    set_arith<Op::add, true>(t.op59, 21);
    set_arith<Op::sqrt, true>(t.op59, 22);
    set_arith<Op::res, true>(t.op59, 24);
    set_arith<Op::mul, true>(t.op59, 25);
    set_arith<Op::msub, true>(t.op59, 28);
    set_arith<Op::madd, true>(t.op59, 29);
    set_arith<Op::nmsub, true>(t.op59, 30);
    set_arith<Op::nmadd, true>(t.op59, 31);

    auto x = [&](unsigned xo, Handler h) { DecodeTables::set_both(t.op63, xo, h); };
    x(0, T<fcmp<false>>);
    x(32, T<fcmp<true>>);
    x(12, T<frsp>);
    x(14, T<fctiw<false>>);
    x(15, T<fctiw<true>>);
    x(38, T<mtfsb<true>>);
    x(70, T<mtfsb<false>>);
    x(64, T<mcrfs>);
    x(72, T<fmove<0>>);
    x(40, T<fmove<1>>);
    x(264, T<fmove<2>>);
    x(136, T<fmove<3>>);
    x(583, T<mffs>);
    x(711, T<mtfsf>);
    x(134, T<mtfsfi>);
}

} // namespace ruze
