/* Memory: anonymous and file mappings, munmap and mprotect, the break, and copy-on-write
   after fork. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Checks the memory calls by their results and by what a real access does afterwards. Accesses
   that may fault go through faults, which tries them in a forked child, so the parent survives and
   its private pages stay unchanged. The four groups run one after another and unmap what they
   mapped; the break group puts the break back where it began. Only the copy-on-write group needs
   two processes in step, which it arranges with a pair of pipes. */
#define PAGE 4096

/* 1 when touching the address kills a child with SIGSEGV, 0 when the access works. */
static int faults(volatile char* p, int write) {
    /* The child inherits the mappings and their protection, so its access meets the same outcome
       as one made here. An end other than SIGSEGV or exit code 0 gives -1, which matches neither
       expected answer. */
    pid_t pid = fork();
    if (pid == 0) {
        if (write)
            *p = 1;
        else
            (void)*p;
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) return 1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

/* The caller must put MAP_PRIVATE or MAP_SHARED in flags; passing 0 is how the refusal of neither
   is provoked. */
static char* anon(size_t len, int prot, int flags) {
    return mmap(0, len, prot, flags | MAP_ANONYMOUS, -1, 0);
}

static void anonymous_mappings(void) {
    char* p = anon(3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    CHECK("mmap", p != MAP_FAILED);
    CHECK_INT("page aligned", (unsigned long)p % PAGE, 0);
    int zero = 1;
    /* A single non-zero byte clears the flag for good, so one check covers all 12288 bytes. */
    for (int i = 0; i < 3 * PAGE; i++) zero &= p[i] == 0;
    CHECK("fresh anonymous memory reads as zero", zero);
    memset(p, 'a', 3 * PAGE);
    CHECK_INT("write and read back", p[2 * PAGE + 17], 'a');

    /* This splits one mapping in two; the next checks look at both halves and the hole between
       them. */
    CHECK_INT("munmap the middle page", munmap(p + PAGE, PAGE), 0);
    CHECK_INT("the head stays", faults(p, 0), 0);
    CHECK_INT("the hole faults", faults(p + PAGE, 0), 1);
    CHECK_INT("the tail stays", faults(p + 2 * PAGE, 0), 0);
    CHECK_INT("tail keeps its data", p[2 * PAGE], 'a');
    CHECK_INT("munmap of a gap is fine", munmap(p + PAGE, PAGE), 0);
    errno = 0;
    CHECK_INT("munmap of length 0", munmap(p, 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("munmap unaligned", munmap(p + 1, PAGE), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    /* The range spans the hole as well as the two remaining pages, and the hole must not make the
       call fail. */
    CHECK_INT("munmap the rest", munmap(p, 3 * PAGE), 0);
    CHECK_INT("gone after munmap", faults(p, 0), 1);

    errno = 0;
    CHECK("MAP_FIXED unaligned", mmap(p + 1, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK("neither shared nor private", anon(PAGE, PROT_READ, 0) == MAP_FAILED);
    CHECK_INT("EINVAL", errno, EINVAL);
    /* MAP_FIXED would replace whatever lies at the address; p was unmapped above, so nothing in
       use is lost. */
    char* fixed = mmap(p, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK("MAP_FIXED takes the address", fixed == p);
    munmap(fixed, PAGE);
    errno = 0;
    CHECK("MAP_FIXED past the user range", mmap((void*)0x80000000, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED);
    CHECK_INT("ENOMEM", errno, ENOMEM);

    char* r = anon(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    r[0] = 'r';
    CHECK_INT("mprotect read only", mprotect(r, PAGE, PROT_READ), 0);
    CHECK_INT("reading a read-only page", faults(r, 0), 0);
    CHECK_INT("writing a read-only page faults", faults(r, 1), 1);
    CHECK_INT("mprotect none", mprotect(r, PAGE, PROT_NONE), 0);
    CHECK_INT("reading a PROT_NONE page faults", faults(r, 0), 1);
    /* Access has to come back before r[0] is read here, outside a child. The value shows that
       PROT_NONE hid the page without dropping it. */
    mprotect(r, PAGE, PROT_READ | PROT_WRITE);
    CHECK_INT("data kept across mprotect", r[0], 'r');
    munmap(r, PAGE);
}

static void the_break(void) {
    /* The raw system call returns the break in force afterwards. A refused request therefore shows
       as an unchanged break, which is why the refusals below compare with start. */
    char* start = (char*)syscall(SYS_brk, 0);
    CHECK("brk(0) gives the break", start != 0 && start != (char*)-1);
    char* grown = (char*)syscall(SYS_brk, start + 3 * PAGE);
    CHECK("brk grows", grown == start + 3 * PAGE);
    memset(start, 'b', 3 * PAGE);
    CHECK_INT("heap write and read back", start[3 * PAGE - 1], 'b');
    /* Rounds the new break up to a page boundary, because the rest of its last page is still
       accessible. A start of 0x5010 gives a break of 0x8010 and a page_end of 0x9000; an aligned
       start of 0x5000 gives 0x8000. */
    char* page_end = (char*)(((unsigned long)start + 3 * PAGE + PAGE - 1) & ~(unsigned long)(PAGE - 1));
    CHECK_INT("the page past the break faults", faults(page_end, 0), 1);
    CHECK("brk shrinks", (char*)syscall(SYS_brk, start) == start);
    page_end = (char*)(((unsigned long)start + PAGE - 1) & ~(unsigned long)(PAGE - 1));
    /* One page further on is sure to have been heap before the shrink: with a start of 0x5010,
       page_end is 0x6000 and the probe touches 0x7000. */
    CHECK_INT("a released heap page faults", faults(page_end + PAGE, 0), 1);
    CHECK("brk below the program is refused", (char*)syscall(SYS_brk, (char*)0x1000) == start);
    CHECK("brk into a mapped area is refused", (char*)syscall(SYS_brk, (char*)0x7ffff000) == start);
}

static int shared_global = 5;

/* The pipes fix the order: the child writes its copies and sends a byte, the parent checks its own
   values, changes them and answers, and the child then looks at its copies again. Both directions
   of isolation are seen this way, while the MAP_SHARED page must carry the child's text across. */
static void copy_on_write(void) {
    char* p = anon(2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    char* s = anon(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED);
    CHECK("shared anonymous mmap", s != MAP_FAILED);
    strcpy(p, "before");
    strcpy(s, "shared");
    shared_global = 5;
    int to_child[2], to_parent[2];
    pipe(to_child);
    pipe(to_parent);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        int ok = strcmp(p, "before") == 0 && shared_global == 5;
        strcpy(p, "child");
        shared_global = 7;
        strcpy(s, "from child");
        ok &= strcmp(p, "child") == 0 && shared_global == 7;
        write(to_parent[1], "w", 1);
        read(to_child[0], &c, 1); /* the parent has written its copy */
        /* The same test as before the exchange, now that the parent has written the same
           addresses. */
        ok &= strcmp(p, "child") == 0 && shared_global == 7;
        _exit(ok ? 0 : 1);
    }
    char c;
    read(to_parent[0], &c, 1);
    CHECK_STR("the child's write stays in the child", p, "before");
    CHECK_INT("also for the data segment", shared_global, 5);
    CHECK_STR("a shared mapping shows the child's write", s, "from child");
    strcpy(p, "parent");
    shared_global = 9;
    CHECK_STR("the parent writes its own copy", p, "parent");
    write(to_child[1], "g", 1);
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("the child saw its own copies", status, 0);
    CHECK_INT("the parent's copy survives the child", shared_global, 9);
    munmap(p, 2 * PAGE);
    munmap(s, PAGE);
    close(to_child[0]);
    close(to_child[1]);
    close(to_parent[0]);
    close(to_parent[1]);
}

static void file_mappings(void) {
    static const char motd[] = "Welcome to Tavek.\n";
    int fd = open("/etc/motd", O_RDONLY, 0);
    CHECK("open /etc/motd", fd >= 0);
    char* m = mmap(0, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
    CHECK("map the file", m != MAP_FAILED);
    /* The steps below read through m, so they cannot go on without a mapping. */
    if (m == MAP_FAILED) return;
    CHECK("the mapping holds the file", memcmp(m, motd, sizeof motd - 1) == 0);
    /* The text is 18 bytes long, so m[18] is the first byte after it and m[4095] the last of the
       page; the OR is 0 only if both are. */
    CHECK_INT("the page is zero past the end of the file", m[sizeof motd - 1] | m[PAGE - 1], 0);
    munmap(m, PAGE);

    /* Write access is allowed here because the writes go to a private copy and never to the file,
       so a read-only descriptor is enough. */
    m = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    CHECK("a writable private mapping of a read-only descriptor", m != MAP_FAILED);
    m[0] = 'X';
    CHECK_INT("the private copy changes", m[0], 'X');
    char buf[sizeof motd] = {0};
    lseek(fd, 0, SEEK_SET);
    read(fd, buf, sizeof motd - 1);
    CHECK_STR("the file does not", buf, motd);
    munmap(m, PAGE);

    errno = 0;
    CHECK("a writable shared mapping of a read-only descriptor",
          mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
    CHECK_INT("EACCES", errno, EACCES);
    m = mmap(0, PAGE, PROT_READ, MAP_SHARED, fd, 0);
    CHECK("a read-only shared mapping", m != MAP_FAILED);
    errno = 0;
    /* The limit set by the descriptor's open mode stays with a shared mapping; otherwise mprotect
       would be a way round the refusal above. */
    CHECK_INT("mprotect cannot add write to it", mprotect(m, PAGE, PROT_READ | PROT_WRITE), -1);
    CHECK_INT("EACCES", errno, EACCES);
    munmap(m, PAGE);

    errno = 0;
    CHECK("an unaligned offset", mmap(0, PAGE, PROT_READ, MAP_PRIVATE, fd, 1) == MAP_FAILED);
    CHECK_INT("EINVAL", errno, EINVAL);
    close(fd);
    errno = 0;
    /* This must come before the pipe call, which takes the lowest free numbers and could make fd
       valid again. */
    CHECK("a closed descriptor", mmap(0, PAGE, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED);
    CHECK_INT("EBADF", errno, EBADF);
    int p[2];
    pipe(p);
    errno = 0;
    CHECK("a pipe cannot be mapped", mmap(0, PAGE, PROT_READ, MAP_PRIVATE, p[0], 0) == MAP_FAILED);
    CHECK_INT("ENODEV", errno, ENODEV);
    close(p[0]);
    close(p[1]);
}

int main(void) {
    anonymous_mappings();
    the_break();
    copy_on_write();
    file_mappings();
    return tt_done();
}
