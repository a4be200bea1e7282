// Whole-machine runs of the guest test program (guest/smoke.S): the ruze program loads it,
// it prints through SERDAT, takes a CIA B timer interrupt through Paula and the level
// register, reads the clock, blinks the LED, echoes a byte, and ends in each of the ways
// the exit status tells apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include "board/loader.h"
#include "host/diagnostics.h"

using namespace ruze;

namespace {

std::string guest(int ending) { return std::string(GUEST_DIR) + "/smoke-" + std::to_string(ending) + ".elf"; }

// A file that cannot be opened gives an empty string, so a missing output fails in the caller's
// comparison.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The status is the exit code, or -1 when the command did not exit normally; the output holds
// stdout and stderr together.
struct RunResult { int status; std::string output; };

RunResult run_ruze(const std::string& args, const std::string& input = "") {
    // Unique per process and run: ctest runs the cases of this file side by side.
    static int runs = 0;
    std::string stem = ::testing::TempDir() + "ruze-" + std::to_string(getpid()) + "-" + std::to_string(runs++);
    std::string in = stem + "-in.txt", out = stem + "-out.txt";
    std::ofstream(in) << input;
    // The arguments go through the shell unquoted, so a caller whose value has spaces must quote
    // it, as the heartbeat test does. Standard input is always a file: once its bytes are used up
    // the emulator sees end of file.
    std::string cmd = std::string(RUZE_BINARY) + " " + args + " <" + in + " >" + out + " 2>&1";
    int rc = system(cmd.c_str());
    RunResult r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out)};
    unlink(in.c_str());
    unlink(out.c_str());
    return r;
}

// The fixed clock start is what makes the "clock 07:08:09" line of the prologue predictable; the
// two strings must change together.
const char* common = "-serial stdio -nographic -rtc-base 2024-05-06T07:08:09 -timeout 20";
// Stops after "echo " because the next character depends on the input: '-' when there is none,
// otherwise the byte that was sent.
const char* prologue = "hello from the guest\ntimer interrupt taken, level register 0f\nclock 07:08:09\necho ";

} // namespace

TEST(Guest, EndingsGiveTheirExitStatus) {
    // The tail is what the guest prints after its echo line, and extra holds options for that case
    // alone.
    struct Case { int ending; int status; const char* tail; const char* extra; };
    const Case cases[] = {
        {1, 0, "", ""},                                  // the emulator's power-off register
        {2, 0, "Power down.\n", ""},                     // the kernel's way: words, then a spin
        {3, 3, "System halted.\n", ""},
        {4, 4, "", ""},
        {5, 5, "Kernel panic: smoke test\n", ""},
        {6, 6, "", "-timeout-virtual 0.5"},              // runs away: the guard ends it
        {8, 9, "", ""},                                  // spins, interrupts off, silent: lost
    };
    for (const Case& c : cases) {
        RunResult r = run_ruze(std::string("-kernel ") + guest(c.ending) + " " + common + " " + c.extra);
        EXPECT_EQ(r.status, c.status) << "ending " << c.ending << "\n" << r.output;
        // The match is anchored at the start only, since the emulator's own messages may follow
        // the guest's text in the same output.
        std::string want = std::string(prologue) + "-\n" + c.tail;
        EXPECT_EQ(r.output.rfind(want, 0), 0u) << "ending " << c.ending << "\n" << r.output;
        if (c.status == 9)
            EXPECT_NE(r.output.find("processor spins with interrupts off, without panic or power-off"), std::string::npos)
                << r.output;
    }
}

