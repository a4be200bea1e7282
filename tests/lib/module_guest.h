/* What the module programs share: running the loader tools with their messages kept, and a
   network interface's flags, index and /proc/net/dev counters. */
#ifndef MODULE_GUEST_H
#define MODULE_GUEST_H
#include <fcntl.h>
#include <packet.h>
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* The standard error of the last tool run: off the console, where it would mix with the
   kernel's lines. */
#define TOOL_LOG "/tmp/module-tool.log"
static char tool_errors[1024];

/* Runs the program with up to four arguments; its exit status, or -1 when it did not exit. */
static inline int run_tool(const char* a0, const char* a1, const char* a2, const char* a3, const char* a4) {
    char* argv[] = {(char*)a0, (char*)a1, (char*)a2, (char*)a3, (char*)a4, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(TOOL_LOG, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        execve(a0, argv, environ);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    int fd = open(TOOL_LOG, O_RDONLY);
    ssize_t n = fd < 0 ? 0 : read(fd, tool_errors, sizeof tool_errors - 1);
    tool_errors[n > 0 ? n : 0] = 0;
    if (fd >= 0) close(fd);
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result) printf("%s: status %d: %s\n", a0, result, tool_errors);
    return result;
}

static inline int insmod(const char* file, const char* name) {
    return name ? run_tool("/sbin/insmod", "-o", name, file, NULL) : run_tool("/sbin/insmod", file, NULL, NULL, NULL);
}
static inline int rmmod(const char* name) { return run_tool("/sbin/rmmod", name, NULL, NULL, NULL); }

/* The interface's flags (set: changed to flags first), or -1. */
static inline int if_flags(const char* name, int set, int flags) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct if_request r;
    memset(&r, 0, sizeof r);
    strncpy(r.name, name, sizeof r.name - 1);
    int result = -1;
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0) {
        result = r.u.flags & 0xffff;
        if (set) {
            r.u.flags = (int16_t)flags;
            result = ioctl(fd, SIOCSIFFLAGS, &r) == 0 ? flags : -1;
        }
    }
    if (fd >= 0) close(fd);
    return result;
}

/* The interface's answer to a value request (its index, its queue length), or -1. */
static inline int if_value(const char* name, unsigned long request) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct if_request r;
    memset(&r, 0, sizeof r);
    strncpy(r.name, name, sizeof r.name - 1);
    int index = fd >= 0 && ioctl(fd, request, &r) == 0 ? r.u.value : -1;
    if (fd >= 0) close(fd);
    return index;
}

#define SIOCGIFTXQLEN 0x8942
static inline int if_index(const char* name) { return if_value(name, SIOCGIFINDEX); }

/* The sixteen counters of the interface's /proc/net/dev line (receive bytes, packets, errors,
   dropped, fifo, frame, compressed, multicast, then transmit bytes, packets, errors, dropped,
   fifo, collisions, carrier, compressed); 0, or -1 when the interface has no line. */
static inline int netdev_counters(const char* name, unsigned long c[16]) {
    static char text[8192];
    if (proc_read_file("/proc/net/dev", text, sizeof text) < 0) return -1;
    char want[24];
    snprintf(want, sizeof want, "%s:", name);
    for (char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
        char* p = line;
        while (*p == ' ') p++;
        if (strncmp(p, want, strlen(want))) continue;
        p += strlen(want);
        for (int i = 0; i < 16; i++) c[i] = strtoul(p, &p, 10);
        return 0;
    }
    return -1;
}
#endif
