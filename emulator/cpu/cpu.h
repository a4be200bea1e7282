// The PowerPC processor of the RUZE machine: public interface used by the board, the loader,
// the debugger and the tests. The interpreter's internals live behind it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "timeline/timeline.h"
#include "cpu/bus.h"

namespace ruze {

struct CpuConfig {
    uint32_t pvr = 0x00090204;          // 604e; the family follows from the value
    uint64_t core_hz = 200'000'000;
    uint64_t bus_hz = 66'666'667;       // time base runs at bus_hz / 4
    bool strict = false;                // models trap on instructions and registers they lack
    bool tlb = true;                    // translation cache (off: re-walk on every access)
    bool strict_user_alignment = false; // misaligned user integer accesses raise 0x600
    bool machine_check_on_tea = true;   // unanswered physical accesses raise 0x200
    bool jit = false;                   // straight runs as generated host code (x86-64 hosts; ruze turns it on)
    uint32_t jit_bytes = 32u << 20;     // its code buffer
    // A block is made from a word once the interpreter has run it this often: code that runs
    // once, or is stored over before it runs again, never pays for compiling.
    unsigned jit_compile_after = 4;
};

enum class Injection { reset, machine_check, system_management, thermal };

enum class StopReason { none, instruction_limit, breakpoint, step, halted_by_board, checkstop, fatal,
                        stuck };   // stuck: an exception whose handler raises it again, unchanged, for ever

// Architected register state, visible to the debugger and tests.
struct CpuRegisters {
    uint32_t gpr[32];
    double fpr[32];          // as bit patterns through memcpy when exactness matters
    uint32_t pc, msr, cr, xer, lr, ctr, fpscr;
    uint32_t srr0, srr1, dar, dsisr, sdr1;
    uint32_t sprg[4];
    uint32_t sr[16];
};

struct CpuCounters {
    uint64_t instructions = 0;
    uint64_t exceptions[0x30] = {};   // by vector offset >> 8 (0x2000 -> index 0x20)
    uint64_t pow_entries = 0;         // times MSR POW put the processor to sleep
    uint64_t doze_entries = 0;
    uint64_t nap_entries = 0;
    uint64_t batches = 0;             // runs of threaded steps between returns to the run loop
};

class Cpu {
public:
    Cpu(const CpuConfig& config, Bus& bus, Timeline& timeline);
    ~Cpu();

    // Start executing at `pc` with the given MSR (the loader passes translation off).
    void reset(uint32_t pc, uint32_t msr);

    // Run until `max_instructions` are executed or something stops the processor.
    StopReason run(uint64_t max_instructions);
    // Ask the run loop to return at the next instruction boundary (board: power off, halt...).
    void request_stop(StopReason why);

    // Level-sensitive external-interrupt input (0x500 when asserted and MSR EE is set).
    void set_external_interrupt(bool asserted);
    void inject(Injection what);

    CpuRegisters& regs();
    uint32_t spr(unsigned n) const;
    void set_spr(unsigned n, uint32_t value);
    const CpuCounters& counters() const;
    const CpuConfig& config() const;
    // Generated code: whether this host has it, and whether this processor runs it.
    static bool jit_supported();
    bool jit_running() const;

    // RAM changed behind the processor's back (device DMA, a loader writing into a machine
    // that has already run): drop the instructions predecoded from [pa, pa + len).
    void invalidate_code(uint32_t pa, uint32_t len);

    // Debugger.
    void add_breakpoint(uint32_t ea);
    void remove_breakpoint(uint32_t ea);
    StopReason step();
    // Reads guest memory through the current data translation; false if unmapped.
    bool debug_read(uint32_t ea, void* out, uint32_t len);
    bool debug_write(uint32_t ea, const void* in, uint32_t len);

    // Optional hook for tracing exceptions (vector offset, SRR0, SRR1).
    void (*exception_trace)(void* ctx, uint32_t vector, uint32_t srr0, uint32_t srr1) = nullptr;
    void* exception_trace_ctx = nullptr;
    // Called for `sc` when set (user-mode harness); return true if handled.
    bool (*syscall_hook)(void* ctx, Cpu& cpu) = nullptr;
    void* syscall_hook_ctx = nullptr;

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ruze
