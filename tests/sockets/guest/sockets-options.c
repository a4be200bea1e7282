/* The generic socket options (level SOL_SOCKET): buffer sizes clamped to the net.core maxima
   and what they do to a sender, time-outs, linger, credentials, errors, the privileged ones,
   and the length and pointer checks of setsockopt and getsockopt. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Sets options on AF_UNIX sockets, reads them back and, for buffer sizes and time-outs, also
   watches what a real send or receive then does. get_int and set_int cover the options that hold
   one int; the others call getsockopt and setsockopt directly. The buffer tests also change a
   system-wide maximum under /proc/sys/net/core and put it back, so the program has to run as root,
   as do the checks of privileged options, which fork a child that gives up root and returns its
   verdict as an exit status. */
static int child_status(pid_t pid) {
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

/* The start value -12345 shows up if a call succeeds without writing. Errors are moved down by
   100000 so they cannot be mistaken for an option's value: ENOPROTOOPT comes back as -ENOPROTOOPT
   - 100000. */
static int get_int(int fd, int name) {
    int v = -12345;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, name, &v, &len) < 0) return -errno - 100000;
    return v;
}

/* Returns 0 or a positive errno, unlike get_int, whose errors are negative. */
static int set_int(int fd, int name, int v) {
    return setsockopt(fd, SOL_SOCKET, name, &v, sizeof v) < 0 ? errno : 0;
}

/* The zeroed buffer and a read of at most 31 bytes keep the text terminated. Returns -1 if the
   file cannot be opened, which fails the callers' checks for a positive value. */
