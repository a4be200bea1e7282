/* A filter extension as a module: nftest checks the hooks, the queue and the option range
   from its load routine and reports on the console; this program loads and unloads it. */
#include <stdlib.h>
#include <unistd.h>
#include <sys/wait.h>
#include <tavektest.h>

static int run(char* a0, char* a1) {
    char* argv[] = {a0, a1, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        execve(a0, argv, environ);
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

int main(void) {
    CHECK_INT("load the extension", run("/sbin/modprobe", "nftest"), 0);
    CHECK_INT("unload it", run("/sbin/rmmod", "nftest"), 0);
    /* Its option range went with it: loading again claims it again. */
    CHECK_INT("load again", run("/sbin/modprobe", "nftest"), 0);
    CHECK_INT("unload again", run("/sbin/rmmod", "nftest"), 0);
    return tt_done();
}
