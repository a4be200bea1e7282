/* The process directories of /proc: a child with a known command line, environment,
   descriptors, working directory, memory area, limit and state, read through its directory
   against each text's format; listing and lookup of the pid directories; what another user
   may not see; and /proc/<pid>/mem of a stopped traced child. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <procfile.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Runs the checks as root and starts the same program again, through execve, in other roles chosen
   by argv[1]. Most of those copies put themselves in a known state and stop, so the parent waits
   for the stop, reads their /proc entries, then kills and reaps them. Checks that must give up
   root or replace the program run in forked children, which hand back their result as an exit
   status, 0 meaning that nothing failed. The text buffers are shared, so each read into one
   replaces what an earlier check left there. */
#define BIG 16384
static char text[BIG], other[BIG];
/* The parent seeks to its own address of this array in a child's memory, which needs both runs of
   the program to place it at the same address. */
static char marker[32] = "not yet";

/* A fixed place and length let the maps line be compared as constant text: 0x30000000 + 0x3000
   ends at 30003000. */
#define MAP_AT ((void*)0x30000000)
#define MAP_LEN 0x3000

struct rlimit_record {
    unsigned long cur, max;
};

/* Hands out four buffers in turn, so a returned path holds until the fourth call after it; the
   fifth call overwrites the first result. */
static char* path_of(pid_t pid, const char* entry) {
    static char path[4][64];
    static int next;
    char* p = path[next++ % 4];
    snprintf(p, 64, "/proc/%d/%s", pid, entry);
    return p;
}

/* The child's side: a known state, then stopped for its parent to look at. */
static int be_the_child(int traced) {
    /* Request 0 asks to be traced by the parent. It comes before the stop below, so the parent
       finds the child already traced when its wait returns. */
    if (traced) syscall(SYS_ptrace, 0, 0, 0, 0);
    int fd = open("/etc/motd", O_RDONLY);
    /* If open already gave 5, dup2 would change nothing and the close would then lose the
       descriptor. */
    if (fd != 5) dup2(fd, 5), close(fd);
    int fds[2];
    pipe(fds);
    /* Descriptor 6 keeps the pipe's write end, the write-only case for the fd checks; both
       original descriptors can then go. */
    dup2(fds[1], 6);
    close(fds[0]);
    close(fds[1]);
    chdir("/tmp");
    mmap(MAP_AT, MAP_LEN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    /* An unusual value that the parent looks for in field 25 of stat. */
    struct rlimit_record rl = {123456, 123456};
    syscall(SYS_setrlimit, 5, &rl);
    /* Written only in this process's copy. The parent's array still says something else, so
       reading this text proves that the bytes came from the child. */
    strcpy(marker, "the child's marker");
    /* Must come last: the parent's wait returns at this stop and takes the state above as
       complete. */
    kill(getpid(), SIGSTOP);
    return 0;
}

/* Returns once the new program has stopped itself, not merely been forked. The caller has to kill
   and reap the child. */
static pid_t start_child(int traced) {
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {"/test/proc-pid", traced ? "traced-child" : "child", "arg two", 0};
        /* Together 15 bytes with their zeros: 11 for the first string and 4 for the second. */
        char* envp[] = {"PROCTEST=1", "X=y", 0};
        execve(argv[0], argv, envp);
        /* Reached only if execve fails; the exit makes the parent's stopped check fail and keeps
           this copy from running the suite. */
        _exit(127);
    }
    int status;
    waitpid(pid, &status, WUNTRACED);
    CHECK("child stopped", WIFSTOPPED(status));
    return pid;
}

/* For texts with zero bytes inside: it returns the count and adds no terminator. A file that can't
   be opened gives -1; a full buffer ends the loop, as the next read asks for 0 bytes. */
static int read_bytes(const char* path, char* buf, int size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    int len = 0, got;
    while ((got = read(fd, buf + len, size - len)) > 0) len += got;
    close(fd);
    return len;
}

