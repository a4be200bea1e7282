/* File locks between processes: POSIX record locks with splitting and merging, deadlock
   detection, locks dropped at close and at exit, flock locks and their conversion, mandatory
   locking on a "mand" mount, and the ranges the lock calls refuse. */
#include <errno.h>
#include <fcntl.h>
#include <procfile.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Plays lock holders against lock seekers in separate processes, because a process never conflicts
   with its own record locks. The parent usually sets up the locks, forks a child that tries to get
   past them, and takes the child's verdict from its exit status. Pipes fix the order of steps,
   with "r" sent by a child that is ready and "g" sent by the parent to let it go on; short naps
   cover the moments when the other side should already be asleep in a call. Most groups start from
   fresh_file, so they do not depend on each other, but mandatory_check_sees_every_owner uses and
   removes the mount that mandatory_locks makes. */
#define FILE_PATH "/tmp/locks"
#define MS_MANDLOCK 64

/* Returns the raw wait status, so comparing it with 0 also catches a child killed by a signal. It
   stays -1 when waitpid fails for a reason other than EINTR. */
static int child_status(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

/* A forked child ends with the checks it made: 0 when none of its own failed. */
static void child_done(int failures_at_fork) { _exit(tt_failures() != failures_at_fork); }

static void nap(long ms) {
    /* Splits the time so that the nanoseconds stay below one second: 1200 ms would give 1 s and
       200000000 ns. */
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, 0);
}

/* Gives 0 or the negative errno, so that one CHECK_INT covers both success and the exact error. A
   len of 0 means up to the end of any file, however far it grows. */
static int lock_range(int fd, int cmd, int type, long start, long len) {
    struct flock fl = {type, SEEK_SET, start, len, 0};
    return fcntl(fd, cmd, &fl) < 0 ? -errno : 0;
}

/* What another process sees of the locks on path: its F_GETLK answer, sent through a pipe. */
static struct flock probe(int type, long start, long len) {
    int p[2];
    pipe(p);
    /* The question has to come from another process, as F_GETLK does not report the caller's own
       locks. The child's open and exit leave the parent's locks alone, since record locks belong
       to a process. */
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(FILE_PATH, O_RDWR);
        struct flock fl = {type, SEEK_SET, start, len, -1};
        /* An error travels in the type field as a negative number, which cannot be mistaken for a
           lock type; refused_ranges looks for -EOVERFLOW there. */
        if (fcntl(fd, F_GETLK, &fl) < 0) fl.l_type = (short)-errno;
        write(p[1], &fl, sizeof fl);
        _exit(0);
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    /* A value that is neither a lock type nor a negated errno in use here, so an answer that could
       not be read does not pass for a real one. */
    fl.l_type = -1000;
    read(p[0], &fl, sizeof fl);
    child_status(pid);
    close(p[0]);
    close(p[1]);
    return fl;
}

/* The conflict another process finds at [start, start + len): "start+len type pid", or
   "none". */
static const char* seen(long start, long len) {
    /* One buffer serves every call, so a result must be used before the next call. */
    static char text[64];
    /* Asks as a writer because a write lock conflicts with read and write locks alike; a read
       probe would pass over read locks. */
    struct flock fl = probe(F_WRLCK, start, len);
    if (fl.l_type == F_UNLCK)
        snprintf(text, sizeof text, "none");
    else
        snprintf(text, sizeof text, "%ld+%ld %d %s", (long)fl.l_start, (long)fl.l_len, fl.l_type,
                 fl.l_pid == getpid() ? "me" : "other");
    return text;
}

static int fresh_file(void) {
    /* Removing the name first gives the next open a new inode, so locks or descriptors left on the
       old file cannot disturb the next test. */
    unlink(FILE_PATH);
    int fd = open(FILE_PATH, O_RDWR | O_CREAT, 0644);
    static char bytes[512];
    write(fd, bytes, sizeof bytes);
    return fd;
}

