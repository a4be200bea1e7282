// The A2232 with its board program, driven from the host side over the shared RAM as the
// kernel's driver does: upload, start, the oscillator test, bytes both ways, the carrier
// queue, RTS/CTS, XON/XOFF, break and flush. The far ends of the ports are played here.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <string>
#include "a2232/a2232_firmware.h"
#include "board/loader.h"
#include "board/machine.h"
#include "host/options.h"
#include "zorro/a2232_board.h"

using namespace ruze;

namespace {

constexpr Picoseconds ms = ps_per_second / 1000;

// A far end's next byte, or -1 when it has nothing to send.
int next_byte(std::deque<int>& q) {
    if (q.empty()) return -1;
    int b = q.front();
    q.pop_front();
    return b;
}

struct Host {
    Timeline timeline;
    A2232Board board;
    std::array<std::string, A2232Board::ports> sent;
    std::array<std::deque<int>, A2232Board::ports> far;

    explicit Host(A2232Settings s = {}) : board(AutoConfigRom{}, 0xe90000, s, timeline) {
        for (unsigned p = 0; p < A2232Board::ports; p++) {
            board.acia(p).transmit = [this, p](uint8_t b) { sent[p] += char(b); };
            board.acia(p).receive = [this, p]() { return next_byte(far[p]); };
        }
    }
    uint8_t rd(uint32_t o) { return board.read_byte(o); }
    void wr(uint32_t o, uint8_t v) { board.write_byte(o, v); }
    void run_for(Picoseconds t) {
        Picoseconds end = timeline.now() + t;
        while (timeline.now() < end) {
            Picoseconds step = std::min<Picoseconds>(50'000'000, end - timeline.now());
            timeline.advance(step);
            timeline.run_due();
        }
    }
    // What the driver does at start-up: stop, upload, clear the oscillator byte, start, and
    // wait up to 2000 ms for the answer.
    int start() {
        board.read(0x8000, 2);
        ASSERT_IMAGE();
        for (unsigned i = 0; i < a2232_firmware_program_size; i++)
            wr(a2232_firmware_load + i, a2232_firmware_image[2 + i]);
        wr(0x54, 0);
        board.read(0xc000, 2);
        for (int i = 0; i < 2000; i++) {
            if (rd(0x54)) return rd(0x54);
            run_for(ms);
        }
        return 0;
    }
    static void ASSERT_IMAGE() {
        static_assert(a2232_firmware_image_size == 2 + a2232_firmware_program_size);
        EXPECT_EQ(a2232_firmware_image[0] << 8 | a2232_firmware_image[1], int(a2232_firmware_load));
    }
    uint32_t rec(unsigned p, unsigned field) { return 12 * p + field; }
    // The driver's set_real_termios: line parameters, command, flow control, then the request.
    void set_up(unsigned p, uint8_t control, uint8_t command, bool xon_xoff = false) {
        wr(rec(p, 8), control);
        wr(rec(p, 9), command);
        wr(rec(p, 10), xon_xoff);
        wr(rec(p, 2), 0);
        wr(rec(p, 7), 0xff);
    }
    void send(unsigned p, const std::string& text) {
        uint8_t head = rd(rec(p, 3));
        for (char c : text) wr(0x200 + 0x100 * p + head++, uint8_t(c));
        wr(rec(p, 3), head);
    }
    // Input entries taken as the driver's VBL handler takes them: "Cx" characters, "E1" events.
    std::string take(unsigned p) {
        std::string out;
        uint8_t tail = rd(rec(p, 1)), head = rd(rec(p, 0));
        for (; tail != head; tail++) {
            uint8_t type = rd(0x1000 + 0x100 * p + tail), data = rd(0x900 + 0x100 * p + tail);
            if (type == 0) out += char(data);
            else out += "<event " + std::to_string(data) + ">";
        }
        wr(rec(p, 1), tail);
        return out;
    }
    unsigned input_count(unsigned p) { return uint8_t(rd(rec(p, 0)) - rd(rec(p, 1))); }
    std::string carrier_queue() {
        std::string out;
        uint8_t tail = rd(0x59), head = rd(0x58);
        for (; tail != head; tail++) out += char(rd(0x1700 + tail));
        wr(0x59, tail);
        return out;
    }
};

constexpr uint8_t rate_9600 = 14, rate_1200 = 8, bits7 = 0x20;

} // namespace

