// The frame-buffer registry: slots that become /dev/fb minors, the map from virtual consoles
// to slots, and the hand-over of the consoles to the frame-buffer console at the first
// registration.
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/console_struct.h>
#include <tavek/module.h>
#include <tavek/tty.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

extern "C" {
// Registration takes the lowest empty slot of registered_fb and records it in info->device, from
// which GET_FB_IDX recovers it later. console_fb_map ties each console to a slot, and a board can
// leave only when no console maps to it. The first registration also hands the consoles to fb_con,
// using the range and default flag held here, so boot options that change them must be parsed
// earlier.
constinit fb_info* registered_fb[FB_MAX] = {};
constinit int num_registered_fb = 0;
// All zero at the start, so every console belongs to slot 0 until remapped.
constinit s8 console_fb_map[FB_CONSOLES] = {};
constinit int fb_first_console = 0;
constinit int fb_last_console = FB_CONSOLES - 1;
constinit int fb_make_default = 1;
}

namespace {
// Not cleared on unregistration, so the console opens run once per slot, not once per board.
constinit bool fb_opened_once[FB_MAX] = {};
constinit bool take_over_pending = true;
constinit u8 remap_warned = 0;
}

extern "C" int register_framebuffer(fb_info* info) {
    // This check guarantees that the search below meets an empty slot before the end of the array.
    if (num_registered_fb == FB_MAX) return -ENXIO;
    num_registered_fb++;
    int i = 0;
    while (registered_fb[i]) i++;
    info->device = u16((FB_MAJOR << 8) | unsigned(i));
    registered_fb[i] = info;
    if (!fb_opened_once[i]) {
        for (int j = 0; j < FB_CONSOLES; j++) {
            if (console_fb_map[j] != i) continue;
            loaded_module* owner = info->ops->owner;
            // One reference for each mapped console, given back if the driver's open fails for it.
            if (owner) module_ref_take(owner);
            if (info->ops->open && info->ops->open(info, 0) && owner) module_ref_drop(owner);
        }
        fb_opened_once[i] = true;
    }
    if (take_over_pending) {
        // Cleared before the call, so a registration made during the hand-over cannot start
        // another.
        take_over_pending = false;
        take_over_console(&fb_con, fb_first_console, fb_last_console, fb_make_default);
    }
    info->node_handle = nullptr;
    return 0;
}

extern "C" int unregister_framebuffer(fb_info* info) {
    int i = GET_FB_IDX(info->device);
    if (i < 0 || i >= FB_MAX || registered_fb[i] != info) return -EINVAL;
    for (int j = 0; j < FB_CONSOLES; j++)
        if (console_fb_map[j] == i) return -EBUSY;
    registered_fb[i] = nullptr;
    num_registered_fb--;
    info->node_handle = nullptr;
    info->link_handle = nullptr;
    return 0;
}

extern "C" int GET_FB_IDX(u16 device) {
    int minor = int(dev_minor(device));
    if (minor < FB_MAX) return minor;
    // Older minors left 32 to a slot, so 64 becomes slot 2. An 8-bit minor gives at most 7, which
    // fits the eight bits of remap_warned.
    int slot = minor / 32;
    if (!(remap_warned & (1u << slot))) {
        printk("Warning: Remapping obsolete /dev/fb* minor %d to %d\n", minor, slot);
        remap_warned = u8(remap_warned | (1u << slot));
    }
    return slot;
}

extern "C" int fb_current_console(fb_info* info) {
    if (!info->display_fg) return -1;
    tty* t = current->tty;
    if (t && t->driver.type == TTY_DRIVER_TYPE_CONSOLE) {
        // The caller's console counts only when it is on this board: another board's console
        // would get this board's mode, screen and drawing routines.
        int minor = int(dev_minor(t->device));
        if (minor >= 1 && minor <= FB_CONSOLES && console_fb_map[minor - 1] == GET_FB_IDX(info->device))
            return minor - 1;
    }
    return info->display_fg->vc_num;
}

EXPORT_SYMBOL(register_framebuffer);
EXPORT_SYMBOL(unregister_framebuffer);
EXPORT_SYMBOL(registered_fb);
EXPORT_SYMBOL(num_registered_fb);
