/*
 * Keeps a calendar in virtual time and shows it to the guest as 4-bit digit registers in either of
 * two layouts. A timeline event calls tick() each second, which advances the ClockTime or, while
 * the control register freezes the digits, counts the second as owed. Guest accesses go through
 * read_byte() and write_byte() to the register functions, which find a digit with digit_field(). A
 * write to register 13 pays the owed seconds back through catch_up().
 */
#include "board/battery_clock.h"

namespace ruze {

namespace {
int days_in_month(int month, int year) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 31;   // digits a guest wrote: count on, never index out
    // The year has two digits, so no century rule can apply and year 00 counts as a leap year.
    if (month == 2 && year % 4 == 0) return 29;
    return days[month - 1];
}
constexpr uint8_t a3000_timer_enable = 0x8;
constexpr uint8_t a2000_hold = 0x1, a2000_24h = 0x4, a2000_pm = 0x4;
} // namespace

// Each field carries into the next only on overflow, and the weekday moves with the day. From
// 23:59:59 on 31 December 99 one call gives 00:00:00 on 1 January 00. A second of 75 written by a
// guest wraps to 0 at the next count.
void ClockTime::advance_second() {
    if (++second < 60) return;
    second = 0;
    if (++minute < 60) return;
    minute = 0;
    if (++hour < 24) return;
    hour = 0;
    weekday = (weekday + 1) % 7;
    if (++day <= days_in_month(month, year)) return;
    day = 1;
    if (++month <= 12) return;
    month = 1;
    year = (year + 1) % 100;
}

BatteryClock::BatteryClock(Style style, const ClockTime& start, bool stuck, Timeline& timeline)
    : style_(style), time_(start), stuck_(stuck), timeline_(timeline) {
    if (style_ == Style::a3000) control_ = a3000_timer_enable;
    next_tick_ = timeline_.now() + ps_per_second;
    // A stuck clock never schedules a tick, so event_ stays 0 and the destructor has nothing to
    // cancel.
    if (!stuck_) event_ = timeline_.schedule(next_tick_, [this] { tick(); });
}

BatteryClock::~BatteryClock() {
    if (event_) timeline_.cancel(event_);
}

bool BatteryClock::frozen() const {
    if (style_ == Style::a3000) return !(control_ & a3000_timer_enable);
    return control_ & a2000_hold;
}

void BatteryClock::tick() {
    // From the due time, not from now: a late event must not stretch the second.
    next_tick_ += ps_per_second;
    event_ = timeline_.schedule(next_tick_, [this] { tick(); });
    if (frozen()) seconds_owed_++;
    else time_.advance_second();
}

// Runs after a write to register 13. While the digits are still frozen the debt is kept; once they
// are released, the owed seconds are added to whatever digits were written meanwhile.
void BatteryClock::catch_up() {
    while (seconds_owed_ && !frozen()) {
        time_.advance_second();
        seconds_owed_--;
    }
}

// The field behind digit register n and the digit's weight (1 or 10).
int* BatteryClock::digit_field(unsigned n, int& scale) {
    struct Map { int ClockTime::* field; int scale; };
    static constexpr Map a3000[13] = {
        {&ClockTime::second, 1}, {&ClockTime::second, 10}, {&ClockTime::minute, 1}, {&ClockTime::minute, 10},
        {&ClockTime::hour, 1}, {&ClockTime::hour, 10}, {&ClockTime::weekday, 1}, {&ClockTime::day, 1},
        {&ClockTime::day, 10}, {&ClockTime::month, 1}, {&ClockTime::month, 10}, {&ClockTime::year, 1},
        {&ClockTime::year, 10},
    };
    static constexpr Map a2000[13] = {
        {&ClockTime::second, 1}, {&ClockTime::second, 10}, {&ClockTime::minute, 1}, {&ClockTime::minute, 10},
        {&ClockTime::hour, 1}, {&ClockTime::hour, 10}, {&ClockTime::day, 1}, {&ClockTime::day, 10},
        {&ClockTime::month, 1}, {&ClockTime::month, 10}, {&ClockTime::year, 1}, {&ClockTime::year, 10},
        {&ClockTime::weekday, 1},
    };
    if (n >= 13) return nullptr;
    const Map& m = (style_ == Style::a3000 ? a3000 : a2000)[n];
    scale = m.scale;
    return &(time_.*m.field);
}

uint8_t BatteryClock::read_byte(uint32_t offset) {
    // Registers sit on the last byte of each longword and repeat every 64 bytes: offset 0x37 is
    // register 13.
    if ((offset & 3) != 3) return 0xff;
    return read_register((offset >> 2) & 0xf);
}

void BatteryClock::write_byte(uint32_t offset, uint8_t value) {
    if ((offset & 3) == 3) write_register((offset >> 2) & 0xf, value);
}

uint8_t BatteryClock::read_register(unsigned n) {
    if (style_ == Style::a3000) {
        if (n == 13) return control_ & 0xf;
        if (n == 14) return test_ & 0xf;
        if (n == 15) return 0;
        if ((control_ & 3) == 1) return bank1_[n] & 0xf;
        if (control_ & 3) return 0;
    } else {
        if (n == 13) return control_ & a2000_hold;   // BUSY never shows: the digits are stable
        if (n == 14) return reg_e_ & 0xf;
        if (n == 15) return reg_f_ & 0xf;
    }
    int scale;
    int* field = digit_field(n, scale);
    int value = *field;
    bool twelve_hour = style_ == Style::a2000 && !(reg_f_ & a2000_24h);
    // Hour 0 shows as 12, and hour 23 as 11 with the PM bit: ones digit 1, tens digit 1 | 4 = 5.
    if (field == &time_.hour && twelve_hour) {
        int h12 = value % 12 ? value % 12 : 12;
        if (scale == 1) return uint8_t(h12 % 10);
        return uint8_t(h12 / 10 | (value >= 12 ? a2000_pm : 0));
    }
    return uint8_t(scale == 1 ? value % 10 : value / 10);
}

void BatteryClock::write_register(unsigned n, uint8_t value) {
    value &= 0xf;
    if (n == 13) {
        control_ = value;
        catch_up();
        return;
    }
    if (style_ == Style::a3000) {
        if (n == 14) { test_ = value; return; }
        if (n == 15) return;
        if ((control_ & 3) == 1) { bank1_[n] = value; return; }
        if (control_ & 3) return;
    } else {
        if (n == 14) { reg_e_ = value; return; }
        if (n == 15) { reg_f_ = value; return; }
    }
    int scale;
    int* field = digit_field(n, scale);
    bool twelve_hour = style_ == Style::a2000 && !(reg_f_ & a2000_24h);
    if (field == &time_.hour && twelve_hour) {
        int h12 = *field % 12 ? *field % 12 : 12;
        bool pm = *field >= 12;
        // A new ones digit keeps the tens digit and the half of the day: with 23 stored, writing 2
        // makes 12 PM, stored as 12.
        if (scale == 1) h12 = h12 / 10 * 10 + value;
        else { h12 = (value & 3) * 10 + h12 % 10; pm = value & a2000_pm; }
        *field = h12 % 12 + (pm ? 12 : 0);
        return;
    }
    *field = scale == 1 ? *field / 10 * 10 + value : value * 10 + *field % 10;
}

} // namespace ruze
