// The two old uname records, cut from the system's names.
#include <tavek/utsname.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

constexpr int old_field_length = 9;
constexpr int reported_fields = 5;

struct old_utsname {
    char fields[reported_fields][old_field_length];
};
static_assert(sizeof(old_utsname) == 45);

struct old_new_utsname {
    char fields[reported_fields][UTS_FIELD_LENGTH];
};
static_assert(sizeof(old_new_utsname) == 325);

}  // namespace

struct exception_frame;

// The five names without the domain name.
extern "C" long sys_uname(long record, long, long, long, long, long, exception_frame*) {
    void* to = (void*)record;
    if (!to) return -EFAULT;
    read_guard hold(&uts_sem);
    return user_write_block(to, &system_utsname, sizeof(old_new_utsname)) ? -EFAULT : 0;
}

// Each name cut to eight characters and always terminated.
extern "C" long sys_olduname(long record, long, long, long, long, long, exception_frame*) {
    void* to = (void*)record;
    if (!to || !user_range_ok(to, sizeof(old_utsname))) return -EFAULT;
    old_utsname names;
    {
        read_guard hold(&uts_sem);
        const char* from = system_utsname.sysname;
        for (int f = 0; f < reported_fields; ++f, from += UTS_FIELD_LENGTH) {
            for (int i = 0; i < old_field_length - 1; ++i) names.fields[f][i] = from[i];
            names.fields[f][old_field_length - 1] = 0;
        }
    }
    return user_write_block(to, &names, sizeof names) ? -EFAULT : 0;
}
