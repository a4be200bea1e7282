// The keyboard's ioctls on a console: its mode, LEDs and Meta handling, the key maps, the
// function-key strings, the composition table, keycodes and the spawn signal.
#include <tavek/capability.h>
#include <tavek/console_struct.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/keyboard.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/tty.h>
#include <tavek/vt.h>
#include "ioctl_arg.h"
#include <asm/amiga_hooks.h>

namespace {

// Shared with user programs, so the layout is fixed: the value sits at offset 2, where
// get_key_entry writes it back.
struct kbentry {
    u8 kb_table;
    u8 kb_index;
    u16 kb_value;
};
static_assert(sizeof(kbentry) == 4);

// The string starts at offset 1, right after the function number, and the user-space addresses
// below rely on that.
struct kbsentry {
    u8 kb_func;
    char kb_string[512];
};
static_assert(sizeof(kbsentry) == 513);

struct kbkeycode {
    u32 scancode, keycode;
};

// Stands in until kbd_repeat_hook is replaced, so the hook can be called without a null check.
int repeat_rate_refused(kbd_repeat*) { return -EINVAL; }

int get_key_entry(console_keyboard* kb, unsigned long arg) {
    kbentry e;
    if (ioctl_get(e, arg)) return -EFAULT;
    if (e.kb_index >= NR_KEYS) return -EINVAL;
    u16* map = keymap_table[e.kb_table];
    u16 v;
    if (!map) {
        // A missing map reports 0x027f for key 0, the same value that makes set_key_entry remove a
        // map, and 0x0200 for the other keys.
        v = e.kb_index ? 0x0200 : 0x027f;
    } else {
        // Maps hold values XORed with 0xf000, so a stored 0xf061 reads as 0x0061.
        v = u16(map[e.kb_index] ^ 0xf000);
        // Types past the known ones are Unicode characters, which are shown only to a keyboard in
        // Unicode mode.
        if ((v >> 8) >= NR_KEY_TYPES && kb->kbdmode != VC_UNICODE) v = 0x0200;
    }
    e.kb_value = v;
    return ioctl_put(e.kb_value, arg + 2);
}

int set_key_entry(console_keyboard* kb, unsigned long arg) {
    kbentry e;
    if (ioctl_get(e, arg)) return -EFAULT;
    if (e.kb_index >= NR_KEYS) return -EINVAL;
    unsigned index = e.kb_table;
    if (e.kb_index == 0 && e.kb_value == 0x027f) {
        // Removing a map; the plain map stays.
        u16* map = keymap_table[index];
        if (index && map) {
            keymap_table[index] = nullptr;
            // The marker in entry 0 tells maps allocated here from built-in ones. Only those are
            // freed and counted; a built-in map is just unlinked.
            if (map[0] == K_ALLOCATED) {
                kfree(map);
                keymap_count--;
            }
        }
        return 0;
    }
    // The high byte is the type and the low byte its value: 0x0702 is type 7, value 2, checked
    // against that type's limit.
    unsigned type = e.kb_value >> 8, value = e.kb_value & 0xff;
    if (type < NR_KEY_TYPES) {
        if (value > key_type_limits[type]) return -EINVAL;
    } else if (kb->kbdmode != VC_UNICODE) {
        return -EINVAL;
    }
    u16* map = keymap_table[index];
    if (!map) {
        // Past the limit on maps, only a holder of CAP_SYS_RESOURCE may add another.
        if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) return -EPERM;
        map = static_cast<u16*>(kmalloc(NR_KEYS * sizeof(u16), gfp_kernel));
        if (!map) return -ENOMEM;
        map[0] = K_ALLOCATED;
        for (int i = 1; i < NR_KEYS; i++) map[i] = K_HOLE;
        // Installed only once every entry has been filled, so no lookup finds an unset one.
        keymap_table[index] = map;
        keymap_count++;
    }
    u16 old = u16(map[e.kb_index] ^ 0xf000);
    // Storing the same value again succeeds without reaching the privilege check.
    if (old == e.kb_value) return 0;
    constexpr u16 SAK = 0x020f;
    // The secure attention key can be neither assigned nor overwritten without CAP_SYS_ADMIN.
    if ((old == SAK || e.kb_value == SAK) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    map[e.kb_index] = u16(e.kb_value ^ 0xf000);
    // If a plain key gains or loses a modifier, the held-down state must be worked out again from
    // the new map.
    if (index == 0 && ((old >> 8) == KT_SHIFT || (e.kb_value >> 8) == KT_SHIFT))
        recompute_shift_state();
    return 0;
}

int get_function_string(unsigned long arg) {
    // One copy shared by all callers, so calls must not overlap.
    static kbsentry s;
    if (ioctl_get(s, arg)) return -EFAULT;
    const char* str = function_key_strings[s.kb_func];
    size_t len = str ? strlen(str) : 0;
    // The user's field holds 511 characters and a terminator. A longer string is cut to fit and
    // still copied out, with -EOVERFLOW to tell the caller.
    bool overflow = len > 511;
    if (overflow) len = 511;
    if (user_write_block(reinterpret_cast<void*>(arg + 1), str ? str : "", len)) return -EFAULT;
    char nul = 0;
    if (ioctl_put(nul, arg + 1 + len)) return -EFAULT;
    return overflow ? -EOVERFLOW : 0;
}

// The strings sit back to back in function-number order, with the free room at the end.
int set_function_string(unsigned long arg) {
    static kbsentry s;
    if (ioctl_get(s, arg)) return -EFAULT;
    s.kb_string[sizeof s.kb_string - 1] = 0;
    unsigned i = s.kb_func;
    char* q = function_key_strings[i];
    char* area = function_string_area;
    char* end = area + (function_string_area_size - function_string_area_free);
    // Finds the next function that has a string. Everything from there on must move if this
    // string's length changes; with none after it, the tail is empty.
    unsigned j = i + 1;
    while (j < MAX_NR_FUNC && !function_key_strings[j]) j++;
    char* fj = j < MAX_NR_FUNC ? function_key_strings[j] : end;
    int newlen = int(strlen(s.kb_string));
    // Replacing needs only the difference, as the terminator is already there: "abc" to "hello" is
    // 2. A new string needs its length plus one. A shorter string gives a negative delta and
    // always fits.
    int delta = q ? newlen - int(strlen(q)) : newlen + 1;
    if (delta <= int(function_string_area_free)) {
        if (j < MAX_NR_FUNC) {
            // The tail overlaps its new place, hence memmove; the pointers into it then shift by
            // the same amount.
            memmove(fj + delta, fj, size_t(end - fj));
            for (unsigned k = j; k < MAX_NR_FUNC; k++)
                if (function_key_strings[k]) function_key_strings[k] += delta;
        }
        if (!q) function_key_strings[i] = fj;
        function_string_area_free -= unsigned(delta);
    } else {
        unsigned used = function_string_area_size - function_string_area_free;
        // Doubles from 256 until everything fits: 250 bytes used and 20 more needed give 512.
        unsigned size = 256;
        while (size < used + unsigned(delta)) size <<= 1;
        char* fresh = static_cast<char*>(kmalloc(size, gfp_kernel));
        if (!fresh) return -ENOMEM;
        if (!q) function_key_strings[i] = fj;
        // The head includes this function's old string, if any, so the new text can be written
        // over it. The tail lands delta bytes further on, leaving the room.
        memcpy(fresh, area, size_t(fj - area));
        memcpy(fresh + (fj - area) + delta, fj, size_t(end - fj));
        for (unsigned k = 0; k < MAX_NR_FUNC; k++) {
            char* p = function_key_strings[k];
            if (!p) continue;
            // The new string's own place counts as before j: it is where j's string was.
            bool later = k >= j;
            function_key_strings[k] = fresh + (p - area) + (later ? delta : 0);
        }
        // The first area is static storage and must not go to kfree.
        if (area != function_string_builtin) kfree(area);
        function_string_area = fresh;
        // The old free room, less what the string takes, plus the growth: 6 - 20 + 512 - 256
        // leaves 242.
        function_string_area_free = function_string_area_free - unsigned(delta) + size -
                                    function_string_area_size;
        function_string_area_size = size;
    }
    strcpy(function_key_strings[i], s.kb_string);
    return 0;
}

int get_compose_table(unsigned long arg) {
    u32 count = compose_count;
    // The count goes out first and the entries follow at offset 4. The user's buffer must have
    // room for all of them, since its size isn't passed in.
    if (ioctl_put(count, arg)) return -EFAULT;
    if (user_write_block(reinterpret_cast<void*>(arg + 4), compose_table, count * sizeof(kbdiacr)))
        return -EFAULT;
    return 0;
}

// The new table is read whole before it replaces the old one, so a fault changes nothing.
int set_compose_table(unsigned long arg) {
    static kbdiacr fresh[MAX_DIACR];
    u32 count;
    if (ioctl_get(count, arg)) return -EFAULT;
    // At most MAX_DIACR - 1 entries are accepted, which keeps both copies inside their tables.
    if (count >= MAX_DIACR) return -EINVAL;
    if (user_read_block(fresh, reinterpret_cast<const void*>(arg + 4), count * sizeof(kbdiacr)))
        return -EFAULT;
    memcpy(compose_table, fresh, count * sizeof(kbdiacr));
    compose_count = count;
    return 0;
}

}

