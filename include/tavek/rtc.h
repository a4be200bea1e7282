// The generic real-time clock device: misc minor 135 over the battery clock, and
// /proc/driver/rtc.
#pragma once
#include <tavek/types.h>

constexpr int RTC_MINOR = 135;

enum : unsigned {
    RTC_GET_TIME = 0x40247009,
    RTC_SET_TIME = 0x8024700a,
    RTC_SET_ADJUST = 0x801c7012,
    RTC_GET_ADJUST = 0x401c7011,
    RTC_UPDATE_IRQ_ON = 0x20007003,
    RTC_UPDATE_IRQ_OFF = 0x20007004,
};

struct rtc_time;

extern "C" {
// The /proc/driver/rtc text, through the /proc read protocol.
int rtc_proc_read(char* page, char** start, long offset, int count, int* eof, void* data);
// 0 when the broken-down time is a real date and time, else -EINVAL.
int rtc_valid_time(const rtc_time* t);
void rtc_exit();
}
