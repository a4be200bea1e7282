/* The ATAPI CD-ROM and removable-disk drives from a program. It prints what it read in lines
   the host compares with its own tools (hashes of the data, the table of contents, audio
   frames), and checks the open, lock, eject and ioctl rules itself. The host chooses the
   parts in the environment: xcd_dev (device file), xcd_data, xcd_toc, xcd_audio=LBA:FRAMES,
   xcd_raw=LBA, xcd_rules, xcd_sense, xcd_info, xcd_bad, xcd_floppy. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <procfile.h>
#include <tavektest.h>
#include "cd_packet.h"
#include <time.h>
#include <unistd.h>

#define CDROMEJECT 0x5309
#define CDROM_READ_TOC_HEADER 0x5305
#define CDROM_READ_TOC_ENTRY 0x5306
#define CDROM_READ_AUDIO 0x530e
#define CDROMMULTISESSION 0x5310
#define CDROM_READ_RAW 0x5314
#define CDROM_READ_MODE1 0x530d
#define CDROMCLOSETRAY 0x5319
#define CDROM_SET_OPTIONS 0x5320
#define CDROM_CLEAR_OPTIONS 0x5321
#define CDROM_MEDIA_CHANGED 0x5325
#define CDROM_DRIVE_STATUS 0x5326
#define CDROM_DISC_STATUS 0x5327
#define CDROM_CHANGER_NSLOTS 0x5328
#define CDROM_DOOR_LOCK 0x5329
#define CDROM_GET_CAPABILITY 0x5331
#define CDROMVOLREAD 0x5313
#define BLKGETSIZE 0x20001260
#define SLOT_CURRENT 0x7fffffff
#define AFLOPPY_FORMAT_CAPACITIES 0x4601
#define AFLOPPY_FORMAT_BEGIN 0x4602
#define AFLOPPY_FORMAT_STATUS 0x4603

struct tochdr { unsigned char first, last; };
struct tocentry {
    unsigned char track, adr_ctrl, format, pad0;
    int lba;
    unsigned char datamode, pad1[3];
};
struct multisession { int lba; unsigned char xa, format, pad[2]; };
struct read_audio { int lba; unsigned char format, pad[3]; int nframes; unsigned char* buf; };
static const char* dev;

static unsigned long long fnv(unsigned long long h, const unsigned char* p, long n) {
    for (long i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

static const char* env(const char* name) { return getenv(name); }

static int open_dev(int flags) { return open(dev, flags); }

static unsigned char big[64 * 1024];

/* The whole device, hashed in reads of the size the host chose. */
static void data_part(void) {
    int fd = open_dev(O_RDONLY);
    CHECK("open for data", fd >= 0);
    if (fd < 0) return;
    unsigned long sectors = 0;
    CHECK("BLKGETSIZE", ioctl(fd, BLKGETSIZE, &sectors) == 0);
    long chunk = env("xcd_chunk") ? strtol(env("xcd_chunk"), 0, 0) : 65536;
    if (chunk <= 0 || chunk > (long)sizeof big) chunk = sizeof big;
    unsigned long long h = 0xcbf29ce484222325ull, total = 0;
    long n;
    while ((n = read(fd, big, chunk)) > 0) {
        h = fnv(h, big, n);
        total += n;
    }
    CHECK("read to the end", n == 0);
    tt_say("cdt: size %lu bytes %llu hash %016llx\n", sectors, total, h);
    /* A read in the middle of a frame, then the rest of that frame from the read-ahead. */
    unsigned char a[512], b[512];
    long long pos;
    CHECK("seek 5", syscall(SYS_llseek, fd, 0, 5 * 512, &pos, 0) == 0);
    CHECK_INT("read sector 5", read(fd, a, 512), 512);
    CHECK_INT("read sector 6", read(fd, b, 512), 512);
    tt_say("cdt: sector5 %016llx sector6 %016llx\n", fnv(0xcbf29ce484222325ull, a, 512),
           fnv(0xcbf29ce484222325ull, b, 512));
    close(fd);
}

