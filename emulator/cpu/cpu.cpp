// The public processor object: a thin shell over the interpreter state.
#include <algorithm>
#include "cpu/interp.h"
#include "cpu/jit/jit.h"

namespace ruze {

// Forwards the public processor calls to the interpreter state in `Impl`, adding only the
// bookkeeping that outside callers need. Requests from the board set a flag or a reason first and
// then end the current batch, so the run loop sees them at its next check. The breakpoint
// addresses, their page set and `debug_stops` change together. Debugger reads and writes use the
// processor's own translation, one byte at a time, with the exception registers saved before it
// and put back after.
Cpu::Cpu(const CpuConfig& config, Bus& bus, Timeline& timeline)
    : impl_(std::make_unique<Impl>(config, bus, timeline)) {
    // `raise` and `sc` reach the trace and system-call hooks through this pointer.
    impl_->owner = this;
    impl_->config.jit_compile_after = std::clamp(config.jit_compile_after, 1u, 255u);   // a byte counts the runs
    impl_->fast_generation = bus.map_generation;
    impl_->init_model();
    if (config.jit) impl_->jit = jit::create(config.jit_bytes);
}

bool Cpu::jit_supported() { return jit::host_supported(); }
bool Cpu::jit_running() const { return impl_->jit != nullptr; }

Cpu::~Cpu() = default;

// General registers, breakpoints, pending injections and the external line keep their state across
// this call.
void Cpu::reset(uint32_t pc, uint32_t msr) {
    Impl& s = *impl_;
    s.pc = pc;
    s.set_msr(msr);
    s.reserve = false;
    s.sleeping = false;
    s.stop = StopReason::none;
    s.resume_at = ~0u;
    s.flush_fast_translations();
    s.attention = true;
}

StopReason Cpu::run(uint64_t max_instructions) { return impl_->run(max_instructions); }

void Cpu::request_stop(StopReason why) {
    impl_->stop = why;
    impl_->end_batch();
}

// The line is a level: taking the interrupt does not clear it, so it is taken again whenever MSR
// EE is set until the board lowers it.
void Cpu::set_external_interrupt(bool asserted) {
    impl_->external_line = asserted;
    if (asserted) {
        impl_->attention = true;
        impl_->end_batch();
    }
}

// One bit per kind (thermal is 1 << 3 = 8), so two injections of the same kind before delivery
// merge into one.
void Cpu::inject(Injection what) {
    impl_->pending_injections |= 1u << unsigned(what);
    impl_->attention = true;
    impl_->end_batch();
}

CpuRegisters& Cpu::regs() { return *impl_; }

// Debugger and board access to special registers: no privilege or model checks.
uint32_t Cpu::spr(unsigned n) const {
    uint32_t v = 0;
    return impl_->read_spr(n, v) ? v : 0;
}

void Cpu::set_spr(unsigned n, uint32_t value) { impl_->write_spr(n, value); }

void Cpu::invalidate_code(uint32_t pa, uint32_t len) { impl_->invalidate_code(pa, len); }

const CpuCounters& Cpu::counters() const { return impl_->counters; }
const CpuConfig& Cpu::config() const { return impl_->config; }

void Cpu::add_breakpoint(uint32_t ea) {
    impl_->breakpoints.insert(ea);
    impl_->breakpoint_pages.insert(ea & ~0xfffu);
    impl_->forget_breakpoint_pages();
    impl_->debug_stops = true;
}

void Cpu::remove_breakpoint(uint32_t ea) {
    impl_->breakpoints.erase(ea);
    // Rebuilt rather than erased, because breakpoints can share a page: removing 0x1004 must keep
    // page 0x1000 while 0x1008 is set.
    impl_->breakpoint_pages.clear();
    for (uint32_t b : impl_->breakpoints) impl_->breakpoint_pages.insert(b & ~0xfffu);
    impl_->debug_stops = !impl_->breakpoints.empty();
}

StopReason Cpu::step() {
    Impl& s = *impl_;
    // Cleared first, so that a reason found below belongs to this step.
    s.stop = StopReason::none;
    if (!s.service()) return s.stop != StopReason::none ? s.stop : StopReason::halted_by_board;
    if (s.msr & (msr_se | msr_be)) s.execute_traced();
    else s.execute_one();
    s.forget_breakpoint_pages();
    s.resume_at = ~0u;
    return s.stop != StopReason::none ? s.stop : StopReason::step;
}

namespace {
// Debugger accesses translate like data loads but must leave no trace: no exception is
// entered, so the registers an exception would change are put back.
struct QuietAccess {
    Cpu::Impl& s;
    uint32_t pc, msr, srr0, srr1, dar, dsisr, dmiss, dcmp, hash1, hash2;
    // Must be as long as `CpuCounters::exceptions`, since both copies run over the whole array.
    uint64_t counted[0x30];
    explicit QuietAccess(Cpu::Impl& st)
        : s(st), pc(st.pc), msr(st.msr), srr0(st.srr0), srr1(st.srr1), dar(st.dar), dsisr(st.dsisr),
          dmiss(st.dmiss), dcmp(st.dcmp), hash1(st.hash1), hash2(st.hash2) {
        std::copy(std::begin(st.counters.exceptions), std::end(st.counters.exceptions), counted);
    }
    void undo() {
        // A software TLB miss enters with TGPR set. Compare before `msr` is overwritten below, or
        // the change could no longer be detected.
        bool tgpr_changed = (s.msr ^ msr) & msr_tgpr;
        if (tgpr_changed) s.set_msr(msr);
        s.pc = pc; s.msr = msr; s.srr0 = srr0; s.srr1 = srr1; s.dar = dar; s.dsisr = dsisr;
        s.dmiss = dmiss; s.dcmp = dcmp; s.hash1 = hash1; s.hash2 = hash2;
        std::copy(std::begin(counted), std::end(counted), s.counters.exceptions);
    }
};
} // namespace

bool Cpu::debug_read(uint32_t ea, void* out, uint32_t len) {
    Impl& s = *impl_;
    auto* p = static_cast<uint8_t*>(out);
    auto trace = exception_trace;
    // A failed translation goes through `raise`, which would report the debugger's probe to this
    // hook.
    exception_trace = nullptr;
    bool ok = true;
    for (uint32_t n = 0; n < len && ok; ++n) {
        QuietAccess q(s);
        Translation t;
        uint64_t v = 0;
        ok = s.translate(ea + n, Access::cache_load, t);
        q.undo();
        if (ok) {
            uint32_t avail;
            if (uint8_t* h = s.bus.ram_pointer(t.pa, avail)) v = *h;
            else ok = s.bus.read(t.pa, 1, v);
        }
        // A byte whose translation fails is stored as 0; the bytes after it are left untouched.
        p[n] = uint8_t(v);
    }
    exception_trace = trace;
    return ok;
}

bool Cpu::debug_write(uint32_t ea, const void* in, uint32_t len) {
    Impl& s = *impl_;
    auto* p = static_cast<const uint8_t*>(in);
    auto trace = exception_trace;
    exception_trace = nullptr;
    bool ok = true;
    for (uint32_t n = 0; n < len && ok; ++n) {
        QuietAccess q(s);
        Translation t;
        ok = s.translate(ea + n, Access::cache_load, t);
        q.undo();
        // Bytes already written before the failing one stay written.
        if (!ok) break;
        uint32_t avail;
        if (uint8_t* h = s.bus.ram_pointer(t.pa, avail)) *h = p[n];
        else ok = s.bus.write(t.pa, 1, p[n]);
        s.invalidate_code(t.pa, 1);
    }
    exception_trace = trace;
    return ok;
}

} // namespace ruze
