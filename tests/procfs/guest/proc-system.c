/* The system files of /proc, each text against its format with values this program
   controls: the last pid after a fork, the memory totals of sysinfo, the boot command line, a
   set of mounts (one with a blank in its path, one whose line is longer than a page), and the
   sequential-file rules (small reads, seeks, no positioned reads). */
#include <errno.h>
#include <fcntl.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Large enough for a whole /proc file. The checks keep one reading in text and compare it with a
   second one in again, read in other pieces or through another name. */
#define BIG 65536
static char text[BIG], again[BIG];

/* The boot_test's command line (tests/boot-procfs.cmake). */
#define CMDLINE "console=ttyS0 root=/dev/ram0 profile=2 proc-system"

/* The raw sysinfo call writes straight into this record, so the order and width of the fields must
   match the kernel's 32-bit layout. With 4-byte ints it comes to 64 bytes, the reserved tail
   included. */
struct sysinfo_record {
    int uptime;
    unsigned loads[3], totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned totalhigh, freehigh, mem_unit;
    char reserved[8];
};


/* The child exits at once and is waited for, so the pid returned belongs to no live process. It is
   still the newest one given out as long as nothing else forks. */
static pid_t reaped_child(void) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, 0, 0);
    return pid;
}

static void check_loadavg(void) {
    /* The fork has to come before the read, since the last field of the line is compared with this
       pid. */
    pid_t last = reaped_child();
    int len = proc_read_file("/proc/loadavg", text, BIG);
    CHECK("loadavg read", len > 0);
    /* "%d.%02d %d.%02d %d.%02d %d/%d %d\n" */
    char* p = text;
    int ok = 1;
    for (int i = 0; i < 3; i++) {
        char* end;
        strtol(p, &end, 10);
        /* With "0.05 0.01 ..." strtol stops at the dot, end[1] and end[2] are the decimals and
           end[3] is the blank, so the next number begins at end + 4. The test end > p rejects a
           missing whole part. */
        ok &= end > p && end[0] == '.' && end[1] >= '0' && end[2] >= '0' && end[3] == ' ';
        p = end + 4;
    }
    char* end;
    long running = strtol(p, &end, 10);
    ok &= *end == '/';
    long threads = strtol(end + 1, &end, 10);
    ok &= *end == ' ';
    long pid = strtol(end + 1, &end, 10);
    /* The zero after the newline shows that the line is the whole file. */
    ok &= *end == '\n' && end[1] == 0;
    CHECK("loadavg format", ok);
    CHECK("this task runs", running >= 1);
    CHECK("threads counted", threads >= 2);
    CHECK_INT("last pid given out", pid, last);
}

static void check_uptime(void) {
    proc_read_file("/proc/uptime", text, BIG);
    char* end;
    strtoul(text, &end, 10);
    /* For "12.34 56.78\n" the first strtoul stops at the dot, the blank stands three further on,
       and the second number starts at end + 4. */
    int ok = end[0] == '.' && end[3] == ' ';
    strtoul(end + 4, &end, 10);
    ok &= end[0] == '.' && end[3] == '\n';
    CHECK("uptime format", ok);
}

static void check_meminfo(void) {
    struct sysinfo_record si;
    CHECK_INT("sysinfo", syscall(SYS_sysinfo, &si), 0);
    int len = proc_read_file("/proc/meminfo", text, BIG);
    CHECK("meminfo read", len > 0);
    CHECK("meminfo header",
          !strncmp(text, "        total:    used:    free:  shared: buffers:  cached:\nMem:  ", 66));
    /* The heading line is 60 characters with its newline and "Mem:  " adds 6, so the total starts
       at offset 66. */
    unsigned long long total_bytes = strtoull(text + 66, 0, 10);
    /* A mem_unit of 0 is taken as bytes. The 64-bit type makes the products below 64-bit too, so a
       large total does not wrap. */
    unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
    CHECK("Mem total in bytes", total_bytes == si.totalram * unit);
    CHECK_INT("MemTotal in kB", proc_field(text, "MemTotal:"), (long)(si.totalram * unit / 1024));
    static const char* const labels[] = {"MemTotal:     ", "MemFree:      ", "MemShared:    ",
        "Buffers:      ", "Cached:       ", "SwapCached:   ", "Active:       ",
        "Inactive:     ", "HighTotal:    ", "HighFree:     ", "LowTotal:     ",
        "LowFree:      ", "SwapTotal:    ", "SwapFree:     "};
    /* The search skips the byte table at the top and lands on the first of the kB lines. */
    const char* p = strstr(text, "MemTotal:");
    int ok = p != 0;
    for (unsigned i = 0; ok && i < sizeof labels / sizeof labels[0]; i++) {
        /* Each line is 26 characters: a 14-character label, a number padded to 8, a blank at
           offset 22, then "kB" and the newline. The first mismatch ends the loop, so p never moves
           beyond a line that was wrong. */
        ok = !strncmp(p, labels[i], 14) && p[14 + 8] == ' ' && !strncmp(p + 23, "kB\n", 3);
        p += 26;
    }
    /* After fourteen lines p must stand on the terminator, so an extra line fails as well. When
       "MemTotal:" was not found, ok is 0 and p is not dereferenced. */
    CHECK("kB lines in order, padded", ok && *p == 0);
    CHECK_INT("no high memory", proc_field(text, "HighTotal:"), 0);
    CHECK_INT("no swap", proc_field(text, "SwapTotal:"), 0);
}

