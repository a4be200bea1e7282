// The hook words themselves; amiga_boot_config fills them.
#include <amiga/amiga_hooks.h>

// Holds the machine-specific function pointers. As globals they start out null, so a caller that
// may run before amiga_boot_config has to test them, as proc_hardware_list does.
void (*amiga_hook_tick_setup)(irq_handler_fn);
int (*amiga_hook_keyboard_setup)();
int (*amiga_hook_key_repeat)(kbd_repeat*);
void (*amiga_hook_irq_setup)();
void (*amiga_hook_model_text)(char*);
int (*amiga_hook_hardware_list)(char*);
unsigned long (*amiga_hook_tick_offset)();
void (*amiga_hook_clock_read)(int*, int*, int*, int*, int*, int*);
int (*amiga_hook_battery_clock)(int, rtc_time*);
int (*amiga_hook_clock_set_minsec)(unsigned long);
void (*amiga_hook_reset)();
void (*amiga_hook_heartbeat)(int);
void (*amiga_hook_floppy_setup)(char*, int*);
