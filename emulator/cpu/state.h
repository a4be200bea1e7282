// Internal state of the processor, shared by the interpreter's instruction groups
// (decode/integer/branch/loadstore/float/string: the user instruction set and the run loop)
// and the supervisor side (models, special registers, exceptions, translation, timers).
// Not part of the public interface: the board and tests use cpu.h.
#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "cpu/cpu.h"
#include "cpu/supervisor.h"

namespace ruze {

enum class Family { f601, f603, f604, f750, f74x0, f745x, generic };

// What an access is for; the translation and the exception raised depend on it.
enum class Access : uint8_t { fetch, load, store, cache_load, cache_store, touch };

// Exception vector offsets.
enum Vector : uint32_t {
    vec_reset = 0x100, vec_machine_check = 0x200, vec_dsi = 0x300, vec_isi = 0x400,
    vec_external = 0x500, vec_alignment = 0x600, vec_program = 0x700, vec_fp_unavailable = 0x800,
    vec_decrementer = 0x900, vec_syscall = 0xc00, vec_trace = 0xd00, vec_perfmon = 0xf00,
    vec_vector_unavailable = 0xf20, vec_itlb_miss = 0x1000, vec_dtlb_miss_load = 0x1100,
    vec_dtlb_miss_store = 0x1200, vec_iabr = 0x1300, vec_smi = 0x1400, vec_thermal = 0x1700,
    vec_601_trace = 0x2000,
};

// Program exception causes in SRR1.
enum : uint32_t {
    prog_fp = 0x00100000, prog_illegal = 0x00080000, prog_privileged = 0x00040000, prog_trap = 0x00020000,
};

enum : uint32_t {
    msr_pow = 0x00040000, msr_tgpr = 0x00020000, msr_ile = 0x00010000, msr_ee = 0x8000,
    msr_pr = 0x4000, msr_fp = 0x2000, msr_me = 0x1000, msr_fe0 = 0x800, msr_se = 0x400,
    msr_be = 0x200, msr_fe1 = 0x100, msr_ip = 0x40, msr_ir = 0x20, msr_dr = 0x10,
    msr_ri = 0x2, msr_le = 0x1, msr_vec = 0x02000000,
};

struct Bat { uint32_t upper = 0, lower = 0; };

// One entry of a 603-family software TLB, and of the hash-walk models' translation cache.
struct TlbEntry { uint32_t tag = 0; uint32_t data = 0; uint32_t vsid = 0; bool valid = false; };

// Result of a successful translation.
struct Translation { uint32_t pa; uint32_t wimg; };

namespace jit {
class Compiler;
struct CompilerDeleter { void operator()(Compiler*) const; };
using CompilerPtr = std::unique_ptr<Compiler, CompilerDeleter>;
}

// The architected registers of CpuRegisters (gpr, fpr, pc, msr, cr, xer, lr, ctr, fpscr,
// srr0, srr1, dar, dsisr, sdr1, sprg, sr) are the Impl's own storage through the base
// class, so Cpu::regs() exposes the live state without copying.
struct Cpu::Impl : CpuRegisters {
    Impl(const CpuConfig& c, Bus& b, Timeline& t) : CpuRegisters{}, config(c), bus(b), timeline(t) {}

    // ---- architected user state (interpreter; the rest is in CpuRegisters) ----
    uint32_t mq = 0;              // 601 only
    bool reserve = false;
    uint32_t reserve_addr = 0;

    // ---- supervisor state (supervisor side) ----
    // msr, srr0, srr1, dar, dsisr, sdr1, sprg[4], sr[16]: in CpuRegisters
    uint32_t ear = 0;
    Bat ibat[4], dbat[4];         // the 601 uses ibat[] as its unified pairs
    uint32_t hid0 = 0, hid1 = 0, hid2 = 0, l2cr = 0, l3cr = 0, msscr0 = 0, ictc = 0, spr1016 = 0;
    uint32_t iabr = 0, dabr = 0, pir = 0, thrm[3] = {};
    uint32_t mmcr0 = 0, mmcr1 = 0, pmc[4] = {}, sia = 0, sda = 0;
    uint32_t dmiss = 0, dcmp = 0, hash1 = 0, hash2 = 0, imiss = 0, icmp = 0, rpa = 0;
    uint32_t tgpr_shadow[4] = {}; // 603: GPR0-3 seen while MSR TGPR is set
    uint32_t vrsave = 0;

    // ---- configuration ----
    CpuConfig config;
    Family family = Family::f604;
    Bus& bus;
    Timeline& timeline;
    Picoseconds cycle_ps = 5000;  // one core cycle