static int read_sysctl(const char* name) {
    char path[64], text[32] = {0};
    snprintf(path, sizeof path, "/proc/sys/net/core/%s", name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    read(fd, text, sizeof text - 1);
    close(fd);
    return atoi(text);
}

/* Succeeds only if the whole text is written in one call; -1 stands for a failed open as well as a
   failed write. */
static int write_sysctl(const char* name, int value) {
    char path[64], text[32];
    snprintf(path, sizeof path, "/proc/sys/net/core/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -1;
    int n = snprintf(text, sizeof text, "%d\n", value);
    int r = write(fd, text, (size_t)n) == n ? 0 : -1;
    close(fd);
    return r;
}

/* Datagrams of `size` bytes that a non-blocking sender gets out before EAGAIN. */
static int sends_until_full(int fd, int size) {
    static char payload[4096];
    int n = 0;
    while (n < 1000 && send(fd, payload, (size_t)size, MSG_DONTWAIT) == size) ++n;
    return n;
}

static void buffer_sizes(void) {
    /* These values are needed again below: as the expected clamp and to restore wmem_max. */
    int wmax = read_sysctl("wmem_max"), rmax = read_sysctl("rmem_max");
    CHECK("net.core wmem_max readable", wmax > 0);
    CHECK("net.core rmem_max readable", rmax > 0);
    CHECK_INT("net.core optmem_max", read_sysctl("optmem_max"), 10240);
    CHECK("net.core wmem_default", read_sysctl("wmem_default") > 0);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_INT("SO_SNDBUF 1", set_int(fd, SO_SNDBUF, 1), 0);
    /* The kernel doubles what it is given, and 2 is still below the minimum, so the minimum is
       used. */
    CHECK_INT("SO_SNDBUF 1 gives the 2048 floor", get_int(fd, SO_SNDBUF), 2048);
    set_int(fd, SO_SNDBUF, 100000000);
    CHECK_INT("SO_SNDBUF past wmem_max gives twice the maximum", get_int(fd, SO_SNDBUF),
              2 * wmax);
    set_int(fd, SO_RCVBUF, -1);
    /* -1 is treated as a huge unsigned size, so the maximum applies and is then doubled. */
    CHECK_INT("SO_RCVBUF -1 gives twice rmem_max", get_int(fd, SO_RCVBUF), 2 * rmax);
    set_int(fd, SO_RCVBUF, 1);
    CHECK_INT("SO_RCVBUF 1 gives the 256 floor", get_int(fd, SO_RCVBUF), 256);
    /* the maximum is read at each call */
    CHECK_INT("lower wmem_max", write_sysctl("wmem_max", 10000), 0);
    set_int(fd, SO_SNDBUF, 100000);
    /* 100000 is cut to the 10000 just written and then doubled. */
    CHECK_INT("SO_SNDBUF clamped to the new wmem_max", get_int(fd, SO_SNDBUF), 20000);
    /* twice a huge maximum does not wrap to a negative limit */
    write_sysctl("wmem_max", 0x7fffffff);
    set_int(fd, SO_SNDBUF, 0x50000000);
    /* 0x50000000 is 1342177280, and twice that is 2684354560, more than an int can hold, so the
       largest int is expected. */
    CHECK_INT("SO_SNDBUF past half the largest int", get_int(fd, SO_SNDBUF), 0x7fffffff);
    /* The maximum is shared by the whole system, and the larger send buffer requested below
       depends on it too. */
    write_sysctl("wmem_max", wmax);
    CHECK_INT("wmem_max restored", read_sysctl("wmem_max"), wmax);
    close(fd);

    /* A smaller send buffer lets fewer datagrams wait unread. */
    int sv[2];
    CHECK("datagram pair", socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    /* Gives the receiver plenty of room, so that the sender's own limit is the one reached. */
    set_int(sv[1], SO_RCVBUF, rmax);
    set_int(sv[0], SO_SNDBUF, 1);
    int small = sends_until_full(sv[0], 1000);
    close(sv[0]);
    close(sv[1]);
    /* A new pair is needed because unread datagrams still count against the old sender. */
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    set_int(sv[1], SO_RCVBUF, rmax);
    set_int(sv[0], SO_SNDBUF, 32768);
    int large = sends_until_full(sv[0], 1000);
    /* The limit covers the kernel's overhead as well as the data, so the exact number is left open
       between 1 and 3. */
    CHECK("a 2048-byte send buffer holds few 1000-byte datagrams", small >= 1 && small <= 3);
    CHECK("a larger one holds more", large > small);
    errno = 0;
    char byte = 0;
    /* Uses a single byte to show that the sender is refused whatever the size, not just for
       another 1000 bytes. */
    CHECK_INT("the full sender's next send", send(sv[0], &byte, 1, MSG_DONTWAIT) < 0 ? errno : 0,
              EAGAIN);
    close(sv[0]);
    close(sv[1]);
}

static void time_outs(void) {
    int sv[2];
    CHECK("datagram pair", socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    struct timeval tv = {0, 1};
    socklen_t len = sizeof tv;
    CHECK_INT("SO_RCVTIMEO {0, 1}", setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv),
              0);
    /* Filled with ones so the values checked next must have been written by getsockopt. */
    memset(&tv, 0xff, sizeof tv);
    CHECK_INT("get SO_RCVTIMEO", getsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    /* A tick is 10 ms here, so any time-out is rounded up to a multiple of 10000 microseconds. */
    CHECK("one microsecond rounds up to one tick", tv.tv_sec == 0 && tv.tv_usec == 10000);
    CHECK_INT("its length", len, sizeof tv);
    /* microseconds are not checked; a huge count does not wrap into a negative time */
    tv.tv_sec = 1, tv.tv_usec = 0x7fffffff;
    /* 0x7fffffff microseconds are 2147.483647 seconds; with the one second this is 2148.483647,
       which rounds up to 2148.49. */
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    getsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    CHECK("a second and 2147 more read back", tv.tv_sec == 2148 && tv.tv_usec == 490000);
    tv.tv_sec = 0, tv.tv_usec = 50000;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    errno = 0;
    CHECK_INT("a blocking receive times out", recv(sv[1], &byte, 1, 0) < 0 ? errno : 0, EAGAIN);
    tv.tv_sec = 0, tv.tv_usec = 0;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    /* A value that must be overwritten, so the zeros read back come from the kernel and not from
       the lines above. */
    tv.tv_sec = 7;
    getsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    CHECK("{0, 0} waits for ever and reads back as {0, 0}", tv.tv_sec == 0 && tv.tv_usec == 0);
    CHECK_INT("a short time value", setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, 4) < 0 ? errno : 0,
              EINVAL);

    /* A sender whose buffer is full waits no longer than its send time-out. */
    set_int(sv[0], SO_SNDBUF, 1);
    /* Fills the buffer first, so the blocking send below has to wait. */
    sends_until_full(sv[0], 1000);
    tv.tv_sec = 0, tv.tv_usec = 50000;
    CHECK_INT("SO_SNDTIMEO", setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    static char payload[1000];
    errno = 0;
    CHECK_INT("a blocking send times out", send(sv[0], payload, sizeof payload, 0) < 0 ? errno : 0,
              EAGAIN);
    /* Differs from the time-out that was set, so a call that wrote nothing would be noticed. 50000
       is exactly five ticks and comes back unrounded. */
    tv.tv_sec = 2, tv.tv_usec = 0;
    getsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    CHECK("SO_SNDTIMEO reads back", tv.tv_sec == 0 && tv.tv_usec == 50000);
    close(sv[0]);
    close(sv[1]);
}

static void linger_and_flags(void) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct linger l = {1, 5};
    socklen_t len = sizeof l;
    CHECK_INT("SO_LINGER {1, 5}", setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    memset(&l, 0, sizeof l);
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
    CHECK("SO_LINGER reads back", l.l_onoff == 1 && l.l_linger == 5);
    l.l_onoff = 1, l.l_linger = 0x7fffffff;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
    /* The time is kept in ticks, 100 a second, so the largest int divided by 100 and rounded down
       is the most that can be read back. */
    CHECK_INT("a huge linger time is capped", l.l_linger, 21474836);
    l.l_onoff = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
    CHECK_INT("linger off", l.l_onoff, 0);
    /* Four bytes would cover l_onoff alone. */
    CHECK_INT("SO_LINGER needs both words",
              setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, 4) < 0 ? errno : 0, EINVAL);

    CHECK_INT("SO_TYPE of a stream socket", get_int(fd, SO_TYPE), SOCK_STREAM);
    CHECK_INT("SO_TYPE cannot be set", set_int(fd, SO_TYPE, 2), ENOPROTOOPT);
    CHECK_INT("SO_ERROR with nothing pending", get_int(fd, SO_ERROR), 0);
    CHECK_INT("SO_PASSCRED off", get_int(fd, SO_PASSCRED), 0);
    set_int(fd, SO_PASSCRED, 7);
    CHECK_INT("SO_PASSCRED on reads as 1", get_int(fd, SO_PASSCRED), 1);
    CHECK_INT("SO_ACCEPTCONN of a socket not listening", get_int(fd, SO_ACCEPTCONN), 0);
    CHECK_INT("SO_SNDLOWAT reads 1", get_int(fd, SO_SNDLOWAT), 1);
    CHECK_INT("SO_SNDLOWAT cannot be set", set_int(fd, SO_SNDLOWAT, 5), ENOPROTOOPT);
    set_int(fd, SO_RCVLOWAT, -1);
    /* A negative low-water mark is taken as the largest int, and 0 below is raised to 1, so the
       stored mark is at least 1. */
    CHECK_INT("SO_RCVLOWAT -1", get_int(fd, SO_RCVLOWAT), 0x7fffffff);
    set_int(fd, SO_RCVLOWAT, 0);
    CHECK_INT("SO_RCVLOWAT 0 means 1", get_int(fd, SO_RCVLOWAT), 1);
    set_int(fd, SO_KEEPALIVE, 1);
    CHECK_INT("SO_KEEPALIVE", get_int(fd, SO_KEEPALIVE), 1);
    set_int(fd, SO_REUSEADDR, 1);
    CHECK_INT("SO_REUSEADDR", get_int(fd, SO_REUSEADDR), 1);
    CHECK_INT("an unknown option", set_int(fd, 99, 1), ENOPROTOOPT);
    CHECK_INT("an unknown option read", get_int(fd, 99), -ENOPROTOOPT - 100000);
    /* set_int passes four bytes, which is not the size of a filter program's descriptor, so the
       length is refused before the value matters. */
    CHECK_INT("SO_ATTACH_FILTER of a wrong size", set_int(fd, SO_ATTACH_FILTER, 0), EINVAL);
    CHECK_INT("SO_DETACH_FILTER with none attached", set_int(fd, SO_DETACH_FILTER, 0), ENONET);
    close(fd);

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr address = {AF_UNIX, {0}};
    /* Length 2 covers the family field alone, which asks an AF_UNIX socket for autobind. Without a
       name the listen below would fail. */
    bind(listener, &address, 2); /* an automatic name */
    CHECK_INT("listen", listen(listener, 1), 0);
    CHECK_INT("SO_ACCEPTCONN of a listener", get_int(listener, SO_ACCEPTCONN), 1);
    close(listener);
}

static void peer_credentials_and_lengths(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    struct ucred c;
    socklen_t len = sizeof c;
    CHECK_INT("SO_PEERCRED", getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &c, &len), 0);
    CHECK("the peer is this process", c.pid == getpid() && c.uid == (int)getuid() && c.gid == (int)getgid());
    CHECK_INT("its length", len, sizeof c);
    /* The second word must keep its -7, which shows that no more than the 4 bytes asked for were
       written. */
    int word[2] = {-7, -7};
    len = 4;
    getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, word, &len);
    CHECK("a 4-byte buffer gets the pid alone", word[0] == getpid() && word[1] == -7 && len == 4);

    int v = 0;
    /* The length is cut to the size of the value, and the call stores the 4 bytes really copied. */
    len = (socklen_t)-1;
    CHECK_INT("a negative length reads the whole value",
              getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &v, &len), 0);
    CHECK("value and length", v == SOCK_STREAM && len == 4);
    short half = 0x5555;
    len = 1;
    getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &half, &len);
    /* Assumes a big-endian machine: the first byte of the int 1 is 0 and lands in the high byte of
       half, while the low byte keeps its 0x55. */
    CHECK("a 1-byte length copies one byte", len == 1 && (half & 0xff) == 0x55 &&
                                                 ((unsigned short)half >> 8) == 0);
    errno = 0;
    /* These options need a whole int, so 3 bytes are too few. */
    CHECK_INT("setsockopt length 3", setsockopt(sv[0], SOL_SOCKET, SO_REUSEADDR, &v, 3) < 0 ? errno : 0,
              EINVAL);
    errno = 0;
    CHECK_INT("setsockopt negative length",
              setsockopt(sv[0], SOL_SOCKET, SO_REUSEADDR, &v, (socklen_t)-1) < 0 ? errno : 0, EINVAL);
    errno = 0;
    /* An address outside the program's own memory; the call must return EFAULT and leave the
       process running. The two getsockopt calls below try the same with the length and with the
       value. */
    CHECK_INT("setsockopt value at a bad address",
              setsockopt(sv[0], SOL_SOCKET, SO_REUSEADDR, (void*)0xc0000000, 4) < 0 ? errno : 0,
              EFAULT);
    errno = 0;
    CHECK_INT("getsockopt length at a bad address",
              getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &v, (socklen_t*)0xc0000000) < 0 ? errno : 0,
              EFAULT);
    len = 4;
    errno = 0;
    CHECK_INT("getsockopt value at a bad address",
              getsockopt(sv[0], SOL_SOCKET, SO_TYPE, (void*)0xc0000000, &len) < 0 ? errno : 0,
              EFAULT);
    close(sv[0]);
    close(sv[1]);
}