static void split_and_merge(void) {
    int fd = fresh_file();
    CHECK_INT("write 0-99", lock_range(fd, F_SETLK, F_WRLCK, 0, 100), 0);
    /* Bytes 50 to 149 overlap 0 to 99, so one lock over 0 to 149 must remain, seen as 0+150. */
    CHECK_INT("write 50-149", lock_range(fd, F_SETLK, F_WRLCK, 50, 100), 0);
    CHECK_STR("overlapping locks of one type merge", seen(0, 0), "0+150 1 me");
    /* Cuts the middle out of 0 to 149: bytes 0 to 39 stay on the left (0+40) and 60 to 149 on the
       right (60+90). */
    CHECK_INT("unlock 40-59", lock_range(fd, F_SETLK, F_UNLCK, 40, 20), 0);
    CHECK_STR("left piece", seen(0, 0), "0+40 1 me");
    CHECK_STR("the hole", seen(40, 20), "none");
    CHECK_STR("right piece", seen(40, 0), "60+90 1 me");

    CHECK_INT("write 200-209", lock_range(fd, F_SETLK, F_WRLCK, 200, 10), 0);
    CHECK_INT("read 210-219", lock_range(fd, F_SETLK, F_RDLCK, 210, 10), 0);
    /* The probe covers 205 to 214 and so touches both locks. The answer describes the first one
       whole, 200+10, not merely the part that overlaps. */
    CHECK_STR("adjacent locks of two types stay apart", seen(205, 10), "200+10 1 me");
    CHECK_STR("the read lock", seen(210, 0), "210+10 0 me");
    struct flock fl = probe(F_RDLCK, 210, 10);
    CHECK_INT("a read probe passes a read lock", fl.l_type, F_UNLCK);
    CHECK_INT("and keeps the range it asked about", fl.l_start, 210);
    CHECK_INT("and its length", fl.l_len, 10);
    /* Turns the read lock on 210 to 219 into a write lock and extends it to 229; it then touches
       the write lock on 200 to 209 and both become 200+30. */
    CHECK_INT("write 210-229 over the read lock", lock_range(fd, F_SETLK, F_WRLCK, 210, 20), 0);
    CHECK_STR("adjacent locks of one type merge", seen(150, 0), "200+30 1 me");
    CHECK_INT("read 300 to the end", lock_range(fd, F_SETLK, F_RDLCK, 300, 0), 0);
    CHECK_STR("length 0 reaches the end of any file", seen(250, 0), "300+0 0 me");
    /* Replaces the pieces of both types, 0+40, 60+90, 200+30 and 300+0, by a single write lock. */
    CHECK_INT("own locks never conflict", lock_range(fd, F_SETLK, F_WRLCK, 0, 0), 0);
    CHECK_STR("one lock over the whole file", seen(0, 10), "0+0 1 me");
    CHECK_INT("unlock everything", lock_range(fd, F_SETLK, F_UNLCK, 0, 0), 0);
    CHECK_STR("nothing left", seen(0, 0), "none");
    close(fd);
}

/* A holds 0-9 and B holds 20-29. B goes to sleep waiting for A's range, so A's request for B's
   range would leave both asleep forever and has to be refused. */
static void deadlock_between_two(void) {
    int fd = fresh_file();
    int ready[2], go[2];
    pipe(ready);
    pipe(go);
    CHECK_INT("A takes 0-9", lock_range(fd, F_SETLK, F_WRLCK, 0, 10), 0);
    /* Taken before the fork so that child_done reports only failures the child adds itself. */
    int failures = tt_failures();
    pid_t b = fork();
    if (b == 0) {
        int mine = open(FILE_PATH, O_RDWR);
        CHECK_INT("B takes 20-29", lock_range(mine, F_SETLK, F_WRLCK, 20, 10), 0);
        CHECK_INT("B without waiting", lock_range(mine, F_SETLK, F_WRLCK, 0, 10), -EAGAIN);
        write(ready[1], "r", 1);
        /* Waits for A's lock, which A gives up once its own request closed the cycle. */
        CHECK_INT("B waits for 0-9", lock_range(mine, F_SETLKW, F_WRLCK, 0, 10), 0);
        char c;
        /* B keeps both ranges until told to go on, which gives A time to see them through seen(). */
        read(go[0], &c, 1);
        child_done(failures);
    }
    char c;
    /* Once this byte arrives B is known to hold 20-29, without which there would be no cycle. */
    read(ready[0], &c, 1);
    nap(100); /* B sleeps in F_SETLKW by now */
    CHECK_INT("A waiting for B's 20-29 would close a cycle",
              lock_range(fd, F_SETLKW, F_WRLCK, 20, 10), -EDEADLK);
    /* The refused request left A's own lock in place, so A must release it before B can wake. */
    CHECK_INT("A gives up 0-9", lock_range(fd, F_SETLK, F_UNLCK, 0, 10), 0);
    nap(100);
    CHECK_STR("B holds it now", seen(0, 10), "0+10 1 other");
    write(go[1], "g", 1);
    CHECK_INT("B", child_status(b), 0);
    /* B never unlocks; its exit has to release both 0-9 and 20-29. */
    CHECK_STR("B's locks went with it", seen(0, 0), "none");
    close(fd);
    close(ready[0]), close(ready[1]), close(go[0]), close(go[1]);
}

