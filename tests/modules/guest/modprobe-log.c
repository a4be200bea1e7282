/* A module loader for the auto-loader tests: records how the kernel started it (arguments,
   environment, ids, open descriptors) in /tmp/modprobe.log. Asked for "char-major-242" it asks
   the kernel for that device again itself, the loop that the kernel must stop. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv, char** envp) {
    int open_fds = 0;
    for (int fd = 0; fd < 32; fd++)
        if (fcntl(fd, 1 /* F_GETFD */) >= 0) open_fds++;
    char line[512];
    int n = snprintf(line, sizeof line, "args:");
    for (int i = 0; i < argc && n < (int)sizeof line; i++)
        n += snprintf(line + n, sizeof line - n, " %s", argv[i]);
    n += snprintf(line + n, sizeof line - n, " | env:");
    for (int i = 0; envp[i] && n < (int)sizeof line; i++)
        n += snprintf(line + n, sizeof line - n, " %s", envp[i]);
    if (n < (int)sizeof line)
        n += snprintf(line + n, sizeof line - n, " | uid=%d euid=%d pgrp=%d fds=%d\n",
                      (int)getuid(), (int)geteuid(), (int)getpgrp(), open_fds);
    int log = open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0) return 1;
    write(log, line, strlen(line));
    close(log);
    if (argc == 5 && !strcmp(argv[4], "char-major-242")) {
        int fd = open("/tmp/c242", O_RDONLY);
        if (fd >= 0) close(fd);
    }
    return 0;
}
