// Wall-clock time: xtime with the NTP kernel clock model, and the user records of the time
// calls.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

#include <tavek/abi/time.h>

// The user record of adjtimex: 128 bytes of big-endian words.
struct timex {
    u32 modes;
    long offset;
    long freq;
    long maxerror;
    long esterror;
    int status;
    long constant;
    long precision;
    long tolerance;
    timeval time;
    long tick;
    long ppsfreq;
    long jitter;
    int shift;
    long stabil;
    long jitcnt;
    long calcnt;
    long errcnt;
    long stbcnt;
    int reserved[12];
};
static_assert(sizeof(timex) == 128);
static_assert(__builtin_offsetof(timex, time) == 36 && __builtin_offsetof(timex, tick) == 44);
static_assert(__builtin_offsetof(timex, stbcnt) == 76);

enum : u32 {
    ADJ_OFFSET = 0x0001,
    ADJ_FREQUENCY = 0x0002,
    ADJ_MAXERROR = 0x0004,
    ADJ_ESTERROR = 0x0008,
    ADJ_STATUS = 0x0010,
    ADJ_TIMECONST = 0x0020,
    ADJ_TICK = 0x4000,
    ADJ_OFFSET_SINGLESHOT = 0x8001,
};

enum : int {
    STA_PLL = 0x0001,
    STA_PPSFREQ = 0x0002,
    STA_PPSTIME = 0x0004,
    STA_FLL = 0x0008,
    STA_INS = 0x0010,
    STA_DEL = 0x0020,
    STA_UNSYNC = 0x0040,
    STA_FREQHOLD = 0x0080,
    STA_PPSSIGNAL = 0x0100,
    STA_PPSJITTER = 0x0200,
    STA_PPSWANDER = 0x0400,
    STA_PPSERROR = 0x0800,
    STA_CLOCKERR = 0x1000,
    STA_RONLY = 0x1f00,
};

enum : int { TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4, TIME_ERROR = 5 };

constexpr long NTP_PHASE_LIMIT = 16384000;  // largest error estimate, µs
constexpr long MAXPHASE = 512000;           // largest phase offset, µs
constexpr long MAXFREQ = 33554432;           // 512 ppm scaled by 2^16
constexpr int SHIFT_UPDATE = 12;
constexpr int SHIFT_SCALE = 22;

extern "C" {
extern volatile timeval xtime;
extern timezone sys_tz;
extern unsigned long wall_clock_jiffies;

extern int time_state, time_status;
extern long time_offset, time_constant, time_tolerance, time_precision;
extern long time_maxerror, time_esterror, time_phase, time_freq, time_adj, time_reftime;
extern long time_adjust, tick, tickadj;
extern long pps_offset, pps_jitter, pps_freq, pps_stabil, pps_valid, pps_shift;
extern long pps_jitcnt, pps_calcnt, pps_errcnt, pps_stbcnt;

extern unsigned long load_average[3];

void wall_time_advance(unsigned long ticks);
void ntp_second_overflow();
int adjtimex_apply(timex* tx);
int set_time_and_zone(const timeval* tv, const timezone* tz);

// The time base side of the clock (decrementer code).
void do_gettimeofday(timeval* tv);
void do_settimeofday(const timeval* tv);
// The interval timers of the calling task, and the expiry of its real-time one.
int itimer_get(int which, itimerval* value);
int itimer_set(int which, const itimerval* value, itimerval* ovalue);
void itimer_real_expire(unsigned long data);
}
