// The keyboard layer: per-console keyboard state, the key maps, function-key strings and the
// dead-key composition table, and the entry the platform keyboard driver calls.
#pragma once
#include <tavek/types.h>

struct tty;
struct tasklet;
struct exception_frame;

// One console's keyboard state, packed into 32 bits.
struct console_keyboard {
    u32 lockstate : 8;
    u32 slockstate : 8;
    u32 ledmode : 2;
    u32 ledflagstate : 3;
    u32 default_ledflagstate : 3;
    u32 kbdmode : 2;
    u32 modeflags : 5;
};
static_assert(sizeof(console_keyboard) == 4);

enum : u32 { VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3 };
enum : u32 { LED_SHOW_FLAGS = 0, LED_SHOW_IOCTL = 1, LED_SHOW_MEM = 2 };
enum : u32 {
    VC_APPLIC = 0, VC_CKMODE = 1, VC_REPEAT = 2, VC_CRLF = 3, VC_META = 4,
};
enum : u32 { VC_SCROLLOCK = 0, VC_NUMLOCK = 1, VC_CAPSLOCK = 2 };

constexpr int NR_KEYS = 128;
constexpr int MAX_NR_KEYMAPS = 256;
constexpr int MAX_NR_FUNC = 256;
constexpr int MAX_DIACR = 256;
constexpr int NR_KEY_TYPES = 14;
// Special function 0: the hole in positions that carry no key.
constexpr u16 K_HOLE = 0xf200;
// The longest function-key string, without its NUL.
constexpr unsigned FUNC_STRING_MAX = 511;
// The keycode the platform driver reports for the SysRq combination.
constexpr unsigned SYSRQ_KEYCODE = 255;

enum : u8 {
    KT_LATIN = 0, KT_FN = 1, KT_SPEC = 2, KT_PAD = 3, KT_DEAD = 4, KT_CONS = 5, KT_CUR = 6,
    KT_SHIFT = 7, KT_META = 8, KT_ASCII = 9, KT_LOCK = 10, KT_LETTER = 11, KT_SLOCK = 12,
    KT_DEAD2 = 13,
};
constexpr u16 key_symbol(u8 type, u8 value) { return u16(((0xf0 + type) << 8) | value); }

struct kbdiacr {
    u8 diacr, base, result;
};

extern "C" {
extern console_keyboard console_keyboards[63];
extern u16* keymap_table[MAX_NR_KEYMAPS];
extern unsigned keymap_count;
extern const u8 key_type_limits[NR_KEY_TYPES];
extern char* function_key_strings[MAX_NR_FUNC];
extern char* function_string_area;
extern unsigned function_string_area_size;
extern unsigned function_string_area_free;
extern char function_string_builtin[];
extern kbdiacr compose_table[MAX_DIACR];
extern unsigned compose_count;
extern u32 key_modifier_mask;
extern exception_frame* keyboard_interrupt_frame;
extern void (*kbd_ledfunc)(unsigned leds);
extern tasklet keyboard_tasklet;
// The process that special function 18 signals, and with what.
extern int spawn_pid, spawn_signal;
extern unsigned long spawn_start;

void handle_scancode(unsigned char scancode, int down);
int keyboard_set_keycode(unsigned scancode, unsigned keycode);
int keyboard_get_keycode(unsigned scancode);
void recompute_shift_state();
unsigned char get_led_state();
void set_led_state(console_keyboard* kb, unsigned value);
void bind_led_to_memory(unsigned console, unsigned led, unsigned* address, unsigned mask);
void queue_key_char(u8 c);
void queue_key_string(const char* s);
void queue_key_utf8(unsigned c);
// Signals (privileged) the process recorded by its pid and start time, only while that very
// process lives: a pid alone may have passed to another process since. -ESRCH otherwise.
int kill_recorded_process(int pid, unsigned long start_time, int sig);
// Replaces function `func`'s string with `text` (at most FUNC_STRING_MAX bytes).
int keyboard_set_function_string(unsigned func, const char* text);
// Copies function `func`'s string into `out`, cut to `size` - 1 bytes: its length, or
// -EOVERFLOW when it was cut.
int keyboard_get_function_string(unsigned func, char* out, size_t size);
// Turns the Meta-ESC, repeat and other mode flags into and out of the packed record.
inline bool kbd_mode_flag(const console_keyboard* kb, unsigned f) { return (kb->modeflags >> f) & 1; }
}
