// The machine vector: the table through which processor-level and machine-independent code
// reaches the board. One 32-bit word per slot, in slot order; a null slot means "not
// supported" and every caller tests it.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

// Board code is reached through one global table, ppc_md, so a caller names a slot and not a
// board. The slots hold function pointers, apart from the reserved words, the sysrq_table pointer
// and the machine_type value at the end. Compile-time checks tie the table's size and the place of
// its last slot to the numbers beside the fields.
struct seq_file;
struct exception_frame;

struct machine_vector {
    void (*board_setup)();                                   // 1
    int (*cpuinfo_lines)(seq_file* m);                       // 2
    int (*percpu_cpuinfo_lines)(seq_file* m, int cpu);       // 3
    int (*irq_number_map)(int irq);                          // 4
    void (*irq_setup)();                                     // 5
    int (*next_irq)(exception_frame* regs);                  // 6
    void (*late_setup)();                                    // 7
    void (*restart)(char* cmd);                              // 8
    void (*power_off)();                                     // 9
    void (*halt)();                                          // 10
    long (*time_setup)();                                    // 11
    int (*clock_write)(unsigned long seconds);               // 12
    unsigned long (*clock_read)();                           // 13
    void (*decrementer_calibrate)();                         // 14
    void (*heartbeat)();                                     // 15
    unsigned long (*memory_end_find)();                      // 16
    void (*io_mappings_setup)();                             // 17
    void (*boot_progress)(const char* text, unsigned code);  // 18
    // The reserved words keep later slots in place: early_setup_hook is slot 21 at byte offset 20
    // * 4 = 80, and dropping one word would move it to 76.
    void* reserved_19;                                       // 19
    void* reserved_20;                                       // 20
    void (*early_setup_hook)();                              // 21
    int (*keycode_set)(unsigned scancode, unsigned keycode); // 22
    int (*keycode_get)(unsigned scancode);                   // 23
    int (*scancode_translate)(unsigned char scancode, unsigned char* keycode, char raw_mode); // 24
    int (*unexpected_key_release)(unsigned char keycode);    // 25
    void (*keyboard_leds)(unsigned char leds);               // 26
    void (*keyboard_hw_setup)();                             // 27
    unsigned char* sysrq_table;                              // 28
    void* reserved_29_36[8];                                 // 29-36
    u32 machine_type;                                        // 37
};
// Holds only while pointers are 4 bytes wide. Swapping two pointer slots would still pass both
// checks, so their order has to be kept by hand.
static_assert(sizeof(machine_vector) == 37 * 4, "one word per slot");
static_assert(__builtin_offsetof(machine_vector, machine_type) == 36 * 4);

extern "C" machine_vector ppc_md;

asmlinkage void platform_boot_setup();
