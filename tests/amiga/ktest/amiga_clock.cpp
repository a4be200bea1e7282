// The battery clock as the board keeps it. The suite runs with the clock started at
// 2005-06-07 20:09:10 (the A1200's clock in 12-hour mode, so the afternoon bit is used),
// a few seconds before the test looks.
#include <amiga/amiga_hooks.h>
#include <amiga/amigahw.h>
#include <asm/machdep.h>
#include <ruze/ruze.h>
#include <asm/time.h>
#include <tavek/ktest.h>
#include <tavek/time.h>
#include "clock_reading.h"

// Needs the clock started at a fixed date.
KTEST_OWN_BOOT(amiga_clock);

KTEST(amiga_clock, reads_the_started_time) {
    rtc_time t;
    KT_EXPECT_EQ(amiga_battery_clock(0, &t), 0);
    KT_EXPECT_EQ(t.tm_year, 105);
    KT_EXPECT_EQ(t.tm_mon, 5);
    KT_EXPECT_EQ(t.tm_mday, 7);
    KT_EXPECT_EQ(t.tm_hour, 20);
    KT_EXPECT_EQ(t.tm_min, 9);
    KT_EXPECT(t.tm_sec >= 10 && t.tm_sec < 40);

    unsigned long now = ruze_clock_read();
    KT_EXPECT(now >= 1118174950 && now < 1118174980);  // 2005-06-07 20:09:10 and on
    // the wall time started from the same clock
    KT_EXPECT(xtime.tv_sec <= long(now) && long(now) - xtime.tv_sec < 30);
}

KTEST(amiga_clock, write_then_read_back) {
    rtc_time saved, t, back;
    amiga_battery_clock(0, &saved);
    t = {30, 45, 13, 28, 1, 100, 1, 0, 0};  // 2000-02-28 13:45:30, a Monday
    amiga_battery_clock(1, &t);
    amiga_battery_clock(0, &back);
    KT_EXPECT_EQ(back.tm_year, 100);
    KT_EXPECT_EQ(back.tm_mon, 1);
    KT_EXPECT_EQ(back.tm_mday, 28);
    KT_EXPECT_EQ(back.tm_hour, 13);
    KT_EXPECT_EQ(back.tm_min, 45);
    KT_EXPECT(back.tm_sec == 30 || back.tm_sec == 31);
    KT_EXPECT_EQ(back.tm_wday, 1);

    // the periodic write-back touches only minutes and seconds
    KT_EXPECT_EQ(amiga_clock_set_minsec(1000 * 3600 + 12 * 60 + 5), 0);
    amiga_battery_clock(0, &back);
    KT_EXPECT_EQ(back.tm_hour, 13);
    KT_EXPECT_EQ(back.tm_min, 12);
    KT_EXPECT(back.tm_sec == 5 || back.tm_sec == 6);
    amiga_battery_clock(1, &saved);
}

// Two reads in one second: the second waits about half a millisecond.
KTEST(amiga_clock, unchanged_second_read_waits) {
    int y, mo, d, h, mi, s;
    amiga_hook_clock_read(&y, &mo, &d, &h, &mi, &s);
    unsigned long t0 = clock_test::now();
    amiga_hook_clock_read(&y, &mo, &d, &h, &mi, &s);
    unsigned long t1 = clock_test::now();
    amiga_hook_clock_read(&y, &mo, &d, &h, &mi, &s);
    unsigned long half_ms = tb_ticks_per_jiffy / 20;
    KT_EXPECT(clock_test::between(t0, t1) >= half_ms * 8 / 10);
    KT_EXPECT(clock_test::between(t0, t1) < half_ms * 4);
}