static void dropped_at_close_and_exit(void) {
    int fd = fresh_file();
    int other = open(FILE_PATH, O_RDONLY);
    CHECK_INT("lock through one descriptor", lock_range(fd, F_SETLK, F_WRLCK, 0, 10), 0);
    /* The lock was taken through fd, yet closing any descriptor of the same file drops the record
       locks the process has on it. */
    close(other);
    CHECK_STR("closing another descriptor of the file drops it", seen(0, 0), "none");

    int ready[2];
    pipe(ready);
    pid_t holder = fork();
    if (holder == 0) {
        int mine = open(FILE_PATH, O_RDWR);
        lock_range(mine, F_SETLK, F_WRLCK, 0, 100);
        write(ready[1], "r", 1);
        /* Long enough for the parent to be refused once and then fall asleep in F_SETLKW before
           the exit frees the range. */
        nap(200);
        _exit(0);
    }
    char c;
    read(ready[0], &c, 1);
    /* Byte 50 lies inside the holder's 0 to 99, and a write lock keeps out even a read lock. */
    CHECK_INT("held by the other process", lock_range(fd, F_SETLK, F_RDLCK, 50, 1), -EAGAIN);
    CHECK_INT("waiting ends when the holder exits", lock_range(fd, F_SETLKW, F_RDLCK, 50, 1), 0);
    CHECK_INT("holder", child_status(holder), 0);
    close(ready[0]), close(ready[1]);
    close(fd);
}

/* flock locks belong to the open file, not to the process. The child therefore conflicts with its
   parent through its own open, but shares the parent's lock through the inherited fd. */