/* What only a privileged caller may set. */
static void privileged_options(void) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_INT("SO_DEBUG as root", set_int(fd, SO_DEBUG, 1), 0);
    CHECK_INT("SO_DEBUG reads back", get_int(fd, SO_DEBUG), 1);
    CHECK_INT("SO_PRIORITY 7 as root", set_int(fd, SO_PRIORITY, 7), 0);
    CHECK_INT("SO_BINDTODEVICE of no device", setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "nosuch0", 8) < 0 ? errno : 0,
              ENODEV);
    CHECK_INT("SO_BINDTODEVICE of the empty name", setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "\0\0\0", 4), 0);
    /* The child uses the socket that root created, so the checks show that privilege is tested at
       each call and not when the socket is made. */
    pid_t pid = fork();
    if (pid == 0) {
        setuid(1000);
        /* The chain stops at the first mismatch. Turning SO_DEBUG off is allowed to anyone,
           turning it on is not; priorities 0 to 6 are free, while 7 and -1 need privilege. If
           setuid had failed, the first call would succeed and ok would be 0. */
        int ok = set_int(fd, SO_DEBUG, 1) == EACCES && set_int(fd, SO_DEBUG, 0) == 0 &&
                 set_int(fd, SO_PRIORITY, 7) == EPERM && set_int(fd, SO_PRIORITY, -1) == EPERM &&
                 set_int(fd, SO_PRIORITY, 6) == 0 && get_int(fd, SO_PRIORITY) == 6 &&
                 setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo\0\0", 4) == -1 && errno == EPERM;
        /* Only one pass or fail reaches the parent, which reports it as a single check; _exit
           skips the exit handlers inherited from the parent. */
        _exit(ok ? 0 : 1);
    }
    CHECK_INT("an unprivileged caller: SO_DEBUG, SO_PRIORITY, SO_BINDTODEVICE", child_status(pid),
              0);
    close(fd);
}

int main(void) {
    buffer_sizes();
    time_outs();
    linger_and_flags();
    peer_credentials_and_lengths();
    privileged_options();
    return tt_done();
}
