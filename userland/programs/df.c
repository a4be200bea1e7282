/* df [path...]: blocks of 1 KB in use and free on each mounted volume (from /proc/mounts) or
   on the volumes holding the named paths. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

/* Sizes from statfs are printed one line per volume, for the paths given or for the mount points
   read from /proc/mounts. main prints the header first, then show adds the lines. A volume that
   fails sets the exit status to 1 while the remaining ones are still shown. */
static int show(const char* source, const char* path) {
    struct statfs s;
    if (statfs(path, &s) < 0) {
        fprintf(stderr, "df: %s: %s\n", path, strerror(errno));
        return 1;
    }
    unsigned long long k = s.f_bsize;
    /* Multiplying first keeps small blocks in the sum: 5 blocks of 512 bytes give 2560 / 1024 = 2,
       while 512 / 1024 first would give 0. avail comes from f_bavail and used from f_bfree, so the
       two need not add up to total. */
    unsigned long long total = s.f_blocks * k / 1024, avail = s.f_bavail * k / 1024;
    unsigned long long used = (s.f_blocks - s.f_bfree) * k / 1024;
    if (printf("%-16s %10llu %10llu %10llu %s\n", source, total, used, avail, path) < 0) {
        fprintf(stderr, "df: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

/* Each line of /proc/mounts: source, mount point, the rest. */
static int every_mount(void) {
    static char text[8192];
    int fd = open("/proc/mounts", O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "df: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    ssize_t n, len = 0;
    /* One byte is held back for the terminator. Reading repeats because one read may bring only a
       part. */
    while (len < (ssize_t)sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += n;
    close(fd);
    text[len] = 0;
    int status = 0;
    for (char* line = text; *line;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = 0;
        else next = line + strlen(line);
        char* source = line;
        char* point = strchr(source, ' ');
        if (point) {
            *point++ = 0;
            char* end = strchr(point, ' ');
            if (end) *end = 0;
            status |= show(source, point);
        }
        line = next;
    }
    return status;
}

int main(int argc, char** argv) {
    if (printf("%-16s %10s %10s %10s %s\n", "Volume", "1K-blocks", "Used", "Available", "Mounted on") < 0) {
        fprintf(stderr, "df: write error: %s\n", strerror(errno));
        return 1;
    }
    if (argc < 2) return every_mount();
    int status = 0;
    /* A named path comes without its source, so a dash fills that column. */
    for (int i = 1; i < argc; i++) status |= show("-", argv[i]);
    return status;
}
