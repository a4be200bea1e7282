// What the emulator tells about the guest: the processor's state with symbols from the
// kernel's ELF file when a run ends unexpectedly, exception and instruction traces, and
// the kernel messages that "debug=mem" saved in chip RAM.
#pragma once
#include <cstdint>
#include <string>
#include "board/elf_image.h"
#include "board/machine.h"

namespace ruze {

class Diagnostics {
public:
    // The image was loaded at physical [phys_start, phys_end): addresses seen with
    // translation off find their names too.
    Diagnostics(const ElfImage& image, uint32_t phys_start, uint32_t phys_end)
        : image_(image), phys_start_(phys_start), phys_end_(phys_end) {}

    // " <name+0x10>", or "" when no symbol is near.
    std::string symbol(uint32_t address) const;
    void dump_state(Machine& m, const char* why) const;
    void trace_exceptions(Cpu& cpu);
    // Runs up to `n` instructions one at a time, each shown before it runs.
    StopReason run_traced(Machine& m, uint64_t n) const;

private:
    static void exception_hook(void* ctx, uint32_t vector, uint32_t srr0, uint32_t srr1);
    const ElfImage& image_;
    uint32_t phys_start_, phys_end_;
};

void dump_saved_messages(const Machine& m);

} // namespace ruze
