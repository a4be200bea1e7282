// Loads and stores of every width and form, byte-reversed, multiple and string transfers,
// the reservation pair, floating-point loads and stores, cache-line and ordering instructions.
#include <cstring>
#include "cpu/steps.h"

namespace ruze {
using namespace interp;

namespace {

enum class Ext { zero, sign, reverse };

template <unsigned N, Ext E> inline uint32_t widen(uint64_t v) {
    if constexpr (E == Ext::sign) return uint32_t(int32_t(int16_t(v)));
    else if constexpr (E == Ext::reverse) return N == 2 ? __builtin_bswap16(uint16_t(v)) : __builtin_bswap32(uint32_t(v));
    else return uint32_t(v);
}

template <bool X, bool U> inline uint32_t ea_of(const Impl& s, uint32_t i) {
    if constexpr (U) return s.gpr[ra(i)] + (X ? s.gpr[rb(i)] : uint32_t(simm(i)));
    else return X ? ea_x(s, i) : ea_d(s, i);
}
// The same from the predecoded fields. Z: rA is 0 (it then stands for zero), told apart at
// decode time; never with update.
template <bool X, bool Z> inline uint32_t ea_of(const Impl& s, Fields f) {
    uint32_t base = Z ? 0 : s.gpr[f.ra()];
    return base + (X ? s.gpr[f.rb()] : uint32_t(f.simm()));
}

// Integer loads and stores: D or X form, with or without update. The common case (aligned,
// in a cached page) is the fast half, which needs no stack frame; everything else goes to
// the slow half, which also writes the target only after the access succeeded.
template <unsigned N, Ext E, bool X, bool U> [[gnu::noinline]] void load_int_slow(Impl& s, uint32_t i, uint32_t ea) {
    if constexpr (N > 1)
        if (user_misaligned(s, i, ea, N)) return;
    uint64_t v;
    if (!load<N>(s, ea, v)) return;
    s.gpr[rd(i)] = widen<N, E>(v);
    if constexpr (U) s.gpr[ra(i)] = ea;
    next(s);
}
// The fast halves, alone in the fast steps (interp::TFF): true when the access was done.
// One compare tests both the page and the alignment: a tag has no low bits, and no tag
// (~0) has them all.
// The entry of the page, indexed by a byte offset straight from the address, in the first
// way or else in the victims; nullptr when neither holds it or the access is misaligned.
template <unsigned N> inline const Impl::FastPage* fast_entry(const Impl::FastPage* table, uint32_t ea) {
    static_assert(sizeof(Impl::FastPage) == 16 && Impl::fast_entries == 256);
    const char* at = reinterpret_cast<const char*>(table) + ((ea >> 8) & 0xff0);
    const uint32_t want = ea & (~0xfffu | (N - 1));
    const auto* e = reinterpret_cast<const Impl::FastPage*>(at);
    if (RUZE_LIKELY(e->tag == want)) return e;
    e = reinterpret_cast<const Impl::FastPage*>(at + Impl::victim_offset);
    return e->tag == want ? e : nullptr;
}
template <unsigned N, Ext E, bool X, bool U, bool Z> bool load_int_fast(Impl& s, Fields f) {
    uint32_t ea = ea_of<X, Z>(s, f);
    const Impl::FastPage* e = fast_entry<N>(s.fast_load, ea);
    if (RUZE_UNLIKELY(!e)) return false;
    s.gpr[f.rd()] = widen<N, E>(be_load<N>(e->host + (ea & 0xfff)));
    if constexpr (U) s.gpr[f.ra()] = ea;
    return true;
}
// The full road, where the fast half declined.
template <unsigned N, Ext E, bool X, bool U> void load_int(Impl& s, uint32_t i) {
    return load_int_slow<N, E, X, U>(s, i, ea_of<X, U>(s, i));
}

template <unsigned N, bool REV> inline uint32_t narrow(uint32_t v) {
    if constexpr (REV) return N == 2 ? __builtin_bswap16(uint16_t(v)) : __builtin_bswap32(v);
    else return v;
}
template <unsigned N, bool REV, bool X, bool U> [[gnu::noinline]] void store_int_slow(Impl& s, uint32_t i, uint32_t ea) {
    if constexpr (N > 1)
        if (user_misaligned(s, i, ea, N)) return;
    if (!store<N>(s, ea, narrow<N, REV>(s.gpr[rd(i)]))) return;
    if constexpr (U) s.gpr[ra(i)] = ea;
    next(s);
}
template <unsigned N, bool REV, bool X, bool U, bool Z> bool store_int_fast(Impl& s, Fields f) {
    uint32_t ea = ea_of<X, Z>(s, f);
    const Impl::FastPage* e = fast_entry<N>(s.fast_store, ea);
    if (RUZE_UNLIKELY(!e)) return false;
    be_store<N>(e->host + (ea & 0xfff), narrow<N, REV>(s.gpr[f.rd()]));
    if constexpr (U) s.gpr[f.ra()] = ea;
    return true;
}
template <unsigned N, bool REV, bool X, bool U> void store_int(Impl& s, uint32_t i) {
    return store_int_slow<N, REV, X, U>(s, i, ea_of<X, U>(s, i));
}

// Multiple: all words are read before any register changes; a store is probed first.
void lmw(Impl& s, uint32_t i) {
    uint32_t ea = ea_d(s, i);
    if (ea & 3) return s.raise_alignment(i, ea);
    uint32_t v[32];
    unsigned first = rd(i);
    for (unsigned r = first; r < 32; ++r) {
        uint64_t w;
        if (!load<4>(s, ea + 4 * (r - first), w)) return;
        v[r] = uint32_t(w);
    }
    for (unsigned r = first; r < 32; ++r) s.gpr[r] = v[r];
    next(s);
}
void stmw(Impl& s, uint32_t i) {
    uint32_t ea = ea_d(s, i);
    if (ea & 3) return s.raise_alignment(i, ea);
    unsigned first = rd(i);
    if (!s.probe(ea, 4 * (32 - first), Access::store)) return;
    for (unsigned r = first; r < 32; ++r)
        if (!store<4>(s, ea + 4 * (r - first), s.gpr[r])) return;
    next(s);
}

// Strings: n bytes into consecutive registers from rD, four to a register, left-justified.
void load_string(Impl& s, uint32_t i, uint32_t ea, unsigned n) {
    uint32_t v[32];
    unsigned r = rd(i), count = (n + 3) / 4;
    for (unsigned k = 0; k < n; ++k) {
        uint64_t b;
        if (!load<1>(s, ea + k, b)) return;
        if (k % 4 == 0) v[k / 4] = 0;
        v[k / 4] |= uint32_t(b) << (24 - 8 * (k % 4));
    }
    for (unsigned k = 0; k < count; ++k) s.gpr[(r + k) & 31] = v[k];
    next(s);
}
void store_string(Impl& s, uint32_t i, uint32_t ea, unsigned n) {
    if (n && !s.probe(ea, n, Access::store)) return;
    unsigned r = rd(i);
    for (unsigned k = 0; k < n; ++k)
        if (!store<1>(s, ea + k, s.gpr[(r + k / 4) & 31] >> (24 - 8 * (k % 4)))) return;
    next(s);
}
void lswi(Impl& s, uint32_t i) {
    unsigned n = rb(i) ? rb(i) : 32;
    load_string(s, i, ra(i) ? s.gpr[ra(i)] : 0, n);
}
void lswx(Impl& s, uint32_t i) { load_string(s, i, ea_x(s, i), s.xer & 0x7f); }
void stswi(Impl& s, uint32_t i) {
    unsigned n = rb(i) ? rb(i) : 32;
    store_string(s, i, ra(i) ? s.gpr[ra(i)] : 0, n);
}
void stswx(Impl& s, uint32_t i) { store_string(s, i, ea_x(s, i), s.xer & 0x7f); }

// The reservation is kept on the 32-byte granule of the effective address.
void lwarx(Impl& s, uint32_t i) {
    uint32_t ea = ea_x(s, i);
    if (ea & 3) return s.raise_alignment(i, ea);
    uint64_t v;
    if (!load<4>(s, ea, v)) return;
    s.gpr[rd(i)] = uint32_t(v);
    s.reserve = true;
    s.reserve_addr = ea & ~31u;
    next(s);
}
void stwcx(Impl& s, uint32_t i) {
    uint32_t ea = ea_x(s, i);
    if (ea & 3) return s.raise_alignment(i, ea);
    bool ok = s.reserve && s.reserve_addr == (ea & ~31u);
    if (ok && !s.write(ea, 4, s.gpr[rd(i)], Access::store)) return;
    s.reserve = false;
    set_crf(s, 0, (ok ? 2 : 0) | ((s.xer >> 31) & 1));
    next(s);
}

// Cache lines are 32 bytes on every model.
void dcbz(Impl& s, uint32_t i) {
    uint32_t ea = ea_x(s, i), line = ea & ~31u;
    Translation t;
    if (!s.translate(line, Access::cache_store, t)) return;
    bool real = !(s.msr & msr_dr);
    bool no_cache = s.family != Family::f601 && !(s.hid0 & hid0_dce);
    if ((!real && (t.wimg & (wimg_w | wimg_i))) || no_cache) return s.raise_alignment(i, ea);
    uint32_t avail;
    if (uint8_t* h = s.bus.ram_pointer(t.pa, avail); h && avail >= 32) {
        std::memset(h, 0, 32);
        s.invalidate_code(t.pa, 32);
    } else {
        for (unsigned k = 0; k < 32; k += 8)
            if (!s.write_phys(line + k, Translation{t.pa + k, t.wimg}, 8, 0, Access::cache_store)) return;
    }
    next(s);
}
// Flushes and stores of lines: no data cache is modelled, only the translation is checked.
void dcb_load(Impl& s, uint32_t i) {
    Translation t;
    if (!s.translate(ea_x(s, i), Access::cache_load, t)) return;
    next(s);
}
void dcbi(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    Translation t;
    if (!s.translate(ea_x(s, i), Access::cache_store, t)) return;
    next(s);
}
void icbi(Impl& s, uint32_t i) {
    Translation t;
    if (!s.translate(ea_x(s, i), Access::cache_load, t)) return;
    s.invalidate_code(t.pa & ~31u, 32);
    next(s);
}
void nop(Impl& s, uint32_t) { next(s); }   // dcbt, dcbtst, sync, eieio

// Floating-point loads and stores. Single values are converted bit by bit so that
// signalling NaNs stay signalling, as the hardware does.
inline bool fp_ok(Impl& s) {
    if (RUZE_LIKELY(s.msr & msr_fp)) return true;
    s.raise(vec_fp_unavailable, s.pc, 0);
    return false;
}
inline uint64_t single_to_double(uint32_t w) {
    uint32_t exp = (w >> 23) & 0xff;
    if (exp == 0xff)
        return (uint64_t(w & 0x80000000) << 32) | (uint64_t(0x7ff) << 52) | (uint64_t(w & 0x7fffff) << 29);
    float f;
    std::memcpy(&f, &w, 4);
    double d = f;
    uint64_t r;
    std::memcpy(&r, &d, 8);
    return r;
}
inline uint32_t double_to_single(uint64_t d) {
    uint32_t exp = (d >> 52) & 0x7ff;
    uint32_t sign = uint32_t(d >> 32) & 0x80000000;
    if (exp > 896 || (d << 1) == 0) // single range, infinities, NaNs and zeros: select bits
        return sign | (uint32_t(d >> 32) & 0x40000000) | (uint32_t(d >> 29) & 0x3fffffff);
    if (exp < 874) return sign;   // below the smallest single denormal (undefined): zero
    // Denormalise the single: implicit one, shifted right by the exponent shortfall.
    uint64_t frac = (d & 0x000fffffffffffffull) | 0x0010000000000000ull;
    unsigned shift = 897 - exp;   // 1..23
    return sign | uint32_t((frac >> 29) >> shift);
}
void set_fpr(Impl& s, unsigned r, uint64_t bits) { std::memcpy(&s.fpr[r], &bits, 8); }
uint64_t get_fpr(const Impl& s, unsigned r) {
    uint64_t b;
    std::memcpy(&b, &s.fpr[r], 8);
    return b;
}

template <bool SINGLE, bool X, bool U> void load_fp(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    uint32_t ea;
    if constexpr (U) ea = s.gpr[ra(i)] + (X ? s.gpr[rb(i)] : uint32_t(simm(i)));
    else ea = X ? ea_x(s, i) : ea_d(s, i);
    if (ea & 3) return s.raise_alignment(i, ea);
    uint64_t v;
    if constexpr (SINGLE) {
        if (!load<4>(s, ea, v)) return;
        v = single_to_double(uint32_t(v));
    } else if (!load<8>(s, ea, v)) return;
    set_fpr(s, rd(i), v);
    if constexpr (U) s.gpr[ra(i)] = ea;
    next(s);
}
template <bool SINGLE, bool X, bool U> void store_fp(Impl& s, uint32_t i) {
    if (!fp_ok(s)) return;
    uint32_t ea;
    if constexpr (U) ea = s.gpr[ra(i)] + (X ? s.gpr[rb(i)] : uint32_t(simm(i)));
    else ea = X ? ea_x(s, i) : ea_d(s, i);
    if (ea & 3) return s.raise_alignment(i, ea);
    uint64_t v = get_fpr(s, rd(i));
    if constexpr (SINGLE) {
        if (!store<4>(s, ea, double_to_single(v))) return;
    } else if (!store<8>(s, ea, v)) return;
    if constexpr (U) s.gpr[ra(i)] = ea;
    next(s);
}
void stfiwx(Impl& s, uint32_t i) {
    if (!model_has(s, s.family != Family::f601) || !fp_ok(s)) return;
    uint32_t ea = ea_x(s, i);
    if (ea & 3) return s.raise_alignment(i, ea);
    if (!store<4>(s, ea, uint32_t(get_fpr(s, rd(i))))) return;
    next(s);
}

template <unsigned N, Ext E, bool X, bool U, bool Z = false>
constexpr Handler load_step = TFF<load_int_fast<N, E, X, U, Z>, load_int<N, E, X, U>>;
template <unsigned N, bool REV, bool X, bool U, bool Z = false>
constexpr Handler store_step = TFF<store_int_fast<N, REV, X, U, Z>, store_int<N, REV, X, U>>;
// The forms without update, for rA = 0 and for any other rA.
template <unsigned N, Ext E, bool X> Handler select_load(uint32_t i) {
    return ra(i) ? load_step<N, E, X, false> : load_step<N, E, X, false, true>;
}
template <unsigned N, bool REV, bool X> Handler select_store(uint32_t i) {
    return ra(i) ? store_step<N, REV, X, false> : store_step<N, REV, X, false, true>;
}

} // namespace

void interp::install_loadstore(DecodeTables& t) {
    t.primary[32] = load_step<4, Ext::zero, false, false>;   // lwz
    t.primary[33] = load_step<4, Ext::zero, false, true>;    // lwzu
    t.primary[34] = load_step<1, Ext::zero, false, false>;   // lbz
    t.primary[35] = load_step<1, Ext::zero, false, true>;    // lbzu
    t.primary[36] = store_step<4, false, false, false>;      // stw
    t.primary[37] = store_step<4, false, false, true>;       // stwu
    t.primary[38] = store_step<1, false, false, false>;      // stb
    t.primary[39] = store_step<1, false, false, true>;       // stbu
    t.primary[40] = load_step<2, Ext::zero, false, false>;   // lhz
    t.primary[41] = load_step<2, Ext::zero, false, true>;    // lhzu
    t.primary[42] = load_step<2, Ext::sign, false, false>;   // lha
    t.primary[43] = load_step<2, Ext::sign, false, true>;    // lhau
    t.primary[44] = store_step<2, false, false, false>;      // sth
    t.primary[45] = store_step<2, false, false, true>;       // sthu
    t.select[32] = select_load<4, Ext::zero, false>;
    t.select[34] = select_load<1, Ext::zero, false>;
    t.select[36] = select_store<4, false, false>;
    t.select[38] = select_store<1, false, false>;
    t.select[40] = select_load<2, Ext::zero, false>;
    t.select[42] = select_load<2, Ext::sign, false>;
    t.select[44] = select_store<2, false, false>;
    t.primary[46] = T<lmw>;
    t.primary[47] = T<stmw>;
    t.primary[48] = T<load_fp<true, false, false>>;     // lfs
    t.primary[49] = T<load_fp<true, false, true>>;      // lfsu
    t.primary[50] = T<load_fp<false, false, false>>;    // lfd
    t.primary[51] = T<load_fp<false, false, true>>;     // lfdu
    t.primary[52] = T<store_fp<true, false, false>>;    // stfs
    t.primary[53] = T<store_fp<true, false, true>>;     // stfsu
    t.primary[54] = T<store_fp<false, false, false>>;   // stfd
    t.primary[55] = T<store_fp<false, false, true>>;    // stfdu

    auto x = [&](unsigned xo, Handler h) { DecodeTables::set_both(t.op31, xo, h); };
    x(23, load_step<4, Ext::zero, true, false>);       // lwzx
    x(55, load_step<4, Ext::zero, true, true>);        // lwzux
    x(87, load_step<1, Ext::zero, true, false>);       // lbzx
    x(119, load_step<1, Ext::zero, true, true>);       // lbzux
    x(279, load_step<2, Ext::zero, true, false>);      // lhzx
    x(311, load_step<2, Ext::zero, true, true>);       // lhzux
    x(343, load_step<2, Ext::sign, true, false>);      // lhax
    x(375, load_step<2, Ext::sign, true, true>);       // lhaux
    x(151, store_step<4, false, true, false>);         // stwx
    x(183, store_step<4, false, true, true>);          // stwux
    x(215, store_step<1, false, true, false>);         // stbx
    x(247, store_step<1, false, true, true>);          // stbux
    x(407, store_step<2, false, true, false>);         // sthx
    x(439, store_step<2, false, true, true>);          // sthux
    x(534, load_step<4, Ext::reverse, true, false>);   // lwbrx
    x(790, load_step<2, Ext::reverse, true, false>);   // lhbrx
    x(662, store_step<4, true, true, false>);          // stwbrx
    x(918, store_step<2, true, true, false>);          // sthbrx
    t.select31[23] = select_load<4, Ext::zero, true>;
    t.select31[87] = select_load<1, Ext::zero, true>;
    t.select31[279] = select_load<2, Ext::zero, true>;
    t.select31[343] = select_load<2, Ext::sign, true>;
    t.select31[151] = select_store<4, false, true>;
    t.select31[215] = select_store<1, false, true>;
    t.select31[407] = select_store<2, false, true>;
    t.select31[534] = select_load<4, Ext::reverse, true>;
    t.select31[790] = select_load<2, Ext::reverse, true>;
    t.select31[662] = select_store<4, true, true>;
    t.select31[918] = select_store<2, true, true>;
    x(597, T<lswi>);
    x(533, T<lswx>);
    x(725, T<stswi>);
    x(661, T<stswx>);
    t.op31[20 << 1] = T<lwarx>;
    t.op31[(150 << 1) | 1] = T<stwcx>;
    x(535, T<load_fp<true, true, false>>);     // lfsx
    x(567, T<load_fp<true, true, true>>);      // lfsux
    x(599, T<load_fp<false, true, false>>);    // lfdx
    x(631, T<load_fp<false, true, true>>);     // lfdux
    x(663, T<store_fp<true, true, false>>);    // stfsx
    x(695, T<store_fp<true, true, true>>);     // stfsux
    x(727, T<store_fp<false, true, false>>);   // stfdx
    x(759, T<store_fp<false, true, true>>);    // stfdux
    x(983, T<stfiwx>);
    x(1014, T<dcbz>);
    x(54, T<dcb_load>);   // dcbst
    x(86, T<dcb_load>);   // dcbf
    x(470, T<dcbi>);
    x(982, T<icbi>);
    x(278, T<nop>);   // dcbt
    x(246, T<nop>);   // dcbtst
    x(598, T<nop>);   // sync
    x(854, T<nop>);   // eieio
}

} // namespace ruze
