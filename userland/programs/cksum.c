/* cksum [files...]: the POSIX CRC-32 and the byte count of each, as the host's cksum prints
   them, so data can be compared on both sides without copying it back. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static unsigned table[256];

static void make_table(void) {
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i << 24;
        for (int k = 0; k < 8; k++) c = c & 0x80000000u ? c << 1 ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
}

static int sum(int fd, const char* name) {
    static unsigned char buf[8192];
    unsigned crc = 0;
    unsigned long long length = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "cksum: %s: %s\n", name ? name : "-", strerror(errno));
            return 1;
        }
        for (ssize_t i = 0; i < n; i++) crc = crc << 8 ^ table[(crc >> 24 ^ buf[i]) & 0xff];
        length += (unsigned long long)n;
    }
    /* The length follows the data, low byte first, in as few bytes as it needs. */
    for (unsigned long long l = length; l; l >>= 8) crc = crc << 8 ^ table[(crc >> 24 ^ l) & 0xff];
    if (printf("%u %llu%s%s\n", ~crc, length, name ? " " : "", name ? name : "") < 0) {
        fprintf(stderr, "cksum: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    make_table();
    if (argc < 2) return sum(0, 0);
    int status = 0;
    for (int i = 1; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        status |= sum(fd, argv[i]);
        close(fd);
    }
    return status;
}
