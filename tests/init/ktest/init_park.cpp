// The test image's services start here, before the root road: the netlink test service and,
// when its board is there, the SCSI test host.
// "ktest.park-init" holds the init thread asleep once its set-up is done, before the root
// road: runs that watch the idle loop need a machine whose boot does not end in the panic
// for a missing root.
#include <tavek/init.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/compiler.h>
#include <tavek/failalloc.h>
#include "tests/fb/ktest/fb_test_device.h"
#include "tests/sockets/ktest/netlink_service.h"
#include "tests/scsi/ktest/scsi_test_host.h"
#include <asm/setup.h>


namespace {
bool parked_by_command_line() {
    constexpr const char word[] = "ktest.park-init";
    constexpr unsigned n = sizeof word - 1;
    for (const char* p = command_line_copy; *p; ++p)
        if ((p == command_line_copy || p[-1] == ' ') && !strncmp(p, word, n) &&
            (p[n] == 0 || p[n] == ' '))
            return true;
    return false;
}
}  // namespace

asmlinkage void ktest_init_hook() {
    failalloc_setup();
    fb_test_device_boot();
    netlink_test_service_start();
    scsi_test_host_boot();
    if (!parked_by_command_line()) return;
    // Interruptible: an uninterruptible sleeper would count in the load, which sets the
    // heartbeat's pace.
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(0x7fffffff);
    }
}
