// Running a static big-endian PowerPC ELF program in user mode on the processor alone:
// flat RAM from physical 0, translation off, and the two system calls test programs use
// (write 4, exit 1). For the differential tests and the benchmark.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "cpu/cpu.h"

namespace ruze {

struct UserOptions {
    uint32_t pvr = 0x00084202;             // 750
    uint64_t max_instructions = 4'000'000'000ull;
    bool pass_output = false;              // write(1/2) goes to the host's stdout/stderr as well
    bool translate = false;                // run with IR/DR on, RAM mapped one to one by BATs (not 601)
    bool jit = false;                      // straight runs as generated host code
    bool jit_required = false;             // asked for by name: refuse to run interpreted instead
    unsigned jit_compile_after = CpuConfig{}.jit_compile_after;   // interpreted runs before a block is made
};

struct UserResult {
    bool exited = false;                   // the program called exit
    int exit_code = 0;
    std::string output;                    // everything written to fd 1
    uint64_t instructions = 0;
    double seconds = 0;                    // host processor time spent in the run loop
    StopReason stop = StopReason::none;
    std::string error;                     // why the run ended otherwise
    CpuRegisters regs{};                   // at the end
};

// The largest program file worth reading: the flat RAM it is loaded into.
constexpr uint64_t user_ram_bytes = 0x20000000;   // 512 MB

bool run_user_program(const std::vector<uint8_t>& elf, const UserOptions& options, UserResult& result);

// Registers as text, one per line, for diagnostics.
std::string format_registers(const CpuRegisters& r);

} // namespace ruze