static void flock_shared_exclusive(void) {
    int fd = fresh_file();
    CHECK_INT("shared", flock(fd, LOCK_SH), 0);
    int failures = tt_failures();
    int ready[2], go[2], done[2];
    pipe(ready);
    pipe(go);
    pipe(done);
    char c;
    pid_t pid = fork();
    if (pid == 0) {
        int mine = open(FILE_PATH, O_RDONLY);
        /* Cleared so that the errno check cannot be satisfied by a value left from an earlier
           call. */
        errno = 0;
        CHECK_INT("exclusive beside a shared lock", flock(mine, LOCK_EX | LOCK_NB), -1);
        CHECK_INT("EWOULDBLOCK", errno, EAGAIN);
        CHECK_INT("shared beside shared", flock(mine, LOCK_SH | LOCK_NB), 0);
        CHECK_INT("the inherited open file is the parent's own lock", flock(fd, LOCK_SH | LOCK_NB), 0);
        /* Has to happen before "r" is sent: a shared lock left here would make the parent's
           conversion to exclusive fail. */
        CHECK_INT("unlock", flock(mine, LOCK_UN), 0);
        write(ready[1], "r", 1);
        read(go[0], &c, 1);
        CHECK_INT("shared beside exclusive", flock(mine, LOCK_SH | LOCK_NB), -1);
        write(ready[1], "r", 1);
        /* Blocks until the parent's lock goes. */
        CHECK_INT("exclusive after waiting", flock(mine, LOCK_EX), 0);
        write(done[1], "d", 1);
        /* Holds the exclusive lock until the parent has seen its own conversion refused. */
        read(go[0], &c, 1);
        child_done(failures);
    }
    read(ready[0], &c, 1);
    CHECK_INT("converted to exclusive", flock(fd, LOCK_EX | LOCK_NB), 0);
    write(go[1], "g", 1);
    read(ready[0], &c, 1);
    nap(100);
    /* An empty pipe now gives -1 at once instead of blocking. The flag is cleared again below
       because the later read should wait for the child's byte. */
    fcntl(done[0], F_SETFL, O_NONBLOCK);
    CHECK_INT("the waiter is still waiting", read(done[0], &c, 1), -1);
    fcntl(done[0], F_SETFL, 0);
    /* Converting drops the old lock first: the waiter gets in before the new one is asked. */
    errno = 0;
    CHECK_INT("converting back to shared", flock(fd, LOCK_SH | LOCK_NB), -1);
    CHECK_INT("finds the waiter's lock", errno, EAGAIN);
    CHECK_INT("waiter took it", read(done[0], &c, 1), 1);
    write(go[1], "g", 1);
    CHECK_INT("child", child_status(pid), 0);
    CHECK_INT("its lock went at its last close", flock(fd, LOCK_EX | LOCK_NB), 0);
    errno = 0;
    /* 3 combines LOCK_SH and LOCK_EX, which is not a valid request. */
    CHECK_INT("a bad command", flock(fd, 3), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    CHECK_INT("a closed descriptor", flock(99, LOCK_SH), -1);
    CHECK_INT("EBADF", errno, EBADF);
    close(fd);
    close(ready[0]), close(ready[1]), close(go[0]), close(go[1]), close(done[0]), close(done[1]);
}

/* Mandatory locking: set-group-id without group execute, on a file system mounted "mand". */
static void mandatory_locks(void) {
    /* The mount and the file f outlive this function; mandatory_check_sees_every_owner works on
       the same mount and removes both. */
    mkdir("/tmp/mand", 0755);
    CHECK_INT("mount mand", mount("none", "/tmp/mand", "ramfs", MS_MANDLOCK, 0), 0);
    const char* path = "/tmp/mand/f";
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    static char bytes[512];
    write(fd, bytes, sizeof bytes);
    CHECK_INT("set-group-id, no group execute", chmod(path, 02644), 0);
    CHECK_INT("lock 0-9", lock_range(fd, F_SETLK, F_WRLCK, 0, 10), 0);
    static char text[4096];
    proc_read_file("/proc/locks", text, sizeof text);
    /* The match has to be at the start of the text, so this lock must be the first entry. */
    CHECK("/proc/locks calls it mandatory", strstr(text, "1: POSIX  MANDATORY WRITE ") == text);
    int failures = tt_failures();
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        char buf[8];
        /* With O_NONBLOCK a conflict with a mandatory lock returns EAGAIN; without it the call
           sleeps, as the blocking descriptor further down shows. */
        int nb = open(path, O_RDWR | O_NONBLOCK);
        errno = 0;
        CHECK_INT("read in the locked range", read(nb, buf, 5), -1);
        CHECK_INT("EAGAIN on read", errno, EAGAIN);
        errno = 0;
        CHECK_INT("write in the locked range", write(nb, buf, 5), -1);
        CHECK_INT("EAGAIN on write", errno, EAGAIN);
        lseek(nb, 20, SEEK_SET);
        CHECK_INT("read beside it", read(nb, buf, 5), 5);
        errno = 0;
        /* Cutting 512 bytes down to 5 would remove bytes 5 to 511, among them the locked 5 to 9. */
        CHECK_INT("truncation into it", ftruncate(nb, 5), -1);
        CHECK_INT("EAGAIN on truncate", errno, EAGAIN);
        CHECK_INT("open with truncation", open(path, O_RDWR | O_TRUNC), -1);
        CHECK_INT("EAGAIN on open", errno, EAGAIN);
        /* Access through a shared mapping does not pass through read or write, where the lock is
           checked, so the mapping itself is refused while a lock exists. */
        CHECK("shared mapping refused",
              mmap(0, 4096, PROT_READ, MAP_SHARED, nb, 0) == MAP_FAILED && errno == EAGAIN);
        int blocking = open(path, O_RDWR);
        /* Sent before the blocking read, because nothing could be sent during it; the parent's nap
           covers the short way from here into the read. */
        write(ready[1], "r", 1);
        lseek(blocking, 0, SEEK_SET);
        CHECK_INT("a blocking read waits for the lock", read(blocking, buf, 5), 5);
        child_done(failures);
    }
    char c;
    read(ready[0], &c, 1);
    nap(100);
    CHECK_INT("unlock", lock_range(fd, F_SETLK, F_UNLCK, 0, 10), 0);
    CHECK_INT("child", child_status(pid), 0);

    /* The reverse of the child's mapping check: with the file mapped shared, it is now the new
       lock that has to be refused. */
    void* shared = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
    CHECK("shared mapping without locks", shared != MAP_FAILED);
    CHECK_INT("no lock on a mandatory file mapped shared", lock_range(fd, F_SETLK, F_RDLCK, 0, 1), -EAGAIN);
    munmap(shared, 4096);
    CHECK_INT("once it is unmapped", lock_range(fd, F_SETLK, F_RDLCK, 0, 1), 0);
    CHECK_INT("unlock", lock_range(fd, F_SETLK, F_UNLCK, 0, 1), 0);

    /* 02654 adds group execute, the bit whose absence marks a file for mandatory locking. The same
       lock on 0-9 then only concerns processes that ask about locks. */
    CHECK_INT("group execute: advisory", chmod(path, 02654), 0);
    CHECK_INT("lock again", lock_range(fd, F_SETLK, F_WRLCK, 0, 10), 0);
    pid = fork();
    if (pid == 0) {
        char buf[8];
        int nb = open(path, O_RDWR | O_NONBLOCK);
        _exit(read(nb, buf, 5) == 5 ? 0 : 1);
    }
    CHECK_INT("advisory locks do not stop a read", child_status(pid), 0);
    close(fd);
    close(ready[0]), close(ready[1]);
}

/* Owners' runs on the inode's list are not ordered against each other: the check must look
   past a lock of one owner that starts after the range to another owner's lock below it. */
