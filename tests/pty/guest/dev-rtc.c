/* /dev/rtc over the battery clock: reading the time the emulator started the clock with,
   setting it (privileged only), the date checks, one opener at a time. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Drives the clock device through one descriptor held open for nearly the whole run, comparing
   what it reads with what was set before. The steps depend on each other: the last accepted row of
   the date table is the date expected after the refused ones, and again after an unprivileged
   child has tried to change it. The child works on the inherited descriptor, since a second open
   is refused. Finally the clock is set to a known time, which proc_text then looks for in the
   /proc text. */
#define RTC_RD_TIME 0x40247009
#define RTC_SET_TIME 0x8024700a
#define RTC_SET_ADJUST 0x801c7012
#define RTC_GET_ADJUST 0x401c7011
#define RTC_UIE_ON 0x20007003
#define RTC_UIE_OFF 0x20007004

/* Nine ints make 36 bytes, the 0x24 encoded in the two time requests above, so the layout and
   those numbers must change together. */
struct rtc_time {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

/* Takes the full year but a month counted from 0: 2030, 6, 15 is 15 July 2030, stored as year 130.
   The weekday is passed as -1, and dates are accepted all the same. Returns 0 or a negative errno,
   so one value can be compared with the table. */
static int set_time(int fd, int year, int mon, int mday, int hour, int min, int sec) {
    struct rtc_time t = {sec, min, hour, mday, mon, year - 1900, -1, 0, 0};
    return ioctl(fd, RTC_SET_TIME, &t) < 0 ? -errno : 0;
}

/* /proc/driver/rtc: the clock's time and date, then the fixed lines of a clock without
   alarm or interrupts. */
static void proc_text(void) {
    static char text[2048];
    /* Expects the clock to have been set to 2027-11-09 08:07:06 just before the call. */
    int fd = open("/proc/driver/rtc", O_RDONLY), n = 0, got;
    CHECK("/proc/driver/rtc opens", fd >= 0);
    while (fd >= 0 && (got = (int)read(fd, text + n, sizeof text - 1 - n)) > 0) n += got;
    text[n] = 0;
    close(fd);
    /* The 18 characters stop before the last digit of the seconds, so the clock may tick from 06
       up to 09 before the read. */
    CHECK("the time", !strncmp(text, "rtc_time\t: 08:07:0", 18));
    CHECK("the date and epoch", strstr(text, "\nrtc_date\t: 2027-11-09\nrtc_epoch\t: 1900\n") != 0);
    CHECK_STR("the rest", strstr(text, "alarm\t\t"),
              "alarm\t\t: 00:00:00\nDST_enable\t: no\nBCD\t\t: yes\n24hr\t\t: yes\n"
              "square_wave\t: no\nalarm_IRQ\t: no\nupdate_IRQ\t: no\nperiodic_IRQ\t: no\n"
              "periodic_freq\t: 0\nbatt_status\t: okay\n");
}

int main(void) {
    int fd = open("/dev/rtc", O_RDONLY);
    CHECK("/dev/rtc opens", fd >= 0);
    errno = 0;
    CHECK("one opener at a time", open("/dev/rtc", O_RDONLY) == -1 && errno == EBUSY);

    /* The emulator started the clock at 2026-03-04 05:06:07. */
    struct rtc_time t;
    /* Filled with a nonzero pattern, so the fields expected to be zero must really have been
       written by the driver. */
    memset(&t, 0x55, sizeof t);
    CHECK_INT("RTC_RD_TIME", ioctl(fd, RTC_RD_TIME, &t), 0);
    CHECK_INT("year", t.tm_year, 126);
    CHECK_INT("month from 0", t.tm_mon, 2);
    CHECK_INT("day", t.tm_mday, 4);
    CHECK_INT("hour", t.tm_hour, 5);
    /* The clock has been running since the emulator started, so a start at 05:06:07 leaves until
       05:08:59 to get here. */
    CHECK("minute and second", t.tm_min >= 6 && t.tm_min <= 8);
    CHECK_INT("fields the clock lacks are zero", t.tm_yday | t.tm_isdst, 0);

    CHECK_INT("RTC_SET_TIME", set_time(fd, 2030, 6, 15, 23, 59, 30), 0);
    CHECK_INT("read back", ioctl(fd, RTC_RD_TIME, &t), 0);
    CHECK("the clock holds the new time", t.tm_year == 130 && t.tm_mon == 6 && t.tm_mday == 15 &&
                                              t.tm_hour == 23 && t.tm_min == 59);

    /* Months count from 0, so 1 is February and 11 December. The order matters: 29 February 2024
       is the last row accepted, and the check after the loop expects that date. */
    static const struct {
        const char* name;
        int year, mon, mday, hour, min, sec, want;
    } dates[] = {
        {"29 February 2000", 2000, 1, 29, 12, 0, 0, 0},
        {"29 February 1900", 1900, 1, 29, 12, 0, 0, -EINVAL},
        {"a year before the clock's first", 1969, 11, 31, 23, 59, 59, -EINVAL},
        {"the clock's first year", 1970, 0, 1, 0, 0, 0, 0},
        {"its last", 2069, 11, 31, 23, 59, 59, 0},
        {"a year past it", 2070, 0, 1, 0, 0, 0, -EINVAL},
        {"29 February 2024", 2024, 1, 29, 0, 0, 0, 0},
        {"29 February 2023", 2023, 1, 29, 0, 0, 0, -EINVAL},
        {"31 April", 2024, 3, 31, 0, 0, 0, -EINVAL},
        {"day 0", 2024, 0, 0, 0, 0, 0, -EINVAL},
        {"month 12", 2024, 12, 1, 0, 0, 0, -EINVAL},
        {"negative month", 2024, -1, 1, 0, 0, 0, -EINVAL},
        {"hour 24", 2024, 0, 1, 24, 0, 0, -EINVAL},
        {"minute 60", 2024, 0, 1, 0, 60, 0, -EINVAL},
        {"second 60", 2024, 0, 1, 0, 0, 60, -EINVAL},
        {"negative second", 2024, 0, 1, 0, 0, -1, -EINVAL},
    };
    for (unsigned i = 0; i < sizeof dates / sizeof dates[0]; i++)
        CHECK_INT(dates[i].name,
                  set_time(fd, dates[i].year, dates[i].mon, dates[i].mday, dates[i].hour,
                           dates[i].min, dates[i].sec),
                  dates[i].want);
    CHECK_INT("a refused date leaves the clock", ioctl(fd, RTC_RD_TIME, &t), 0);
    CHECK("as last set", t.tm_year == 124 && t.tm_mon == 1 && t.tm_mday == 29);

    errno = 0;
    CHECK("a time record outside the program", ioctl(fd, RTC_RD_TIME, (void*)0xc0000000) == -1 &&
                                                    errno == EFAULT);
    /* 28 bytes, the 0x1c encoded in the two adjust requests. */
    char adjust[28] = {0};
    errno = 0;
    /* The privileged caller gets EINVAL. The child below gets EACCES for the same request, so
       permission is checked first. */
    CHECK("no adjustment", ioctl(fd, RTC_SET_ADJUST, adjust) == -1 && errno == EINVAL);
    errno = 0;
    CHECK("nor its reading", ioctl(fd, RTC_GET_ADJUST, adjust) == -1 && errno == EINVAL);
    errno = 0;
    CHECK("update interrupts cannot be enabled", ioctl(fd, RTC_UIE_ON, 0) == -1 && errno == EINVAL);
    CHECK_INT("and disabling them succeeds", ioctl(fd, RTC_UIE_OFF, 0), 0);

    pid_t child = fork();
    if (child == 0) {
        setuid(1000);
        int code = 0;
        struct rtc_time mine;
        /* Each check that holds sets one bit of the exit status, 7 when all three do, because the
           parent does the reporting. */
        if (ioctl(fd, RTC_RD_TIME, &mine) == 0) code |= 1;
        if (set_time(fd, 2001, 0, 1, 0, 0, 0) == -EACCES) code |= 2;
        if (ioctl(fd, RTC_SET_ADJUST, adjust) == -1 && errno == EACCES) code |= 4;
        _exit(code);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("an ordinary user reads the clock", WIFEXITED(status) && (WEXITSTATUS(status) & 1));
    CHECK("but may not set it", WEXITSTATUS(status) & 2);
    CHECK("nor adjust it", WEXITSTATUS(status) & 4);
    /* The child tried to set 2001, so year 124, which is 2024, shows its request had no effect. */
    CHECK("the clock was not changed", ioctl(fd, RTC_RD_TIME, &t) == 0 && t.tm_year == 124);

    close(fd);
    /* The child's copy of the descriptor went when it exited, and waitpid has seen that, so the
       close above was the last one. */
    fd = open("/dev/rtc", O_RDONLY);
    CHECK("after the close it opens again", fd >= 0);
    /* Month 10 is November; proc_text looks for exactly this date and time. */
    set_time(fd, 2027, 10, 9, 8, 7, 6);
    close(fd);
    proc_text();
    return tt_done();
}
