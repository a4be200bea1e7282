/* ps: one line per process, from /proc/<pid>/stat and /proc/<pid>/cmdline. */
#include <dirent.h>
#include <fcntl.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* main lists /proc and passes each entry whose name starts with 1 to 9 to show, which prints one
   line from that process's two files. Each process is read at a slightly different moment, so one
   that exits during the walk is silently left out. */
static void show(const char* pid) {
    char path[64], stat[1024], cmd[256];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    if (proc_read_file(path, stat, sizeof stat) <= 0) return; /* gone meanwhile */
    /* "pid (name) state ppid ...": the name may hold blanks and parentheses. */
    char* open_paren = strchr(stat, '(');
    /* The last parenthesis ends the name: in "7 (a) b) S 1" the name is "a) b". */
    char* close_paren = strrchr(stat, ')');
    if (!open_paren || !close_paren || close_paren[1] != ' ') return;
    *close_paren = 0;
    char state = close_paren[2];
    /* From the closing parenthesis, the state is at offset 2 and the ppid at 4. */
    long ppid = strtol(close_paren + 4, 0, 10);
    snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
    int len = proc_read_file(path, cmd, sizeof cmd);
    /* Stops before the last byte so the final NUL still ends the string: "ls\0-l\0" has length 6,
       and only index 2 becomes a blank. */
    for (int i = 0; i < len - 1; i++)
        if (cmd[i] == 0) cmd[i] = ' ';
    const char* shown = len > 0 ? cmd : open_paren + 1;
    if (len <= 0) {
        /* Kernel threads have no command line: their name in brackets. */
        printf("%5s %5ld %c [%s]\n", pid, ppid, state, open_paren + 1);
        return;
    }
    printf("%5s %5ld %c %s\n", pid, ppid, state, shown);
}

int main(void) {
    int fd = open("/proc", O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "ps: /proc: cannot open (is it mounted?)\n");
        return 1;
    }
    printf("  PID  PPID S COMMAND\n");
    static char buf[4096];
    int got;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0)
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            /* Records vary in length, so d_reclen gives the next offset. */
            off += d->d_reclen;
            if (d->d_name[0] >= '1' && d->d_name[0] <= '9') show(d->d_name);
        }
    close(fd);
    return 0;
}
