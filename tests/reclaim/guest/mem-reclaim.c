/* Reclaim and the out-of-memory killer, on a small machine without swap: file pages read
   into the page cache give way to anonymous memory, and a program that allocates without
   bound is the one killed, by SIGKILL; its parent and init live on. */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define PAGE 4096

static unsigned long free_bytes(void) {
    struct sysinfo s;
    if (sysinfo(&s) != 0) return 0;
    return s.freeram * (s.mem_unit ? s.mem_unit : 1);
}

/* Every program of the image, read whole: their pages fill the page cache. */
static unsigned long read_dir(const char* dir) {
    static char buffer[16 * 1024];
    static char path[256];
    unsigned long total = 0;
    DIR* d = opendir(dir);
    if (!d) return 0;
    struct dirent* e;
    while ((e = readdir(d)) != 0) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        int fd = open(path, O_RDONLY);
        if (fd < 0) continue;
        long n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) total += (unsigned long)n;
        close(fd);
    }
    closedir(d);
    return total;
}

static unsigned long read_all_files(void) {
    return read_dir("/bin") + read_dir("/sbin") + read_dir("/test");
}

/* Touches len bytes in pages with a pattern of their own and reads them all back. */
static int touch_and_check(unsigned long len) {
    unsigned char* p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 2;
    for (unsigned long i = 0; i < len; i += PAGE) memset(p + i, (int)(i / PAGE * 7 + 1), PAGE);
    for (unsigned long i = 0; i < len; i += PAGE)
        for (unsigned long k = 0; k < PAGE; k += 512)
            if (p[i + k] != (unsigned char)(i / PAGE * 7 + 1)) return 3;
    return 0;
}

static int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    return status;
}

static void cache_gives_way(void) {
    unsigned long before = free_bytes();
    unsigned long read = read_all_files();
    unsigned long after = free_bytes();
    CHECK("the files were read", read > 1024 * 1024);
    CHECK("reading filled the page cache", before > after && before - after > read / 2);
    /* More than is free: only reclaim of the cached pages can make the room. */
    unsigned long want = (after + (before - after) / 2) & ~(unsigned long)(PAGE - 1);
    printf("mem-reclaim: %lu KB free, %lu KB cached, touching %lu KB\n", after >> 10,
           (before - after) >> 10, want >> 10);
    pid_t pid = fork();
    if (pid == 0) _exit(touch_and_check(want));
    int status = wait_status(pid);
    CHECK("the toucher was not killed", WIFEXITED(status));
    CHECK_INT("its pages read back right", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    printf("mem-reclaim: the page cache gave way\n");
}

/* Allocates without bound, in small steps that the commit check always lets through. */
static void hog(void) {
    /* Unprivileged: a task with the raw-I/O capability would get SIGTERM instead. */
    if (setuid(1000) != 0) _exit(4);
    for (;;) {
        char* p = mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) continue;
        for (int i = 0; i < 4; i++) p[i * PAGE] = 1;
    }
}

static void hog_is_killed(void) {
    pid_t pid = fork();
    if (pid == 0) hog();
    int status = wait_status(pid);
    CHECK("the hog was killed", WIFSIGNALED(status));
    CHECK_INT("by SIGKILL", WIFSIGNALED(status) ? WTERMSIG(status) : 0, SIGKILL);
    /* Its memory came back: the same amount can be touched again. */
    pid = fork();
    if (pid == 0) _exit(touch_and_check(1024 * 1024));
    status = wait_status(pid);
    CHECK_INT("memory is back after the kill", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

int main(int argc, char** argv) {
    /* "hog": only the unbounded allocator, for a session at the shell. */
    if (argc > 1 && !strcmp(argv[1], "hog")) hog();
    cache_gives_way();
    hog_is_killed();
    return tt_done();
}
