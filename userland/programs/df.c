/* df [path...]: blocks of 1 KB in use and free on each mounted volume (from /proc/mounts) or
   on the volumes holding the named paths. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

static int show(const char* source, const char* path) {
    struct statfs s;
    if (statfs(path, &s) < 0) {
        fprintf(stderr, "df: %s: %s\n", path, strerror(errno));
        return 1;
    }
    unsigned long long k = s.f_bsize;
    unsigned long long total = s.f_blocks * k / 1024, avail = s.f_bavail * k / 1024;
    unsigned long long used = (s.f_blocks - s.f_bfree) * k / 1024;
    if (printf("%-16s %10llu %10llu %10llu %s\n", source, total, used, avail, path) < 0) {
        fprintf(stderr, "df: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

/* One line of /proc/mounts: source, mount point, the rest. */
static int one_mount(char* line) {
    char* point = strchr(line, ' ');
    if (!point) return 0;
    *point++ = 0;
    char* end = strchr(point, ' ');
    if (end) *end = 0;
    return show(line, point);
}

/* Every line, read to the end of the table however long it is. */
static int every_mount(void) {
    static char text[8192];
    int fd = open("/proc/mounts", O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "df: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    int status = 0;
    size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, text + len, sizeof text - 1 - len);
        if (n < 0) {
            fprintf(stderr, "df: /proc/mounts: %s\n", strerror(errno));
            status = 1;
            break;
        }
        len += (size_t)n;
        text[len] = 0;
        char* line = text;
        for (char* next; (next = strchr(line, '\n')) != 0; line = next + 1) {
            *next = 0;
            status |= one_mount(line);
        }
        len -= (size_t)(line - text);
        memmove(text, line, len);
        text[len] = 0;
        if (!n) {
            if (len) status |= one_mount(text);
            break;
        }
        if (len == sizeof text - 1) {
            fprintf(stderr, "df: /proc/mounts: a line longer than %zu bytes\n", sizeof text - 1);
            status = 1;
            break;
        }
    }
    close(fd);
    return status;
}

int main(int argc, char** argv) {
    if (printf("%-16s %10s %10s %10s %s\n", "Volume", "1K-blocks", "Used", "Available", "Mounted on") < 0) {
        fprintf(stderr, "df: write error: %s\n", strerror(errno));
        return 1;
    }
    if (argc < 2) return every_mount();
    int status = 0;
    for (int i = 1; i < argc; i++) status |= show("-", argv[i]);
    return status;
}
