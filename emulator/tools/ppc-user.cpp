// ruze-user: run a static PowerPC ELF program in user mode on the processor alone.
//   ruze-user [--pvr HEX] [--max N] [--regs] [--stats] [--translate] [--jit on|off] program
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include "tools/user_mode.h"

int main(int argc, char** argv) {
    ruze::UserOptions options;
    options.pass_output = true;
    options.jit = ruze::Cpu::jit_supported();
    bool regs = false, stats = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pvr") && i + 1 < argc) options.pvr = uint32_t(std::strtoul(argv[++i], nullptr, 16));
        else if (!std::strcmp(argv[i], "--max") && i + 1 < argc) options.max_instructions = std::strtoull(argv[++i], nullptr, 0);
        else if (!std::strcmp(argv[i], "--regs")) regs = true;
        else if (!std::strcmp(argv[i], "--translate")) options.translate = true;
        else if (!std::strcmp(argv[i], "--stats")) stats = true;
        else if (!std::strcmp(argv[i], "--jit") && i + 1 < argc && (!std::strcmp(argv[i + 1], "on") || !std::strcmp(argv[i + 1], "off"))) {
            options.jit = !std::strcmp(argv[++i], "on");
            options.jit_required = options.jit;
            if (options.jit && !ruze::Cpu::jit_supported()) {
                std::fprintf(stderr, "ruze-user: --jit on: this host has no code generator (x86-64 only)\n");
                return 2;
            }
        }
        else if (argv[i][0] != '-' && !path) path = argv[i];
        else {
            std::fprintf(stderr, "usage: ruze-user [--pvr HEX] [--max N] [--regs] [--stats] [--translate] [--jit on|off] program\n");
            return 2;
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: ruze-user [--pvr HEX] [--max N] [--regs] [--stats] [--translate] [--jit on|off] program\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ruze-user: cannot open %s\n", path);
        return 2;
    }
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ruze::UserResult result;
    bool exited = ruze::run_user_program(elf, options, result);
    if (regs) std::fputs(ruze::format_registers(result.regs).c_str(), stderr);
    if (stats)
        std::fprintf(stderr, "ruze-user: %llu instructions in %.3f s: %.1f MIPS\n",
                     (unsigned long long)result.instructions, result.seconds,
                     result.seconds > 0 ? result.instructions / result.seconds / 1e6 : 0.0);
    if (!exited) {
        std::fprintf(stderr, "ruze-user: %s: %s (pc 0x%08x)\n", path, result.error.c_str(), result.regs.pc);
        return 125;
    }
    return result.exit_code;
}
