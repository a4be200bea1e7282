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
#include "drivers/char/ioctl_arg.h"
#include <amiga/amiga_hooks.h>

namespace {

// Programs build this record themselves, so its offsets are fixed: the value sits at byte 2, and
// get_key_entry writes its answer back there alone.
struct kbentry {
    u8 kb_table;
    u8 kb_index;
    u16 kb_value;
};
static_assert(sizeof(kbentry) == 4);

// Both members are byte-sized, so there is no padding and the string begins at byte 1, the arg + 1
// that get_function_string writes to.
struct kbsentry {
    u8 kb_func;
    char kb_string[512];
};
static_assert(sizeof(kbsentry) == 513);

struct kbkeycode {
    u32 scancode, keycode;
};

// The hook's starting value: the repeat-rate ioctl fails with -EINVAL until another function is
// put there.
int repeat_rate_refused(kbd_repeat*) { return -EINVAL; }

int get_key_entry(console_keyboard* kb, unsigned long arg) {
    kbentry e;
    if (ioctl_get(e, arg)) return -EFAULT;
    if (e.kb_index >= NR_KEYS) return -EINVAL;
    u16* map = keymap_table[e.kb_table];
    u16 v;
    if (!map) {
        // A missing map reads as 0x027f at index 0 and 0x0200 elsewhere. At index 0, set_key_entry
        // takes 0x027f as the order to remove a map, so an absent map can be copied back as
        // absent.
        v = e.kb_index ? 0x0200 : 0x027f;
    } else {
        // Entries are stored with their top four bits flipped, and the same xor undoes it: a
        // stored 0xf061 is reported as 0x0061.
        v = u16(map[e.kb_index] ^ 0xf000);
        if ((v >> 8) >= NR_KEY_TYPES && kb->kbdmode != VC_UNICODE) v = 0x0200;
    }
    e.kb_value = v;
    return ioctl_put(e.kb_value, arg + 2);
}

// Maps made at run time, the only ones freed again. Kept apart from the maps themselves,
// whose every entry is some keycode's.
u32 keymap_allocated[MAX_NR_KEYMAPS / 32];

// One bit for each map, 32 to a word: index 37 is bit 5 of word 1.
bool map_allocated(unsigned index) { return keymap_allocated[index / 32] >> (index % 32) & 1; }
void mark_allocated(unsigned index, bool on) {
    u32 bit = 1u << (index % 32);
    keymap_allocated[index / 32] = on ? keymap_allocated[index / 32] | bit
                                      : keymap_allocated[index / 32] & ~bit;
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
            // The map leaves the table before it is freed, so the table never points at freed
            // memory. A map without its bit set is only unhooked: it is neither freed nor taken
            // off keymap_count.
            keymap_table[index] = nullptr;
            if (map_allocated(index)) {
                mark_allocated(index, false);
                kfree(map);
                keymap_count--;
            }
        }
        return 0;
    }
    // The value 0x020f splits into type 2 and value 15, and 15 must not exceed that type's limit.
    // Types past the table have no limit to check and are accepted only in Unicode mode.
    unsigned type = e.kb_value >> 8, value = e.kb_value & 0xff;
    if (type < NR_KEY_TYPES) {
        if (value > key_type_limits[type]) return -EINVAL;
    } else if (kb->kbdmode != VC_UNICODE) {
        return -EINVAL;
    }
    u16* map = keymap_table[index];
    if (!map) {
        if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) return -EPERM;
        u16* fresh = static_cast<u16*>(kmalloc(NR_KEYS * sizeof(u16), gfp_kernel));
        if (!fresh) return -ENOMEM;
        // Another caller may have made the map while the allocation slept.
        map = keymap_table[index];
        if (map) {
            // The map made meanwhile may already hold another caller's entries, so it is kept and
            // this one is dropped without being counted.
            kfree(fresh);
        } else {
            map = fresh;
            for (int i = 0; i < NR_KEYS; i++) map[i] = K_HOLE;
            keymap_table[index] = map;
            mark_allocated(index, true);
            keymap_count++;
        }
    }
    u16 old = u16(map[e.kb_index] ^ 0xf000);
    // Writing back the value already there succeeds before the SAK test, so reloading an unchanged
    // map needs no extra capability.
    if (old == e.kb_value) return 0;
    constexpr u16 SAK = 0x020f;
    // Both directions are guarded: taking SAK off a key matters as much as putting it on one.
    if ((old == SAK || e.kb_value == SAK) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    map[e.kb_index] = u16(e.kb_value ^ 0xf000);
    // A key held down now may have just become a shift key or stopped being one, so the shift
    // state is worked out again. Only the plain map counts here.
    if (index == 0 && ((old >> 8) == KT_SHIFT || (e.kb_value >> 8) == KT_SHIFT))
        recompute_shift_state();
    return 0;
}

// The record is each caller's own, and the string is copied out of the area before any step
// that can sleep.
int get_function_string(unsigned long arg) {
    u8 func;
    if (ioctl_get(func, arg)) return -EFAULT;
    auto* text = static_cast<char*>(kmalloc(FUNC_STRING_MAX + 1, gfp_kernel));
    if (!text) return -ENOMEM;
    int len = keyboard_get_function_string(func, text, FUNC_STRING_MAX + 1);
    int r = len;
    // A string too long for the buffer is still copied, cut to FUNC_STRING_MAX characters, while r
    // keeps -EOVERFLOW to tell the caller so. Other errors leave len negative and copy nothing.
    if (len == -EOVERFLOW) len = int(FUNC_STRING_MAX);
    else if (len >= 0) r = 0;
    if (len >= 0 && user_write_block(reinterpret_cast<void*>(arg + 1), text, size_t(len) + 1))
        r = -EFAULT;
    kfree(text);
    return r;
}

