// The planner: a word's form, from its opcode fields.
#include "cpu/jit/plan.h"
#include "cpu/interp.h"

namespace ruze::jit {

using namespace interp;

// The primary opcode, the word's top six bits, picks the form; 19 and 31 need the ten-bit extended
// opcode as well. Where it returns false, `out` has not been written.
bool plan(uint32_t w, Word& out) {
    auto mem = [&](Op op, unsigned size, bool sign, bool x, bool u) {
        out = {op, false, size, sign, x, u};
        return true;
    };
    // The fields not named take their defaults, so a Word used again keeps no size or update flag
    // from an earlier word.
    auto is = [&](Op op, bool rc = false) {
        out = {op, rc};
        return true;
    };
    // Bit 0 is the record bit only in some forms. In the immediate forms it belongs to the
    // constant, so those cases pass a fixed rc or none.
    bool rc = w & 1;
    switch (w >> 26) {
    case 7: return is(Op::mulli);
    case 8: return is(Op::subfic);
    case 10: return is(Op::cmpli);
    case 11: return is(Op::cmpi);
    case 12: return is(Op::addic, false);
    case 13: return is(Op::addic, true);
    case 14: return is(Op::addi);
    case 15: return is(Op::addis);
    case 20: return is(Op::rlwimi, rc);
    case 21: return is(Op::rlwinm, rc);
    case 24: return is(Op::ori);
    case 25: return is(Op::oris);
    case 26: return is(Op::xori);
    case 27: return is(Op::xoris);
    case 28: return is(Op::andi, true);
    case 29: return is(Op::andis, true);
    // In opcodes 32 to 45 an odd number is the update form of the even one before it.
    case 32: return mem(Op::load, 4, false, false, false);
    case 33: return mem(Op::load, 4, false, false, true);
    case 34: return mem(Op::load, 1, false, false, false);
    case 35: return mem(Op::load, 1, false, false, true);
    case 36: return mem(Op::store, 4, false, false, false);
    case 37: return mem(Op::store, 4, false, false, true);
    case 38: return mem(Op::store, 1, false, false, false);
    case 39: return mem(Op::store, 1, false, false, true);
    case 40: return mem(Op::load, 2, false, false, false);
    case 41: return mem(Op::load, 2, false, false, true);
    case 42: return mem(Op::load, 2, true, false, false);
    case 43: return mem(Op::load, 2, true, false, true);
    case 44: return mem(Op::store, 2, false, false, false);
    case 45: return mem(Op::store, 2, false, false, true);
    case 19:   // the condition register logic (their Rc = 1 words are others)
        switch ((w >> 1) & 0x3ff) {
        // All eight share one Op: the template reads the extended opcode again to tell them apart.
        case 257: case 129: case 289: case 225: case 33: case 449: case 417: case 193:
            return !rc && is(Op::crop);
        default: return false;
        }
    case 31: break;
    default: return false;
    }
    // The extended opcode with OE (bit 21) included: the overflow forms have no template.
    switch ((w >> 1) & 0x3ff) {
    case 0: return is(Op::cmp);          // Rc and L ignored, as the interpreter does
    case 32: return is(Op::cmpl);
    // With OE set the add reads as 266 + 512 = 778, which matches no case and is refused.
    case 266: return is(Op::add, rc);
    case 40: return is(Op::subf, rc);
    case 10: return is(Op::addc, rc);
    case 138: return is(Op::adde, rc);
    case 8: return is(Op::subfc, rc);
    case 136: return is(Op::subfe, rc);
    case 202: return is(Op::addze, rc);
    case 104: return is(Op::neg, rc);
    case 235: return is(Op::mullw, rc);
    case 28: return is(Op::and_, rc);
    case 60: return is(Op::andc, rc);
    case 444: return is(Op::or_, rc);
    case 412: return is(Op::orc, rc);
    case 316: return is(Op::xor_, rc);
    case 124: return is(Op::nor, rc);
    case 476: return is(Op::nand, rc);
    case 284: return is(Op::eqv, rc);
    case 954: return is(Op::extsb, rc);
    case 922: return is(Op::extsh, rc);
    case 19: if (rc) return false; return is(Op::mfcr);   // mfcr's Rc = 1 is another word
    // XER, LR and CTR moves (Rc ignored, as their decode entries do); other registers may
    // trap, read the time or end the batch.
    case 339:
    case 467: {
        // The register number is stored with its five-bit halves swapped. For 268 (8 * 32 + 12)
        // the field at bit 16 holds 12 and the one at bit 11 holds 8, giving 12 | 256.
        unsigned n = ((w >> 16) & 0x1f) | ((w >> 6) & 0x3e0);
        // XER, LR and CTR. The template takes whatever is neither 1 nor 8 for CTR, so a number let
        // through here needs a case there too.
        if (n != 1 && n != 8 && n != 9) return false;
        return is(((w >> 1) & 0x3ff) == 339 ? Op::mfspr : Op::mtspr);
    }
    case 824: return is(Op::srawi, rc);
    case 24: return is(Op::slw, rc);
    case 536: return is(Op::srw, rc);
    // Loads and stores ignore Rc, as their decode entries do.
    case 23: return mem(Op::load, 4, false, true, false);
    case 55: return mem(Op::load, 4, false, true, true);
    case 87: return mem(Op::load, 1, false, true, false);
    case 119: return mem(Op::load, 1, false, true, true);
    case 279: return mem(Op::load, 2, false, true, false);
    case 311: return mem(Op::load, 2, false, true, true);
    case 343: return mem(Op::load, 2, true, true, false);
    case 375: return mem(Op::load, 2, true, true, true);
    case 151: return mem(Op::store, 4, false, true, false);
    case 183: return mem(Op::store, 4, false, true, true);
    case 215: return mem(Op::store, 1, false, true, false);
    case 247: return mem(Op::store, 1, false, true, true);
    case 407: return mem(Op::store, 2, false, true, false);
    case 439: return mem(Op::store, 2, false, true, true);
    default: return false;
    }
}

// Close::pair is not returned from here: a conditional branch on a CR bit comes back as bc,
// whatever word precedes it.
Close closing(const uint8_t* page, uint32_t off, uint32_t w) {
    uint32_t unused;
    if (select_wait_loop(page, off, w, unused)) return Close::none;
    switch (w >> 26) {
    case 18:
        // The template works out targets relative to the run, so absolute branches are refused; a
        // zero displacement is a branch to itself.
        if (aa(w) || (w & 0x03fffffe) == 0) return Close::none;
        return lk(w) ? Close::bl : Close::b;
    case 16: {
        if (aa(w) || lk(w) || (w & 0xfffc) == 0) return Close::none;
        unsigned o = bo(w);
        // BO bit 0x10 clear tests the condition and 0x04 set leaves CTR alone. BO 12 and 4 both
        // pass; bit 0x08, the sense of the test, is read by the template.
        if ((o & 0x14) == 0x04) return Close::bc;
        // Counts CTR down, ignores the condition and branches while CTR is not zero: BO 16 passes.
        // BO 18 (branch on zero) gives 0x12 and is refused, as are forms that both count and test,
        // such as BO 0 and 8.
        if ((o & 0x16) == 0x10) return Close::bdnz;
        return Close::none;
    }
    case 19:
        // Only the unconditional return, such as BO 20, qualifies; one that tests a condition,
        // counts or links gives none.
        return ((w >> 1) & 0x3ff) == 16 && !lk(w) && (bo(w) & 0x14) == 0x14 ? Close::blr : Close::none;
    default: return Close::none;
    }
}

} // namespace ruze::jit
