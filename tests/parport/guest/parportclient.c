/* The parallel-port layer through its test client module: the module prints a line on the
   IO-Extender's port and keeps it; the sysctl texts of the port, its devices and the
   defaults, their limits and read-only entries; unloading hands the port on. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Loads the client module, reads and writes the port's sysctl files, then unloads it. The order
   matters: the pptest entries are read between insmod and rmmod, and several checks expect the
   value an earlier write left behind. */
#define DIR "/proc/sys/dev/parport/"

extern char** environ;

/* Returns the raw wait status, so 0 means a normal exit with code 0; a failed execve shows as 127
   << 8 = 32512. */
static int run(char* a0, char* a1) {
    char* argv[] = {a0, a1, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        execve(a0, argv, environ);
        /* _exit keeps the child from flushing stdio output inherited from the parent. */
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return status;
}

/* The result lives in one static buffer that the next call overwrites. Failures come back as text,
   so they show up in the string comparison. */
static const char* text_of(const char* path) {
    static char text[256];
    int fd = open(path, O_RDONLY);
    if (fd < 0) return "(no file)";
    ssize_t n = read(fd, text, sizeof text - 1);
    /* An error or an empty read gives an empty string. */
    text[n > 0 ? n : 0] = 0;
    /* A second read finds nothing more. */
    char more[8];
    if (read(fd, more, sizeof more) != 0) strcpy(text, "(read twice)");
    close(fd);
    return text;
}

/* Returns 0 or a negative errno; a short write counts as success. */
static int put(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    ssize_t n = write(fd, text, strlen(text));
    /* Saved first because close may change errno. */
    int e = errno;
    close(fd);
    return n < 0 ? -e : 0;
}

int main(void) {
    CHECK_STR("default time slice in ms", text_of(DIR "default/timeslice"), "200\n");
    CHECK_STR("default spin time", text_of(DIR "default/spintime"), "500\n");
    CHECK_INT("insmod", run("/sbin/insmod", "/lib/modules/pptest_client.o"), 0);

    CHECK_STR("irq", text_of(DIR "parport0/irq"), "12\n");
    CHECK_STR("dma", text_of(DIR "parport0/dma"), "-1\n");
    CHECK_STR("no mode bits: an empty line", text_of(DIR "parport0/modes"), "\n");
    char* end;
    const char* b = text_of(DIR "parport0/base-addr");
    /* Stops at the tab; end points into text_of's buffer, so it must be checked before the next
       call. */
    unsigned long base = strtoul(b, &end, 10);
    /* The mask ignores bits 16 to 30, leaving the top bit and the low offset 0x360 to compare. */
    CHECK_INT("the port's registers in the board", base & 0x8000ffff, 0x80000360);
    CHECK_STR("no second base", end, "\t0\n");
    CHECK_STR("the owner", text_of(DIR "parport0/devices/active"), "pptest\n");
    CHECK_STR("device time slice", text_of(DIR "parport0/devices/pptest/timeslice"), "200\n");
    CHECK_STR("the port's spin time", text_of(DIR "parport0/spintime"), "500\n");

    CHECK_INT("irq is read-only", put(DIR "parport0/irq", "7"), -EACCES);
    CHECK_STR("irq unchanged", text_of(DIR "parport0/irq"), "12\n");
    CHECK_INT("a time slice of 500 ms", put(DIR "parport0/devices/pptest/timeslice", "500"), 0);
    CHECK_STR("kept in ticks, shown in ms", text_of(DIR "parport0/devices/pptest/timeslice"), "500\n");
    /* The result is not checked here; the read that follows shows that the old 500 stayed. */
    put(DIR "parport0/devices/pptest/timeslice", "2000");
    CHECK_STR("above 100 ticks is refused", text_of(DIR "parport0/devices/pptest/timeslice"), "500\n");
    put(DIR "parport0/spintime", "1001");
    CHECK_STR("spin time above 1000 refused", text_of(DIR "parport0/spintime"), "500\n");
    CHECK_INT("spin time 1000", put(DIR "parport0/spintime", "1000"), 0);
    CHECK_STR("spin time set", text_of(DIR "parport0/spintime"), "1000\n");

    CHECK_INT("rmmod", run("/sbin/rmmod", "pptest_client"), 0);
    CHECK_STR("no owner left", text_of(DIR "parport0/devices/active"), "none\n");
    /* With the entry gone, open fails and text_of gives its placeholder. */
    CHECK_STR("the device's directory is gone", text_of(DIR "parport0/devices/pptest/timeslice"), "(no file)");
    return tt_done();
}
