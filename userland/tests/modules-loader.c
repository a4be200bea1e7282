/* The loader's own checks: a module tagged for another release is refused before anything
   is reserved, and an exception table written out of order is sorted before the load (the
   module reports from its init routine whether its faults were fixed). */
#include "module_guest.h"
#include <tavektest.h>

int main(void) {
    CHECK("another release is refused", insmod("/lib/modules/modcheck_oldversion.o", NULL) != 0);
    CHECK("with the two versions named",
          strstr(tool_errors, "built for kernel version 2.4.19-ruze, not 2.4.20-ruze") != NULL);
    CHECK("and nothing left loaded", run_tool("/sbin/rmmod", "modcheck_oldversion", NULL, NULL, NULL) != 0);
    CHECK_INT("the unsorted table loads", insmod("/lib/modules/modcheck_extable.o", NULL), 0);
    CHECK_INT("and unloads", rmmod("modcheck_extable"), 0);
    return tt_done();
}
