/* The generic socket options on sockets of a family other than TCP's, set by an unprivileged
   user: a netlink socket's protocol number is its unit, so unit 6 must not be taken for TCP
   by the keepalive option. */
#include <errno.h>
#include <netlink.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define USER_ID 1000

static int get_int(int fd, int name) {
    int v = -12345;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, name, &v, &len) < 0) return -errno - 100000;
    return v;
}

static int set_int(int fd, int name, int v) {
    return setsockopt(fd, SOL_SOCKET, name, &v, sizeof v) < 0 ? errno : 0;
}

static void keepalive_on_every_netlink_unit(void) {
    for (int unit = 0; unit < 32; ++unit) {
        char name[64];
        int fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, unit);
        snprintf(name, sizeof name, "netlink unit %d socket", unit);
        if (!CHECK(name, fd >= 0)) continue;
        snprintf(name, sizeof name, "SO_KEEPALIVE on unit %d", unit);
        CHECK_INT(name, set_int(fd, SO_KEEPALIVE, 1), 0);
        CHECK_INT(name, get_int(fd, SO_KEEPALIVE), 1);
        snprintf(name, sizeof name, "SO_KEEPALIVE off on unit %d", unit);
        CHECK_INT(name, set_int(fd, SO_KEEPALIVE, 0), 0);
        CHECK_INT(name, get_int(fd, SO_KEEPALIVE), 0);
        close(fd);
    }
}

int main(void) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(USER_ID) < 0 || setuid(USER_ID) < 0) _exit(2);
        keepalive_on_every_netlink_unit();
        _exit(tt_failures() != 0);
    }
    int status = -1;
    CHECK("fork", pid > 0);
    if (pid > 0) waitpid(pid, &status, 0);
    CHECK_INT("the unprivileged checks passed", status, 0);
    return tt_done();
}
