/* The operations bench/syscall measures, repeated BENCH_N times (from the environment):
   BENCH_OP=getpid, pipe (a one-byte ping-pong with a child), fork (fork + exit + wait) or
   spawn (fork + exec + wait of a small static program). Prints "bench: repeats N" last. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n_text = getenv("BENCH_N");
    int n = n_text ? atoi(n_text) : 0;
    if (!op || n < 0) {
        printf("bench: BENCH_OP and BENCH_N are needed\n");
        return 2;
    }
    if (!strcmp(op, "getpid")) {
        for (int i = 0; i < n; i++) getpid();
    } else if (!strcmp(op, "pipe")) {
        int there[2], back[2];
        pipe(there);
        pipe(back);
        pid_t pid = fork();
        char c = 0;
        if (pid == 0) {
            close(there[1]); /* else the child's own copy keeps its input open */
            close(back[0]);
            while (read(there[0], &c, 1) == 1) write(back[1], &c, 1);
            _exit(0);
        }
        close(there[0]);
        close(back[1]);
        for (int i = 0; i < n; i++) {
            write(there[1], &c, 1);
            read(back[0], &c, 1);
        }
        close(there[1]);
        waitpid(pid, 0, 0);
    } else if (!strcmp(op, "fork") || !strcmp(op, "spawn")) {
        int spawn = !strcmp(op, "spawn");
        for (int i = 0; i < n; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                if (spawn) {
                    char* argv[] = {"/test/exec-true", 0};
                    execve(argv[0], argv, environ);
                }
                _exit(0);
            }
            waitpid(pid, 0, 0);
        }
    } else {
        printf("bench: unknown operation %s\n", op);
        return 2;
    }
    printf("bench: repeats %d\n", n);
    tcdrain(1);
    return 0;
}
