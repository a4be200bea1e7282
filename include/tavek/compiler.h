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

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