static void mandatory_check_sees_every_owner(void) {
    const char* path = "/tmp/mand/g";
    /* Relies on /tmp/mand still being mounted by mandatory_locks. */
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    static char bytes[512];
    write(fd, bytes, sizeof bytes);
    chmod(path, 02644);
    CHECK_INT("first owner: 100-199", lock_range(fd, F_SETLK, F_WRLCK, 100, 100), 0);
    int ready[2], go[2];
    pipe(ready);
    pipe(go);
    pid_t second = fork();
    if (second == 0) {
        int mine = open(path, O_RDWR);
        /* Lies below the first owner's 100 to 199 but is placed after it, so the two owners' locks
           are not created in order of offset. */
        lock_range(mine, F_SETLK, F_WRLCK, 0, 10);
        write(ready[1], "r", 1);
        char c;
        read(go[0], &c, 1);
        _exit(0);
    }
    char c;
    read(ready[0], &c, 1);
    pid_t reader = fork();
    if (reader == 0) {
        char buf[8];
        int nb = open(path, O_RDONLY | O_NONBLOCK);
        /* Reads bytes 0 to 4, which only the second owner's lock covers. A check that stopped at
           the lock starting at 100 would let the read through. */
        _exit(read(nb, buf, 5) == -1 && errno == EAGAIN ? 0 : 1);
    }
    CHECK_INT("a read under the second owner's lock is refused", child_status(reader), 0);
    /* Let go only after the reader has finished, since the second owner's exit drops its lock. It
       must be gone before the unmount too, as it has the file open. */
    write(go[1], "g", 1);
    child_status(second);
    close(fd);
    close(ready[0]), close(ready[1]), close(go[0]), close(go[1]);
    unlink(path);
    /* f was left by mandatory_locks. */
    unlink("/tmp/mand/f");
    CHECK_INT("umount", umount2("/tmp/mand", 0), 0);
}

/* dir/f, holding size zero bytes and set for mandatory locking, on a fresh file system of
   the given type mounted "mand" at dir. */
static int mandatory_file(const char* dir, const char* type, int size) {
    char path[64];
    mkdir(dir, 0755);
    CHECK_INT("mount mand", mount("none", dir, type, MS_MANDLOCK, 0), 0);
    snprintf(path, sizeof path, "%s/f", dir);
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    static char bytes[4096];
    if (size) write(fd, bytes, size);
    chmod(path, 02644);
    return fd;
}

static void mandatory_file_done(int fd, const char* dir) {
    char path[64];
    /* Comes first because an open descriptor would keep the file system busy and the unmount would
       fail. */
    close(fd);
    snprintf(path, sizeof path, "%s/f", dir);
    unlink(path);
    /* Made only by the sendfile test; for the other callers this unlink fails and its result is
       ignored. */
    snprintf(path, sizeof path, "%s/out", dir);
    unlink(path);
    CHECK_INT("umount", umount2(dir, 0), 0);
}

/* Growing a file by 4 GB and a few bytes must still see a lock just past the old end: the
   length grown by does not fit a 32-bit count. */
static void truncate_past_4gb_sees_locks(void) {
    int fd = mandatory_file("/tmp/mandbig", "tmpfs", 0);
    CHECK_INT("lock 10-19", lock_range(fd, F_SETLK, F_WRLCK, 10, 10), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int other = open("/tmp/mandbig/f", O_RDWR | O_NONBLOCK);
        /* The raw call takes the length as two words, 1 and 5, which makes 4294967296 + 5 bytes.
           Cut to 32 bits, the growth from size 0 would be 5, the check would cover bytes 0 to 4
           and the lock on 10 to 19 would be missed. */
        long r = syscall(SYS_ftruncate64, other, 0, 1, 5);
        _exit(r == -1 && errno == EAGAIN ? 0 : 1);
    }
    CHECK_INT("growth over the lock is refused", child_status(pid), 0);
    CHECK_INT("size unchanged", lseek(fd, 0, SEEK_END), 0);
    mandatory_file_done(fd, "/tmp/mandbig");
}

/* An appending write lands at the end of the file, not at the descriptor's position, so the
   mandatory check must look there. */
static void append_write_checks_the_end(void) {
    int fd = mandatory_file("/tmp/mandapp", "ramfs", 512);
    /* The file has 512 bytes, so nothing that exists is locked, only what an append would add. */
    CHECK_INT("lock from the end on", lock_range(fd, F_SETLK, F_WRLCK, 512, 0), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int failures = tt_failures();
        /* The position starts at 0, where no lock lies, so a check at the position would wrongly
           allow the write. */
        int app = open("/tmp/mandapp/f", O_WRONLY | O_APPEND | O_NONBLOCK);
        errno = 0;
        CHECK_INT("appending write", write(app, "abcde", 5), -1);
        CHECK_INT("EAGAIN on append", errno, EAGAIN);
        errno = 0;
        /* On Linux a file opened with O_APPEND is appended to by pwrite as well, whatever offset
           is given. Offset 0 is unlocked, yet the call must be refused. */
        CHECK_INT("appending pwrite", syscall(SYS_pwrite, app, "abcde", 5, 0, 0, 0), -1);
        CHECK_INT("EAGAIN on append at 0", errno, EAGAIN);
        child_done(failures);
    }
    CHECK_INT("child", child_status(pid), 0);
    CHECK_INT("nothing appended", lseek(fd, 0, SEEK_END), 512);
    mandatory_file_done(fd, "/tmp/mandapp");
}

/* sendfile from a given offset reads there, not at the descriptor's position: the mandatory
   check must look at that offset. */
