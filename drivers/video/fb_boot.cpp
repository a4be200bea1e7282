// Frame-buffer boot set-up: /proc/fb and the "fb" major, then the built-in drivers in the
// order the "video=" words give, and the console settings those words carry.
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/chrdev.h>
#include <tavek/proc_fs.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/compiler.h>
#include <tavek/boot_options.h>
#include "fb_boot_internal.h"
#include <tavek/init.h>

extern "C" {
// Boot words first rearrange the driver table, then initialisation walks what is left of it.
// video_option moves a named driver's init pointer into fb_preferred, or drops it for "off", and
// hands the rest of the word to that driver's setup routine. fb_boot_init runs the preferred list
// before the table, so the words must have been parsed by then.
constinit fb_driver_entry fb_builtin_drivers[FB_BUILTIN_DRIVERS] = {
    {"retz3", retz3_start, retz3_options}, {"amifb", amifb_init, amifb_setup},
    {"cyber", cyberfb_init, cyberfb_setup}, {"pm2fb", pm2fb_init, pm2fb_setup},
    {"clgen", clgenfb_init, clgenfb_setup}, {"virge", virge_start, virge_options},
    {"fm2fb", fm2fb_init, fm2fb_setup},
};
constinit int (*fb_preferred[FB_PREFERRED_MAX])() = {};
constinit int fb_preferred_count = 0;
constinit const char* global_mode_option = nullptr;
}

extern "C" void fb_boot_init() {
    create_proc_read_entry("fb", 0, nullptr, fb_proc_read, nullptr);
    if (register_chrdev(FB_MAJOR, "fb", &fb_file_ops))
        printk("unable to get major %d for fb devs\n", FB_MAJOR);
    for (int i = 0; i < fb_preferred_count; i++) fb_preferred[i]();
    // A null init marks a driver that already ran from the preferred list or was turned off.
    for (fb_driver_entry& d : fb_builtin_drivers)
        if (d.init) d.init();
}

namespace {

bool starts_with(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

}

// Taken whole here: an unconsumed word would land in init's environment, whose few places a
// run of "video=" words could fill.
extern "C" int __init video_option(char* s) {
    if (!*s) return 1;
    if (starts_with(s, "scrollback:")) {
        s += 11;
        if (!*s) return 1;
        // Base 0 also accepts octal and 0x forms; "scrollback:32k" gives 32 * 1024 = 32768.
        scrollback_bytes = unsigned(simple_strtoul(s, &s, 0));
        if (*s == 'k' || *s == 'K') {
            scrollback_bytes *= 1024;
            s++;
        }
        if (*s != ',') return 1;
        s++;
    }
    if (starts_with(s, "map:")) {
        s += 4;
        if (!*s) return 1;
        // Every character names a slot 0..31, also those below '0'.
        const char* from = s;
        for (int j = 0; j < FB_CONSOLES; j++) {
            // A short pattern repeats over all consoles: "map:01" gives slots 0, 1, 0, 1 and so
            // on.
            if (!*from) from = s;
            console_fb_map[j] = s8(unsigned(u8(*from) - u8('0')) % FB_MAX);
            from++;
        }
        return 1;
    }
    if (starts_with(s, "vc:")) {
        s += 3;
        fb_make_default = 0;
        if (!*s) return 1;
        // The word counts consoles from 1, the variables from 0: "vc:2-3" gives first 1 and last
        // 2.
        int first = int(simple_strtoul(s, &s, 10)) - 1;
        fb_first_console = first < 0 ? 0 : first;
        if (*s) {
            char sep = *s++;
            if (sep == '-') {
                int last = int(simple_strtoul(s, &s, 10)) - 1;
                fb_last_console = last < 0 ? 0 : last >= FB_CONSOLES ? FB_CONSOLES - 1 : last;
            }
        }
    }
    if (fb_preferred_count == FB_PREFERRED_MAX) return 1;
    for (fb_driver_entry& d : fb_builtin_drivers) {
        size_t n = strlen(d.name);
        if (strncmp(s, d.name, n) || s[n] != ':') continue;
        char* options = s + n + 1;
        if (!strcmp(options, "off")) {
            d.init = nullptr;
        } else if (d.init) {
            fb_preferred[fb_preferred_count++] = d.init;
            d.init = nullptr;
        }
        // Also reached for "off" and for a repeated word, which passes new options without
        // queueing the driver twice.
        d.setup(options);
        return 1;
    }
    // Only the pointer is kept, so the option text must outlive the readers of global_mode_option.
    if (*s) global_mode_option = s;
    return 1;
}
BOOT_OPTION(30, "video=", video_option);
