// The 8520: timer load and run modes, the interrupt control register, ports, TOD, the
// register lanes, and the emulated time each access takes.
#include <gtest/gtest.h>
#include <vector>
#include "board/cia.h"

using namespace ruze;

namespace {

constexpr uint64_t eclock = 709379;

struct Fixture {
    Timeline timeline;
    Cia cia;
    std::vector<bool> irq;
    explicit Fixture(unsigned cost = 1, bool odd = false)
        : cia({"CIA", odd, eclock, cost, 50, 0xff}, timeline) {
        cia.on_irq = [this](bool on) { irq.push_back(on); };
    }
    // Moves time to E-clock tick `n` (from now) and runs what became due.
    void ticks(uint64_t n) {
        uint64_t now = ticks_at(timeline.now(), eclock);
        timeline.advance_to(time_of_tick(now + n, eclock));
        timeline.run_due();
    }
    uint16_t timer_a() { return uint16_t(cia.read_register(Cia::tahi) << 8 | cia.read_register(Cia::talo)); }
};

} // namespace

TEST(Cia, OneShotStartsOnHighByteWriteEvenWithStartClear) {
    Fixture f;
    f.cia.write_register(Cia::cra, 0x08);           // one-shot, stopped
    f.cia.write_register(Cia::talo, 0x00);
    f.cia.write_register(Cia::tahi, 0x80);
    EXPECT_EQ(f.cia.read_register(Cia::cra) & 1, 1);
    f.ticks(0x100);
    EXPECT_EQ(f.timer_a(), 0x8000 - 0x100);
    f.ticks(0x8000 - 0x100 - 1);
    EXPECT_EQ(f.cia.read_register(Cia::icr) & 1, 0) << "one tick early";
    f.ticks(1);
    EXPECT_EQ(f.cia.read_register(Cia::icr), 0x01);  // flag without the mask: no 0x80
    EXPECT_EQ(f.cia.read_register(Cia::icr), 0x00);  // the read cleared it
    EXPECT_EQ(f.cia.read_register(Cia::cra) & 1, 0); // stopped itself
    EXPECT_EQ(f.timer_a(), 0x8000);                  // and reloaded from the latch
    f.ticks(0x10000);
    EXPECT_EQ(f.cia.read_register(Cia::icr), 0x00);
}

TEST(Cia, ContinuousReloadsAndKeepsRunning) {
    Fixture f;
    f.cia.write_register(Cia::icr, 0x82);           // timer B interrupt on
    f.cia.write_register(Cia::tblo, 100);
    f.cia.write_register(Cia::tbhi, 0);             // stopped, continuous: loads only
    EXPECT_EQ(f.cia.read_register(Cia::crb) & 1, 0);
    f.cia.write_register(Cia::crb, 0x01);
    int underflows = 0;
    for (int i = 0; i < 10; i++) {
        f.ticks(100);
        uint8_t icr = f.cia.read_register(Cia::icr);
        if (icr == 0x82) underflows++;
    }
    EXPECT_EQ(underflows, 10);
    EXPECT_EQ(f.irq.size(), 20u);   // asserted at each underflow, released by each read
    // A high-byte write while running continuously only sets the latch.
    f.ticks(30);
    f.cia.write_register(Cia::tbhi, 1);
    EXPECT_EQ(f.cia.read_register(Cia::tblo) | f.cia.read_register(Cia::tbhi) << 8, 70);
    f.ticks(70);
    EXPECT_EQ(f.cia.read_register(Cia::tblo) | f.cia.read_register(Cia::tbhi) << 8, 356);
}

TEST(Cia, LoadStrobeAndStopKeepTheCount) {
    Fixture f;
    f.cia.write_register(Cia::talo, 0x34);
    f.cia.write_register(Cia::tahi, 0x12);
    f.cia.write_register(Cia::cra, 0x01);
    f.ticks(0x34);
    f.cia.write_register(Cia::cra, 0x00);           // stop
    EXPECT_EQ(f.timer_a(), 0x1200);
    f.ticks(500);
    EXPECT_EQ(f.timer_a(), 0x1200);
    f.cia.write_register(Cia::cra, 0x10);           // LOAD strobe: latch to counter, not stored
    EXPECT_EQ(f.timer_a(), 0x1234);
    EXPECT_EQ(f.cia.read_register(Cia::cra) & 0x10, 0);
    f.cia.write_register(Cia::cra, 0x11);           // the kernel's tick set-up: load and start
    f.ticks(1);
    EXPECT_EQ(f.timer_a(), 0x1233);
}

