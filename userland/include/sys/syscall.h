/* System-call numbers: the slots of the kernel's 256-entry table, from the kernel's one list. */
#ifndef _SYS_SYSCALL_H
#define _SYS_SYSCALL_H

enum {
#define SYSCALL(slot, name, routine, type) SYS_##name = slot,
#define NOT_YET(slot, name) SYS_##name = slot,
#include <asm/syscall_list.h>
};

#endif