static void check_child_texts(pid_t pid) {
    int len = read_bytes(path_of(pid, "cmdline"), text, BIG);
    /* 15 for the path, 6 for "child" and 8 for "arg two", each with its zero. */
    CHECK_INT("cmdline length", len, 29);
    CHECK("cmdline", len == 29 && !memcmp(text, "/test/proc-pid\0child\0arg two\0", 29));
    len = read_bytes(path_of(pid, "environ"), text, BIG);
    CHECK("environ", len == 15 && !memcmp(text, "PROCTEST=1\0X=y\0", 15));

    proc_read_file(path_of(pid, "status"), text, BIG);
    char want[256];
    /* Ends right after the FDSize label, so that number is left open. The parent pid is the
       caller's own, so this must run in the process that started the child. */
    snprintf(want, sizeof want, "Name:\tproc-pid\nState:\tT (stopped)\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n"
             "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t", pid, pid, getpid());
    if (strncmp(text, want, strlen(want))) printf("status:\n%s", text);
    CHECK("status head", !strncmp(text, want, strlen(want)));
    CHECK("VmSize line", strstr(text, "\nVmSize:\t") && strstr(text, " kB\nVmLck:\t"));
    /* At least 12 kB, since 0x3000 is 12288 bytes. */
    CHECK("VmData counts the mapped area", proc_field(strstr(text, "VmData:"), "VmData:\t") >= MAP_LEN / 1024);
    CHECK("signal lines", strstr(text, "\nSigPnd:\t0000000000000000\nSigBlk:\t"));
    CHECK("capability lines", strstr(text, "\nCapInh:\t") && strstr(text, "\nCapEff:\t"));

    len = proc_read_file(path_of(pid, "stat"), text, BIG);
    snprintf(want, sizeof want, "%d (proc-pid) T %d ", pid, getpid());
    CHECK("stat head", !strncmp(text, want, strlen(want)));
    /* One more than the number of blanks, which holds because the program name contains none. */
    int fields = 1;
    for (char* p = text; *p; p++)
        if (*p == ' ') fields++;
    CHECK_INT("stat fields", fields, 39);
    CHECK("stat ends its line", len > 0 && text[len - 1] == '\n');
    /* Field 25 is the resident-set limit. */
    char* p = text;
    /* Each step passes one blank, so 24 steps land on field 25. */
    for (int f = 1; f < 25; f++) p = strchr(p, ' ') + 1;
    CHECK_INT("rss limit", strtoul(p, 0, 10), 123456);

    proc_read_file(path_of(pid, "statm"), text, BIG);
    long v[7];
    p = text;
    /* strtol moves p past each number, so after seven of them p must stand on the newline. */
    for (int k = 0; k < 7; k++) v[k] = strtol(p, &p, 10);
    CHECK("statm: seven numbers", *p == '\n' && v[0] >= v[1] && v[1] > 0 && v[1] >= v[3]);

    len = proc_read_file(path_of(pid, "maps"), text, BIG);
    snprintf(want, sizeof want, "30000000-30003000 rw-p 00000000 00:00 0\n");
    CHECK("the mapped area", strstr(text, want) != 0);
    char* exe_line = strstr(text, " /test/proc-pid\n");
    CHECK("program line", exe_line != 0);
    if (exe_line) {
        char* start = exe_line;
        while (start > text && start[-1] != '\n') start--;
        /* The match starts at the blank before the path, hence the + 1. With 8-digit addresses the
           dash is at 8 and the permissions start at 18, so column 20 is the execute flag. */
        CHECK("path at column 49", exe_line + 1 - start == 49 && start[8] == '-' && start[20] == 'x');
    }
    /* Ten bytes end inside the first line's address range, so the second read has to resume in
       mid-line. */
    int fd = open(path_of(pid, "maps"), O_RDONLY);
    char piece[10];
    CHECK_INT("maps in 10 bytes", read(fd, piece, 10), 10);
    CHECK("first bytes of the first line", !memcmp(piece, text, 10));
    CHECK_INT("position inside the line", lseek(fd, 0, SEEK_CUR), 10);
    CHECK_INT("next piece", read(fd, piece, 10), 10);
    CHECK("continues in the line", !memcmp(piece, text + 10, 10));
    close(fd);
    /* Compares with the length and text of the whole read above, so text must not be reused before
       this point. */
    CHECK_INT("maps a byte at a time", proc_read_chunked(path_of(pid, "maps"), other, BIG, 1), len);
    CHECK("same text", !strcmp(other, text));

    char link[256] = {0};
    CHECK_INT("cwd", readlink(path_of(pid, "cwd"), link, sizeof link), 4);
    CHECK_STR("cwd target", link, "/tmp");
    /* readlink adds no terminator. Without clearing, the one-byte target "/" would still read as
       "/tmp" from the call before. */
    memset(link, 0, sizeof link);
    readlink(path_of(pid, "root"), link, sizeof link);
    CHECK_STR("root target", link, "/");
    memset(link, 0, sizeof link);
    readlink(path_of(pid, "exe"), link, sizeof link);
    CHECK_STR("exe target", link, "/test/proc-pid");
    memset(link, 0, sizeof link);
    readlink(path_of(pid, "fd/5"), link, sizeof link);
    CHECK_STR("fd 5", link, "/etc/motd");
    struct stat st;
    CHECK_INT("lstat fd 5", lstat(path_of(pid, "fd/5"), &st), 0);
    /* The owner bits mirror how the descriptor was opened: 0400 for reading or 0200 for writing,
       plus 0100 in both cases. */
    CHECK_INT("read-only descriptor", st.st_mode, S_IFLNK | 0500);
    lstat(path_of(pid, "fd/6"), &st);
    CHECK_INT("write-only descriptor", st.st_mode, S_IFLNK | 0300);
    CHECK_INT("a link follows to the file", stat(path_of(pid, "fd/5"), &st), 0);
    CHECK("to a regular file", S_ISREG(st.st_mode));
    errno = 0;
    CHECK_INT("no descriptor 7", lstat(path_of(pid, "fd/7"), &st), -1);
    CHECK_INT("ENOENT", errno, ENOENT);
    /* A descriptor has one spelling only, so "05" must not find 5. */
    CHECK_INT("no leading zero", lstat(path_of(pid, "fd/05"), &st), -1);
    int found = 0;
    fd = open(path_of(pid, "fd"), O_RDONLY);
    static char buf[4096];
    int got;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0)
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, "5") || !strcmp(d->d_name, "6") || !strcmp(d->d_name, "0")) found++;
        }
    close(fd);
    CHECK_INT("fd listing", found, 3);
    proc_read_file(path_of(pid, "mounts"), text, BIG);
    proc_read_file("/proc/mounts", other, BIG);
    /* Requiring some text keeps two empty reads from passing as equal. */
    CHECK("mounts of the child's name space", text[0] && !strcmp(text, other));

    int mem = open(path_of(pid, "mem"), O_RDONLY);
    errno = 0;
    /* The open is not what is tested here: the refusal has to come from the read, with ESRCH. */
    CHECK_INT("mem of a child that is not traced", read(mem, text, 16), -1);
    CHECK_INT("ESRCH", errno, ESRCH);
    close(mem);
}

