/* The guest's own lock manager with a file server behind it: the lockd_files module serves
   the files of /tmp/lockd, and the host locks, tests, waits for, cancels and shares them over
   the wire. Here the guest checks that the host's locks are real locks on its files, seen by
   its own processes, and that FREE_ALL and the module's unload leave nothing behind. The host
   checks the answers and the callbacks. The mount (options from /test/nfs.opts) starts the
   service. */
#include "lockd_guest.h"
#include <time.h>

#define M "/mnt/nfs"
#define D "/tmp/lockd/"

static void make(const char* name) {
    char path[64];
    snprintf(path, sizeof path, D "%s", name);
    int f = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    static char block[4096];
    CHECK_INT(name, f >= 0 && write(f, block, sizeof block) == (ssize_t)sizeof block ? 0 : -1, 0);
    if (f >= 0) close(f);
}

/* What a process of the guest sees on a range of the file: F_UNLCK when free. */
static struct flock seen(const char* name, off_t start, off_t len) {
    char path[64];
    snprintf(path, sizeof path, D "%s", name);
    struct flock fl = range(F_WRLCK, start, len);
    int f = open(path, O_RDWR);
    if (!CHECK(name, f >= 0 && lock_call(f, F_GETLK, &fl) == 0)) fl.l_type = -1;
    if (f >= 0) close(f);
    return fl;
}

static void held(const char* what, const char* name, off_t at, int start, int len, int svid) {
    struct flock fl = seen(name, at, 1);
    tt_say("lockd-files: %s: type %d start %d len %d pid %d\n", what, fl.l_type, (int)fl.l_start, (int)fl.l_len,
           (int)fl.l_pid);
    CHECK(what, fl.l_type == F_WRLCK && fl.l_start == start && fl.l_len == len && fl.l_pid == svid);
}

static int tool(const char* prog, const char* a1, const char* a2, const char* a3) {
    char* argv[] = {(char*)prog, (char*)a1, (char*)a2, (char*)a3, 0};
    return run(argv);
}

int main(void) {
    time_t started = time(0);
    if (!lockd_start(M)) return tt_done();
    mkdir("/tmp/lockd", 0755);
    make("fa");
    make("fb");
    make("fc");
    make("fd");
    make("fe");
    /* A link out of the folder and a directory in it name no file to lock. */
    close(open("/tmp/lockd-outside", O_RDWR | O_CREAT, 0644));
    CHECK_INT("a link out of the folder", symlink("/tmp/lockd-outside", D "ln"), 0);
    CHECK_INT("a directory in the folder", mkdir(D "dir", 0755), 0);
    /* Without a file server every lock request is refused. */
    step("nohook");
    CHECK_INT("load the file server's hook", tool("/sbin/insmod", "/lib/modules/lockd_files.o", 0, 0), 0);
    CHECK_INT("a second file server is refused",
              tool("/sbin/insmod", "-o", "lockd_files2", "/lib/modules/lockd_files.o") != 0, 1);
    /* In the grace period only reclaims pass. */
    step("grace");
    held("the reclaimed lock", "fc", 0, 0, 10, 9);
    struct timespec past_grace = {55 - (time(0) - started), 0};
    if (past_grace.tv_sec > 0) nanosleep(&past_grace, 0);
    step("locks");
    held("the host's lock", "fa", 0, 0, 10, 1);
    int f = open(D "fa", O_RDWR);
    struct flock fl = range(F_WRLCK, 20, 1);
    CHECK_INT("a guest process locks beside the host's lock", lock_call(f, F_SETLK, &fl), 0);
    fl = range(F_WRLCK, 0, 1);
    CHECK_INT("and not inside it", lock_call(f, F_SETLK, &fl), -EAGAIN);
    /* The host's next lock on 20 is refused until this process lets go. */
    step("local-conflict");
    close(f);
    step("grant");
    held("the waiter's lock, granted", "fa", 0, 0, 4, 3);
    /* A second waiter, cancelled, then the first lets go: nothing is granted to it. */
    step("cancel");
    fl = seen("fa", 0, 0);
    CHECK_INT("the cancelled request took nothing", fl.l_type, F_UNLCK);
    step("shares");
    step("same-cookie");
    /* The other host's grant goes out at the next lookup of its port mapper: the host holds
       each of these for up to two seconds until it has seen it. */
    char answer[64];
    for (int i = 0; i < 40; i++) host_step("same-cookie-wait", answer, sizeof answer);
    step("same-cookie-done");
    held("the first waiter of one cookie", "fd", 0, 0, 5, 5);
    held("the second waiter of one cookie", "fd", 100, 100, 5, 6);
    step("free-all");
    static const char* const names[] = {"fa", "fb", "fc", "fd", "fe"};
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        fl = seen(names[i], 0, 0);
        CHECK_INT(names[i], fl.l_type, F_UNLCK);
    }
    CHECK_INT("unload the hook", tool("/sbin/rmmod", "lockd_files", 0, 0), 0);
    step("nohook-after");
    return tt_done();
}
