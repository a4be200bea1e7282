/* losetup LOOPDEV FILE [OFFSET]: attach; losetup -d LOOPDEV: detach; losetup LOOPDEV: show. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/loop.h>
#include <unistd.h>

/* Picks one of three jobs from the arguments and does it with ioctls on the loop device. Attaching
   opens the backing file first, hands its descriptor to the device, then sets any offset in a
   second step. Failed system calls end in fail, which prints errno before its close can change it
   and gives exit status 1; bad arguments give 2. */
static int fail(const char* what, int fd) {
    fprintf(stderr, "losetup: %s: %s\n", what, strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && !strcmp(argv[1], "-d")) {
        int fd = open(argv[2], O_RDONLY);
        /* When open fails, fd is -1 and the ioctl is skipped, so errno still belongs to open. */
        if (fd < 0 || ioctl(fd, LOOP_DETACH, 0) < 0) return fail(argv[2], fd);
        return close(fd), 0;
    }
    if (argc < 2 || argc > 4 || argv[1][0] == '-') {
        fprintf(stderr, "usage: losetup loopdev [file [offset]] | losetup -d loopdev\n");
        return 2;
    }
    struct loop_status st;
    if (argc == 2) {
        int fd = open(argv[1], O_RDONLY);
        if (fd < 0 || ioctl(fd, LOOP_GET_INFO, &st) < 0) return fail(argv[1], fd);
        close(fd);
        st.name[sizeof st.name - 1] = 0;
        printf("%s: [%04x]:%u (%s) offset %d\n", argv[1], st.device, st.inode, st.name, st.offset);
        return 0;
    }
    long offset = 0;
    if (argc == 4) {
        char* end;
        offset = strtol(argv[3], &end, 0);
        /* Base 0 takes 0x200 as 512. Empty text and trailing characters are refused, and the upper
           bound keeps the later cast to int exact. */
        if (!argv[3][0] || *end || offset < 0 || offset > 0x7fffffffL) {
            fprintf(stderr, "losetup: %s: not an offset in bytes\n", argv[3]);
            return 2;
        }
    }
    /* Read-write when the file allows it, else read-only. */
    int file = open(argv[2], O_RDWR);
    if (file < 0 && (errno == EACCES || errno == EROFS)) file = open(argv[2], O_RDONLY);
    if (file < 0) return fail(argv[2], -1);
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) fd = open(argv[1], O_RDONLY);
    if (fd < 0) return fail(argv[1], file);
    if (ioctl(fd, LOOP_ATTACH, file) < 0) {
        close(file);
        return fail(argv[1], fd);
    }
    close(file);
    if (offset) {
        if (ioctl(fd, LOOP_GET_INFO, &st) < 0) return fail(argv[1], fd);
        st.offset = (int)offset;
        if (ioctl(fd, LOOP_SET_INFO, &st) < 0) {
            /* The detach undoes the attach, so the device is not left showing the file from offset
               0; it may change errno, hence the copy. */
            int e = errno;
            ioctl(fd, LOOP_DETACH, 0);
            errno = e;
            return fail(argv[1], fd);
        }
    }
    return close(fd), 0;
}