static void check_traced_mem(void) {
    pid_t pid = start_child(1);
    int fd = open(path_of(pid, "mem"), O_RDWR);
    CHECK("mem opens", fd >= 0);
    char got[32] = {0};
    CHECK_INT("seek to the marker", lseek(fd, (long)marker, SEEK_SET), (long)marker);
    /* 18 characters and the closing zero. */
    CHECK_INT("read the stopped tracee", read(fd, got, 19), 19);
    CHECK_STR("its marker", got, "the child's marker");
    CHECK_INT("position after the bytes read", lseek(fd, 0, SEEK_CUR), (long)marker + 19);
    errno = 0;
    lseek(fd, (long)marker, SEEK_SET);
    CHECK_INT("mem has no write", write(fd, "x", 1), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    close(fd);
    kill(pid, SIGKILL);
    /* The directory lasts while the child is a zombie, so the lookup below has to follow the
       reaping. */
    waitpid(pid, 0, 0);
    errno = 0;
    struct stat st;
    CHECK_INT("a reaped child's directory goes", stat(path_of(pid, "status"), &st), -1);
    CHECK_INT("ENOENT", errno, ENOENT);
}

static void check_self_mem(void) {
    strcpy(marker, "my own bytes");
    int fd = open("/proc/self/mem", O_RDONLY);
    char got[16] = {0};
    lseek(fd, (long)marker, SEEK_SET);
    CHECK_INT("read own memory", read(fd, got, 12), 12);
    CHECK_STR("own bytes", got, "my own bytes");
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        /* Its own memory, opened before it runs a new program. */
        fd = open("/proc/self/mem", O_RDONLY);
        /* The descriptor stays open across exec, but the new program can learn its number only
           from an argument. */
        char fdtext[8];
        snprintf(fdtext, sizeof fdtext, "%d", fd);
        char* argv[] = {"/test/proc-pid", "mem-after-exec", fdtext, 0};
        execve(argv[0], argv, 0);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    CHECK_INT("after exec the old descriptor gives EIO", status, 0);
}

/* Runs in the program started by check_self_mem. The marker's address is valid here too, so EIO
   has to come from the descriptor's tie to the memory before the exec. The result is the exit
   status. */
static int mem_after_exec(int fd) {
    char b[4];
    lseek(fd, (long)marker, SEEK_SET);
    errno = 0;
    return read(fd, b, 4) == -1 && errno == EIO ? 0 : 1;
}

/* What an ordinary user may not see of root's processes, and of a task it made undumpable. */
static int as_a_user(pid_t roots_child) {
    /* Root can't be regained after this, so the function has to run in a forked child. */
    setuid(65534);
    syscall(SYS_prctl, 4, 1, 0, 0, 0); /* a change of identity left it undumpable */
    /* Each failure prints its own line, and the count becomes the exit status that the parent
       compares with 0. */
    int failures = 0;
    struct { const char* path; int flags; } refused[] = {
        {"environ", O_RDONLY}, {"mem", O_RDONLY}, {"fd", O_RDONLY}};
    for (unsigned i = 0; i < 3; i++) {
        errno = 0;
        int fd = open(path_of(roots_child, refused[i].path), refused[i].flags);
        if (fd >= 0 || errno != EACCES) printf("user opened %s\n", refused[i].path), failures++;
    }
    char link[64];
    errno = 0;
    if (readlink(path_of(roots_child, "exe"), link, sizeof link) >= 0 || errno != EACCES)
        printf("user read exe\n"), failures++;
    errno = 0;
    if (readlink(path_of(roots_child, "cwd"), link, sizeof link) >= 0 || errno != EACCES)
        printf("user read cwd\n"), failures++;
    /* The limits are not blanket ones: status, maps and stat still have to open for any user. */
    if (proc_read_file(path_of(roots_child, "status"), text, BIG) <= 0) printf("status hidden\n"), failures++;
    if (proc_read_file(path_of(roots_child, "maps"), text, BIG) <= 0) printf("maps hidden\n"), failures++;
    /* stat's stack and instruction pointers (29, 30) and wait channel (35) stay root's. */
    if (proc_read_file(path_of(roots_child, "stat"), text, BIG) <= 0) printf("stat hidden\n"), failures++;
    char* field = text;
    /* One field per turn; strtoul stops at the next blank, so each hidden field is judged alone
       and must be 0. */
    for (int f = 1; f <= 35 && field; f++) {
        if ((f == 29 || f == 30 || f == 35) && strtoul(field, 0, 10) != 0)
            printf("stat field %d shown: %.12s\n", f, field), failures++;
        field = strchr(field, ' ');
        if (field) field++;
    }
    if (proc_read_file("/proc/self/environ", text, BIG) < 0) printf("own environ hidden\n"), failures++;
    if (readlink("/proc/self/exe", link, sizeof link) < 0) printf("own exe hidden\n"), failures++;
    struct stat st;
    stat("/proc/self/status", &st);
    if (st.st_uid != 65534) printf("own entries not the user's\n"), failures++;
    syscall(SYS_prctl, 4, 0, 0, 0, 0); /* no longer dumpable: the entries become root's */
    /* The same path as before must now show another owner, so ownership has to follow the dumpable
       state rather than the first lookup. */
    stat("/proc/self/status", &st);
    if (st.st_uid != 0) printf("undumpable entries still the user's\n"), failures++;
    errno = 0;
    if (open("/proc/self/environ", O_RDONLY) >= 0 || errno != EACCES) printf("undumpable environ open\n"), failures++;
    errno = 0;
    if (readlink("/proc/self/exe", link, sizeof link) >= 0 || errno != EACCES) printf("undumpable exe read\n"), failures++;
    return failures;
}

/* Thirty children are more than the 20 pids allowed per call, so the listing has to stop and
   resume at least once without losing or repeating one. */
static void check_listing(void) {
    pid_t kids[30];
    for (int i = 0; i < 30; i++) {
        kids[i] = fork();
        if (kids[i] == 0) {
            pause();
            _exit(0);
        }
    }
    int seen[30] = {0}, most_in_a_call = 0, selfs = 0;
    int fd = open("/proc", O_RDONLY);
    /* Has room for far more than 20 entries, so a limit seen below comes from the listing and not
       from a full buffer. */
    static char buf[16384];
    int got;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0) {
        int pids = 0;
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, "self")) selfs++;
            if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
            pids++;
            int pid = atoi(d->d_name);
            /* The pid sits above the low 16 bits, which hold 2: pid 5 gives 5 * 65536 + 2 =
               327682. */
            if (d->d_ino != ((unsigned long long)pid << 16 | 2)) printf("inode of %d\n", pid);
            for (int i = 0; i < 30; i++)
                if (kids[i] == pid) seen[i]++;
        }
        if (pids > most_in_a_call) most_in_a_call = pids;
    }
    close(fd);
    int all_once = 1;
    /* Exactly 1, so a child left out and a child listed twice both fail. */
    for (int i = 0; i < 30; i++) all_once &= seen[i] == 1;
    CHECK("each child listed once", all_once);
    CHECK_INT("self listed", selfs, 1);
    CHECK("at most 20 pids per call", most_in_a_call <= 20 && most_in_a_call > 0);
    for (int i = 0; i < 30; i++) kill(kids[i], SIGKILL);
    for (int i = 0; i < 30; i++) waitpid(kids[i], 0, 0);
    struct stat st;
    CHECK_INT("pid 0", stat("/proc/0", &st), -1);
    /* Zero names no process directory, and a pid with leading zeros is refused just as "fd/05" is. */
    CHECK_INT("/proc/007", stat("/proc/007", &st), -1);
    CHECK_INT("/proc/1", stat("/proc/1", &st), 0);
    CHECK_INT("pid directory mode", st.st_mode, S_IFDIR | 0555);
    /* The directory's usual two, and one for its fd subdirectory. */
    CHECK_INT("pid directory links", st.st_nlink, 3);
    char link[16] = {0};
    readlink("/proc/self", link, sizeof link);
    CHECK_INT("self is my pid", atoi(link), getpid());
}

