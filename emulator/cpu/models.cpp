// Processor models: which family a PVR selects, reset state, and which special registers
// each family has (strict mode traps on the others).
#include "cpu/state.h"

namespace ruze {

namespace {

struct ModelRow { uint32_t mask, value; Family family; };

// The kernel's processor table, in its order: the first matching row wins, so an arbitrary
// PVR behaves as the family of the row the kernel will pick for it.
constexpr ModelRow model_rows[] = {
    {0xffff0000, 0x00010000, Family::f601},   // 601
    {0xffff0000, 0x00030000, Family::f603},   // 603
    {0xffff0000, 0x00060000, Family::f603},   // 603e
    {0xffff0000, 0x00070000, Family::f603},   // 603ev
    {0xffff0000, 0x00040000, Family::f604},   // 604
    {0xfffff000, 0x00090000, Family::f604},   // 604e
    {0xffff0000, 0x00090000, Family::f604},   // 604r
    {0xffff0000, 0x000a0000, Family::f604},   // 604ev
    {0xffffffff, 0x00084202, Family::f750},   // 740/750
    {0xfffff000, 0x00083000, Family::f750},   // 745/755
    {0xffffff00, 0x00082200, Family::f750},   // 750CX
    {0xffffffff, 0x70000200, Family::f750},   // 750FX
    {0xffff0000, 0x70000000, Family::f750},   // 750FX
    {0xffff0000, 0x00080000, Family::f750},   // 740/750
    {0xffffffff, 0x000c1101, Family::f74x0},  // 7400 (1.1)
    {0xffff0000, 0x000c0000, Family::f74x0},  // 7400
    {0xffff0000, 0x800c0000, Family::f74x0},  // 7410
    {0xffffffff, 0x80000200, Family::f745x},  // 7450
    {0xffffffff, 0x80000201, Family::f745x},  // 7450
    {0xffff0000, 0x80000000, Family::f745x},  // 7450
    {0xffffff00, 0x80010100, Family::f745x},  // 7455
    {0xffffffff, 0x80010200, Family::f745x},  // 7455
    {0xffff0000, 0x80010000, Family::f745x},  // 7455
    {0x7fff0000, 0x00810000, Family::f603},   // 82xx
    {0x00000000, 0x00000000, Family::generic},
};

bool is_any(Family f, std::initializer_list<Family> set) {
    for (Family g : set)
        if (f == g) return true;
    return false;
}

} // namespace

Family family_of_pvr(uint32_t pvr) {
    for (const ModelRow& r : model_rows)
        if ((pvr & r.mask) == r.value) return r.family;
    return Family::generic;
}

void Cpu::Impl::init_model() {
    family = family_of_pvr(config.pvr);
    cycle_ps = config.core_hz ? ps_per_second / config.core_hz : 5000;
    if (cycle_ps == 0) cycle_ps = 1;

    // Reset state: translation and caches off, DEC far from its 0 -> -1 edge. The board may
    // set other reset values (HID1 PLL bits, L2CR, L3CR) through write_spr.
    hid0 = hid1 = hid2 = l2cr = l3cr = msscr0 = ictc = spr1016 = 0;
    sv.tb_hz = config.bus_hz / 4 ? config.bus_hz / 4 : 1;
    sv.dec_hz = family == Family::f601 ? 1'000'000'000 : sv.tb_hz;
    sv.tb_offset = sv.rtc_offset = 0;
    sv.dec_pending = false;
    sv.dec_loaded = 0xffffffff;
    sv.dec_base = ticks_at(timeline.now(), sv.dec_hz);
    schedule_decrementer();
}

// Whether SPR n is on a model of family f: 1 yes, 0 no, -1 on no model at all.
static int spr_presence(Family f, uint32_t pvr, unsigned n) {
    const bool f601 = f == Family::f601;
    switch (n) {
    case 1: case 8: case 9: case 18: case 19: case 22: case 25: case 26: case 27:
    case 272: case 273: case 274: case 275: case 282: case 287:
    case 528: case 529: case 530: case 531: case 532: case 533: case 534: case 535:
        return true;
    case 0: case 4: case 5: case 20: case 21:               // MQ, RTCU/RTCL
        return f601;
    case 268: case 269: case 284: case 285:                 // time base
    case 536: case 537: case 538: case 539: case 540: case 541: case 542: case 543:
        return !f601;
    case 976: case 977: case 978: case 979: case 980: case 981: case 982:
        return f == Family::f603;
    case 1008:
        return true;
    case 1009:                                              // HID1
    case 1010:                                              // IABR (601: HID2)
        return f != Family::generic;
    case 1013:                                              // DABR
        return is_any(f, {Family::f601, Family::f604, Family::f750, Family::f74x0, Family::f745x});
    case 1023:                                              // PIR
        return is_any(f, {Family::f601, Family::f604, Family::f74x0, Family::f745x});
    case 952: case 953: case 954: case 955:                 // MMCR0, PMC1, PMC2, SIA
        return is_any(f, {Family::f604, Family::f750, Family::f74x0, Family::f745x});
    case 956: case 957: case 958:                           // MMCR1, PMC3, PMC4
        return is_any(f, {Family::f604, Family::f750, Family::f74x0, Family::f745x});
    case 959:                                               // SDA
        return f == Family::f604;
    case 936: case 937: case 938: case 939: case 940: case 941: case 942:   // user PM views
        return is_any(f, {Family::f750, Family::f74x0, Family::f745x});
    case 1017: case 1019:                                   // L2CR, ICTC
        return is_any(f, {Family::f750, Family::f74x0, Family::f745x});
    case 1020: case 1021: case 1022:                        // THRM1-3
        return is_any(f, {Family::f750, Family::f74x0});
    case 1014:                                              // MSSCR0
        return is_any(f, {Family::f74x0, Family::f745x});
    case 1016:                                              // 7410 L2 private memory control
        return f == Family::f74x0 && (pvr >> 16) == 0x800c;
    case 1018:                                              // L3CR
        return f == Family::f745x;
    case 256:                                               // VRSAVE
        return is_any(f, {Family::f74x0, Family::f745x});
    default:
        return -1;
    }
}

bool Cpu::Impl::spr_exists(unsigned n) const {
    // The 601 has no time base in any mode: the kernel must patch out every read of it.
    if (family == Family::f601 && (n == 268 || n == 269)) return false;
    int p = spr_presence(family, config.pvr, n);
    return p > 0 || (p == 0 && !config.strict);
}

} // namespace ruze
