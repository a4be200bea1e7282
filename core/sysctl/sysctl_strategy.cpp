// The raw-access routines of the sysctl call for text, bounded integers and tick values.
#include <tavek/sysctl.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

// Text: copied out with a NUL when it fits, copied in with the NUL always kept.
extern "C" int sysctl_string(sysctl_entry* entry, int*, int, void* oldval, size_t* oldlenp,
                             void* newval, size_t newlen, void**) {
    if (!entry->data || !entry->max_length) return -ENOTDIR;
    char* text = static_cast<char*>(entry->data);
    size_t limit = size_t(entry->max_length);
    if (oldval && oldlenp) {
        size_t room;
        if (user_read_value(room, oldlenp)) return -EFAULT;
        if (room) {
            size_t length = strnlen(text, limit);
            if (length > room) length = room;
            if (user_write_block(oldval, text, length)) return -EFAULT;
            if (length < room &&
                user_write_value(char(0), static_cast<char*>(oldval) + length))
                return -EFAULT;
            if (user_write_value(length, oldlenp)) return -EFAULT;
        }
    }
    if (newval && newlen) {
        size_t length = newlen > limit ? limit : newlen;
        if (user_read_block(text, newval, length)) return -EFAULT;
        if (length == limit) --length;
        text[length] = 0;
    }
    return 1;
}

// Integers checked against the entry's bounds before the generic copy stores them.
extern "C" int sysctl_intvec(sysctl_entry* entry, int*, int, void*, size_t*, void* newval,
                             size_t newlen, void**) {
    if (!newval || !newlen) return 0;
    if (newlen % sizeof(int)) return -EINVAL;
    auto* minimum = static_cast<const int*>(entry->extra1);
    auto* maximum = static_cast<const int*>(entry->extra2);
    if (!minimum && !maximum) return 0;
    size_t count = (newlen < size_t(entry->max_length) ? newlen : size_t(entry->max_length)) /
                   sizeof(int);
    auto* values = static_cast<const int*>(newval);
    for (size_t i = 0; i < count; ++i) {
        int value;
        if (user_read_value(value, values + i)) return -EFAULT;
        if ((minimum && value < minimum[i]) || (maximum && value > maximum[i])) return -EINVAL;
    }
    return 0;
}

// A tick count seen from user space in seconds.
extern "C" int sysctl_jiffies(sysctl_entry* entry, int*, int, void* oldval, size_t* oldlenp,
                              void* newval, size_t newlen, void**) {
    int* value = static_cast<int*>(entry->data);
    if (oldval) {
        if (oldlenp) {
            size_t room;
            if (user_read_value(room, oldlenp)) return -EFAULT;
            if (room != sizeof(int)) return -EINVAL;
        }
        if (user_write_value(*value / HZ, static_cast<int*>(oldval))) return -EFAULT;
        if (oldlenp && user_write_value(sizeof(int), oldlenp)) return -EFAULT;
    }
    if (newval && newlen) {
        if (newlen != sizeof(int)) return -EINVAL;
        int seconds;
        if (user_read_value(seconds, static_cast<const int*>(newval))) return -EFAULT;
        // Seconds whose tick count does not fit would wrap into a short or negative time.
        if (seconds > 0x7fffffff / HZ || seconds < -(0x7fffffff / HZ)) return -EINVAL;
        *value = seconds * HZ;
    }
    return 1;
}

EXPORT_SYMBOL(sysctl_string);
EXPORT_SYMBOL(sysctl_intvec);
EXPORT_SYMBOL(sysctl_jiffies);
