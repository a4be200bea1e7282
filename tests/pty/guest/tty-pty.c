/* Pseudo terminals: Unix98 pairs through /dev/ptmx and devpts, a shell with job control on a
   slave, the hang-up when the master goes, BSD pairs, and the devpts mount options. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Opens master and slave ends of pseudo terminals and checks what passes between them and what
   remains when one end closes. Helpers open a master, unlock its slave and build the slave's path;
   expect collects master output until a given text turns up. The hang-up and shell tests fork a
   child that starts its own session and takes the slave as its controlling terminal, while the
   parent plays the terminal from the master side. Each test opens its own pairs and closes them
   again, so little beyond the static buffer in expect and the hang-up counter is shared. */
#define PTY_SET_LOCK 0x80045431
#define PTY_GET_NUMBER 0x40045430
#define TTY_GET_ATTR 0x402c7413
#define TTY_SET_ATTR 0x802c7414
#define TTY_OUTQ 0x40047473
#define TTY_INQ 0x4004667f

/* The nanosecond field must stay below one second, hence the split: 200 ms becomes 0 s and
   200000000 ns, and 1500 ms becomes 1 s and 500000000 ns. */
static void nap_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, 0);
}

/* If the open fails, *number is left as it was, so a caller that relies on -1 must set it first. */
static int open_master(int* number) {
    int m = open("/dev/ptmx", O_RDWR);
    if (m >= 0 && ioctl(m, PTY_GET_NUMBER, number) < 0) *number = -1;
    return m;
}

/* The request takes a pointer to the lock state, and 0 means unlocked. */
static int unlock(int m) {
    int zero = 0;
    return ioctl(m, PTY_SET_LOCK, &zero);
}

static void slave_name(char* buf, size_t len, int n) { snprintf(buf, len, "/dev/pts/%d", n); }

/* A new master, unlocked, and its slave's path. */
static int open_unlocked_master(char* name, size_t len) {
    /* Stays -1 if the open fails; the path is then /dev/pts/-1 and the returned descriptor is
       negative. */
    int n = -1;
    int m = open_master(&n);
    unlock(m);
    slave_name(name, len, n);
    return m;
}

/* Reads from fd until `want` has been seen or the time runs out; 1 when seen. */
static int expect(int fd, const char* want, int ms) {
    /* Emptied on each call. Output that arrived in the same read as a match is therefore gone for
       the next call. */
    static char seen[4096];
    size_t have = 0;
    seen[0] = 0;
    /* Only polls that bring nothing count towards the limit, 100 ms each, so steady output without
       the wanted text does not run into it. */
    for (int waited = 0; waited < ms;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            waited += 100;
            continue;
        }
        ssize_t n = read(fd, seen + have, sizeof seen - 1 - have);
        /* End of file or an error ends the wait early and is reported like a timeout. */
        if (n <= 0) break;
        have += (size_t)n;
        seen[have] = 0;
        if (strstr(seen, want)) return 1;
        /* Makes room by dropping the older half. With 3000 bytes held, the last 1500 and the
           terminator move to the front. The newer half stays so that a text split between two
           reads is still found. */
        if (have > sizeof seen / 2) {
            memmove(seen, seen + have / 2, have - have / 2 + 1);
            have -= have / 2;
        }
    }
    printf("expected \"%s\", saw \"%s\"\n", want, seen);
    return 0;
}

