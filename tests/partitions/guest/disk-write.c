/* Writes a file on the root file system (remounted read-write for it) and mounts the root
   read-only again, so that the host finds a clean volume with the file on it. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <tavektest.h>
#include <unistd.h>

int main(void) {
    static const char text[] = "written by the guest on its root disk\n";
    CHECK_INT("remount read-write", mount(0, "/", 0, MS_REMOUNT, 0), 0);
    int fd = open("/root/guest-wrote.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK("create a file", fd >= 0);
    static char big[64 * 1024];
    for (unsigned i = 0; i < sizeof big; i++) big[i] = (char)(i * 13 + (i >> 9));
    CHECK_INT("write the text", write(fd, text, strlen(text)), (long)strlen(text));
    CHECK_INT("close", close(fd), 0);
    fd = open("/root/guest-big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_INT("a 64 KB file", write(fd, big, sizeof big), (long)sizeof big);
    CHECK_INT("fsync", syscall(SYS_fsync, fd), 0);
    close(fd);
    sync();
    CHECK_INT("remount read-only", mount(0, "/", 0, MS_REMOUNT | MS_RDONLY, 0), 0);
    return tt_done();
}
