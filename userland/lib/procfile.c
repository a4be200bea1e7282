/* Reading whole /proc files. */
#include <fcntl.h>
#include <procfile.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int proc_read_chunked(const char* path, char* buf, int size, int chunk) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    int len = 0;
    while (len < size - 1) {
        int want = size - 1 - len;
        if (want > chunk) want = chunk;
        int got = read(fd, buf + len, want);
        if (got < 0) {
            close(fd);
            return -1;
        }
        if (got == 0) break;
        len += got;
    }
    buf[len] = 0;
    close(fd);
    return len;
}

int proc_read_file(const char* path, char* buf, int size) {
    return proc_read_chunked(path, buf, size, size);
}

long proc_field(const char* text, const char* label) {
    size_t n = strlen(label);
    for (const char* line = text; line && *line; line = strchr(line, '\n'), line = line ? line + 1 : 0)
        if (!strncmp(line, label, n)) return strtol(line + n, 0, 10);
    return -1;
}
