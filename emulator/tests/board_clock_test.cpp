// The battery clocks: register layouts of both styles, the second-by-second calendar with
// its carries, the freezes (A3000 timer enable, A2000 HOLD), 12-hour mode and a stuck clock.
#include <gtest/gtest.h>
#include "board/battery_clock.h"

using namespace ruze;

namespace {

using Style = BatteryClock::Style;

// Register n's byte address inside the clock window.
constexpr uint32_t reg(unsigned n) { return 4 * n + 3; }

// Joins two digit registers into a number. Only the low nibble holds a digit, and tens_mask also
// drops flag bits that share the tens register: the hour tens use mask 3, because bit 2 there is
// the PM flag in 12-hour mode.
int field(BatteryClock& c, unsigned ones, unsigned tens, uint8_t tens_mask = 0xf) {
    return (c.read_byte(reg(tens)) & tens_mask) * 10 + (c.read_byte(reg(ones)) & 0xf);
}

// Each number is the register of a field's ones digit, with its tens digit in the next register.
// The weekday has a single digit; a2000 keeps it after the year, which moves day, month and year
// down by one.
struct Layout { Style style; unsigned s, mi, h, wd, d, mo, y; };
constexpr Layout a3000{Style::a3000, 0, 2, 4, 6, 7, 9, 11};
constexpr Layout a2000{Style::a2000, 0, 2, 4, 12, 6, 8, 10};

} // namespace

TEST(BatteryClock, BothLayoutsReadTheTime) {
    ClockTime t{56, 34, 12, 28, 2, 24, 3};
    for (const Layout& l : {a3000, a2000}) {
        Timeline tl;
        BatteryClock c(l.style, t, false, tl);
        EXPECT_EQ(field(c, l.s, l.s + 1), 56);
        EXPECT_EQ(field(c, l.mi, l.mi + 1), 34);
        EXPECT_EQ(field(c, l.h, l.h + 1, 3), 12);
        EXPECT_EQ(c.read_byte(reg(l.wd)) & 0xf, 3);
        EXPECT_EQ(field(c, l.d, l.d + 1), 28);
        EXPECT_EQ(field(c, l.mo, l.mo + 1), 2);
        EXPECT_EQ(field(c, l.y, l.y + 1), 24);
        EXPECT_EQ(c.read_byte(reg(0) - 1), 0xff);   // only the 4n + 3 bytes answer
    }
}

TEST(BatteryClock, SecondsCarryThroughTheCalendar) {
    struct Case { ClockTime start; ClockTime expect; };
    const Case cases[] = {
        {{59, 59, 23, 28, 2, 24, 6}, {0, 0, 0, 29, 2, 24, 0}},     // leap year: February 29
        {{59, 59, 23, 28, 2, 23, 2}, {0, 0, 0, 1, 3, 23, 3}},
        {{59, 59, 23, 30, 4, 5, 1}, {0, 0, 0, 1, 5, 5, 2}},
        {{59, 59, 23, 31, 12, 99, 5}, {0, 0, 0, 1, 1, 0, 6}},      // 99 rolls to 00
        {{59, 9, 13, 1, 1, 0, 0}, {0, 10, 13, 1, 1, 0, 0}},
    };
    // Four cases start one second before midnight, so a single tick has to ripple through every
    // field that is due to change, with weekday 6 wrapping to 0. The last case checks that a carry
    // stops at the minutes, 9 becoming 10.
    for (const Case& c : cases) {
        Timeline tl;
        BatteryClock clock(Style::a3000, c.start, false, tl);
        tl.advance(ps_per_second);
        tl.run_due();
        const ClockTime& t = clock.time();
        EXPECT_EQ(t.second, c.expect.second);
        EXPECT_EQ(t.minute, c.expect.minute);
        EXPECT_EQ(t.hour, c.expect.hour);
        EXPECT_EQ(t.day, c.expect.day);
        EXPECT_EQ(t.month, c.expect.month);
        EXPECT_EQ(t.year, c.expect.year);
        EXPECT_EQ(t.weekday, c.expect.weekday);
    }
}