TEST(A2232, OscillatorTellsTheCrystals) {
    Host normal;
    EXPECT_EQ(normal.start(), 1);
    A2232Settings turbo_settings;
    turbo_settings.turbo = true;
    Host turbo(turbo_settings);
    EXPECT_EQ(turbo.start(), 2);
    // ACIA 0 is left reset, and the test's two zero bytes went out of port 0.
    EXPECT_EQ(normal.board.acia(0).control(), 0);
    normal.run_for(20 * ms);
    EXPECT_EQ(normal.sent[0], std::string(2, '\0'));
    EXPECT_EQ(normal.rd(0x58), 0);
}

TEST(A2232, StalledFirmwareNeverAnswers) {
    A2232Settings s;
    s.firmware_stall = true;
    Host h(s);
    EXPECT_EQ(h.start(), 0);
    EXPECT_FALSE(h.board.running());
}

TEST(A2232, StopHoldsTheProcessor) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.board.read(0x8000, 2);
    EXPECT_FALSE(h.board.running());
    h.set_up(0, rate_9600, 0x0b);
    h.run_for(20 * ms);
    EXPECT_EQ(h.rd(h.rec(0, 7)), 0xff);   // nobody took the request
}

TEST(A2232, BytesBothWaysOnEveryPort) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    for (unsigned p = 0; p < 7; p++) h.set_up(p, rate_9600, 0x0b);
    h.run_for(10 * ms);
    for (unsigned p = 0; p < 7; p++) {
        EXPECT_EQ(h.rd(h.rec(p, 7)), 0) << p;
        EXPECT_EQ(h.board.acia(p).control(), rate_9600 | 0x10);
        EXPECT_EQ(h.board.acia(p).command(), 0x0b);   // RTS asserted
        h.sent[p].clear();
        h.send(p, "port " + std::to_string(p) + " out");
        for (char c : "in " + std::to_string(p)) h.far[p].push_back(uint8_t(c));
    }
    h.run_for(40 * ms);
    for (unsigned p = 0; p < 7; p++) {
        EXPECT_EQ(h.sent[p], "port " + std::to_string(p) + " out");
        EXPECT_EQ(h.take(p), "in " + std::to_string(p));
        EXPECT_EQ(h.rd(h.rec(p, 4)), h.rd(h.rec(p, 3)));
    }
}

TEST(A2232, OutputIsPacedByTheRate) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.set_up(2, rate_1200 | bits7, 0x0b);
    h.run_for(10 * ms);
    h.send(2, std::string(20, '\xc1'));
    h.far[2].push_back(0xc2);
    // 7 data bits, 1 stop bit: 9 bits a character, 7.5 ms at 1200 bit/s.
    h.run_for(75 * ms);
    EXPECT_GE(h.sent[2].size(), 8u);
    EXPECT_LE(h.sent[2].size(), 11u);
    h.run_for(200 * ms);
    EXPECT_EQ(h.sent[2], std::string(20, 'A'));   // the eighth bit is not sent
    EXPECT_EQ(h.take(2), "B");                     // nor received
}

TEST(A2232, TurboCrystalDoublesTheRate) {
    A2232Settings s;
    s.turbo = true;
    Host h(s);
    ASSERT_EQ(h.start(), 2);
    EXPECT_NEAR(double(h.board.acia(0).character_time()), 0, 1);   // reset: no rate
    h.set_up(0, 15, 0x0b);                                        // 38400 on this crystal
    h.run_for(10 * ms);
    EXPECT_NEAR(double(h.board.acia(0).character_time()) / double(ps_per_second), 10.0 / 38400, 1e-7);
    h.sent[0].clear();
    h.send(0, std::string(100, 'x'));
    h.run_for(30 * ms);   // 26 ms at 38400
    EXPECT_EQ(h.sent[0].size(), 100u);
}

