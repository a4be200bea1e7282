// A compare and the conditional branch after it, run as one step: the pair kernel code is
// full of. Both count as instructions; at the batch's last instruction only the compare runs.
#include <utility>
#include "cpu/steps.h"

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

// The common pair: the branch tests a bit of the field the compare sets (LT, GT or EQ,
// C = 0, 1, 2), fixed with the field F and the wanted value at decode time, so the step
// branches on the comparison itself. Far from the end of the batch both words run and the
// target, a distance from the compare, is reached without the address passing through a
// division; otherwise it goes the checkpoints' way (interp::arrive).
template <Kind K, unsigned F, unsigned C, bool WANT> void compare_branch_in(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    uint32_t i = sl->insn;
    bool lt, gt;
    if constexpr (K == Kind::cmp || K == Kind::cmpi) {
        int32_t a = s.gpr[ra(i)], b = K == Kind::cmp ? int32_t(s.gpr[rb(i)]) : simm(i);
        lt = a < b, gt = a > b;
    } else {
        uint32_t a = s.gpr[ra(i)], b = K == Kind::cmpl ? s.gpr[rb(i)] : uimm(i);
        lt = a < b, gt = a > b;
    }
    constexpr unsigned sh = 28 - 4 * F;
    s.cr = (s.cr & ~(0xfu << sh)) | (((lt ? 8 : gt ? 4 : 2) | (s.xer >> 31)) << sh);
    bool taken = (C == 0 ? lt : C == 1 ? gt : !lt && !gt) == WANT;
    int32_t d = taken ? 4 + simm(sl->aux) : 8;   // a pair's branch has AA = LK = 0
    uint64_t count = count_at(done, pc);
    int64_t left = int64_t(s.batch_end - count);
    uint32_t to = pc + uint32_t(d);
    if (RUZE_LIKELY(left > 1026)) {
        if (RUZE_LIKELY((to ^ pc) < 0x1000)) {
            Slot* go = sl + (d >> 2);
            [[clang::musttail]] return go->fn(s, go, done + 2 - (d >> 2), to);
        }
        [[clang::musttail]] return arrive(s, nullptr, count + 2, to);
    }
    // At the batch's last instruction only the compare runs.
    if (left < 2) [[clang::musttail]] return arrive(s, nullptr, count + 1, pc + 4);
    [[clang::musttail]] return arrive(s, nullptr, count + 2, to);
}
template <Kind K, unsigned... N>
constexpr Handler pair_steps[] = {compare_branch_in<K, N / 6, N / 2 % 3, bool(N % 2)>...};
template <Kind K, unsigned... N> Handler pair_step(unsigned n, std::integer_sequence<unsigned, N...>) {
    return pair_steps<K, N...>[n];
}
// F * 6 + C * 2 + WANT: 48 steps for each kind of compare.
template <Kind K> Handler pair_for(uint32_t compare, uint32_t branch) {
    unsigned f = (compare >> 23) & 7, b = bi(branch);
    if (b >> 2 != f || (b & 3) == 3) return L<compare_branch<K>>;
    return pair_step<K>(f * 6 + (b & 3) * 2 + ((bo(branch) & 8) ? 1 : 0), std::make_integer_sequence<unsigned, 48>());
}

} // namespace

Handler interp::select_pair(const uint8_t* page, uint32_t offset, uint32_t w, uint32_t& branch) {
    Handler (*h)(uint32_t, uint32_t);
    unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
    if (op == 11) h = pair_for<Kind::cmpi>;
    else if (op == 10) h = pair_for<Kind::cmpli>;
    else if (op == 31 && xo == 0) h = pair_for<Kind::cmp>;
    else if (op == 31 && xo == 32) h = pair_for<Kind::cmpl>;
    else return nullptr;
    if (offset + 4 >= 0x1000) return nullptr;
    uint32_t b = uint32_t(be_load<4>(page + offset + 4)), unused;
    if ((b >> 26) != 16 || aa(b) || lk(b) || (bo(b) & 0x14) != 0x04) return nullptr;
    // A branch that closes a wait loop or waits on itself keeps its own step.
    if ((b & 0xfffc) == 0 || select_wait_loop(page, offset + 4, b, unused)) return nullptr;
    branch = b;
    return h(w, b);
}

} // namespace ruze
