/* Sockets in known states for the host's reading of /proc/net/unix: each is announced on the
   console as "expect INODE TYPE STATE FLAGS NAME", then the file follows between two marks. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static unsigned long inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

static void expect(int fd, int type, int state, int flags, const char* name) {
    dprintf(1, "expect %lu %d %d %x %s\n", fd < 0 ? 0ul : inode_of(fd), type, state, flags, name);
}

int main(void) {
    const char* path = "/tmp/proc-listen";
    unlink(path);
    struct sockaddr_un a = {AF_UNIX};
    strcpy(a.sun_path, path);
    int alen = 2 + strlen(path) + 1;
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(srv, (struct sockaddr*)&a, alen) || listen(srv, 4)) return 1;
    int cl = socket(AF_UNIX, SOCK_STREAM, 0);
    int pending = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(cl, (struct sockaddr*)&a, alen) || connect(pending, (struct sockaddr*)&a, alen)) return 1;
    int conn = accept(srv, 0, 0);

    struct sockaddr_un b = {AF_UNIX};
    memcpy(b.sun_path + 1, "proc-abstract", 13);
    int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (bind(dg, (struct sockaddr*)&b, 2 + 1 + 13)) return 1;
    int plain = socket(AF_UNIX, SOCK_DGRAM, 0);

    expect(srv, 1, 1, 0x10000, path);
    expect(cl, 1, 3, 0, "-");
    expect(pending, 1, 3, 0, "-");
    expect(conn, 1, 3, 0, path);
    expect(-1, 1, 2, 0, path); /* the connection still waiting for accept */
    expect(dg, 2, 1, 0, "@proc-abstract");
    expect(plain, 2, 1, 0, "-");

    dprintf(1, "--- /proc/net/unix\n");
    int fd = open("/proc/net/unix", O_RDONLY);
    char buf[512];
    int n;
    /* Small reads: the file's window must join up across them. */
    while ((n = read(fd, buf, 37)) > 0) write(1, buf, n);
    close(fd);
    dprintf(1, "--- end\n");
    return 0;
}
