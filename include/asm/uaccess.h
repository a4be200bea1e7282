// Access to user memory: the range rule and the wrappers every system call uses. A fault in
// the copy is turned into a count of bytes not done by the exception table.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/sched.h>

extern "C" [[gnu::weak]] unsigned long __copy_tofrom_user(void* to, const void* from,
                                                          unsigned long n);

// Until the copy routine is linked in, nothing can be copied: every access fails.
inline unsigned long user_copy(void* to, const void* from, unsigned long n) {
    return __copy_tofrom_user ? __copy_tofrom_user(to, from, n) : n;
}

constexpr unsigned long user_space_top = 0x80000000;

inline bool user_range_ok(const void* address, unsigned long size) {
    if (current->thread.address_limit == 0) return true;
    return size <= user_space_top && (unsigned long)address <= user_space_top - size;
}

// Bytes not copied; a range that leaves user space is clipped and the rest counted as not done.
inline unsigned long user_copy_clipped(void* to, const void* from, unsigned long n,
                                       const void* user) {
    if (user_range_ok(user, n)) return user_copy(to, from, n);
    unsigned long address = (unsigned long)user;
    if (address < user_space_top) {
        unsigned long over = address + n - user_space_top;
        return user_copy(to, from, n - over) + over;
    }
    return n;
}
inline unsigned long user_read_block(void* to, const void* user_from, unsigned long n) {
    return user_copy_clipped(to, user_from, n, user_from);
}
inline unsigned long user_write_block(void* user_to, const void* from, unsigned long n) {
    return user_copy_clipped(user_to, from, n, user_to);
}

// One value: 0, or -14 when the access is refused or faults (a failed read gives 0).
template <typename T> inline int user_read_value(T& value, const T* user) {
    if (!user_range_ok(user, sizeof(T)) || user_copy(&value, user, sizeof(T))) {
        value = T();
        return -14;
    }
    return 0;
}
template <typename T> inline int user_write_value(const T& value, T* user) {
    if (!user_range_ok(user, sizeof(T)) || user_copy(user, &value, sizeof(T)))
        return -14;
    return 0;
}