static void toc_part(void) {
    int fd = open_dev(O_RDONLY | O_NONBLOCK);
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    struct tochdr h;
    CHECK("TOC header", ioctl(fd, CDROM_READ_TOC_HEADER, &h) == 0);
    tt_say("cdt: toc %d %d\n", h.first, h.last);
    for (int t = h.first; t <= h.last + 1 && t <= 100; t++) {
        struct tocentry e;
        memset(&e, 0, sizeof e);
        e.track = t > h.last ? 0xaa : t;
        e.format = 1; /* LBA */
        int rc = ioctl(fd, CDROM_READ_TOC_ENTRY, &e);
        CHECK("TOC entry", rc == 0);
        tt_say("cdt: track %d ctrl %d lba %d\n", e.track, e.adr_ctrl & 15, e.lba);
        if (e.track == 0xaa) break;
    }
    struct tocentry bad;
    memset(&bad, 0, sizeof bad);
    bad.track = h.last + 1;
    bad.format = 1;
    CHECK("entry past the last track", ioctl(fd, CDROM_READ_TOC_ENTRY, &bad) < 0 && errno == EINVAL);
    bad.track = 1;
    bad.format = 3;
    CHECK("entry in format 3", ioctl(fd, CDROM_READ_TOC_ENTRY, &bad) < 0 && errno == EINVAL);
    struct multisession ms;
    memset(&ms, 0, sizeof ms);
    ms.format = 1;
    CHECK("multisession", ioctl(fd, CDROMMULTISESSION, &ms) == 0);
    tt_say("cdt: session %d xa %d\n", ms.lba, ms.xa);
    tt_say("cdt: disc status %d\n", ioctl(fd, CDROM_DISC_STATUS, 0));
    const char* audio = env("xcd_audio");
    if (audio) {
        int lba = atoi(audio), frames = atoi(strchr(audio, ':') + 1);
        struct read_audio ra = {lba, 1, {0}, frames, big};
        int rc = ioctl(fd, CDROM_READ_AUDIO, &ra);
        CHECK_INT("read audio", rc, 0);
        tt_say("cdt: audio %d %d %016llx\n", lba, frames, fnv(0xcbf29ce484222325ull, big, frames * 2352L));
    }
    const char* raw = env("xcd_raw");
    if (raw) {
        int lba = atoi(raw) + 150;
        big[0] = lba / 4500;
        big[1] = lba / 75 % 60;
        big[2] = lba % 75;
        CHECK_INT("read raw", ioctl(fd, CDROM_READ_RAW, big), 0);
        tt_say("cdt: raw %d %016llx\n", atoi(raw), fnv(0xcbf29ce484222325ull, big, 2352));
    }
    close(fd);
}