TEST(A2232, FullInputDropsRtsAndTheFarEndWaits) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.set_up(4, rate_9600, 0x0b);
    h.run_for(10 * ms);
    std::string flood;
    for (int i = 0; i < 400; i++) flood += char('a' + i % 26);
    for (char c : flood) h.far[4].push_back(uint8_t(c));
    h.run_for(500 * ms);
    EXPECT_GE(h.input_count(4), 200u);
    EXPECT_FALSE(h.board.acia(4).rts());
    EXPECT_FALSE(h.far[4].empty());
    std::string got = h.take(4);
    h.run_for(500 * ms);
    EXPECT_TRUE(h.board.acia(4).rts());
    got += h.take(4);
    EXPECT_EQ(got, flood);
    EXPECT_EQ(h.board.acia(4).overruns(), 0u);
}

TEST(A2232, CtsHoldsOutput) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.set_up(1, rate_9600, 0x0b);
    h.run_for(10 * ms);
    h.board.set_cts(1, false);
    h.send(1, "held");
    h.run_for(50 * ms);
    EXPECT_EQ(h.sent[1], "");
    h.board.set_cts(1, true);
    h.run_for(50 * ms);
    EXPECT_EQ(h.sent[1], "held");
}

TEST(A2232, XoffStopsOutputOnlyWithFlowControl) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.set_up(3, rate_9600, 0x0b, true);
    h.set_up(5, rate_9600, 0x0b, false);
    h.run_for(10 * ms);
    h.far[3].push_back(0x93);   // bit 7 does not matter
    h.far[5].push_back(0x13);
    h.run_for(10 * ms);
    EXPECT_EQ(h.take(3), "\x93");   // the character is passed on too
    EXPECT_EQ(h.take(5), "\x13");
    EXPECT_NE(h.rd(h.rec(3, 2)), 0);
    EXPECT_EQ(h.rd(h.rec(5, 2)), 0);
    h.send(3, "wait");
    h.send(5, "go");
    h.run_for(20 * ms);
    EXPECT_EQ(h.sent[3], "");
    EXPECT_EQ(h.sent[5], "go");
    h.wr(h.rec(3, 2), 0);   // the host's start after XON
    h.run_for(20 * ms);
    EXPECT_EQ(h.sent[3], "wait");
}

// Two faults of the first program: an XOFF wrote the flow-control copy into the output
// disable even when it was off, so it restarted output the host had stopped (0xff); and
// with flow control on nothing but the host restarted output after an XOFF, though the
// terminal may have no IXON to do it. Now an XOFF stops only running output and an XON
// undoes only what an XOFF did.
TEST(A2232, XoffUndidTheHostsStopAndXonNeverResumed) {
    struct Case { bool flow; uint8_t before, byte, after; };
    const Case cases[] = {
        {true, 0x00, 0x13, 0x01},  {true, 0x00, 0x93, 0x01},  {true, 0xff, 0x13, 0xff},
        {false, 0xff, 0x13, 0xff}, {false, 0x00, 0x13, 0x00}, {true, 0x01, 0x11, 0x00},
        {true, 0x01, 0x91, 0x00},  {true, 0xff, 0x11, 0xff},  {false, 0x01, 0x11, 0x01},
        {true, 0x01, 0x12, 0x01},
    };
    Host h;
    ASSERT_EQ(h.start(), 1);
    for (const Case& c : cases) {
        h.set_up(3, rate_9600, 0x0b, c.flow);
        h.run_for(10 * ms);
        h.wr(h.rec(3, 2), c.before);
        h.far[3].push_back(c.byte);
        h.run_for(5 * ms);
        EXPECT_EQ(h.rd(h.rec(3, 2)), c.after) << "flow " << c.flow << " before " << int(c.before) << " byte " << int(c.byte);
        EXPECT_EQ(h.take(3), std::string(1, char(c.byte)));   // stored as a character too
    }
    // The far end stops and restarts a stream by itself.
    h.set_up(3, rate_9600, 0x0b, true);
    h.run_for(10 * ms);
    h.sent[3].clear();
    h.far[3].push_back(0x13);
    h.run_for(5 * ms);
    h.send(3, "held");
    h.run_for(20 * ms);
    EXPECT_EQ(h.sent[3], "");
    h.far[3].push_back(0x11);
    h.run_for(20 * ms);
    EXPECT_EQ(h.sent[3], "held");
}

