// Shared by the layer's own files: the trace messages that only the debug setting prints.
#pragma once
#include <tavek/cdrom.h>
#include <tavek/kernel.h>

#define cdinfo(...)                                                                          \
    do {                                                                                     \
        if (cdrom_debug) printk(__VA_ARGS__);                                                \
    } while (0)

inline bool cdrom_table_has(const cdrom_device* cdi, u32 bit) {
    return cdi->operations->capability & bit;
}

// Whether a data open locks the door (and its failure unlocks it again).
inline bool cdrom_may_lock(const cdrom_device* cdi) {
    return (cdrom_can(cdi) & CDC_CAN_LOCK_TRAY) && (cdi->options & CDO_LOCK);
}

#include <asm/uaccess.h>

// 0, or -EFAULT when the user range could not be copied whole.
inline int cd_copy_in(void* to, unsigned long user, unsigned long n) {
    return user_read_block(to, reinterpret_cast<const void*>(user), n) ? -14 : 0;
}
inline int cd_copy_out(unsigned long user, const void* from, unsigned long n) {
    return user_write_block(reinterpret_cast<void*>(user), from, n) ? -14 : 0;
}