static void sendfile_offset_checks_its_range(void) {
    int fd = mandatory_file("/tmp/mandsend", "ramfs", 4096);
    CHECK_INT("lock 0-99", lock_range(fd, F_SETLK, F_WRLCK, 0, 100), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int failures = tt_failures();
        int in = open("/tmp/mandsend/f", O_RDONLY | O_NONBLOCK);
        /* Lies on the same mount but has no set-group-id bit, so mandatory locking does not apply
           to the output. */
        int out = open("/tmp/mandsend/out", O_WRONLY | O_CREAT, 0644);
        /* Position 1000 is outside the lock and offset 0 inside it, so a check that used the
           position would let the first sendfile pass. */
        lseek(in, 1000, SEEK_SET);
        long offset = 0;
        errno = 0;
        CHECK_INT("sendfile from the locked offset", syscall(SYS_sendfile, out, in, &offset, 50), -1);
        CHECK_INT("EAGAIN on sendfile", errno, EAGAIN);
        /* Bytes 2000 to 2049 lie within the 4096 of the file and clear of the lock on 0 to 99, so
           all 50 must be copied. */
        offset = 2000;
        CHECK_INT("sendfile beside the lock", syscall(SYS_sendfile, out, in, &offset, 50), 50);
        child_done(failures);
    }
    CHECK_INT("child", child_status(pid), 0);
    mandatory_file_done(fd, "/tmp/mandsend");
}

/* The lines of /proc/locks up to the record addresses, which only the kernel knows. */
static void lines_without_addresses(char* text) {
    char* out = text;
    /* Works in place: out never passes line because each line only gets shorter, and memmove copes
       with the overlap. A last line without a newline is dropped. */
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (!end) break;
        /* Five addresses of eight digits, each after a space, end every line. */
        char* cut = end - 5 * 9;
        /* A line shorter than the 45 characters to be cut becomes an empty line, instead of cut
           pointing before its start. */
        if (cut < line) cut = line;
        memmove(out, line, (size_t)(cut - line));
        out += cut - line;
        *out++ = '\n';
        line = end + 1;
    }
    *out = 0;
}