TEST(Guest, HeartbeatWatcherStopsAGuestThatFallsSilent) {
    // Ending 6 prints its lines, then runs on without a word: a stuck guest.
    struct Case { int ending; const char* watch; int status; };
    // The watch value splits at its last colon: "clock 07:08:0.2" watches for "clock 07:08" with
    // 0.2 s allowed. The run is cut at 0.5 s of emulated time, so a 0.2 s watch fires first with
    // status 7, while "echo:5" can never fire and the limit gives 6.
    const Case cases[] = {
        {6, "echo:0.2", 7},                  // seen once, then silent
        {6, "clock 07:08:0.2", 7},           // a text with colons of its own
        {6, "never printed:0.2", 7},         // never seen at all
        {6, "echo:5", 6},                    // the run's own limit comes first
        {1, "echo:0.2", 0},                  // powers off in time
    };
    for (const Case& c : cases) {
        RunResult r = run_ruze(std::string("-kernel ") + guest(c.ending) + " " + common +
                               " -timeout-virtual 0.5 -watch-heartbeat '" + c.watch + "'");
        EXPECT_EQ(r.status, c.status) << c.watch << "\n" << r.output;
        bool stalled = r.output.find("heartbeat stalled") != std::string::npos;
        // Checked both ways, so the message must also be absent from the runs that end for another
        // reason.
        EXPECT_EQ(stalled, c.status == 7) << c.watch << "\n" << r.output;
        if (c.status == 7) {
            // Repeats the split at the last colon to get the text the message should quote. The
            // 0.2 s below is fixed because the cases that expect status 7 all use it.
            std::string text(c.watch, strrchr(c.watch, ':'));
            EXPECT_NE(r.output.find("no console line with '" + text + "' for 0.2 s of emulated time"),
                      std::string::npos) << r.output;
        }
    }
}

TEST(Guest, RunawayGuardDumpsTheProcessorWithSymbols) {
    // Ending 6 never stops by itself, so the instruction count is what ends this run, with the
    // same status as the time limit.
    RunResult r = run_ruze(std::string("-kernel ") + guest(6) + " " + common + " -icount-limit 3000000");
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.output.find("instruction limit reached"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("pc   08"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("<base+0x"), std::string::npos) << r.output;
}

TEST(Guest, TracesShowInstructionsAndExceptions) {
    // The limit of 60000 instructions cuts the run before the guest powers off, hence status 6
    // where ending 1 normally gives 0. It is still long enough for the timer interrupt to be
    // taken.
    RunResult r = run_ruze(std::string("-kernel ") + guest(1) + " " + common +
                           " -trace instructions,exceptions -icount-limit 60000");
    EXPECT_EQ(r.status, 6);
    // The first traced line pairs the load address with the word stored there and its symbol.
    EXPECT_NE(r.output.find("ruze: 08000000  48000005 <_start+0x0>\n"), std::string::npos) << r.output.substr(0, 400);
    EXPECT_NE(r.output.find("ruze: exception 0x0500 at 080"), std::string::npos);
    EXPECT_NE(r.output.find("ruze: fff00504  "), std::string::npos);   // the handler ran at the vector
}

TEST(Guest, SerialInputReachesTheGuest) {
    RunResult r = run_ruze(std::string("-kernel ") + guest(1) + " " + common, "Z");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("echo Z\n"), std::string::npos) << r.output;
}

