// System calls made by boot-time kernel code through the system-call vector, as a program
// makes them: services that are not built in answer -ENOSYS, and an exec that succeeds does
// not come back.
#pragma once
#include <asm/syscall.h>


// The result, or a negative error number.
extern "C" long boot_syscall(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0,
                             long a4 = 0);

template <typename T> inline long boot_arg(T v) { return (long)v; }