extern "C" constinit int (*kbd_repeat_hook)(kbd_repeat*) = repeat_rate_refused;

// n indexes the keyboard table directly, so the caller must pass a valid console number. Most
// settings that change something need vt_ioctl_allowed, and some a capability as well; plain
// queries need neither.
extern "C" int vt_keyboard_ioctl(tty* t, unsigned n, unsigned cmd, unsigned long arg) {
    console_keyboard* kb = &console_keyboards[n];
    switch (cmd) {
    case 0x4b31: return ioctl_put(u8(get_led_state()), arg);
    case 0x4b32:
        if (!vt_ioctl_allowed(t)) return -EPERM;
        set_led_state(kb, unsigned(arg));
        return 0;
    case 0x4b44: {
        // Internal modes are numbered differently from the user's. This must stay the inverse of
        // from_user below, or a mode read back wouldn't match the one set.
        static constexpr int user_mode[4] = {1, 2, 0, 3};
        return ioctl_put(user_mode[kb->kbdmode], arg);
    }
    case 0x4b45: {
        if (!vt_ioctl_allowed(t)) return -EPERM;
        static constexpr u32 from_user[4] = {VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE};
        if (arg > 3) return -EINVAL;
        kb->kbdmode = from_user[arg] & 3;
        // Modes 1 and 3 interpret modifiers, so keys held during the change have to be counted
        // afresh.
        if (arg == 1 || arg == 3) recompute_shift_state();
        // Input queued under the old mode would make no sense to a reader expecting the new one.
        if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
        return 0;
    }
    case 0x4b46: return get_key_entry(kb, arg);
    case 0x4b47:
        if (!vt_ioctl_allowed(t)) return -EPERM;
        return set_key_entry(kb, arg);
    case 0x4b48: return get_function_string(arg);
    case 0x4b49:
        if (!vt_ioctl_allowed(t)) return -EPERM;
        return set_function_string(arg);
    case 0x4b4a: return get_compose_table(arg);
    case 0x4b4b:
        if (!vt_ioctl_allowed(t)) return -EPERM;
        return set_compose_table(arg);
    case 0x4b4c: {
        kbkeycode k;
        if (ioctl_get(k, arg)) return -EFAULT;
        int r = keyboard_get_keycode(k.scancode);
        if (r < 0) return r;
        return ioctl_put(u32(r), arg + 4);
    }
    case 0x4b4d: {
        if (!vt_ioctl_allowed(t) || !capable(CAP_SYS_ADMIN)) return -EPERM;
        kbkeycode k;
        if (ioctl_get(k, arg)) return -EFAULT;
        return keyboard_set_keycode(k.scancode, k.keycode);
    }
    case 0x4b4e:
        if (!vt_ioctl_allowed(t) || !capable(CAP_KILL)) return -EPERM;
        // Signal 9 is refused along with anything outside 1 to 64. The calling process becomes the
        // one to be signalled.
        if (arg < 1 || arg > 64 || arg == 9) return -EINVAL;
        spawn_pid = current->pid;
        spawn_signal = int(arg);
        return 0;
    case 0x4b52: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        kbd_repeat r;
        if (ioctl_get(r, arg)) return -EFAULT;
        // The hook may alter the rates it is given, so the structure is copied back to show what
        // was really set.
        int e = kbd_repeat_hook(&r);
        if (e) return e;
        return ioctl_put(r, arg);
    }
    case 0x4b62: return ioctl_put(kbd_mode_flag(kb, VC_META) ? 4 : 3, arg);
    case 0x4b63:
        if (arg != 3 && arg != 4) return -EINVAL;
        kb->modeflags = arg == 4 ? kb->modeflags | (1u << VC_META) : kb->modeflags & ~(1u << VC_META);
        return 0;
    // Current flags are in the low bits and the defaults four bits up: 0x21 means flag 1 now and 2
    // by default.
    case 0x4b64: return ioctl_put(u8(kb->ledflagstate | (kb->default_ledflagstate << 4)), arg);
    case 0x4b65:
        if (!vt_ioctl_allowed(t)) return -EPERM;
        // Only three bits in each half are valid; any other set bit rejects the whole value before
        // either field changes.
        if (arg & ~0x77ul) return -EINVAL;
        kb->ledflagstate = arg & 7;
        kb->default_ledflagstate = (arg >> 4) & 7;
        tasklet_schedule(&keyboard_tasklet);
        return 0;
    // Distinct from -EINVAL, so the caller can tell a command not handled here from a bad
    // argument.
    default: return -ENOIOCTLCMD;
    }
}