static void rules_part(void) {
    int fd = open_dev(O_RDONLY);
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    CHECK_INT("drive status", ioctl(fd, CDROM_DRIVE_STATUS, SLOT_CURRENT), 4);
    CHECK_INT("slots", ioctl(fd, CDROM_CHANGER_NSLOTS, 0), 1);
    int second = open_dev(O_RDONLY);
    CHECK("second open", second >= 0);
    CHECK("eject with two users", ioctl(fd, CDROMEJECT, 0) < 0 && errno == EBUSY);
    close(second);
    CHECK_INT("door lock", ioctl(fd, CDROM_DOOR_LOCK, 1), 0);
    CHECK("eject while held locked", ioctl(fd, CDROMEJECT, 0) < 0 && errno == EBUSY);
    CHECK_INT("door unlock", ioctl(fd, CDROM_DOOR_LOCK, 0), 0);
    CHECK("write open refused", open_dev(O_RDWR) < 0 && errno == EROFS);
    CHECK_INT("eject", ioctl(fd, CDROMEJECT, 0), 0);
    CHECK_INT("tray open", ioctl(fd, CDROM_DRIVE_STATUS, SLOT_CURRENT), 2);
    close(fd);
    /* Without autoclose a data open of an open tray fails; with it the tray closes. */
    int nb = open_dev(O_RDONLY | O_NONBLOCK);
    CHECK("non-blocking open of an open tray", nb >= 0);
    int options = ioctl(nb, CDROM_CLEAR_OPTIONS, 1);
    CHECK("autoclose off", options >= 0 && !(options & 1));
    CHECK("data open fails", open_dev(O_RDONLY) < 0 && errno == ENOMEDIUM);
    CHECK("autoclose on", ioctl(nb, CDROM_SET_OPTIONS, 1) & 1);
    fd = open_dev(O_RDONLY);
    CHECK("data open closes the tray", fd >= 0);
    CHECK_INT("disc there again", ioctl(nb, CDROM_DRIVE_STATUS, SLOT_CURRENT), 4);
    CHECK("media changed once", ioctl(nb, CDROM_MEDIA_CHANGED, SLOT_CURRENT) >= 0);
    CHECK_INT("then not", ioctl(nb, CDROM_MEDIA_CHANGED, SLOT_CURRENT), 0);
    if (fd >= 0) close(fd);
    close(nb);
}

/* A command the drive refuses: the kernel prints the analysis of its sense data, which the
   host compares with its own decoder. The sense bytes are printed for it. */
static void sense_part(void) {
    int fd = open_dev(O_RDONLY | O_NONBLOCK);
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    /* The sense bytes are printed after all commands, apart from the kernel's reports. */
    static unsigned char senses[8][18];
    int count = 0;
    for (const char* p = env("xcd_sense"); p && *p && count < 8; count++) {
        unsigned char sense[64], data[8];
        struct packet pc;
        memset(&pc, 0, sizeof pc);
        memset(sense, 0, sizeof sense);
        pc.cmd[0] = (unsigned char)strtol(p, 0, 16);
        if (pc.cmd[0] == 0x28) pc.cmd[2] = 0x7f, pc.cmd[8] = 1;  /* far past the disc */
        pc.buffer = data;
        pc.buflen = sizeof data;
        pc.direction = 2;
        pc.sense = sense;
        CHECK("refused", ioctl(fd, CDROM_SEND_PACKET, &pc) < 0);
        memcpy(senses[count], sense, 18);
        p = strchr(p, ',');
        if (p) p++;
    }
    for (int k = 0; k < count; k++) {
        tt_say("cdt: sense");
        for (int i = 0; i < 18; i++) tt_say(" %02x", senses[k][i]);
        tt_say("\n");
    }
    close(fd);
}

#define CDROM_SELECT_SPEED 0x5322

/* The drive's current speed from its capabilities page, in kB/s. */
static int current_speed(int fd) {
    unsigned char page[24], sense[64];  /* what the kernel itself reads */
    struct packet pc;
    memset(&pc, 0, sizeof pc);
    memset(page, 0, sizeof page);
    pc.cmd[0] = 0x5a, pc.cmd[2] = 0x2a, pc.cmd[8] = sizeof page;
    pc.buffer = page;
    pc.buflen = sizeof page;
    pc.direction = 2;
    pc.sense = sense;
    if (ioctl(fd, CDROM_SEND_PACKET, &pc) < 0) return -errno;
    return page[8 + 14] << 8 | page[8 + 15];
}

/* A speed whose rate in kB/s wraps in 32 bits to 8 asks for the fastest, not the slowest. */
static void speed_part(void) {
    int fd = open_dev(O_RDONLY | O_NONBLOCK);
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    CHECK_INT("slowest", ioctl(fd, CDROM_SELECT_SPEED, 1), 0);
    tt_say("cdt: speed slow %d\n", current_speed(fd));
    CHECK_INT("wrapping speed", ioctl(fd, CDROM_SELECT_SPEED, 24265352), 0);
    tt_say("cdt: speed huge %d\n", current_speed(fd));
    close(fd);
}

