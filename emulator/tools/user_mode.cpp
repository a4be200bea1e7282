/*
 * Runs a 32-bit big-endian PowerPC ELF program directly on the emulated CPU, with flat RAM and no
 * devices behind it. run_user_program copies the segments into that RAM, installs two hooks, sets
 * up the registers and lets the CPU run. The hooks are the program's way out: system calls append
 * output and record the exit code in the shared UserResult, exceptions record an error, and both
 * end the run through request_stop. Loading must succeed before a Cpu is built.
 */
#include "tools/user_mode.h"
#include <sys/mman.h>
#include <unistd.h>
#include <ctime>
#include <cstdio>
#include <cstring>

namespace ruze {

namespace {

constexpr uint32_t ram_size = uint32_t(user_ram_bytes);   // populated on first touch
constexpr uint32_t stack_top = 0x1ff00000;

class FlatBus : public Bus {
public:
    FlatBus() {
        void* p = mmap(nullptr, ram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // MAP_FAILED is not a null pointer, so it is turned into one here; the destructor and
        // run_user_program then need only a null test.
        ram = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~FlatBus() override {
        if (ram) munmap(ram, ram_size);
    }
    // On success avail is the byte count from pa to the end of RAM: pa = ram_size - 4 gives 4.
    // Outside RAM avail stays untouched.
    uint8_t* ram_pointer(uint32_t pa, uint32_t& avail) override {
        if (pa >= ram_size) return nullptr;
        avail = ram_size - pa;
        return ram + pa;
    }
    bool read(uint32_t, unsigned, uint64_t&) override { return false; }
    bool write(uint32_t, unsigned, uint64_t) override { return false; }
    uint8_t* ram = nullptr;
};

// The top byte is widened first because a byte of 0x80 or more shifted by 24 would overflow int.
// Bytes 10 00 01 00 give 0x10000100.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

bool load_elf(const std::vector<uint8_t>& f, FlatBus& bus, uint32_t& entry, std::string& error) {
    // 52 bytes is the whole ELF32 header, so the fixed offsets read below stay inside the file.
    if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0 || f[4] != 1 || f[5] != 2) {
        error = "not a 32-bit big-endian ELF file";
        return false;
    }
    if (be16(&f[18]) != 20) {
        error = "not a PowerPC ELF file";
        return false;
    }
    entry = be32(&f[24]);
    uint32_t phoff = be32(&f[28]), phentsize = be16(&f[42]), phnum = be16(&f[44]);
    if (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > f.size()) {
        error = "program headers out of the file";
        return false;
    }
    for (unsigned n = 0; n < phnum; ++n) {
        const uint8_t* ph = &f[phoff + n * phentsize];
        if (be32(ph) != 1) continue;   // PT_LOAD
        uint32_t off = be32(ph + 4), va = be32(ph + 8), filesz = be32(ph + 16), memsz = be32(ph + 20);
        // The sums are 64-bit so they cannot wrap: va 0xfffff000 with memsz 0x2000 is refused, not
        // seen as 0x1000. Segments must end by 0x1fe00000, which keeps 1 MB below stack_top for
        // the stack. filesz <= memsz keeps the memset length below from going negative.
        if (filesz > memsz || uint64_t(off) + filesz > f.size() || uint64_t(va) + memsz > stack_top - 0x100000) {
            error = "a loadable segment does not fit";
            return false;
        }
        std::memcpy(bus.ram + va, &f[off], filesz);
        std::memset(bus.ram + va + filesz, 0, memsz - filesz);
    }
    return true;
}

struct Harness {
    const UserOptions& options;
    UserResult& result;
};

// The call number arrives in r0 and arguments from r3 up; the result returns in r3. A failure puts
// a positive error number there and sets the SO bit cleared at the start.
bool on_syscall(void* ctx, Cpu& cpu) {
    auto& h = *static_cast<Harness*>(ctx);
    CpuRegisters& r = cpu.regs();
    r.cr &= ~0x10000000u;   // CR0 SO: no error
    switch (r.gpr[0]) {
    case 1:
        h.result.exited = true;
        h.result.exit_code = int(r.gpr[3]);
        cpu.request_stop(StopReason::halted_by_board);
        return true;
    case 4: {
        uint32_t fd = r.gpr[3], len = r.gpr[5];
        std::string buf(len, '\0');
        // The descriptor is tested first, so a bad one gives 9 even if the buffer address is bad
        // too.
        if ((fd != 1 && fd != 2) || !cpu.debug_read(r.gpr[4], buf.data(), len)) {
            r.gpr[3] = fd != 1 && fd != 2 ? 9 : 14;   // EBADF, EFAULT
            r.cr |= 0x10000000u;
            return true;
        }
        // Only descriptor 1 is captured; text for descriptor 2 shows up only with pass_output.
        if (fd == 1) h.result.output += buf;
        if (h.options.pass_output) {
            ssize_t w = ::write(int(fd), buf.data(), len);
            (void)w;
        }
        r.gpr[3] = len;
        return true;
    }
    default:
        r.gpr[3] = 38;   // ENOSYS
        r.cr |= 0x10000000u;
        return true;
    }
}

void on_exception(void* ctx, uint32_t vector, uint32_t srr0, uint32_t srr1) {
    // The context is a pair because this hook, unlike on_syscall, is not handed the Cpu it has to
    // stop.
    auto& h = *static_cast<std::pair<Harness*, Cpu*>*>(ctx);
    char msg[128];
    std::snprintf(msg, sizeof msg, "exception 0x%x at 0x%08x (SRR1 0x%08x)", vector, srr0, srr1);
    h.first->result.error = msg;
    h.second->request_stop(StopReason::fatal);
}

} // namespace

// Expects a fresh result, since output is appended and exited is never cleared here. True means
// the program made the exit call, whatever its exit code.
bool run_user_program(const std::vector<uint8_t>& elf, const UserOptions& options, UserResult& result) {
    // Declared before cpu, so it is destroyed after it.
    FlatBus bus;
    if (!bus.ram) {
        result.error = "cannot reserve guest RAM";
        return false;
    }
    uint32_t entry = 0;
    if (!load_elf(elf, bus, entry, result.error)) return false;

    Timeline timeline;
    CpuConfig config;
    config.pvr = options.pvr;
    config.jit = options.jit;
    config.jit_compile_after = options.jit_compile_after;
    Cpu cpu(config, bus, timeline);
    // A run labelled as generated code must not quietly be an interpreted one.
    if (options.jit_required && !cpu.jit_running()) {
        result.error = "--jit on: no executable memory for generated code";
        return false;
    }
    Harness h{options, result};
    std::pair<Harness*, Cpu*> trace_ctx{&h, &cpu};
    cpu.syscall_hook = on_syscall;
    cpu.syscall_hook_ctx = &h;
    cpu.exception_trace = on_exception;
    cpu.exception_trace_ctx = &trace_ctx;
    cpu.set_spr(1008, 0x0000c000);   // HID0 ICE DCE: caches on, so dcbz works
    uint32_t msr = 0x0000f000;       // EE PR FP ME, translation off
    if (options.translate) {
        // Two 256 MB blocks, one to one, user and supervisor, read/write.
        for (unsigned b = 0; b < 2; ++b) {
            uint32_t base = b << 28;
            // 528 and 536 start the instruction and data BATs, each an upper and lower pair: b = 1
            // writes 530, 531, 538 and 539 for base 0x10000000. Together the blocks cover
            // addresses up to 0x1fffffff, stack included.
            for (unsigned spr : {528u, 536u}) {
                cpu.set_spr(spr + 2 * b, base | 0x1fff);
                cpu.set_spr(spr + 2 * b + 1, base | 0x2);
            }
        }
        msr |= 0x30;
    }
    cpu.reset(entry, msr);
    cpu.regs().gpr[1] = stack_top - 64;

    // Processor time of this thread, so that other load on the host does not count.
    auto cpu_seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + ts.tv_nsec / 1e9;
    };
    double t0 = cpu_seconds();
    result.stop = cpu.run(options.max_instructions);
    result.seconds = cpu_seconds() - t0;
    result.instructions = cpu.counters().instructions;
    result.regs = cpu.regs();
    // An exception message already stored is kept; the general text only fills an empty error.
    if (!result.exited && result.error.empty())
        result.error = result.stop == StopReason::instruction_limit ? "instruction limit reached" : "stopped";
    return result.exited;
}

std::string format_registers(const CpuRegisters& r) {
    std::string s;
    char line[96];
    for (unsigned n = 0; n < 32; ++n) {
        std::snprintf(line, sizeof line, "r%-2u  %08x\n", n, r.gpr[n]);
        s += line;
    }
    std::snprintf(line, sizeof line, "pc   %08x\ncr   %08x\nxer  %08x\nlr   %08x\nctr  %08x\n", r.pc, r.cr, r.xer, r.lr,
                  r.ctr);
    s += line;
    for (unsigned n = 0; n < 32; ++n) {
        uint64_t b;
        // Copying the raw bits keeps NaN payloads and signed zeros visible; a double 1.0 prints as
        // 3ff0000000000000.
        std::memcpy(&b, &r.fpr[n], 8);
        std::snprintf(line, sizeof line, "f%-2u  %016llx\n", n, (unsigned long long)b);
        s += line;
    }
    std::snprintf(line, sizeof line, "fpscr %08x\n", r.fpscr);
    s += line;
    return s;
}

} // namespace ruze
