// The system's names and the calls that report them and change the host and domain name.
#include <tavek/utsname.h>
#include <tavek/version.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

extern "C" {
constinit utsname system_utsname = {
    "Tavek", "(none)", UTS_RELEASE, "#1 " __DATE__ " " __TIME__, "ppc", "(none)",
};
constinit rw_semaphore uts_sem = RWSEM_INITIALIZER(uts_sem);
}

namespace {

constexpr unsigned long name_limit = UTS_FIELD_LENGTH - 1;

long set_name(char* field, const char* text, unsigned long length) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (length > name_limit) return -EINVAL;
    // A copy that faults part-way must leave the old name whole.
    char copy[UTS_FIELD_LENGTH];
    if (user_read_block(copy, text, length)) return -EFAULT;
    copy[length] = 0;
    write_guard hold(&uts_sem);
    memcpy(field, copy, length + 1);
    return 0;
}

}  // namespace

extern "C" long sys_newuname(utsname* record) {
    read_guard hold(&uts_sem);
    return user_write_block(record, &system_utsname, sizeof system_utsname) ? -EFAULT : 0;
}

extern "C" long sys_sethostname(const char* text, unsigned long length) {
    return set_name(system_utsname.nodename, text, length);
}

extern "C" long sys_setdomainname(const char* text, unsigned long length) {
    return set_name(system_utsname.domainname, text, length);
}

EXPORT_SYMBOL(system_utsname);
EXPORT_SYMBOL(uts_sem);
