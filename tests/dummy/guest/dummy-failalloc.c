/* The dummy module's load with each of its allocations made to fail in turn: every failed
   load leaves no device behind, and the one that loses the statistics record is refused with
   an input/output error. Runs in the test image, whose allocators can be told to fail. */
#include "module_guest.h"
#include <errno.h>
#include <tavektest.h>

#define CTL "/proc/failalloc"
#define DUMMY "/lib/modules/dummy.o"

static int control(const char* word) {
    int fd = open(CTL, O_WRONLY);
    if (fd < 0) return -1;
    int n = (int)write(fd, word, strlen(word));
    close(fd);
    return n < 0 ? -1 : 0;
}

static long counted(void) {
    static char text[1024];
    return proc_read_file(CTL, text, sizeof text) < 0 ? -1 : proc_field(text, "counted");
}

int main(void) {
    CHECK_INT("count the load", control("start 0,slab"), 0);
    int status = insmod(DUMMY, NULL);
    control("stop");
    long total = counted();
    CHECK_INT("a load without failures", status, 0);
    CHECK("its slab allocations were counted", total > 0);
    CHECK_INT("unload", rmmod("dummy"), 0);
    int refused_io = 0, loaded = 0;
    unsigned long c[16];
    for (long n = 1; n <= total; n++) {
        char word[32];
        snprintf(word, sizeof word, "start %ld,slab,once", n);
        control(word);
        status = insmod(DUMMY, NULL);
        control("stop");
        if (status == 0) {
            loaded++;
            CHECK("a load that succeeded has its device", netdev_counters("dummy0", c) == 0);
            CHECK_INT("and unloads", rmmod("dummy"), 0);
            continue;
        }
        if (strstr(tool_errors, "init_module dummy: I/O error")) refused_io++;
        CHECK("a refused load leaves no device", netdev_counters("dummy0", c) < 0);
        CHECK("nor a module", run_tool("/sbin/rmmod", "dummy", NULL, NULL, NULL) != 0);
    }
    CHECK("losing the statistics record refuses the load with EIO", refused_io >= 1);
    CHECK_INT("the module loads after the sweep", insmod(DUMMY, NULL), 0);
    CHECK_INT("its device is dummy0", netdev_counters("dummy0", c), 0);
    CHECK_INT("and unloads", rmmod("dummy"), 0);
    printf("dummy-failalloc: %ld points, %d loaded\n", total, loaded);
    return tt_done();
}