/* An argument or environment area longer than a page is shown cut at the page. The first
   argument alone is longer than a page, so that the cut text is one string. */
static int texts_longer_than_a_page(void) {
    /* Larger than a page on purpose: a text that was not cut would show up as more than 4096
       bytes. */
    static char buf[3 * 4096];
    int failures = 0;
    int n = read_bytes("/proc/self/cmdline", buf, sizeof buf);
    /* No zero may appear, as the cut falls inside the first argument. */
    if (n != 4096 || buf[0] != 'a' || buf[4095] != 'a' || memchr(buf, 0, 4096))
        printf("cmdline: %d bytes\n", n), failures++;
    n = read_bytes("/proc/self/environ", buf, sizeof buf);
    if (n != 4096 || memcmp(buf, "LONG=eeee", 9) || buf[4095] != 'e')
        printf("environ: %d bytes\n", n), failures++;
    return failures;
}

static void check_texts_longer_than_a_page(void) {
    /* Static storage starts as zeros and the fills leave the last byte alone, so both are strings
       of 5999 characters. */
    static char arg[6000], env[6000];
    memset(arg, 'a', sizeof arg - 1);
    memcpy(env, "LONG=", 5);
    memset(env + 5, 'e', sizeof env - 6);
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {arg, "long-texts", 0};
        char* envp[] = {env, 0};
        execve("/test/proc-pid", argv, envp);
        _exit(127);
    }
    /* Starts as a failure, so a wait that sets nothing can't pass for success. */
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("texts longer than a page end at the page", status, 0);
}

