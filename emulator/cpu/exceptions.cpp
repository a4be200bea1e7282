// Exception entry, interrupt sampling, power saving and trace.
#include <cstdio>
#include "cpu/state.h"

namespace ruze {

namespace {

constexpr uint32_t injected(Injection i) { return 1u << unsigned(i); }

bool is_tlb_miss(uint32_t vector) {
    return vector == vec_itlb_miss || vector == vec_dtlb_miss_load || vector == vec_dtlb_miss_store;
}

} // namespace

void Cpu::Impl::raise(uint32_t vector, uint32_t to_srr0, uint32_t cause) {
    if (vector == vec_machine_check && !(msr & msr_me)) {
        std::fprintf(stderr, "ruze: cpu: checkstop: machine check (SRR1 cause 0x%08x) with MSR ME clear "
                     "at pc 0x%08x\n", cause, pc);
        stop = StopReason::checkstop;
        return;
    }
    if ((vector >> 8) < sizeof counters.exceptions / sizeof counters.exceptions[0])
        ++counters.exceptions[vector >> 8];
    wait_turn.pc = ~0u;
    const uint32_t msr_before = msr;
    srr0 = to_srr0;
    srr1 = cause | (msr & 0xffff);
    uint32_t entered = msr & (msr_ip | msr_me | msr_ile);
    if (vector == vec_machine_check) entered &= ~msr_me;
    if (is_tlb_miss(vector) && has_software_tlb()) entered |= msr_tgpr;
    sleeping = false;
    sv.sleep_mode = 0;
    apply_msr(entered);
    pc = (entered & msr_ip ? 0xfff00000u : 0u) + vector;
    // The handler's first word raised this very exception in this very state: nothing can
    // change it again (interrupts are off), so the processor would loop here for ever.
    if (pc == to_srr0 && msr == msr_before && stop == StopReason::none) {
        std::fprintf(stderr, "ruze: cpu: exception 0x%x taken at its own vector 0x%08x in a loop without end\n",
                     vector, pc);
        stop = StopReason::stuck;
    }
    if (owner && owner->exception_trace)
        owner->exception_trace(owner->exception_trace_ctx, vector, srr0, srr1);
}

void Cpu::Impl::raise_alignment(uint32_t insn, uint32_t ea) {
    // DSISR names the instruction so that the handler can emulate it without fetching it:
    // an index from the opcode bits, then the data and base register numbers.
    const unsigned opcode = insn >> 26;
    unsigned index;
    if (opcode == 31) {
        const unsigned xo = (insn >> 1) & 0x3ff;
        index = ((xo & 3) << 5) | (((xo >> 5) & 1) << 4) | ((xo >> 6) & 0xf);
    } else {
        index = ((opcode & 1) << 4) | ((opcode >> 1) & 0xf);
    }
    dsisr = (index << 10) | (((insn >> 21) & 0x1f) << 5) | ((insn >> 16) & 0x1f);
    dar = ea;
    raise(vec_alignment, pc, 0);
}

bool Cpu::Impl::take_pending_interrupt() {
    // The asynchronous exceptions, highest priority first. SRR0 = the next instruction,
    // which is pc at an instruction boundary.
    if (pending_injections & injected(Injection::reset)) {
        pending_injections &= ~injected(Injection::reset);
        raise(vec_reset, pc, 0);
        return true;
    }
    if (pending_injections & injected(Injection::machine_check)) {
        pending_injections &= ~injected(Injection::machine_check);
        raise(vec_machine_check, pc, mc_signal);
        return stop == StopReason::none;
    }
    if (!(msr & msr_ee)) return false;
    if (pending_injections & injected(Injection::system_management)) {
        pending_injections &= ~injected(Injection::system_management);
        raise(vec_smi, pc, 0);
        return true;
    }
    if (pending_injections & injected(Injection::thermal)) {
        pending_injections &= ~injected(Injection::thermal);
        raise(vec_thermal, pc, 0);
        return true;
    }
    if (external_line) {
        raise(vec_external, pc, 0);
        return true;
    }
    if (sv.dec_pending) {
        sv.dec_pending = false;
        raise(vec_decrementer, pc, 0);
        return true;
    }
    return false;
}

bool Cpu::Impl::check_interrupts() {
    attention = false;
    if (take_pending_interrupt()) return true;
    if (!sleeping) return false;
    enter_power_saving();
    if (sleeping) {
        attention = true;   // asleep still: the next run must come back here first
        return false;
    }
    return stop == StopReason::none;
}

void Cpu::Impl::begin_sleep() {
    const bool can_doze = family == Family::f603 || family == Family::f750 || family == Family::f74x0;
    const bool can_nap = can_doze || family == Family::f745x;
    uint32_t mode = 0;
    if (can_nap && (hid0 & hid0_sleep)) mode = hid0_sleep;
    else if (can_nap && (hid0 & hid0_nap)) mode = hid0_nap;
    else if (can_doze && (hid0 & hid0_doze)) mode = hid0_doze;
    if (!mode) return;   // POW without a mode the model has: no effect
    sleeping = true;
    attention = true;
    sv.sleep_mode = mode;
    ++counters.pow_entries;
    if (mode == hid0_doze) ++counters.doze_entries;
    if (mode == hid0_nap) ++counters.nap_entries;
}

void Cpu::Impl::enter_power_saving() {
    // Nothing runs while asleep, so virtual time jumps from event to event until one of
    // them makes an interrupt due. The time base and decrementer follow virtual time.
    while (sleeping && stop == StopReason::none) {
        if (take_pending_interrupt()) return;
        if (!(msr & msr_ee)) {
            std::fprintf(stderr, "ruze: cpu: processor sleeps with external interrupts disabled at pc "
                         "0x%08x; nothing can wake it\n", pc);
            stop = StopReason::fatal;
            return;
        }
        const Picoseconds due = timeline.next_due();
        if (due == ~Picoseconds(0)) {
            std::fprintf(stderr, "ruze: cpu: processor sleeps at pc 0x%08x with no event left to wake it\n", pc);
            stop = StopReason::fatal;
            return;
        }
        const Picoseconds from = timeline.now();
        timeline.advance_to(timeline.leap_limit(due));
        sv.asleep_ps += timeline.now() - from;
        timeline.run_due();
    }
}

void Cpu::Impl::trace_after(uint32_t msr_before, bool was_branch) {
    // Due only when the instruction started traced and completed without an exception
    // (entry clears SE and BE), so the rfi that sets SE is not itself traced.
    const bool single = msr_before & msr & msr_se;
    const bool branch = was_branch && (msr_before & msr & msr_be);
    if (!single && !branch) return;
    raise(family == Family::f601 ? vec_601_trace : vec_trace, pc, 0);
}

} // namespace ruze
