/* The neighbour requests of routing netlink from programs: the nbr tool adding, replacing,
   listing and deleting entries of the test table (module nbrtest, family 30, on loopback),
   proxy entries, requests the kernel must refuse, and the table's sysctl directories. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netlink.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tavektest.h>
#include "tool_run.h"
#include <unistd.h>

#define OUT "/tmp/nbr.out"

static char text[4096];

static int nbr(const char* line) { return tool_run("/bin/nbr", line, OUT, text, sizeof text); }

static int run(char* a0, char* a1) {
    char* argv[] = {a0, a1, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        execve(a0, argv, environ);
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

static void tool(void) {
    CHECK_INT("add permanent",
              nbr("-f 30 add 10.1.2.3 dev lo lladdr 02:00:00:00:00:07 state permanent"), 0);
    CHECK_INT("add stale", nbr("-f 30 add 10.1.2.4 dev lo lladdr 02:00:00:00:00:08 state stale"), 0);
    CHECK_INT("list", nbr("-f 30 list"), 0);
    CHECK("listed permanent", strstr(text, "10.1.2.3 dev lo lladdr 02:00:00:00:00:07 permanent\n"));
    CHECK("listed stale", strstr(text, "10.1.2.4 dev lo lladdr 02:00:00:00:00:08 stale\n"));
    /* Another address for a valid entry needs replace. */
    CHECK_INT("changed address refused",
              nbr("-f 30 add 10.1.2.3 dev lo lladdr 02:00:00:00:00:09 state permanent"), 1);
    CHECK("refusal named", strstr(text, "Operation not permitted"));
    CHECK_INT("replace", nbr("-f 30 add 10.1.2.3 dev lo lladdr 02:00:00:00:00:09 state reachable replace"), 0);
    nbr("-f 30");
    CHECK("replaced", strstr(text, "10.1.2.3 dev lo lladdr 02:00:00:00:00:09 reachable\n"));
    /* Delete leaves a failed entry, with no address to show. */
    CHECK_INT("delete", nbr("-f 30 del 10.1.2.3 dev lo"), 0);
    nbr("-f 30 list");
    CHECK("deleted is failed", strstr(text, "10.1.2.3 dev lo failed\n"));
    CHECK_INT("delete unknown", nbr("-f 30 del 10.9.9.9 dev lo"), 1);
    CHECK_INT("delete without device", nbr("-f 30 del 10.1.2.4"), 1);
    CHECK_INT("proxy add", nbr("-f 30 add 10.1.2.5 proxy"), 0);
    CHECK_INT("proxy del", nbr("-f 30 del 10.1.2.5 proxy"), 0);
    CHECK_INT("proxy gone", nbr("-f 30 del 10.1.2.5 proxy"), 1);
    CHECK("gone named", strstr(text, "No such file or directory"));
    CHECK_INT("bad state word", nbr("-f 30 add 10.1.2.6 dev lo state sleepy"), 2);
    CHECK_INT("bad address", nbr("-f 30 add 10.1.2 dev lo"), 2);
    CHECK_INT("bad link address", nbr("-f 30 add 10.1.2.6 dev lo lladdr 02:0"), 2);
    /* A family with no table (IPv4 has ARP's). */
    CHECK_INT("no table: empty list", nbr("-f 31 list"), 0);
    CHECK_STR("no table: nothing listed", text, "");
    CHECK_INT("no table: add refused", nbr("-f 31 add 10.1.2.3 dev lo lladdr 02:00:00:00:00:07"), 1);
    CHECK("no table named", strstr(text, "Cannot assign requested address"));
}

struct request {
    struct netlink_header h;
    uint8_t family, pad1;
    uint16_t pad2;
    int32_t ifindex;
    uint16_t state;
    uint8_t flags, type;
    uint16_t dst_len, dst_type;
    uint8_t key[4];
    uint16_t ll_len, ll_type;
    uint8_t mac[8];
};