static void unix98_pair(void) {
    int n = -1;
    int m = open_master(&n);
    CHECK("/dev/ptmx opens", m >= 0);
    CHECK("a line number", n >= 0 && n < 256);
    char name[32];
    slave_name(name, sizeof name, n);
    struct stat st;
    CHECK_INT("the slave is published", stat(name, &st), 0);
    CHECK_INT("as a character device 136,n", st.st_rdev, (136 << 8) | n);
    CHECK_INT("with mode 0600 by default", st.st_mode, S_IFCHR | 0600);
    errno = 0;
    CHECK_INT("a locked slave does not open", open(name, O_RDWR), -1);
    CHECK_INT("EIO", errno, EIO);
    CHECK_INT("unlock", unlock(m), 0);
    /* O_NOCTTY keeps the slave from becoming the test's own controlling terminal, whose hang-up
       would then reach the test. */
    int s = open(name, O_RDWR | O_NOCTTY);
    CHECK("the unlocked slave opens", s >= 0);
    CHECK("both ends are terminals", isatty(m) && isatty(s));

    CHECK_INT("master writes a line", write(m, "hello\n", 6), 6);
    char buf[64] = {0};
    CHECK_INT("the slave reads it whole", read(s, buf, sizeof buf), 6);
    CHECK("as written", !memcmp(buf, "hello\n", 6));
    CHECK_INT("slave answers", write(s, "ok\n", 3), 3);
    memset(buf, 0, sizeof buf);
    /* The slave's newline reaches the master as carriage return and newline. The search looks for
       the text anywhere, so an echo of the first line ahead of it does no harm. */
    CHECK("the master sees it with the slave's output processing", expect(m, "ok\r\n", 2000));

    int m2 = open("/dev/ptmx", O_RDWR), n2 = -1;
    /* The first master is still open, so the second must get a different number. */
    CHECK("a second master", m2 >= 0 && ioctl(m2, PTY_GET_NUMBER, &n2) == 0 && n2 != n);
    close(m2);

    int fd = open("/dev/pts", O_RDONLY);
    char dents[1024];
    int got = getdents64(fd, dents, sizeof dents), listed = 0, dots = 0;
    /* Records vary in length, so d_reclen leads to the next one. */
    for (int at = 0; at < got;) {
        struct dirent64* d = (struct dirent64*)(dents + at);
        char want[16];
        snprintf(want, sizeof want, "%d", n);
        if (!strcmp(d->d_name, want)) listed = d->d_ino == (unsigned long long)n + 2 && d->d_type == 2;
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) dots++;
        at += d->d_reclen;
    }
    close(fd);
    CHECK("the listing has . and ..", dots == 2);
    CHECK("and the open slave, inode n + 2", listed);
    /* A leading zero, a character that is no digit, the first number past the last line, and a
       number too large for 32 bits. */
    static const char* const never[] = {"/dev/pts/03", "/dev/pts/3a", "/dev/pts/256",
                                        "/dev/pts/99999999999"};
    for (unsigned i = 0; i < sizeof never / sizeof never[0]; i++) {
        errno = 0;
        CHECK("names that are no slave find nothing", stat(never[i], &st) == -1 && errno == ENOENT);
    }

    close(s);
    close(m);
    errno = 0;
    CHECK("the slave's node goes with its pair", stat(name, &st) == -1 && errno == ENOENT);
}

/* Volatile because a signal handler changes it behind the main flow. The child counts in its own
   copy after the fork. */
static volatile int hangups;
static void on_hup(int sig) { (void)sig; hangups++; }

/* The slave's session leader blocks in read; the master closes under it. */
static void hangup_on_master_close(void) {
    char name[32];
    int m = open_unlocked_master(name, sizeof name);
    int ready[2];
    pipe(ready);
    pid_t child = fork();
    if (child == 0) {
        /* The child must drop its copy of the master, or the parent's close would not be the last
           one and no hang-up would follow. */
        close(m);
        struct sigaction a;
        memset(&a, 0, sizeof a);
        a.sa_handler = on_hup;
        /* Installed before the terminal is opened: SIGHUP's default action would kill the child
           before it could report. Without SA_RESTART the handler can interrupt the read, so the
           loop below repeats it on EINTR. */
        sigaction(SIGHUP, &a, 0);
        /* A new session leader has no controlling terminal, so the open that follows, without
           O_NOCTTY, makes the slave that terminal. */
        setsid();
        int s = open(name, O_RDWR);
        write(ready[1], "x", 1);
        char c;
        ssize_t r;
        do r = read(s, &c, 1);
        while (r < 0 && errno == EINTR);
        int code = 0;
        if (r == 0) code |= 1;
        if (write(s, "x", 1) == -1 && errno == EIO) code |= 2;
        if (hangups) code |= 4;
        _exit(code);
    }
    char c;
    read(ready[0], &c, 1);
    /* The pipe byte is sent before the child enters read, so this pause gives it time to block
       there. */
    nap_ms(100);
    close(m);
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("the slave's reader ends", WIFEXITED(status));
    int code = WEXITSTATUS(status);
    CHECK("read gives end of file", code & 1);
    CHECK("write gives EIO", code & 2);
    CHECK("the session leader gets SIGHUP", code & 4);
    close(ready[0]);
    close(ready[1]);
}

