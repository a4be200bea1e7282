// The battery-backed clocks: an RP5C01-type chip on the A3000 family, an MSM6242-type chip
// on the others. Sixteen 4-bit registers, decimal digits as tens and ones.
#include <amiga/amiga_hooks.h>
#include <amiga/amigahw.h>
#include <asm/delay.h>
#include <tavek/kernel.h>

constexpr u32 RTC_PHYS = 0xdc0000;

// Register offsets (ones, tens) of each field.
struct clock_layout {
    u8 sec, min, hour, weekday, day, month, year;
};
static constexpr clock_layout a3000_regs = {0x03, 0x0b, 0x13, 0x1b, 0x1f, 0x27, 0x2f};
static constexpr clock_layout a2000_regs = {0x03, 0x0b, 0x13, 0x33, 0x1b, 0x23, 0x2b};
constexpr u8 RTC_CONTROL = 0x37;
constexpr u8 RTC_A2000_MODE = 0x3f;
constexpr u8 A2000_HOLD = 0x1, A2000_BUSY = 0x2, A2000_24H = 0x4, A2000_PM = 0x4;

static u8 reg(u8 off) { return io_read8(RTC_PHYS + off) & 0xf; }
static void set_reg(u8 off, u8 v) { io_write8(RTC_PHYS + off, v); }
static int digits(u8 ones) { return reg(ones + 4) * 10 + reg(ones); }
static void set_digits(u8 ones, int v) {
    set_reg(ones, u8(v % 10));
    set_reg(ones + 4, u8(v / 10));
}

static constinit int clock_last_sum_a3000;
static constinit int clock_last_sum_a2000;

// Two reads within one second would hand out the same time twice; wait about 0.5 ms.
static void wait_if_unchanged(int sum, int* last) {
    if (sum == *last) __delay(100 * ((2147000ull * loops_per_jiffy) >> 32));
    *last = sum;
}

static void a3000_open() { set_reg(RTC_CONTROL, io_read8(RTC_PHYS + RTC_CONTROL) & 0xf0); }
static void a3000_close() { set_reg(RTC_CONTROL, u8((io_read8(RTC_PHYS + RTC_CONTROL) & 0xf0) | 9)); }

static void a2000_hold() {
    set_reg(RTC_CONTROL, u8((io_read8(RTC_PHYS + RTC_CONTROL) & 0xf0) | A2000_HOLD));
    while (reg(RTC_CONTROL) & A2000_BUSY) {
    }
}
static void a2000_release() {
    set_reg(RTC_CONTROL, u8(io_read8(RTC_PHYS + RTC_CONTROL) & 0xf0 & ~A2000_HOLD));
}
static bool a2000_12h() { return !(reg(RTC_A2000_MODE) & A2000_24H); }

static int a2000_hour() {
    int tens = reg(a2000_regs.hour + 4);
    int hour = (tens & 3) * 10 + reg(a2000_regs.hour);
    if (a2000_12h()) {
        bool pm = tens & A2000_PM;
        if (hour == 12 && !pm)
            hour = 0;
        else if (hour != 12 && pm)
            hour += 12;
    }
    return hour;
}

static void set_a2000_hour(int hour) {
    u8 pm = 0;
    if (a2000_12h() && hour >= 12) {
        hour -= 12;
        pm = A2000_PM;
    }
    set_reg(a2000_regs.hour, u8(hour % 10));
    set_reg(a2000_regs.hour + 4, u8(hour / 10 | pm));
}

void a3000_read_clock(int* year, int* mon, int* day, int* hour, int* min, int* sec) {
    a3000_open();
    *sec = digits(a3000_regs.sec);
    *min = digits(a3000_regs.min);
    *hour = digits(a3000_regs.hour);
    *day = digits(a3000_regs.day);
    *mon = digits(a3000_regs.month);
    *year = digits(a3000_regs.year);
    a3000_close();
    wait_if_unchanged(*sec + *min + *hour + *day + *mon + *year, &clock_last_sum_a3000);
}

void a2000_read_clock(int* year, int* mon, int* day, int* hour, int* min, int* sec) {
    a2000_hold();
    *sec = digits(a2000_regs.sec);
    *min = digits(a2000_regs.min);
    *hour = a2000_hour();
    *day = digits(a2000_regs.day);
    *mon = digits(a2000_regs.month);
    *year = digits(a2000_regs.year);
    a2000_release();
    wait_if_unchanged(*sec + *min + *hour + *day + *mon + *year, &clock_last_sum_a2000);
}

static void read_record(const clock_layout& r, rtc_time* t, bool a2000) {
    t->tm_sec = digits(r.sec);
    t->tm_min = digits(r.min);
    t->tm_hour = a2000 ? a2000_hour() : digits(r.hour);
    t->tm_mday = digits(r.day);
    t->tm_wday = reg(r.weekday);
    t->tm_mon = digits(r.month) - 1;
    t->tm_year = digits(r.year);
    if (t->tm_year <= 69) t->tm_year += 100;
}

static void write_record(const clock_layout& r, const rtc_time* t, bool a2000) {
    set_digits(r.sec, t->tm_sec);
    set_digits(r.min, t->tm_min);
    if (a2000)
        set_a2000_hour(t->tm_hour);
    else
        set_digits(r.hour, t->tm_hour);
    set_digits(r.day, t->tm_mday);
    if (t->tm_wday != -1) set_reg(r.weekday, u8(t->tm_wday));
    set_digits(r.month, t->tm_mon + 1);
    int year = t->tm_year;
    if (year > 99) year -= 100;
    set_digits(r.year, year);
}

int amiga_battery_clock(int op, rtc_time* t) {
    if (amiga_hw_present & A3000_CLK) {
        a3000_open();
        if (op)
            write_record(a3000_regs, t, false);
        else
            read_record(a3000_regs, t, false);
        a3000_close();
    } else {
        a2000_hold();
        if (op)
            write_record(a2000_regs, t, true);
        else
            read_record(a2000_regs, t, true);
        a2000_release();
    }
    return 0;
}

int amiga_clock_set_minsec(unsigned long seconds) {
    int min = int((seconds / 60) % 60), sec = int(seconds % 60);
    if (amiga_hw_present & A3000_CLK) {
        a3000_open();
        set_digits(a3000_regs.min, min);
        set_digits(a3000_regs.sec, sec);
        a3000_close();
    } else {
        a2000_hold();
        set_digits(a2000_regs.min, min);
        set_digits(a2000_regs.sec, sec);
        a2000_release();
    }
    return 0;
}