/* The acknowledgement's error for one add request. */
static int raw_add(uint16_t state, uint16_t dst_len, uint16_t ll_len, uint32_t msg_len) {
    static uint32_t seq = 100;
    int fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, 0);
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, 0, 0};
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) < 0) return 99;
    struct request r;
    memset(&r, 0, sizeof r);
    r.h.msg_len = msg_len;
    r.h.msg_type = 28;
    r.h.msg_flags = NETLINK_F_REQUEST | NETLINK_F_ACK | NETLINK_F_CREATE;
    r.h.msg_seq = ++seq;
    r.family = 30;
    r.ifindex = 1;
    r.state = state;
    r.dst_len = dst_len;
    r.dst_type = 1;
    r.key[0] = 10, r.key[3] = 77;
    r.ll_len = ll_len;
    r.ll_type = 2;
    sendto(fd, &r, msg_len, 0, (struct sockaddr*)&a, sizeof a);
    static char answer[512];
    int n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    close(fd);
    struct netlink_header* h = (struct netlink_header*)answer;
    if (n < 20 || h->msg_type != NETLINK_MSG_ERROR || h->msg_seq != seq) return 98;
    return ((struct netlink_error_payload*)NETLINK_PAYLOAD(h))->error;
}

static void refusals(void) {
    const uint32_t whole = sizeof(struct request);
    CHECK_INT("two states at once", raw_add(0x06, 8, 10, whole), -EINVAL);
    CHECK_INT("state past eight bits", raw_add(0x180, 8, 10, whole), -EINVAL);
    CHECK_INT("short destination", raw_add(0x80, 7, 10, whole), -EINVAL);
    CHECK_INT("short link address", raw_add(0x80, 8, 9, whole), -EINVAL);
    /* The message ends inside the destination: the attribute is not there. */
    CHECK_INT("cut message", raw_add(0x80, 8, 10, 30), -EINVAL);
    CHECK_INT("a whole request works", raw_add(0x80, 8, 10, whole), 0);
    nbr("-f 30");
    CHECK("raw entry listed", strstr(text, "10.0.0.77 dev lo lladdr 00:00:00:00:00:00 permanent\n"));
}

static int entries_in(const char* path) {
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

static const char* read_file(const char* path) {
    static char value[64];
    int fd = open(path, O_RDONLY);
    ssize_t n = fd < 0 ? 0 : read(fd, value, sizeof value - 1);
    value[n > 0 ? n : 0] = 0;
    if (fd >= 0) close(fd);
    return value;
}

static void directories(void) {
    CHECK_INT("default has 16", entries_in("/proc/sys/net/nbrtest/neigh/default"), 16);
    CHECK_INT("lo has 12", entries_in("/proc/sys/net/nbrtest/neigh/lo"), 12);
    CHECK_STR("queue length", read_file("/proc/sys/net/nbrtest/neigh/default/unres_qlen"), "3\n");
    /* Kept in ticks, shown in seconds. */
    CHECK_STR("base reachable time", read_file("/proc/sys/net/nbrtest/neigh/lo/base_reachable_time"),
              "30\n");
    CHECK_STR("retransmission in ticks", read_file("/proc/sys/net/nbrtest/neigh/lo/retrans_time"), "100\n");
    int fd = open("/proc/sys/net/nbrtest/neigh/lo/unres_qlen", O_WRONLY);
    CHECK_INT("write", write(fd, "7\n", 2), 2);
    close(fd);
    CHECK_STR("written", read_file("/proc/sys/net/nbrtest/neigh/lo/unres_qlen"), "7\n");
    CHECK_STR("default untouched", read_file("/proc/sys/net/nbrtest/neigh/default/unres_qlen"), "3\n");
    CHECK_STR("collector interval", read_file("/proc/sys/net/nbrtest/neigh/default/gc_interval"), "30\n");
}

int main(void) {
    CHECK_INT("load the test table", run("/sbin/modprobe", "nbrtest"), 0);
    tool();
    refusals();
    directories();
    CHECK_INT("unload", run("/sbin/rmmod", "nbrtest"), 0);
    CHECK("directories gone", entries_in("/proc/sys/net/nbrtest/neigh/default") < 0);
    CHECK_INT("list after unload", nbr("-f 30"), 0);
    CHECK_STR("nothing left", text, "");
    return tt_done();
}
