/* What the serial-board peer programs share: the terminal settings record and its flags,
   raw settings, line reads, pauses and the kernel's clock, and a shell started on a port. */
#ifndef SERIAL_PEER_H
#define SERIAL_PEER_H
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

struct kterm {
    unsigned iflag, oflag, cflag, lflag;
    unsigned char cc[19];
    unsigned char line;
    unsigned ispeed, ospeed;
};
enum { GET_ATTR = 0x402c7413, SET_ATTR = 0x802c7414, OUTQ = 0x40047473, SET_CTTY = 0x540e,
       GET_COUNTERS = 0x545d, GET_LINES = 0x5415 };
enum { IXON_ = 0x200, IXOFF_ = 0x400, ICANON_ = 0x100, ECHO_ = 0x8, ISIG_ = 0x80, ICRNL_ = 0x100,
       OPOST_ = 0x1, ONLCR_ = 0x2, CREAD_ = 0x800, CLOCAL_ = 0x8000, HUPCL_ = 0x4000,
       CSTOPB_ = 0x400, PARENB_ = 0x1000, PARODD_ = 0x2000, CRTSCTS_ = 0x80000000u };
enum { VMIN_ = 5, VTIME_ = 7 };

static inline void sleep_for(double s) {
    struct timespec t = {(long)s, (long)((s - (long)s) * 1e9)};
    nanosleep(&t, 0);
}

/* Seconds since boot by the kernel's clock. */
static inline double uptime(void) {
    char buf[64] = {0};
    int fd = open("/proc/uptime", O_RDONLY);
    if (fd < 0) return -1;
    read(fd, buf, sizeof buf - 1);
    close(fd);
    /* "SECONDS.HUNDREDTHS ..." */
    double v = 0, scale = 0;
    for (char* p = buf; *p && *p != ' '; p++) {
        if (*p == '.') scale = 1;
        else if (*p >= '0' && *p <= '9') {
            if (scale) v += (*p - '0') * (scale /= 10);
            else v = v * 10 + (*p - '0');
        }
    }
    return v;
}

static inline void sleep_until(double at) {
    double now = uptime();
    if (now < at) sleep_for(at - now);
}

/* Raw settings: no input, output or local processing; `cflag` holds speed and framing. */
static inline int set_raw(int fd, unsigned cflag, unsigned iflag, int vmin, int vtime) {
    struct kterm t;
    if (ioctl(fd, GET_ATTR, &t) < 0) return -1;
    t.iflag = iflag;
    t.oflag = 0;
    t.lflag = 0;
    t.cflag = cflag | CREAD_;
    t.cc[VMIN_] = (unsigned char)vmin;
    t.cc[VTIME_] = (unsigned char)vtime;
    return ioctl(fd, SET_ATTR, &t);
}

static inline int read_line(int fd, char* buf, int size) {
    int n = 0;
    while (n < size - 1) {
        char c;
        if (read(fd, &c, 1) != 1) break;
        buf[n++] = c;
        if (c == '\n') break;
    }
    buf[n] = 0;
    return n;
}

/* A child that runs /bin/sh as a session leader on the port at `path`, 9600 bit/s with line
   editing and echo, the way a login would leave it; its pid. */
static inline int start_shell(const char* path) {
    int pid = fork();
    if (pid != 0) return pid;
    setsid();
    int fd = open(path, O_RDWR);
    if (fd < 0) _exit(2);
    ioctl(fd, SET_CTTY, 0);
    struct kterm t;
    ioctl(fd, GET_ATTR, &t);
    t.iflag = ICRNL_;
    t.oflag = OPOST_ | ONLCR_;
    t.lflag = ICANON_ | ECHO_ | ISIG_;
    t.cflag = 13 | 0x300 | CREAD_ | CLOCAL_ | HUPCL_;
    ioctl(fd, SET_ATTR, &t);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    char* argv[] = {"/bin/sh", 0};
    char* envp[] = {"PATH=/bin", "HOME=/", 0};
    execve("/bin/sh", argv, envp);
    _exit(127);
}

#endif
