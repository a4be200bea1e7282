#include "host/run_control.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include "board/elf_image.h"
#include "board/loader.h"
#include "board/machine.h"
#include "host/console_watch.h"
#include "host/gdb_stub.h"
#include "host/serial_backend.h"

namespace ruze {

namespace {

constexpr uint64_t slice = 100'000;
constexpr uint32_t branch_to_self = 0x48000000;
constexpr uint32_t msr_ee = 0x8000, msr_pr = 0x4000;
// After the panic line, the kernel's last words (the reboot notice) may still come.
constexpr Picoseconds panic_grace = ps_per_second / 20;

double seconds(Picoseconds t) { return double(t) / double(ps_per_second); }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Where the image was loaded, so that addresses seen with translation off find their names.
uint32_t image_phys_start = 0, image_phys_end = 0;

std::string with_symbol(const ElfImage& image, uint32_t a) {
    std::string s = image.symbolise(a);
    if (s.empty() && a - image_phys_start < image_phys_end - image_phys_start)
        s = image.symbolise(a - image_phys_start + kernel_link_base);
    return s.empty() ? "" : " <" + s + ">";
}

void dump_state(Machine& m, const ElfImage& image, const char* why) {
    fflush(stdout);   // the guest's last words first
    CpuRegisters& r = m.cpu->regs();
    fprintf(stderr, "ruze: %s at %.6f s emulated, %llu instructions\n", why, seconds(m.timeline.now()),
            (unsigned long long)m.cpu->counters().instructions);
    fprintf(stderr, "  pc   %08x%s\n  lr   %08x%s\n  srr0 %08x%s\n", r.pc, with_symbol(image, r.pc).c_str(), r.lr,
            with_symbol(image, r.lr).c_str(), r.srr0, with_symbol(image, r.srr0).c_str());
    fprintf(stderr, "  msr  %08x  cr %08x  ctr %08x  xer %08x  srr1 %08x  dar %08x  dsisr %08x\n", r.msr, r.cr,
            r.ctr, r.xer, r.srr1, r.dar, r.dsisr);
    for (int i = 0; i < 32; i += 4)
        fprintf(stderr, "  r%-2d  %08x %08x %08x %08x\n", i, r.gpr[i], r.gpr[i + 1], r.gpr[i + 2], r.gpr[i + 3]);
    // A few frames of the stack's back chain, with the saved return addresses.
    uint32_t sp = r.gpr[1];
    for (int depth = 0; depth < 8 && sp; depth++) {
        uint8_t frame[8];
        if (!m.cpu->debug_read(sp, frame, 8)) break;
        uint32_t next = be32(frame), ret = be32(frame + 4);
        if (depth) fprintf(stderr, "  frame %08x return %08x%s\n", sp, ret, with_symbol(image, ret).c_str());
        if (next <= sp) break;
        sp = next;
    }
}

// "debug=mem" leaves the kernel's messages in a chip RAM area with a SAVE/KMSG header.
void dump_saved_messages(const Machine& m) {
    const std::vector<uint8_t>& chip = m.chip_ram;
    for (size_t off = chip.size() >= 0x20000 ? chip.size() - 0x20000 : 0;; off -= 0x1000) {
        if (off + 16 <= chip.size() && be32(&chip[off]) == 0x53415645 && be32(&chip[off + 4]) == 0x4b4d5347) {
            uint32_t used = be32(&chip[off + 12]);
            if (used > 0x1fff0 || off + 16 + used > chip.size()) return;
            fprintf(stderr, "---- kernel messages saved in chip RAM at 0x%zx ----\n", off);
            fwrite(&chip[off + 16], 1, used, stderr);
            fprintf(stderr, "\n---- end of saved messages ----\n");
            return;
        }
        if (off < 0x1000) return;
    }
}

// The guest has stopped for good: the supervisor spins on a branch to itself, either with
// interrupts off or after the kernel said it powers off or halts (its power-off routine
// spins with interrupts as they were; the timer then only visits).
bool spins_for_good(Cpu& cpu, const ConsoleWatch& watch) {
    CpuRegisters& r = cpu.regs();
    if (r.msr & msr_pr) return false;
    if ((r.msr & msr_ee) && !watch.saw_power_down() && !watch.saw_halt()) return false;
    uint8_t w[4];
    return cpu.debug_read(r.pc, w, 4) && be32(w) == branch_to_self;
}

std::string hex_word(uint32_t w) {
    char text[12];
    snprintf(text, sizeof text, "%08x", w);
    return text;
}

volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

struct Trace { const ElfImage* image; };
void trace_exception(void* ctx, uint32_t vector, uint32_t srr0, uint32_t srr1) {
    const ElfImage& image = *static_cast<Trace*>(ctx)->image;
    fflush(stdout);
    fprintf(stderr, "ruze: exception 0x%04x at %08x%s srr1 %08x\n", vector, srr0, with_symbol(image, srr0).c_str(), srr1);
}

// One instruction at a time, each shown before it runs.
StopReason run_traced(Machine& m, const ElfImage& image, uint64_t n) {
    fflush(stdout);
    for (uint64_t i = 0; i < n; i++) {
        CpuRegisters& r = m.cpu->regs();
        uint8_t w[4] = {};
        bool ok = m.cpu->debug_read(r.pc, w, 4);
        fprintf(stderr, "ruze: %08x  %s%s\n", r.pc, ok ? hex_word(be32(w)).c_str() : "????????",
                with_symbol(image, r.pc).c_str());
        StopReason why = m.cpu->step();
        if (why != StopReason::step && why != StopReason::none) return why;
        if (m.board_event() != Machine::BoardEvent::none) break;
    }
    return StopReason::none;
}

} // namespace

int run_machine(const RunOptions& o) {
    ElfImage image;
    std::string error = read_elf_image(o.kernel, image);
    if (!error.empty()) {
        fprintf(stderr, "ruze: kernel: %s\n", error.c_str());
        return exit_error;
    }
    LoaderInput input;
    input.command_line = o.append;
    input.extra_records = o.extra_records;
    input.no_records = o.no_records;
    if (o.has_initrd) {
        error = read_file(o.initrd, input.initrd);
        if (!error.empty()) {
            fprintf(stderr, "ruze: initrd: %s\n", error.c_str());
            return exit_error;
        }
        input.has_initrd = true;
    }
    std::unique_ptr<SerialBackend> serial = open_serial_backend(o.serial, error);
    if (!serial) {
        fprintf(stderr, "ruze: serial: %s\n", error.c_str());
        return exit_error;
    }
    FILE* led_log = nullptr;
    if (!o.led_log.empty() && !(led_log = fopen(o.led_log.c_str(), "w"))) {
        fprintf(stderr, "ruze: %s: %s\n", o.led_log.c_str(), strerror(errno));
        return exit_error;
    }

    Machine m(o.machine);
    ConsoleWatch watch;
    m.on_serial_out = [&](uint8_t b) { serial->write(b); watch.feed(b); };
    m.serial_in = [&]() { return serial->read(); };
    m.on_log = [&](Machine::LogKind kind, const std::string& text) {
        if (kind == Machine::LogKind::board) {
            if (o.trace_board) fflush(stdout), fprintf(stderr, "ruze: %.6f %s\n", seconds(m.timeline.now()), text.c_str());
        } else if (led_log) {
            fprintf(led_log, "%.6f %s\n", seconds(m.timeline.now()), text.c_str());
        }
    };
    LoadResult loaded;
    error = load_kernel(m, image, input, loaded);
    if (!error.empty()) {
        fprintf(stderr, "ruze: %s\n", error.c_str());
        return exit_error;
    }
    for (const RunOptions::Injection& inj : o.injections) {
        Picoseconds at = Picoseconds(inj.at_seconds * double(ps_per_second));
        m.timeline.schedule(at, [&m, f = inj.fault] {
            using F = RunOptions::Fault;
            switch (f) {
            case F::nmi: m.accelerator.set_nmi(true); break;
            case F::spurious_int: m.accelerator.spurious_pulse(); break;
            case F::machine_check: m.cpu->inject(Injection::machine_check); break;
            case F::smi: m.cpu->inject(Injection::system_management); break;
            case F::thermal: m.cpu->inject(Injection::thermal); break;
            case F::reset: m.cpu->inject(Injection::reset); break;
            }
        });
    }
    image_phys_start = loaded.image_start;
    image_phys_end = loaded.image_end;
    Trace trace{&image};
    if (o.trace_exceptions) {
        m.cpu->exception_trace = trace_exception;
        m.cpu->exception_trace_ctx = &trace;
    }
    std::unique_ptr<GdbStub> gdb;
    if (o.gdb_port) {
        gdb = GdbStub::listen(*o.gdb_port, error);
        if (!gdb) {
            fprintf(stderr, "ruze: gdb: %s\n", error.c_str());
            return exit_error;
        }
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    auto finish = [&](int status) {
        serial->flush();
        if (led_log) fclose(led_log);
        dump_saved_messages(m);
        if (gdb) gdb->report_exit(status);
        return status;
    };
    auto stopped = [&](GdbStub::Action a) -> bool {
        // The debugger decided: false when the run should end.
        if (a == GdbStub::Action::kill) {
            gdb.reset();
            return false;
        }
        if (a == GdbStub::Action::detach) gdb.reset();
        else if (a == GdbStub::Action::step) {
            m.cpu->step();
            return true;
        }
        return true;
    };

    bool stepping = false;
    if (gdb && o.wait_for_debugger) {
        GdbStub::Action a = gdb->serve(*m.cpu, 5);
        if (!stopped(a)) return finish(exit_power_off);
        stepping = a == GdbStub::Action::step;
    }
    auto wall_start = std::chrono::steady_clock::now();
    Picoseconds panic_deadline = 0;
    for (;;) {
        StopReason why = StopReason::none;
        if (stepping) {
            // step() ran in stopped(); report it
            why = StopReason::step;
            stepping = false;
        } else {
            uint64_t n = slice;
            if (o.icount_limit) {
                uint64_t done = m.cpu->counters().instructions;
                n = done >= o.icount_limit ? 1 : std::min(n, o.icount_limit - done);
            }
            if (o.trace_instructions) why = run_traced(m, image, n);
            else why = m.cpu->run(n);
        }
        if (m.board_event() == Machine::BoardEvent::restart)
            return finish(watch.saw_panic() ? exit_panic : watch.saw_halt() ? exit_halt : exit_restart);
        if (m.board_event() == Machine::BoardEvent::power_off) return finish(exit_power_off);
        if (why == StopReason::checkstop || why == StopReason::fatal) {
            dump_state(m, image, why == StopReason::checkstop ? "processor checkstop" : "processor stopped on a fatal error");
            return finish(exit_error);
        }
        if (gdb && (why == StopReason::breakpoint || why == StopReason::step || gdb->interrupt_requested())) {
            GdbStub::Action a = gdb->serve(*m.cpu, why == StopReason::breakpoint || why == StopReason::step ? 5 : 2);
            if (!stopped(a)) return finish(exit_power_off);
            stepping = a == GdbStub::Action::step;
            continue;
        }
        if (watch.saw_panic()) {
            if (!panic_deadline) panic_deadline = m.timeline.now() + panic_grace;
            if (m.timeline.now() >= panic_deadline) return finish(exit_panic);
        }
        if (spins_for_good(*m.cpu, watch)) {
            uint32_t pc = m.cpu->regs().pc;
            fflush(stdout);
            fprintf(stderr, "ruze: processor spins at %08x%s: stopped\n", pc, with_symbol(image, pc).c_str());
            if (watch.saw_panic()) return finish(exit_panic);
            if (watch.saw_halt()) return finish(exit_halt);
            return finish(exit_power_off);
        }
        if (o.icount_limit && m.cpu->counters().instructions >= o.icount_limit) {
            dump_state(m, image, "instruction limit reached");
            return finish(exit_timeout);
        }
        if (o.virtual_timeout > 0 && seconds(m.timeline.now()) >= o.virtual_timeout) {
            dump_state(m, image, "emulated-time limit reached");
            return finish(exit_timeout);
        }
        if (o.wall_timeout > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() >= o.wall_timeout) {
            dump_state(m, image, "host-time limit reached");
            return finish(exit_timeout);
        }
        if (interrupted) {
            dump_state(m, image, "interrupted");
            return finish(exit_error);
        }
    }
}

} // namespace ruze