TEST(A2232, BreakIsAnEvent) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.set_up(6, rate_9600, 0x0b);
    h.run_for(10 * ms);
    h.far[6].push_back('a');
    h.run_for(5 * ms);
    h.board.send_break(6);
    h.run_for(5 * ms);
    h.far[6].push_back('b');
    h.run_for(5 * ms);
    EXPECT_EQ(h.take(6), "a<event 1>b");
}

TEST(A2232, CarrierChangesAreQueuedOnceSettled) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.run_for(300 * ms);
    EXPECT_EQ(h.carrier_queue(), "");   // all carriers present from the start, as last reported
    // A short drop is not reported.
    h.board.set_carrier(2, false);
    h.run_for(5 * ms);
    h.board.set_carrier(2, true);
    h.run_for(300 * ms);
    EXPECT_EQ(h.carrier_queue(), "");
    h.board.set_carrier(2, false);
    h.run_for(300 * ms);
    EXPECT_EQ(h.carrier_queue(), std::string(1, char(0x04)));
    h.board.set_carrier(2, true);
    h.board.set_carrier(0, false);
    h.run_for(300 * ms);
    EXPECT_EQ(h.carrier_queue(), std::string(1, char(0x01)));
}

TEST(A2232, FullCarrierQueueWaitsForTheHost) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    // The host never takes an entry: 255 fit, the 256th change waits.
    for (int i = 0; i < 256; i++) {
        h.board.set_carrier(0, i % 2 == 0 ? false : true);
        h.run_for(150 * ms);
    }
    EXPECT_EQ(uint8_t(h.rd(0x58) - h.rd(0x59)), 255);
    std::string first = h.carrier_queue();
    EXPECT_EQ(first.size(), 255u);
    h.run_for(300 * ms);
    EXPECT_EQ(h.carrier_queue(), std::string(1, '\0'));   // the last change, after room was made
}

TEST(A2232, FlushDropsPendingOutput) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.set_up(0, rate_9600, 0x0b);
    h.run_for(10 * ms);
    h.board.set_cts(0, false);
    h.send(0, "never");
    h.wr(h.rec(0, 6), 0xff);
    h.run_for(10 * ms);
    EXPECT_EQ(h.rd(h.rec(0, 6)), 0);
    EXPECT_EQ(h.rd(h.rec(0, 4)), h.rd(h.rec(0, 3)));
    h.board.set_cts(0, true);
    h.run_for(20 * ms);
    EXPECT_EQ(h.sent[0], std::string(2, '\0'));   // only the oscillator test's bytes
}

TEST(A2232, HangUpDropsDtr) {
    Host h;
    ASSERT_EQ(h.start(), 1);
    h.set_up(1, rate_9600, 0x0b);
    h.run_for(10 * ms);
    EXPECT_TRUE(h.board.acia(1).dtr());
    h.wr(h.rec(1, 9), 0x02);
    h.run_for(10 * ms);
    EXPECT_FALSE(h.board.acia(1).dtr());
    // Parity and word length reach the ACIA as given.
    h.set_up(1, rate_9600 | 0x40, 0x6b);
    h.run_for(10 * ms);
    EXPECT_EQ(h.board.acia(1).command(), 0x6b);
    EXPECT_EQ(h.board.acia(1).control(), rate_9600 | 0x40 | 0x10);
}

