/*
 * Builds the guest machine from the options, runs it to an end and returns an exit status that
 * tells how it ended. Setup goes from host ends (files, serial backend, scripts) to the machine,
 * then the callbacks, then the kernel load; a setup step that fails returns at once. The guest's
 * serial output fans out to the backend, the console watch, the display capture and the scripts,
 * and what the watch saw later decides between panic, halt, restart and power-off. The main loop
 * runs the processor a slice at a time and looks at the reasons to stop between slices, in a fixed
 * order of priority. From there each exit goes through the closure `finish`, which flushes,
 * reports and writes the output files.
 */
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
#include "host/display_capture.h"
#include "zorro/video_board.h"
#include "host/diagnostics.h"
#include "host/gdb_stub.h"
#include "host/net_port.h"
#include "host/pacing.h"
#include <unistd.h>
#include "host/key_script.h"
#include "host/board_ports.h"
#include "backend/serial_backend.h"
#include "host/serial_lines.h"

namespace ruze {

namespace {

// The most instructions run between two looks at the host side. Scripts, debugger requests,
// signals and time limits are noticed at the end of a slice, so a larger value makes them coarser
// and a smaller one costs speed.
constexpr uint64_t slice = 100'000;
// The PowerPC unconditional branch with a displacement of zero, compared as a whole word: a branch
// that also sets the link register does not match.
constexpr uint32_t branch_to_self = 0x48000000;
constexpr uint32_t msr_ee = 0x8000, msr_pr = 0x4000;
// After the panic line, the kernel's last words (the reboot notice) may still come.
constexpr Picoseconds panic_grace = ps_per_second / 20;

double seconds(Picoseconds t) { return double(t) / double(ps_per_second); }

// The first byte is widened before the shift because a value of 0x80 or more, promoted to int,
// would not fit after a shift by 24. Bytes 48 00 00 00 give 0x48000000, the word `spins_for_good`
// looks for.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The guest has stopped for good: the supervisor spins on a branch to itself, either with
// interrupts off or after the kernel said it powers off or halts (its power-off routine
// spins with interrupts as they were; the timer then only visits).
bool spins_for_good(Cpu& cpu, const ConsoleWatch& watch) {
    CpuRegisters& r = cpu.regs();
    // In user mode such a loop is merely a program that hangs; the kernel can still interrupt it.
    if (r.msr & msr_pr) return false;
    // With interrupts on, a handler may lead the processor out of the loop, so the loop counts as
    // final only after a power-down or halt text.
    if ((r.msr & msr_ee) && !watch.saw_power_down() && !watch.saw_halt()) return false;
    uint8_t w[4];
    // If the word at the pc cannot be read, the answer is "not spinning" and the run goes on.
    return cpu.debug_read(r.pc, w, 4) && be32(w) == branch_to_self;
}

// A key script with where its text comes from: a file read at once, or a stream polled.
struct ScriptInput {
    std::string what;
    KeyScript script;
    // Null for a file script, whose text is complete from the start. The run loop tests this
    // before it polls.
    std::unique_ptr<SerialBackend> stream;
};

// Returns null with `error` set on failure. A file is read whole, up to 16 MB, and needs no stream
// afterwards; stdio and tcp give a stream whose text arrives during the run.
std::unique_ptr<ScriptInput> open_script(const std::string& what, const std::string& backend, std::string& error) {
    auto in = std::make_unique<ScriptInput>();
    in->what = what;
    if (backend.compare(0, 5, "file:") == 0) {
        std::vector<uint8_t> text;
        error = read_file(backend.substr(5), text, 16 << 20);
        if (!error.empty()) return nullptr;
        in->script.append(std::string(text.begin(), text.end()));
        return in;
    }
    // Checked before `open_serial_backend`, so that a kind of backend fit for the console but not
    // for scripts, such as pty, is refused here with the list that applies to scripts.
    if (backend != "stdio" && backend.compare(0, 4, "tcp:") != 0) {
        error = "unknown backend '" + backend + "' (stdio, tcp:PORT, file:SCRIPT)";
        return nullptr;
    }
    in->stream = open_serial_backend(backend, error);
    if (!in->stream) return nullptr;
    return in;
}

// Serial backends whose far end keeps real timers: a pty, a TCP peer, or a person at the
// terminal the console is on (`sleep 10` must take ten seconds for them).
bool timed_peer(const std::string& backend) {
    // Standard input counts when it is a terminal; with a pipe or a file there is nobody waiting
    // in real time, and the run can stay unpaced.
    return backend == "pty" || backend.rfind("tcp:", 0) == 0 || (backend == "stdio" && isatty(0));
}

// Finds the word where it stands alone between spaces or the ends of the line, trying each later
// hit when one is part of a longer word. In "ide=doubler2 ide=doubler" the hit at 0 is followed by
// '2' and fails; the one at 13 ends the line and counts.
bool has_word(const std::string& line, const std::string& word) {
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        size_t end = at + word.size();
        if ((at == 0 || line[at - 1] == ' ') && (end == line.size() || line[end] == ' ')) return true;
    }
    return false;
}

// The handler does no more than set this flag, since little else is allowed inside a signal
// handler. The run loop reads it after a slice and then stops in the normal way, with a state
// dump.
volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

} // namespace

