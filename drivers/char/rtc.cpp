// /dev/rtc: the battery clock for user programs, one opener at a time. The clock itself is
// the platform's; this device only reads and writes broken-down times through its hook.
#include <tavek/rtc.h>
#include <tavek/miscdevice.h>
#include <tavek/file_table.h>
#include <tavek/proc_fs.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <amiga/amiga_hooks.h>
#include <asm/delay.h>
#include "ioctl_arg.h"

namespace {

// Gives user programs the battery clock in two ways: ioctls on a misc device that admits one
// opener at a time, and a text report under /proc. Both read through read_clock, which waits and
// then calls the platform hook; setting the time checks privilege, date and year range before it
// reaches the same hook. The /proc report does not look at the open flag, so it works while a
// program holds the device.
constexpr int RTC_SETTLE_US = 400;
constexpr int ADJUST_RECORD = 28;
constexpr int CLOCK_FIRST_YEAR = 70, CLOCK_LAST_YEAR = 169;  // years since 1900

int rtc_open_flag;
unsigned long rtc_irq_data;
int rtc_update_irq_on;  // never set: the battery clocks give no interrupts

// February has its common-year length here; rtc_valid_time adds the leap day.
constexpr u8 days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

void read_clock(rtc_time* t) {
    // Cleared first, so a field the hook leaves alone reads as 0 and not as stack contents.
    memset(t, 0, sizeof *t);
    udelay(RTC_SETTLE_US);
    amiga_hook_battery_clock(0, t);
}

int rtc_dev_ioctl(inode*, file*, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case RTC_GET_TIME: {
        rtc_time t;
        read_clock(&t);
        return ioctl_put(t, arg);
    }
    case RTC_SET_TIME: {
        if (!capable(CAP_SYS_TIME)) return -EACCES;
        rtc_time t;
        if (ioctl_get(t, arg)) return -EFAULT;
        // rtc_valid_time returns 0 for a good time, so nonzero means refusal. The clock is not
        // touched until both this and the year range pass.
        if (rtc_valid_time(&t)) return -EINVAL;
        // The battery clock keeps two year digits for 1970 to 2069: another year would be
        // stored as garbage and read back as some other date.
        if (t.tm_year < CLOCK_FIRST_YEAR || t.tm_year > CLOCK_LAST_YEAR) return -EINVAL;
        udelay(RTC_SETTLE_US);
        amiga_hook_battery_clock(1, &t);
        return 0;
    }
    case RTC_SET_ADJUST: {
        if (!capable(CAP_SYS_TIME)) return -EACCES;
        u8 adjust[ADJUST_RECORD];
        // The record is copied only to tell a bad pointer (EFAULT) from a request this device does
        // not support; a readable record still ends in EINVAL.
        if (ioctl_get(adjust, arg)) return -EFAULT;
        return -EINVAL;
    }
    // Succeeds because update interrupts are already off.
    case RTC_UPDATE_IRQ_OFF: return 0;
    default: return -EINVAL;
    }
}

int rtc_dev_open(inode*, file*) {
    // A second opener is turned away at once and does not wait; release clears the flag.
    if (rtc_open_flag) return -EBUSY;
    rtc_open_flag = 1;
    rtc_irq_data = 0;
    return 0;
}

int rtc_dev_release(inode*, file*) {
    rtc_open_flag = 0;
    return 0;
}

constexpr file_operations rtc_fops = {
    .ioctl = rtc_dev_ioctl,
    .open = rtc_dev_open,
    .release = rtc_dev_release,
};

constinit misc_device rtc_dev = {RTC_MINOR, "rtc", &rtc_fops, nullptr, nullptr, nullptr};

const char* yes_no(int v) { return v ? "yes" : "no"; }

}  // namespace

extern "C" int rtc_valid_time(const rtc_time* t) {
    long year = long(t->tm_year) + 1900;
    // tm_year 100 is 2000, divisible by 400, so February 29 is accepted; tm_year 200 is 2100,
    // which is not a leap year.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Must come before the table lookup below, which uses the month as its index.
    if (t->tm_mon < 0 || t->tm_mon >= 12) return -EINVAL;
    int days = days_in_month[t->tm_mon] + (leap && t->tm_mon == 1);
    if (t->tm_mday < 1 || t->tm_mday > days) return -EINVAL;
    if (t->tm_hour < 0 || t->tm_hour >= 24) return -EINVAL;
    if (t->tm_min < 0 || t->tm_min > 59 || t->tm_sec < 0 || t->tm_sec > 59) return -EINVAL;
    return 0;
}

extern "C" int rtc_proc_read(char* page, char** start, long offset, int count, int* eof, void*) {
    rtc_time t;
    read_clock(&t);
    char* p = page;
    // The year counts from 1900 and the month from 0, so 124 and 0 print as 2024 and 01.
    p += sprintf(p, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\nrtc_epoch\t: %04u\n",
                 t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 1900u);
    // No alarm: its fields are all zero.
    int alarm_hour = 0, alarm_min = 0, alarm_sec = 0;
    p += sprintf(p, "alarm\t\t: ");
    p += alarm_hour < 24 ? sprintf(p, "%02d:", alarm_hour) : sprintf(p, "**:");
    p += alarm_min < 60 ? sprintf(p, "%02d:", alarm_min) : sprintf(p, "**:");
    p += alarm_sec < 60 ? sprintf(p, "%02d\n", alarm_sec) : sprintf(p, "**\n");
    p += sprintf(p,
                 "DST_enable\t: %s\nBCD\t\t: %s\n24hr\t\t: %s\nsquare_wave\t: %s\n"
                 "alarm_IRQ\t: %s\nupdate_IRQ\t: %s\nperiodic_IRQ\t: %s\nperiodic_freq\t: %ld\n"
                 "batt_status\t: %s\n",
                 "no", "yes", "yes", "no", "no", yes_no(rtc_update_irq_on), "no", 0L, "okay");
    int len = int(p - page);
    if (offset < 0) offset = 0;
    // The whole text is rebuilt on each call and a window of it returned. With 250 bytes of text,
    // offset 200 and count 100, end of file is set and 50 bytes are returned from page + 200. An
    // offset past the end makes the length negative, which is clamped to 0 below.
    if (len <= offset + count) *eof = 1;
    *start = page + offset;
    len -= int(offset);
    if (len > count) len = count;
    if (len < 0) len = 0;
    return len;
}

extern "C" int __init rtc_boot_init() {
    printk("<6>Generic RTC Driver v%s\n", "1.05");
    misc_register(&rtc_dev);
    // The report is optional: if the entry cannot be created, start-up still succeeds.
    if (proc_entry* e = create_proc_entry("driver/rtc", 0, nullptr)) e->read_proc = rtc_proc_read;
    return 0;
}

extern "C" void rtc_exit() {
    remove_proc_entry("driver/rtc", nullptr);
    misc_deregister(&rtc_dev);
}
