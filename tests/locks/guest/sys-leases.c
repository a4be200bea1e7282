/* Leases between processes: a conflicting open sends SIGIO to the holder and waits until the
   holder gives way, or until "lease-break-time" (45 seconds) has passed; a non-blocking open
   is refused at once; write leases need a file open nowhere else. */
#include <errno.h>
#include <fcntl.h>
#include <procfile.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Not on ramfs: its names hold a reference of their own to every dentry, so a write lease,
   which needs the file used nowhere else, could never be had there. */
#define FILE_PATH "/leased"

/* Shared by the SIGIO handler and the test groups: the handler counts here and acts on lease_fd
   and lower_to, which the tests set before starting the process that breaks the lease. */
static volatile int sigio_count;
static int lease_fd = -1;
static int lower_to = -1; /* what the holder's handler lowers the lease to; -1: keeps it */

/* Runs in the holder, mostly while it sits in waitpid for the opener. Lowering the lease from here
   is what lets the blocked open in the other process continue; fcntl is callable from a signal
   handler. */
static void on_sigio(int sig) {
    (void)sig;
    sigio_count++;
    if (lower_to >= 0) fcntl(lease_fd, F_SETLEASE, lower_to);
}

static int child_status(pid_t pid) {
    /* If waitpid fails for good, -1 stays and WEXITSTATUS gives 255, which no check expects. */
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

/* Another process opens the file; its exit status is the seconds the open took, or 100 when
   it failed (101 for EWOULDBLOCK). */
static pid_t opener(int flags) {
    pid_t pid = fork();
    if (pid == 0) {
        time_t t0 = time(0);
        int fd = open(FILE_PATH, flags);
        /* EAGAIN and EWOULDBLOCK are the same number on Linux. _exit keeps the child from flushing
           stdio text copied from the parent at fork. */
        if (fd < 0) _exit(errno == EAGAIN ? 101 : 100);
        long waited = time(0) - t0;
        /* Capped so that a long wait can neither look like the error codes 100 and 101 nor wrap
           around in the 8-bit exit status. */
        _exit(waited > 99 ? 99 : (int)waited);
    }
    return pid;
}

/* Closing the previous descriptor gives up its lease, and the counter is cleared after that, so
   later checks count signals for the new lease. If the open fails, lease_fd is -1 and the result
   is -EBADF. */
static int take_lease(int mode, int type) {
    if (lease_fd >= 0) close(lease_fd);
    lease_fd = open(FILE_PATH, mode);
    sigio_count = 0;
    return fcntl(lease_fd, F_SETLEASE, type) < 0 ? -errno : 0;
}

static void holder_gives_way(void) {
    CHECK_INT("read lease", take_lease(O_RDONLY, F_RDLCK), 0);
    CHECK_INT("F_GETLEASE", fcntl(lease_fd, F_GETLEASE), F_RDLCK);
    pid_t reader = opener(O_RDONLY);
    CHECK_INT("a reader shares a read lease at once", WEXITSTATUS(child_status(reader)), 0);
    CHECK_INT("without telling the holder", sigio_count, 0);

    /* Must be set before the fork: the writer may reach its open, and the signal arrive, at any
       moment after it. */
    lower_to = F_UNLCK;
    pid_t writer = opener(O_WRONLY);
    /* The status is collected before the counter is checked, since the signal arrives during this
       wait. */
    int status = child_status(writer);
    CHECK_INT("the holder was told once", sigio_count, 1);
    CHECK_INT("the writer went on as soon as the holder let go", WEXITSTATUS(status), 0);
    CHECK_INT("the lease is gone", fcntl(lease_fd, F_GETLEASE), F_UNLCK);

    /* Works because the writer has been reaped and its open file is gone; another opener would
       make the write lease fail. */
    CHECK_INT("write lease", take_lease(O_RDWR, F_WRLCK), 0);
    /* Lowering to a read lease is enough here, as the newcomer only reads. */
    lower_to = F_RDLCK;
    reader = opener(O_RDONLY);
    status = child_status(reader);
    CHECK_INT("a reader breaks a write lease", sigio_count, 1);
    CHECK_INT("and goes on once it is lowered to read", WEXITSTATUS(status), 0);
    CHECK_INT("the holder keeps a read lease", fcntl(lease_fd, F_GETLEASE), F_RDLCK);
    lower_to = -1;
    CHECK_INT("unlock", fcntl(lease_fd, F_SETLEASE, F_UNLCK), 0);

    CHECK_INT("read lease before truncation", take_lease(O_RDONLY, F_RDLCK), 0);
    lower_to = F_UNLCK;
    pid_t cutter = fork();
    if (cutter == 0) _exit(truncate(FILE_PATH, 3) == 0 ? 0 : 1);
    CHECK_INT("truncation went on once the holder let go", WEXITSTATUS(child_status(cutter)), 0);
    CHECK_INT("truncation breaks a read lease", sigio_count, 1);
    /* holder_keeps_it relies on this: with F_UNLCK left in place the handler would let go and its
       writer would not have to wait. */
    lower_to = -1;
}

static void holder_keeps_it(void) {
    CHECK_INT("read lease", take_lease(O_RDONLY, F_RDLCK), 0);
    static char text[4096], want[128];
    proc_read_file("/proc/locks", text, sizeof text);
    snprintf(want, sizeof want, "1: LEASE  ACTIVE    READ  %d ", getpid());
    /* Comparing with text itself demands a match at the very start, so the lease has to be the
       first entry. */
    CHECK("/proc/locks shows the lease", strstr(text, want) == text);
    pid_t writer = opener(O_WRONLY);
    /* Gives the opener time to reach the lease and start waiting. */
    struct timespec t = {0, 100000000};
    nanosleep(&t, 0);
    proc_read_file("/proc/locks", text, sizeof text);
    /* UNLCK is what the lease is being lowered to: a writer tolerates no lease at all. */
    snprintf(want, sizeof want, "1: LEASE  BREAKING  UNLCK %d ", getpid());
    CHECK("being broken", strstr(text, want) == text);
    snprintf(want, sizeof want, "\n1: -> LEASE  BREAKER   WRITE %d <none>:0 0 EOF ", writer);
    CHECK("with the opener waiting on it", strstr(text, want) != 0);
    int status = child_status(writer);
    CHECK_INT("the holder was told", sigio_count, 1);
    int waited = WEXITSTATUS(status);
    /* The opener counts in whole seconds of time(), so a wait of 45 seconds may read one more or
       less. */
    CHECK("the open waited for the break time", waited >= 44 && waited <= 46);
    CHECK_INT("then the lease was broken", fcntl(lease_fd, F_GETLEASE), F_UNLCK);

    CHECK_INT("read lease again", take_lease(O_RDONLY, F_RDLCK), 0);
    pid_t quick = opener(O_WRONLY | O_NONBLOCK);
    CHECK_INT("a non-blocking open is refused", WEXITSTATUS(child_status(quick)), 101);
    CHECK_INT("and the break has begun", sigio_count, 1);
    /* The refused open leaves the break running, so F_GETLEASE already reports the target type
       although the holder has not let go. */
    CHECK_INT("the lease is being broken to none", fcntl(lease_fd, F_GETLEASE), F_UNLCK);
    CHECK_INT("the holder lets go", fcntl(lease_fd, F_SETLEASE, F_UNLCK), 0);
    CHECK_INT("and the open goes through", WEXITSTATUS(child_status(opener(O_WRONLY))), 0);
}

static void refused_leases(void) {
    CHECK_INT("read lease", take_lease(O_RDONLY, F_RDLCK), 0);
    /* A second open by the same process is enough to count as use elsewhere. */
    int other = open(FILE_PATH, O_RDONLY);
    CHECK_INT("a write lease on a file open elsewhere", fcntl(lease_fd, F_SETLEASE, F_WRLCK) < 0 ? -errno : 0, -EAGAIN);
    close(other);
    CHECK_INT("a bad type", fcntl(lease_fd, F_SETLEASE, 7) < 0 ? -errno : 0, -EINVAL);
    CHECK_INT("unlock", fcntl(lease_fd, F_SETLEASE, F_UNLCK), 0);
    int dir = open("/tmp", O_RDONLY);
    CHECK_INT("only regular files", fcntl(dir, F_SETLEASE, F_RDLCK) < 0 ? -errno : 0, -EINVAL);
    close(dir);
    CHECK_INT("lease to be closed", take_lease(O_RDONLY, F_RDLCK), 0);
    /* Closed before opener forks, so the child inherits no copy of the descriptor that would keep
       the lease alive. The -1 stops take_lease from closing the number again. */
    close(lease_fd);
    lease_fd = -1;
    CHECK_INT("the last close ends the lease", WEXITSTATUS(child_status(opener(O_WRONLY))), 0);
    CHECK_INT("nobody was told", sigio_count, 0);
}

int main(void) {
    CHECK_INT("root read-write", mount("none", "/", 0, MS_REMOUNT, 0), 0);
    int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(fd, "leased", 6);
    close(fd);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigio;
    /* The handler must be in place before the first lease, because SIGIO ends a process by
       default. SA_RESTART lets the waitpid calls resume after it. */
    sa.sa_flags = SA_RESTART;
    sigaction(SIGIO, &sa, 0);
    holder_gives_way();
    holder_keeps_it();
    refused_leases();
    /* refused_leases has closed lease_fd by now, so this process no longer holds the file open
       when the root goes back to read-only. */
    unlink(FILE_PATH);
    CHECK_INT("root read-only again", mount("none", "/", 0, MS_REMOUNT | MS_RDONLY, 0), 0);
    return tt_done();
}
