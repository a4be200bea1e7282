// The kernel log's ring and indices, shared by printk, the console list and the syslog reader.
// The indices run freely; only their differences and their low 14 bits matter.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <asm/semaphore.h>

constexpr u32 LOG_RING_SIZE = 16384;
constexpr u32 LOG_RING_MASK = LOG_RING_SIZE - 1;
constexpr unsigned PRINTK_SCRATCH_SIZE = 1024;

extern "C" {
extern char log_ring[LOG_RING_SIZE];
extern u32 log_read_pos;
extern u32 log_console_pos;
extern u32 log_write_pos;
extern u32 log_recent_count;
extern int line_start_pending;
extern int console_line_level;
extern int oops_mode;
extern int console_may_sleep;
extern semaphore console_semaphore;
}

constexpr int MAX_CONSOLE_CHOICES = 8;

// One "console=" word: driver name, minor index and the options after the comma.
struct console_choice {
    char name[8];
    int index;
    char* options;
};

extern "C" {
extern console_choice console_choices[MAX_CONSOLE_CHOICES];

int console_option(char* str);
}

// Callers mask interrupts.
void log_store_char(char c);
void console_write_range(u32 start, u32 end);
