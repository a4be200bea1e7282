/* The loader's own checks: a module tagged for another release (or for none) is refused
   before anything is reserved, and an exception table written out of order is sorted before the load (the
   module reports from its init routine whether its faults were fixed). */
#include "module_guest.h"
#include <tavektest.h>

/* The old-release module with its tag's release blanked out, as /tmp/modcheck_untagged.o:
   "kernel_version=" naming none. 0, or -1. */
static int write_untagged(void) {
    static char data[65536];
    int fd = open("/lib/modules/modcheck_oldversion.o", O_RDONLY);
    long n = fd < 0 ? -1 : read(fd, data, sizeof data);
    if (fd >= 0) close(fd);
    static const char tag[] = "kernel_version=2.4.19-ruze";
    char* at = NULL;
    for (long i = 0; n > 0 && i + (long)sizeof tag <= n && !at; i++)
        if (!memcmp(data + i, tag, sizeof tag)) at = data + i;
    if (!at) return -1;
    memset(at + strlen("kernel_version="), 0, strlen("2.4.19-ruze"));
    fd = open("/tmp/modcheck_untagged.o", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int ok = fd >= 0 && write(fd, data, (size_t)n) == n;
    if (fd >= 0) close(fd);
    return ok ? 0 : -1;
}

int main(void) {
    CHECK("another release is refused", insmod("/lib/modules/modcheck_oldversion.o", NULL) != 0);
    CHECK("with the two versions named",
          strstr(tool_errors, "built for kernel version 2.4.19-ruze, not 2.4.20-ruze") != NULL);
    CHECK("and nothing left loaded", run_tool("/sbin/rmmod", "modcheck_oldversion", NULL, NULL, NULL) != 0);
    CHECK_INT("the untagged copy is written", write_untagged(), 0);
    CHECK("a tag naming no release is refused", insmod("/tmp/modcheck_untagged.o", NULL) != 0);
    CHECK("as another release", strstr(tool_errors, "built for kernel version , not 2.4.20-ruze") != NULL);
    CHECK_INT("the unsorted table loads", insmod("/lib/modules/modcheck_extable.o", NULL), 0);
    CHECK_INT("and unloads", rmmod("modcheck_extable"), 0);
    return tt_done();
}