static void proc_locks_text(void) {
    int fd = fresh_file();
    /* A separate open file for the flock lock; a read-only descriptor is enough for LOCK_EX,
       unlike for a record write lock. */
    int other = open(FILE_PATH, O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    CHECK_INT("write 0-9", lock_range(fd, F_SETLK, F_WRLCK, 0, 10), 0);
    CHECK_INT("read 20 to the end", lock_range(fd, F_SETLK, F_RDLCK, 20, 0), 0);
    CHECK_INT("flock", flock(other, LOCK_EX), 0);
    int ready[2];
    pipe(ready);
    pid_t waiter = fork();
    if (waiter == 0) {
        int mine = open(FILE_PATH, O_RDWR);
        /* Sent just before the request that sleeps, so the parent still naps to let the waiter get
           onto the list. */
        write(ready[1], "r", 1);
        lock_range(mine, F_SETLKW, F_WRLCK, 5, 1);
        _exit(0);
    }
    char c;
    read(ready[0], &c, 1);
    nap(100);
    static char text[4096], piece[4096], want[1024];
    char where[32];
    /* Splits the device number into its high part and low byte: 0x0103 prints as 01:03. */
    snprintf(where, sizeof where, "%02x:%02x:%lu", (unsigned)(st.st_dev >> 8),
             (unsigned)(st.st_dev & 0xff), (unsigned long)st.st_ino);
    int me = getpid();
    /* Ends are inclusive, so 10 bytes from 0 read "0 9" and one byte at 5 reads "5 5". The waiter
       carries the number of the lock that blocks it, 3, and the flock lock is expected ahead of
       the record locks. */
    snprintf(want, sizeof want,
             "1: FLOCK  ADVISORY  WRITE %d %s 0 EOF\n"
             "2: POSIX  ADVISORY  READ  %d %s 20 EOF\n"
             "3: POSIX  ADVISORY  WRITE %d %s 0 9\n"
             "3: -> POSIX  ADVISORY  WRITE %d %s 5 5\n",
             me, where, me, where, me, where, waiter, where);
    int len = proc_read_file("/proc/locks", text, sizeof text);
    CHECK("/proc/locks read", len > 0);
    /* Small reads make the kernel resume in the middle of a line. The comparison needs the
       complete text, so it comes before lines_without_addresses shortens it in place. */
    static const int chunks[] = {1, 2, 7, 100};
    for (unsigned i = 0; i < sizeof chunks / sizeof chunks[0]; i++) {
        proc_read_chunked("/proc/locks", piece, sizeof piece, chunks[i]);
        CHECK_STR("the same text in small reads", piece, text);
    }
    lines_without_addresses(text);
    CHECK_STR("/proc/locks", text, want);
    int w = open("/proc/locks", O_WRONLY);
    /* Either the open or the write may be what refuses. */
    CHECK("writes are refused", w < 0 || write(w, "1", 1) < 0);
    if (w >= 0) close(w);
    /* Closing this descriptor drops the flock lock and also the process's record locks on the
       file, which frees the waiter. Waiting for the waiter before the closes would never end. */
    close(other);
    close(fd);
    CHECK_INT("waiter", child_status(waiter), 0);
    close(ready[0]), close(ready[1]);
}

/* Does nothing, but must exist: without a handler SIGALRM would end the process instead of
   interrupting the call. */
static void on_alarm(int sig) { (void)sig; }

/* A signal ends a wait for a lock with EINTR and leaves no waiting request behind. */
static void interrupted_wait(void) {
    int fd = fresh_file();
    int ready[2], go[2];
    pipe(ready);
    pipe(go);
    pid_t holder = fork();
    if (holder == 0) {
        int mine = open(FILE_PATH, O_RDWR);
        lock_range(mine, F_SETLK, F_WRLCK, 0, 10);
        write(ready[1], "r", 1);
        char c;
        read(go[0], &c, 1);
        _exit(0);
    }
    char c;
    read(ready[0], &c, 1);
    struct sigaction sa, old;
    /* Leaves sa_flags at 0. With SA_RESTART the lock call would start over and EINTR would never
       be seen. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old);
    /* Set after the handler is installed. Byte 5 is inside the holder's 0 to 9 and the holder
       waits for "g", so the alarm is what ends the wait. */
    alarm(1);
    errno = 0;
    CHECK_INT("an interrupted wait", lock_range(fd, F_SETLKW, F_WRLCK, 5, 1), -EINTR);
    sigaction(SIGALRM, &old, 0);
    static char text[4096];
    proc_read_file("/proc/locks", text, sizeof text);
    /* The arrow marks waiting requests in /proc/locks; the holder's own lock is still listed at
       this point. */
    CHECK("no request is left waiting", !strstr(text, " -> "));
    write(go[1], "g", 1);
    CHECK_INT("holder", child_status(holder), 0);
    CHECK_INT("the lock is free after the holder", lock_range(fd, F_SETLK, F_WRLCK, 0, 10), 0);
    close(fd);
    close(ready[0]), close(ready[1]), close(go[0]), close(go[1]);
}

/* flock locks count against the task's limit of file locks; record locks do not. */
static void lock_limit(void) {
    int fd = fresh_file();
    int failures = tt_failures();
    pid_t pid = fork();
    if (pid == 0) {
        /* Soft and hard limit. Set in the child, so the parent and the later tests keep theirs. */
        unsigned long none[2] = {0, 0};
        CHECK_INT("limit of no locks", syscall(SYS_setrlimit, 10, none), 0);
        errno = 0;
        CHECK_INT("flock refused", flock(fd, LOCK_EX), -1);
        CHECK_INT("ENOLCK", errno, ENOLCK);
        CHECK_INT("a record lock is not counted", lock_range(fd, F_SETLK, F_WRLCK, 0, 1), 0);
        child_done(failures);
    }
    CHECK_INT("child", child_status(pid), 0);
    close(fd);
}

/* A child holds none of its parent's locks, so none count against its own limit. */
static void fork_child_counts_no_inherited_locks(void) {
    int fd = fresh_file();
    int failures = tt_failures();
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long one[2] = {1, 1};
        CHECK_INT("limit of one lock", syscall(SYS_setrlimit, 10, one), 0);
        /* The child uses up its limit of one before it forks. The "parent" in the label is this
           process, as seen from the grandchild. */
        CHECK_INT("the parent's flock", flock(fd, LOCK_EX), 0);
        int other = open("/tmp/locks-other", O_RDWR | O_CREAT, 0644);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            /* Counted anew, so the grandchild does not report failures its parent already had. */
            failures = tt_failures();
            /* The grandchild inherits the limit of one. If the lock of the process above it were
               counted too, this would be its second and would be refused. */
            CHECK_INT("the child's own flock", flock(other, LOCK_EX), 0);
            child_done(failures);
        }
        CHECK_INT("grandchild", child_status(grandchild), 0);
        close(other);
        unlink("/tmp/locks-other");
        child_done(failures);
    }
    CHECK_INT("child", child_status(pid), 0);
    close(fd);
}

/* Goes to the system call directly with the 64-bit record, so ranges beyond 2 GB can be asked for.
   Unlike lock_range it also takes whence. */
static int lock64(int fd, int cmd, int type, int whence, long long start, long long len) {
    struct flock64 fl = {type, whence, start, len, 0};
    return syscall(SYS_fcntl64, fd, cmd, &fl) < 0 ? -errno : 0;
}

