/* The RPC layer seen from a program: the four debug masks under /proc/sys/sunrpc take and
   refuse their texts, read back with a newline, and /proc/net/rpc is there from boot. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "tavektest.h"

/* Writes text to a mask in one call: the count written, or -errno. */
static long put(const char* name, const char* text) {
    char path[64];
    snprintf(path, sizeof path, "/proc/sys/sunrpc/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long n = write(fd, text, strlen(text));
    if (n < 0) n = -errno;
    close(fd);
    return n;
}

static const char* get(const char* name, size_t size) {
    static char buf[32];
    char path[64];
    snprintf(path, sizeof path, "/proc/sys/sunrpc/%s", name);
    memset(buf, 0, sizeof buf);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return "(no file)";
    ssize_t n = read(fd, buf, size);
    close(fd);
    return n < 0 ? "(error)" : buf;
}

int main(void) {
    static const char* const masks[] = {"rpc_debug", "nfs_debug", "nfsd_debug", "nlm_debug"};
    for (int i = 0; i < 4; i++) {
        CHECK_STR(masks[i], get(masks[i], 16), "0\n");
        CHECK_INT("spaces, a digit and a newline", put(masks[i], "  5\n"), 4);
        CHECK_STR("read back", get(masks[i], 16), "5\n");
        CHECK_INT("0x10", put(masks[i], "0x10"), -EINVAL);
        CHECK_INT("twenty digits", put(masks[i], "12345678901234567890"), -EINVAL);
        CHECK_INT("nineteen", put(masks[i], "1234567890123456789"), 19);
        CHECK_STR("wrapped in 32 bits", get(masks[i], 16), "2112454933\n");
        CHECK_STR("a one-byte read", get(masks[i], 1), "2");
        CHECK_INT("back to 0", put(masks[i], "0"), 1);
    }
    struct stat st;
    CHECK("/proc/net/rpc", stat("/proc/net/rpc", &st) == 0 && S_ISDIR(st.st_mode));
    CHECK("the masks are 0644", stat("/proc/sys/sunrpc/rpc_debug", &st) == 0 && (st.st_mode & 0777) == 0644);
    return tt_done();
}
