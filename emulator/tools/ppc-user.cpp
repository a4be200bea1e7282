// ruze-user: run a static PowerPC ELF program in user mode on the processor alone.
//   ruze-user [--pvr HEX] [--max N] [--regs] [--stats] [--translate] [--jit on|off] program
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "tools/user_mode.h"

namespace {

// The file's bytes, its size checked before any is read: a program larger than the RAM
// it would be loaded into is refused at once.
std::string read_program(const char* path, std::vector<uint8_t>& out) {
    // An empty string means success; any other result is the reason to print.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    std::string why;
    // The open descriptor is examined, not the path, so the checks apply to the same file that is
    // read below.
    if (fstat(fd, &st) != 0) why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) why = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    else if (uint64_t(st.st_size) > ruze::user_ram_bytes)
        why = std::to_string(uint64_t(st.st_size) >> 20) + " MB, more than the " + std::to_string(ruze::user_ram_bytes >> 20) +
              " MB of RAM";
    else {
        out.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = read(fd, out.data() + done, out.size() - done);
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes means the file ended before the size fstat gave, which would leave the
            // tail of out as zeros.
            if (n <= 0) {
                why = n < 0 ? std::strerror(errno) : "file shrank while read";
                break;
            }
            done += size_t(n);
        }
    }
    close(fd);
    return why;
}

} // namespace

int main(int argc, char** argv) {
    ruze::UserOptions options;
    options.pass_output = true;
    // By default the code generator is used where the host has one, and its absence is no error;
    // only an explicit --jit on makes it required.
    options.jit = ruze::Cpu::jit_supported();
    bool regs = false, stats = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value matches only when one follows. A trailing --pvr therefore
        // falls through to the usage message, as does a second program path.
        if (!std::strcmp(argv[i], "--pvr") && i + 1 < argc) options.pvr = uint32_t(std::strtoul(argv[++i], nullptr, 16));
        else if (!std::strcmp(argv[i], "--max") && i + 1 < argc) options.max_instructions = std::strtoull(argv[++i], nullptr, 0);
        else if (!std::strcmp(argv[i], "--regs")) regs = true;
        else if (!std::strcmp(argv[i], "--translate")) options.translate = true;
        else if (!std::strcmp(argv[i], "--stats")) stats = true;
        else if (!std::strcmp(argv[i], "--jit") && i + 1 < argc && (!std::strcmp(argv[i + 1], "on") || !std::strcmp(argv[i + 1], "off"))) {
            // The condition above has already checked that the next argument is "on" or "off", so
            // anything but "on" means off here.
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
    std::vector<uint8_t> elf;
    if (std::string why = read_program(path, elf); !why.empty()) {
        std::fprintf(stderr, "ruze-user: %s: %s\n", path, why.c_str());
        return 2;
    }
    ruze::UserResult result;
    bool exited = ruze::run_user_program(elf, options, result);
    // Registers and statistics go to stderr, apart from the program's own output, and are printed
    // before the exit check so that a failed run shows them too.
    if (regs) std::fputs(ruze::format_registers(result.regs).c_str(), stderr);
    if (stats)
        std::fprintf(stderr, "ruze-user: %llu instructions in %.3f s: %.1f MIPS\n",
                     (unsigned long long)result.instructions, result.seconds,
                     result.seconds > 0 ? result.instructions / result.seconds / 1e6 : 0.0);
    if (!exited) {
        std::fprintf(stderr, "ruze-user: %s: %s (pc 0x%08x)\n", path, result.error.c_str(), result.regs.pc);
        // 125 marks a run that stopped without the program exiting, and 2 a bad command line or
        // unreadable file. A program may return either number itself, so the message on stderr
        // settles which it was.
        return 125;
    }
    // On POSIX systems the parent normally sees just the low eight bits, so an exit code of 256
    // reads as 0.
    return result.exit_code;
}
