// The /proc/driver/rtc text over the battery clock, read whole and in pieces.
#include <tavek/ktest.h>
#include <tavek/rtc.h>
#include <tavek/string.h>
#include <amiga/amiga_hooks.h>

// Sets the battery clock to a known time and reads the proc text whole. That full text then serves
// as the reference for reads at other offsets, which must return the same bytes, a short count
// near the end and nothing past it. A separate table checks the limits of time validation.
KTEST(rtc, proc_text) {
    // Months count from 0 and years from 1900, so 2 is March and 126 is 2026.
    rtc_time t = {7, 6, 5, 4, 2, 126, -1, 0, 0};  // 2026-03-04 05:06:07
    amiga_battery_clock(1, &t);
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    int len = rtc_proc_read(page, &start, 0, 4096, &eof, nullptr);
    KT_EXPECT(len > 0 && eof == 1 && start == page);
    page[len] = 0;
    // The 18 characters stop at the tens digit of the seconds, so a clock that has moved on from
    // 07 to 08 still matches.
    KT_EXPECT(!strncmp(page, "rtc_time\t: 05:06:0", 18));
    KT_EXPECT(strstr(page, "\nrtc_date\t: 2026-03-04\nrtc_epoch\t: 1900\nalarm\t\t: 00:00:00\n"));
    KT_EXPECT(strstr(page, "\nDST_enable\t: no\nBCD\t\t: yes\n24hr\t\t: yes\nsquare_wave\t: no\n"
                           "alarm_IRQ\t: no\nupdate_IRQ\t: no\nperiodic_IRQ\t: no\n"
                           "periodic_freq\t: 0\nbatt_status\t: okay\n"));
    KT_EXPECT_EQ(int(strlen(page)), len);

    static char piece[4096];
    eof = 0;
    int part = rtc_proc_read(piece, &start, 10, 20, &eof, nullptr);
    KT_EXPECT_EQ(part, 20);
    KT_EXPECT_EQ(eof, 0);
    KT_EXPECT(!memcmp(start, page + 10, 20));
    part = rtc_proc_read(piece, &start, len - 5, 100, &eof, nullptr);
    // Only 5 of the 100 bytes asked for remain, so the count is short and eof is set.
    KT_EXPECT(part == 5 && eof == 1);
    part = rtc_proc_read(piece, &start, len + 100, 100, &eof, nullptr);
    KT_EXPECT_EQ(part, 0);
}

KTEST(rtc, valid_times) {
    static const struct {
        rtc_time t;
        int want;
    } cases[] = {
        {{0, 0, 0, 29, 1, 100, 0, 0, 0}, 0},      // 2000 is a leap year
        {{0, 0, 0, 29, 1, 0, 0, 0, 0}, -22},      // 1900 is not
        {{59, 59, 23, 31, 11, 199, 0, 0, 0}, 0},  // last second of 2099
        {{0, 0, 0, 31, 10, 100, 0, 0, 0}, -22},   // 31 November
        {{0, 0, 0, 1, 12, 100, 0, 0, 0}, -22},
        {{0, 0, 0, 1, -1, 100, 0, 0, 0}, -22},
        {{0, -1, 0, 1, 0, 100, 0, 0, 0}, -22},
        {{0, 0, -1, 1, 0, 100, 0, 0, 0}, -22},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(rtc_valid_time(&c.t), c.want);
}
