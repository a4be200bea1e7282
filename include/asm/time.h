// The decrementer and time base: the tick constants the calibration sets and the calendar
// helpers of the clock code.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct exception_frame;

// Calendar record of to_tm.
struct ppc_tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;  // 1-31
    int tm_mon;   // 1-12
    int tm_year;  // full year
    int tm_wday;  // 0 = Sunday
};

extern "C" {
extern unsigned long tb_ticks_per_jiffy;
extern unsigned long tb_to_usec_scale;
extern unsigned long tb_last_tick_stamp;
extern unsigned long disarm_decr[1];
extern long rtc_last_update;
extern long rtc_utc_offset;
extern int powersave_nap;

int timer_interrupt(exception_frame* regs);
void to_tm(long seconds, ppc_tm* tm);
unsigned long time_scale_factor(unsigned long in, unsigned long out);
void time_boot_init();
__noreturn void enter_idle_loop();
__noreturn void idle_loop();
// sysctl "zero-paged": whether the idle loop clears free pages.
extern "C" int idle_page_zeroing;
void power_save();
}

inline u32 get_tbl() {
    u32 v;
    __asm__ volatile("mftb %0" : "=r"(v));
    return v;
}
inline u32 get_tbu() {
    u32 v;
    __asm__ volatile("mftbu %0" : "=r"(v));
    return v;
}
inline u32 get_rtcl() {
    u32 v;
    __asm__ volatile("mfspr %0, 5" : "=r"(v));
    return v;
}
inline void set_dec(u32 v) { __asm__ volatile("mtspr 22, %0" ::"r"(v)); }
inline u32 get_dec() {
    u32 v;
    __asm__ volatile("mfspr %0, 22" : "=r"(v));
    return v;
}
