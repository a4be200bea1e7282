/* What the NFS guest checks share: the network up (loopback and eth0 as 192.0.2.2/24), the
   node name the server sees in each credential, the mount program run on the host's export,
   and steps that the host's script checks or acts on in between. */
#ifndef NFS_GUEST_H
#define NFS_GUEST_H
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include "tavektest.h"
#include "ether_guest.h"

#define NFS_HOST "192.0.2.1"
#define NFS_NODENAME "nfsguest"
#define STEP_PORT 7001

static inline int nfs_net_up(void) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int e = configure("lo", IP(127, 0, 0, 1));
    if (!e) e = configure("eth0", IP(192, 0, 2, 2));
    if (!e && syscall(SYS_sethostname, NFS_NODENAME, sizeof NFS_NODENAME - 1) < 0) e = -errno;
    return e;
}

/* Whether the kernel offers the "nfs" file-system type. */
static inline int nfs_in_kernel(void) {
    static char buf[2048];
    int f = open("/proc/filesystems", O_RDONLY);
    if (f < 0) return 0;
    ssize_t n = read(f, buf, sizeof buf - 1);
    close(f);
    if (n <= 0) return 0;
    buf[n] = 0;
    for (char* p = buf; (p = strstr(p, "nfs")); p += 3)
        if ((p == buf || p[-1] == '\t' || p[-1] == ' ') && (p[3] == '\n' || p[3] == 0)) return 1;
    return 0;
}

/* /bin/mount -v -t nfs 192.0.2.1:path dir -o options: the tool's exit status. */
static inline int nfs_mount_tool(const char* path, const char* dir, const char* options) {
    char source[128];
    snprintf(source, sizeof source, NFS_HOST ":%s", path);
    char* argv[] = {"/bin/mount", "-v", "-t", "nfs", source, (char*)dir, "-o", (char*)options, 0};
    if (!options) argv[6] = 0;
    return run(argv);
}

/* One step with the host: "step SEQ NAME" to its port 7001; the answer ("ok" or "fail: why")
   in answer. 0 when the host said ok. A step asked again has the same number, and the host
   answers it without doing it twice. */
static inline int host_step(const char* name, char* answer, int room) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(STEP_PORT);
    to.sin_addr.s_addr = htonl(IP(192, 0, 2, 1));
    char msg[128];
    static int seq;
    int len = snprintf(msg, sizeof msg, "step %d %s", ++seq, name);
    int got = -1;
    /* The host may be busy with the previous step's checks: ask again every few seconds. */
    for (int tries = 0; tries < 40 && got < 0; tries++) {
        sendto(s, msg, (size_t)len, 0, (struct sockaddr*)&to, sizeof to);
        struct pollfd f = {s, POLLIN, 0};
        if (poll(&f, 1, 3000) == 1) {
            ssize_t n = recv(s, answer, (size_t)room - 1, 0);
            if (n > 0) {
                answer[n] = 0;
                got = 0;
            }
        }
    }
    close(s);
    if (got < 0) snprintf(answer, (size_t)room, "fail: no answer from the host");
    return strncmp(answer, "ok", 2) == 0 ? 0 : -1;
}

/* A step that must pass, as a named check. */
#define STEP(name)                                                                 \
    do {                                                                           \
        char answer_[256];                                                         \
        int r_ = host_step((name), answer_, sizeof answer_);                       \
        if (r_) printf("step %s: %s\n", (name), answer_);                          \
        CHECK("host step " name, r_ == 0);                                         \
    } while (0)

#endif