// The board program alone on a bus that plays the worst case: every receiver holds a
// character at every look, every transmitter is empty, every output ring full and every CTS
// asserted. The longest time a receiver waits for its next look must stay under the
// shortest character at the fastest rate (38400 bit/s, 5 bits, 1 stop bit, turbo crystal),
// or a host sending without pause overruns it. bench/a2232-pass prints the figures.
namespace {

struct PassBus final : Bus6502 {
    std::array<uint8_t, A2232Board::ram_size> ram{};
    uint8_t status = 0;
    uint64_t* clock = nullptr;
    std::array<uint64_t, A2232Board::ports> last_look{}, worst_look{}, last_sent{}, worst_sent{};
    bool measuring = false;
    uint8_t read(uint16_t a) override {
        if (a < 0x4000 || a >= 0x8000) return ram[a & 0x3fff];
        if (a >= 0x7c00) return 0;   // carrier present and CTS asserted everywhere
        unsigned p = (a - 0x4400) / 0x800, reg = (a >> 1) & 3;
        // A look is the status read of an idle receiver or the data read of a full one.
        if ((reg == 1 && !(status & 0x08)) || (reg == 0 && (status & 0x08))) note(last_look[p], worst_look[p]);
        return reg == 1 ? status : reg == 0 ? 'a' : 0;
    }
    void write(uint16_t a, uint8_t v) override {
        if (a < 0x4000 || a >= 0x8000) ram[a & 0x3fff] = v;
        else if (a < 0x7c00 && ((a >> 1) & 3) == 0) {
            unsigned p = (a - 0x4400) / 0x800;
            note(last_sent[p], worst_sent[p]);
        }
    }
    void note(uint64_t& last, uint64_t& worst) {
        if (measuring && last) worst = std::max(worst, *clock - last);
        last = *clock;
    }
};

struct PassFigures { uint64_t look = 0, sent = 0; };

// Runs the program for `cycles` with receivers showing `status`; the output rings hold
// bytes when `output` is set, and the host takes input as fast as it comes.
PassFigures run_passes(uint8_t status, bool output, uint64_t cycles) {
    PassBus bus;
    Cpu6502 cpu(bus);
    bus.clock = &cpu.cycles;
    for (unsigned i = 0; i < a2232_firmware_program_size; i++)
        bus.ram[a2232_firmware_load + i] = a2232_firmware_image[2 + i];
    bus.ram[0x54] = 2;   // the crystal test is skipped
    bus.status = status;
    cpu.reset();
    auto top_up = [&] {
        for (unsigned p = 0; p < A2232Board::ports; p++) {
            bus.ram[12 * p + 1] = bus.ram[12 * p];                              // input taken
            if (output) bus.ram[12 * p + 3] = uint8_t(bus.ram[12 * p + 4] - 1);   // ring full
        }
    };
    for (uint64_t end = cpu.cycles + 20000; cpu.cycles < end;) cpu.step(), top_up();
    bus.measuring = true;
    for (uint64_t end = cpu.cycles + cycles; cpu.cycles < end;) cpu.step(), top_up();
    PassFigures f;
    for (unsigned p = 0; p < A2232Board::ports; p++) {
        EXPECT_NE(bus.worst_look[p], 0u) << "receiver " << p << " never looked at";
        f.look = std::max(f.look, bus.worst_look[p]);
        if (output) EXPECT_NE(bus.worst_sent[p], 0u) << "transmitter " << p << " never fed";
        f.sent = std::max(f.sent, bus.worst_sent[p]);
    }
    return f;
}

uint64_t shortest_character_cycles() {
    Acia6551 a(A2232Board::crystal_turbo_hz);
    a.write(Acia6551::reg_command, 0x0b, 0);
    a.write(Acia6551::reg_control, 0x10 | 0x60 | 15, 0);   // 38400, 5 bits, 1 stop bit
    return ticks_at(a.character_time(), A2232Board::cpu_hz);
}

} // namespace

TEST(A2232, EveryReceiverIsLookedAtWithinACharacter) {
    uint64_t limit = shortest_character_cycles();
    PassFigures idle = run_passes(0x10, false, 200000);
    PassFigures sending = run_passes(0x10, true, 200000);
    PassFigures busy = run_passes(0x18, true, 200000);
    printf("a2232-pass: a receiver is looked at every %llu cycles idle, %llu with every port sending, "
           "%llu with every port receiving at every look and sending; a port is sent a byte every "
           "%llu cycles while only sending, %llu in the last case; the shortest character is %llu cycles\n",
           (unsigned long long)idle.look, (unsigned long long)sending.look, (unsigned long long)busy.look,
           (unsigned long long)sending.sent, (unsigned long long)busy.sent, (unsigned long long)limit);
    EXPECT_LT(idle.look, limit);
    EXPECT_LT(sending.look, limit);
    EXPECT_LT(busy.look, limit);
}

