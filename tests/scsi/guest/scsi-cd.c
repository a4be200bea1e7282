/* The SCSI CD-ROM and the SCSI device ioctls from a program: the pass-through with commands of
   each length and direction, identification and host ioctls, the refusals for a caller without
   privilege, and the CD control records. It prints "scd:" lines the host compares with its own
   view of the disc and the drive; the parts come from the environment: xsc_dev, xsc_ioctl,
   xsc_user, xsc_cd, xsc_play, xsc_tray, xsc_bad, xsc_mode, xsc_eio=BLOCK, xsc_big. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <tavektest.h>
#include "cd_packet.h"
#include <time.h>
#include <unistd.h>

#define SEND_COMMAND 1
#define GET_IDLUN 0x5382
#define TAGGED_ENABLE 0x5383
#define PROBE_HOST 0x5385
#define GET_BUS_NUMBER 0x5386
#define GET_PCI 0x5387
#define CDROMPLAYTRKIND 0x5304
#define CDROM_READ_TOC_HEADER 0x5305
#define CDROM_READ_TOC_ENTRY 0x5306
#define CDROMEJECT 0x5309
#define CDROM_READ_SUBCHANNEL 0x530b
#define CDROMMULTISESSION 0x5310
#define CDROM_GET_MCN 0x5311
#define CDROMCLOSETRAY 0x5319
#define CDROM_SELECT_SPEED 0x5322
#define CDROM_DRIVE_STATUS 0x5326
#define CDROM_DOOR_LOCK 0x5329
#define CDROM_GET_CAPABILITY 0x5331
#define SLOT_CURRENT 0x7fffffff

struct tocentry {
    unsigned char track, adr_ctrl, format, pad0;
    unsigned char addr[4];
    unsigned char datamode, pad1[3];
};

static const char* dev;

static unsigned long long fnv(const unsigned char* p, long n) {
    unsigned long long h = 0xcbf29ce484222325ull;
    for (long i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

static unsigned char area[8 + 16 + 4096 + 64];
#define D (area + 8) /* where the data and the sense come back */

/* One pass-through: the CDB, then `in` bytes to send; `out` bytes come back in place. */
static int pass(int fd, const unsigned char* cdb, int cdb_len, const void* data, unsigned in, unsigned out) {
    memset(area, 0xee, sizeof area);
    memcpy(area, &in, 4);
    memcpy(area + 4, &out, 4);
    memcpy(area + 8, cdb, cdb_len);
    if (in) memcpy(area + 8 + cdb_len, data, in);
    int r = ioctl(fd, SEND_COMMAND, area);
    return r < 0 ? -errno : r;
}

static void step(const char* s) { if (getenv("xsc_trace")) { fputs(s, stderr); fputs("\n", stderr); } }

