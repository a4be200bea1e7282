// System-call dispatch: the table the entry code indexes by call number.
#pragma once
#include <tavek/compiler.h>

struct exception_frame;

using syscall_service = long (*)(long, long, long, long, long, long, exception_frame*);
constexpr int syscall_slots = 256;

extern "C" {
extern syscall_service sys_call_table[syscall_slots];
void syscall_dispatch();
void syscall_trace();
}
