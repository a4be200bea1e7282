/* A server that stops answering in the middle of a read (the host's peer answers a few READ
   calls, then nothing): on a soft mount the reader gets EIO after the retries; on a hard,
   interruptible mount the reader waits until a signal ends its read with EINTR. */
#include "nfs_guest.h"
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

static void on_signal(int sig) { (void)sig; }

/* Reads the file to its end: 0, or the errno of the read that failed. */
static int read_all(const char* path) {
    static unsigned char buf[8192];
    int f = open(path, O_RDONLY);
    if (f < 0) return errno;
    ssize_t n;
    while ((n = read(f, buf, sizeof buf)) > 0) {}
    int e = n < 0 ? errno : 0;
    close(f);
    return e;
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir("/mnt/soft", 0755);
    mkdir("/mnt/hard", 0755);
    /* Both mounted before the server falls silent, which the host makes it do once the
       first READ calls were answered. */
    CHECK_INT("soft mount", nfs_mount_tool("/export", "/mnt/soft", "nolock,soft,timeo=5,retrans=2"), 0);
    CHECK_INT("hard mount", nfs_mount_tool("/export", "/mnt/hard", "nolock,hard,intr,timeo=5,retrans=2"), 0);
    struct stat st;
    CHECK_INT("the hard mount's file is looked up", stat("/mnt/hard/big", &st), 0);
    long start = now_ms();
    CHECK_INT("the soft mount's reader gets EIO", read_all("/mnt/soft/big"), EIO);
    tt_say("nfs-stop: EIO after %ld ms\n", now_ms() - start);
    CHECK("within a minute", now_ms() - start < 60000);

    pid_t child = fork();
    if (child == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigaction(SIGUSR1, &sa, 0);
        int e = read_all("/mnt/hard/big");
        tt_say("nfs-stop: the hard mount's reader ended with errno %d\n", e);
        _exit(e == EINTR ? 0 : 1);
    }
    nap(5000);
    int status = -1;
    CHECK_INT("the reader still waits", waitpid(child, &status, WNOHANG), 0);
    kill(child, SIGUSR1);
    start = now_ms();
    while (waitpid(child, &status, WNOHANG) == 0 && now_ms() - start < 30000) nap(100);
    CHECK("the signal ends the read with EINTR", WIFEXITED(status) && WEXITSTATUS(status) == 0);
    umount2("/mnt/soft", 0);
    tt_report();
    return tt_done();
}