    // ---- run control ----
    StopReason stop = StopReason::none;
    bool external_line = false;
    uint32_t pending_injections = 0;   // bit per Injection
    bool sleeping = false;             // MSR POW honoured: waiting for an interrupt
    // Set by anything that may make an interrupt due (DEC event, external line, injection,
    // MSR EE turned on); the run loop then calls check_interrupts() before the next
    // instruction, and also whenever timeline.now() >= timeline.next_due() (after run_due()).
    bool attention = false;
    CpuCounters counters;
    std::unordered_set<uint32_t> breakpoints;   // a debugger may plant one address twice
    // Their pages (effective addresses). These get no fetch entry between batches, so a batch
    // elsewhere ends on arriving in one, where the run loop takes one word at a time.
    std::unordered_set<uint32_t> breakpoint_pages;
    void forget_breakpoint_pages();

    // =====================================================================================
    // Supervisor side (mmu.cpp, exceptions.cpp, spr.cpp, timer.cpp, models.cpp)
    // =====================================================================================

    // Choose the family and model quirks from the configured PVR.
    void init_model();

    // Translate an effective address. On failure raises the proper exception (DSI/ISI,
    // 603 TLB miss, machine check) and returns false; the instruction must then abort
    // without side effects. `size` is the access size (for page-crossing checks, the caller
    // translates each page separately). Access::touch (dcbt, dcbtst) never raises anything:
    // false then only means "no translation, do nothing".
    bool translate(uint32_t ea, Access access, Translation& out);

    // Enter exception `vector`: SRR0 = `srr0`, SRR1 = cause bits | MSR low half, new MSR,
    // PC = vector base + offset. Counts it and calls the trace hook.
    void raise(uint32_t vector, uint32_t srr0, uint32_t srr1_cause);
    void raise_program(uint32_t cause) { raise(vec_program, pc, cause); }
    // Alignment exception for the instruction word at pc with effective address `ea`.
    void raise_alignment(uint32_t insn, uint32_t ea);

    // mfspr/mtspr/mfmsr/mtmsr/mfsr/mtsr/rfi/tlbie/tlbli/tlbld/tlbsync and the other supervisor
    // operations. Return false after raising a program exception (privileged or illegal).
    bool mfspr(unsigned n, uint32_t& value);
    bool mtspr(unsigned n, uint32_t value);
    void set_msr(uint32_t value);             // mtmsr and rfi: flushes fast caches as needed
    void rfi();
    void set_sr(unsigned n, uint32_t value);
    void tlbie(uint32_t ea);
    bool tlbld(uint32_t ea);                  // 603 family
    bool tlbli(uint32_t ea);
    uint64_t time_base() const;               // current TB value from virtual time
    bool has_time_base() const { return family != Family::f601; }

    // Called by the run loop before each instruction when the timeline or an input says an
    // interrupt may be due: takes the highest-priority pending interrupt that MSR allows.
    // Returns true if an exception was entered. While `sleeping` (set by an mtmsr with POW
    // on a model and HID0 mode that sleep; `attention` stays set) it sleeps first, jumping
    // virtual time from event to event; it returns with `sleeping` still set only when
    // `stop` was requested, and the run loop must not execute while `sleeping`.
    bool check_interrupts();
    // Sleep (doze/nap) until an interrupt wakes the processor, jumping virtual time.
    void enter_power_saving();

    // Whether this model has the instruction or register in strict mode.
    bool strict() const { return config.strict; }

    SupervisorState sv;
    // Special registers without privilege or model checks and without exceptions (debugger,
    // Cpu::spr/set_spr, board set-up of reset values such as HID1 or L2CR). False: no such SPR.
    bool read_spr(unsigned n, uint32_t& value);
    bool write_spr(unsigned n, uint32_t value);
    // Whether this model has SPR n (every model has every SPR outside strict mode).
    bool spr_exists(unsigned n) const;
    bool has_software_tlb() const { return family == Family::f603; }
    bool has_vector_unit() const { return family == Family::f74x0 || family == Family::f745x; }
    // After each completed instruction when `msr_before` (the MSR the instruction started
    // with) has SE or BE: takes the trace exception (0xd00, the 601's 0x2000) if it is due.
    void trace_after(uint32_t msr_before, bool was_branch);
    // Physical word access for the page-table walk; false when nothing answers.
    bool phys_read32(uint32_t pa, uint32_t& value);
    bool phys_write32(uint32_t pa, uint32_t value);
    // Helpers of the supervisor side.
    void apply_msr(uint32_t value);                  // no masking; TGPR swap, flushes, attention
    uint32_t refuse_little_endian(uint32_t value);
    void begin_sleep();                              // MSR POW was set
    bool take_pending_interrupt();
    uint32_t pteg_address(uint32_t hash) const;
    bool storage_fault(uint32_t ea, Access a, uint32_t cause);
    int bat_translate(uint32_t ea, Access a, Translation& out);
    bool hash_walk(uint32_t vsid, uint32_t page, uint32_t api, uint32_t& pte_pa, uint32_t& pte1, bool& bus_failed);
    bool page_translate(uint32_t ea, Access a, uint32_t vsid, bool key, Translation& out);
    bool soft_tlb_translate(uint32_t ea, Access a, uint32_t vsid, bool key, Translation& out);
    bool load_soft_tlb(uint32_t ea, bool instruction);
    void set_time_base(uint64_t value);
    uint64_t rtc_ns() const;                         // 601 clock: seconds * 10^9 + nanoseconds
    void set_rtc(uint32_t seconds, uint32_t nanoseconds);
    uint32_t decrementer() const;
    void set_decrementer(uint32_t value);
    void schedule_decrementer();

