// The decoder is data: each instruction group fills its rows of the tables once, and an
// instruction word is turned into its handler by at most two lookups.
#include "cpu/steps.h"

namespace ruze {
using namespace interp;

namespace {

struct Tables : DecodeTables {
    Tables() {
        for (auto& h : primary) h = T<illegal>;
        for (Handler* t : {op19, op31, op59, op63})
            for (unsigned n = 0; n < 2048; ++n) t[n] = T<illegal>;
        install_integer(*this);
        install_branch(*this);
        install_loadstore(*this);
        install_float(*this);
        install_system(*this);
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

} // namespace

uint32_t operand_of(uint32_t insn) {
    switch (insn >> 26) {
    case 21: if (rotate_is_shift(insn)) return pack_x(insn);                       // slwi, srwi
        [[fallthrough]];
    case 20: case 23: return mask((insn >> 6) & 31, (insn >> 1) & 31);             // rlwimi, rlwinm, rlwnm
    case 16: return uint32_t(simm(insn) & ~3);                                      // bc: displacement
    case 18: return uint32_t(int32_t(insn << 6) >> 6 & ~3);                         // b
    case 7: case 8: case 10: case 11: case 12: case 13: case 14: case 15:
    case 24: case 25: case 26: case 27: case 28: case 29:                          // D-form integer
    case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39:        // and its loads
    case 40: case 41: case 42: case 43: case 44: case 45: return pack_d(insn);     // and stores
    case 31: return pack_x(insn);
    default: return 0;
    }
}

Impl::Handler decode(uint32_t insn) {
    const Tables& t = tables();
    unsigned idx = insn & 0x7ff;   // extended opcode and Rc, as DecodeTables indexes them
    switch (insn >> 26) {
    case 19: return t.select19[idx >> 1] ? t.select19[idx >> 1](insn) : t.op19[idx];
    case 31: return t.select31[idx >> 1] ? t.select31[idx >> 1](insn) : t.op31[idx];
    case 59: return t.op59[idx];
    case 63: return t.op63[idx];
    default: return t.select[insn >> 26] ? t.select[insn >> 26](insn) : t.primary[insn >> 26];
    }
}

} // namespace ruze