TEST(Guest, SerialRecordHoldsBothDirections) {
    std::string path = ::testing::TempDir() + "ruze-serial-rec-" + std::to_string(getpid());
    RunResult r = run_ruze(std::string("-kernel ") + guest(1) + " " + common + " -serial-record " + path, "Z");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string rec = slurp(path);
    unlink(path.c_str());
    ASSERT_GE(rec.size(), 5u);
    EXPECT_EQ(rec.substr(0, 5), std::string("\x07\x66\x38\x81\xd9", 5));   // the battery clock's start
    std::string sent, received;
    unsigned runs = 0;
    // Walks the records after the five-byte start. Types 1 and 2 have a two-byte big-endian length
    // and then the data, so 01 00 05 is followed by 5 bytes and the next record lies 8 further on.
    // Types 5 and 6 take 5 and 2 bytes in all and are stepped over.
    for (size_t i = 5; i < rec.size();) {
        uint8_t kind = uint8_t(rec[i]);
        if (kind == 1 || kind == 2) {
            // The length bytes must lie inside the file before they are read, and the data they
            // announce is checked again below.
            ASSERT_LE(i + 3, rec.size());
            size_t n = size_t(uint8_t(rec[i + 1])) << 8 | uint8_t(rec[i + 2]);
            ASSERT_LE(i + 3 + n, rec.size());
            (kind == 1 ? sent : received) += rec.substr(i + 3, n);
            i += 3 + n;
            runs++;
        } else if (kind == 5) {
            i += 5;
        } else if (kind == 6) {
            i += 2;
        } else {
            // An unknown type has no known size, so the walk cannot go on past it.
            FAIL() << "record type " << int(kind) << " at " << i;
        }
    }
    EXPECT_EQ(received, "Z");
    // The console output may continue with the emulator's own messages, so only its first part is
    // compared with the sent bytes.
    EXPECT_EQ(sent, r.output.substr(0, sent.size()));
    EXPECT_NE(sent.find("echo Z\n"), std::string::npos) << sent;
    EXPECT_GE(runs, 3u);   // sent, received, sent again
    // A record file that cannot be created must end the run with status 1 and a message naming
    // both the option and the path.
    RunResult bad = run_ruze(std::string("-kernel ") + guest(1) + " " + common + " -serial-record /nonexistent/dir/rec");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("-serial-record: /nonexistent/dir/rec"), std::string::npos) << bad.output;
}

TEST(Guest, LedLogRecordsEachChangeWithItsTime) {
    std::string log = ::testing::TempDir() + "ruze-led-" + std::to_string(getpid()) + ".txt";
    RunResult r = run_ruze(std::string("-kernel ") + guest(1) + " " + common + " -led-log " + log);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string text = slurp(log);
    double t1 = 0, t2 = 0;
    char w1[16] = {}, w2[16] = {};
    // All four fields must be read, so a log with fewer than two changes fails here. The width of
    // 15 leaves room for the terminator in the 16-byte buffers.
    ASSERT_EQ(sscanf(text.c_str(), "%lf power LED %15s\n%lf power LED %15s", &t1, w1, &t2, w2), 4) << text;
    EXPECT_STREQ(w1, "dim");
    EXPECT_STREQ(w2, "bright");
    EXPECT_GT(t1, 0);
    // Equal times are accepted; only a step backwards is an error.
    EXPECT_GE(t2, t1);
}

