// The system-call table, built at compile time from the one list. A service of the list's own
// word form fills its slot directly; any other type gets a small adapter that hands each argument
// word over as the parameter's type, and a type the entry code cannot pass fails to compile.
#include <asm/syscall.h>
#include <tavek/syscalls.h>

namespace {

template <typename T> struct is_pointer_type {
    static constexpr bool value = false;
};
template <typename T> struct is_pointer_type<T*> {
    static constexpr bool value = true;
};

// A parameter the six argument words can carry: an integer, enumeration or pointer of one word.
template <typename T>
constexpr bool fits_a_word =
    (__is_integral(T) || __is_enum(T) || is_pointer_type<T>::value) && sizeof(T) <= sizeof(long);

template <typename T> T from_word(long word) {
    if constexpr (is_pointer_type<T>::value)
        return reinterpret_cast<T>(word);
    else
        return static_cast<T>(word);
}

template <typename A, typename B> constexpr bool same_type = __is_same(A, B);

template <auto service> struct adapter;

template <typename R, typename... P, R (*service)(P...)> struct adapter<service> {
    static_assert(same_type<R, long>, "a system-call service returns long");
    static_assert(sizeof...(P) <= 6, "a typed service takes at most the six argument words");
    static_assert((fits_a_word<P> && ...), "a service parameter must fit an argument word");

    template <typename Index, Index... I> struct call_with {
        static long call(const long* words) { return service(from_word<P>(words[I])...); }
    };

    static long entry(long a, long b, long c, long d, long e, long f, exception_frame*) {
        const long words[6] = {a, b, c, d, e, f};
        return __make_integer_seq<call_with, unsigned, sizeof...(P)>::call(words);
    }
};

template <auto service> constexpr syscall_service entry_of() {
    if constexpr (same_type<decltype(service), syscall_service>)
        return service;
    else
        return adapter<service>::entry;
}

// Not constexpr: reaching it while the table is worked out at compile time is the error.
inline void slot_past_the_table() {}

consteval unsigned slot_number(unsigned slot) {
    if (slot >= syscall_slots)
        slot_past_the_table();
    return slot;
}

// A slot named twice in the list is a duplicate case label and fails to compile.
constexpr syscall_service slot_service(unsigned slot) {
    switch (slot) {
#define SYSCALL(slot, name, routine, type) \
    case slot_number(slot):                \
        return entry_of<routine>();
#define NOT_YET(slot, name)   \
    case slot_number(slot): \
        return sys_ni_syscall;
#include <asm/syscall_list.h>
    default:
        return sys_ni_syscall;
    }
}

}  // namespace

#define SLOTS_4(n) slot_service(n), slot_service(n + 1), slot_service(n + 2), slot_service(n + 3)
#define SLOTS_16(n) SLOTS_4(n), SLOTS_4(n + 4), SLOTS_4(n + 8), SLOTS_4(n + 12)
#define SLOTS_64(n) SLOTS_16(n), SLOTS_16(n + 16), SLOTS_16(n + 32), SLOTS_16(n + 48)

static_assert(syscall_slots == 256);
constinit syscall_service sys_call_table[syscall_slots] = {
    SLOTS_64(0), SLOTS_64(64), SLOTS_64(128), SLOTS_64(192),
};