static void info_part(void) {
    static char text[2048];
    CHECK("info", proc_read_file("/proc/sys/dev/cdrom/info", text, sizeof text) > 0);
    tt_say("cdt: info begin\n%scdt: info end\n", text);
    int fd = open("/proc/sys/dev/cdrom/autoeject", O_RDWR);
    CHECK("autoeject open", fd >= 0);
    if (fd >= 0) {
        CHECK("write 5", write(fd, "5\n", 2) == 2);
        close(fd);
    }
    CHECK("autoeject reads 1", proc_read_file("/proc/sys/dev/cdrom/autoeject", text, sizeof text) > 0 &&
                                   strcmp(text, "1\n") == 0);
    fd = open_dev(O_RDONLY | O_NONBLOCK);
    int options = ioctl(fd, CDROM_SET_OPTIONS, 0);
    CHECK("the drive took autoeject", options >= 0 && (options & 2));
    close(fd);
    fd = open("/proc/sys/dev/cdrom/autoeject", O_RDWR);
    if (fd >= 0) {
        CHECK("write 0", write(fd, "0\n", 2) == 2);
        close(fd);
    }
}

/* Bad replies: every read must end, in data or in an error, and the kernel must live on. */
static void bad_part(void) {
    int fd = open_dev(O_RDONLY | O_NONBLOCK);
    tt_say("cdt: bad open %d errno %d\n", fd, fd < 0 ? errno : 0);
    if (fd < 0) return;
    struct tochdr h;
    int rc = ioctl(fd, CDROM_READ_TOC_HEADER, &h);
    tt_say("cdt: bad toc %d errno %d\n", rc, rc < 0 ? errno : 0);
    unsigned char vol[4];
    rc = ioctl(fd, CDROMVOLREAD, vol);
    tt_say("cdt: bad volume %d errno %d\n", rc, rc < 0 ? errno : 0);
    long n = read(fd, big, sizeof big);
    tt_say("cdt: bad read %ld errno %d\n", n, n < 0 ? errno : 0);
    close(fd);
    /* After the failure the same bytes again, through a fresh open. */
    fd = open_dev(O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    n = read(fd, big, sizeof big);
    if (n == (long)sizeof big) tt_say("cdt: bad again %016llx\n", fnv(0xcbf29ce484222325ull, big, n));
    else tt_say("cdt: bad again failed %ld errno %d\n", n, n < 0 ? errno : 0);
    close(fd);
}

static double uptime(void) {
    char text[64];
    if (proc_read_file("/proc/uptime", text, sizeof text) <= 0) return -1;
    return strtol(text, 0, 10) + (strchr(text, '.') ? strtol(strchr(text, '.') + 1, 0, 10) / 100.0 : 0);
}

static void nap(void) {
    struct timespec t = {0, 100000000};
    nanosleep(&t, 0);
}

static unsigned long long volume_hash(int fd) {
    long long pos;
    if (syscall(SYS_llseek, fd, 0, 16 * 2048, &pos, 0)) return 0;
    if (read(fd, big, 2048) != 2048) return 0;
    return fnv(0xcbf29ce484222325ull, big, 2048);
}

/* The host ejects at 4 s (refused: the door is locked), ejects at 8 s and puts another disc
   in at 9 s. */
static void change_part(void) {
    int fd = open_dev(O_RDONLY);
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    tt_say("cdt: volume before %016llx\n", volume_hash(fd));
    while (uptime() < 5.5) nap();
    CHECK_INT("a locked door keeps the disc", ioctl(fd, CDROM_DRIVE_STATUS, SLOT_CURRENT), 4);
    close(fd);
    int nb = open_dev(O_RDONLY | O_NONBLOCK);
    int status = 4, polls = 0;
    while ((status = ioctl(nb, CDROM_DRIVE_STATUS, SLOT_CURRENT)) == 4 && polls++ < 300) nap();
    CHECK("the tray opened", status == 2 || status == 1);
    polls = 0;
    while ((status = ioctl(nb, CDROM_DRIVE_STATUS, SLOT_CURRENT)) != 4 && polls++ < 300) nap();
    CHECK_INT("a disc again", status, 4);
    CHECK_INT("media changed", ioctl(nb, CDROM_MEDIA_CHANGED, SLOT_CURRENT), 1);
    CHECK_INT("told once", ioctl(nb, CDROM_MEDIA_CHANGED, SLOT_CURRENT), 0);
    close(nb);
    fd = open_dev(O_RDONLY);
    CHECK("open the new disc", fd >= 0);
    if (fd < 0) return;
    tt_say("cdt: volume after %016llx\n", volume_hash(fd));
    close(fd);
}

/* The host changes the disc at 3 and 4 s and tries to eject it at 6 s. The door lock is the
   first command after the change: a unit attention used to pass for its success, and the
   door stayed unlocked. */
static void lock_after_change_part(void) {
    int nb = open_dev(O_RDONLY | O_NONBLOCK);
    CHECK("open", nb >= 0);
    if (nb < 0) return;
    while (uptime() < 4.5) nap();
    CHECK_INT("door lock right after the change", ioctl(nb, CDROM_DOOR_LOCK, 1), 0);
    while (uptime() < 7.5) nap();
    /* Twice: a unit attention of an eject that took place answers the first as "disc". */
    ioctl(nb, CDROM_DRIVE_STATUS, SLOT_CURRENT);
    CHECK_INT("the locked door kept the disc", ioctl(nb, CDROM_DRIVE_STATUS, SLOT_CURRENT), 4);
    CHECK_INT("door unlock", ioctl(nb, CDROM_DOOR_LOCK, 0), 0);
    close(nb);
}

#define CDROM_SELECT_DISC 0x5323

/* A changer: each slot selected in turn, its disc read, and the slots' states. */
static void changer_part(void) {
    int nb = open_dev(O_RDONLY | O_NONBLOCK);
    CHECK("open", nb >= 0);
    if (nb < 0) return;
    int slots = ioctl(nb, CDROM_CHANGER_NSLOTS, 0);
    tt_say("cdt: slots %d\n", slots);
    CHECK("a slot past the changer", ioctl(nb, CDROM_SELECT_DISC, slots) < 0 && errno == EINVAL);
    close(nb);
    for (int slot = 0; slot < slots && slot < 8; slot++) {
        nb = open_dev(O_RDONLY | O_NONBLOCK);
        int status = ioctl(nb, CDROM_DRIVE_STATUS, slot);
        tt_say("cdt: slot %d status %d\n", slot, status);
        if (status == 4) CHECK_INT("select", ioctl(nb, CDROM_SELECT_DISC, slot), slot);
        close(nb);
        if (status != 4) continue;
        /* A data open locks the door; the last close unlocks it for the next load. */
        int fd = open_dev(O_RDONLY);
        CHECK("open the slot's disc", fd >= 0);
        if (fd < 0) continue;
        tt_say("cdt: slot %d volume %016llx\n", slot, volume_hash(fd));
        nb = open_dev(O_RDONLY | O_NONBLOCK);
        CHECK("busy while open twice", ioctl(nb, CDROM_SELECT_DISC, 0) < 0 && errno == EBUSY);
        close(nb);
        close(fd);
    }
}

#define DVD_READ_STRUCT 0x5390

/* The DVD structures: physical format of layer 0, the burst cutting area and the
   manufacturer's data, printed for the host; a layer past 3 is refused. */
static void dvd_part(void) {
    int fd = open_dev(O_RDONLY);
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    static unsigned char s[2056];
    memset(s, 0, sizeof s);
    s[0] = 0;
    CHECK_INT("physical", ioctl(fd, DVD_READ_STRUCT, s), 0);
    const unsigned char* l = s + 4;
    tt_say("cdt: dvd physical %02x %02x %02x %02x first %u last %u\n", l[0], l[1], l[2], l[3],
        (unsigned)(l[8] << 24 | l[9] << 16 | l[10] << 8 | l[11]),
        (unsigned)(l[12] << 24 | l[13] << 16 | l[14] << 8 | l[15]));
    memset(s, 0, sizeof s);
    s[0] = 0;
    s[1] = 4;
    CHECK("layer 4", ioctl(fd, DVD_READ_STRUCT, s) < 0 && errno == EINVAL);
    memset(s, 0, sizeof s);
    s[0] = 3;
    CHECK_INT("bca", ioctl(fd, DVD_READ_STRUCT, s), 0);
    int length = s[4] << 24 | s[5] << 16 | s[6] << 8 | s[7];
    tt_say("cdt: dvd bca %d %02x %02x\n", length, s[8], s[8 + length - 1]);
    memset(s, 0, sizeof s);
    s[0] = 4;
    CHECK_INT("manufacturer", ioctl(fd, DVD_READ_STRUCT, s), 0);
    length = s[4] << 24 | s[5] << 16 | s[6] << 8 | s[7];
    tt_say("cdt: dvd manufacturer %d %.12s\n", length, (char*)s + 8);
    close(fd);
}

#define CDROMPAUSE 0x5301
#define CDROMRESUME 0x5302
#define CDROMPLAYTRKIND 0x5304
#define CDROMSTOP 0x5307
#define CDROM_READ_SUBCHANNEL 0x530b
#define CDROMVOLCTRL 0x530a

struct subchnl {
    unsigned char format, audiostatus, adr_ctrl, track, index, pad[3];
    int absaddr, reladdr;
};

static void position(int fd, const char* when) {
    struct subchnl q;
    memset(&q, 0, sizeof q);
    q.format = 1;
    CHECK_INT("sub-channel", ioctl(fd, CDROM_READ_SUBCHANNEL, &q), 0);
    tt_say("cdt: play %s status %02x track %d abs %d\n", when, q.audiostatus, q.track, q.absaddr);
}

/* Audio play of track 2 in virtual time, paused and resumed; the volume set and read. */
static void play_part(void) {
    int fd = open_dev(O_RDONLY);
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    unsigned char ti[4] = {2, 1, 2, 1};
    CHECK_INT("play track 2", ioctl(fd, CDROMPLAYTRKIND, ti), 0);
    nap();
    position(fd, "playing");
    CHECK_INT("pause", ioctl(fd, CDROMPAUSE, 0), 0);
    position(fd, "paused");
    CHECK_INT("resume", ioctl(fd, CDROMRESUME, 0), 0);
    unsigned char bad[4] = {3, 1, 2, 1};
    CHECK("backwards", ioctl(fd, CDROMPLAYTRKIND, bad) < 0 && errno == EINVAL);
    unsigned char vol[4] = {0x80, 0x40, 0, 0};
    CHECK_INT("volume set", ioctl(fd, CDROMVOLCTRL, vol), 0);
    memset(vol, 0, sizeof vol);
    CHECK_INT("volume read", ioctl(fd, CDROMVOLREAD, vol), 0);
    tt_say("cdt: volume %02x %02x\n", vol[0], vol[1]);
    CHECK_INT("stop", ioctl(fd, CDROMSTOP, 0), 0);
    close(fd);
}

/* A format of the whole disk at its first listed capacity, on a descriptor left open. */
static int start_format(void) {
    int fd = open_dev(O_RDWR | O_NONBLOCK);
    CHECK("open for format", fd >= 0);
    int caps[1 + 2 * 4] = {4};
    CHECK_INT("format capacities", ioctl(fd, AFLOPPY_FORMAT_CAPACITIES, caps), 0);
    int req[3] = {caps[1], caps[2], 0};
    CHECK_INT("format begin", ioctl(fd, AFLOPPY_FORMAT_BEGIN, req), 0);
    return fd;
}

static void wait_format(int fd) {
    int progress = 0, polls = 0;
    while (polls++ < 600 && ioctl(fd, AFLOPPY_FORMAT_STATUS, &progress) == 0 &&
           progress < 0x10000)
        nap();
    CHECK_INT("format ended", progress, 0x10000);
}

static void floppy_part(void) {
    const char* what = env("xcd_floppy");
    if (!strcmp(what, "format")) {
        int fd = open_dev(O_RDWR | O_NONBLOCK);
        CHECK("open for format", fd >= 0);
        int caps[1 + 2 * 4] = {4};
        CHECK_INT("format capacities", ioctl(fd, AFLOPPY_FORMAT_CAPACITIES, caps), 0);
        tt_say("cdt: capacities %d", caps[0]);
        for (int i = 0; i < caps[0]; i++) tt_say(" %d/%d", caps[1 + 2 * i], caps[2 + 2 * i]);
        tt_say("\n");
        int zero[1] = {0};
        CHECK("room for none", ioctl(fd, AFLOPPY_FORMAT_CAPACITIES, zero) < 0 && errno == EINVAL);
        int req[3] = {caps[1], caps[2], 0};
        CHECK_INT("format begin", ioctl(fd, AFLOPPY_FORMAT_BEGIN, req), 0);
        CHECK("second open while formatting", open_dev(O_RDONLY | O_NONBLOCK) < 0 && errno == EBUSY);
        int progress = 0, last = -1, polls = 0;
        while (polls++ < 600) {
            CHECK("status", ioctl(fd, AFLOPPY_FORMAT_STATUS, &progress) == 0);
            nap();
            if (progress != last) tt_say("cdt: progress %d\n", progress);
            last = progress;
            if (progress >= 0x10000) break;
        }
        CHECK_INT("format ends", progress, 0x10000);
        close(fd);
        /* The formatted disk opens for data with the capacity it was given. */
        fd = open_dev(O_RDONLY);
        unsigned long sectors = 0;
        CHECK("open after the format", fd >= 0 && ioctl(fd, BLKGETSIZE, &sectors) == 0);
        CHECK_INT("its size", sectors, (unsigned long)caps[1] * (caps[2] / 512));
        if (fd >= 0) close(fd);
        return;
    }
    if (!strcmp(what, "eject-formatting")) {
        /* The drive keeps a disk it is formatting: the eject must fail, not claim success. */
        int fd = start_format();
        int r = ioctl(fd, CDROMEJECT, 0);
        tt_say("cdt: eject while formatting %d errno %d\n", r, r < 0 ? errno : 0);
        CHECK("eject refused while formatting", r < 0 && errno == EIO);
        wait_format(fd);
        close(fd);
        /* The disk is still there once the format ends. */
        fd = open_dev(O_RDONLY);
        unsigned long sectors = 0;
        CHECK("the disk stayed", fd >= 0 && ioctl(fd, BLKGETSIZE, &sectors) == 0 && sectors > 0);
        if (fd >= 0) close(fd);
        return;
    }
    if (!strcmp(what, "stuck-eject")) {
        /* The drive cannot push the disk out: the eject fails, and the door the open locked
           stays locked while the drive is held, through the host's eject at 8 s. */
        int fd = open_dev(O_RDONLY);
        CHECK("open", fd >= 0);
        int r = ioctl(fd, CDROMEJECT, 0);
        tt_say("cdt: stuck eject %d errno %d\n", r, r < 0 ? errno : 0);
        CHECK("the failed eject is an I/O error", r < 0 && errno == EIO);
        for (int i = 0; i < 100; i++) nap();
        tt_say("cdt: held until now\n");
        unsigned long sectors = 0;
        CHECK("the disk stayed", ioctl(fd, BLKGETSIZE, &sectors) == 0 && sectors > 0);
        close(fd);
        return;
    }
    if (!strcmp(what, "lock-formatting")) {
        /* A drive busy formatting refuses the lock: the ioctl must say so, not claim it. */
        int fd = start_format();
        int r = ioctl(fd, CDROM_DOOR_LOCK, 1);
        tt_say("cdt: lock while formatting %d errno %d\n", r, r < 0 ? errno : 0);
        CHECK("lock refused while formatting", r < 0 && errno == EIO);
        wait_format(fd);
        CHECK_INT("lock once the format ended", ioctl(fd, CDROM_DOOR_LOCK, 1), 0);
        CHECK_INT("unlock", ioctl(fd, CDROM_DOOR_LOCK, 0), 0);
        close(fd);
        return;
    }
    if (!strcmp(what, "mount")) {
        /* The host's ext2 volume: its file read, one of ours written. */
        CHECK_INT("mount", mount(dev, "/mnt", "ext2", 0, 0), 0);
        int fd = open("/mnt/hello", O_RDONLY);
        char text[64] = {0};
        CHECK("host's file", fd >= 0 && read(fd, text, sizeof text - 1) > 0);
        CHECK_STR("its text", text, "hello-from-host\n");
        if (fd >= 0) close(fd);
        fd = open("/mnt/guest-file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK("create", fd >= 0);
        for (int i = 0; i < 40000; i++) big[i] = (unsigned char)(i * 13 + (i >> 8));
        CHECK_INT("write", write(fd, big, 40000), 40000);
        CHECK_INT("close", close(fd), 0);
        CHECK_INT("umount", umount2("/mnt", 0), 0);
        return;
    }
    int fd = open_dev(!strcmp(what, "write") ? O_RDWR : O_RDONLY);
    if (!strcmp(what, "protected")) {
        CHECK("write open of a protected disk", open_dev(O_RDWR) < 0 && errno == EROFS);
        CHECK("read open works", fd >= 0);
        if (fd >= 0) close(fd);
        return;
    }
    CHECK("open", fd >= 0);
    if (fd < 0) return;
    unsigned long sectors = 0;
    CHECK("BLKGETSIZE", ioctl(fd, BLKGETSIZE, &sectors) == 0);
    unsigned long long h = 0xcbf29ce484222325ull, total = 0;
    long n;
    while ((n = read(fd, big, sizeof big)) > 0) h = fnv(h, big, n), total += n;
    tt_say("cdt: size %lu bytes %llu hash %016llx\n", sectors, total, h);
    if (!strcmp(what, "write")) {
        /* A pattern at sectors 100-163, read back after the write. */
        for (int i = 0; i < 64 * 512; i++) big[i] = (unsigned char)(i * 7 + (i >> 9) * 31);
        long long pos;
        CHECK("seek", syscall(SYS_llseek, fd, 0, 100 * 512, &pos, 0) == 0);
        CHECK_INT("write", write(fd, big, 64 * 512), 64 * 512);
        CHECK("fsync", syscall(SYS_fsync, fd) == 0);
    }
    close(fd);
}

int main(void) {
    dev = env("xcd_dev") ? env("xcd_dev") : "/dev/hdc";
    if (env("xcd_data")) data_part();
    if (env("xcd_toc")) toc_part();
    if (env("xcd_sense")) sense_part();
    if (env("xcd_info")) info_part();
    if (env("xcd_speed")) speed_part();
    if (env("xcd_bad")) bad_part();
    if (env("xcd_rules")) rules_part();
    if (env("xcd_change")) change_part();
    if (env("xcd_lock_after_change")) lock_after_change_part();
    if (env("xcd_changer")) changer_part();
    if (env("xcd_dvd")) dvd_part();
    if (env("xcd_play")) play_part();
    if (env("xcd_floppy")) floppy_part();
    tt_report();
    return tt_done();
}