TEST(Guest, BadInputGetsAClearErrorAndStatus) {
    struct Case { std::string args; int status; const char* message; };
    // Status 1 stands for a file that cannot be used and 2 for a faulty command line. The
    // emulator's own binary serves as a file that exists but is no guest kernel.
    const Case cases[] = {
        {"-kernel /nonexistent/kernel", 1, "No such file"},
        {"-kernel " + std::string(RUZE_BINARY), 1, "not a 32-bit big-endian ELF file"},
        {"-kernel " + guest(1) + " -initrd /nonexistent/initrd", 1, "initrd"},
        {"-kernel " + guest(1) + " -frobnicate", 2, "unknown option"},
        {"", 2, "no kernel given"},
    };
    for (const Case& c : cases) {
        RunResult r = run_ruze(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    }
}

TEST(Guest, TimingMeasurementsGiveTheKernelsNumbers) {
    // The kernel's bus-speed and decrementer calibrations, done by calib.S on each machine.
    struct Case { const char* args; bool halve; int bus_mhz; const char* freq; };
    // The expected frequency is a quarter of the bus clock: 60 MHz gives 15.0000 and 40 MHz gives
    // 10.0000. It is compared as text, cut to seven characters, so later decimals do not matter.
    const Case cases[] = {
        {"-machine a4000", false, 67, "16.6666"},
        {"-machine a1200", true, 67, "16.6666"},
        {"-machine a3000", false, 60, "15.0000"},
        {"-machine a4000t -ntsc", false, 67, "16.6666"},
        {"-machine a4000 -bus-mhz 40", false, 0, "10.0000"},   // outside every window
    };
    for (const Case& c : cases) {
        RunResult r = run_ruze(std::string("-kernel ") + GUEST_DIR + "/calib.elf -serial stdio " + c.args);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.output;
        unsigned long bus_ticks = 0, oneshot_ticks = 0;
        ASSERT_EQ(sscanf(r.output.c_str(), "bus ticks %lu\none-shot ticks %lu", &bus_ticks, &oneshot_ticks), 2) << r.output;
        // The one-shot is timed by the E clock, whose rate differs between NTSC and PAL, so the
        // conversion must use the rate of the machine that was run.
        unsigned long eclock = strstr(c.args, "-ntsc") ? 715909 : 709379;
        // The kernel's formulas: speed = ticks / 25000 (halved on the A1200), then its windows.
        int speed = int(bus_ticks / 25000) / (c.halve ? 2 : 1);
        // Each window maps a measured speed to a nominal one: 1675000 ticks give 67, inside 63 to
        // 68. A speed in no window becomes 0, which the 40 MHz case expects.
        int mhz = speed >= 47 && speed <= 52 ? 50 : speed >= 57 && speed <= 62 ? 60 : speed >= 63 && speed <= 68 ? 67 : 0;
        EXPECT_EQ(mhz, c.bus_mhz) << c.args << ": measured " << speed;
        // Scales ticks counted over 32768 E clock periods to ticks per second. 692888 ticks at
        // 709379 Hz give 15000005, printed as 15.000005. The product needs more than 32 bits,
        // hence the cast.
        unsigned long long freq = (unsigned long long)oneshot_ticks * eclock >> 15;
        char text[32];
        snprintf(text, sizeof text, "%llu.%06llu", freq / 1000000, freq % 1000000);
        EXPECT_EQ(std::string(text).substr(0, 7), c.freq) << c.args << ": " << text;
    }
}

TEST(Guest, TwoRunsAreTheSame) {
    // In-process: the same machine and program give the same output at the same moment.
    ElfImage image;
    ASSERT_EQ(read_elf_image(guest(1), image), "");
    struct Result { std::string out; Picoseconds end; uint64_t instructions; };
    // Builds a new machine for each call and shares only the loaded image, so nothing carries over
    // from the first run to the second.
    auto once = [&] {
        MachineConfig c;
        machine_preset("a4000", c);
        // A fixed start keeps the host's clock out of the run; the guest prints the time, so it
        // would otherwise show in the output.
        c.clock_start = ClockTime{9, 8, 7, 6, 5, 24, 1};
        Machine m(c);
        std::string out;
        m.on_serial_out = [&](uint8_t b) { out += char(b); };
        LoadResult r;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // returns a Result.
        EXPECT_EQ(load_kernel(m, image, {}, r), "");
        // Runs in slices until the board reports an event. The bound of 1000 slices lets a guest
        // that never powers off fail the check below instead of hanging the test.
        for (int i = 0; i < 1000 && m.board_event() == Machine::BoardEvent::none; i++) m.cpu->run(100000);
        EXPECT_EQ(m.board_event(), Machine::BoardEvent::power_off);
        return Result{out, m.timeline.now(), m.cpu->counters().instructions};
    };
    Result a = once(), b = once();
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out.rfind(prologue, 0), 0u) << a.out;
    // End time and instruction count catch a difference in timing that leaves the printed text the
    // same.
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.instructions, b.instructions);
}

