// The Amiga machine hooks: words that the Amiga set-up fills and other code calls when set.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct exception_frame;
struct rtc_time;

// The real-time clock device's time record.
struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;   // 0-11
    int tm_year;  // since 1900
    int tm_wday;  // -1: the clock gives none
    int tm_yday;
    int tm_isdst;
};
static_assert(sizeof(rtc_time) == 36);

// Key repeat in milliseconds.
struct kbd_repeat {
    int delay;
    int period;
};

typedef void (*irq_handler_fn)(int irq, void* dev_id, exception_frame* regs);

extern "C" {
extern void (*amiga_hook_tick_setup)(irq_handler_fn handler);
extern int (*amiga_hook_keyboard_setup)();
extern int (*amiga_hook_key_repeat)(kbd_repeat* rate);
extern void (*amiga_hook_irq_setup)();
extern void (*amiga_hook_model_text)(char* buf);
extern int (*amiga_hook_hardware_list)(char* buf);
extern unsigned long (*amiga_hook_tick_offset)();
extern void (*amiga_hook_clock_read)(int* year, int* mon, int* day, int* hour, int* min,
                                     int* sec);
extern int (*amiga_hook_battery_clock)(int op, rtc_time* t);
extern int (*amiga_hook_clock_set_minsec)(unsigned long seconds);
extern void (*amiga_hook_reset)();
extern void (*amiga_hook_heartbeat)(int on);
extern void (*amiga_hook_floppy_setup)(char* text, int* ints);

// The battery clocks, the beep, the power LED and the CIA B timer hooks.
void a3000_read_clock(int* year, int* mon, int* day, int* hour, int* min, int* sec);
void a2000_read_clock(int* year, int* mon, int* day, int* hour, int* min, int* sec);
int amiga_battery_clock(int op, rtc_time* t);
int amiga_clock_set_minsec(unsigned long seconds);
void amiga_beep(unsigned int hz, unsigned int ticks);
void amiga_init_sound();
void amiga_power_led(int on);
void amiga_tick_timer_setup(irq_handler_fn handler);
unsigned long amiga_tick_offset();
}