/* The shell runs on a slave as its controlling terminal, with job control. */
static void shell_on_slave(void) {
    char name[32];
    int m = open_unlocked_master(name, sizeof name);
    pid_t child = fork();
    if (child == 0) {
        close(m);
        setsid();
        int s = open(name, O_RDWR);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        /* The slave may itself have been opened as 0, 1 or 2, in which case closing it would take
           away a standard stream. */
        if (s > 2) close(s);
        char* argv[] = {"/bin/sh", 0};
        char* envp[] = {"PATH=/bin", 0};
        execve(argv[0], argv, envp);
        /* If the shell cannot be started no prompt appears, and the first expect in the parent
           fails. */
        _exit(127);
    }
    CHECK("the shell prompts on the slave", expect(m, "# ", 5000));
    /* The terminal's echo shows v=$A, so v=b can only come from the shell having run the line. */
    write(m, "A=b; echo \"v=$A\"\n", 17);
    CHECK("a command line runs", expect(m, "v=b", 5000));
    write(m, "sleep 100\n", 10);
    /* Lets the shell start sleep and put it in the foreground; a Ctrl-Z sent too early would not
       reach the job. */
    nap_ms(200);
    write(m, "\032", 1);
    CHECK("Ctrl-Z stops the foreground job", expect(m, "Stopped", 5000));
    write(m, "fg\n", 3);
    CHECK("fg resumes it", expect(m, "sleep 100", 5000));
    nap_ms(200);
    /* Byte 3 is Ctrl-C, which the line discipline turns into SIGINT for the foreground group. */
    write(m, "\003", 1);
    write(m, "echo back-at-prompt\n", 20);
    CHECK("Ctrl-C ends it and the shell goes on", expect(m, "back-at-prompt", 5000));
    write(m, "exit\n", 5);
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("the shell exits", WIFEXITED(status));
    close(m);
}

/* A slave kept open past its master holds its line until it closes; /dev/ptmx hands out
   another. */
static void ptmx_passes_a_lingering_pair_by(void) {
    char name[32];
    int m = open_unlocked_master(name, sizeof name);
    int s = open(name, O_RDWR | O_NOCTTY);
    CHECK("a slave", s >= 0);
    /* The slave stays open, so the line is still taken when the next master asks for one. */
    close(m);
    int n2 = -1;
    int m2 = open_master(&n2);
    char other[32];
    slave_name(other, sizeof other, n2);
    CHECK("/dev/ptmx still opens", m2 >= 0);
    CHECK("on another line", n2 >= 0 && strcmp(other, name) != 0);
    char c;
    CHECK_INT("the kept slave reads end of file", read(s, &c, 1), 0);
    close(s);
    close(m2);
}

/* What a master says is queued on its slave: nothing below half the slave's buffer, so that
   writers are not held up, the count itself from 2048 on. */
static void master_output_queue(void) {
    char name[32];
    int m = open_unlocked_master(name, sizeof name);
    int s = open(name, O_RDWR | O_NOCTTY);
    unsigned char t[44];
    unsigned lflag;
    /* The 44 bytes are the size encoded in the request (0x2c). The local flags are the fourth
       32-bit word, at byte 12, and are copied in and out because the byte array need not be
       aligned. */
    ioctl(s, TTY_GET_ATTR, t);
    memcpy(&lflag, t + 12, 4);
    /* In line mode a block without a newline would not be readable, and echo would send bytes back
       to the master. */
    lflag &= ~(0x100u | 0x8u); /* raw, no echo */
    memcpy(t + 12, &lflag, 4);
    ioctl(s, TTY_SET_ATTR, t);
    static char block[2500];
    memset(block, 'q', sizeof block);
    int queued = -1;
    CHECK_INT("the master writes", write(m, block, 2000), 2000);
    CHECK("2000 waiting read as none", ioctl(m, TTY_OUTQ, &queued) == 0 && queued == 0);
    CHECK_INT("more", write(m, block, 500), 500);
    /* 2000 and 500 make 2500, which is past 2048, so the count is now given in full. */
    CHECK("2500 read as they are", ioctl(m, TTY_OUTQ, &queued) == 0 && queued == 2500);
    CHECK("the slave counts its own exactly", ioctl(s, TTY_INQ, &queued) == 0 && queued == 2500);
    /* The slave's buffer takes 4095 in all: a writer that may not wait gets what fitted. */
    fcntl(m, F_SETFL, O_NONBLOCK);
    static char more[4000];
    memset(more, 'r', sizeof more);
    /* Of the 4000 bytes offered, 1595 fit beside the 2500 waiting. Without O_NONBLOCK the write
       would wait for the slave to read. */
    CHECK_INT("a full slave takes the rest of its room", write(m, more, sizeof more), 4095 - 2500);
    errno = 0;
    CHECK("then nothing", write(m, more, 1) == -1 && errno == EAGAIN);
    static char back[4096];
    int got = 0, n;
    while (got < 4095 && (n = (int)read(s, back + got, sizeof back - got)) > 0) got += n;
    CHECK_INT("the slave reads every byte taken", got, 4095);
    /* Checks both sides of the seam: byte 2499 is the last of the first block, 2500 the first of
       the second, and 4094 the last one taken. */
    CHECK("in order", back[0] == 'q' && back[2499] == 'q' && back[2500] == 'r' && back[4094] == 'r');
    close(s);
    close(m);
}