/* Descriptors from 0x8000 up have no entry of their own: the listing used to name them though
   looking them up failed. Every name listed must be there. */
static void check_fd_listing_above_the_lookup_limit(void) {
    /* Must precede the dup2 calls: descriptor 0x8000 is 32768, and a limit of 0x8010 leaves room
       for it. */
    struct rlimit_record rl = {0x8010, 0x8010};
    CHECK_INT("raise the descriptor limit", syscall(SYS_setrlimit, 7, &rl), 0);
    CHECK_INT("descriptor 0x8000", dup2(1, 0x8000), 0x8000);
    CHECK_INT("descriptor 0x7fff", dup2(1, 0x7fff), 0x7fff);
    int fd = open("/proc/self/fd", O_RDONLY);
    static char buf[4096];
    int got, listed = 0, missing = 0, low_seen = 0;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0)
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.') continue;
            listed++;
            /* 0x7fff, the highest number that still has an entry. Seeing it shows that the listing
               runs right up to the limit instead of ending early. */
            if (!strcmp(d->d_name, "32767")) low_seen = 1;
            char path[64];
            struct stat st;
            snprintf(path, sizeof path, "/proc/self/fd/%s", d->d_name);
            /* Looks up each name while the listing is still open, with lstat so that the link
               itself is tested and not its target. */
            if (lstat(path, &st)) printf("listed but missing: %s\n", d->d_name), missing++;
        }
    close(fd);
    CHECK("descriptors listed", listed >= 3 && low_seen);
    CHECK_INT("every listed descriptor looks up", missing, 0);
    close(0x8000);
    close(0x7fff);
}

