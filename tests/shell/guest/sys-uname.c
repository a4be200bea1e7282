/* uname: the system's name, release and machine. */
#include <string.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <tavektest.h>
#include <unistd.h>

/* Calls uname by system call number into a zeroed record and compares three exact strings, so a
   changed release name must change here too. */
int main(void) {
    struct utsname u;
    memset(&u, 0, sizeof u);
    CHECK_INT("uname", syscall(SYS_newuname, &u), 0);
    CHECK_STR("sysname", u.sysname, "Tavek");
    CHECK_STR("release", u.release, "2.4.20-ruze");
    CHECK_STR("machine", u.machine, "ppc");
    return tt_done();
}