static void bsd_pair(void) {
    errno = 0;
    CHECK_INT("a BSD slave without its master", open("/dev/ttyp0", O_RDWR | O_NOCTTY), -1);
    CHECK_INT("EIO", errno, EIO);
    int m = open("/dev/ptyp0", O_RDWR);
    CHECK("the BSD master opens", m >= 0);
    errno = 0;
    CHECK("a master opens once", open("/dev/ptyp0", O_RDWR) == -1 && errno == EIO);
    int s = open("/dev/ttyp0", O_RDWR | O_NOCTTY);
    CHECK("then its slave", s >= 0);
    int number;
    CHECK("no line-number request on a BSD master", ioctl(m, PTY_GET_NUMBER, &number) < 0);
    write(s, "bsd\n", 4);
    CHECK("slave to master", expect(m, "bsd\r\n", 2000));
    write(m, "up\n", 3);
    char buf[16] = {0};
    CHECK("master to slave", read(s, buf, sizeof buf) == 3 && !memcmp(buf, "up\n", 3));
    close(s);
    close(m);
}

static void mount_options(void) {
    errno = 0;
    CHECK("a group that is not a number is refused",
          mount("devpts", "/mnt", "devpts", 0, "uid=5,gid=tty") == -1 && errno == EINVAL);
    CHECK("so is an unknown word", mount("devpts", "/mnt", "devpts", 0, "size=4") == -1);
    CHECK_INT("gid= and mode=", mount("devpts", "/mnt", "devpts", 0, "gid=5,mode=620"), 0);
    int n = -1;
    int m = open_master(&n);
    char name[32];
    snprintf(name, sizeof name, "/mnt/%d", n);
    struct stat st;
    /* The master came from /dev/ptmx, yet its slave shows under /mnt, because both mounts present
       one set of slaves. */
    CHECK_INT("the shared instance shows the slave", stat(name, &st), 0);
    CHECK_INT("with the mount's mode", st.st_mode, S_IFCHR | 0620);
    CHECK_INT("and group", st.st_gid, 5);
    close(m);
    CHECK_INT("unmount", umount2("/mnt", 0), 0);
    /* Options belong to the shared instance, so mounting again without any puts back mode 0600 and
       the opener's group. */
    CHECK_INT("back to the defaults", mount("devpts", "/mnt", "devpts", 0, 0), 0);
    /* Opened anew because the check is about nodes made after the options changed. */
    m = open_master(&n);
    snprintf(name, sizeof name, "/mnt/%d", n);
    CHECK("later slaves get 0600 again",
          stat(name, &st) == 0 && st.st_mode == (S_IFCHR | 0600) && st.st_gid == getgid());
    close(m);
    CHECK_INT("the internal mount outlives the user mounts", umount2("/mnt", 0), 0);
    m = open_master(&n);
    snprintf(name, sizeof name, "/dev/pts/%d", n);
    CHECK_INT("and still publishes slaves", stat(name, &st), 0);
    close(m);
}

int main(void) {
    unix98_pair();
    hangup_on_master_close();
    shell_on_slave();
    ptmx_passes_a_lingering_pair_by();
    master_output_queue();
    bsd_pair();
    mount_options();
    return tt_done();
}
