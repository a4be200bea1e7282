// Kernel timers: records filed in a five-level wheel by expiry tick, run from the timer
// bottom half with interrupts enabled.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>

constexpr int HZ = 100;
// A timeout of this many ticks means none.
constexpr long MAX_SCHEDULE_TIMEOUT = 2147483647;

struct kernel_timer {
    list_link list;  // null links: not pending
    unsigned long expires;
    unsigned long data;
    void (*function)(unsigned long);
};
static_assert(sizeof(kernel_timer) == 20);

extern "C" volatile unsigned long jiffies;

inline void init_timer(kernel_timer* t) { t->list.next = t->list.prev = nullptr; }
inline bool timer_pending(const kernel_timer* t) { return t->list.next != nullptr; }

// Tick comparisons that survive the wrap of jiffies.
inline bool time_after(unsigned long a, unsigned long b) { return long(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b) { return long(a - b) >= 0; }
inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

asmlinkage void add_timer(kernel_timer* t);
asmlinkage int mod_timer(kernel_timer* t, unsigned long expires);
asmlinkage int del_timer(kernel_timer* t);

asmlinkage void timer_wheel_init();
asmlinkage void timer_bottom_half();
struct exception_frame;
asmlinkage void timer_tick(exception_frame* frame);
asmlinkage void task_tick_account(int user_tick);