static void check_simple_texts(void) {
    proc_read_file("/proc/version", text, BIG);
    CHECK("version banner", !strncmp(text, "Tavek version 2.4.20-ruze (", 27));
    CHECK("version ends its line", text[strlen(text) - 1] == '\n');
    proc_read_file("/proc/cmdline", text, BIG);
    CHECK_STR("cmdline", text, CMDLINE "\n");
    proc_read_chunked("/proc/cmdline", again, BIG, 1);
    CHECK_STR("cmdline a byte at a time", again, CMDLINE "\n");
    proc_read_file("/proc/filesystems", text, BIG);
    CHECK("proc listed", strstr(text, "nodev\tproc\n") != 0);
    /* The pattern is a tab followed by ext2, so a longer name that merely ends in ext2 does not
       match. */
    CHECK("ext2 listed", strstr(text, "\text2\n") != 0);
    proc_read_file("/proc/devices", text, BIG);
    CHECK("devices", !strncmp(text, "Character devices:\n", 19) && strstr(text, "  1 mem\n"));
    proc_read_file("/proc/stat", text, BIG);
    CHECK("stat cpu line", !strncmp(text, "cpu  ", 5) && strstr(text, "\ncpu0 "));
    CHECK("stat lines", strstr(text, "\npage ") && strstr(text, "\nswap ") && strstr(text, "\nintr ") &&
                            strstr(text, "\ndisk_io: ") && strstr(text, "\nctxt ") &&
                            strstr(text, "\nbtime ") && strstr(text, "\nprocesses "));
    /* The two readings enclose a single fork, so the counter must grow by exactly one; another
       process forking in between would upset this. */
    long forks = proc_field(text, "processes ");
    reaped_child();
    proc_read_file("/proc/stat", text, BIG);
    CHECK_INT("a fork counts", proc_field(text, "processes "), forks + 1);
    /* intr: the total, then one count for each of the 256 interrupt numbers. */
    char* intr = strstr(text, "\nintr ") + 6;
    int numbers = 0;
    for (char* p = intr; *p != '\n'; p++)
        if (*p == ' ') numbers++;
    CHECK_INT("intr counts", numbers, 256);
    proc_read_chunked("/proc/stat", again, BIG, 100);
    /* The counters move between two readings, so only the first line and a late one are looked
       for, not equality with text. */
    CHECK("stat read in pieces", !strncmp(again, "cpu  ", 5) && strstr(again, "\nprocesses "));
    /* readlink adds no terminator; the zeroed array supplies it after the 11 characters. */
    char link[64] = {0};
    CHECK_INT("mounts link", readlink("/proc/mounts", link, sizeof link), 11);
    CHECK_STR("mounts target", link, "self/mounts");
    proc_read_file("/proc/slabinfo", text, BIG);
    CHECK("slabinfo header", !strncmp(text, "slabinfo - version: 1.1\nkmem_cache ", 35));
    int fd = open("/proc/slabinfo", O_WRONLY);
    errno = 0;
    /* EINVAL also shows that the open worked, because a write to descriptor -1 would give EBADF. */
    CHECK_INT("slabinfo write", write(fd, "x 1 1\n", 6), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    close(fd);
}

/* The sequential-file rules, on /proc/cpuinfo. */
static void check_seq_rules(void) {
    int len = proc_read_file("/proc/cpuinfo", text, BIG);
    CHECK("cpuinfo", len > 0 && !strncmp(text, "cpu\t\t: ", 7) && strstr(text, "machine\t\t: Amiga\n"));
    /* Reads this small end in the middle of lines, so the rest of a line must be kept for the next
       call without loss or repetition. */
    static const int chunks[] = {1, 2, 7};
    for (unsigned i = 0; i < 3; i++) {
        int got = proc_read_chunked("/proc/cpuinfo", again, BIG, chunks[i]);
        CHECK("cpuinfo in small reads", got == len && !memcmp(text, again, len));
    }
    int fd = open("/proc/cpuinfo", O_RDONLY);
    CHECK_INT("seek to 0 at 0", lseek(fd, 0, SEEK_SET), 0);
    errno = 0;
    CHECK_INT("seek from the end", lseek(fd, 0, SEEK_END), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    char b[64];
    /* A read of 64 bytes followed by a step of 13 makes the next seek go 51 bytes backwards, so
       the text has to be found again from an earlier point. Near the end want shrinks: with len
       200 and off 195 it is 5. */
    for (int off = 0; off <= len; off += 13) {
        CHECK_INT("seek", lseek(fd, off, SEEK_SET), off);
        int want = len - off < 64 ? len - off : 64;
        int got = read(fd, b, 64);
        if (got != want || memcmp(b, text + off, want)) {
            CHECK("read after a seek", 0);
            break;
        }
    }
    CHECK_INT("seek past the end", lseek(fd, len + 1000, SEEK_SET), len + 1000);
    CHECK_INT("then nothing to read", read(fd, b, 64), 0);
    /* The relative seek reaches 0 only if the position past the end was really kept. */
    CHECK_INT("seek back", lseek(fd, -(len + 1000), SEEK_CUR), 0);
    CHECK_INT("reads again", read(fd, b, 7), 7);
    errno = 0;
    /* The arguments after the length are all zero, so the offset is 0 however a 64-bit value is
       spread over the registers. */
    CHECK_INT("pread", syscall(SYS_pread, fd, b, 7, 0, 0, 0), -1);
    CHECK_INT("EPIPE", errno, EPIPE);
    close(fd);
}

static void check_mounts(void) {
    mkdir("/tmp/a dir", 0755);
    CHECK_INT("mount with a blank", mount("my dev", "/tmp/a dir", "ramfs", 0, 0), 0);
    mkdir("/tmp/long", 0755);
    /* Each blank is written as four characters: the line outgrows the first buffer. */
    static char name[2001];
    /* The 2001st byte is still zero from static storage and ends the name. Escaped, the 2000
       blanks become 8000 characters, which is where the length test below comes from. */
    memset(name, ' ', 2000);
    CHECK_INT("mount with a long name", mount(name, "/tmp/long", "ramfs", MS_RDONLY | MS_NOSUID, 0), 0);
    int len = proc_read_file("/proc/mounts", text, BIG);
    CHECK("root line", strstr(text, " / ext2 ro 0 0\n") != 0);
    CHECK("proc line", strstr(text, "\nproc /proc proc rw 0 0\n") != 0);
    CHECK("escaped line", strstr(text, "\nmy\\040dev /tmp/a\\040dir ramfs rw 0 0\n") != 0);
    /* Two escapes in a row occur only in the long name, since "my dev" and "a dir" have a single
       blank each. */
    char* long_line = strstr(text, "\\040\\040");
    CHECK("long line", long_line && strstr(long_line, " /tmp/long ramfs ro,nosuid 0 0\n") &&
                           strlen(text) > 8000);
    CHECK_INT("/proc/self/mounts is the same", proc_read_file("/proc/self/mounts", again, BIG), len);
    CHECK("same text", !strcmp(text, again));
    /* At one byte a call, the long line must survive thousands of reads unchanged. */
    int got = proc_read_chunked("/proc/mounts", again, BIG, 1);
    CHECK("byte by byte", got == len && !strcmp(text, again));
    got = proc_read_chunked("/proc/mounts", again, BIG, 4096);
    CHECK("by pages", got == len && !strcmp(text, again));
    /* The directories can be removed only once nothing is mounted on them. */
    umount2("/tmp/long", 0);
    umount2("/tmp/a dir", 0);
    rmdir("/tmp/long");
    rmdir("/tmp/a dir");
    proc_read_file("/proc/mounts", text, BIG);
    CHECK("unmounted lines go", !strstr(text, "/tmp/long") && !strstr(text, "a\\040dir"));
}

static void check_kmsg_and_profile(void) {
    int fd = open("/proc/kmsg", O_RDONLY);
    CHECK("kmsg opens for root", fd >= 0);
    char b[64];
    int got = read(fd, b, sizeof b);
    /* A message in the log starts with its level in angle brackets, such as "<6>". */
    CHECK("the boot's messages wait there", got > 0 && b[0] == '<');
    close(fd);
    struct stat st;
    CHECK_INT("profile", stat("/proc/profile", &st), 0);
    /* The file is a 4-byte step followed by 4-byte counters, so there must be something after the
       step. */
    CHECK("profile size", st.st_size > 4 && st.st_size % 4 == 0);
    fd = open("/proc/profile", O_RDWR);
    unsigned step = 0;
    CHECK_INT("profile step", read(fd, &step, 4), 4);
    /* The shift comes from profile=2 on the boot command line; another value there changes the
       step expected here. */
    CHECK_INT("step is 1 << 2", step, 4);
    CHECK_INT("a write clears", write(fd, "anything", 8), 8);
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        /* Giving up root cannot be undone, so a child does it and the parent stays root. Each
           errno is tested right after its own open, and a status of 0 means both were refused. */
        setuid(65534);
        int denied = open("/proc/kmsg", O_RDONLY) < 0 && errno == EACCES;
        denied &= open("/proc/profile", O_WRONLY) < 0 && errno == EACCES;
        _exit(denied ? 0 : 1);
    }
    int status;
    waitpid(child, &status, 0);
    CHECK_INT("a user may neither read the log nor clear the profile", status, 0);
}

int main(void) {
    check_loadavg();
    check_uptime();
    check_meminfo();
    check_simple_texts();
    check_seq_rules();
    check_mounts();
    check_kmsg_and_profile();
    return tt_done();
}
