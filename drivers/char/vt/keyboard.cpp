// The keyboard layer: scancodes from the platform driver become characters, strings and
// console actions on the foreground console, through the key maps and the modifier state.
#include <tavek/keyboard.h>
#include <tavek/console_struct.h>
#include <tavek/console.h>
#include <tavek/errno.h>
#include <tavek/interrupt.h>
#include <tavek/keventd.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/random.h>
#include <tavek/reboot.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/sysrq.h>
#include <tavek/termios.h>
#include <tavek/tty.h>
#include <tavek/vt.h>
#include <tavek/export.h>
#include <asm/machdep.h>
#include <asm/traps.h>

namespace {

// Each scancode event enters at handle_scancode, which sets the current tty and keyboard state for
// the foreground console, turns the code into a keycode and looks up a symbol in the key map
// chosen by the modifiers. The symbol's high byte picks a handler, and its low byte is the
// handler's value. Handlers either change state or put characters into the tty's flip buffer and
// schedule the line discipline. They rely on the globals set at the start of the event, so they
// make sense only within it. LEDs are updated separately, by a tasklet that compares the wanted
// state with the last one sent.
void update_keyboard_leds(unsigned long);

constexpr int NR_MODIFIERS = 9;
// Counts rather than flags, since two keys may carry the same modifier: releasing one must not end
// it while the other is held.
u8 modifier_count[NR_MODIFIERS];
u32 keys_down[256 / 32];
bool key_repeat;
console_keyboard* kbd = &console_keyboards[0];
tty* cur_tty;
bool sysrq_held;
// -1 means no number is being entered; 0 is a valid entry.
int numeric_value = -1;
u8 pending_diacr;
bool compose_next;
// Starts at a value other than 0, so the first update is sent even when all LEDs are off.
u8 led_state_sent = 0xff;
u8 led_ioctl_value;
struct {
    unsigned* address;
    unsigned mask;
    bool valid;
} led_sources[3];

// Returns whether the key was down already, which on a press means autorepeat. Key 37 is bit 5 of
// word 1.
bool test_and_set_down(unsigned k) {
    u32 bit = 1u << (k % 32);
    u32 old = __atomic_fetch_or(&keys_down[k / 32], bit, __ATOMIC_SEQ_CST);
    return old & bit;
}
bool test_and_clear_down(unsigned k) {
    u32 bit = 1u << (k % 32);
    u32 old = __atomic_fetch_and(&keys_down[k / 32], ~bit, __ATOMIC_SEQ_CST);
    return old & bit;
}

bool led_flag(unsigned f) { return (kbd->ledflagstate >> f) & 1; }
void led_flag_set(unsigned f, bool on) {
    kbd->ledflagstate = on ? kbd->ledflagstate | (1u << f) : kbd->ledflagstate & ~(1u << f);
}

void push_to_ldisc() {
    if (cur_tty) schedule_task(&cur_tty->flip.tqueue);
}

// Needs a non-null cur_tty, which the queue functions check. A character that finds the flip
// buffer full is dropped.
void store_char(u8 c) {
    tty* t = cur_tty;
    if (t->flip.count < TTY_FLIPBUF_SIZE) tty_insert_flip_char(t, c, TTY_NORMAL);
}

// Sends ESC O or ESC [ followed by the key: 'A' gives ESC O A in application mode and ESC [ A
// otherwise.
void send_application_key(char key, bool application) {
    char s[4] = {'\033', application ? 'O' : '[', key, 0};
    queue_key_string(s);
}

void queue_function(unsigned n) {
    if (n < MAX_NR_FUNC && function_key_strings[n]) queue_key_string(function_key_strings[n]);
}

void cursor_key(unsigned value) {
    // Values 0 to 3 mean down, left, right and up.
    send_application_key("BDCA"[value & 3], kbd_mode_flag(kbd, VC_CKMODE));
}

// Joins the pending accent with c and clears it. Without a table entry, a space or the accent
// itself yields the accent alone; any other character makes the accent go out first, so '^' then
// 'x' gives both when the table has no such pair.
u8 compose_dead_key(u8 c) {
    u8 d = pending_diacr;
    pending_diacr = 0;
    for (unsigned i = 0; i < compose_count && i < MAX_DIACR; i++)
        if (compose_table[i].diacr == d && compose_table[i].base == c) return compose_table[i].result;
    if (c == ' ' || c == d) return d;
    queue_key_char(d);
    return c;
}

void character_key(unsigned value, int released) {
    if (released) return;
    u8 c = u8(value);
    if (pending_diacr) c = compose_dead_key(c);
    // After the compose key, the next character isn't sent but becomes the pending accent for the
    // one that follows.
    if (compose_next) {
        pending_diacr = c;
        compose_next = false;
        return;
    }
    queue_key_char(c);
}

void diacritic_key(unsigned value, int released) {
    if (released) return;
    // Two accents in a row are combined, and the result waits for the next character.
    pending_diacr = pending_diacr ? compose_dead_key(u8(value)) : u8(value);
}

void dead_key(unsigned value, int released) {
    static constexpr u8 diacritics[6] = {'`', '\'', '^', '~', '"', ','};
    diacritic_key(value < 6 ? diacritics[value] : 0, released);
}

// Special functions, by value; the repeat guards are the ones a held key must not retrigger.
void special_enter() {
    // An accent still waiting is sent before the return, so it isn't lost or joined to the next
    // line's first character.
    if (pending_diacr) {
        queue_key_char(pending_diacr);
        pending_diacr = 0;
    }
    queue_key_char('\r');
    if (kbd_mode_flag(kbd, VC_CRLF)) queue_key_char('\n');
}

void special_console_step(int step) {
    int i = fg_console;
    for (int tries = 0; tries < MAX_NR_CONSOLES - 1; tries++) {
        // Adding MAX_NR_CONSOLES keeps the sum from going negative when stepping back from console
        // 0. The loop tries each other console once, skipping unallocated ones.
        i = (i + step + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
        if (vc_is_allocated(unsigned(i))) break;
    }
    if (!vc_is_allocated(unsigned(i))) i = fg_console;
    console_request_switch(i);
}

void special_key(unsigned value, int released) {
    if (released) return;
    // Raw readers get only the secure attention key.
    if (kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW) {
        if (value != 15) return;
    }
    switch (value) {
    // Brings the modifier state back in line with the keys actually held.
    case 0: recompute_shift_state(); break;
    case 1: special_enter(); break;
    case 2:
        if (keyboard_interrupt_frame) print_registers(keyboard_interrupt_frame);
        break;
    case 3: print_memory_info(); break;
    case 4: print_task_list(); break;
    case 5:
        if (cur_tty && cur_tty->flip.count < TTY_FLIPBUF_SIZE) {
            tty_insert_flip_char(cur_tty, 0, TTY_BREAK);
            push_to_ldisc();
        }
        break;
    case 6: console_request_switch(previous_console); break;
    case 7:
        if (!key_repeat) led_flag_set(VC_CAPSLOCK, !led_flag(VC_CAPSLOCK));
        break;
    case 8:
        if (kbd_mode_flag(kbd, VC_APPLIC)) {
            send_application_key('P', true);
            break;
        }
        // Outside application mode this key acts as plain Num Lock.
        [[fallthrough]];
    case 19:
        if (!key_repeat) led_flag_set(VC_NUMLOCK, !led_flag(VC_NUMLOCK));
        break;
    case 9:
        if (key_repeat || !cur_tty) break;
        if (cur_tty->stopped) tty_start_output(cur_tty);
        else tty_stop_output(cur_tty);
        break;
    case 10: console_scroll_forward(0); break;
    case 11: console_scroll_back(0); break;
    case 12: cad_key_action(); break;
    case 13:
        if (!key_repeat) led_flag_set(VC_CAPSLOCK, true);
        break;
    case 14: compose_next = true; break;
    case 15:
        if (cur_tty) do_SAK(cur_tty);
        vt_reset_state(unsigned(fg_console));
        break;
    case 16: special_console_step(-1); break;
    case 17: special_console_step(1); break;
    case 18:
        // A failed signal means the recorded process can't be reached, so it is forgotten and
        // later presses do nothing.
        if (spawn_pid && kill_recorded_process(spawn_pid, spawn_start, spawn_signal)) spawn_pid = 0;
        break;
    default: break;
    }
}

// Value 7 shows the three modes: ESC O w in application mode unless modifier 0 is held, '7' with
// Num Lock on, and function string 20 with it off.
void keypad_key(unsigned value, int released) {
    static constexpr char pad_chars[] = "0123456789+-*/\r,.?()";
    static constexpr char app_chars[] = "pqrstuvwxylSRQMnnmPQ";
    if (released || value >= 20) return;
    if (kbd_mode_flag(kbd, VC_APPLIC) && !modifier_count[0]) {
        send_application_key(app_chars[value], true);
        return;
    }
    if (!led_flag(VC_NUMLOCK)) {
        switch (value) {
        case 0: queue_function(21); return;
        case 1: queue_function(23); return;
        case 2: cursor_key(0); return;
        case 3: queue_function(25); return;
        case 4: cursor_key(1); return;
        case 5: send_application_key('G', kbd_mode_flag(kbd, VC_CKMODE)); return;
        case 6: cursor_key(2); return;
        case 7: queue_function(20); return;
        case 8: cursor_key(3); return;
        case 9: queue_function(24); return;
        case 15:
        case 16: queue_function(22); return;
        // The operators and Enter have no navigation meaning, so they send their character with
        // Num Lock off too.
        default: break;
        }
    }
    queue_key_char(u8(pad_chars[value]));
    if (value == 14 && kbd_mode_flag(kbd, VC_CRLF)) queue_key_char('\n');
}

void function_key(unsigned value, int released) {
    if (!released) queue_function(value);
}

void console_key(unsigned value, int released) {
    if (!released) console_request_switch(int(value));
}

void cursor_type_key(unsigned value, int released) {
    if (!released) cursor_key(value);
}

void modifier_key(unsigned value, int released) {
    // A held modifier repeats its press; counting that would leave the modifier stuck after the
    // single release.
    if (key_repeat) return;
    u32 old_mask = key_modifier_mask;
    // Value 8 acts as modifier 0 and also turns Caps Lock off when pressed.
    if (value == 8) {
        value = 0;
        if (!released) led_flag_set(VC_CAPSLOCK, false);
    }
    if (value >= NR_MODIFIERS) return;
    if (!released) modifier_count[value]++;
    else if (modifier_count[value]) modifier_count[value]--;
    if (modifier_count[value]) key_modifier_mask |= 1u << value;
    else key_modifier_mask &= ~(1u << value);
    // Letting go of a modifier ends numeric entry: digits 6 and 5 typed while it was held send
    // character 65, 'A'. The mask must have changed, so with two such keys held only the last
    // release counts.
    if (released && key_modifier_mask != old_mask && numeric_value != -1) {
        if (kbd->kbdmode == VC_UNICODE) queue_key_utf8(unsigned(numeric_value) & 0xffff);
        else queue_key_char(u8(numeric_value));
        numeric_value = -1;
    }
}

// Marks the character either with an ESC prefix or by setting its top bit: 'a' becomes ESC a or
// 0xe1.
void meta_key(unsigned value, int released) {
    if (released) return;
    if (kbd_mode_flag(kbd, VC_META)) {
        char s[3] = {'\033', char(value), 0};
        // The value may be NUL: queue the two bytes one by one.
        queue_key_char(u8(s[0]));
        queue_key_char(u8(s[1]));
    } else {
        queue_key_char(u8(value | 0x80));
    }
}

void numeric_key(unsigned value, int released) {
    if (released || value > 25) return;
    // Values 0 to 9 are decimal digits and 10 to 25 are hexadecimal ones, so 14 then 11 means
    // 0x41.
    int base = value < 10 ? 10 : 16;
    int digit = value < 10 ? int(value) : int(value) - 10;
    numeric_value = numeric_value == -1 ? digit : numeric_value * base + digit;
}

void lock_key(unsigned value, int released) {
    if (released || key_repeat || value >= 8) return;
    // Toggled on each press and kept after release, unlike the held modifiers.
    kbd->lockstate ^= 1u << value;
}

void sticky_modifier_key(unsigned value, int released) {
    modifier_key(value, released);
    if (released || key_repeat || value >= 8) return;
    kbd->slockstate ^= 1u << value;
    // If the combined modifiers have no key map, only the new one is kept, so that earlier sticky
    // modifiers don't make it useless.
    if (!keymap_table[kbd->lockstate ^ kbd->slockstate]) kbd->slockstate = 1u << value;
}

void ignored_key(unsigned, int) {}

using key_handler = void (*)(unsigned value, int released);
// Indexed by the symbol's high byte minus 0xf0, which for symbols from 0xf000 up is 0 to 15, so
// every type has an entry.
constinit const key_handler key_type_handlers[16] = {
    character_key, function_key, special_key, keypad_key, dead_key, console_key,
    cursor_type_key, modifier_key, meta_key, numeric_key, lock_key, character_key,
    sticky_modifier_key, diacritic_key, ignored_key, ignored_key,
};

void update_keyboard_leds(unsigned long) {
    // Reads the foreground console afresh instead of using kbd, since the tasklet runs outside the
    // key event and the console may have changed.
    console_keyboard* k = &console_keyboards[fg_console];
    unsigned bits;
    if (k->ledmode == LED_SHOW_IOCTL) {
        bits = led_ioctl_value;
    } else {
        bits = k->ledflagstate;
        if (k->ledmode == LED_SHOW_MEM)
            for (unsigned i = 0; i < 3; i++) {
                if (!led_sources[i].valid) continue;
                bool on = *led_sources[i].address & led_sources[i].mask;
                // A memory source overrides its own LED bit; LEDs without a source go on showing
                // the console's flags.
                bits = on ? bits | (1u << i) : bits & ~(1u << i);
            }
    }
    if (bits == led_state_sent) return;
    led_state_sent = u8(bits);
    if (ppc_md.keyboard_leds) ppc_md.keyboard_leds(u8(bits));
    if (kbd_ledfunc) kbd_ledfunc(bits);
}

}

extern "C" {

constinit console_keyboard console_keyboards[63] = {};
constinit u32 key_modifier_mask = 0;
constinit exception_frame* keyboard_interrupt_frame = nullptr;
constinit void (*kbd_ledfunc)(unsigned) = nullptr;
constinit tasklet keyboard_tasklet = {nullptr, 0, 1, update_keyboard_leds, 0};
constinit int spawn_pid = 0;
constinit int spawn_signal = 0;
constinit unsigned long spawn_start = 0;

// A process number can be reused, so the start time must match as well. A process that is gone,
// replaced or exiting gives -ESRCH and gets no signal.
int kill_recorded_process(int pid, unsigned long start_time, int sig) {
    task_struct* p = pid_task_lookup(pid);
    if (!p || p->start_time != start_time || (p->flags & PF_EXITING)) return -ESRCH;
    return kill_proc(pid, sig, 1);
}

void queue_key_char(u8 c) {
    if (!cur_tty) return;
    store_char(c);
    push_to_ldisc();
}

// Stores the whole string before scheduling the line discipline once.
void queue_key_string(const char* s) {
    if (!cur_tty) return;
    while (*s) store_char(u8(*s++));
    push_to_ldisc();
}

// Encodes up to 0xffff in one to three bytes: 0xe9 gives 0xc3 0xa9, and 0x20ac gives 0xe2 0x82
// 0xac.
void queue_key_utf8(unsigned c) {
    if (c < 0x80) {
        queue_key_char(u8(c));
    } else if (c < 0x800) {
        queue_key_char(u8(0xc0 | (c >> 6)));
        queue_key_char(u8(0x80 | (c & 0x3f)));
    } else {
        queue_key_char(u8(0xe0 | (c >> 12)));
        queue_key_char(u8(0x80 | ((c >> 6) & 0x3f)));
        queue_key_char(u8(0x80 | (c & 0x3f)));
    }
}

// Rebuilds counts and mask from the keys recorded as down. It looks them up in the plain map 0, as
// the map in use depends on the very state being rebuilt.
void recompute_shift_state() {
    key_modifier_mask = 0;
    for (u8& c : modifier_count) c = 0;
    for (unsigned k = 0; k < NR_KEYS; k++) {
        if (!(keys_down[k / 32] & (1u << (k % 32)))) continue;
        u16 sym = keymap_table[0][k];
        unsigned type = (sym >> 8) - 0xf0;
        // Below 0xf000 the subtraction wraps, so the symbol itself is tested first.
        if (sym < 0xf000 || (type != KT_SHIFT && type != KT_SLOCK)) continue;
        unsigned v = sym & 0xff;
        if (v == 8) v = 0;
        if (v >= NR_MODIFIERS) continue;
        modifier_count[v]++;
        key_modifier_mask |= 1u << v;
    }
}

void handle_scancode(unsigned char scancode, int down) {
    // Nonzero means released, and -128 also serves as arithmetic: keycode 30 plus -128, cut to a
    // byte, is 0x9e, the keycode with its top bit set.
    int released = down ? 0 : -128;
    add_keyboard_randomness(u8(scancode | (down ? 0 : 0x80)));
    cur_tty = vt_tty_table[fg_console];
    // A tty without driver data is treated as none, so its keys are not queued.
    if (cur_tty && !cur_tty->driver_data) cur_tty = nullptr;
    kbd = &console_keyboards[fg_console];
    bool raw = kbd->kbdmode == VC_RAW;
    // Raw readers get the scancode at once; translation still runs below so that modifier and key
    // state stay current.
    if (raw) queue_key_char(u8(scancode | (down ? 0 : 0x80)));
    unsigned char keycode = 0;
    if (ppc_md.scancode_translate && ppc_md.scancode_translate(scancode, &keycode, raw)) {
        if (!down) {
            key_repeat = false;
            // A release of a key not recorded as down is passed to the platform hook. Its byte is
            // read as signed, so 0x80 becomes -128, a release, and 0 makes the event count as a
            // press.
            if (!test_and_clear_down(keycode))
                released = ppc_md.unexpected_key_release
                               ? int(s8(ppc_md.unexpected_key_release(keycode)))
                               : 0;
        } else {
            key_repeat = test_and_set_down(keycode);
        }
        bool handled = false;
        // The SysRq combination only counts when the platform gives the letters for it.
        if (ppc_md.sysrq_table && keycode == SYSRQ_KEYCODE) {
            sysrq_held = !released;
            handled = true;
        } else if (sysrq_held && !released) {
            if (keycode < NR_KEYS)
                handle_sysrq(ppc_md.sysrq_table[keycode], keyboard_interrupt_frame, kbd, cur_tty);
            handled = true;
        }
        if (!handled && kbd->kbdmode == VC_MEDIUMRAW) {
            queue_key_char(u8(keycode + released));
            raw = true;
        }
        bool go = !handled;
        if (go && key_repeat) {
            // A held key repeats only if the console allows it and the tty either echoes or has no
            // output waiting, so repeats don't pile up behind slow output.
            go = kbd_mode_flag(kbd, VC_REPEAT) && cur_tty &&
                 (tty_lflag(cur_tty, ECHO) ||
                  !(cur_tty->driver.chars_in_buffer && cur_tty->driver.chars_in_buffer(cur_tty)));
        }
        if (go) {
            // Held and sticky modifiers add up, while locks invert: with modifier 0 locked,
            // holding it as well gives index 0 again.
            unsigned index = ((key_modifier_mask | kbd->slockstate) ^ kbd->lockstate) & 0xff;
            u16* map = keymap_table[index];
            if (!map) {
                // No map exists for this combination, so the state is rebuilt from the held keys
                // and sticky modifiers are dropped.
                recompute_shift_state();
                kbd->slockstate = 0;
            } else if (keycode < NR_KEYS) {
                u16 sym = map[keycode];
                if (sym >= 0xf000) {
                    unsigned type = (sym >> 8) - 0xf0;
                    // For raw readers only types 2 and 7, special keys and modifiers, are still
                    // handled; their characters have already been queued.
                    if (!raw || ((1u << type) & 0x84)) {
                        if (type == KT_LETTER) {
                            type = KT_LATIN;
                            // Caps Lock affects letters alone, by taking the symbol from the map
                            // with modifier 0 flipped: index 0 becomes 1, and 1 becomes 0.
                            if (led_flag(VC_CAPSLOCK) && keymap_table[index ^ 1])
                                sym = keymap_table[index ^ 1][keycode];
                        }
                        key_type_handlers[type](sym & 0xff, released);
                        // A sticky modifier lasts until the next handled key of another type.
                        if (type != KT_SLOCK) kbd->slockstate = 0;
                    }
                } else if (!released && !raw) {
                    // Symbols below 0xf000 are code points themselves, not a type and value.
                    queue_key_utf8(sym);
                }
            }
        }
    }
    // Done for every event, including those that queued nothing.
    console_poke_pending = 1;
    console_schedule_deferred();
}

int keyboard_set_keycode(unsigned scancode, unsigned keycode) {
    return ppc_md.keycode_set ? ppc_md.keycode_set(scancode, keycode) : 0;
}

int keyboard_get_keycode(unsigned scancode) {
    return ppc_md.keycode_get ? ppc_md.keycode_get(scancode) : 0;
}

unsigned char get_led_state() { return led_state_sent; }

void set_led_state(console_keyboard* kb, unsigned value) {
    // Values 0 to 7 are the three LED bits, shown as given; a larger value returns the LEDs to the
    // console's flags.
    if (value <= 7) {
        led_ioctl_value = u8(value);
        kb->ledmode = LED_SHOW_IOCTL;
    } else {
        kb->ledmode = LED_SHOW_FLAGS;
    }
    tasklet_schedule(&keyboard_tasklet);
}

// The sources are shared by all consoles in memory mode, and the address is read again at each LED
// update, so it must stay valid while bound. An LED number above 2 puts the console back to
// showing its flags.
void bind_led_to_memory(unsigned console, unsigned led, unsigned* address, unsigned mask) {
    if (console >= MAX_NR_CONSOLES) return;
    if (led < 3) {
        led_sources[led] = {address, mask, true};
        console_keyboards[console].ledmode = LED_SHOW_MEM;
    } else {
        console_keyboards[console].ledmode = LED_SHOW_FLAGS;
    }
}

void keyboard_setup() {
    for (console_keyboard& k : console_keyboards)
        k = {.lockstate = 0, .slockstate = 0, .ledmode = 0, .ledflagstate = 0,
             .default_ledflagstate = 0, .kbdmode = VC_XLATE,
             .modeflags = (1u << VC_REPEAT) | (1u << VC_META)};
    if (ppc_md.keyboard_hw_setup) ppc_md.keyboard_hw_setup();
    // The hardware is set up and the tasklet enabled before the first LED update is scheduled.
    tasklet_enable(&keyboard_tasklet);
    tasklet_schedule(&keyboard_tasklet);
}

}

EXPORT_SYMBOL(handle_scancode);
EXPORT_SYMBOL(kbd_ledfunc);
EXPORT_SYMBOL(keyboard_tasklet);
