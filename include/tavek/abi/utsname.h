/* The system's names as uname reports them: six NUL-terminated texts. */
#ifndef TAVEK_ABI_UTSNAME_H
#define TAVEK_ABI_UTSNAME_H
#include <tavek/abi/abi.h>

enum { UTS_FIELD_LENGTH = 65 };

struct utsname {
    char sysname[UTS_FIELD_LENGTH];
    char nodename[UTS_FIELD_LENGTH];
    char release[UTS_FIELD_LENGTH];
    char version[UTS_FIELD_LENGTH];
    char machine[UTS_FIELD_LENGTH];
    char domainname[UTS_FIELD_LENGTH];
};
abi_pin_size(struct utsname, 390);
abi_pin_offset(struct utsname, domainname, 325);

#endif
