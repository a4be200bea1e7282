// The system's names: six NUL-terminated texts, as uname reports them.
#pragma once
#include <tavek/rwsem.h>

#include <tavek/abi/utsname.h>

extern "C" {
extern utsname system_utsname;
// Readers share it; the writers of host and domain name hold it alone.
extern rw_semaphore uts_sem;
}