/* The process takes its name from the last part of the path it was run by, so a link with a
   newline in its name is enough. The "child" argument makes it stop itself like the other
   children. */
static void check_newline_name(void) {
    symlink("/test/proc-pid", "/tmp/x\ny");
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {"/tmp/x\ny", "child", "arg two", 0};
        execve(argv[0], argv, 0);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, WUNTRACED);
    proc_read_file(path_of(pid, "status"), text, BIG);
    /* The newline must come out as a backslash and an n, 11 characters for the whole line, so that
       one name can't look like two lines of status. */
    CHECK("newline escaped in status", !strncmp(text, "Name:\tx\\ny\n", 11));
    char want[32];
    snprintf(want, sizeof want, "%d (x\ny) T", pid);
    proc_read_file(path_of(pid, "stat"), text, BIG);
    CHECK("unescaped in stat", !strncmp(text, want, strlen(want)));
    kill(pid, SIGKILL);
    waitpid(pid, 0, 0);
    unlink("/tmp/x\ny");
}

/* A user's child that execs a set-uid program: the environ the user opened before the exec,
   or opens again through the cached entry, no longer reads. */
static int environ_across_setuid_exec(void) {
    setuid(65534);
    /* Giving up root left this process undumpable, which would hide its child's environ; the child
       forked below inherits the restored state. */
    syscall(SYS_prctl, 4, 1, 0, 0, 0);
    /* Holds the child before its exec until the parent has opened environ. */
    int go[2];
    pipe(go);
    pid_t child = fork();
    if (child == 0) {
        char c;
        /* With its own copy of the write end open, the child would never see end of file if the
           parent went away. */
        close(go[1]);
        read(go[0], &c, 1);
        char* argv[] = {"/tmp/suid-proc-pid", "suid-child", 0};
        char* envp[] = {"SECRET=privileged", 0};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(go[0]);
    int failures = 0;
    /* Has to be opened before the write below lets the child go on. */
    int early = open(path_of(child, "environ"), O_RDONLY);
    if (early < 0) printf("own child's environ refused\n"), failures++;
    write(go[1], "x", 1);
    int status;
    /* The new program stops itself first thing in main, so the exec is complete when this returns. */
    waitpid(child, &status, WUNTRACED);
    if (!WIFSTOPPED(status)) printf("set-uid child did not stop\n"), failures++;
    char buf[64];
    errno = 0;
    /* The open was allowed, so the refusal must come from a check made at the read. */
    if (early >= 0 && (read(early, buf, sizeof buf) >= 0 || errno != EACCES))
        printf("environ opened before the exec reads the new one\n"), failures++;
    int again = open(path_of(child, "environ"), O_RDONLY);
    errno = 0;
    /* A refused open is accepted as well; if the open succeeds, the read must fail. */
    if (again >= 0 && (read(again, buf, sizeof buf) >= 0 || errno != EACCES))
        printf("environ opened after the exec reads\n"), failures++;
    /* The exec changed the effective user but not the real one, so the user may still signal this
       process. */
    kill(child, SIGKILL);
    waitpid(child, 0, 0);
    return failures;
}

static void check_environ_after_setuid_exec(void) {
    int in = open("/test/proc-pid", O_RDONLY);
    int out = open("/tmp/suid-proc-pid", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    int got;
    while ((got = read(in, text, BIG)) > 0) write(out, text, got);
    close(in);
    /* Closed before the program is run, as a file open for writing can't be executed. */
    close(out);
    CHECK("set-uid copy", chmod("/tmp/suid-proc-pid", 04755) == 0);
    pid_t user = fork();
    /* Only this fork gives up root; the parent needs it for the remaining checks. */
    if (user == 0) _exit(environ_across_setuid_exec());
    int status;
    waitpid(user, &status, 0);
    CHECK_INT("proc_environ_after_setuid_exec", status, 0);
    unlink("/tmp/suid-proc-pid");
}

/* The roles are sorted out before any check runs; otherwise each copy started by a check would
   begin the whole suite again. */
int main(int argc, char** argv) {
    if (argc > 1 && !strcmp(argv[1], "suid-child")) return kill(getpid(), SIGSTOP);
    if (argc > 1 && !strcmp(argv[1], "child")) return be_the_child(0);
    if (argc > 1 && !strcmp(argv[1], "traced-child")) return be_the_child(1);
    if (argc > 1 && !strcmp(argv[1], "long-texts")) return texts_longer_than_a_page();
    if (argc > 2 && !strcmp(argv[1], "mem-after-exec")) return mem_after_exec(atoi(argv[2]));
    /* This child stays stopped for two viewers, first root and then an ordinary user, and is
       killed only after both. */
    pid_t pid = start_child(0);
    check_child_texts(pid);
    pid_t user = fork();
    if (user == 0) _exit(as_a_user(pid));
    int status;
    waitpid(user, &status, 0);
    CHECK_INT("another user's restricted entries", status, 0);
    kill(pid, SIGKILL);
    kill(pid, SIGCONT);
    waitpid(pid, 0, 0);
    check_traced_mem();
    check_self_mem();
    check_listing();
    check_newline_name();
    check_environ_after_setuid_exec();
    /* The raised descriptor limit is never put back, so it also holds for the check after this
       one. */
    check_fd_listing_above_the_lookup_limit();
    check_texts_longer_than_a_page();
    return tt_done();
}
