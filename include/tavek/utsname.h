// The system's names: six NUL-terminated texts, as uname reports them.
#pragma once
#include <tavek/rwsem.h>

constexpr int UTS_FIELD_LENGTH = 65;

struct utsname {
    char sysname[UTS_FIELD_LENGTH];
    char nodename[UTS_FIELD_LENGTH];
    char release[UTS_FIELD_LENGTH];
    char version[UTS_FIELD_LENGTH];
    char machine[UTS_FIELD_LENGTH];
    char domainname[UTS_FIELD_LENGTH];
};
static_assert(sizeof(utsname) == 390);

extern "C" {
extern utsname system_utsname;
// Readers share it; the writers of host and domain name hold it alone.
extern rw_semaphore uts_sem;
}