TEST(Cia, InterruptControlMaskAndIrq) {
    Fixture f;
    f.cia.pulse_flag();
    EXPECT_TRUE(f.irq.empty());
    EXPECT_FALSE(f.cia.irq());
    // Enabling a source whose flag is already set asserts /IRQ.
    f.cia.write_register(Cia::icr, 0x90);
    EXPECT_TRUE(f.cia.irq());
    f.cia.write_register(Cia::icr, 0x10);           // disable again: released
    EXPECT_FALSE(f.cia.irq());
    f.cia.write_register(Cia::icr, 0x9f);
    EXPECT_TRUE(f.cia.irq());
    EXPECT_EQ(f.cia.read_register(Cia::icr), 0x90);
    EXPECT_FALSE(f.cia.irq());
    f.cia.write_register(Cia::icr, 0x1f);           // the kernel's "disable all five"
    f.cia.shift_in(0x5a);
    EXPECT_FALSE(f.cia.irq());
    EXPECT_EQ(f.cia.read_register(Cia::icr), 0x08);
    EXPECT_EQ(f.cia.read_register(Cia::sdr), 0x5a);
    EXPECT_EQ(f.irq, (std::vector<bool>{true, false, true, false}));
}

TEST(Cia, PortsMixLatchAndPinsByDirection) {
    Fixture f;
    std::vector<uint8_t> outputs;
    f.cia.on_port_output = [&](int port, uint8_t v) { if (port == 0) outputs.push_back(v); };
    f.cia.set_port_pins(0, 0xbf);                   // /FIR0 low: left mouse button held
    f.cia.write_register(Cia::pra, 0xfc);
    f.cia.write_register(Cia::ddra, 0x03);
    EXPECT_EQ(f.cia.read_register(Cia::pra), 0xbc); // bits 0-1 from the latch, others pins
    f.cia.write_register(Cia::pra, f.cia.read_register(Cia::pra) | 0x02);
    EXPECT_EQ(f.cia.read_register(Cia::pra) & 0x43, 0x02);
    ASSERT_GE(outputs.size(), 2u);
    EXPECT_EQ(outputs.back() & 0x03, 0x02);
}

TEST(Cia, TodLatchesOnHighByteAndAlarmFlags) {
    Fixture f;
    // 50 Hz on the TOD input; read the high byte, let pulses pass, read the rest.
    f.timeline.advance_to(ps_per_second * 10);
    uint8_t hi = f.cia.read_register(Cia::todhi);
    f.timeline.advance(ps_per_second);
    uint8_t mid = f.cia.read_register(Cia::todmid), lo = f.cia.read_register(Cia::todlo);
    EXPECT_EQ(uint32_t(hi << 16 | mid << 8 | lo), 500u);
    EXPECT_EQ(f.cia.read_register(Cia::todlo), 550 & 0xff);
    // Writing: high stops, low restarts.
    f.cia.write_register(Cia::todhi, 0);
    f.cia.write_register(Cia::todmid, 0);
    f.timeline.advance(ps_per_second);
    f.cia.write_register(Cia::todlo, 10);
    EXPECT_EQ(f.cia.read_register(Cia::todlo), 10);
    // Alarm at 20: ten pulses later.
    f.cia.write_register(Cia::crb, 0x80);
    f.cia.write_register(Cia::todhi, 0);
    f.cia.write_register(Cia::todmid, 0);
    f.cia.write_register(Cia::todlo, 20);
    f.cia.write_register(Cia::crb, 0x00);
    f.timeline.advance(ps_per_second / 50 * 9);
    f.timeline.run_due();
    EXPECT_EQ(f.cia.read_register(Cia::icr), 0);
    f.timeline.advance(ps_per_second / 50 + 1);
    f.timeline.run_due();
    EXPECT_EQ(f.cia.read_register(Cia::icr), 0x04);
}

TEST(Cia, RegistersSitOnOneLaneAndEveryAccessTakesEclocks) {
    for (unsigned cost : {1u, 2u}) {
        Fixture f(cost, true);                      // CIA A: odd addresses
        f.cia.write_byte(0x201, 0x03);              // DDRA
        EXPECT_EQ(f.cia.read_byte(0x201), 0x03);
        EXPECT_EQ(f.cia.read_byte(0x200), 0xff);    // the other lane floats
        f.cia.write_byte(0x200, 0x00);
        EXPECT_EQ(f.cia.read_byte(0x201), 0x03);
        Picoseconds start = f.timeline.now();
        const unsigned reads = 70937;               // the kernel's bus-speed loop: eclock / 10
        for (unsigned i = 0; i < reads; i++) f.cia.read_byte(0x001);
        double elapsed = double(f.timeline.now() - start) / double(ps_per_second);
        EXPECT_NEAR(elapsed, 0.1 * cost, 0.0001 * cost) << cost;
    }
}

TEST(Cia, CalibrationCountMatchesTheEclock) {
    // The decrementer calibration: one-shot 0x8000 through the bus, polling ICR bit 0.
    Fixture f;
    f.cia.write_byte(0xe00, uint8_t((f.cia.read_byte(0xe00) & 0xc0) | 0x08));
    f.cia.read_byte(0xd00);
    f.cia.write_byte(0x400, 0);
    f.cia.write_byte(0x500, 0x80);
    Picoseconds start = f.timeline.now();
    while (!(f.cia.read_byte(0xd00) & 1)) {}
    uint64_t ticks = ticks_at(f.timeline.now(), eclock) - ticks_at(start, eclock);
    EXPECT_GE(ticks, 0x8000u);
    EXPECT_LE(ticks, 0x8001u);
}
