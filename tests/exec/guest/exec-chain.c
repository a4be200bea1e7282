/* Executes argv[1] with the arguments after it, from user space, after two execs that must
   fail and leave it running: a bad argument pointer and a missing file. Exit status 9x names
   the step that went wrong. */
#include <errno.h>
#include <unistd.h>

int main(int argc, char** argv, char** envp) {
    if (argc < 2) return 90;
    char* bad[] = {(char*)1, 0};
    if (execve(argv[1], bad, envp) != -1 || errno != EFAULT) return 91;
    if (execve("/exec-nothing-here", argv, envp) != -1 || errno != ENOENT) return 92;
    execve(argv[1], argv + 1, envp);
    return 93;
}
