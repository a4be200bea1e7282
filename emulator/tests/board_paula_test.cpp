// Paula's interrupt registers: set/clear writes, the master enable, the level output, and
// the INT2/INT6 lines that hold their request bits.
#include <gtest/gtest.h>
#include <vector>
#include "board/paula_interrupts.h"

using namespace ruze;

TEST(Paula, SetAndClearWrites) {
    PaulaInterrupts p;
    p.write_intena(0x8000 | 0x4000 | 0x0028);
    EXPECT_EQ(p.intenar(), 0x4028);
    p.write_intena(0x0008);
    EXPECT_EQ(p.intenar(), 0x4020);
    p.write_intreq(0x8000 | 0x0021);
    EXPECT_EQ(p.intreqr(), 0x0021);
    p.write_intreq(0x7fff);
    EXPECT_EQ(p.intreqr(), 0);
}

TEST(Paula, LevelIsHighestEnabledRequestUnderMasterEnable) {
    struct Case { uint16_t enable, request; int level; };
    const Case cases[] = {
        {0x4000 | 0x0004, 0x0004, 1},      // SOFT
        {0x4000 | 0x0008, 0x0008, 2},      // PORTS
        {0x4000 | 0x0020, 0x0020, 3},      // VERTB
        {0x4000 | 0x0200, 0x0200, 4},      // AUD2
        {0x4000 | 0x0800, 0x0800, 5},      // RBF
        {0x4000 | 0x2000, 0x2000, 6},      // EXTER
        {0x4000 | 0x2fff, 0x0801, 5},      // the higher of two
        {0x0000 | 0x2000, 0x2000, 0},      // no master enable
        {0x4000 | 0x0020, 0x2000, 0},      // requested but not enabled
        {0x4000 | 0x3fff, 0x4000, 0},      // INTEN in the request register is not a source
    };
    for (const Case& c : cases) {
        PaulaInterrupts p;
        p.write_intena(0x8000 | c.enable);
        p.write_intreq(0x8000 | c.request);
        EXPECT_EQ(p.level(), c.level) << std::hex << c.enable << " " << c.request;
    }
}

TEST(Paula, LevelChangesAreReportedAtOnce) {
    PaulaInterrupts p;
    std::vector<int> seen;
    p.on_level_change = [&](int l) { seen.push_back(l); };
    p.write_intena(0xc000 | 0x0004);
    p.write_intreq(0x8004);           // software request raises level 1
    p.write_intena(0x8000 | 0x0020);
    p.request(0x0020);                // a chip's request: level 3
    p.write_intreq(0x0020);           // acknowledged: back to 1
    p.write_intena(0x4000);           // master off
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 1, 0}));
}

TEST(Paula, HeldLinesKeepTheirRequestBits) {
    PaulaInterrupts p;
    p.write_intena(0xc000 | 0x2008);
    p.set_int2(0, true);
    p.set_int6(2, true);
    EXPECT_EQ(p.intreqr() & 0x2008, 0x2008);
    EXPECT_EQ(p.level(), 6);
    p.write_intreq(0x2008);           // a clear does not stick while the lines are low
    EXPECT_EQ(p.intreqr() & 0x2008, 0x2008);
    p.set_int6(2, false);
    p.write_intreq(0x2000);
    EXPECT_EQ(p.level(), 2);
    // Two sources on INT2: the bit stays until both let go.
    p.set_int2(1, true);
    p.set_int2(0, false);
    p.write_intreq(0x0008);
    EXPECT_EQ(p.intreqr() & 0x0008, 0x0008);
    p.set_int2(1, false);
    p.write_intreq(0x0008);
    EXPECT_EQ(p.intreqr(), 0);
    EXPECT_EQ(p.level(), 0);
}