// Clearing bit 3 of register 13 holds the readable digits while time runs on. Setting it again
// catches up: 10 plus the 3 frozen seconds gives 13.
TEST(BatteryClock, A3000FreezesWhileTimerEnableIsClear) {
    Timeline tl;
    BatteryClock c(Style::a3000, {10, 0, 0, 1, 1, 0, 0}, false, tl);
    c.write_byte(reg(13), 0x0);                     // the kernel's "clear the low nibble"
    tl.advance(3 * ps_per_second);
    tl.run_due();
    EXPECT_EQ(field(c, 0, 1), 10);
    c.write_byte(reg(13), 0x9);                     // timer on, bank 1 selected
    EXPECT_EQ(c.time().second, 13);                 // the frozen seconds are not lost
    EXPECT_EQ(c.read_byte(reg(13)) & 0xf, 9);
    // Back to bank 0 with the timer still on, so that the digit writes below reach the time.
    c.write_byte(reg(13), 0x8);
    // Partial write-back of minutes and seconds, as the kernel's periodic update does.
    c.write_byte(reg(0), 5);
    // Each write replaces one digit and keeps the other: seconds go 13, 15, 45 and minutes 0, 7,
    // 17.
    c.write_byte(reg(1), 4);
    c.write_byte(reg(2), 7);
    c.write_byte(reg(3), 1);
    EXPECT_EQ(c.time().second, 45);
    EXPECT_EQ(c.time().minute, 17);
}

TEST(BatteryClock, A2000HoldFreezesAndBusyNeverSticks) {
    Timeline tl;
    BatteryClock c(Style::a2000, {58, 0, 0, 1, 1, 0, 0}, false, tl);
    c.write_byte(reg(13), 0x1);
    EXPECT_EQ(c.read_byte(reg(13)) & 0x2, 0);
    tl.advance(5 * ps_per_second);
    tl.run_due();
    EXPECT_EQ(field(c, 0, 1), 58);
    // Releasing HOLD applies the 5 held seconds with their carry: 58 + 5 = 63, so one minute and 3
    // seconds.
    c.write_byte(reg(13), 0x0);
    EXPECT_EQ(c.time().second, 3);
    EXPECT_EQ(c.time().minute, 1);
}

TEST(BatteryClock, A2000TwelveHourMode) {
    struct Case { int hour24; int h12; bool pm; };
    // Midnight and noon both read as 12, so only the PM flag tells them apart.
    const Case cases[] = {{0, 12, false}, {9, 9, false}, {12, 12, true}, {13, 1, true}, {23, 11, true}};
    for (const Case& k : cases) {
        Timeline tl;
        BatteryClock c(Style::a2000, {0, 0, k.hour24, 1, 1, 0, 0}, false, tl);
        c.write_byte(reg(15), 0);                  // 24-hour bit clear
        EXPECT_EQ(field(c, 4, 5, 3), k.h12) << k.hour24;
        EXPECT_EQ(bool(c.read_byte(reg(5)) & 4), k.pm) << k.hour24;
        // Writing the same digits back keeps the hour.
        c.write_byte(reg(5), c.read_byte(reg(5)));
        // The PM flag went back with the tens digit just before. Hour 23 reads as tens 1 plus flag
        // 4, then ones 1, and must still be 23 after both writes.
        c.write_byte(reg(4), c.read_byte(reg(4)));
        EXPECT_EQ(c.time().hour, k.hour24);
    }
}

TEST(BatteryClock, StuckClockNeverAdvances) {
    Timeline tl;
    BatteryClock c(Style::a3000, {30, 0, 0, 1, 1, 0, 0}, true, tl);
    tl.advance(10 * ps_per_second);
    tl.run_due();
    EXPECT_EQ(field(c, 0, 1), 30);
}

TEST(BatteryClock, GuestDigitsOutOfRangeKeepCounting) {
    Timeline tl;
    BatteryClock c(Style::a3000, {59, 59, 23, 31, 12, 0, 0}, false, tl);
    // Month 12 passes through 02 on its way to 00, which is no calendar month. The day must still
    // roll from 31 to 1 at midnight.
    c.write_byte(reg(10), 0);
    c.write_byte(reg(9), 0);                        // month 00
    tl.advance(2 * ps_per_second);
    tl.run_due();
    EXPECT_EQ(c.time().day, 1);
}
