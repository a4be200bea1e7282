/* Driven by the host's script /test/cv-script, one request a line, each answered on the
   console as "cv: LINE -> RESULT": loading and unloading the sound modules, the DSP device's
   format, channels, rate, volume and treble requests, playing sample files the host made, odd
   writes and bad pointers, the state text, and the audio bit of the hardware word. */
#include "module_guest.h"
#pragma clang diagnostic ignored "-Wunused-function"
#include "script_peer.h"
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>

#define DSP "/dev/dsp"
static int dsp = -1, reader = -1;

/* The address of a kernel symbol from /proc/ksyms, or 0. */
static unsigned long ksym(const char* name) {
    static char text[65536];
    if (proc_read_file("/proc/ksyms", text, sizeof text) < 0) return 0;
    for (char* line = text; line && *line;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = 0;
        char* sp = strchr(line, ' ');
        if (sp && !strcmp(sp + 1, name)) return strtoul(line, 0, 16);
        line = next;
    }
    return 0;
}

/* Sets (on) or clears the audio bit of the hardware word through /dev/kmem: 0 or -errno. */
static int hw_audio(int on) {
    unsigned long at = ksym("amiga_hw_present");
    if (!at) return -ENOENT;
    int fd = open("/dev/kmem", O_RDWR);
    if (fd < 0) return -errno;
    unsigned word = 0;
    int r = 0;
    /* Kernel addresses lie above 2 GB: beyond what the plain seek takes. */
    long long pos;
    if (syscall(SYS_llseek, fd, 0ul, at, &pos, SEEK_SET) < 0 || read(fd, &word, 4) != 4) r = -errno;
    word = on ? word | 0x10000000u : word & ~0x10000000u;
    if (!r && (syscall(SYS_llseek, fd, 0ul, at, &pos, SEEK_SET) < 0 || write(fd, &word, 4) != 4)) r = -errno;
    close(fd);
    return r;
}

static long ioctl_word(unsigned long code, long value) {
    int v = (int)value;
    long r = ioctl(dsp, code, &v);
    return r < 0 ? -errno : v;
}

/* Writes the file in pieces of `piece` bytes: the bytes written, or -errno. */
static long play(const char* path, long piece) {
    static char data[1 << 20];
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    long n = read(fd, data, sizeof data);
    close(fd);
    if (n < 0) return -errno;
    if (piece <= 0) piece = n ? n : 1;
    long done = 0;
    while (done < n) {
        long k = n - done < piece ? n - done : piece;
        long w = write(dsp, data + done, (size_t)k);
        if (w < 0) return done ? done : -errno;
        if (w == 0) break;
        done += w;
    }
    return done;
}

/* A write of `count` bytes from two mapped pages of zeros followed by a hole: what the
   device took before it reached the hole. */
static long write_to_hole(unsigned long count) {
    char* p = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -errno;
    munmap(p + 2 * 4096, 4096);
    long r = write(dsp, p, (size_t)count);
    if (r < 0) r = -errno;
    munmap(p, 2 * 4096);
    return r;
}

static void on_alarm(int sig) { (void)sig; }

/* A drain cut short by a timer after `ms` milliseconds: 0 or -errno. */
static long cut_sync(long ms) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old);
    struct itimerval t = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
    setitimer(ITIMER_REAL, &t, NULL);
    long r = ioctl(dsp, 0x20005001, 0) < 0 ? -errno : 0;
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    sigaction(SIGALRM, &old, NULL);
    return r;
}

static void run(char* line) {
    char copy[256];
    snprintf(copy, sizeof copy, "%s", line);
    char* p = line;
    char* w = word(&p);
    char* a1 = word(&p);
    char* a2 = word(&p);
    long r = 0;
    if (!*w) return;
    if (!strcmp(w, "insmod")) r = insmod(a1, NULL);
    else if (!strcmp(w, "rmmod")) r = rmmod(a1);
    else if (!strcmp(w, "open")) r = (dsp = open(DSP, O_WRONLY)) < 0 ? -errno : 0;
    else if (!strcmp(w, "close")) r = close(dsp) < 0 ? -errno : 0, dsp = -1;
    else if (!strcmp(w, "reader")) r = (reader = open(DSP, O_RDONLY)) < 0 ? -errno : 0;
    else if (!strcmp(w, "unreader")) r = close(reader) < 0 ? -errno : 0, reader = -1;
    else if (!strcmp(w, "fmt")) r = ioctl_word(0xc0045005, strtol(a1, 0, 0));
    else if (!strcmp(w, "stereo")) r = ioctl_word(0xc0045003, strtol(a1, 0, 0));
    else if (!strcmp(w, "speed")) r = ioctl_word(0xc0045002, strtol(a1, 0, 0));
    else if (!strcmp(w, "mixer")) r = ioctl_word(strtoul(a1, 0, 0), strtol(a2, 0, 0));
    else if (!strcmp(w, "badptr")) r = ioctl(dsp, strtoul(a1, 0, 0), (void*)0x10) < 0 ? -errno : 0;
    else if (!strcmp(w, "play")) r = play(a1, strtol(a2, 0, 0));
    else if (!strcmp(w, "zeros")) {
        static char z[65536];
        long n = strtol(a1, 0, 0);
        r = write(dsp, z, (size_t)(n < (long)sizeof z ? n : (long)sizeof z));
        if (r < 0) r = -errno;
    } else if (!strcmp(w, "hole")) r = write_to_hole(strtoul(a1, 0, 0));
    else if (!strcmp(w, "cutsync")) r = cut_sync(strtol(a1, 0, 0));
    else if (!strcmp(w, "sync")) r = ioctl(dsp, 0x20005001, 0) < 0 ? -errno : 0;
    else if (!strcmp(w, "state")) {
        char text[512];
        int fd = open(DSP, O_RDONLY);
        long want = strtol(a1, 0, 0);
        r = fd < 0 ? -errno : read(fd, text, (size_t)(want < 511 ? want : 511));
        if (fd >= 0) close(fd);
        if (r > 0) {
            text[r] = 0;
            for (char* c = text; *c; c++)
                if (*c == '\n') *c = '|';
                else if (*c == '\t') *c = '_';
            say("cv: state text %s\n", text);
        }
    } else if (!strcmp(w, "hwaudio")) r = hw_audio(atoi(a1));
    else if (!strcmp(w, "iomem")) {
        static char text[8192];
        r = proc_read_file("/proc/iomem", text, sizeof text) < 0 ? -errno : strstr(text, a1) != NULL;
    } else if (!strcmp(w, "irq")) {
        /* The number of the interrupt line that names the handler, or -1. */
        static char text[8192];
        r = proc_read_file("/proc/interrupts", text, sizeof text) < 0 ? -errno : -1;
        char* at = r == -1 ? strstr(text, a1) : NULL;
        if (at) {
            while (at > text && at[-1] != '\n') at--;
            r = strtol(at, 0, 10);
        }
    } else if (!strcmp(w, "sleep")) {
        long ms = strtol(a1, 0, 0);
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
        r = nanosleep(&t, NULL) < 0 ? -errno : 0;
    }
    else r = -9999;
    say("cv: %s -> %ld\n", copy, r);
}

int main(void) {
    return script_main("/test/cv-script", "cv", "kmsg: ", run);
}
