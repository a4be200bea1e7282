/* What the Ethernet guest programs share: eth0 and eth1 given an address and brought up
   through the interface ioctls, tools run with their output on the console, and time. */
#ifndef ETHER_GUEST_H
#define ETHER_GUEST_H
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define IP(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCSIFADDR 0x8916
#define SIOCSIFNETMASK 0x891c

struct sockaddr_in4 {
    uint16_t family, port;
    uint32_t addr;
    uint8_t zero[8];
};

struct ifreq_in {
    char name[16];
    union {
        struct sockaddr_in4 in;
        struct {
            uint16_t family;
            uint8_t data[14];
        } hw;
        short flags;
    } u;
};

/* The socket the interface ioctls go through. */
static int fd;

static inline int if_set_addr(const char* name, unsigned cmd, uint32_t a) {
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, name);
    r.u.in.family = 2;
    r.u.in.addr = a;
    return ioctl(fd, cmd, &r) < 0 ? -errno : 0;
}

static inline int if_up(const char* name) {
    struct ifreq_in r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, name);
    if (ioctl(fd, SIOCGIFFLAGS, &r) < 0) return -errno;
    r.u.flags |= 1;
    return ioctl(fd, SIOCSIFFLAGS, &r) < 0 ? -errno : 0;
}

static inline int configure(const char* name, uint32_t a) {
    int e = if_set_addr(name, SIOCSIFADDR, a);
    if (!e) e = if_set_addr(name, SIOCSIFNETMASK, IP(255, 255, 255, 0));
    if (!e) e = if_up(name);
    return e;
}

/* Runs a tool with its output on the console. */
static inline int run(char* argv[]) {
    pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv, environ);
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static inline void nap(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0) {}
}

static inline long now_ms(void) {
    struct timeval t;
    gettimeofday(&t, 0);
    return t.tv_sec * 1000L + t.tv_usec / 1000;
}

#endif
