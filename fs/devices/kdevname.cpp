// "major:minor" in hexadecimal, in one buffer that the next call overwrites.
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

extern "C" const char* kdevname(dev_t dev) {
    static char buffer[32];
    snprintf(buffer, sizeof buffer, "%02x:%02x", dev >> 8, dev & 0xff);
    return buffer;
}

EXPORT_SYMBOL(kdevname);
