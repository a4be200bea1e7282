// Section placement and linkage conventions shared by the whole kernel.
#pragma once

// Anything that assembly, the export table or modules reach uses plain C names.
#define asmlinkage extern "C"

// Code and data used only while booting; freed after start-up.
#define __init __attribute__((section(".init.text"), cold))
#define __initdata __attribute__((section(".init.data")))
#define __exit __attribute__((section(".exit.text"), cold))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __used __attribute__((used))
#define __aligned(n) __attribute__((aligned(n)))
#define __packed __attribute__((packed))
#define __noreturn __attribute__((noreturn))

// Lock annotations for clang's thread-safety analysis: a lock type is a capability, its take
// and release routines say so, and a routine that returns with a lock held, or needs one,
// names it. They cost nothing where the analysis is off.
#define __capability(name) __attribute__((capability(name)))
#define __scoped_capability __attribute__((scoped_lockable))
#define __acquires(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define __releases(...) __attribute__((release_capability(__VA_ARGS__)))
#define __acquires_shared(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define __releases_shared(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#define __releases_generic(...) __attribute__((release_generic_capability(__VA_ARGS__)))
#define __try_acquires(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define __requires(...) __attribute__((requires_capability(__VA_ARGS__)))
#define __no_lock_analysis __attribute__((no_thread_safety_analysis))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