static void refused_ranges(void) {
    int fd = fresh_file();
    /* The file has 512 bytes and the position is set to 10 below. From the end, 512 - 1000 = -488
       lies before the file. 0x7fffff00 + 0x1000 - 1 = 0x80000eff is an end past 0x7fffffff, hence
       EOVERFLOW; 10 + 0x7fffffff is already a start past it, hence EINVAL. */
    struct { const char* what; int type, whence; long start, len; int want; } cases[] = {
        {"negative length", F_WRLCK, SEEK_SET, 10, -5, -EINVAL},
        {"negative start", F_WRLCK, SEEK_SET, -1, 5, -EINVAL},
        {"start before the file from its end", F_WRLCK, SEEK_END, -1000, 5, -EINVAL},
        {"bad whence", F_WRLCK, 3, 0, 5, -EINVAL},
        {"bad type", 7, SEEK_SET, 0, 5, -EINVAL},
        {"end past 32 bits", F_WRLCK, SEEK_SET, 0x7fffff00, 0x1000, -EOVERFLOW},
        {"start past 32 bits", F_WRLCK, SEEK_CUR, 0x7fffffff, 5, -EINVAL},
    };
    lseek(fd, 10, SEEK_SET);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct flock fl = {cases[i].type, cases[i].whence, cases[i].start, cases[i].len, 0};
        CHECK_INT(cases[i].what, fcntl(fd, F_SETLK, &fl) < 0 ? -errno : 0, cases[i].want);
    }
    const long long max = 0x7fffffffffffffffLL;
    /* The position is still 10, so the start would be max + 10. */
    CHECK_INT("64-bit start past the maximum offset", lock64(fd, F_SETLK64, F_WRLCK, SEEK_CUR, max, 1), -EINVAL);
    /* The last byte would be max - 1 + 10 - 1 = max + 8. Starting at max - 9 instead, as in the
       accepted case below, the last byte is exactly max. */
    CHECK_INT("64-bit end past the maximum offset", lock64(fd, F_SETLK64, F_WRLCK, SEEK_SET, max - 1, 10), -EOVERFLOW);
    CHECK_INT("64-bit negative length", lock64(fd, F_SETLK64, F_WRLCK, SEEK_SET, 0, -1), -EINVAL);
    CHECK_INT("64-bit up to the maximum offset", lock64(fd, F_SETLK64, F_WRLCK, SEEK_SET, max - 9, 10), 0);
    CHECK_INT("64-bit lock beyond 2 GB", lock64(fd, F_SETLK64, F_WRLCK, SEEK_SET, 0x80000000LL, 16), 0);
    /* probe asks with the 32-bit record, and the locks held now all start past 0x7fffffff, so the
       answer cannot be written into it. */
    struct flock fl = probe(F_RDLCK, 0, 0);
    CHECK_INT("the 32-bit record cannot show it", fl.l_type, -EOVERFLOW);
    CHECK_INT("unlock all", lock64(fd, F_SETLK64, F_UNLCK, SEEK_SET, 0, 0), 0);
    /* The last byte, 0x7fffffff, still fits 32 bits, but the length 0x80000000 is one too large
       for a signed 32-bit field. */
    CHECK_INT("2 GB from the start", lock64(fd, F_SETLK64, F_WRLCK, SEEK_SET, 0, 0x80000000LL), 0);
    fl = probe(F_RDLCK, 0, 1);
    CHECK_INT("its length does not fit the 32-bit record", fl.l_type, -EOVERFLOW);
    CHECK_INT("unlock it", lock64(fd, F_SETLK64, F_UNLCK, SEEK_SET, 0, 0), 0);
    /* F_GETLK asks whether a lock could be placed, so a request to unlock has no meaning there. */
    struct flock q = {F_UNLCK, SEEK_SET, 0, 0, 0};
    CHECK_INT("F_GETLK of an unlock", fcntl(fd, F_GETLK, &q) < 0 ? -errno : 0, -EINVAL);
    /* Neither this pointer nor the next can be read by the process, so the record is refused with
       EFAULT before its contents matter. */
    CHECK_INT("F_GETLK bad record", fcntl(fd, F_GETLK, (void*)0x10) < 0 ? -errno : 0, -EFAULT);
    CHECK_INT("F_SETLK bad record", fcntl(fd, F_SETLK, (void*)0xc0000000) < 0 ? -errno : 0, -EFAULT);
    int ro = open(FILE_PATH, O_RDONLY);
    CHECK_INT("write lock needs write access", lock_range(ro, F_SETLK, F_WRLCK, 0, 1), -EBADF);
    close(ro);
    close(fd);
}

/* mandatory_check_sees_every_owner must directly follow mandatory_locks, whose mount it uses and
   takes down. The remaining groups make their own file or mount and can be moved. */
int main(void) {
    split_and_merge();
    deadlock_between_two();
    dropped_at_close_and_exit();
    flock_shared_exclusive();
    mandatory_locks();
    mandatory_check_sees_every_owner();
    truncate_past_4gb_sees_locks();
    append_write_checks_the_end();
    sendfile_offset_checks_its_range();
    refused_ranges();
    proc_locks_text();
    interrupted_wait();
    lock_limit();
    fork_child_counts_no_inherited_locks();
    unlink(FILE_PATH);
    return tt_done();
}