// The whole board: seven far ends sending without pause at 38400 bit/s on the turbo
// crystal, first one port alone, then all seven while every port also sends; the host takes
// input at every millisecond. Nothing may be lost or reordered.
TEST(A2232, FloodOnEveryPortAt38400LosesNothing) {
    A2232Settings s;
    s.turbo = true;
    Host h(s);
    ASSERT_EQ(h.start(), 2);
    for (unsigned p = 0; p < 7; p++) h.set_up(p, 15, 0x0b);
    h.run_for(10 * ms);
    auto flood = [&](std::vector<unsigned> ports, size_t n) {
        std::array<std::string, 7> want, got;
        for (unsigned p : ports) {
            for (size_t i = 0; i < n; i++) want[p] += char((i * 7 + p) & 0xff);
            for (char c : want[p]) h.far[p].push_back(uint8_t(c));
            h.sent[p].clear();
            if (ports.size() > 1) h.send(p, std::string(200, char('0' + p)));
        }
        // 10 bits a character: n characters take n * 260 us.
        for (size_t t = 0; t < n * 3 / 10 + 50; t++) {
            h.run_for(ms);
            for (unsigned p : ports) got[p] += h.take(p);
        }
        for (unsigned p : ports) {
            EXPECT_EQ(got[p].size(), n) << "port " << p;
            EXPECT_TRUE(got[p] == want[p]) << "port " << p << " reordered or changed bytes";
            EXPECT_EQ(h.board.acia(p).overruns(), 0u) << "port " << p;
            if (ports.size() > 1) EXPECT_EQ(h.sent[p], std::string(200, char('0' + p)));
        }
    };
    flood({3}, 3000);
    flood({0, 1, 2, 3, 4, 5, 6}, 3000);
}

// The 6551 alone: a character completing while the last one is unread is lost.
TEST(A2232, AciaOverrunLosesTheNewCharacter) {
    Acia6551 a(A2232Board::crystal_normal_hz);
    std::deque<int> far{'1', '2', '3'};
    a.receive = [&]() { return next_byte(far); };
    a.write(Acia6551::reg_command, 0x0b, 0);
    a.write(Acia6551::reg_control, 0x1e, 0);   // 9600
    Picoseconds t = a.character_time();
    EXPECT_EQ(a.read(Acia6551::reg_status, 0) & Acia6551::st_rdrf, 0);
    EXPECT_EQ(a.read(Acia6551::reg_status, t + 1) & Acia6551::st_rdrf, Acia6551::st_rdrf);
    uint8_t s = a.read(Acia6551::reg_status, 3 * t + 3);
    EXPECT_EQ(s & Acia6551::st_overrun, Acia6551::st_overrun);
    EXPECT_EQ(a.read(Acia6551::reg_data, 3 * t + 3), '1');
    EXPECT_EQ(a.overruns(), 2u);
}

TEST(A2232, OptionsAddBoardsAndPorts) {
    RunOptions o;
    ASSERT_EQ(parse_options({"-kernel", "k", "-a2232", "-a2232", "crystal=turbo,prototype=on", "-port",
                             "a2232.1.6=none", "-port-event", "1.5:a2232.0.2:cd=0,cts=1,break"}, o), "");
    std::vector<ZorroBoardConfig> boards;
    for (const ZorroBoardConfig& z : o.machine.zorro)
        if (z.kind == ZorroBoardConfig::Kind::a2232) boards.push_back(z);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].rom.manufacturer, 0x0202);
    EXPECT_EQ(boards[0].rom.product, 0x46);
    EXPECT_FALSE(boards[0].a2232.turbo);
    EXPECT_EQ(boards[1].rom.product, 0x45);
    EXPECT_TRUE(boards[1].a2232.turbo);
    EXPECT_NE(boards[0].address, boards[1].address);
    ASSERT_EQ(o.port_events.size(), 1u);
    EXPECT_EQ(o.port_events[0].cd, 0);
    EXPECT_EQ(o.port_events[0].cts, 1);
    EXPECT_EQ(o.port_events[0].dsr, -1);
    EXPECT_TRUE(o.port_events[0].send_break);
    EXPECT_DOUBLE_EQ(o.port_events[0].seconds, 1.5);
}