static void ioctl_part(int fd) {
    unsigned words[2] = {0, 0};
    CHECK_INT("identification", ioctl(fd, GET_IDLUN, words), 0);
    tt_say("scd: idlun %08x unique %u\n", words[0], words[1]);
    unsigned bus = 99;
    CHECK_INT("bus number", ioctl(fd, GET_BUS_NUMBER, &bus), 0);
    tt_say("scd: bus %u\n", bus);
    char slot[9] = {0};
    int r = ioctl(fd, GET_PCI, slot);
    tt_say("scd: slot %d %s\n", r < 0 ? -errno : r, r == 0 ? slot : "-");
    char text[64];
    memset(text, 'x', sizeof text);
    *(unsigned*)text = sizeof text;
    r = ioctl(fd, PROBE_HOST, text);
    tt_say("scd: probe %d %s\n", r, text);
    size_t n = strlen(text);
    memset(text, 'x', sizeof text);
    *(unsigned*)text = (unsigned)n;
    ioctl(fd, PROBE_HOST, text);
    CHECK("a buffer of the text's length gets no terminator", text[n] == 'x' && text[n - 1] != 'x');

    step("6 bytes,");
    /* 6 bytes, data in: INQUIRY. */
    unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0};
    CHECK_INT("INQUIRY", pass(fd, inq, 6, 0, 0, 36), 0);
    tt_say("scd: inquiry type %d %.8s %.16s\n", D[0] & 0x1f, D + 8, D + 16);
    /* At most outlen bytes come back, though the command asks for more. */
    unsigned char inq96[6] = {0x12, 0, 0, 0, 96, 0};
    CHECK_INT("INQUIRY with outlen 20", pass(fd, inq96, 6, 0, 0, 20), 0);
    CHECK("nothing past outlen", D[20] == 0xee && D[35] == 0xee);
    step("10 bytes,");
    /* 10 bytes, data in: READ(10) of block 16. */
    unsigned char rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    CHECK_INT("READ(10)", pass(fd, rd, 10, 0, 0, 2048), 0);
    tt_say("scd: block16 %016llx\n", fnv(D, 2048));
    step("12 bytes,");
    /* 12 bytes, data in: READ CD of block 17, user data only. */
    unsigned char rcd[12] = {0xbe, 0, 0, 0, 0, 17, 0, 0, 1, 0x10, 0, 0};
    r = pass(fd, rcd, 12, 0, 0, 2048);
    tt_say("scd: readcd %d %016llx\n", r, r == 0 ? fnv(D, 2048) : 0ull);
    step("Data out:");
    /* Data out: MODE SELECT(6) of a 2048-byte block length, and MODE SELECT(10). */
    unsigned char ms6[6] = {0x15, 0x10, 0, 0, 12, 0};
    unsigned char list6[12] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 8, 0};
    CHECK_INT("MODE SELECT(6)", pass(fd, ms6, 6, list6, 12, 0), 0);
    unsigned char ms10[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0};
    unsigned char list10[16] = {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 8, 0};
    CHECK_INT("MODE SELECT(10)", pass(fd, ms10, 10, list10, 16, 0), 0);
    /* A block length the drive refuses: a result word, and the sense in the data area. */
    list6[10] = 0x03;
    r = pass(fd, ms6, 6, list6, 12, 0);
    tt_say("scd: refused select %x key %d asc %02x\n", r, D[2] & 15, D[12]);
    /* An opcode the drive does not know (a vendor group: ten bytes). */
    unsigned char vendor[10] = {0xf1};
    r = pass(fd, vendor, 10, 0, 0, 0);
    tt_say("scd: unknown opcode %x key %d asc %02x\n", r, D[2] & 15, D[12]);
    /* No data at all: TEST UNIT READY without a buffer. */
    unsigned char tur[6] = {0};
    CHECK_INT("TEST UNIT READY", pass(fd, tur, 6, 0, 0, 0), 0);
    step("Lengths p");
    /* Lengths past the pool's 4096 bytes. */
    static unsigned char zeros[4097];
    CHECK_INT("inlen 4097", pass(fd, tur, 6, zeros, 4097, 0), -EINVAL);
    CHECK_INT("outlen 4097", pass(fd, rd, 10, 0, 0, 4097), -EINVAL);
    step("A caller'");
    /* A caller's area that ends before outlen: the copy faults, nothing else breaks. */
    unsigned char* pages = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK("mmap", pages != MAP_FAILED);
    if (pages != MAP_FAILED) {
        munmap(pages + 4096, 4096);
        unsigned char* arg = pages + 4096 - 8 - 10 - 100;
        unsigned zero = 0, out = 2048;
        memcpy(arg, &zero, 4);
        memcpy(arg + 4, &out, 4);
        memcpy(arg + 8, rd, 10);
        r = ioctl(fd, SEND_COMMAND, arg);
        CHECK("outlen past the caller's memory", r < 0 && errno == EFAULT);
        CHECK("a bad argument address", ioctl(fd, SEND_COMMAND, pages + 4096) < 0 && errno == EFAULT);
        munmap(pages, 4096);
    }
    step("CHECK(tagge");
    CHECK("tagged queueing on an untagged unit", ioctl(fd, TAGGED_ENABLE, 0) < 0 && errno == EINVAL);
}

/* Without privilege: what needs it is refused, the rest works. */
static void user_part(void) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1000) < 0) _exit(10);
        int fd = open(dev, O_RDONLY | O_NONBLOCK);
        if (fd < 0) _exit(11);
        unsigned char tur[6] = {0};
        if (pass(fd, tur, 6, 0, 0, 0) != -EACCES) _exit(12);
        if (ioctl(fd, TAGGED_ENABLE, 0) == 0 || errno != EACCES) _exit(13);
        unsigned words[2];
        if (ioctl(fd, GET_IDLUN, words) != 0) _exit(14);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("unprivileged child", status, 0);
}

