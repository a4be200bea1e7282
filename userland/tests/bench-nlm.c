/* The lock manager's benchmark, guest side: after the mount, a first lock (which waits out
   the server's grace period) and a child that holds bytes 100 to 109, either nothing (base),
   1,000 F_SETLK/unlock pairs on bytes 0 to 9 (setlk), or 1,000 F_GETLK on the child's range
   (getlk). It prints the work's round trips and wall time as its last line, so the emulator's
   count of instructions at the last console output ends right after the work. The work and
   mount options come from /test/bench.what and /test/nfs.opts. */
#include "lockd_guest.h"
#include <signal.h>
#include <sys/time.h>

#define M "/mnt/nfs"

static long ms_now(void) {
    struct timeval t;
    gettimeofday(&t, 0);
    return (long)t.tv_sec * 1000 + t.tv_usec / 1000;
}

int main(void) {
    char what[16] = "base";
    int w = open("/test/bench.what", O_RDONLY);
    if (w >= 0) {
        ssize_t n = read(w, what, sizeof what - 1);
        what[n > 0 ? n : 0] = 0;
        close(w);
    }
    /* A failed check prints its line before any work, so no figure comes out. */
    if (!lockd_start(M) || tt_failures()) return 1;
    int f = open(M "/lk", O_RDWR);
    if (f < 0) return 1;
    struct flock fl = range(F_WRLCK, 0, 10);
    if (fcntl(f, F_SETLK, &fl) < 0) return 1;
    fl = range(F_UNLCK, 0, 10);
    if (fcntl(f, F_SETLK, &fl) < 0) return 1;
    int ready[2];
    if (pipe(ready) < 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        int g = open(M "/lk", O_RDWR);
        struct flock own = range(F_WRLCK, 100, 10);
        char c = fcntl(g, F_SETLK, &own) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        for (;;) pause();
    }
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 'y') return 1;
    long units = 0, start = ms_now();
    if (!strncmp(what, "setlk", 5)) {
        for (int i = 0; i < 1000; i++) {
            fl = range(F_WRLCK, 0, 10);
            if (fcntl(f, F_SETLK, &fl) < 0) return 1;
            fl = range(F_UNLCK, 0, 10);
            if (fcntl(f, F_SETLK, &fl) < 0) return 1;
            units += 2;
        }
    } else if (!strncmp(what, "getlk", 5)) {
        for (int i = 0; i < 1000; i++) {
            fl = range(F_WRLCK, 100, 10);
            if (fcntl(f, F_GETLK, &fl) < 0 || fl.l_type != F_WRLCK) return 1;
            units++;
        }
    }
    long ms = ms_now() - start;
    printf("bench-nlm: %s units %ld ms %ld\n", what, units, ms);
    kill(child, SIGKILL);
    return 0;
}
