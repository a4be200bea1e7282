// The argument of a character-device ioctl as a user address: one value in or out, with
// -EFAULT for an address that cannot be used.
#pragma once
#include <tavek/errno.h>
#include <asm/uaccess.h>

template <typename T> inline int ioctl_put(const T& v, unsigned long arg) {
    return user_write_block(reinterpret_cast<void*>(arg), &v, sizeof v) ? -EFAULT : 0;
}
template <typename T> inline int ioctl_get(T& v, unsigned long arg) {
    return user_read_block(&v, reinterpret_cast<const void*>(arg), sizeof v) ? -EFAULT : 0;
}