static void toc_part(int fd) {
    unsigned char h[2];
    CHECK_INT("TOC header", ioctl(fd, CDROM_READ_TOC_HEADER, h), 0);
    tt_say("scd: toc %d %d\n", h[0], h[1]);
    for (int t = h[0]; t <= h[1] + 1 && t < 100; t++) {
        struct tocentry e[2];
        for (int f = 0; f < 2; f++) {
            memset(&e[f], 0, sizeof e[f]);
            e[f].track = t > h[1] ? 0xaa : t;
            e[f].format = f ? 2 : 1;
            CHECK_INT("TOC entry", ioctl(fd, CDROM_READ_TOC_ENTRY, &e[f]), 0);
        }
        int lba = e[0].addr[0] << 24 | e[0].addr[1] << 16 | e[0].addr[2] << 8 | e[0].addr[3];
        tt_say("scd: track %d ctrl %d lba %d msf %d:%d:%d mode %d\n", e[0].track, e[0].adr_ctrl & 15, lba,
            e[1].addr[0], e[1].addr[1], e[1].addr[2], e[0].datamode);
    }
    struct { int lba; unsigned char xa, format, pad[2]; } ms = {0, 0, 1, {0}};
    CHECK_INT("multisession", ioctl(fd, CDROMMULTISESSION, &ms), 0);
    tt_say("scd: session %d xa %d\n", ms.lba, ms.xa);
    unsigned char mcn[14];
    memset(mcn, 0, sizeof mcn);
    int r = ioctl(fd, CDROM_GET_MCN, mcn);
    tt_say("scd: mcn %d %.13s\n", r < 0 ? -errno : r, mcn);
    int can = ioctl(fd, CDROM_GET_CAPABILITY, 0);
    tt_say("scd: capability %x\n", can);
    tt_say("scd: disc status %d\n", ioctl(fd, 0x5327, 0));
    if (can & 8) {
        CHECK_INT("speed 4", ioctl(fd, CDROM_SELECT_SPEED, 4), 0);
        CHECK_INT("speed 0", ioctl(fd, CDROM_SELECT_SPEED, 0), 0);
    } else {
        CHECK("no speed to select", ioctl(fd, CDROM_SELECT_SPEED, 4) < 0 && errno == ENOSYS);
    }
}

static void play_part(int fd) {
    unsigned char ti[4] = {2, 1, 2, 1};
    CHECK_INT("play track 2", ioctl(fd, CDROMPLAYTRKIND, ti), 0);
    struct { unsigned char format, audiostatus, adr_ctrl, track, index, pad[3]; int abs, rel; } q;
    memset(&q, 0, sizeof q);
    q.format = 1;
    CHECK_INT("sub-channel", ioctl(fd, CDROM_READ_SUBCHANNEL, &q), 0);
    tt_say("scd: play status %02x track %d\n", q.audiostatus, q.track);
}

static void tray_part(int fd) {
    CHECK_INT("door lock", ioctl(fd, CDROM_DOOR_LOCK, 1), 0);
    /* The lock reached the drive: its own eject is refused. */
    unsigned char eject[6] = {0x1b, 0, 0, 0, 2, 0};
    int r = pass(fd, eject, 6, 0, 0, 0);
    tt_say("scd: locked eject %x key %d asc %02x\n", r, D[2] & 15, D[12]);
    CHECK_INT("door unlock", ioctl(fd, CDROM_DOOR_LOCK, 0), 0);
    CHECK_INT("eject", ioctl(fd, CDROMEJECT, 0), 0);
    CHECK_INT("tray open", ioctl(fd, CDROM_DRIVE_STATUS, SLOT_CURRENT), 2);
    CHECK_INT("close", ioctl(fd, CDROMCLOSETRAY, 0), 0);
    CHECK_INT("disc back", ioctl(fd, CDROM_DRIVE_STATUS, SLOT_CURRENT), 4);
}

/* Reads of 2048-byte blocks up to a bad one: those before it come, the bad one fails. */
static void eio_part(const char* what) {
    long bad = strtol(what, 0, 10);
    int fd = open(dev, O_RDONLY);
    CHECK("open for data", fd >= 0);
    if (fd < 0) return;
    static unsigned char block[2048];
    int good = 0;
    for (long b = bad - 10; b < bad; b++) {
        CHECK("seek", lseek(fd, b * 2048, SEEK_SET) == b * 2048);
        if (read(fd, block, sizeof block) == (long)sizeof block) good++;
    }
    CHECK("seek", lseek(fd, bad * 2048, SEEK_SET) == bad * 2048);
    long r = read(fd, block, sizeof block);
    tt_say("scd: eio good %d bad %ld errno %d\n", good, r, r < 0 ? errno : 0);
    close(fd);
    /* A block past the bad one: beyond the end once the size was trimmed. */
    fd = open(dev, O_RDONLY);
    if (lseek(fd, (bad + 5) * 2048, SEEK_SET) == (bad + 5) * 2048) {
        r = read(fd, block, sizeof block);
        tt_say("scd: past bad %ld\n", r);
    } else {
        tt_say("scd: past bad beyond the end %d\n", errno);
    }
    close(fd);
}