    // =====================================================================================
    // Interpreter (cpu.cpp, run.cpp, memory.cpp, decode.cpp, integer.cpp, branch.cpp,
    // loadstore.cpp, float.cpp, system.cpp)
    // =====================================================================================

    // Drop every cached translation the interpreter keeps for speed (host pointers keyed by
    // effective address, predecoded blocks). The supervisor side calls these whenever a
    // translation may change: tlbie, SR, BAT or SDR1 writes, MSR IR/DR/PR changes.
    void flush_fast_translations();
    void flush_fast_page(uint32_t ea);
    // Instruction memory changed (icbi, or a store into a predecoded page).
    void invalidate_code(uint32_t pa, uint32_t len);
    // Every predecoded instruction goes (an instruction-cache flash invalidate, HID0 ICFI).
    void invalidate_all_code();

    // Memory accesses through translation, big-endian. Return false when an exception was
    // raised (nothing has been written, the destination is unchanged).
    bool read(uint32_t ea, unsigned size, uint64_t& value, Access a = Access::load);
    bool write(uint32_t ea, unsigned size, uint64_t value, Access a = Access::store);

    StopReason run(uint64_t max_instructions);
    bool execute_one();       // fetch, decode, execute one instruction

    // Fast-path caches (owned by the interpreter). Keyed by effective page; every entry was
    // filled by a successful translate() of that page for that kind of access, in the
    // current mode, so the supervisor side must flush them whenever that could change.
    // Each table has a second way after its fast_entries entries, their victims: a page that
    // a new one pushes out of its entry moves there, so that two pages a multiple of 1 MB
    // apart do not evict each other. An entry's victim is victim_offset bytes further.
    struct FastPage { uint32_t tag = ~0u; uint8_t* host = nullptr; };   // host = page start
    static constexpr unsigned fast_entries = 256;
    FastPage fast_load[2 * fast_entries], fast_store[2 * fast_entries];
    static constexpr int32_t victim_offset = int32_t(fast_entries * sizeof(FastPage));
    // A page enters entry n of fast_load or fast_store; what was there becomes its victim.
    static void fill_fast(FastPage* table, unsigned n, uint32_t tag, uint8_t* host) {
        if (table[n].tag != tag) table[n + fast_entries] = table[n];
        table[n] = {tag, host};
    }
    // Loads from pages that are no RAM (device registers): the translation of the page, so
    // that polling a register does not walk it again each time. Flushed with the above.
    struct DevicePage { uint32_t tag = ~0u, pa = 0, wimg = 0; };
    DevicePage device_load[fast_entries];

    // Predecoded instructions: one page of handler slots per physical RAM page that has been
    // executed from. A slot starts as the decoder and replaces itself on first use.
    // An instruction's own work is an Exec; the slot holds it wrapped in the dispatch step
    // (interp::T), which runs it with the program counter and the batch's count of done
    // instructions and passes control to the next slot itself.
    struct Slot;
    using Exec = void (*)(Impl&, uint32_t insn);
    using Handler = void (*)(Impl&, Slot* slot, uint64_t done, uint32_t pc);
    struct Slot { Handler fn; uint32_t insn; uint32_t aux = 0; };   // aux: see operand_of
    // One slot more than the page has words: the step after the last word leaves the page.
    // `quiet_stores`: stores into the page since it was last fetched from (see code_stored).
    // `fetched`: the batch that last fetched from it (see trim_code_pages).
    struct CodePage {
        uint32_t pa = 0;
        uint32_t quiet_stores = 0;
        uint8_t* host = nullptr;
        uint64_t fetched = 0;
        Slot slot[1025];
        uint8_t runs[1024];   // interpreted runs of each word since it was decoded (generated code only)
        bool has_blocks = false;   // a block was made here since the page's slots were last all reset
    };
    struct FetchPage { uint32_t tag = ~0u; CodePage* code = nullptr; };
    FetchPage fast_fetch[fast_entries];
    // By the host memory of the page: where the bus shows the same memory at several physical
    // addresses (mirrors, windows), code run and stores made through any of them meet here.
    std::unordered_map<const uint8_t*, std::unique_ptr<CodePage>> code_pages;
    // At most this many decoded pages (16 KB each): past it the least recently fetched go.
    size_t code_page_limit = 4096;
    void trim_code_pages();
    uint32_t fast_generation = 0;      // bus.map_generation the caches were filled under

