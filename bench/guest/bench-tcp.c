/* The transfers bench/tcp-lo measures over 127.0.0.1 between two guest processes, sized by
   BENCH_N from the environment: BENCH_OP=bulk1460 or bulk64k (BENCH_N MB written in writes of
   that size to a child that reads and discards them), sendfile (BENCH_N MB sent with sendfile
   from the largest file in /bin, an ext2 file of the root image) or pingpong (BENCH_N 1-byte
   round trips with no delay). Prints "bench: repeats N" last. */
#include "inet_guest.h"
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static char chunk[65536];

/* A connected pair over 127.0.0.1: 0, or -1. */
static int pair(int* client, int* server) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = inet_sa(INADDR_LOOPBACK, 0);
    socklen_t length = sizeof a;
    if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) < 0 || listen(l, 1) < 0 ||
        getsockname(l, (struct sockaddr*)&a, &length) < 0)
        return -1;
    *client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*client, (struct sockaddr*)&a, sizeof a) < 0) return -1;
    *server = accept(l, NULL, NULL);
    close(l);
    return *server < 0 ? -1 : 0;
}

static int largest_in_bin(void) {
    DIR* d = opendir("/bin");
    struct dirent* e;
    char path[300], best[300] = "";
    long size = 0;
    while (d && (e = readdir(d))) {
        struct stat st;
        snprintf(path, sizeof path, "/bin/%s", e->d_name);
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size) {
            size = st.st_size;
            strcpy(best, path);
        }
    }
    if (d) closedir(d);
    return best[0] ? open(best, O_RDONLY) : -1;
}

static int run(const char* op, long n) {
    int c, s;
    if (pair(&c, &s) < 0) return 1;
    int ping = !strcmp(op, "pingpong");
    int one = 1;
    if (ping) {
        setsockopt(c, SOL_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(s, SOL_TCP, TCP_NODELAY, &one, sizeof one);
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(c);
        if (ping) {
            for (long i = 0; i < n; ++i)
                if (read(s, chunk, 1) != 1 || write(s, chunk, 1) != 1) _exit(1);
        } else {
            while (read(s, chunk, sizeof chunk) > 0) {}
        }
        _exit(0);
    }
    close(s);
    long bytes = n << 20;
    if (ping) {
        for (long i = 0; i < n; ++i)
            if (write(c, chunk, 1) != 1 || read(c, chunk, 1) != 1) return 1;
    } else if (!strcmp(op, "sendfile")) {
        int f = largest_in_bin();
        struct stat st;
        if (f < 0 || fstat(f, &st) < 0) return 1;
        for (long sent = 0; sent < bytes;) {
            off_t at = 0;
            long want = bytes - sent < st.st_size ? bytes - sent : st.st_size;
            long w = sendfile(c, f, &at, (size_t)want);
            if (w <= 0) return 1;
            sent += w;
        }
        close(f);
    } else {
        long piece = !strcmp(op, "bulk64k") ? 65536 : 1460;
        for (long sent = 0; sent < bytes;) {
            long want = bytes - sent < piece ? bytes - sent : piece;
            long w = write(c, chunk, (size_t)want);
            if (w <= 0) return 1;
            sent += w;
        }
    }
    close(c);
    int status = 1;
    waitpid(pid, &status, 0);
    return status != 0;
}

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n_text = getenv("BENCH_N");
    long n = n_text ? atol(n_text) : -1;
    if (!op || n < 0 || (strcmp(op, "bulk1460") && strcmp(op, "bulk64k") && strcmp(op, "sendfile") && strcmp(op, "pingpong"))) {
        printf("bench: BENCH_OP (bulk1460, bulk64k, sendfile or pingpong) and BENCH_N are needed\n");
        return 2;
    }
    if (inet_lo_setup() < 0 || run(op, n)) {
        printf("bench: %s failed\n", op);
        return 1;
    }
    printf("bench: repeats %ld\n", n);
    tcdrain(1);
    return 0;
}
