/* What the NFS guest checks share: the network up (loopback and eth0 as 192.0.2.2/24), the
   node name the server sees in each credential, the mount program run on the host's export,
   and steps that the host's script checks or acts on in between. */
#ifndef NFS_GUEST_H
#define NFS_GUEST_H
#include <fcntl.h>
#include <stdarg.h>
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

/* A step that must pass, as a named check: printf-style text, its first word the action. */
static inline int step(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static inline int step(const char* fmt, ...) {
    char text[200], answer[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    int r = host_step(text, answer, sizeof answer);
    if (r) printf("step %s: %s\n", text, answer);
    tt_check(text, r == 0, __FILE__, __LINE__, "the host's check");
    return r;
}

/* The mount options the host chose for this run (/test/nfs.opts), or the plain UDP mount. */
static inline const char* nfs_options(void) {
    static char opts[200];
    int f = open("/test/nfs.opts", O_RDONLY);
    ssize_t n = f >= 0 ? read(f, opts, sizeof opts - 1) : -1;
    if (f >= 0) close(f);
    if (n <= 0) return "vers=2,udp,nolock";
    opts[n] = 0;
    while (n > 0 && (opts[n - 1] == '\n' || opts[n - 1] == ' ')) opts[--n] = 0;
    return opts;
}

/* Calls of procedure proc of NFS version (2 or 3) so far, from /proc/net/rpc/nfs; -1 when
   unreadable. */
static inline long nfs_calls_of(int version, int proc) {
    static char buf[1024];
    int f = open("/proc/net/rpc/nfs", O_RDONLY);
    ssize_t n = f >= 0 ? read(f, buf, sizeof buf - 1) : -1;
    if (f >= 0) close(f);
    if (n <= 0) return -1;
    buf[n] = 0;
    char* p = strstr(buf, version == 3 ? "proc3 " : "proc2 ");
    if (!p) return -1;
    p += 6;
    long count = strtol(p, &p, 10);
    if (proc < 0 || proc >= count) return -1;
    long v = -1;
    for (int i = 0; i <= proc; i++) v = strtol(p, &p, 10);
    return v;
}

/* Calls of NFS version-2 procedure proc so far. */
static inline long nfs_calls(int proc) { return nfs_calls_of(2, proc); }

/* The line of /proc/mounts for dir, without its newline, or "". */
static inline const char* mounts_line(const char* dir) {
    static char buf[4096], line[512];
    line[0] = 0;
    int f = open("/proc/mounts", O_RDONLY);
    ssize_t n = f >= 0 ? read(f, buf, sizeof buf - 1) : -1;
    if (f >= 0) close(f);
    if (n <= 0) return line;
    buf[n] = 0;
    char want[128];
    snprintf(want, sizeof want, " %s nfs ", dir);
    char* p = strstr(buf, want);
    if (!p) return line;
    while (p > buf && p[-1] != '\n') p--;
    size_t len = strcspn(p, "\n");
    if (len >= sizeof line) len = sizeof line - 1;
    memcpy(line, p, len);
    line[len] = 0;
    return line;
}

/* The NFS version of the mount on dir, from /proc/mounts: 3 or 2. */
static inline int nfs_mount_version(const char* dir) { return strstr(mounts_line(dir), ",v3,") ? 3 : 2; }

/* The 32-bit FNV-1a hash, the one the host's scripts compute. */
static inline uint32_t fnv(const unsigned char* p, size_t n, uint32_t h) {
    while (n--) h = (h ^ *p++) * 16777619u;
    return h;
}
#define FNV_START 2166136261u

/* A whole file read in pieces of chunk bytes: its size, or -errno; the hash in *hash. */
static inline long read_hash(const char* path, size_t chunk, uint32_t* hash) {
    static unsigned char buf[16384];
    if (chunk > sizeof buf) chunk = sizeof buf;
    int f = open(path, O_RDONLY);
    if (f < 0) return -errno;
    long total = 0;
    uint32_t h = FNV_START;
    for (;;) {
        ssize_t n = read(f, buf, chunk);
        if (n < 0) {
            long e = -errno;
            close(f);
            return e;
        }
        if (n == 0) break;
        h = fnv(buf, (size_t)n, h);
        total += n;
    }
    close(f);
    *hash = h;
    return total;
}

#endif
