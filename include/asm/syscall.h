// System-call dispatch: the table the entry code indexes by call number.
#pragma once

#define SYSCALL_SLOTS 256
// Numbers outside the table that the signal trampolines use to return from a handler.
#define SIGRETURN_CALL 0x7777
#define RT_SIGRETURN_CALL 0x6666

#ifndef __ASSEMBLY__
#include <tavek/compiler.h>

struct exception_frame;

using syscall_service = long (*)(long, long, long, long, long, long, exception_frame*);
constexpr int syscall_slots = SYSCALL_SLOTS;

// The slot numbers by call name, from the one list.
enum syscall_number : long {
#define SYSCALL(slot, name, routine, type) NR_##name = slot,
#define NOT_YET(slot, name) NR_##name = slot,
#include <asm/syscall_list.h>
};

extern "C" {
extern syscall_service sys_call_table[syscall_slots];
void syscall_dispatch();
}
#endif