int run_machine(const RunOptions& o) {
    ElfImage image;
    // Nothing larger than the board's RAM is read: it could not be loaded anyway.
    std::string error = read_elf_image(o.kernel, image, o.machine.ram_size);
    if (!error.empty()) {
        fprintf(stderr, "ruze: kernel: %s\n", error.c_str());
        return exit_error;
    }
    // The kernel looks for the doubler's channel only when told to: without the word a -cdrom
    // or -hdc seems to do nothing.
    if (o.machine.ide_doubler && !has_word(o.append, "ide=doubler"))
        fprintf(stderr, "ruze: hint: the IDE doubler's drives (hdc, hdd) need ide=doubler on the kernel "
                        "command line (-append)\n");
    LoaderInput input;
    input.command_line = o.append;
    input.extra_records = o.extra_records;
    input.no_records = o.no_records;
    if (o.has_initrd) {
        error = read_file(o.initrd, input.initrd, o.machine.ram_size);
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
    // Opened before the run so that a bad path ends it early. A null `led_log` later means that no
    // log was asked for.
    if (!o.led_log.empty() && !(led_log = fopen(o.led_log.c_str(), "w"))) {
        fprintf(stderr, "ruze: %s: %s\n", o.led_log.c_str(), strerror(errno));
        return exit_error;
    }
    // The WAV is written at the end; a place it cannot go is said before the run, not after.
    if (!o.audio_wav.empty()) {
        // Opening for write also creates or empties the file; the samples themselves are written
        // in `finish`.
        FILE* wav = fopen(o.audio_wav.c_str(), "wb");
        if (!wav) {
            fprintf(stderr, "ruze: %s: %s\n", o.audio_wav.c_str(), strerror(errno));
            if (led_log) fclose(led_log);
            return exit_error;
        }
        fclose(wav);
    }

    std::vector<std::unique_ptr<ScriptInput>> scripts;
    // The keyboard comes first, so its script is also pumped before the mouse's in each pass of
    // the loop.
    for (auto [what, backend] : {std::pair{"keyboard", o.keyboard}, std::pair{"mouse", o.mouse}}) {
        if (backend.empty()) continue;
        auto in = open_script(what, backend, error);
        if (!in) {
            fprintf(stderr, "ruze: %s: %s\n", what, error.c_str());
            return exit_usage;
        }
        scripts.push_back(std::move(in));
    }

    Machine m(o.machine);
    // Asked for generated code, the run must not quietly become an interpreted one (by
    // default it may: the interpreter gives the same run).
    if (o.jit_asked && !m.cpu->jit_running()) {
        fprintf(stderr, "ruze: -jit on: no executable memory for generated code\n");
        return exit_error;
    }
    // Recording needs the machine, so the backend opened earlier is handed over now and replaced
    // by the one returned. The callbacks below use the variable `serial` by reference and so work
    // with the replacement.
    if (!o.serial_record.empty() && !(serial = record_port(m, std::move(serial), o.serial_record, error))) {
        fprintf(stderr, "ruze: -serial-record: %s\n", error.c_str());
        return exit_error;
    }
    error = m.attach_drives();
    if (!error.empty()) {
        fprintf(stderr, "ruze: disk: %s\n", error.c_str());
        return exit_error;
    }
    error = attach_board_ports(m, o.port_backends, o.port_events);
    if (!error.empty()) {
        fprintf(stderr, "ruze: port %s\n", error.c_str());
        return exit_error;
    }
    std::vector<std::unique_ptr<NetPort>> net_ports;
    for (const RunOptions::NetPort& p : o.net_ports) {
        NetChip* chip = nullptr;
        for (const Machine::EthernetChip& e : m.ethernet())
            if (e.board == p.board) chip = e.chip;
        // Without a matching chip the port is not opened and `error` may hold nothing useful; the
        // message below therefore chooses its text by `chip`.
        auto port = chip ? NetPort::open(p, *chip, m.timeline, error) : nullptr;
        if (!port) {
            fprintf(stderr, "ruze: -net %s: %s\n", p.kind.c_str(), chip ? error.c_str() : "no such board");
            return exit_error;
        }
        net_ports.push_back(std::move(port));
    }
    Pacer pacer(m.timeline, *m.cpu);
    bool paced = o.pace == RunOptions::Pace::on;
    // Automatic pacing turns on as soon as one end of the machine has a peer with real timers: the
    // console, a board port or a network port with a host descriptor. Otherwise virtual time runs
    // as fast as the host allows.
    if (o.pace == RunOptions::Pace::automatic) {
        paced = timed_peer(o.serial);
        for (const BoardPortBackend& b : o.port_backends) paced |= timed_peer(b.backend);
        for (const auto& port : net_ports) paced |= port->descriptor() >= 0;
    }
    // The raw pointer stays valid: the ports are owned through unique_ptr, the vector no longer
    // changes, and `pacer` is declared after it and so destroyed first.
    for (const auto& port : net_ports)
        if (port->descriptor() >= 0) pacer.add_peer(port->descriptor(), [p = port.get()] { p->drain(); });
    ConsoleWatch watch;
    watch.watch_heartbeat(o.heartbeat_text);
    std::unique_ptr<DisplayCapture> capture;
    ChipDisplay* display = m.custom().display();
    if (!o.display_path.empty()) {
        if (!display) {
            fprintf(stderr, "ruze: -display: this machine has no chip-set screen\n");
            return exit_usage;
        }
        std::function<Picture()> board;
        // With no screen named, `board` stays empty and the capture is built without a graphics
        // board as its source. A named screen that matches nothing is an error.
        if (!o.display_screen.empty()) {
            for (VideoBoard* v : m.video_boards())
                if (v->screen_name() == o.display_screen) board = [v] { return v->picture(); };
            if (!board) {
                fprintf(stderr, "ruze: -display: no graphics board %s on this machine\n", o.display_screen.c_str());
                return exit_usage;
            }
        }
        capture = std::make_unique<DisplayCapture>(o.display_path, o.display_trigger, std::move(board));
        m.custom().on_frame = [&] { capture->frame(*display); };
    }
    if (o.trace_display && display)
        display->trace = [&](const std::string& text) {
            fflush(stdout);
            fprintf(stderr, "ruze: %.6f %s\n", seconds(m.timeline.now()), text.c_str());
        };
    // Device writes bring the count up to date, so this is the exact point of the output.
    uint64_t last_output_at = 0;
    // Each byte the guest sends passes through here. `last_output_at` is overwritten each time, so
    // at the end it holds the instruction count of the final byte, which the statistics print.
    m.on_serial_out = [&](uint8_t b) {
        serial->write(b);
        watch.feed(b);
        if (capture) capture->feed(b);
        for (auto& s : scripts) s->script.feed_output(b);
        last_output_at = m.cpu->counters().instructions;
    };
    std::unique_ptr<SerialLines> lines;
    if (!o.serial_lines.empty()) {
        int fd = serial_lines_descriptor(o.serial_lines, error);
        if (fd < 0) {
            fprintf(stderr, "ruze: %s\n", error.c_str());
            return exit_usage;
        }
        lines = std::make_unique<SerialLines>(fd, m);
        m.on_serial_lines = [&](uint8_t port_a) { lines->report_outputs(port_a); };
        m.serial().on_transmit_break = [&](bool on) { lines->report_break(on); };
    }
    // The control lines are polled before the data whenever the machine asks for input, so a line
    // change is taken in ahead of the byte read with it.
    m.serial_in = [&]() {
        if (lines) lines->poll();
        return serial->read();
    };
    if (!o.audio_wav.empty()) m.audio().record_wav();
    // Board messages go to stderr when traced and are otherwise dropped; other kinds go to the LED
    // log if one is open. Both carry virtual time, not host time.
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
        // The event is placed in virtual time, so in an unpaced run it strikes at the same point
        // each time. The fault is copied into the closure because it fires long after this loop
        // has moved on.
        m.timeline.schedule(at, [&m, f = inj.fault] {
            using F = RunOptions::Fault;
            switch (f) {
            case F::nmi: m.accelerator().set_nmi(true); break;
            case F::spurious_int: m.accelerator().spurious_pulse(); break;
            case F::machine_check: m.cpu->inject(Injection::machine_check); break;
            case F::smi: m.cpu->inject(Injection::system_management); break;
            case F::thermal: m.cpu->inject(Injection::thermal); break;
            case F::reset: m.cpu->inject(Injection::reset); break;
            }
        });
    }
    for (const RunOptions::FloppyEvent& e : o.floppy_events) {
        Picoseconds at = Picoseconds(e.at_seconds * double(ps_per_second));
        m.timeline.schedule(at, [&m, e] {
            if (e.unplug) return m.unplug_floppy(e.drive);
            // The eject comes before an insert too, so a new disk goes into an emptied drive; if
            // the insert then fails, the old disk does not come back.
            m.eject_floppy(e.drive);
            if (e.eject) return;
            // A disk that does not fit leaves the drive empty; the run goes on.
            if (std::string why = m.insert_floppy(e.drive, e.medium); !why.empty())
                fprintf(stderr, "ruze: floppy %u: %s\n", e.drive, why.c_str());
        });
    }
    Diagnostics diag(image, loaded.image_start, loaded.image_end);
    if (o.trace_exceptions) diag.trace_exceptions(*m.cpu);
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
    // A write to a peer that has gone must come back as an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The emulator's own messages come after the guest's output and on a line of their own.
    uint64_t line_broken_at = ~0ull;
    // Call this before printing to stderr. If the guest has written 3 bytes without a newline, the
    // first call breaks the line and remembers 3; a second call finds 3 again and adds no empty
    // line. More guest output changes the count and allows a new break.
    auto begin_message = [&] {
        fflush(stdout);
        if (watch.mid_line() && watch.bytes() != line_broken_at) {
            fputc('\n', stderr);
            line_broken_at = watch.bytes();
        }
    };
    // Set here because `finish` reads it and may be called from the debugger's first stop; it is
    // set again just before the loop, so that waiting for the debugger does not count as run time.
    auto wall_start = std::chrono::steady_clock::now();
    // The order matters: guest output is flushed before messages are printed, and the debugger is
    // told last because a WAV that cannot be written still changes the status to `exit_error`.
    // Callers must return its result at once, as the LED log is closed here.
    auto finish = [&](int status) {
        serial->flush();
        if (capture) capture->finish(*display);
        if (status == exit_panic) {
            begin_message();
            fprintf(stderr, "ruze: guest panic: %s\n", watch.panic_line().c_str());
        }
        if (o.stats) {
            double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            uint64_t n = m.cpu->counters().instructions;
            begin_message();
            fprintf(stderr, "ruze: %llu instructions, %.6f s emulated, %.3f s host, %.1f MIPS, last console output at instruction %llu\n",
                    (unsigned long long)n, seconds(m.timeline.now()), wall, wall > 0 ? double(n) / wall / 1e6 : 0.0,
                    (unsigned long long)last_output_at);
            if (m.a4000t_scsi())
                fprintf(stderr, "ruze: %s: %llu SCRIPTS instructions\n", m.a4000t_scsi()->name().c_str(),
                        (unsigned long long)m.a4000t_scsi()->chip().instructions());
            for (Ncr710Board* b : m.scripts_boards())
                fprintf(stderr, "ruze: %s: %llu SCRIPTS instructions\n", b->name().c_str(),
                        (unsigned long long)b->chip().instructions());
            for (VideoBoard* v : m.video_boards())
                fprintf(stderr, "ruze: %s: %llu status polls\n", v->screen_name().c_str(),
                        (unsigned long long)v->status_polls);
            fprintf(stderr, "ruze: time %s\n", paced ? "paced to the host clock" : "not paced (exact and replayable)");
        }
        if (led_log) fclose(led_log);
        if (!o.audio_wav.empty() && m.audio().write_wav(o.audio_wav) < 0) {
            fprintf(stderr, "ruze: %s: %s\n", o.audio_wav.c_str(), strerror(errno));
            status = exit_error;
        }
        dump_saved_messages(m);
        if (gdb) gdb->report_exit(status);
        return status;
    };
    // Carries out the debugger's answer. Kill and detach both drop the stub, so the later tests of
    // `gdb` fail, but only kill ends the run. A step executes its one instruction right here; the
    // caller must then set `stepping`, so that the loop reports the stop instead of running a
    // slice.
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
    uint64_t key_at_hits = 0;
    if (o.key_at) m.cpu->add_breakpoint(o.key_at->address);
    if (gdb && o.wait_for_debugger) {
        GdbStub::Action a = gdb->serve(*m.cpu, 5);
        if (!stopped(a)) return finish(exit_power_off);
        stepping = a == GdbStub::Action::step;
    }
    wall_start = std::chrono::steady_clock::now();
    if (paced) pacer.start();
    Picoseconds panic_deadline = 0;
    uint64_t heartbeats_seen = 0;
    Picoseconds last_heartbeat = m.timeline.now();
    // Zero switches the heartbeat guard off.
    const Picoseconds heartbeat_limit = Picoseconds(o.heartbeat_seconds * double(ps_per_second));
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
                // Shortens the last slice to what is left: with a limit of 250,000 the slices are
                // 100,000, 100,000 and 50,000. A `continue` below can skip the limit check, so the
                // count may already be at the limit here; then 1 is used, as the unsigned
                // difference would be 0 or wrap round.
                n = done >= o.icount_limit ? 1 : std::min(n, o.icount_limit - done);
            }
            if (o.trace_instructions) why = diag.run_traced(m, n);
            else why = m.cpu->run(n);
            if (paced) pacer.keep_pace();
        }
        for (auto& s : scripts) {
            if (s->stream)
                for (int c; (c = s->stream->read()) >= 0;) s->script.append(std::string(1, char(c)));
            std::string bad = s->script.pump(m);
            if (!bad.empty()) {
                begin_message();
                fprintf(stderr, "ruze: %s script: %s\n", s->what.c_str(), bad.c_str());
                return finish(exit_usage);
            }
        }
        // A kernel may reboot after a panic or a halt. What it said on the console counts for more
        // than the reset, so a panic is still reported as a panic.
        if (m.board_event() == Machine::BoardEvent::restart)
            return finish(watch.saw_panic() ? exit_panic : watch.saw_halt() ? exit_halt : exit_restart);
        if (m.board_event() == Machine::BoardEvent::power_off) return finish(exit_power_off);
        if (why == StopReason::stuck) {
            begin_message();
            diag.dump_state(m, "guest stuck in an exception loop");
            return finish(exit_stuck);
        }
        if (why == StopReason::checkstop || why == StopReason::fatal) {
            begin_message();
            diag.dump_state(m, why == StopReason::checkstop ? "processor checkstop" : "processor stopped on a fatal error");
            return finish(exit_error);
        }
        // These stops are counted here and do not reach the debugger, since its test comes later
        // and this branch ends in `continue`.
        if (why == StopReason::breakpoint && o.key_at && m.cpu->regs().pc == o.key_at->address) {
            // With `hit` 3, two stops pass, and at the third the breakpoint is removed and the key
            // sent. Removal lets the code run at full speed from then on.
            if (++key_at_hits == o.key_at->hit) {
                m.cpu->remove_breakpoint(o.key_at->address);
                if (m.keyboard()) m.keyboard()->send_now(o.key_at->code);
            }
            continue;
        }
        if (gdb && (why == StopReason::breakpoint || why == StopReason::step || gdb->interrupt_requested())) {
            GdbStub::Action a = gdb->serve(*m.cpu, why == StopReason::breakpoint || why == StopReason::step ? 5 : 2);
            if (!stopped(a)) return finish(exit_power_off);
            stepping = a == GdbStub::Action::step;
            continue;
        }
        // The deadline is set once, on the first pass that sees the panic: seen at 2.000 s of
        // virtual time, the run ends at 2.050 s or soon after. A restart or a final spin within
        // that time ends it earlier, also as a panic.
        if (watch.saw_panic()) {
            if (!panic_deadline) panic_deadline = m.timeline.now() + panic_grace;
            if (m.timeline.now() >= panic_deadline) return finish(exit_panic);
        }
        if (spins_for_good(*m.cpu, watch)) {
            uint32_t pc = m.cpu->regs().pc;
            begin_message();
            // Panic is tested first, then halt, so that a guest which printed more than one of
            // these texts gets the more serious status.
            if (watch.saw_panic() || watch.saw_halt() || watch.saw_power_down()) {
                fprintf(stderr, "ruze: processor spins at %08x%s: stopped\n", pc, diag.symbol(pc).c_str());
                if (watch.saw_panic()) return finish(exit_panic);
                if (watch.saw_halt()) return finish(exit_halt);
                return finish(exit_power_off);
            }
            // Nothing can wake it and it said nothing: not a power-off, the guest is lost.
            diag.dump_state(m, "processor spins with interrupts off, without panic or power-off");
            return finish(exit_spin);
        }
        if (o.icount_limit && m.cpu->counters().instructions >= o.icount_limit) {
            begin_message();
            diag.dump_state(m, "instruction limit reached");
            return finish(exit_timeout);
        }
        if (o.virtual_timeout > 0 && seconds(m.timeline.now()) >= o.virtual_timeout) {
            begin_message();
            diag.dump_state(m, "emulated-time limit reached");
            return finish(exit_timeout);
        }
        // Progress is a change in the count of heartbeats, dated at the end of the slice that
        // brought it. As the clock starts at the beginning of the run, a guest that never prints
        // the text is caught too.
        if (heartbeat_limit) {
            if (watch.heartbeats() != heartbeats_seen) {
                heartbeats_seen = watch.heartbeats();
                last_heartbeat = m.timeline.now();
            } else if (m.timeline.now() - last_heartbeat >= heartbeat_limit) {
                begin_message();
                fprintf(stderr, "ruze: no console line with '%s' for %g s of emulated time (last at %.6f s)\n",
                        o.heartbeat_text.c_str(), o.heartbeat_seconds, seconds(last_heartbeat));
                diag.dump_state(m, "heartbeat stalled");
                return finish(exit_stalled);
            }
        }
        // This limit follows the host clock, so where the guest stops differs from run to run,
        // unlike the two limits above.
        if (o.wall_timeout > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() >= o.wall_timeout) {
            begin_message();
            diag.dump_state(m, "host-time limit reached");
            return finish(exit_timeout);
        }
        if (interrupted) {
            begin_message();
            diag.dump_state(m, "interrupted");
            return finish(exit_error);
        }
    }
}

} // namespace ruze
