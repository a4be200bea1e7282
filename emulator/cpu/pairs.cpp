// A compare and the conditional branch after it, run as one step: the pair kernel code is
// full of. Both count as instructions; at the batch's last instruction only the compare runs.
#include "cpu/interp.h"

namespace ruze {
using namespace interp;

namespace {

enum class Kind { cmp, cmpl, cmpi, cmpli };

template <Kind K> inline uint32_t compare(const Impl& s, uint32_t i) {
    if constexpr (K == Kind::cmp || K == Kind::cmpi) {
        int32_t a = s.gpr[ra(i)], b = K == Kind::cmp ? int32_t(s.gpr[rb(i)]) : simm(i);
        return cmp_bits(s, a < b, a > b);
    } else {
        uint32_t a = s.gpr[ra(i)], b = K == Kind::cmpl ? s.gpr[rb(i)] : uimm(i);
        return cmp_bits(s, a < b, a > b);
    }
}

// The branch is a relative bc on a condition bit without CTR or link (BO 1z1zz / 0z1zz).
// A linked step (interp::L), the branch word in the slot's operand.
template <Kind K> uint32_t compare_branch(Impl& s, const Slot* sl, uint32_t pc, uint64_t& count) {
    uint32_t i = sl->insn, b = sl->aux;
    set_crf(s, (i >> 23) & 7, compare<K>(s, i));
    if (RUZE_UNLIKELY(int64_t(s.batch_end - count) < 2)) {
        ++count;
        return pc + 4;
    }
    count += 2;
    return pc + 4 + (cr_bit(s, bi(b)) == bool(bo(b) & 8) ? simm(b) & ~3 : 4);
}

} // namespace

Handler interp::select_pair(const uint8_t* page, uint32_t offset, uint32_t w, uint32_t& branch) {
    Handler h;
    unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
    if (op == 11) h = L<compare_branch<Kind::cmpi>>;
    else if (op == 10) h = L<compare_branch<Kind::cmpli>>;
    else if (op == 31 && xo == 0) h = L<compare_branch<Kind::cmp>>;
    else if (op == 31 && xo == 32) h = L<compare_branch<Kind::cmpl>>;
    else return nullptr;
    if (offset + 4 >= 0x1000) return nullptr;
    uint32_t b = uint32_t(be_load<4>(page + offset + 4)), unused;
    if ((b >> 26) != 16 || aa(b) || lk(b) || (bo(b) & 0x14) != 0x04) return nullptr;
    // A branch that closes a wait loop or waits on itself keeps its own step.
    if ((b & 0xfffc) == 0 || select_wait_loop(page, offset + 4, b, unused)) return nullptr;
    branch = b;
    return h;
}

} // namespace ruze