TEST(Guest, LevelRegisterGatesTheProcessorsExternalInterrupt) {
    MachineConfig c;
    machine_preset("a4000", c);
    Machine m(c);
    auto store = [&](uint32_t pa, uint32_t word) { ASSERT_TRUE(m.bus.write(pa, 4, word)); };
    // A branch with displacement 0 jumps to itself, so the processor stays at a known address both
    // before and after the interrupt.
    store(c.ram_base, 0x48000000);           // b .
    store(0xfff00500, 0x48000000);           // the external-interrupt vector: b .
    // IP places the exception vectors at 0xfff00000, which is why the second loop was stored at
    // 0xfff00500; EE lets external interrupts in.
    m.cpu->reset(c.ram_base, 0x9040);        // EE, ME, IP
    m.paula().write_intena(0xe000);
    // Enables the timer A interrupt of CIA B, selects one-shot mode and loads a count of 0x0010.
    // The high byte must come last, as writing it starts a one-shot timer.
    for (auto [reg, value] : {std::pair{0xd00u, 0x81u}, {0xe00u, 0x08u}, {0x400u, 0x10u}, {0x500u, 0x00u}})
        ASSERT_TRUE(m.bus.write(0xbfd000 + reg, 1, value));
    m.cpu->run(100000);
    // Paula already presents level 6 while the processor has counted no external interrupt, so the
    // block lies between the two.
    EXPECT_EQ(m.paula().level(), 6);
    EXPECT_EQ(m.cpu->counters().exceptions[5], 0u) << "taken while the board blocked every level";
    // Only this board register changes; the interrupt is still pending and is taken within the
    // short run that follows.
    ASSERT_TRUE(m.bus.write(0xf60030, 1, 0x87));
    m.cpu->run(10);
    EXPECT_EQ(m.cpu->counters().exceptions[5], 1u);
    EXPECT_EQ(m.cpu->regs().pc, 0xfff00500u);
}

TEST(Guest, SavedKernelMessagesAreShownAtTheEnd) {
    MachineConfig c;
    machine_preset("a1200", c);
    Machine m(c);
    // After the eight letters come two big-endian words: 0x001e0000, the same offset in chip RAM
    // at which the header is placed, and 12, the length of the text stored right behind its 16
    // bytes.
    const uint8_t header[16] = {'S', 'A', 'V', 'E', 'K', 'M', 'S', 'G', 0, 0x1e, 0, 0, 0, 0, 0, 12};
    memcpy(&m.chip_ram()[0x1e0000], header, 16);
    memcpy(&m.chip_ram()[0x1e0010], "Tavek booted", 12);
    ::testing::internal::CaptureStderr();
    dump_saved_messages(m);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("at 0x1e0000 ----\nTavek booted\n"), std::string::npos) << err;
    // A damaged header (more than the area holds) shows nothing.
    m.chip_ram()[0x1e000c] = 0x7f;
    ::testing::internal::CaptureStderr();
    // The changed byte is the top one of the length, which now reads 0x7f00000c.
    dump_saved_messages(m);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A reader that stopped reading the console must not hold the run past its host-time guard.
TEST(Guest, TimeoutHoldsWhileTheConsoleReaderStopsReading) {
    std::string err = ::testing::TempDir() + "ruze-" + std::to_string(getpid()) + "-stalled-err.txt";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // exec replaces the shell with the emulator, so the child's process number is the
        // emulator's own for waitpid and kill. Its messages go to a file because stdout is the
        // pipe that fills up.
        std::string cmd = std::string("exec ") + RUZE_BINARY + " -kernel " + guest(7) +
                          " -serial stdio -nographic -timeout 2 </dev/null 2>" + err;
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);   // fds[0] stays open and unread: the pipe fills and stays full
    int rc = 0;
    bool ended = false;
    // Polls without blocking, 600 times at 50 ms, or 30 s, so that an emulator stuck in a write
    // cannot hang the test as well.
    for (int i = 0; i < 600 && !ended; i++) {
        ended = waitpid(child, &rc, WNOHANG) == child;
        if (!ended) usleep(50000);
    }
    // Kills and reaps a stuck child before the assertions, since a fatal one would leave the test
    // with the process still running.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &rc, 0);
    }
    // Must wait until the child has ended: closing the last read end earlier would make its
    // blocked write fail and so release it.
    close(fds[0]);
    std::string out = slurp(err);
    unlink(err.c_str());
    ASSERT_TRUE(ended) << "still running 30 s after a 2 s guard\n" << out;
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 6) << out;
    EXPECT_NE(out.find("host-time limit reached"), std::string::npos) << out;
}
