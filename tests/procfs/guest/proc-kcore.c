/* /proc/kcore from inside: an ELF core header, the kernel's bytes at a known symbol's place
   (the version banner, whose address the host passes as KCORE_BANNER), a zero first data
   page, the end of the file, and refusal to an ordinary user. The header area is printed in
   hex for the host's ELF reader. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Checks one descriptor on /proc/kcore from front to back: the ELF header, the program headers,
   the whole header area, then memory contents. The second program header's file offset gives the
   size of the header area, and later data positions are computed from it, so those checks must run
   first. Last, a forked child gives up root and tries the open. */
static unsigned char header[65536];

/* Built byte by byte, so neither alignment nor the machine's own byte order matters. */
static unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static unsigned be16(const unsigned char* p) { return p[0] << 8 | p[1]; }

int main(void) {
    int fd = open("/proc/kcore", O_RDONLY);
    CHECK("root opens kcore", fd >= 0);
    CHECK_INT("ELF header", read(fd, header, 52), 52);
    /* After the magic come 32-bit class, big-endian data and ELF version 1. */
    CHECK("identification", !memcmp(header, "\177ELF\1\2\1", 7));
    CHECK_INT("core file", be16(header + 16), 4);
    CHECK_INT("PowerPC", be16(header + 18), 20);
    CHECK_INT("program headers at 52", be32(header + 28), 52);
    unsigned phnum = be16(header + 44);
    CHECK("note and direct map at least", phnum >= 2);
    /* Continues at position 52, where the first read ended; two headers make 64 bytes. */
    int got = read(fd, header + 52, 52 + 32 * phnum - 52);
    CHECK_INT("program headers", got, 32 * phnum);
    const unsigned char* note = header + 52;
    const unsigned char* load = header + 84;
    CHECK_INT("first is the note", be32(note), 4);
    CHECK_INT("note follows the table", be32(note + 4), 52 + 32 * phnum);
    CHECK_INT("second loads the direct map", be32(load), 1);
    CHECK_INT("at the kernel base", be32(load + 8), 0xc0000000u);
    unsigned header_size = be32(load + 4);
    CHECK("header area in pages", header_size % 4096 == 0 && header_size <= sizeof header);
    /* A size too big for the buffer falls back to one page, so the next read cannot overrun it. */
    if (header_size > sizeof header) header_size = 4096;
    lseek(fd, 0, SEEK_SET);
    CHECK_INT("whole header area", read(fd, header, header_size), header_size);
    for (unsigned off = 0; off < header_size; off += 32) {
        char line[80];
        char* p = line + sprintf(line, "kcore: %05x ", off);
        for (int i = 0; i < 32; i++) p += sprintf(p, "%02x", header[off + i]);
        puts(line);
    }
    char* banner_at = getenv("KCORE_BANNER");
    CHECK("the host named the banner", banner_at != 0);
    if (banner_at) {
        unsigned long address = strtoul(banner_at, 0, 16);
        char text[32] = {0};
        /* With a 0x1000-byte header area, address 0xc0002000 lies at file offset 0x3000. */
        CHECK_INT("seek to the banner", lseek(fd, header_size + (address - 0xc0000000ul), SEEK_SET),
                  (long)(header_size + (address - 0xc0000000ul)));
        /* Only 14 of the 32 zeroed bytes are filled, which leaves the text terminated. */
        CHECK_INT("read the banner", read(fd, text, 14), 14);
        CHECK_STR("the kernel's own bytes", text, "Tavek version ");
    }
    static unsigned char page[4096];
    lseek(fd, header_size, SEEK_SET);
    CHECK_INT("first data page", read(fd, page, 4096), 4096);
    int zero = 1;
    for (int i = 0; i < 4096; i++) zero &= page[i] == 0;
    CHECK("the kernel base reads as zeros", zero);
    struct stat st;
    fstat(fd, &st);
    CHECK("size known after a read", st.st_size > header_size);
    CHECK_INT("seek to the end", lseek(fd, st.st_size, SEEK_SET), (long)st.st_size);
    CHECK_INT("nothing past the end", read(fd, page, 16), 0);
    CHECK_INT("a read of 0 bytes", read(fd, page, 0), 0);
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        /* Dropped in the child alone, so the parent stays root. */
        setuid(65534);
        errno = 0;
        _exit(open("/proc/kcore", O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    }
    int status;
    waitpid(child, &status, 0);
    CHECK_INT("an ordinary user may not open it", status, 0);
    return tt_done();
}