int set_function_string(unsigned long arg) {
    auto* s = static_cast<kbsentry*>(kmalloc(sizeof(kbsentry), gfp_kernel));
    if (!s) return -ENOMEM;
    int r = -EFAULT;
    if (!ioctl_get(*s, arg)) {
        // The string comes from the user and may lack a terminator, so one is forced at the last
        // place before the string is passed on by pointer alone.
        s->kb_string[FUNC_STRING_MAX] = 0;
        r = keyboard_set_function_string(s->kb_func, s->kb_string);
    }
    kfree(s);
    return r;
}

int get_compose_table(unsigned long arg) {
    // Read once, so the count reported and the number of entries copied agree even if the table is
    // replaced in between.
    u32 count = compose_count;
    if (ioctl_put(count, arg)) return -EFAULT;
    if (user_write_block(reinterpret_cast<void*>(arg + 4), compose_table, count * sizeof(kbdiacr)))
        return -EFAULT;
    return 0;
}

// The new table is read whole, into the caller's own buffer, before it replaces the old one,
// so a fault changes nothing and two callers never mix their tables.
int set_compose_table(unsigned long arg) {
    u32 count;
    if (ioctl_get(count, arg)) return -EFAULT;
    if (count >= MAX_DIACR) return -EINVAL;
    // The limit above also keeps this product small. The extra byte keeps the size above zero when
    // count is 0, a valid request that empties the table.
    auto* fresh = static_cast<kbdiacr*>(kmalloc(count * sizeof(kbdiacr) + 1, gfp_kernel));
    if (!fresh) return -ENOMEM;
    int r = -EFAULT;
    if (!user_read_block(fresh, reinterpret_cast<const void*>(arg + 4), count * sizeof(kbdiacr))) {
        memcpy(compose_table, fresh, count * sizeof(kbdiacr));
        compose_count = count;
        r = 0;
    }
    kfree(fresh);
    return r;
}

}

// Set at compile time, so the ioctl can call through it without a null test.
extern "C" constinit int (*kbd_repeat_hook)(kbd_repeat*) = repeat_rate_refused;

// n indexes console_keyboards directly, so the caller must pass a valid console number. Each case
// makes its own permission checks, and an unknown command gives -ENOIOCTLCMD.
extern "C" int vt_keyboard_ioctl(tty* t, unsigned n, unsigned cmd, unsigned long arg) {
    console_keyboard* kb = &console_keyboards[n];
    switch (cmd) {
    case 0x4b31: return ioctl_put(u8(get_led_state()), arg);
    case 0x4b32:
        if (!vt_ioctl_allowed(t)) return -EPERM;
        set_led_state(kb, unsigned(arg));
        return 0;
    case 0x4b44: {
        // Indexed by the internal mode, this must stay the inverse of from_user below, or a
        // program that saves and restores the mode would set a different one.
        static constexpr int user_mode[4] = {1, 2, 0, 3};
        return ioctl_put(user_mode[kb->kbdmode], arg);
    }
    case 0x4b45: {
        if (!vt_ioctl_allowed(t)) return -EPERM;
        static constexpr u32 from_user[4] = {VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE};
        if (arg > 3) return -EINVAL;
        kb->kbdmode = from_user[arg] & 3;
        if (arg == 1 || arg == 3) recompute_shift_state();
        // Input queued under the old mode is thrown away, since a reader would now take it for the
        // new mode's.
        if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
        return 0;
    }
    case 0x4b46: return get_key_entry(kb, arg);
    // The key maps, function strings and compose table serve every console: changing them
    // is the administrator's, not any console user's.
    case 0x4b47:
        if (!vt_ioctl_allowed(t) || !capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
        return set_key_entry(kb, arg);
    case 0x4b48: return get_function_string(arg);
    case 0x4b49:
        if (!vt_ioctl_allowed(t) || !capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
        return set_function_string(arg);
    case 0x4b4a: return get_compose_table(arg);
    case 0x4b4b:
        if (!vt_ioctl_allowed(t) || !capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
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
        // Signal 9 is SIGKILL, which a process cannot catch, so it could never serve as a notice.
        if (arg < 1 || arg > 64 || arg == 9) return -EINVAL;
        spawn_pid = current->pid;
        // A pid can be used again after its process exits; the start time kept beside it tells the
        // two processes apart.
        spawn_start = current->start_time;
        spawn_signal = int(arg);
        return 0;
    case 0x4b52: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        kbd_repeat r;
        if (ioctl_get(r, arg)) return -EFAULT;
        // The hook works on the record itself, so whatever it stores there goes back to the
        // caller. On an error nothing is written back.
        int e = kbd_repeat_hook(&r);
        if (e) return e;
        return ioctl_put(r, arg);
    }
    case 0x4b62: return ioctl_put(kbd_mode_flag(kb, VC_META) ? 4 : 3, arg);
    case 0x4b63:
        if (arg != 3 && arg != 4) return -EINVAL;
        kb->modeflags = arg == 4 ? kb->modeflags | (1u << VC_META) : kb->modeflags & ~(1u << VC_META);
        return 0;
    case 0x4b64: return ioctl_put(u8(kb->ledflagstate | (kb->default_ledflagstate << 4)), arg);
    case 0x4b65:
        if (!vt_ioctl_allowed(t)) return -EPERM;
        // Only bits 0 to 2 and 4 to 6 may be set: 0x12 gives current flags 2 and default flags 1,
        // the same packing that 0x4b64 returns.
        if (arg & ~0x77ul) return -EINVAL;
        kb->ledflagstate = arg & 7;
        kb->default_ledflagstate = (arg >> 4) & 7;
        tasklet_schedule(&keyboard_tasklet);
        return 0;
    default: return -ENOIOCTLCMD;
    }
}
