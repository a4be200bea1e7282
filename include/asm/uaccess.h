// Access to user memory: the range rule and the wrappers every system call uses. A faulting
// access is allowed to happen; the exception table sends it to a fix-up that turns it into
// -EFAULT or a count of bytes not done.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/sched.h>
#include <asm/extable.h>

extern "C" {
unsigned long __copy_tofrom_user(void* to, const void* from, unsigned long n);
unsigned long __clear_user(void* address, unsigned long n);
int __strncpy_from_user(char* to, const char* from, long count);
int __strnlen_user(const char* address, long n, unsigned long top);
}

constexpr unsigned long user_space_top = 0x80000000;
constexpr int user_access_fault = -14;  // -EFAULT

inline bool user_range_ok(const void* address, unsigned long size) {
    if (current->thread.address_limit == 0) return true;
    return size <= user_space_top && (unsigned long)address <= user_space_top - size;
}

// One load or store with its own exception-table pair; the fix-up gives -14 (and 0 read).
#define __user_access_asm(insn, error, value, address, value_constraint)                    \
    asm volatile("1:	" insn " %1, 0(%2)\n"                                                \
                 "2:\n"                                                                      \
                 "	.pushsection .fixup, \"ax\"\n"                                           \
                 "3:	li %0, -14\n"                                                        \
                 "	li %1, 0\n"                                                              \
                 "	b 2b\n"                                                                  \
                 "	.popsection\n"                                                           \
                 "	.pushsection __ex_table, \"a\"\n"                                        \
                 "	.align 2\n"                                                              \
                 "	.long 1b, 3b\n"                                                          \
                 "	.popsection"                                                             \
                 : "+r"(error), value_constraint(value)                                      \
                 : "b"(address)                                                              \
                 : "memory")
#define __user_out(v) "=r"(v)
#define __user_inout(v) "+r"(v)

// The bare forms: for addresses already checked, and kernel-internal reads such as stack
// dumps that must survive a bad pointer.
template <typename T> inline int __user_read_value(T& value, const T* user) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    int error = 0;
    unsigned long v;
    if constexpr (sizeof(T) == 1)
        __user_access_asm("lbz", error, v, user, __user_out);
    else if constexpr (sizeof(T) == 2)
        __user_access_asm("lhz", error, v, user, __user_out);
    else
        __user_access_asm("lwz", error, v, user, __user_out);
    if constexpr (sizeof(T) == 1)
        value = __builtin_bit_cast(T, (u8)v);
    else if constexpr (sizeof(T) == 2)
        value = __builtin_bit_cast(T, (u16)v);
    else
        value = __builtin_bit_cast(T, (u32)v);
    return error;
}

template <typename T> inline int __user_write_value(const T& value, T* user) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    int error = 0;
    unsigned long v;
    if constexpr (sizeof(T) == 1)
        v = __builtin_bit_cast(u8, value);
    else if constexpr (sizeof(T) == 2)
        v = __builtin_bit_cast(u16, value);
    else
        v = __builtin_bit_cast(u32, value);
    if constexpr (sizeof(T) == 1)
        __user_access_asm("stb", error, v, user, __user_inout);
    else if constexpr (sizeof(T) == 2)
        __user_access_asm("sth", error, v, user, __user_inout);
    else
        __user_access_asm("stw", error, v, user, __user_inout);
    return error;
}

// One value: 0, or -14 when the range is refused or the access faults (a failed read gives 0).
template <typename T> [[nodiscard]] inline int user_read_value(T& value, const T* user) {
    if (!user_range_ok(user, sizeof(T))) {
        value = T{};
        return user_access_fault;
    }
    return __user_read_value(value, user);
}
template <typename T> [[nodiscard]] inline int user_write_value(const T& value, T* user) {
    if (!user_range_ok(user, sizeof(T))) return user_access_fault;
    return __user_write_value(value, user);
}

// Bytes not done. A range that leaves user space is clipped at its end and the rest counted
// as not done; one that starts outside it is not touched at all.
template <typename Op>
inline unsigned long __user_block(const void* user, unsigned long n, Op op) {
    if (user_range_ok(user, n)) return op(n);
    unsigned long address = (unsigned long)user;
    if (address < user_space_top) {
        unsigned long over = address + n - user_space_top;
        return op(n - over) + over;
    }
    return n;
}

[[nodiscard]] inline unsigned long user_read_block(void* to, const void* user_from, unsigned long n) {
    return __user_block(user_from, n,
                        [&](unsigned long k) { return __copy_tofrom_user(to, user_from, k); });
}
[[nodiscard]] inline unsigned long user_write_block(void* user_to, const void* from, unsigned long n) {
    return __user_block(user_to, n,
                        [&](unsigned long k) { return __copy_tofrom_user(user_to, from, k); });
}
[[nodiscard]] inline unsigned long user_zero_block(void* user, unsigned long n) {
    return __user_block(user, n, [&](unsigned long k) { return __clear_user(user, k); });
}

// Length of the string copied (without its terminator), count when none fitted, or -14.
// A string that runs into the top of user space with no terminator is a fault: the bytes
// behind it are the chip set's, not the caller's.
[[nodiscard]] inline long user_string_copy(char* to, const char* user_from, long count) {
    if (current->thread.address_limit == 0) return __strncpy_from_user(to, user_from, count);
    unsigned long address = (unsigned long)user_from;
    if (address >= user_space_top) return user_access_fault;
    if (count <= 0 || (unsigned long)count <= user_space_top - address)
        return __strncpy_from_user(to, user_from, count);
    long room = long(user_space_top - address);
    long n = __strncpy_from_user(to, user_from, room);
    return n == room ? user_access_fault : n;
}

// Length including the terminator, n + 1 when n bytes hold none, 0 on a fault.
[[nodiscard]] inline long user_string_length(const char* user, long n) {
    unsigned long top = current->thread.address_limit == 0 ? 0xffffffff : 0x7fffffff;
    if ((unsigned long)user > top) return 0;
    return __strnlen_user(user, n, top);
}
