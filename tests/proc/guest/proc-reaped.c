/* A process directory's text files held open past the end of their process: once it has been
   reaped, a read finds no process rather than the leftovers of its record. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

static long result_of(long v) { return v < 0 ? -errno : v; }

int main(void) {
    static const char* names[] = {"status", "stat", "statm", "cmdline", "environ"};
    enum { COUNT = sizeof names / sizeof names[0] };
    int fds[COUNT];
    int ready[2];
    pipe(ready);
    pid_t child = fork();
    if (child == 0) {
        char c;
        read(ready[0], &c, 1);
        _exit(0);
    }
    for (unsigned i = 0; i < COUNT; i++) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/%s", (int)child, names[i]);
        fds[i] = open(path, O_RDONLY);
        CHECK(path, fds[i] >= 0);
    }
    char text[256];
    CHECK("a live process is described", read(fds[1], text, sizeof text) > 0);
    lseek(fds[1], 0, SEEK_SET);
    write(ready[1], "x", 1);
    waitpid(child, NULL, 0);
    for (unsigned i = 0; i < COUNT; i++) {
        CHECK_INT(names[i], result_of(read(fds[i], text, sizeof text)), -ESRCH);
        close(fds[i]);
    }
    return tt_done();
}