TEST(A2232, BadOptionsAreReported) {
    struct Bad { std::vector<std::string> args; const char* says; };
    const Bad cases[] = {
        {{"-a2232", "crystal=fast"}, "crystal=normal|turbo"},
        {{"-a2232", "-a2232", "-a2232", "-a2232", "-a2232", "-a2232"}, "at most 5 boards"},
        {{"-a2232", "-port", "a2232.5.0=none"}, "boards are numbered 0-4"},
        {{"-a2232", "-port", "a2232.0.7=none"}, "ports are numbered 0-6"},
        {{"-a2232", "-port", "a2232.1.0=none"}, "there is no A2232 board 1"},
        {{"-a2232", "-port", "a2232.0.0"}, "NAME=BACKEND"},
        {{"-a2232", "-port", "a2232.0=none"}, "not a port name"},
        {{"-a2232", "-port", "a2232.0.0=stdio"}, "stdio belongs to the console"},
        {{"-a2232", "-port", "a2232.0.0=none", "-port", "a2232.0.0=pty"}, "given twice"},
        {{"-a2232", "-port-event", "1:a2232.0.0:cd=2"}, "cd=2"},
        {{"-a2232", "-port-event", "x:a2232.0.0:cd=1"}, "SECONDS"},
        {{"-a2232", "-port-event", "1:a2232.0.9:cd=1"}, "ports are numbered 0-6"},
        {{"-port", "tape.0.0=none"}, "no such board port"},
    };
    for (const Bad& b : cases) {
        RunOptions o;
        std::vector<std::string> args{"-kernel", "k"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        std::string why = parse_options(args, o);
        EXPECT_NE(why.find(b.says), std::string::npos) << "got '" << why << "' for " << b.args.back();
    }
}

// In a whole machine: listed in the boot records at its address, reached over the physical
// bus, started by the host's reads and running in the machine's time.
TEST(A2232, MachineListsAndRunsTheBoard) {
    RunOptions o;
    ASSERT_EQ(parse_options({"-kernel", "k", "-a2232", "crystal=turbo"}, o), "");
    Machine m(o.machine);
    ASSERT_EQ(m.a2232().size(), 1u);
    uint32_t base = m.a2232()[0]->address();
    bool listed = false;
    for (const BootRecord& r : boot_records(o.machine, m.zorro(), LoaderInput{}, 0, 0)) {
        if (r.tag != tag_autocon) continue;
        uint32_t at = uint32_t(r.data[32] << 24 | r.data[33] << 16 | r.data[34] << 8 | r.data[35]);
        listed |= at == base && r.data[17] == 0x46 && r.data[20] == 0x02 && r.data[21] == 0x02;
    }
    EXPECT_TRUE(listed);
    std::vector<std::string> log;
    m.on_log = [&](Machine::LogKind, const std::string& t) { log.push_back(t); };
    uint64_t v;
    ASSERT_TRUE(m.bus.read(base + 0x8000, 2, v));
    for (unsigned i = 0; i < a2232_firmware_program_size; i += 2)
        m.bus.write(base + a2232_firmware_load + i, 2,
                    a2232_firmware_image[2 + i] << 8 | a2232_firmware_image[3 + i]);
    m.bus.write(base + 0x54, 1, 0);
    ASSERT_TRUE(m.bus.read(base + 0xc000, 2, v));
    EXPECT_EQ(log, std::vector<std::string>{"a2232.0: 65C02 started at 0x3800"});
    for (int i = 0; i < 100 && (m.bus.read(base + 0x54, 1, v), v == 0); i++) {
        m.timeline.advance(ms);
        m.timeline.run_due();
    }
    EXPECT_EQ(v, 2u);
    for (int i = 0; i < 10; i++) {
        m.timeline.advance(ms);
        m.timeline.run_due();
    }
    // The oscillator test raised and dropped port 0's DTR; the program then keeps RTS up on
    // every port while their input rings have room.
    EXPECT_NE(std::find(log.begin(), log.end(), "a2232.0: port 0 dtr 1 rts 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "a2232.0: port 6 dtr 0 rts 1"), log.end());
    EXPECT_EQ(log.back(), "a2232.0: port 6 control 0x00 command 0x08");   // unopened: DTR off, RTS on
}

// Help lines longer than a fixed buffer were cut, losing their end and line break.
TEST(Options, HelpKeepsLongTextsWhole) {
    std::string help = usage_text();
    EXPECT_NE(help.find("the settings its ACIA is given\n  -port "), std::string::npos);
    EXPECT_NE(help.find("(1 = asserted; all start asserted)\n"), std::string::npos);
}
