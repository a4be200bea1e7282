// The battery-backed clock at 0xdc0000: sixteen 4-bit registers at 4n + 3. Two chips were
// fitted: the A3000 style (bank-switched, frozen while its timer-enable bit is clear) and
// the A2000 style (HOLD freezes the visible digits, BUSY, 12/24-hour mode). Both count the
// same calendar, advanced once per emulated second.
#pragma once
#include <cstdint>
#include "board/device.h"
#include "timeline/timeline.h"

namespace ruze {

struct ClockTime {
    int second = 0, minute = 0, hour = 0;   // hour 0-23
    int day = 1, month = 1, year = 0;       // year: two digits, 00-99
    int weekday = 0;                        // 0-6
    void advance_second();
};

class BatteryClock final : public ByteDevice {
public:
    static constexpr uint32_t base = 0xdc0000, window = 0x10000;
    enum class Style { a3000, a2000 };

    BatteryClock(Style style, const ClockTime& start, bool stuck, Timeline& timeline);
    ~BatteryClock() override;

    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;
    uint8_t read_register(unsigned n);
    void write_register(unsigned n, uint8_t value);

    const ClockTime& time() const { return time_; }

private:
    bool frozen() const;
    void tick();
    void catch_up();
    int* digit_field(unsigned n, int& scale);

    Style style_;
    ClockTime time_;
    bool stuck_;
    Timeline& timeline_;
    Timeline::EventId event_ = 0;
    Picoseconds next_tick_ = 0;
    unsigned seconds_owed_ = 0;   // seconds that passed while the digits were frozen
    uint8_t control_ = 0;         // A3000: mode register 13; A2000: register D
    uint8_t reg_e_ = 0, reg_f_ = 0x4;    // A2000: E, F (24-hour mode by default)
    uint8_t bank1_[13] = {};      // A3000: alarm and configuration bank
    uint8_t test_ = 0;
};

} // namespace ruze
