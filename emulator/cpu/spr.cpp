// Special-purpose registers, the machine state register, rfi and the segment registers.
#include <cstdio>
#include <utility>
#include "cpu/state.h"

namespace ruze {

namespace {

constexpr uint32_t l2cr_l2i = 0x00200000, l2cr_l2ip = 0x00000001, l3cr_l3i = 0x00000400;
// MSR bits this processor implements (POW TGPR ILE EE PR FP ME FE0 SE BE FE1 IP IR DR RI LE).
constexpr uint32_t msr_implemented = 0x0007ff73;
// rfi restores the low half only: POW is not restored, and bits 12-15 of SRR1 carry the
// 603's TLB-miss information (WAY sits where TGPR is).
constexpr uint32_t msr_rfi_bits = 0x0000ff73;

uint32_t& bat_word(Bat* bats, unsigned i) { return i & 1 ? bats[i >> 1].lower : bats[i >> 1].upper; }

} // namespace

bool Cpu::Impl::read_spr(unsigned n, uint32_t& v) {
    switch (n) {
    case 0: v = mq; return true;
    case 1: v = xer; return true;
    case 4: case 20: v = uint32_t(rtc_ns() / 1'000'000'000); return true;
    case 5: case 21: v = uint32_t(rtc_ns() % 1'000'000'000) & ~0x7fu; return true;
    case 8: v = lr; return true;
    case 9: v = ctr; return true;
    case 18: v = dsisr; return true;
    case 19: v = dar; return true;
    case 22: v = decrementer(); return true;
    case 25: v = sdr1; return true;
    case 26: v = srr0; return true;
    case 27: v = srr1; return true;
    case 256: v = vrsave; return true;
    case 268: case 284: v = uint32_t(time_base()); return true;
    case 269: case 285: v = uint32_t(time_base() >> 32); return true;
    case 272: case 273: case 274: case 275: v = sprg[n - 272]; return true;
    case 282: v = ear; return true;
    case 287: v = config.pvr; return true;
    case 528: case 529: case 530: case 531: case 532: case 533: case 534: case 535:
        v = bat_word(ibat, n - 528); return true;
    case 536: case 537: case 538: case 539: case 540: case 541: case 542: case 543:
        v = bat_word(dbat, n - 536); return true;
    case 936: case 952: v = mmcr0; return true;
    case 937: case 953: v = pmc[0]; return true;
    case 938: case 954: v = pmc[1]; return true;
    case 939: case 955: v = sia; return true;
    case 940: case 956: v = mmcr1; return true;
    case 941: case 957: v = pmc[2]; return true;
    case 942: case 958: v = pmc[3]; return true;
    case 959: v = sda; return true;
    case 976: v = dmiss; return true;
    case 977: v = dcmp; return true;
    case 978: v = hash1; return true;
    case 979: v = hash2; return true;
    case 980: v = imiss; return true;
    case 981: v = icmp; return true;
    case 982: v = rpa; return true;
    case 1008: v = hid0; return true;
    case 1009: v = hid1; return true;
    case 1010: v = iabr; return true;
    case 1013: v = dabr; return true;
    case 1014: v = msscr0; return true;
    case 1016: v = spr1016; return true;
    case 1017:
        // Before 745x, the invalidation is reported by L2IP; the 745x reports it in L2I itself.
        v = l2cr | (family != Family::f745x && sv.l2_busy_reads ? l2cr_l2ip : 0);
        return true;
    case 1018: v = l3cr; return true;
    case 1019: v = ictc; return true;
    case 1020: case 1021: case 1022: v = thrm[n - 1020]; return true;
    case 1023: v = pir; return true;
    default: return false;
    }
}

bool Cpu::Impl::write_spr(unsigned n, uint32_t v) {
    switch (n) {
    case 0: mq = v; return true;
    case 1: xer = v & 0xe000ff7f; return true;
    case 8: lr = v; return true;
    case 9: ctr = v; return true;
    case 20: set_rtc(v, uint32_t(rtc_ns() % 1'000'000'000)); return true;
    case 21: set_rtc(uint32_t(rtc_ns() / 1'000'000'000), v); return true;
    case 18: dsisr = v; return true;
    case 19: dar = v; return true;
    case 22: set_decrementer(v); return true;
    case 25: sdr1 = v; flush_fast_translations(); return true;
    case 26: srr0 = v; return true;
    case 27: srr1 = v; return true;
    case 256: vrsave = v; return true;
    case 284: set_time_base((time_base() & ~0xffffffffull) | v); return true;
    case 285: set_time_base((time_base() & 0xffffffffull) | uint64_t(v) << 32); return true;
    case 272: case 273: case 274: case 275: sprg[n - 272] = v; return true;
    case 282: ear = v; return true;
    // BAT changes count from the next context-synchronising instruction; the kernel always
    // issues one right after, so applying them at once is equivalent.
    case 528: case 529: case 530: case 531: case 532: case 533: case 534: case 535:
        bat_word(ibat, n - 528) = v; flush_fast_translations(); return true;
    case 536: case 537: case 538: case 539: case 540: case 541: case 542: case 543:
        bat_word(dbat, n - 536) = v; flush_fast_translations(); return true;
    case 952: mmcr0 = v; return true;
    case 953: pmc[0] = v; return true;
    case 954: pmc[1] = v; return true;
    case 955: sia = v; return true;
    case 956: mmcr1 = v; return true;
    case 957: pmc[2] = v; return true;
    case 958: pmc[3] = v; return true;
    case 959: sda = v; return true;
    case 976: dmiss = v; return true;
    case 977: dcmp = v; return true;
    case 978: hash1 = v; return true;
    case 979: hash2 = v; return true;
    case 980: imiss = v; return true;
    case 981: icmp = v; return true;
    case 982: rpa = v; return true;
    case 1008:
        if (family != Family::f601) {
            // Flash invalidation: the bits act when written and do not stay.
            if (v & hid0_icfi) invalidate_all_code();
            v &= ~(hid0_icfi | hid0_dcfi);
        }
        hid0 = v;
        return true;
    case 1009: hid1 = v; return true;
    case 1010: iabr = v; return true;
    case 1013: dabr = v; return true;
    case 1014: msscr0 = v; return true;
    case 1016: spr1016 = v; return true;
    case 1017:
        sv.l2_busy_reads = v & l2cr_l2i ? sv.l2_invalidate_reads : 0;
        if (family == Family::f745x && !sv.l2_busy_reads) v &= ~l2cr_l2i;
        l2cr = v & ~(family == Family::f745x ? 0 : l2cr_l2ip);
        return true;
    case 1018:
        sv.l3_busy_reads = v & l3cr_l3i ? sv.l2_invalidate_reads : 0;
        l3cr = sv.l3_busy_reads ? v : v & ~l3cr_l3i;
        return true;
    case 1019: ictc = v; return true;
    case 1020: case 1021: case 1022: thrm[n - 1020] = v; return true;
    case 1023: pir = v; return true;
    default: return false;   // read-only or absent
    }
}

bool Cpu::Impl::mfspr(unsigned n, uint32_t& v) {
    if ((n & 0x10) && (msr & msr_pr)) {
        raise_program(prog_privileged);
        return false;
    }
    if (!spr_exists(n) || !read_spr(n, v)) {
        raise_program(prog_illegal);
        return false;
    }
    // The invalidation in progress clears after the configured number of reads.
    if (n == 1017 && sv.l2_busy_reads && --sv.l2_busy_reads == 0 && family == Family::f745x)
        l2cr &= ~l2cr_l2i;
    if (n == 1018 && sv.l3_busy_reads && --sv.l3_busy_reads == 0) l3cr &= ~l3cr_l3i;
    return true;
}

bool Cpu::Impl::mtspr(unsigned n, uint32_t v) {
    if ((n & 0x10) && (msr & msr_pr)) {
        raise_program(prog_privileged);
        return false;
    }
    if (!spr_exists(n) || !write_spr(n, v)) {
        raise_program(prog_illegal);
        return false;
    }
    return true;
}

void Cpu::Impl::apply_msr(uint32_t value) {
    const uint32_t old = msr;
    // With TGPR set, GPR0-3 name the shadow registers: swap them in and out on each change.
    if ((old ^ value) & msr_tgpr)
        for (unsigned i = 0; i < 4; ++i) std::swap(gpr[i], tgpr_shadow[i]);
    msr = value;
    if ((old ^ value) & (msr_ir | msr_dr | msr_pr)) flush_fast_translations();
    if ((value & msr_ee) && !(old & msr_ee)) attention = true;
}

uint32_t Cpu::Impl::refuse_little_endian(uint32_t value) {
    if (!(value & (msr_le | msr_ile))) return value;
    std::fprintf(stderr, "ruze: cpu: MSR 0x%08x at pc 0x%08x asks for little-endian mode, which this "
                 "processor does not run\n", value, pc);
    stop = StopReason::fatal;
    return value & ~(msr_le | msr_ile);
}

void Cpu::Impl::set_msr(uint32_t value) {
    value &= msr_implemented;
    if (!has_software_tlb()) value &= ~msr_tgpr;
    value = refuse_little_endian(value);
    apply_msr(value);
    if (value & msr_pow) begin_sleep();
}

void Cpu::Impl::rfi() {
    uint32_t value = refuse_little_endian(srr1 & msr_rfi_bits);
    pc = srr0 & ~3u;
    apply_msr(value);
}

void Cpu::Impl::set_sr(unsigned n, uint32_t value) {
    // The translation cache is tagged by VSID, so only the fast EA-keyed caches go.
    sr[n & 15] = value;
    flush_fast_translations();
}

} // namespace ruze
