// printk and the kernel log: every message lands in a fixed ring with a "<n>" tag at the start
// of each line; whoever holds the console semaphore writes the new text to the consoles.
#include <tavek/kernel.h>
#include <tavek/console.h>
#include <tavek/interrupt.h>
#include <tavek/export.h>
#include <tavek/tty.h>
#include <tavek/sched.h>
#include <asm/system.h>
#include "log_ring.h"

// The virtual consoles are not built yet; until they are, there is no screen to unblank.

extern "C" {
constinit char log_ring[LOG_RING_SIZE];
constinit u32 log_read_pos = 0;
constinit u32 log_console_pos = 0;
constinit u32 log_write_pos = 0;
constinit u32 log_recent_count = 0;
constinit int line_start_pending = 1;
constinit int console_line_level = -1;
constinit int printk_levels[4] = {7, 4, 1, 7};
constinit int oops_mode = 0;
constinit int console_may_sleep = 0;
constinit semaphore console_semaphore = SEMAPHORE_INIT(console_semaphore, 1);
constinit wait_queue_head log_readers = WAIT_QUEUE_HEAD_INIT(log_readers);
constinit console* console_drivers = nullptr;
}

namespace {

constinit char printk_scratch[PRINTK_SCRATCH_SIZE];

bool is_level_tag(char a, char b, char c) { return a == '<' && b >= '0' && b <= '7' && c == '>'; }

// printk may run in an interrupt handler, so it only ever tries the semaphore.
bool console_sem_try() {
    if (console_semaphore.count > 0) {
        console_semaphore.count = console_semaphore.count - 1;
        return true;
    }
    return false;
}

void console_emit_part(u32 from, u32 len) {
    for (console* con = console_drivers; con; con = con->next)
        if ((con->flags & CONSOLE_ENABLED) && con->write) con->write(con, &log_ring[from], len);
}

// A level of -1 (tag not seen yet) is urgent enough for every console.
void console_emit(u32 s, u32 e, int level) {
    if (level >= console_level() || !console_drivers || s == e) return;
    u32 ms = s & LOG_RING_MASK, me = e & LOG_RING_MASK;
    if (ms < me) {
        console_emit_part(ms, me - ms);
        return;
    }
    console_emit_part(ms, LOG_RING_SIZE - ms);
    if (me) console_emit_part(0, me);
}

char ring_at(u32 i) { return log_ring[i & LOG_RING_MASK]; }

}

void log_store_char(char c) {
    log_ring[log_write_pos & LOG_RING_MASK] = c;
    ++log_write_pos;
    if (log_write_pos - log_read_pos > LOG_RING_SIZE) log_read_pos = log_write_pos - LOG_RING_SIZE;
    if (log_write_pos - log_console_pos > LOG_RING_SIZE)
        log_console_pos = log_write_pos - LOG_RING_SIZE;
    if (log_recent_count < LOG_RING_SIZE) ++log_recent_count;
}

// Cut into whole lines so that each driver call carries as much as it can; the tags
// themselves never reach a console.
void console_write_range(u32 start, u32 end) {
    if (s32(end - start) < 0) BUG();
    u32 cur = start, print_from = start;
    while (cur != end) {
        if (console_line_level < 0 && end - cur > 2 &&
            is_level_tag(ring_at(cur), ring_at(cur + 1), ring_at(cur + 2))) {
            console_line_level = ring_at(cur + 1) - '0';
            cur += 3;
            print_from = cur;
        }
        while (cur != end) {
            char c = ring_at(cur++);
            if (c == '\n') {
                if (console_line_level < 0) console_line_level = default_message_level();
                console_emit(print_from, cur, console_line_level);
                console_line_level = -1;
                print_from = cur;
                break;
            }
        }
    }
    console_emit(print_from, end, console_line_level);
}

extern "C" int printk(const char* fmt, ...) {
    if (oops_mode) {
        // A crash report must get out even if the crash struck while the semaphore was held.
        console_semaphore.count = 1;
        init_waitqueue_head(&console_semaphore.wait);
    }
    int len;
    {
        irq_save_guard masked;

        va_list args;
        va_start(args, fmt);
        len = vsnprintf(printk_scratch, sizeof printk_scratch, fmt, args);
        va_end(args);

        int stored = min(len, int(sizeof printk_scratch) - 1);
        for (int i = 0; i < stored; ++i) {
            const char* p = printk_scratch + i;
            if (line_start_pending) {
                if (stored - i < 3 || !is_level_tag(p[0], p[1], p[2])) {
                    log_store_char('<');
                    log_store_char(char('0' + default_message_level()));
                    log_store_char('>');
                }
                line_start_pending = 0;
            }
            log_store_char(*p);
            if (*p == '\n') line_start_pending = 1;
    }

    if (!console_sem_try()) return len;
    }
    console_may_sleep = 0;
    console_sem_release();
    return len;
}

extern "C" void console_print(const char* text) { printk("<0>%s", text); }

// The console semaphore's own take and release: callers pair them, or hold it by
// console_sem_guard.
extern "C" void acquire_console_sem() __no_lock_analysis {
    if (in_interrupt()) BUG();
    down(&console_semaphore);
    console_may_sleep = 1;
}

extern "C" void console_sem_release() __no_lock_analysis {
    bool wake;
    for (;;) {
        u32 start, end;
        {
            irq_save_guard masked;
            wake = log_read_pos != log_write_pos;
            if (log_console_pos == log_write_pos) {
                console_may_sleep = 0;
                up(&console_semaphore);
                break;
            }
            start = log_console_pos, end = log_write_pos;
            log_console_pos = log_write_pos;
        }
        console_write_range(start, end);
    }
    if (wake && !oops_mode) wake_up_interruptible(&log_readers);
}

extern "C" void console_cond_resched() {
    if (console_may_sleep && current->resched_needed) {
        current->state = TASK_RUNNING;
        schedule();
    }
}

extern "C" void console_unblank() {
    acquire_console_sem();
    for (console* con = console_drivers; con; con = con->next)
        if ((con->flags & CONSOLE_ENABLED) && con->unblank) con->unblank();
    console_sem_release();
}

extern "C" void set_oops_mode(int on) {
    if (on) {
        oops_mode = 1;
        return;
    }
    int saved = console_level();
    unblank_screen();
    oops_mode = 0;
    console_level() = 15;
    // Runs the ordinary path once more, which wakes the syslog reader.
    printk(" ");
    console_level() = saved;
}

EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(console_print);
EXPORT_SYMBOL(acquire_console_sem);
EXPORT_SYMBOL(console_unblank);
EXPORT_SYMBOL(console_drivers);
