/* Running a tool from a test program: its words split at spaces, both output streams caught
   in a file and read back into a buffer. */
#ifndef TOOL_RUN_H
#define TOOL_RUN_H
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs `path` with the words of `line`; its output lands in text (size bytes, kept
   zero-terminated) by way of the file `out`. Returns the exit status, or -1. */
static inline int tool_run(const char* path, const char* line, const char* out, char* text, int size) {
    static char copy[256];
    char* argv[16];
    int argc = 0;
    strncpy(copy, line, sizeof copy - 1);
    argv[argc++] = (char*)path;
    for (char* w = copy; *w && argc < 15;) {
        argv[argc++] = w;
        while (*w && *w != ' ') w++;
        while (*w == ' ') *w++ = 0;
    }
    argv[argc] = NULL;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv, environ);
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    int fd = open(out, O_RDONLY);
    ssize_t n = fd < 0 ? 0 : read(fd, text, (size_t)size - 1);
    text[n > 0 ? n : 0] = 0;
    if (fd >= 0) close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif
