// The RUZE accelerator board: board variables and the routines behind the machine vector.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

// Declares the board's variables and routines with C linkage, so that assembly and C++ sources
// link to them by their plain names. seq_file and exception_frame appear only behind pointers, so
// naming them is enough and users of the header need not pull in their definitions.
struct seq_file;
struct exception_frame;

extern "C" {
extern u32 ruze_nobats;
extern u32 ruze_60ns_ram;
extern u32 ruze_bus_speed;
extern u32 ruze_bus_speed_failed;
extern u8 last_ipl[8];
extern s8 ipl_history[16];
extern u32 ipl_history_count;
extern int ipl_warnings_left;
extern unsigned long ISA_DMA_THRESHOLD;

void ruze_board_setup();
void ruze_board_cmdline_scan(char* line);
int ruze_cpuinfo_lines(seq_file* m);
int ruze_pending_irq(exception_frame* regs);
void ruze_ipl_end(unsigned int irq);
// This and the next two are declared never to return: the compiler may drop whatever follows a
// call, so a body that came back would run into arbitrary code.
__noreturn void ruze_board_restart(char* cmd);
__noreturn void ruze_board_power_off();
__noreturn void ruze_board_halt();
int ruze_clock_write(unsigned long seconds);
unsigned long ruze_clock_read();
unsigned long ruze_calendar_seconds(int year, int mon, int day, int hour, int min, int sec);
void ruze_decrementer_calibrate();
void ruze_led_heartbeat();
unsigned long ruze_memory_end();
unsigned long ruze_memory_round(u32* size);
void ruze_io_map_setup();
int ruze_range_at_mem_end(unsigned long start, unsigned long length);
int ruze_keycode_set(unsigned scancode, unsigned keycode);
int ruze_keycode_get(unsigned scancode);
int ruze_unexpected_key_release(unsigned char keycode);

// The two halves of one 64-bit count, upper * 2^32 + lower: upper 1 with lower 5 means 4294967301.
struct tb_pair {
    u32 upper;
    u32 lower;
};
void read_time_base(tb_pair* tb);

int proc_hardware_list(char* buf);
void* mm_ptov(unsigned long phys);
void cache_push(unsigned long phys, int length);
void cache_clear(unsigned long phys, int length);
void kernel_set_cachemode(unsigned long address, unsigned long size, unsigned int mode);
void* find_path_device(const char* path);
}