    // Translate every page of [ea, ea + len) for `a` without touching memory, so that an
    // access that may span pages either faults before writing anything or cannot fault.
    bool probe(uint32_t ea, uint32_t len, Access a);
    bool read_phys(uint32_t ea, const Translation& t, unsigned size, uint64_t& value, Access a);
    bool write_phys(uint32_t ea, const Translation& t, unsigned size, uint64_t value, Access a);
    void transfer_error(uint32_t pa);

    Cpu* owner = nullptr;              // for the hooks that take the public object
    bool debug_stops = false;          // breakpoints are set: the run loop checks each address
    uint32_t resume_at = ~0u;          // a breakpoint here was reported; run it once on resume
    Slot device_slot[2] = {};          // an instruction fetched from device space, not cached, and a stop

    // Instructions run in batches, back to back up to the next timeline event; virtual time
    // and the instruction count are brought up to date where something can observe them
    // (device accesses, special registers, system calls). Whatever may change what the
    // next instruction sees (translation, events, interrupt inputs, MSR) ends the batch:
    // flush_fast_translations() and sync_time() do, and interrupts are sampled between
    // batches.
    uint64_t batch_end = 0;            // the batch stops when its count reaches this
    void end_batch() { batch_end = 0; }
    uint64_t batch_done = 0, batch_synced = 0;
    uint64_t batch_serial = 0;         // which batch runs (a wait loop's record holds in one only)
    // The last turn of a wait loop (interp::select_wait_loop): where, when, and the registers
    // it wrote. An exception forgets it.
    // `done` and `at` are the count and time of the whole run, `events` the timeline's.
    struct WaitTurn { uint32_t pc = ~0u; uint64_t serial = 0, done = 0, events = 0; Picoseconds at = 0; uint32_t cr = 0, gpr[32] = {}; };
    WaitTurn wait_turn;
    uint64_t quiet_serial = ~0ull;     // the batch a quiet device read ended (Bus::quiet)
    void sync_time();                  // time and count up to the current instruction; ends the batch
    // The stop slot: near the end of a batch, the slot of the word at which the count reaches
    // it holds a step that ends the batch (see interp::arrive), its own contents kept aside.
    Slot* stop_slot = nullptr;
    Slot stop_saved{};
    void place_stop(Slot* at);
    void lift_stop();                  // puts the slot's contents back
    uint64_t run_batch(uint64_t budget);

    CodePage* code_page_at(uint32_t pa);   // the decoded page of the memory at pa, if any
    // A store went into decoded page cp (after invalidate_code). A page that takes stores
    // but is no longer run from becomes data again, so that its stores take the fast road:
    // after code_probe_stores of them with no fetch from it, its fetch entries go, so that
    // running it must fetch again; after as many more, still without a fetch, it is dropped.
    static constexpr uint32_t code_probe_stores = 256;
    void code_stored(CodePage* cp);
    Slot* fetch_slow(uint32_t pc);     // nullptr: an exception was raised or the word ran from a device
    void drop_stale_maps();            // bus.map_generation moved
    void execute_traced();             // one instruction with MSR SE/BE or breakpoints honoured
    // Generated blocks (cpu/jit), when the configuration asks for them and the host has them.
    jit::CompilerPtr jit;
    Handler compile_block(CodePage& cp, unsigned index, Handler own);
    void drop_blocks();                // every slot holding a block goes back to the decoder
    void reset_slot(Slot& sl);         // one slot back to the decoder; a block there gives its space back
    void release_blocks(CodePage& cp); // the page goes: its blocks give their space back
    bool service();                    // events, interrupts, sleep; false when the run must stop
};

// The decoder: instruction word to handler (illegal words get the program-exception handler),
// and the operand its slot keeps predecoded (Slot::aux: a rotate's mask, a branch's displacement, register fields).
Cpu::Impl::Handler decode(uint32_t insn);
uint32_t operand_of(uint32_t insn);

// Family of a PVR value following the kernel's processor table.
Family family_of_pvr(uint32_t pvr);

} // namespace ruze