/* The block descriptor the drive reports: density code and block length. */
static void mode_part(int fd) {
    unsigned char ms[6] = {0x1a, 0, 0x01, 0, 64, 0};
    int r = pass(fd, ms, 6, 0, 0, 64);
    tt_say("scd: mode %d density %02x block %d\n", r, D[4], D[9] << 16 | D[10] << 8 | D[11]);
}

/* Large and odd buffers: one READ(10) of 63 blocks (a single piece of 126 KB for the host
   to move, in several turns), into a buffer at an even and at an odd address; and the
   pass-through with its whole area at an odd address. */
static void big_part(int fd) {
    enum { BLOCKS = 63, LEN = BLOCKS * 2048 };
    static unsigned char big[LEN + 2];
    for (int odd = 0; odd < 2; odd++) {
        struct packet pc;
        unsigned char sense[64];
        memset(&pc, 0, sizeof pc);
        memset(big, 0xee, sizeof big);
        pc.cmd[0] = 0x28, pc.cmd[8] = BLOCKS;
        pc.buffer = big + odd;
        pc.buflen = LEN;
        pc.direction = 2;
        pc.sense = sense;
        int r = ioctl(fd, CDROM_SEND_PACKET, &pc);
        tt_say("scd: big%d %d %016llx\n", odd, r < 0 ? -errno : r, fnv(big + odd, LEN));
        CHECK("nothing around the buffer", (odd ? big[0] == 0xee : 1) && big[LEN + odd] == 0xee);
    }
    static unsigned char shifted[8 + 10 + 2048 + 1];
    unsigned char* arg = shifted + 1;
    unsigned zero = 0, out = 2048;
    unsigned char rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    memcpy(arg, &zero, 4);
    memcpy(arg + 4, &out, 4);
    memcpy(arg + 8, rd, 10);
    int r = ioctl(fd, SEND_COMMAND, arg);
    tt_say("scd: odd16 %d %016llx\n", r < 0 ? -errno : r, fnv(arg + 8, 2048));
}

/* Answers that do not add up: every call ends, in data or an error. */
static void bad_part(int fd) {
    unsigned char h[2] = {0, 0};
    int r = ioctl(fd, CDROM_READ_TOC_HEADER, h);
    tt_say("scd: bad toc %d %d %d\n", r < 0 ? -errno : r, h[0], h[1]);
    struct tocentry e;
    memset(&e, 0, sizeof e);
    e.track = 1;
    e.format = 1;
    r = ioctl(fd, CDROM_READ_TOC_ENTRY, &e);
    tt_say("scd: bad entry %d\n", r < 0 ? -errno : r);
    unsigned char mcn[14];
    r = ioctl(fd, CDROM_GET_MCN, mcn);
    tt_say("scd: bad mcn %d\n", r < 0 ? -errno : r);
    struct { unsigned char format, audiostatus, adr_ctrl, track, index, pad[3]; int abs, rel; } q;
    memset(&q, 0, sizeof q);
    q.format = 1;
    r = ioctl(fd, CDROM_READ_SUBCHANNEL, &q);
    tt_say("scd: bad subchannel %d\n", r < 0 ? -errno : r);
    unsigned char sub[10] = {0x42, 0, 0x40, 1, 0, 0, 0, 0, 16, 0};
    r = pass(fd, sub, 10, 0, 0, 16);
    tt_say("scd: bad pass subchannel %d\n", r);
    CHECK("nothing past outlen", D[16] == 0xee && D[100] == 0xee);
}

int main(void) {
    dev = getenv("xsc_dev") ? getenv("xsc_dev") : "/dev/scd0";
    int fd = open(dev, O_RDONLY | O_NONBLOCK);
    CHECK("open", fd >= 0);
    if (fd >= 0) {
        if (getenv("xsc_ioctl")) ioctl_part(fd);
        if (getenv("xsc_cd")) toc_part(fd);
        if (getenv("xsc_play")) play_part(fd);
        if (getenv("xsc_tray")) tray_part(fd);
        if (getenv("xsc_bad")) bad_part(fd);
        if (getenv("xsc_mode")) mode_part(fd);
        if (getenv("xsc_big")) big_part(fd);
        close(fd);
    }
    if (getenv("xsc_user")) user_part();
    if (getenv("xsc_eio")) eio_part(getenv("xsc_eio"));
    tt_report();
    return tt_done();
}
