/* File locks on a version-3 NFS mount against a real lock server on the host, with the
   guest's port mapper and status monitor running: F_GETLK on free ranges and on one another
   process holds (its range and pid), that process's locks gone at its exit, F_SETLK refused,
   F_SETLKW ended by a signal, F_SETLKW that waits until a host process lets go, and the locks
   released when the file is closed. The host holds and checks locks through steps.
   The mount options come from /test/nfs.opts. */
#include "lockd_guest.h"
#include <signal.h>
#include <sys/wait.h>

#define M "/mnt/nfs"

static volatile int alarms;
static void on_alarm(int sig) {
    (void)sig;
    alarms++;
}

int main(void) {
    if (!lockd_start(M)) return tt_done();
    tt_say("lockd-locks: mounts: %s\n", mounts_line(M));
    int f = open(M "/lk", O_RDWR);
    if (!CHECK("open the host's file", f >= 0)) return tt_done();

    struct flock fl = range(F_WRLCK, 0, 10);
    CHECK_INT("F_GETLK on a free range", lock_call(f, F_GETLK, &fl), 0);
    CHECK_INT("a free range is unlocked", fl.l_type, F_UNLCK);

    /* Another process of ours holds bytes 200 to 209: F_GETLK shows its range and pid. */
    int ready[2], hold[2];
    CHECK_INT("pipes", pipe(ready) | pipe(hold), 0);
    pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        close(ready[0]);
        int g = open(M "/lk", O_RDWR);
        struct flock own = range(F_WRLCK, 200, 10);
        char c = lock_call(g, F_SETLK, &own) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        read(hold[0], &c, 1);
        _exit(0); /* the exit unlocks */
    }
    close(hold[0]);
    close(ready[1]);
    char c = 0;
    read(ready[0], &c, 1);
    CHECK_INT("the other process locked 200 to 209", c, 'y');
    fl = range(F_RDLCK, 150, 100);
    CHECK_INT("F_GETLK on the held range", lock_call(f, F_GETLK, &fl), 0);
    CHECK_INT("the holder's lock is a write lock", fl.l_type, F_WRLCK);
    CHECK_INT("the holder's start", (int)fl.l_start, 200);
    CHECK_INT("the holder's length", (int)fl.l_len, 10);
    CHECK_INT("the holder's pid", (int)fl.l_pid, (int)child);
    step("held lk 200 10");
    close(hold[1]);
    int status = -1;
    waitpid(child, &status, 0);
    step("free lk 200 10");
    fl = range(F_WRLCK, 200, 10);
    CHECK_INT("after the holder's exit the range is free", lock_call(f, F_GETLK, &fl), 0);
    CHECK_INT("free again", fl.l_type, F_UNLCK);

    /* A host process holds bytes 0 to 9: the server refuses them. */
    step("hold lk 0 10");
    fl = range(F_WRLCK, 5, 1);
    CHECK_INT("F_SETLK on the host's range", lock_call(f, F_SETLK, &fl), -EAGAIN);

    /* A signal ends a wait for it: the server is told to cancel. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    alarm(3);
    fl = range(F_WRLCK, 0, 10);
    CHECK_INT("F_SETLKW ended by a signal", lock_call(f, F_SETLKW, &fl), -EINTR);
    CHECK_INT("the signal came", alarms, 1);

    /* A lock of our own, seen held from the host. */
    fl = range(F_WRLCK, 100, 10);
    CHECK_INT("F_SETLK on a free range", lock_call(f, F_SETLK, &fl), 0);
    step("held lk 100 10");

    /* The host lets go in a few seconds; the server's callback ends the wait. */
    step("release-later lk 3");
    fl = range(F_WRLCK, 0, 10);
    CHECK_INT("F_SETLKW waits for the host's lock", lock_call(f, F_SETLKW, &fl), 0);
    step("held lk 0 10");

    /* Unlocking one range leaves the other. */
    fl = range(F_UNLCK, 100, 10);
    CHECK_INT("unlock 100 to 109", lock_call(f, F_SETLK, &fl), 0);
    step("free lk 100 10");
    step("held lk 0 10");
    /* The close drops the rest. */
    CHECK_INT("close", close(f), 0);
    step("free lk 0 10");
    tt_report();
    return tt_done();
}
