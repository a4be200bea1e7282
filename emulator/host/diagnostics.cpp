/*
 * Prints the guest's state, traces and saved messages to stderr, with addresses named through the
 * kernel image. The state dump and both traces flush stdout first, so that guest output written
 * earlier appears before them. Guest memory is looked at through debug_read, and an address it
 * cannot read ends the stack walk or shows as question marks in the instruction trace.
 */
#include "host/diagnostics.h"
#include <cstdio>
#include "board/loader.h"

namespace ruze {

namespace {
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
double seconds(Picoseconds t) { return double(t) / double(ps_per_second); }
} // namespace

std::string Diagnostics::symbol(uint32_t a) const {
    std::string s = image_.symbolise(a);
    // The address is looked up as it stands first, then as a physical one moved to the link
    // address. The unsigned subtraction tests both ends of the range at once: an address below
    // phys_start_ wraps to a huge offset and fails the comparison.
    if (s.empty() && a - phys_start_ < phys_end_ - phys_start_) s = image_.symbolise(a - phys_start_ + kernel_link_base);
    return s.empty() ? "" : " <" + s + ">";
}

void Diagnostics::dump_state(Machine& m, const char* why) const {
    fflush(stdout);   // the guest's last words first
    CpuRegisters& r = m.cpu->regs();
    fprintf(stderr, "ruze: %s at %.6f s emulated, %llu instructions\n", why, seconds(m.timeline.now()),
            (unsigned long long)m.cpu->counters().instructions);
    const CpuCounters& c = m.cpu->counters();
    fprintf(stderr, "  power saving: %llu sleeps (doze %llu, nap %llu)\n", (unsigned long long)c.pow_entries,
            (unsigned long long)c.doze_entries, (unsigned long long)c.nap_entries);
    fprintf(stderr, "  pc   %08x%s\n  lr   %08x%s\n  srr0 %08x%s\n", r.pc, symbol(r.pc).c_str(), r.lr,
            symbol(r.lr).c_str(), r.srr0, symbol(r.srr0).c_str());
    fprintf(stderr, "  msr  %08x  cr %08x  ctr %08x  xer %08x  srr1 %08x  dar %08x  dsisr %08x\n", r.msr, r.cr,
            r.ctr, r.xer, r.srr1, r.dar, r.dsisr);
    for (int i = 0; i < 32; i += 4)
        fprintf(stderr, "  r%-2d  %08x %08x %08x %08x\n", i, r.gpr[i], r.gpr[i + 1], r.gpr[i + 2], r.gpr[i + 3]);
    // A few frames of the stack's back chain, with the saved return addresses.
    uint32_t sp = r.gpr[1];
    // Each frame holds the next frame's address at offset 0 and a return address at offset 4. The
    // innermost frame is followed but not printed, since its return slot is filled only when that
    // function calls another.
    for (int depth = 0; depth < 8 && sp; depth++) {
        uint8_t frame[8];
        if (!m.cpu->debug_read(sp, frame, 8)) break;
        uint32_t next = be32(frame), ret = be32(frame + 4);
        if (depth) fprintf(stderr, "  frame %08x return %08x%s\n", sp, ret, symbol(ret).c_str());
        // The stack grows down, so callers' frames lie higher; a link that does not climb is the
        // end of the chain or garbage, and could loop.
        if (next <= sp) break;
        sp = next;
    }
}

void Diagnostics::exception_hook(void* ctx, uint32_t vector, uint32_t srr0, uint32_t srr1) {
    const Diagnostics& d = *static_cast<const Diagnostics*>(ctx);
    fflush(stdout);
    fprintf(stderr, "ruze: exception 0x%04x at %08x%s srr1 %08x\n", vector, srr0, d.symbol(srr0).c_str(), srr1);
}

void Diagnostics::trace_exceptions(Cpu& cpu) {
    // The hook gets this object back through the context pointer, so the object must outlive the
    // tracing.
    cpu.exception_trace = exception_hook;
    cpu.exception_trace_ctx = this;
}

StopReason Diagnostics::run_traced(Machine& m, uint64_t n) const {
    fflush(stdout);
    for (uint64_t i = 0; i < n; i++) {
        CpuRegisters& r = m.cpu->regs();
        uint8_t w[4] = {};
        if (m.cpu->debug_read(r.pc, w, 4))
            fprintf(stderr, "ruze: %08x  %08x%s\n", r.pc, be32(w), symbol(r.pc).c_str());
        else
            fprintf(stderr, "ruze: %08x  ????????%s\n", r.pc, symbol(r.pc).c_str());
        StopReason why = m.cpu->step();
        if (why != StopReason::step && why != StopReason::none) return why;
        // A board event also returns none, just as running all n instructions does; the caller has
        // to ask the machine which it was.
        if (m.board_event() != Machine::BoardEvent::none) break;
    }
    return StopReason::none;
}

// "debug=mem" leaves the kernel's messages in a chip RAM area with a SAVE/KMSG header.
void dump_saved_messages(const Machine& m) {
    const GuestRam& chip = m.chip_ram();
    // The search starts 128 KB below the top, or at 0 in a smaller memory, and goes down in 4 KB
    // steps: with 2 MB it tries 0x1e0000, then 0x1df000.
    for (size_t off = chip.size() >= 0x20000 ? chip.size() - 0x20000 : 0;; off -= 0x1000) {
        if (off + 16 <= chip.size() && be32(&chip[off]) == 0x53415645 && be32(&chip[off + 4]) == 0x4b4d5347) {
            uint32_t used = be32(&chip[off + 12]);
            // The text can fill at most 128 KB less the 16-byte header. A length beyond that or
            // past the end of the memory ends the search.
            if (used > 0x1fff0 || off + 16 + used > chip.size()) return;
            fprintf(stderr, "---- kernel messages saved in chip RAM at 0x%zx ----\n", off);
            fwrite(&chip[off + 16], 1, used, stderr);
            fprintf(stderr, "\n---- end of saved messages ----\n");
            return;
        }
        if (off < 0x1000) return;
    }
}

} // namespace ruze
