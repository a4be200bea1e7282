// The accelerator's interrupt-level register: mask bits, the reported level, the INT
// output, and the kernel's whole acknowledgement sequence for a CIA B timer interrupt.
#include <gtest/gtest.h>
#include <vector>
#include "board/accelerator.h"
#include "board/cia.h"
#include "board/paula_interrupts.h"

using namespace ruze;

namespace {

constexpr uint32_t ipl = Accelerator::reg_ipl;

// CIA B, Paula and the accelerator wired as on the board; INT recorded as it changes.
struct Path {
    Timeline timeline;
    Cia cia{{"CIA B", false, 709379, 1, 15625, 0xff}, timeline};
    PaulaInterrupts paula;
    Accelerator acc;
    std::vector<bool> int_changes;
    Path() {
        cia.on_irq = [this](bool on) { paula.set_int6(0, on); };
        paula.on_level_change = [this](int l) { acc.set_paula_level(l); };
        acc.on_int = [this](bool on) { int_changes.push_back(on); };
    }
    bool int_line() const { return acc.int_asserted(); }
    void run_for(Picoseconds t) {
        timeline.advance(t);
        timeline.run_due();
    }
};

} // namespace

TEST(Accelerator, ResetBlocksEveryLevel) {
    Accelerator acc;
    acc.set_paula_level(6);
    EXPECT_FALSE(acc.int_asserted());
    EXPECT_EQ(acc.read_byte(ipl), 0x38);   // mask 0, no level reported (bits 3-5 read 7)
    acc.write_byte(ipl, 0x40);
    acc.write_byte(ipl, 0x87);
    EXPECT_TRUE(acc.int_asserted());
    EXPECT_EQ(acc.read_byte(ipl), 0x0f);
}

TEST(Accelerator, MaskBlocksLevelsAtOrBelowIt) {
    struct Case { uint8_t mask; int level; bool asserted; };
    const Case cases[] = {
        {7, 1, true}, {7, 7, true}, {6, 1, false}, {6, 2, true}, {1, 6, false}, {1, 7, true}, {0, 7, false},
    };
    for (const Case& c : cases) {
        Accelerator acc;
        acc.write_byte(ipl, 0x80 | c.mask);
        if (c.level == 7) acc.set_nmi(true); else acc.set_paula_level(c.level);
        EXPECT_EQ(acc.int_asserted(), c.asserted) << int(c.mask) << " " << c.level;
        uint8_t expect_bits = uint8_t(((c.asserted ? c.level : 0) ^ 7) << 3);
        EXPECT_EQ(acc.read_byte(ipl) & 0x38, expect_bits);
        EXPECT_EQ(acc.read_byte(ipl) & 7, c.mask);
    }
}

TEST(Accelerator, BitSixLatchesAndReadsHaveNoSideEffects) {
    Accelerator acc;
    acc.write_byte(ipl, 0xc0);
    EXPECT_EQ(acc.read_byte(ipl) & 0x40, 0x40);
    EXPECT_EQ(acc.read_byte(ipl) & 0x40, 0x40);
    acc.write_byte(ipl, 0x40);
    EXPECT_EQ(acc.read_byte(ipl) & 0x40, 0);
}

TEST(Accelerator, RawReportShowsTheLevelButIntStaysGated) {
    Accelerator acc;
    acc.set_raw_report(true);
    acc.write_byte(ipl, 0x81);                 // mask level 6
    acc.set_paula_level(3);
    EXPECT_FALSE(acc.int_asserted());
    EXPECT_EQ((acc.read_byte(ipl) >> 3 & 7) ^ 7, 3);
}

TEST(Accelerator, CiaBTimerSequenceAsTheKernelRunsIt) {
    Path p;
    // Interrupt set-up: Paula cleared, board opened, master on, CIA B's TA and EXTER enabled.
    p.paula.write_intena(0x7fff);
    p.paula.write_intreq(0x7fff);
    p.acc.write_byte(ipl, 0x40);
    p.acc.write_byte(ipl, 0x87);
    p.paula.write_intena(0xc000);
    p.cia.write_register(Cia::icr, 0x81);
    p.paula.write_intena(0xa000);
    p.cia.write_register(Cia::cra, 0x08);
    p.cia.write_register(Cia::talo, 0x10);
    p.cia.write_register(Cia::tahi, 0x00);
    EXPECT_FALSE(p.int_line());

    // 1. The underflow pulls /IRQ, EXTER is requested, Paula's level 6 passes the board.
    p.run_for(time_of_tick(0x11, 709379));
    ASSERT_TRUE(p.int_line());

    // 2. Pending-level query and the mask raised to the level.
    uint8_t v = p.acc.read_byte(ipl);
    EXPECT_EQ(v, 0x0f);
    int level = ((v >> 3) & 7) ^ 7;
    EXPECT_EQ(level, 6);
    p.acc.write_byte(ipl, uint8_t(((v >> 3) & 7) | 0x80));
    p.acc.write_byte(ipl, uint8_t(level));
    EXPECT_EQ(p.acc.mask(), 1);
    EXPECT_FALSE(p.int_line());

    // 3. The CIA handler: ICR read releases /IRQ, EXTER acknowledged and re-enabled.
    EXPECT_EQ(p.cia.read_register(Cia::icr), 0x81);
    p.paula.write_intreq(0x2000);
    p.paula.write_intena(0x2000);
    p.paula.write_intena(0xa000);
    EXPECT_EQ(p.paula.level(), 0);

    // 4. End of the level: the mask goes back to what it was.
    uint8_t m = v & 7;
    p.acc.write_byte(ipl, uint8_t(m | 0x80));
    p.acc.write_byte(ipl, uint8_t(m ^ 7));
    EXPECT_EQ(p.acc.mask(), 7);

    // 5. Nothing more pending.
    EXPECT_EQ(p.acc.read_byte(ipl), 0x3f);
    EXPECT_FALSE(p.int_line());
    EXPECT_EQ(p.int_changes, (std::vector<bool>{true, false}));
}

TEST(Accelerator, RestartSequenceEndsOnTheWriteOfFour) {
    Accelerator acc;
    std::vector<std::string> log;
    int restarts = 0;
    acc.log = [&](const std::string& t) { log.push_back(t); };
    acc.on_restart = [&] { restarts++; };
    for (uint8_t b : {0x60, 0x50, 0x30}) acc.write_byte(Accelerator::reg_restart_b, b);
    acc.write_byte(Accelerator::reg_restart_a, 0x40);
    EXPECT_EQ(restarts, 0);
    acc.write_byte(Accelerator::reg_control, 4);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(log.size(), 5u);
    acc.write_byte(Accelerator::reg_ram_timing, 0x8c);
    EXPECT_EQ(acc.read_byte(Accelerator::reg_ram_timing), 0x8c);
}

TEST(Accelerator, SpuriousPulseAssertsIntWithoutALevel) {
    Accelerator acc;
    acc.write_byte(ipl, 0x87);
    acc.spurious_pulse();
    EXPECT_TRUE(acc.int_asserted());
    EXPECT_EQ(acc.read_byte(ipl), 0x3f);
    EXPECT_FALSE(acc.int_asserted());
}
