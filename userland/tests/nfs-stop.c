/* A server that stops answering in the middle of a read (the host's peer answers a few READ
   calls, then nothing): on a soft mount over TCP the reader gets EIO after the retries; on a
   hard, interruptible mount a process waiting for the server in stat() is ended by SIGINT,
   one of the signals such a wait lets through (a signal with a handler is held off), within
   a few seconds. /test/nfs.mode says which: "soft" or "intr". */
#include "nfs_guest.h"
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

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
    char mode[8] = "soft";
    int m = open("/test/nfs.mode", O_RDONLY);
    if (m >= 0) {
        ssize_t n = read(m, mode, sizeof mode - 1);
        mode[n > 0 ? n : 0] = 0;
        close(m);
    }
    CHECK_INT("network and node name", nfs_net_up(), 0);
    struct stat st;
    if (!strncmp(mode, "soft", 4)) {
        /* The server falls silent once the first READ calls were answered. */
        CHECK_INT("soft mount", nfs_mount_tool("/export", "/mnt/soft", "nolock,tcp,soft,timeo=5,retrans=2"), 0);
        long start = now_ms();
        CHECK_INT("the soft mount's reader gets EIO", read_all("/mnt/soft/big"), EIO);
        tt_say("nfs-stop: EIO after %ld ms\n", now_ms() - start);
        CHECK("within a minute", now_ms() - start < 60000);
        umount2("/mnt/soft", 0);
    } else {
        CHECK_INT("hard mount", nfs_mount_tool("/export", "/mnt/hard", "nolock,hard,intr,noac,timeo=5,retrans=2"), 0);
        CHECK_INT("the file is there", stat("/mnt/hard/big", &st), 0);
        step("silence");
        pid_t child = fork();
        if (child == 0) {
            /* SIGINT at its default action, whatever the program inherited. */
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = SIG_DFL;
            sigaction(SIGINT, &sa, 0);
            /* With noac every stat asks the server, which no longer answers. */
            for (;;) stat("/mnt/hard/big", &st);
        }
        nap(5000);
        int status = -1;
        CHECK_INT("the process still waits", waitpid(child, &status, WNOHANG), 0);
        kill(child, SIGINT);
        long start = now_ms();
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && now_ms() - start < 30000) nap(100);
        if (!done) kill(child, SIGKILL);
        long took = now_ms() - start;
        CHECK("SIGINT ends the wait", done == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
        tt_say("nfs-stop: the waiting process ended %ld ms after SIGINT\n", took);
        CHECK("within 3 seconds", took < 3000);
    }
    tt_report();
    return tt_done();
}
